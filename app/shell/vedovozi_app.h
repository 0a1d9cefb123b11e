// The application's root object: the three start-up inputs, the first-screen rule and the
// application-wide settings. Immutable once main has created it.
#pragma once

#include "app/services/update_service.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <optional>

namespace vedovozi {

// The update as the views see it: a map of updateAvailable, mandatory, version, notes, url; or null.
QVariant updateToVariant(const std::optional<UpdateInfo>& update);

class VedovOziApp : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("created by the start-up sequence")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString locale READ locale CONSTANT)
  Q_PROPERTY(QString seedColor READ seedColor CONSTANT)
  Q_PROPERTY(bool hasToken READ hasToken CONSTANT)
  Q_PROPERTY(QVariant mandatoryUpdate READ mandatoryUpdateVariant CONSTANT)
  Q_PROPERTY(QVariant optionalUpdate READ optionalUpdateVariant CONSTANT)
  Q_PROPERTY(QString firstScreen READ firstScreen CONSTANT)
  Q_PROPERTY(QUrl firstScreenUrl READ firstScreenUrl CONSTANT)

 public:
  static inline const QString kUpdateScreen = QStringLiteral("/update");

  VedovOziApp(bool hasToken, std::optional<UpdateInfo> mandatoryUpdate,
              std::optional<UpdateInfo> optionalUpdate, QObject* parent = nullptr);

  static QString title() { return QStringLiteral("VedovOZI"); }
  static QString locale() { return QStringLiteral("en_US"); }
  // The single seed colour of the light colour scheme (0xFF4F46E5).
  static QString seedColor() { return QStringLiteral("#4F46E5"); }

  bool hasToken() const { return _hasToken; }
  const std::optional<UpdateInfo>& mandatoryUpdate() const { return _mandatoryUpdate; }
  const std::optional<UpdateInfo>& optionalUpdate() const { return _optionalUpdate; }
  QVariant mandatoryUpdateVariant() const { return updateToVariant(_mandatoryUpdate); }
  QVariant optionalUpdateVariant() const { return updateToVariant(_optionalUpdate); }

  // "/update" with a mandatory update, else "/home" with a stored token, else "/login".
  QString firstScreen() const;
  QUrl firstScreenUrl() const;
  // The optional update goes to the first home screen only; none on the login screen.
  std::optional<UpdateInfo> firstScreenUpdate() const;

 private:
  const bool _hasToken;
  const std::optional<UpdateInfo> _mandatoryUpdate;
  const std::optional<UpdateInfo> _optionalUpdate;
};

}  // namespace vedovozi
