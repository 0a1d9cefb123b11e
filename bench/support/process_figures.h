// Figures of a running process and of a series of runs, shared by the whole-process benchmarks.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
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

struct Stats {
  double min, median, max;
};

// The series must not be empty.
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace vedovozi::bench
