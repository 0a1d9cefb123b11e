# Envelope, transport, endpoints and backend records.
set(API_SOURCES)
foreach(f models.cpp services/crypto_service.cpp services/api_service.cpp)
  if(EXISTS ${APP_ROOT}/${f})
    list(APPEND API_SOURCES ${APP_ROOT}/${f})
  endif()
endforeach()
if(API_SOURCES)
  vedovozi_layer(vedovozi_api SOURCES ${API_SOURCES}
    DEPS vedovozi_base vedovozi_wire vedovozi_build_config Qt6::Network QCoro6::Network
      nlohmann_json::nlohmann_json)
else()
  add_library(vedovozi_api INTERFACE)
  target_link_libraries(vedovozi_api INTERFACE vedovozi_base)
endif()
