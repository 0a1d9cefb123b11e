#include "app/screens/signin/login_screen.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/shell/engine.h"
#include "app/shell/navigator.h"

#include <QTimer>

namespace vedovozi {

LoginScreen::LoginScreen(QObject* parent) : ScreenModel(parent) {
  QObject::connect(this, &ScreenModel::contextChanged, this, [this] {
    _serverPreference.reset();
    if (_opened) _preferenceLoad = _loadServerPreference();
  });
}

LoginScreen::~LoginScreen() = default;

ApiService& LoginScreen::_apiService() {
  return ctx().api();
}

ServerPreferenceStore& LoginScreen::serverPreference() {
  if (!_serverPreference)
    _serverPreference = std::make_unique<ServerPreferenceStore>(ctx().preferences());
  return *_serverPreference;
}

Navigator* LoginScreen::_nav() const {
  return ctx().navigator();
}

Notices* LoginScreen::_noticeArea() const {
  return ctx().notices();
}

void LoginScreen::setEmail(const QString& email) {
  if (_email == email) return;
  _email = email;
  Q_EMIT emailChanged();
  if (_validated) Q_EMIT validationChanged();
}

void LoginScreen::setPassword(const QString& password) {
  if (_password == password) return;
  _password = password;
  Q_EMIT passwordChanged();
  if (_validated) Q_EMIT validationChanged();
}

void LoginScreen::setPasswordHidden(bool hidden) {
  if (_passwordHidden == hidden) return;
  _passwordHidden = hidden;
  Q_EMIT passwordHiddenChanged();
}

void LoginScreen::setRememberPassword(bool remember) {
  if (_loading || _rememberPassword == remember) return;
  _rememberPassword = remember;
  if (!remember) _autoLogin = false;
  Q_EMIT optionsChanged();
}

void LoginScreen::setAutoLogin(bool autoLogin) {
  if (_autoLogin == autoLogin) return;
  if (autoLogin && !autoLoginEnabled()) {
    // The box is disabled: tell a view that toggled it anyway to show the real value again.
    Q_EMIT optionsChanged();
    return;
  }
  if (_loading) return;
  _autoLogin = autoLogin;
  Q_EMIT optionsChanged();
}

QString LoginScreen::emailError() const {
  return _validated ? validateEmail(_email) : QString();
}

QString LoginScreen::passwordError() const {
  return _validated ? validatePassword(_password) : QString();
}

QString LoginScreen::autoLoginSubtitle() const {
  return _rememberPassword ? QString() : QStringLiteral("Enable \"Remember password\" first");
}

QString LoginScreen::versionText() const {
  return QStringLiteral("VedovOZI v") + AppInfo::version();
}

QUrl LoginScreen::iconUrl() {
  return QUrl::fromLocalFile(engine::assetsPath() + QStringLiteral("/icon.png"));
}

QString LoginScreen::validateEmail(const QString& email) {
  return email.contains(QLatin1Char('@')) ? QString() : QStringLiteral("Enter a valid email");
}

QString LoginScreen::validatePassword(const QString& password) {
  return password.isEmpty() ? QStringLiteral("Enter your password") : QString();
}

bool LoginScreen::isHiddenShortcut(const QString& email, const QString& password) {
  return email.trimmed() == QLatin1String("7@7.7") && password == QLatin1String("8627");
}

void LoginScreen::open() {
  if (_opened) return;
  _opened = true;
  _preferenceLoad = _loadServerPreference();

  const SessionStore& session = _apiService().session();
  setEmail(session.email.value_or(QString()));
  _rememberPassword = session.rememberPassword;
  _autoLogin = session.rememberPassword && session.autoLogin;
  Q_EMIT optionsChanged();
  if (session.rememberPassword && session.savedPassword) {
    // A remembered password that could not be read back is held as the empty text: the automatic
    // submit then stops at the password validator.
    setPassword(*session.savedPassword);
    // Automatic sign-in belongs to a start of the program: after a sign-out the login screen
    // waits for the user, or nobody could ever leave.
    if (session.autoLogin && !session.signedOutThisRun) QTimer::singleShot(0, this, [this] { submit(); });
  }
}

QCoro::Task<void> LoginScreen::_loadServerPreference() {
  co_await serverPreference().load();
}

void LoginScreen::submit() {
  if (_loading) return;
  submitAsync();
}

QCoro::Task<void> LoginScreen::submitAsync() {
  if (_loading) co_return;
  _validated = true;
  Q_EMIT validationChanged();
  if (!validateEmail(_email).isEmpty() || !validatePassword(_password).isEmpty()) co_return;

  if (isHiddenShortcut(_email, _password)) {
    _nav()->push(QStringLiteral("/server-selection"));
    co_return;
  }

  QPointer<LoginScreen> self(this);
  _setLoading(true);
  _setErrorText(QString());
  // The fields may change while the chain runs; sign in with what was submitted.
  const QString email = _email;
  const QString password = _password;
  const bool autoLogin = _autoLogin;
  const bool rememberPassword = _rememberPassword;
  ApiService& api = _apiService();
  try {
    if (!_preferenceLoad.isReady()) co_await _preferenceLoad;
    if (!self) co_return;
    co_await api.setServerUrl(serverPreference().getServerUrl());
    co_await api.handshake();
    co_await api.login(email, password);
    // The sign-in has happened: its options are kept even when the screen was closed meanwhile.
    co_await api.session().saveLoginOptions(autoLogin, email, password, rememberPassword);
    if (self) _nav()->replaceAll(QStringLiteral("/home"));
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (self) _setLoading(false);
}

void LoginScreen::openForgot() {
  _nav()->push(QStringLiteral("/forgot"));
}

void LoginScreen::openRegister() {
  _nav()->push(QStringLiteral("/register"));
}

void LoginScreen::_setLoading(bool loading) {
  if (_loading == loading) return;
  _loading = loading;
  Q_EMIT loadingChanged();
  Q_EMIT optionsChanged();  // the check boxes' enabled states follow
}

void LoginScreen::_setErrorText(const QString& text) {
  if (_errorText == text) return;
  _errorText = text;
  Q_EMIT errorTextChanged();
}

}  // namespace vedovozi
