// The Devices tab of the home screen: the devices registered to the account, how many of them are
// active against the device limit, and revoking one (after a confirmation).
#pragma once

#include "app/models.h"
#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vedovozi {

class ApiService;
class VpnService;

class DevicesTab : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(DevicesTabModel)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // One map per device: name, platform, icon ("android", "windows", "other"), subtitle, active,
  // thisDevice (the device this client registers as; its subtitle starts with "This device").
  Q_PROPERTY(QVariantList devices READ deviceCards NOTIFY changed)
  Q_PROPERTY(bool hasChip READ hasChip NOTIFY changed)
  Q_PROPERTY(QString chipText READ chipText NOTIFY changed)
  Q_PROPERTY(bool revokeDialogOpen READ revokeDialogOpen NOTIFY revokeDialogChanged)
  Q_PROPERTY(QString revokeDialogText READ revokeDialogText NOTIFY revokeDialogChanged)

 public:
  explicit DevicesTab(QObject* parent = nullptr);

  bool loaded() const { return _devices.has_value(); }
  QString error() const { return _error; }
  const std::optional<QList<DeviceModel>>& devices() const { return _devices; }
  std::optional<qint64> deviceLimit() const { return _deviceLimit; }
  QVariantList deviceCards() const;
  bool hasChip() const { return _deviceLimit.has_value(); }
  QString chipText() const;
  bool revokeDialogOpen() const { return _confirming.has_value(); }
  QString revokeDialogText() const;

  // "Never seen", or "Last seen: " and the first 16 characters with "T" read as a space.
  static QString lastSeenText(const std::optional<QString>& lastSeenAt);
  // The device is the one this client registers as (DeviceIdentity's id).
  static bool isThisDevice(const DeviceModel& device);

  // Once, when the tab is built.
  Q_INVOKABLE void open();
  // The pull-down gesture.
  Q_INVOKABLE void reload();
  // The delete button of devices()[index]: asks "Revoke device?".
  Q_INVOKABLE void askRevoke(int index);
  // The dialog's answers ("Cancel" and a click outside are no).
  Q_INVOKABLE void answerRevoke(bool yes);

  QCoro::Task<void> load();
  QCoro::Task<void> revoke(DeviceModel device);

 Q_SIGNALS:
  void changed();
  void revokeDialogChanged();

 private:
  Notices* _noticeArea() const;
  ApiService& _apiService() const;
  VpnService& _vpnService() const;
  Navigator* _nav() const;
  std::optional<QList<DeviceModel>> _devices;
  std::optional<qint64> _deviceLimit;
  QString _error;
  std::optional<DeviceModel> _confirming;
  quint64 _loadSerial = 0;
  bool _opened = false;
};

}  // namespace vedovozi
