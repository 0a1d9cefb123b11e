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

namespace vedovozi {

// The connection chosen on the dashboard, remembered per account: the preference
// "selected_connection_id" holds a JSON object from account (the backend's API base and the
// trimmed, lower-cased e-mail, as the usage queue keys it) to the chosen connection's id, so one
// account never opens on another's choice.
class SelectedConnectionStore {
 public:
  static inline const QString kKey = QStringLiteral("selected_connection_id");

  explicit SelectedConnectionStore(std::shared_ptr<Preferences> prefs);

  // None for an empty account, an account without a choice, or a value that is not such an object
  // (an earlier version's bare id belonged to no known account).
  std::optional<QString> load(const QString& account) const;
  // Ignored for an empty account (signed out: there is no one to remember it for).
  void save(const QString& account, const QString& id);

 private:
  std::shared_ptr<Preferences> _prefs;
};

}  // namespace vedovozi
