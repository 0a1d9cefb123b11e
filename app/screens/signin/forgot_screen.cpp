#include "app/screens/signin/forgot_screen.h"

#include "app/errors.h"
#include "app/services/api_service.h"
#include "app/shell/navigator.h"

namespace vedovozi {

ForgotScreen::ForgotScreen(QObject* parent) : ScreenModel(parent) {}

ForgotScreen::~ForgotScreen() = default;

ApiService& ForgotScreen::_apiService() {
  return ctx().api();
}

Navigator* ForgotScreen::_nav() const {
  return ctx().navigator();
}

Notices* ForgotScreen::_noticeArea() const {
  return ctx().notices();
}

void ForgotScreen::setEmail(const QString& email) {
  if (_email == email) return;
  _email = email;
  Q_EMIT emailChanged();
}

QString ForgotScreen::sentMessage() {
  return QStringLiteral(
      "If that email is registered, a reset link has been sent. Open the link in your browser to set a new "
      "password.");
}

void ForgotScreen::sendResetLink() {
  if (!_loading) sendResetLinkAsync();
}

void ForgotScreen::back() {
  _nav()->pop();
}

QCoro::Task<void> ForgotScreen::sendResetLinkAsync() {
  if (_loading) co_return;
  if (!_email.contains(QLatin1Char('@'))) {
    _setErrorText(QStringLiteral("Enter a valid email"));
    co_return;
  }
  QPointer<ForgotScreen> self(this);
  _setLoading(true);
  // A success message from an earlier attempt stays.
  _setErrorText(QString());
  try {
    co_await _apiService().forgot(_email);
    if (self) _setSuccessMessage(sentMessage());
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (self) _setLoading(false);
}

void ForgotScreen::_setLoading(bool loading) {
  if (_loading == loading) return;
  _loading = loading;
  Q_EMIT loadingChanged();
}

void ForgotScreen::_setErrorText(const QString& text) {
  if (_errorText == text) return;
  _errorText = text;
  Q_EMIT errorTextChanged();
}

void ForgotScreen::_setSuccessMessage(const QString& text) {
  if (_successMessage == text) return;
  _successMessage = text;
  Q_EMIT successMessageChanged();
}

}  // namespace vedovozi
