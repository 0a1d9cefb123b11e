// What a screen works with: the navigator, the notices, the backend client, the VPN service and its
// state, the tray, the settings and the preference store. The application hands its own to every
// screen; a test hands one with its own parts (a backend client on a test server, a fake core...).
#pragma once

#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace vedovozi {

class ApiService;
class AppSettings;
class Preferences;
class SystemTrayService;
class VpnService;
class VpnState;

class ScreenContext : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("provided by the application")
  Q_PROPERTY(vedovozi::Navigator* navigator READ navigator CONSTANT)
  Q_PROPERTY(vedovozi::Notices* notices READ notices CONSTANT)

 public:
  // A part left out is the application's own.
  struct Parts {
    Navigator* navigator = nullptr;
    Notices* notices = nullptr;
    ApiService* api = nullptr;
    VpnService* vpn = nullptr;
    SystemTrayService* tray = nullptr;
    AppSettings* settings = nullptr;
    std::shared_ptr<Preferences> preferences;
  };

  explicit ScreenContext(QObject* parent = nullptr);
  explicit ScreenContext(Parts parts, QObject* parent = nullptr);
  ~ScreenContext() override;

  // The application's: the shell's navigator and notices and the process-wide services.
  static ScreenContext& application();

  Navigator* navigator() const;
  Notices* notices() const;
  ApiService& api() const;
  VpnService& vpn() const;
  // The one state of the connection every view reads, for this context's VPN service.
  VpnState& vpnState() const;
  SystemTrayService& tray() const;
  AppSettings& settings() const;
  // The store the screens keep their choices in (the user's unless one was given).
  std::shared_ptr<Preferences> preferences() const;

  // The session token signed-in calls carry now; taken before a call, it tells a rejection of this
  // session from a late one of a session already replaced.
  std::optional<QString> sessionToken() const;
  // After a signed-in call failed: when the backend rejected the session (401: it expired, or was
  // ended from another device), that session is over. If it is still the stored one it is cleared
  // and the login screen replaces every screen, with no way back; that login screen waits for the
  // user (no automatic sign-in in this run). True for such a rejection (the caller drops its
  // result), false for any other failure.
  QCoro::Task<bool> endIfRejected(std::exception_ptr failure, std::optional<QString> tokenUsed);

 private:
  Parts _parts;
};

// The base of the view-models: the context they were handed (the application's until one is).
// Subclasses name it `vedovozi::ScreenModel`: the QML type registrar resolves base classes by the
// name written, and without the namespace the views would not know them for view-models.
class ScreenModel : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(vedovozi::ScreenContext* context READ context WRITE setContext NOTIFY contextChanged)

 public:
  explicit ScreenModel(QObject* parent = nullptr) : QObject(parent) {}

  ScreenContext* context() const { return _context ? _context.data() : inherited(); }
  // Null: back to the inherited (or the application's) context.
  void setContext(ScreenContext* context);

 Q_SIGNALS:
  void contextChanged();

 protected:
  // The context a model uses when none was handed to it; a tab takes its home screen's.
  virtual ScreenContext* inherited() const { return &ScreenContext::application(); }
  ScreenContext& ctx() const { return *context(); }

 private:
  QPointer<ScreenContext> _context;
};

}  // namespace vedovozi
