// One running program per user: a second start hands over to the first (which brings its window
// to the front) and ends. Two instances would fight over the core's fixed ports.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace vedovozi::host {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `key` names the lock and the local socket; defaultKey() is one per user.
  explicit SingleInstance(QString key = defaultKey(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultKey();

  // True: this process is the first and now listens for later starts. False: another process
  // holds the key; it has been asked to show its window (as far as it answered within
  // `handOverMs`).
  bool claim(int handOverMs = 3000);
  bool handedOver() const { return _handedOver; }
  // After a claim that found another process: that process's id, 0 when the lock did not say.
  qint64 firstProcessId() const { return _firstProcessId; }

 Q_SIGNALS:
  // A later start asked for the window.
  void activationRequested();

 private:
  void _onConnection();
  void _readFirstProcessId();

  QString _key;
  std::unique_ptr<QLockFile> _lock;
  std::unique_ptr<QLocalServer> _server;
  bool _handedOver = false;
  qint64 _firstProcessId = 0;
};

}  // namespace vedovozi::host
