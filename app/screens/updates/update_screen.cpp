#include "app/screens/updates/update_screen.h"

#include "app/errors.h"
#include "app/services/app_info.h"
#include "app/services/vpn_log.h"
#include "app/shell/shell.h"

#include <QPointer>
#include <QVariantMap>

#include <qcoro/qcorotimer.h>

#include <cmath>

namespace vedovozi {

UpdateScreen::UpdateScreen(QObject* parent) : QObject(parent) {}

QVariant UpdateScreen::updateVariant() const {
  return QVariantMap{{QStringLiteral("updateAvailable"), _update.updateAvailable},
                     {QStringLiteral("mandatory"), _update.mandatory},
                     {QStringLiteral("version"), _update.version},
                     {QStringLiteral("notes"), _update.notes},
                     {QStringLiteral("url"), _update.url},
                     {QStringLiteral("sizeBytes"), _update.sizeBytes}};
}

void UpdateScreen::setUpdate(const QVariant& update) {
  const QVariantMap m = update.toMap();
  UpdateInfo info;
  info.updateAvailable = m.value(QStringLiteral("updateAvailable")).toBool();
  info.mandatory = m.value(QStringLiteral("mandatory")).toBool();
  info.version = m.value(QStringLiteral("version")).toString();
  info.notes = m.value(QStringLiteral("notes")).toString();
  info.url = m.value(QStringLiteral("url")).toString();
  info.sizeBytes = m.value(QStringLiteral("sizeBytes")).toLongLong();
  setUpdate(info);
}

void UpdateScreen::setUpdate(const UpdateInfo& update) {
  // The record of a download in progress stays the one it started with.
  if (_downloading || _update == update) return;
  _update = update;
  Q_EMIT updateChanged();
}

QString UpdateScreen::message() const {
  if (!_update.mandatory)
    return QStringLiteral("VedovOZI ") + _update.version + QStringLiteral(" is ready to download and install.");
  return QStringLiteral("This version is no longer supported. Download ") + _update.version +
         QStringLiteral(" to continue using VedovOZI.");
}

QString UpdateScreen::versionBadge() const {
  return QStringLiteral("v") + AppInfo::version() + QStringLiteral("  \u2192  v") + _update.version;
}

QString UpdateScreen::percentText() const {
  return QString::number(static_cast<qint64>(std::round(_progress * 100))) + QLatin1Char('%');
}

QString UpdateScreen::footer() {
  return QStringLiteral("VedovOZI v") + AppInfo::version();
}

void UpdateScreen::continueWithoutUpdate() {
  if (!canContinue()) return;
  // The offer came over plain HTTP and could not be installed: a hostile or broken answer must not
  // keep the user from the client they have. The warning stays on screen for a while.
  Shell& shell = Shell::instance();
  Navigator* navigator = shell.navigator();
  if (navigator->stack().size() > 1) {
    navigator->pop();
  } else {
    const bool signedIn = shell.app() && shell.app()->hasToken();
    navigator->replaceAll(signedIn ? QStringLiteral("/home") : QStringLiteral("/login"));
  }
  shell.notices()->show(continueWarning(), QStringLiteral("#B3261E"), 15000);
}

QString UpdateScreen::continueText() {
  return QStringLiteral("Continue with v") + AppInfo::version();
}

QString UpdateScreen::continueWarning() const {
  // Nothing of the offer itself: the notice area is not the update screen's plain-text labels.
  return QStringLiteral("The update could not be installed. You are still using VedovOZI v") +
         AppInfo::version() + QStringLiteral("; it will be offered again at the next start.");
}

void UpdateScreen::startUpdate() {
  if (!_downloading) _startUpdate();
}

QCoro::Task<void> UpdateScreen::_startUpdate() {
  QPointer<UpdateScreen> self(this);
  _downloading = true;
  _error.reset();
  _progress = 0;
  _status = QStringLiteral("Connecting\u2026");
  Q_EMIT stateChanged();
  const UpdateService::Progress onProgress = [self](double fraction, const QString& label) {
    if (!self) return;  // the screen is gone: the download runs to its end unseen
    self->_progress = fraction;
    self->_status = label;
    Q_EMIT self->stateChanged();
  };
  // The failure is taken out of the handler: nothing waits or returns inside it.
  std::optional<QString> failure;
  try {
    const QString path = co_await UpdateService::download(_update.url, onProgress, _update.sizeBytes);
    if (!self) co_return;
    _progress = 1;
    _installing = true;
    _status = QStringLiteral("Installing\u2026");
    Q_EMIT stateChanged();
    co_await QCoro::sleepFor(installPause);
    if (!self) co_return;
    co_await UpdateService::install(path);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!failure || !self) co_return;
  VpnLog::error(QStringLiteral("update: download or installation failed"), *failure);
  _downloading = false;
  _error = QStringLiteral("Download failed: ") + *failure;
  Q_EMIT stateChanged();
}

}  // namespace vedovozi
