// Helper processes of a test (a proxy node, a bus) end with the test, also when a time-out kills
// it: otherwise they are left running, re-parented to init. The tests that start them run on Linux
// only.
#pragma once

#include <QProcess>

#include <sys/prctl.h>

#include <csignal>

namespace vedovozi::test {

// Called before start(). The signal is tied to the starting thread: the tests start their helpers
// from the main one.
inline void endsWithThisProcess(QProcess& process) {
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

}  // namespace vedovozi::test
