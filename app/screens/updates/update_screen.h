// The update screen: downloads and installs the offered version and shows how far it got. The whole
// application when an update is mandatory; also opened from the optional update dialog.
#pragma once

#include "app/services/update_service.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace vedovozi {

class UpdateScreen : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(UpdateScreenModel)
  // The offered update: the map of Shell.mandatoryUpdate / Shell.takeOptionalUpdate().
  Q_PROPERTY(QVariant update READ updateVariant WRITE setUpdate NOTIFY updateChanged)

  Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
  Q_PROPERTY(QString status READ status NOTIFY stateChanged)
  Q_PROPERTY(bool downloading READ downloading NOTIFY stateChanged)
  Q_PROPERTY(bool installing READ installing NOTIFY stateChanged)
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY stateChanged)

  Q_PROPERTY(QString title READ title NOTIFY updateChanged)
  Q_PROPERTY(QString message READ message NOTIFY updateChanged)
  Q_PROPERTY(QString versionBadge READ versionBadge NOTIFY updateChanged)
  Q_PROPERTY(QString notes READ notes NOTIFY updateChanged)
  Q_PROPERTY(bool showNotes READ showNotes NOTIFY updateChanged)
  Q_PROPERTY(bool showUpdateButton READ showUpdateButton NOTIFY stateChanged)
  Q_PROPERTY(bool showProgress READ showProgress NOTIFY stateChanged)
  Q_PROPERTY(QString percentText READ percentText NOTIFY stateChanged)
  Q_PROPERTY(QString footer READ footer CONSTANT)
  // After a failure: the way on with the running version (the offer is not trusted to trap anyone).
  Q_PROPERTY(bool canContinue READ canContinue NOTIFY stateChanged)
  Q_PROPERTY(QString continueText READ continueText NOTIFY updateChanged)

 public:
  explicit UpdateScreen(QObject* parent = nullptr);

  const UpdateInfo& update() const { return _update; }
  QVariant updateVariant() const;
  void setUpdate(const QVariant& update);
  void setUpdate(const UpdateInfo& update);

  double progress() const { return _progress; }
  QString status() const { return _status; }
  bool downloading() const { return _downloading; }
  bool installing() const { return _installing; }
  QString error() const { return _error.value_or(QString()); }
  bool hasError() const { return _error.has_value(); }

  // An update the user chose from the optional offer is not "required": this version still works.
  QString title() const {
    return _update.mandatory ? QStringLiteral("Update required") : QStringLiteral("Update available");
  }
  QString message() const;
  QString versionBadge() const;
  QString notes() const { return _update.notes; }
  bool showNotes() const { return !_update.notes.isEmpty(); }
  bool showUpdateButton() const { return !_downloading && !_installing; }
  bool showProgress() const { return _downloading || _installing; }
  QString percentText() const;
  static QString footer();

  bool canContinue() const { return _error.has_value() && !_downloading; }
  static QString continueText();
  QString continueWarning() const;
  // Leaves the screen for the one the start would have shown without the update (home or sign-in),
  // or back to the screen that opened it, with a warning notice. Only after a failure.
  Q_INVOKABLE void continueWithoutUpdate();

  // "Update now" and "Try again". Ignored while a download runs.
  Q_INVOKABLE void startUpdate();
  QCoro::Task<void> _startUpdate();

  // The pause that puts "Installing…" on screen before the blocking extraction.
  std::chrono::milliseconds installPause{600};

 Q_SIGNALS:
  void updateChanged();
  void stateChanged();

 private:
  UpdateInfo _update;
  double _progress = 0;
  QString _status;
  bool _downloading = false;
  bool _installing = false;
  std::optional<QString> _error;
};

}  // namespace vedovozi
