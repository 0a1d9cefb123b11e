// Helper processes of a test (a proxy node, a bus) end with the test, also when a time-out kills
// it: otherwise they are left running, re-parented to init.
#pragma once

#include <QProcess>

#ifndef _WIN32
#include <sys/prctl.h>

#include <csignal>
#endif

namespace vedovozi::test {

// Called before start(). The signal is tied to the starting thread: the tests start their helpers
// from the main one. Windows has no such signal; nothing there runs these tests.
inline void endsWithThisProcess(QProcess& process) {
#ifdef _WIN32
  Q_UNUSED(process);
#else
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
}

}  // namespace vedovozi::test
