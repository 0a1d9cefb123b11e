/*
 * Times TCP connections to the dashboard's nodes and keeps one result text per connection id. A
 * test derives host and port from the node's configuration, waits for the connect on the event
 * loop, stores the text here and passes anything but a failure on to the dashboard. Testing all
 * runs the single test for one connection after another. Picker and dashboard can both disappear
 * during a wait, so the coroutines hold them in QPointers and check these before using them again.
 */
#include "app/screens/home/connection_picker.h"

#include "app/platform/signal_wait.h"

#include "app/screens/home/dashboard_tab.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn/xray_config.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <qcoro/qcorotimer.h>

#include <QTimer>

#include <cmath>

namespace vedovozi {

ConnectionPicker::ConnectionPicker(QObject* parent) : QObject(parent) {}

ConnectionPicker::~ConnectionPicker() = default;

void ConnectionPicker::setDashboard(DashboardTab* dashboard) {
  if (_dashboard == dashboard) return;
  _dashboard = dashboard;
  Q_EMIT dashboardChanged();
}

QVariantMap ConnectionPicker::resultsVariant() const {
  QVariantMap out;
  for (auto it = _results.cbegin(); it != _results.cend(); ++it) out.insert(it.key(), it.value());
  return out;
}

void ConnectionPicker::_setResult(const QString& id, const QString& text) {
  _results.insert(id, text);
  Q_EMIT resultsChanged();
}

std::optional<std::pair<QString, quint16>> ConnectionPicker::endpointOf(const ConnectionModel& connection) {
  if (!connection.node) return std::nullopt;
  QString target;
  try {
    target = nodeTarget(*connection.node);
  } catch (...) {
    return std::nullopt;
  }
  // "host:port security=... network=..."
  const QString hostPort = target.section(QLatin1Char(' '), 0, 0);
  // The last colon separates the port, so an IPv6 target such as [2001:db8::1]:443 splits into
  // [2001:db8::1] and 443; the brackets come off below. Zero or less means an empty host or no
  // colon at all.
  const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0) return std::nullopt;
  QString host = hostPort.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  bool ok = false;
  const uint port = hostPort.mid(colon + 1).toUInt(&ok);
  if (!ok || port == 0 || port > 65535 || host.isEmpty() || host == QLatin1String("?")) return std::nullopt;
  return std::make_pair(host, static_cast<quint16>(port));
}

QCoro::Task<std::optional<qint64>> ConnectionPicker::measureConnect(QString host, quint16 port,
                                                                    std::chrono::milliseconds timeout) {
  QTcpSocket socket;
  QElapsedTimer clock;
  // The clock starts before connectToHost, so a host name's lookup counts towards the measured
  // time.
  clock.start();
  socket.connectToHost(host, port);
  // Our own wait: QCoro's waitForConnected(timeout) can resume on freed memory when the connect and
  // the time-out land in the same event-loop pass (app/platform/signal_wait.h).
  if (socket.state() != QAbstractSocket::ConnectedState)
    co_await signalOrTimeout(&socket, timeout, &QAbstractSocket::connected, &QAbstractSocket::errorOccurred);
  // State and elapsed time are read before abort(), which puts the socket back to unconnected.
  const bool connected = socket.state() == QAbstractSocket::ConnectedState;
  const qint64 nanos = clock.nsecsElapsed();
  socket.abort();
  if (!connected) co_return std::nullopt;
  // Rounded to whole milliseconds, with 1 as the floor: 12.6 ms gives 13, and 0.3 ms gives 1
  // instead of 0.
  co_return std::max<qint64>(1, std::llround(static_cast<double>(nanos) / 1e6));
}

void ConnectionPicker::testSingle(const QString& id) {
  if (!_dashboard) return;
  for (const ConnectionModel& c : _dashboard->connections())
    if (c.id == id) {
      _task = _testSingleLatency(c);
      return;
    }
}

void ConnectionPicker::testAll() {
  _task = _testAllLatencies();
}

QCoro::Task<void> ConnectionPicker::_testSingleLatency(ConnectionModel connection) {
  QPointer<ConnectionPicker> self(this);
  // The dashboard takes the result even when the sheet closes meanwhile.
  QPointer<DashboardTab> dashboard = _dashboard;
  const QString id = connection.id;
  _setResult(id, kTesting);

  QString text;
  const auto endpoint = endpointOf(connection);
  // endpointOf returns nothing for a missing node too, so this check has to come first to tell
  // "n/a" from "failed".
  if (!connection.node) {
    text = kNotApplicable;  // a WireGuard entry has no TCP endpoint to test
  } else if (!endpoint) {
    text = kFailed;
  } else {
    const auto ms = co_await measureConnect(endpoint->first, endpoint->second, connectTimeout);
    text = ms ? QString::number(*ms) + QStringLiteral(" ms") : kFailed;
  }
  if (self) _setResult(id, text);
  // A failure stays in the sheet and the dashboard keeps the latency it had; "n/a" does get
  // recorded.
  if (text == kFailed) co_return;
  // A measurement, not a choice: the card's current connection stays the user's.
  if (dashboard) dashboard->recordLatency(id, text);
}

QCoro::Task<void> ConnectionPicker::_testAllLatencies() {
  QPointer<ConnectionPicker> self(this);
  if (!_dashboard) co_return;
  // The loop needs its own copy of the list, because recordLatency changes the dashboard's entries
  // while it runs.
  const QList<ConnectionModel> list = _dashboard->connections();
  for (const ConnectionModel& c : list) {
    co_await _testSingleLatency(c);
    if (!self) co_return;
    QTimer pause;
    pause.setSingleShot(true);
    pause.setTimerType(Qt::PreciseTimer);
    // The pause follows the last entry as well. With the defaults, ten nodes that all time out
    // take about 10 * (3000 + 100) ms = 31 s.
    pause.start(gap);
    co_await qCoro(pause).waitForTimeout();
    if (!self) co_return;
  }
}

}  // namespace vedovozi
