// The per-user key-value preference store: texts, booleans and integers.
// Every write is flushed to disk before it returns; a failed write throws AppException.
#pragma once

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QSettings;

namespace vedovozi {

class Preferences {
 public:
  virtual ~Preferences() = default;

  virtual std::optional<QString> getString(const QString& key) const = 0;
  virtual std::optional<bool> getBool(const QString& key) const = 0;
  virtual std::optional<qint64> getInt(const QString& key) const = 0;
  virtual bool contains(const QString& key) const = 0;

  virtual void setString(const QString& key, const QString& value) = 0;
  virtual void setBool(const QString& key, bool value) = 0;
  virtual void setInt(const QString& key, qint64 value) = 0;
  virtual void remove(const QString& key) = 0;

  // The process-wide store of the current user (QSettings: registry on Windows, INI file elsewhere).
  static std::shared_ptr<Preferences> user();
  // Tests and tools: a store in a given INI file.
  static std::shared_ptr<Preferences> openFile(const QString& path);
};

class SettingsPreferences : public Preferences {
 public:
  explicit SettingsPreferences(std::unique_ptr<QSettings> settings);
  ~SettingsPreferences() override;

  std::optional<QString> getString(const QString& key) const override;
  std::optional<bool> getBool(const QString& key) const override;
  std::optional<qint64> getInt(const QString& key) const override;
  bool contains(const QString& key) const override;

  void setString(const QString& key, const QString& value) override;
  void setBool(const QString& key, bool value) override;
  void setInt(const QString& key, qint64 value) override;
  void remove(const QString& key) override;

  QString fileName() const;

 private:
  void _write(const QString& key, const QVariant& value);
  void _flush();
  std::unique_ptr<QSettings> _settings;
};

}  // namespace vedovozi
