#include "app/services/server_preference.h"

#include "app/platform/preferences.h"

#include <vedovozi_build_config.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>

namespace vedovozi {

namespace {
const QString kServerEnv = QStringLiteral("dedav_server_env");
const QString kCustomHost = QStringLiteral("dedav_custom_host");
const QString kCustomPort = QStringLiteral("dedav_custom_port");
}  // namespace

ServerPreferenceStore::ServerPreferenceStore() : ServerPreferenceStore(Preferences::user()) {}

ServerPreferenceStore::ServerPreferenceStore(std::shared_ptr<Preferences> prefs) : _prefs(std::move(prefs)) {}

QCoro::Task<void> ServerPreferenceStore::load() {
  serverEnv = _prefs->getString(kServerEnv);
  customHost = _prefs->getString(kCustomHost);
  customPort.reset();
  if (const auto port = _prefs->getInt(kCustomPort)) {
    if (*port >= std::numeric_limits<int>::min() && *port <= std::numeric_limits<int>::max())
      customPort = static_cast<int>(*port);
  }
  co_return;
}

QCoro::Task<void> ServerPreferenceStore::save(QString env, std::optional<QString> host,
                                              std::optional<int> port) {
  serverEnv = env;
  customHost = host;
  customPort = port;
  _prefs->setString(kServerEnv, env);
  if (host && !host->isEmpty())
    _prefs->setString(kCustomHost, *host);
  else
    _prefs->remove(kCustomHost);
  if (port)
    _prefs->setInt(kCustomPort, *port);
  else
    _prefs->remove(kCustomPort);
  co_return;
}

bool ServerPreferenceStore::isUsingCustomServer() const {
  return serverEnv == kDevelopment && customHost && !customHost->isEmpty();
}

QString ServerPreferenceStore::getServerUrl() const {
  return isUsingCustomServer() ? *customHost : productionUrl();
}

QString ServerPreferenceStore::productionUrl() {
  return QString::fromUtf8(build::kProdApiBase);
}

}  // namespace vedovozi

namespace vedovozi {

namespace {

QJsonObject selectionsIn(const Preferences& prefs) {
  const auto stored = prefs.getString(SelectedConnectionStore::kKey);
  if (!stored) return {};
  const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
  return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace

SelectedConnectionStore::SelectedConnectionStore(std::shared_ptr<Preferences> prefs) : _prefs(std::move(prefs)) {}

std::optional<QString> SelectedConnectionStore::load(const QString& account) const {
  if (account.isEmpty()) return std::nullopt;
  const QJsonValue id = selectionsIn(*_prefs).value(account);
  if (!id.isString()) return std::nullopt;
  return id.toString();
}

void SelectedConnectionStore::save(const QString& account, const QString& id) {
  if (account.isEmpty()) return;
  QJsonObject all = selectionsIn(*_prefs);
  all.insert(account, id);
  _prefs->setString(kKey, QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)));
}

}  // namespace vedovozi
