// Which backend the user signs in to: production (the default) or a custom development backend.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vedovozi {

class Preferences;

class ServerPreferenceStore {
 public:
  static inline const QString kProduction = QStringLiteral("production");
  static inline const QString kDevelopment = QStringLiteral("development");

  // Default: the user's preference store.
  ServerPreferenceStore();
  explicit ServerPreferenceStore(std::shared_ptr<Preferences> prefs);

  std::optional<QString> serverEnv;
  std::optional<QString> customHost;
  std::optional<int> customPort;

  QCoro::Task<void> load();
  QCoro::Task<void> save(QString env, std::optional<QString> customHost = std::nullopt,
                         std::optional<int> customPort = std::nullopt);
  bool isUsingCustomServer() const;
  // The custom host text as typed when a custom server is in use; otherwise the production URL.
  QString getServerUrl() const;

  static QString productionUrl();

 private:
  std::shared_ptr<Preferences> _prefs;
};

}  // namespace vedovozi
