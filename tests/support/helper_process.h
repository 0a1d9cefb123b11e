// Helper processes of a test (a proxy node, a bus) end with the test, also when a time-out kills
// it: otherwise they are left running, re-parented to init.
#pragma once

#include <QProcess>

#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>

#include <csignal>
#define VEDOVOZI_TEST_HAS_PDEATHSIG 1
#endif

namespace vedovozi::test {

// Called before start(). The signal is tied to the starting thread: the tests start their helpers
// from the main one. Where the system has no such signal, nothing is tied.
inline void endsWithThisProcess([[maybe_unused]] QProcess& process) {
#ifdef VEDOVOZI_TEST_HAS_PDEATHSIG
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
}

}  // namespace vedovozi::test
