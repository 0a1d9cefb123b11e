// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port that answers exactly as a test tells
// it, including the ways a real server misbehaves: no answer at all, no Content-Length, a body cut
// short, endless redirects. Runs on the test's own event loop.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <map>

class QTcpSocket;

namespace vedovozi::test {

struct HttpAnswer {
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;  // sent as given, after the status line
  QByteArray body;
  bool contentLength = true;    // announce the body's length (else the body ends when the connection closes)
  qint64 announcedLength = -1;  // announce this length instead of the body's own
  bool silent = false;          // read the request and never answer
  int chunkSize = 0;            // > 0: write the body in pieces of this size, one per event-loop turn
};

struct HttpRequest {
  QByteArray method;
  QByteArray target;  // path and query as sent
  QByteArray path;    // without the query
  QList<QPair<QByteArray, QByteArray>> headers;
};

class LoopbackHttp : public QObject {
 public:
  LoopbackHttp();
  ~LoopbackHttp() override;

  int port() const { return _port; }
  QString url(const QString& target) const;  // "http://127.0.0.1:<port>" + target

  // The answer for a path (query ignored); unknown paths get 404.
  void on(const QByteArray& path, std::function<HttpAnswer(const HttpRequest&)> handler);
  void on(const QByteArray& path, HttpAnswer answer);
  const QList<HttpRequest>& requests() const { return _requests; }
  int count(const QByteArray& path) const;

 private:
  void serve(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const HttpAnswer& a);

  QTcpServer _server;
  int _port = 0;
  std::map<QByteArray, std::function<HttpAnswer(const HttpRequest&)>> _handlers;
  QList<HttpRequest> _requests;
};

}  // namespace vedovozi::test
