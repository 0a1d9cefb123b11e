// Shared helpers of the foundation tests.
#pragma once

#include "app/platform/preferences.h"
#include "app/platform/process_runner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vedovozi::test {

// A preference store in a fresh INI file; `path` receives the file's name.
std::shared_ptr<Preferences> freshPreferences(QString* path = nullptr);

// Counts every read and write that reaches the wrapped store; writes can be made to fail.
class CountingPreferences : public Preferences {
 public:
  explicit CountingPreferences(std::shared_ptr<Preferences> inner) : _inner(std::move(inner)) {}
  mutable int reads = 0;
  int writes = 0;
  bool failWrites = false;

  std::optional<QString> getString(const QString& key) const override;
  std::optional<bool> getBool(const QString& key) const override;
  std::optional<qint64> getInt(const QString& key) const override;
  bool contains(const QString& key) const override;
  void setString(const QString& key, const QString& value) override;
  void setBool(const QString& key, bool value) override;
  void setInt(const QString& key, qint64 value) override;
  void remove(const QString& key) override;

 private:
  void _write();
  std::shared_ptr<Preferences> _inner;
};

// Runs the real program unless `script` is set, and records every call.
class RecordingRunner : public ProcessRunner {
 public:
  std::function<ProcessResult(const QString&, const QStringList&)> script;
  QList<QStringList> calls;
  QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs = 30000) override;
};

// Points the fake reg at a fresh state folder and returns it.
QString freshFakeRegistry();

}  // namespace vedovozi::test
