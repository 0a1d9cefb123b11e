/*
 * Walks a registration through three backend calls: registerStart mails the code, registerVerify
 * exchanges it for a token, and registerComplete uses that token to create the account. The public
 * actions start coroutines that check the step and _loading again, call _begin(), await the
 * backend and write the outcome back. _loading admits one request at a time; a code completed in
 * the meantime is parked in _pendingCode and sent by _sendPendingCode() afterwards. The screen can
 * be destroyed while a reply is outstanding, so after an await members are reached only behind a
 * QPointer check.
 */
#include "app/screens/signin/register_screen.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/shell/navigator.h"

namespace vedovozi {

// The value is not limited to the three steps: with 4, circle() reports "done" for all three
// circles, and with 0 it reports "neutral" for all.
void _Steps::setStep(int step) {
  if (_step == step) return;
  _step = step;
  Q_EMIT stepChanged();
}

QString _Steps::label(int number) {
  switch (number) {
    case 1:
      return QStringLiteral("Email");
    case 2:
      return QStringLiteral("Code");
    case 3:
      return QStringLiteral("Details");
    default:
      return QString();
  }
}

QString _Steps::circle(int number) const {
  if (number < _step) return QStringLiteral("done");
  if (number == _step) return QStringLiteral("current");
  return QStringLiteral("neutral");
}

RegisterScreen::RegisterScreen(QObject* parent) : ScreenModel(parent) {}

RegisterScreen::~RegisterScreen() = default;

ApiService& RegisterScreen::_apiService() {
  return ctx().api();
}

Navigator* RegisterScreen::_nav() const {
  return ctx().navigator();
}

Notices* RegisterScreen::_noticeArea() const {
  return ctx().notices();
}

void RegisterScreen::setPasswordsHidden(bool hidden) {
  if (_passwordsHidden == hidden) return;
  _passwordsHidden = hidden;
  Q_EMIT passwordsHiddenChanged();
}

// Before the first check emailError() is empty whatever the text is, so validationChanged is held
// back until _emailValidated is set. After that each edit refreshes the message.
void RegisterScreen::setEmail(const QString& email) {
  if (_email == email) return;
  _email = email;
  Q_EMIT emailChanged();
  if (_emailValidated) Q_EMIT validationChanged();
}

void RegisterScreen::setFullName(const QString& name) {
  if (_fullName == name) return;
  _fullName = name;
  Q_EMIT fullNameChanged();
  if (_detailsValidated) Q_EMIT validationChanged();
}

// The validation signal also refreshes repeatPasswordError(), which compares against this value,
// so editing either password field can set or clear the mismatch message.
void RegisterScreen::setPassword(const QString& password) {
  if (_password == password) return;
  _password = password;
  Q_EMIT passwordChanged();
  if (_detailsValidated) Q_EMIT validationChanged();
}

void RegisterScreen::setRepeatPassword(const QString& password) {
  if (_repeatPassword == password) return;
  _repeatPassword = password;
  Q_EMIT repeatPasswordChanged();
  if (_detailsValidated) Q_EMIT validationChanged();
}

QString RegisterScreen::expiresText() const {
  return QStringLiteral("expires in %1 min").arg(_codeLifetime);
}

QString RegisterScreen::emailError() const {
  return _emailValidated ? validateEmail(_email) : QString();
}

QString RegisterScreen::fullNameError() const {
  return _detailsValidated ? validateFullName(_fullName) : QString();
}

QString RegisterScreen::passwordError() const {
  return _detailsValidated ? validatePassword(_password) : QString();
}

QString RegisterScreen::repeatPasswordError() const {
  return _detailsValidated ? validateRepeat(_repeatPassword, _password) : QString();
}

// The one test is that an @ occurs somewhere: "a@b" passes, an empty field does not.
QString RegisterScreen::validateEmail(const QString& email) {
  return email.contains(QLatin1Char('@')) ? QString() : QStringLiteral("Enter a valid email");
}

QString RegisterScreen::validateFullName(const QString& name) {
  return name.trimmed().isEmpty() ? QStringLiteral("Enter your name") : QString();
}

// size() counts UTF-16 units and nothing is trimmed, so seven letters fail, seven letters and a
// space pass, and a character outside the basic plane counts as two.
QString RegisterScreen::validatePassword(const QString& password) {
  return password.size() < 8 ? QStringLiteral("At least 8 characters") : QString();
}

QString RegisterScreen::validateRepeat(const QString& repeat, const QString& password) {
  return repeat == password ? QString() : QStringLiteral("Passwords do not match");
}

void RegisterScreen::sendCode() {
  if (!_loading) sendCodeAsync();
}

void RegisterScreen::submitCode(const QString& code) {
  if (_step != 2) return;
  if (_loading) {
    // One request at a time, so that a late reply cannot overwrite a newer one's result.
    _pendingCode = code;
    return;
  }
  submitCodeAsync(code);
}

// The same text reported again leaves the waiting code in place; only a different text withdraws
// it.
void RegisterScreen::codeEdited(const QString& code) {
  if (_pendingCode && code != *_pendingCode) _pendingCode.reset();
}

// The code is taken out of _pendingCode before anything is sent, so the end of the new request
// does not send it a second time. If the request that just ended moved the screen to step 3, the
// code is dropped.
void RegisterScreen::_sendPendingCode() {
  if (!_pendingCode || _loading) return;
  const QString code = *_pendingCode;
  _pendingCode.reset();
  if (_step == 2) submitCodeAsync(code);
}

void RegisterScreen::resendCode() {
  if (!_loading) resendCodeAsync();
}

void RegisterScreen::createAccount() {
  if (!_loading) createAccountAsync();
}

void RegisterScreen::changeEmail() {
  // A request in flight would land in the step it was sent from; wait for it.
  if (_loading || _step != 2) return;
  _setErrorText(QString());
  _pendingCode.reset();
  _setStep(1);
}

void RegisterScreen::back() {
  _nav()->pop();
}

void RegisterScreen::_begin() {
  _setLoading(true);
  _setErrorText(QString());
}

QCoro::Task<void> RegisterScreen::sendCodeAsync() {
  // Repeats the check of sendCode() because the coroutine can also be started directly.
  if (_loading || _step != 1) co_return;
  // Set before the check so that emailError() may report the result, and never cleared, so the
  // message keeps following later edits.
  _emailValidated = true;
  Q_EMIT validationChanged();
  if (!validateEmail(_email).isEmpty()) co_return;

  QPointer<RegisterScreen> self(this);
  // Comes after the validation: a rejected address returns without ever switching loading on,
  // which would otherwise have to be undone.
  _begin();
  try {
    const RegisterStartResult started = co_await _apiService().registerStart(_email);
    if (self) {
      _setCodeLifetime(static_cast<int>(started.expiresInMin));
      _setStep(2);
    }
  } catch (...) {
    // When sendCode() starts the coroutine nobody awaits it, so an exception leaving it would go
    // unnoticed. It becomes the error text here, and the step stays at 1 for another try.
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (self) _setLoading(false);
}

// The code is taken by value because the coroutine outlives the caller's argument once it
// suspends; a reference could dangle by then.
QCoro::Task<void> RegisterScreen::submitCodeAsync(QString code) {
  if (_loading || _step != 2) co_return;
  QPointer<RegisterScreen> self(this);
  _begin();
  try {
    const QString token = co_await _apiService().registerVerify(_email, code);
    if (self) {
      // Stored before the step changes, since createAccountAsync() refuses to run in step 3
      // without a token.
      _registrationToken = token;
      _setStep(3);
    }
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (!self) co_return;
  // Loading has to be off first: _sendPendingCode() returns at once while it is on, and the
  // waiting code would stay unsent.
  _setLoading(false);
  _sendPendingCode();
}

// Asks for a code with the same call as step 1 but stays in step 2. A code completed while this
// runs is sent at the end, even if the resend failed.
QCoro::Task<void> RegisterScreen::resendCodeAsync() {
  if (_loading || _step != 2) co_return;
  QPointer<RegisterScreen> self(this);
  _begin();
  try {
    const RegisterStartResult started = co_await _apiService().registerStart(_email);
    if (self) {
      _setCodeLifetime(static_cast<int>(started.expiresInMin));
      _noticeArea()->show(QStringLiteral("A new code was sent — check your email."), QString(), 4000);
    }
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (!self) co_return;
  _setLoading(false);
  _sendPendingCode();
}

QCoro::Task<void> RegisterScreen::createAccountAsync() {
  // The token test also covers the dereference of _registrationToken further down.
  if (_loading || _step != 3 || !_registrationToken) co_return;
  _detailsValidated = true;
  Q_EMIT validationChanged();
  // All three fields are checked again here because the error getters only supply texts and block
  // nothing.
  if (!validateFullName(_fullName).isEmpty() || !validatePassword(_password).isEmpty() ||
      !validateRepeat(_repeatPassword, _password).isEmpty())
    co_return;

  QPointer<RegisterScreen> self(this);
  _begin();
  try {
    co_await _apiService().registerComplete(*_registrationToken, _email, _fullName, _password);
    if (self) _nav()->replaceAll(QStringLiteral("/home"));
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  // self is tested anew because the navigation above may already have taken this screen down.
  if (self) _setLoading(false);
}

void RegisterScreen::_setStep(int step) {
  if (_step == step) return;
  _step = step;
  Q_EMIT stepChanged();
}

void RegisterScreen::_setLoading(bool loading) {
  if (_loading == loading) return;
  _loading = loading;
  Q_EMIT loadingChanged();
}

void RegisterScreen::_setErrorText(const QString& text) {
  if (_errorText == text) return;
  _errorText = text;
  Q_EMIT errorTextChanged();
}

void RegisterScreen::_setCodeLifetime(int minutes) {
  if (_codeLifetime == minutes) return;
  _codeLifetime = minutes;
  Q_EMIT codeLifetimeChanged();
}

}  // namespace vedovozi
