// The picker sheet's state: the latency results of this opening of the sheet and the tests that
// fill them. A test measures the TCP connect time to the node's own address and port (the one its
// outbound names), without blocking the event loop.
#pragma once

#include "app/screens/home/connection_model.h"
#include "app/screens/home/dashboard_tab.h"

#include <QtQml/qqmlregistration.h>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>

namespace vedovozi {



class ConnectionPicker : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConnectionPickerModel)
  Q_PROPERTY(vedovozi::DashboardTab* dashboard READ dashboard WRITE setDashboard NOTIFY dashboardChanged)
  Q_PROPERTY(QVariantMap results READ resultsVariant NOTIFY resultsChanged)

 public:
  static inline const QString kTesting = QStringLiteral("testing");
  static inline const QString kFailed = QStringLiteral("failed");
  static inline const QString kNotApplicable = QStringLiteral("n/a");

  explicit ConnectionPicker(QObject* parent = nullptr);
  ~ConnectionPicker() override;

  DashboardTab* dashboard() const { return _dashboard; }
  void setDashboard(DashboardTab* dashboard);
  const QMap<QString, QString>& results() const { return _results; }
  QVariantMap resultsVariant() const;

  // Tests shorten these; the defaults are the real ones.
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds gap{100};

  Q_INVOKABLE void testSingle(const QString& id);
  Q_INVOKABLE void testAll();

  QCoro::Task<void> _testSingleLatency(ConnectionModel connection);
  QCoro::Task<void> _testAllLatencies();
  QCoro::Task<void>& task() { return _task; }

  // The host and port a node's outbound connects to, as its configuration names them; none for a
  // WireGuard entry or an outbound without them.
  static std::optional<std::pair<QString, quint16>> endpointOf(const ConnectionModel& connection);
  // Milliseconds until a TCP connection to host:port stands (at least 1), none when it could not be
  // made within the time-out.
  static QCoro::Task<std::optional<qint64>> measureConnect(QString host, quint16 port,
                                                           std::chrono::milliseconds timeout);

 Q_SIGNALS:
  void dashboardChanged();
  void resultsChanged();

 private:
  void _setResult(const QString& id, const QString& text);
  QPointer<DashboardTab> _dashboard;
  QMap<QString, QString> _results;
  QCoro::Task<void> _task;
};

}  // namespace vedovozi
