// Figures of a running process and of a series of runs, shared by the whole-process benchmarks.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <map>
#include <vector>

namespace vedovozi::bench {

// Resident memory (VmRSS) of process `pid` in KiB, of this process for pid 0; -1 when unknown.
inline long residentKb(qint64 pid = 0) {
  QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// The threads of this process by name (as the kernel keeps it, at most 15 characters), with how
// many bear each name.
inline std::map<QString, int> threadNames() {
  std::map<QString, int> out;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly)) ++out[QString::fromUtf8(comm.readAll().trimmed())];
  }
  return out;
}

struct Stats {
  double min, median, max;
};

// The series must not be empty.
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace vedovozi::bench
