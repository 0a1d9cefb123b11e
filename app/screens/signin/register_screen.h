// "/register": creates an account in three steps on one screen (e-mail, the mailed code, the
// details) and lands on "/home" signed in. Uses the backend the transport already points at.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vedovozi {

class ApiService;

// The step indicator: three numbered circles ("Email", "Code", "Details") joined by two bars.
class _Steps : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(StepsModel)
  Q_PROPERTY(int step READ step WRITE setStep NOTIFY stepChanged)
  Q_PROPERTY(QStringList circles READ circles NOTIFY stepChanged)
  Q_PROPERTY(QVariantList bars READ bars NOTIFY stepChanged)

 public:
  explicit _Steps(QObject* parent = nullptr) : QObject(parent) {}
  explicit _Steps(int step, QObject* parent = nullptr) : QObject(parent), _step(step) {}

  int step() const { return _step; }
  void setStep(int step);

  Q_INVOKABLE static QString label(int number);
  // Circle `number` (1 to 3): "done" below the current step, "current" at it, "neutral" after it.
  Q_INVOKABLE QString circle(int number) const;
  // The bar after circle `number` (1 or 2) is green once the current step has passed that circle.
  Q_INVOKABLE bool barDone(int number) const { return _step > number; }
  // The same for all three circles and both bars, as the view binds them.
  QStringList circles() const { return {circle(1), circle(2), circle(3)}; }
  QVariantList bars() const { return {barDone(1), barDone(2)}; }

 Q_SIGNALS:
  void stepChanged();

 private:
  int _step = 1;
};

class RegisterScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(RegisterScreenModel)

  Q_PROPERTY(int step READ step NOTIFY stepChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool passwordsHidden READ passwordsHidden WRITE setPasswordsHidden NOTIFY passwordsHiddenChanged)
  Q_PROPERTY(int codeLifetime READ codeLifetime NOTIFY codeLifetimeChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(QString fullName READ fullName WRITE setFullName NOTIFY fullNameChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(QString repeatPassword READ repeatPassword WRITE setRepeatPassword NOTIFY repeatPasswordChanged)

  // Derived texts.
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString codeSentText READ codeSentText NOTIFY emailChanged)
  Q_PROPERTY(QString expiresText READ expiresText NOTIFY codeLifetimeChanged)
  Q_PROPERTY(QString emailError READ emailError NOTIFY validationChanged)
  Q_PROPERTY(QString fullNameError READ fullNameError NOTIFY validationChanged)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY validationChanged)
  Q_PROPERTY(QString repeatPasswordError READ repeatPasswordError NOTIFY validationChanged)

 public:
  static constexpr int kCodeLength = 6;

  explicit RegisterScreen(QObject* parent = nullptr);
  ~RegisterScreen() override;

  int step() const { return _step; }
  bool loading() const { return _loading; }
  bool passwordsHidden() const { return _passwordsHidden; }
  void setPasswordsHidden(bool hidden);
  int codeLifetime() const { return _codeLifetime; }
  QString errorText() const { return _errorText; }
  QString email() const { return _email; }
  void setEmail(const QString& email);
  QString fullName() const { return _fullName; }
  void setFullName(const QString& name);
  QString password() const { return _password; }
  void setPassword(const QString& password);
  QString repeatPassword() const { return _repeatPassword; }
  void setRepeatPassword(const QString& password);

  QString title() const { return QStringLiteral("Create account"); }
  QString codeSentText() const { return QStringLiteral("Code sent to ") + _email; }
  QString expiresText() const;
  QString emailError() const;
  QString fullNameError() const;
  QString passwordError() const;
  QString repeatPasswordError() const;

  static QString validateEmail(const QString& email);
  static QString validateFullName(const QString& name);
  static QString validatePassword(const QString& password);
  static QString validateRepeat(const QString& repeat, const QString& password);

  // Step 1 "Send code" (and Enter in the e-mail field).
  Q_INVOKABLE void sendCode();
  // Step 2: the code entry reported a full code. While a request runs, the code waits and is sent
  // when that request has ended, unless the boxes changed again in the meantime.
  Q_INVOKABLE void submitCode(const QString& code);
  // Step 2: the code entry's text after every edit.
  Q_INVOKABLE void codeEdited(const QString& code);
  // Step 2 "Resend code": one request per press.
  Q_INVOKABLE void resendCode();
  // Step 2 "Change email": back to step 1, the e-mail field keeps its text.
  Q_INVOKABLE void changeEmail();
  // Step 3 "Create my account".
  Q_INVOKABLE void createAccount();
  Q_INVOKABLE void togglePasswordsHidden() { setPasswordsHidden(!_passwordsHidden); }
  // The back arrow: leaves the flow without further requests.
  Q_INVOKABLE void back();

  // The actions' coroutines, which the invokables start without waiting. Tests await them.
  QCoro::Task<void> sendCodeAsync();
  QCoro::Task<void> submitCodeAsync(QString code);
  QCoro::Task<void> resendCodeAsync();
  QCoro::Task<void> createAccountAsync();

 Q_SIGNALS:
  void stepChanged();
  void loadingChanged();
  void passwordsHiddenChanged();
  void codeLifetimeChanged();
  void errorTextChanged();
  void emailChanged();
  void fullNameChanged();
  void passwordChanged();
  void repeatPasswordChanged();
  void validationChanged();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  ApiService& _apiService();
  // The start of every request: loading on, the error cleared.
  void _begin();
  void _setStep(int step);
  void _setLoading(bool loading);
  void _setErrorText(const QString& text);
  void _setCodeLifetime(int minutes);
  // At the end of a step-2 request: sends the code completed while it ran.
  void _sendPendingCode();

  int _step = 1;
  bool _loading = false;
  bool _passwordsHidden = true;
  int _codeLifetime = 10;
  std::optional<QString> _registrationToken;
  std::optional<QString> _pendingCode;
  QString _errorText;
  QString _email;
  QString _fullName;
  QString _password;
  QString _repeatPassword;
  bool _emailValidated = false;
  bool _detailsValidated = false;
};

}  // namespace vedovozi
