#include "app/services/session.h"

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "wire/crypto.h"

#include <vedovozi_build_config.h>

#include <QStringDecoder>

#include <string>
#include <string_view>

namespace vedovozi {

namespace {

const QString kToken = QStringLiteral("dedav_token");
const QString kEmail = QStringLiteral("dedav_email");
const QString kExpires = QStringLiteral("dedav_expires");
const QString kServerUrl = QStringLiteral("dedav_server_url");
const QString kRememberPassword = QStringLiteral("dedav_remember_password");
const QString kAutoLogin = QStringLiteral("dedav_auto_login");
const QString kPassword = QStringLiteral("dedav_password");

constexpr std::string_view kLegacyKey = build::kLegacyScrambleKey;
static_assert(kLegacyKey.size() == 30, "the legacy scrambling key is 30 bytes");

// UTF-8 that is well formed throughout (no overlong forms, surrogates or cut-off sequences);
// nothing otherwise. A leading byte-order mark is kept as part of the text.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<QByteArray> decodeBase64Strict(const QString& text) {
  const auto bytes = wire::base64Decode(text.toStdString());
  if (!bytes) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
}

QString encodeBase64(const QByteArray& bytes) {
  return QString::fromStdString(wire::base64Encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())}));
}

}  // namespace

SessionStore::SessionStore() : SessionStore(Preferences::user(), DataProtection::forCurrentUser()) {}

SessionStore::SessionStore(std::shared_ptr<Preferences> prefs, std::shared_ptr<DataProtection> protection)
    : _prefs(std::move(prefs)), _protection(std::move(protection)) {}

QCoro::Task<void> SessionStore::load() {
  bool tokenInClear = false;
  if (const auto stored = _prefs->getString(kToken)) {
    if (_isProtected(*stored)) {
      // A protected token that does not open (the key cannot be read just now, or it changed) is no
      // session; it stays stored, and is never mistaken for a token in clear.
      if (auto plain = _unprotectText(*stored))
        token = *plain;
      else
        token.reset();
    } else {
      // Earlier versions stored the token as it came from the backend.
      token = *stored;
      tokenInClear = !stored->isEmpty();
    }
  } else {
    token.reset();
  }
  email = _prefs->getString(kEmail);
  (void)_prefs->getString(kExpires);  // kept on disk for the backend's sake; nothing acts on it here
  serverUrl = _prefs->getString(kServerUrl);
  rememberPassword = _prefs->getBool(kRememberPassword).value_or(false);
  autoLogin = _prefs->getBool(kAutoLogin).value_or(false);

  bool passwordInLegacyForm = false;
  if (const auto stored = _prefs->getString(kPassword)) {
    savedPassword = _deobfuscate(*stored);
    passwordInLegacyForm = !savedPassword->isEmpty() && !_isProtected(*stored);
  } else {
    savedPassword.reset();
  }

  // Secrets an earlier version left readable are rewritten in the protected form. This is an
  // improvement only: when it fails, the values stay as they were and still load next time.
  try {
    if (tokenInClear) _prefs->setString(kToken, _protectText(*token));
    if (passwordInLegacyForm) _prefs->setString(kPassword, _obfuscate(*savedPassword));
  } catch (...) {
  }
  co_return;
}

QCoro::Task<void> SessionStore::save(QString newToken, QString newEmail, std::optional<QString> expiresAt) {
  token = newToken;
  email = newEmail;
  _prefs->setString(kToken, _protectText(newToken));
  _prefs->setString(kEmail, newEmail);
  if (expiresAt) _prefs->setString(kExpires, *expiresAt);
  co_return;
}

QCoro::Task<void> SessionStore::clear() {
  token.reset();
  _prefs->remove(kToken);
  _prefs->remove(kExpires);
  co_return;
}

QCoro::Task<void> SessionStore::saveLoginOptions(bool newAutoLogin, QString newEmail, QString password,
                                                 bool newRememberPassword) {
  rememberPassword = newRememberPassword;
  autoLogin = rememberPassword && newAutoLogin;
  const bool storePassword = rememberPassword && !password.isEmpty();
  if (storePassword)
    savedPassword = password;
  else
    savedPassword.reset();
  if (autoLogin) email = newEmail.trimmed();

  _prefs->setBool(kRememberPassword, rememberPassword);
  _prefs->setBool(kAutoLogin, autoLogin);
  if (storePassword)
    _prefs->setString(kPassword, _obfuscate(password));
  else
    _prefs->remove(kPassword);
  co_return;
}

QCoro::Task<void> SessionStore::setServerUrl(QString url) {
  serverUrl = url;
  _prefs->setString(kServerUrl, url);
  co_return;
}

QString SessionStore::_obfuscate(const QString& password) const {
  return _protectText(password);
}

QString SessionStore::_deobfuscate(const QString& stored) const {
  const auto bytes = decodeBase64Strict(stored);
  if (!bytes) return QString();
  if (_protection->looksProtected(*bytes)) {
    const auto plain = _protection->unprotect(*bytes);
    return plain ? decodeUtf8Strict(*plain).value_or(QString()) : QString();
  }
  // The scrambled form of earlier versions.
  QByteArray clear(*bytes);
  for (qsizetype i = 0; i < clear.size(); ++i)
    clear[i] = static_cast<char>(
        static_cast<unsigned char>(clear[i]) ^
        static_cast<unsigned char>(kLegacyKey[static_cast<std::size_t>(i) % kLegacyKey.size()]));
  return decodeUtf8Strict(clear).value_or(QString());
}

QString SessionStore::_protectText(const QString& text) const {
  return encodeBase64(_protection->protect(text.toUtf8()));
}

bool SessionStore::_isProtected(const QString& stored) const {
  const auto bytes = decodeBase64Strict(stored);
  return bytes && _protection->looksProtected(*bytes);
}

std::optional<QString> SessionStore::_unprotectText(const QString& stored) const {
  const auto bytes = decodeBase64Strict(stored);
  if (!bytes) return std::nullopt;
  const auto plain = _protection->unprotect(*bytes);
  if (!plain) return std::nullopt;
  return decodeUtf8Strict(*plain);
}

}  // namespace vedovozi
