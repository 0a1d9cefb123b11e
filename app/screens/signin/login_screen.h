// "/login": signs in with e-mail and password against the chosen server environment, remembers the
// sign-in options after a successful sign-in, and links to registration, reset and (hidden) the
// server environment screen.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

class ApiService;
class Preferences;
class ServerPreferenceStore;

class LoginScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(LoginScreenModel)

  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY passwordHiddenChanged)
  Q_PROPERTY(bool rememberPassword READ rememberPassword WRITE setRememberPassword NOTIFY optionsChanged)
  Q_PROPERTY(bool autoLogin READ autoLogin WRITE setAutoLogin NOTIFY optionsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

  // Derived texts and states.
  Q_PROPERTY(QString emailError READ emailError NOTIFY validationChanged)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY validationChanged)
  Q_PROPERTY(bool autoLoginEnabled READ autoLoginEnabled NOTIFY optionsChanged)
  Q_PROPERTY(QString autoLoginSubtitle READ autoLoginSubtitle NOTIFY optionsChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QUrl iconUrl READ iconUrl CONSTANT)

 public:
  explicit LoginScreen(QObject* parent = nullptr);
  ~LoginScreen() override;

  // The backend client and the preference store come from the context; a context handed over after
  // open() has its preference store read again.

  QString email() const { return _email; }
  void setEmail(const QString& email);
  QString password() const { return _password; }
  void setPassword(const QString& password);
  bool passwordHidden() const { return _passwordHidden; }
  void setPasswordHidden(bool hidden);
  bool rememberPassword() const { return _rememberPassword; }
  // Clearing it clears "Log in automatically" too; ignored while a sign-in runs.
  void setRememberPassword(bool remember);
  bool autoLogin() const { return _autoLogin; }
  // Only while "Remember password" is ticked and no sign-in runs.
  void setAutoLogin(bool autoLogin);
  bool loading() const { return _loading; }
  QString errorText() const { return _errorText; }

  QString emailError() const;
  QString passwordError() const;
  bool autoLoginEnabled() const { return _rememberPassword && !_loading; }
  QString autoLoginSubtitle() const;
  QString title() const { return QStringLiteral("VedovOZI"); }
  QString versionText() const;
  // The application icon from the asset folder the library was started with ("assets/icon.png").
  static QUrl iconUrl();

  // The two field validators ("" when valid).
  static QString validateEmail(const QString& email);
  static QString validatePassword(const QString& password);
  // The hidden way to the server environment screen.
  static bool isHiddenShortcut(const QString& email, const QString& password);

  // Called once when the screen opens: loads the server preference, fills the fields from the
  // session store and, with both options stored and no sign-out in this run, schedules one
  // automatic submit.
  Q_INVOKABLE void open();
  // "Log in", Enter in the password field, the automatic submit. Ignored while a sign-in runs.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void togglePasswordHidden() { setPasswordHidden(!_passwordHidden); }
  Q_INVOKABLE void openForgot();
  Q_INVOKABLE void openRegister();

  // The submit sequence itself; `submit()` starts it without waiting. Tests await it.
  QCoro::Task<void> submitAsync();
  ServerPreferenceStore& serverPreference();

 Q_SIGNALS:
  void emailChanged();
  void passwordChanged();
  void passwordHiddenChanged();
  void optionsChanged();
  void loadingChanged();
  void errorTextChanged();
  void validationChanged();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService();
  void _setLoading(bool loading);
  void _setErrorText(const QString& text);
  QCoro::Task<void> _loadServerPreference();

  std::unique_ptr<ServerPreferenceStore> _serverPreference;
  QCoro::Task<void> _preferenceLoad;

  QString _email;
  QString _password;
  bool _passwordHidden = true;
  bool _rememberPassword = false;
  bool _autoLogin = false;
  bool _loading = false;
  QString _errorText;
  // The validators' messages show once a submit has checked the fields, and follow the edits after.
  bool _validated = false;
  bool _opened = false;
};

}  // namespace vedovozi
