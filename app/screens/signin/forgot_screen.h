// "/forgot": asks the backend to mail a password-reset link. The new password is set in the browser;
// the screen stays open after sending.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class ApiService;

class ForgotScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(ForgotScreenModel)

  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString successMessage READ successMessage NOTIFY successMessageChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit ForgotScreen(QObject* parent = nullptr);
  ~ForgotScreen() override;

  QString email() const { return _email; }
  void setEmail(const QString& email);
  bool loading() const { return _loading; }
  QString successMessage() const { return _successMessage; }
  QString errorText() const { return _errorText; }
  QString title() const { return QStringLiteral("Forgot password"); }

  static QString sentMessage();

  // "Send reset link". Ignored while a request runs.
  Q_INVOKABLE void sendResetLink();
  Q_INVOKABLE void back();

  QCoro::Task<void> sendResetLinkAsync();

 Q_SIGNALS:
  void emailChanged();
  void loadingChanged();
  void successMessageChanged();
  void errorTextChanged();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService();
  void _setLoading(bool loading);
  void _setErrorText(const QString& text);
  void _setSuccessMessage(const QString& text);

  QString _email;
  bool _loading = false;
  QString _successMessage;
  QString _errorText;
};

}  // namespace vedovozi
