#include "app/shell/vedovozi_app.h"

#include "app/shell/navigator.h"

#include <QVariantMap>

namespace vedovozi {

QVariant updateToVariant(const std::optional<UpdateInfo>& update) {
  if (!update) return QVariant::fromValue(nullptr);
  return QVariantMap{{QStringLiteral("updateAvailable"), update->updateAvailable},
                     {QStringLiteral("mandatory"), update->mandatory},
                     {QStringLiteral("version"), update->version},
                     {QStringLiteral("notes"), update->notes},
                     {QStringLiteral("url"), update->url},
                     {QStringLiteral("sizeBytes"), update->sizeBytes}};
}

VedovOziApp::VedovOziApp(bool hasToken, std::optional<UpdateInfo> mandatoryUpdate,
                         std::optional<UpdateInfo> optionalUpdate, QObject* parent)
    : QObject(parent),
      _hasToken(hasToken),
      _mandatoryUpdate(std::move(mandatoryUpdate)),
      _optionalUpdate(std::move(optionalUpdate)) {}

QString VedovOziApp::firstScreen() const {
  if (_mandatoryUpdate) return kUpdateScreen;
  if (_hasToken) return QStringLiteral("/home");
  return QStringLiteral("/login");
}

QUrl VedovOziApp::firstScreenUrl() const {
  return Navigator::screenUrl(firstScreen());
}

std::optional<UpdateInfo> VedovOziApp::firstScreenUpdate() const {
  if (_mandatoryUpdate) return _mandatoryUpdate;
  if (_hasToken) return _optionalUpdate;
  return std::nullopt;
}

}  // namespace vedovozi
