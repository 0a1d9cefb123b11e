/*
 * Answers HTTP requests on loopback from a table of handlers keyed by path and records the parsed
 * requests for the test to inspect. Each new connection goes to serve, which collects bytes until
 * the request head is complete, finds the handler and passes its result to answer. Everything runs
 * on the event loop, so a test must keep that loop turning to get a reply.
 */
#include "tests/support/loopback_http.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace vedovozi::test {

LoopbackHttp::LoopbackHttp() {
  _server.listen(QHostAddress::LocalHost, 0);
  _port = _server.serverPort();
  QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = _server.nextPendingConnection()) serve(socket);
  });
}

LoopbackHttp::~LoopbackHttp() {
  _server.close();
  // The connections' handlers use the members below: the sockets go first.
  qDeleteAll(findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly));
}

QString LoopbackHttp::url(const QString& target) const {
  return QStringLiteral("http://127.0.0.1:%1").arg(_port) + target;
}

void LoopbackHttp::on(const QByteArray& path, std::function<HttpAnswer(const HttpRequest&)> handler) {
  _handlers[path] = std::move(handler);
}

void LoopbackHttp::on(const QByteArray& path, HttpAnswer answer) {
  on(path, [answer](const HttpRequest&) { return answer; });
}

int LoopbackHttp::count(const QByteArray& path) const {
  int n = 0;
  for (const HttpRequest& r : _requests)
    if (r.path == path) ++n;
  return n;
}

void LoopbackHttp::serve(QTcpSocket* socket) {
  // The sockets start as children of the QTcpServer; taking them over lets the destructor find and
  // delete them.
  socket->setParent(this);
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    *buffer += socket->readAll();
    // A head may arrive in several reads. Until the blank line is there, the bytes stay in the
    // buffer and the next readyRead goes on from them.
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = buffer->left(end).split('\n');
    buffer->clear();
    HttpRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    const qsizetype q = request.target.indexOf('?');
    // "/a?x=1" is looked up and counted as "/a"; the target keeps the query.
    request.path = q < 0 ? request.target : request.target.left(q);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    _requests.append(request);
    HttpAnswer a;
    auto handler = _handlers.find(request.path);
    if (handler == _handlers.end()) {
      a.status = 404;
      a.body = "not found";
    } else {
      a = handler->second(request);
    }
    answer(socket, a);
  });
}

void LoopbackHttp::answer(QTcpSocket* socket, const HttpAnswer& a) {
  // The socket stays open, so the client waits until it gives up or the server object is
  // destroyed.
  if (a.silent) return;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " Answer\r\nConnection: close\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  if (a.contentLength)
    head +=
        "Content-Length: " + QByteArray::number(a.announcedLength >= 0 ? a.announcedLength : a.body.size()) +
        "\r\n";
  head += "\r\n";
  socket->write(head);
  if (a.chunkSize <= 0) {
    socket->write(a.body);
    socket->disconnectFromHost();
    return;
  }
  // One piece per turn of the event loop, so that the client sees them as separate chunks.
  auto rest = std::make_shared<QByteArray>(a.body);
  // With 10 bytes and a chunk size of 4 the ticks write 4, 4 and 2 bytes, and the last one also
  // closes the connection. As a child of the socket, the timer dies with it.
  auto timer = new QTimer(socket);
  QPointer<QTcpSocket> guard(socket);
  QObject::connect(timer, &QTimer::timeout, socket, [guard, rest, timer, size = a.chunkSize] {
    if (!guard) return;
    guard->write(rest->left(size));
    guard->flush();
    rest->remove(0, size);
    if (rest->isEmpty()) {
      timer->stop();
      guard->disconnectFromHost();
    }
  });
  timer->start(5);
}

}  // namespace vedovozi::test
