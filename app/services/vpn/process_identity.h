// Who a process is, beyond its id, which the system reuses: its start time and its executable.
// Used to tell whether a crash record's owner still runs, and to find and end a core that a dead
// client left behind.
#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace vedovozi {

struct ProcessIdentity {
  qint64 pid = 0;
  // Linux: clock ticks after boot (/proc/PID/stat, field 22); Windows: creation time in 100 ns
  // units since 1601. 0: unknown.
  qint64 startTime = 0;
  QString executable;  // full path; empty when unknown
};

// The running process of that id as it is now; nothing when none runs or it cannot be read.
std::optional<ProcessIdentity> identifyProcess(qint64 pid);
ProcessIdentity thisProcess();
// True only when a process runs with the recorded id, start time and executable (all three
// recorded and readable): a process that merely reuses the id is someone else.
bool isRunning(const ProcessIdentity& recorded);

// Ends a process outright (SIGKILL, TerminateProcess) and waits up to `wait` until it is gone.
bool killProcess(qint64 pid, std::chrono::milliseconds wait);

// Windows: puts a started child into this process's job object, which ends every process in it
// when this process ends in any way (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Linux: the child asks for
// the parent-death signal itself before exec (CoreProcess); nothing to do here. False on failure.
bool tieToThisProcess(qint64 pid);

// Cores of this program still running with a configuration in `tempDir` (command line
// "run -c <tempDir>/vedovozi_xray_<digits>.json", same user) whose parent is neither this process
// nor another running program of this program's name: left behind by a client that ended.
// Linux only (empty elsewhere: there the job object and the crash record stand in).
QList<qint64> leftOverCores(const QString& tempDir);

}  // namespace vedovozi
