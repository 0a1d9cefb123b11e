// The signed-in session and the sign-in options, mirrored in the per-user preference store.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vedovozi {

class Preferences;
class DataProtection;

class SessionStore {
 public:
  // Defaults: the user's preference store and the platform's data protection.
  SessionStore();
  SessionStore(std::shared_ptr<Preferences> prefs, std::shared_ptr<DataProtection> protection);

  std::optional<QString> token;
  std::optional<QString> email;
  std::optional<QString> serverUrl;
  bool rememberPassword = false;
  bool autoLogin = false;
  std::optional<QString> savedPassword;
  // In memory only: the user signed out in this run (a log-out, this device revoked). Automatic
  // sign-in is for a start of the program; after a sign-out the login screen waits for the user.
  bool signedOutThisRun = false;

  QCoro::Task<void> load();
  QCoro::Task<void> save(QString token, QString email, std::optional<QString> expiresAt);
  QCoro::Task<void> clear();
  QCoro::Task<void> saveLoginOptions(bool autoLogin, QString email, QString password, bool rememberPassword);
  QCoro::Task<void> setServerUrl(QString url);
  bool hasToken() const { return token && !token->isEmpty(); }

  QString _obfuscate(const QString& password) const;
  QString _deobfuscate(const QString& stored) const;

 private:
  // The stored form of a secret: standard Base64 of its protected UTF-8 bytes.
  QString _protectText(const QString& text) const;
  // The stored text is Base64 of bytes in the protected form (whether or not they open).
  bool _isProtected(const QString& stored) const;
  // The secret back from its stored form; nothing when `stored` is not in that form (a plain value
  // of an earlier version, or bytes protected for someone else).
  std::optional<QString> _unprotectText(const QString& stored) const;

  std::shared_ptr<Preferences> _prefs;
  std::shared_ptr<DataProtection> _protection;
};

}  // namespace vedovozi
