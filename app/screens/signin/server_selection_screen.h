// "/server-selection": reached only through the login screen's hidden shortcut. Switches between the
// production backend and a development or custom one, then restarts sign-in with a fresh login screen.
#pragma once

#include "app/screens/common/screen_context.h"
#include "app/shell/navigator.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vedovozi {

class Preferences;
class ServerPreferenceStore;

class ServerSelectionScreen : public vedovozi::ScreenModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(ServerSelectionScreenModel)

  Q_PROPERTY(QString environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(QString port READ port WRITE setPort NOTIFY portChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

  // Derived texts.
  Q_PROPERTY(bool development READ development NOTIFY environmentChanged)
  Q_PROPERTY(QString hostError READ hostError NOTIFY validationChanged)
  Q_PROPERTY(QString portError READ portError NOTIFY validationChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString productionSubtitle READ productionSubtitle CONSTANT)
  Q_PROPERTY(QString hostHint READ hostHint CONSTANT)
  Q_PROPERTY(QUrl iconUrl READ iconUrl CONSTANT)

 public:
  explicit ServerSelectionScreen(QObject* parent = nullptr);
  ~ServerSelectionScreen() override;

  QString environment() const { return _environment; }
  // "production" or "development"; anything else is refused.
  void setEnvironment(const QString& environment);
  QString host() const { return _host; }
  void setHost(const QString& host);
  QString port() const { return _port; }
  void setPort(const QString& port);
  bool saving() const { return _saving; }
  QString errorText() const { return _errorText; }

  bool development() const { return _environment == QLatin1String("development"); }
  QString hostError() const;
  QString portError() const;
  QString title() const { return QStringLiteral("VedovOZI"); }
  QString productionSubtitle() const;
  // The same icon as on the login screen.
  static QUrl iconUrl();
  QString hostHint() const { return QStringLiteral("e.g., http://192.168.1.100:8899"); }

  static QString validateHost(const QString& host);
  static QString validatePort(const QString& port);
  // An integer as typed: an optional sign, then decimal digits or 0x and hexadecimal digits.
  // Nothing for any other text, and for a value that does not fit in 64 bits.
  static std::optional<qint64> parseInteger(const QString& text);
  // host:port of a base URL ("http://10.0.0.1:8899" -> "10.0.0.1:8899").
  static QString hostAndPort(const QString& baseUrl);

  // Called once when the screen opens: loads the stored choice into the fields.
  Q_INVOKABLE void open();
  // "Save & Continue". Ignored while a save runs.
  Q_INVOKABLE void save();

  QCoro::Task<void> openAsync();
  QCoro::Task<void> saveAsync();
  ServerPreferenceStore& serverPreference();

 Q_SIGNALS:
  void environmentChanged();
  void hostChanged();
  void portChanged();
  void savingChanged();
  void errorTextChanged();
  void validationChanged();

 private:
  Navigator* _nav() const;
  Notices* _noticeArea() const;
  void _setSaving(bool saving);
  void _setErrorText(const QString& text);
  std::unique_ptr<ServerPreferenceStore> _serverPreference;

  QString _environment = QStringLiteral("production");
  QString _host;
  QString _port;
  bool _saving = false;
  QString _errorText;
  bool _validated = false;
  bool _opened = false;
};

}  // namespace vedovozi
