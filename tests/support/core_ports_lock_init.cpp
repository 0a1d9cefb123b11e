// Linked into every test executable that binds the core's ports (CTest LOCK core_ports): the
// machine-wide lock is taken before main, for the whole run of the executable.
#include "tests/support/core_ports_lock.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {
[[maybe_unused]] const bool kCorePortsLocked = [] {
  try {
    vedovozi::test::lockCorePorts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
  return true;
}();
}  // namespace
