#include "runner/single_instance.h"

#include "runner/win32_window.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace vedovozi::host {

namespace {
const QByteArray kShow = QByteArrayLiteral("show\n");
}

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), _key(std::move(key)) {}

SingleInstance::~SingleInstance() {
  if (_server) _server->close();
}

QString SingleInstance::defaultKey() {
  // Per user: the home folder names the user on every system (and tests give each process its own).
  const QByteArray user = QDir::homePath().toUtf8() + '\n' + qgetenv("USER") + qgetenv("USERNAME");
  return QStringLiteral("vedovozi-") +
         QString::fromLatin1(QCryptographicHash::hash(user, QCryptographicHash::Sha256).toHex().left(16));
}

bool SingleInstance::claim(int handOverMs) {
  _lock = std::make_unique<QLockFile>(QDir::temp().filePath(_key + QStringLiteral(".lock")));
  _lock->setStaleLockTime(0);  // a lock is stale only when its process is gone
  if (_lock->tryLock(0)) {
    // A socket left by a process that died is removed before listening.
    QLocalServer::removeServer(_key);
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
    _server->listen(_key);
    return true;
  }
  // The first process may still be starting: try to reach it for a while.
  QDeadlineTimer deadline(handOverMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(_key);
    if (socket.waitForConnected(250)) {
      // Windows lets only the foreground process (this start, which the user just made) bring a
      // window forward; without passing the right on, the first's window only flashes its task bar
      // button. Best effort: without the id the request still goes.
      if (_firstProcessId == 0) _readFirstProcessId();
      if (_firstProcessId > 0) win32::allowForeground(_firstProcessId);
      socket.write(kShow);
      socket.waitForBytesWritten(500);
      socket.waitForReadyRead(500);  // the first answers "ok" once it has taken the request
      _handedOver = true;
      socket.disconnectFromServer();
      break;
    }
    QThread::msleep(100);
  }
  _lock.reset();
  return false;
}

void SingleInstance::_readFirstProcessId() {
  // The lock file names its holder.
  qint64 pid = 0;
  QString hostName;
  QString appName;
  if (_lock && _lock->getLockInfo(&pid, &hostName, &appName) && pid > 0) _firstProcessId = pid;
}

void SingleInstance::_onConnection() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only the one request is understood; anything else is ignored.
      if (!socket->canReadLine() && socket->bytesAvailable() < kShow.size()) return;
      const QByteArray line = socket->readLine(64);
      if (line == kShow) {
        socket->write("ok\n");
        socket->flush();
        Q_EMIT activationRequested();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace vedovozi::host
