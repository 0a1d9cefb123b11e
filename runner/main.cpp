// Host program: loads the application library from the folder "data" beside it and runs it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/entry.h"

namespace {
std::filesystem::path programFolder(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0);
  return self.parent_path();
}
}  // namespace

int main(int argc, char** argv) {
  const auto library = programFolder(argv[0]) / "data" / "app.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "vedovozi_app_main"));
  if (!entry) {
    std::fprintf(stderr, "%s has no entry point\n", library.c_str());
    return 1;
  }
  return entry(argc, argv);
}
