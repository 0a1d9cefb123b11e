#include "app/entry.h"

#include "app/services/vpn_log.h"

#include <cstdio>

int vedovozi_app_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  vedovozi::VpnLog::log(QStringLiteral("start: application library loaded"));
  std::printf("VedovOZI application library loaded\n");
  return 0;
}
