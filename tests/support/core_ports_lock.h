// The core's ports 10808, 10809 and 15490 are one per machine. Every program that starts a core
// (the tests that bind them, the rigs, the end-to-end test, the benchmarks) holds this lock while
// it runs, so that test runs, benchmarks and other checkouts on one machine wait for each other
// instead of failing with "Address already in use".
#pragma once

namespace vedovozi::test {

inline constexpr const char* kCorePortsLockPath = "/tmp/vedovozi-core-ports.lock";

// Takes an exclusive flock() on kCorePortsLockPath (created world-writable when missing) and keeps
// it until the process ends; waits, with a line on standard error, while another program holds it.
// The descriptor is close-on-exec, so a core started afterwards does not inherit the lock. Calling
// it again is a no-op. Throws std::runtime_error when the file cannot be opened or locked.
void lockCorePorts();

}  // namespace vedovozi::test
