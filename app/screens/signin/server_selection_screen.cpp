/*
 * Lets the user choose between the production backend and a development server with its own host
 * and port, and stores that choice. open() fills the fields from ServerPreferenceStore once;
 * save() checks them if development is chosen, writes them to the store and goes to a fresh
 * "/login". The store is built on first use from the context's preferences and dropped when the
 * context changes. Host and port stay as typed text and are trimmed and parsed only for checking
 * and saving.
 */
#include "app/screens/signin/server_selection_screen.h"

#include "app/errors.h"
#include "app/screens/signin/login_screen.h"
#include "app/services/server_preference.h"
#include "app/shell/navigator.h"

#include <QUrl>

#include <limits>

#include "vedovozi_build_config.h"

namespace vedovozi {

namespace {
// Gives 0 to 15, for example 'f' as 102 - 97 + 10 = 15, and -1 for any other character. The caller
// must still reject digits too large for its base.
int hexValue(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
  if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) return c.unicode() - 'a' + 10;
  if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
  return -1;
}
}  // namespace

ServerSelectionScreen::ServerSelectionScreen(QObject* parent) : ScreenModel(parent) {
  // The preference store is the context's: a new context, a new store.
  QObject::connect(this, &ScreenModel::contextChanged, this, [this] { _serverPreference.reset(); });
}

ServerSelectionScreen::~ServerSelectionScreen() = default;

// The returned reference ends with the next contextChanged, which frees the store; the call after
// that builds a new one.
ServerPreferenceStore& ServerSelectionScreen::serverPreference() {
  if (!_serverPreference)
    _serverPreference = std::make_unique<ServerPreferenceStore>(ctx().preferences());
  return *_serverPreference;
}

Navigator* ServerSelectionScreen::_nav() const {
  return ctx().navigator();
}

Notices* ServerSelectionScreen::_noticeArea() const {
  return ctx().notices();
}

void ServerSelectionScreen::setEnvironment(const QString& environment) {
  if (environment != ServerPreferenceStore::kProduction && environment != ServerPreferenceStore::kDevelopment)
    return;
  if (_environment == environment) return;
  _environment = environment;
  Q_EMIT environmentChanged();
  // Sent even before a first check, since hostError() and portError() depend on the environment
  // too: switching to production empties both messages.
  Q_EMIT validationChanged();
}

void ServerSelectionScreen::setHost(const QString& host) {
  if (_host == host) return;
  _host = host;
  Q_EMIT hostChanged();
  if (_validated) Q_EMIT validationChanged();
}

void ServerSelectionScreen::setPort(const QString& port) {
  if (_port == port) return;
  _port = port;
  Q_EMIT portChanged();
  if (_validated) Q_EMIT validationChanged();
}

QString ServerSelectionScreen::hostError() const {
  return _validated && development() ? validateHost(_host) : QString();
}

QString ServerSelectionScreen::portError() const {
  return _validated && development() ? validatePort(_port) : QString();
}

QString ServerSelectionScreen::productionSubtitle() const {
  return hostAndPort(QString::fromUtf8(build::kProdApiBase));
}

QUrl ServerSelectionScreen::iconUrl() {
  return LoginScreen::iconUrl();
}

QString ServerSelectionScreen::validateHost(const QString& host) {
  return host.trimmed().isEmpty() ? QStringLiteral("Enter server URL") : QString();
}

QString ServerSelectionScreen::validatePort(const QString& port) {
  const QString trimmed = port.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("Enter port");
  // Signs and hexadecimal are accepted here as well: "+80" gives 80 and "0x1F90" gives 8080. 0 and
  // 65536 parse but fall outside the range.
  const std::optional<qint64> value = parseInteger(trimmed);
  if (!value || *value < 1 || *value > 65535) return QStringLiteral("Invalid port (1-65535)");
  return QString();
}

std::optional<qint64> ServerSelectionScreen::parseInteger(const QString& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  int base = 10;
  if (i + 1 < text.size() && text[i] == QLatin1Char('0') &&
      (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
    base = 16;
    i += 2;
  }
  // Catches the empty text, a lone sign and a bare "0x", none of which has a digit left.
  if (i >= text.size()) return std::nullopt;
  // Accumulate as a negative number so that the smallest 64-bit value still fits.
  qint64 value = 0;
  const qint64 limit = std::numeric_limits<qint64>::min();
  for (; i < text.size(); ++i) {
    const int digit = hexValue(text[i]);
    // hexValue() knows a to f in either base, so "1a" is turned away here when the base is 10.
    if (digit < 0 || digit >= base) return std::nullopt;
    // Tests for overflow before it can happen. The division rounds toward zero, so in base 10 a
    // value of -922337203685477580 may still take the digit 8, which gives exactly the limit, but
    // not 9.
    if (value < (limit + digit) / base) return std::nullopt;
    // "42" runs through -4 to -42; the sign is turned at the end.
    value = value * base - digit;
  }
  if (negative) return value;
  // The limit has no positive counterpart in 64 bits, so negating it would overflow.
  if (value == limit) return std::nullopt;
  return -value;
}

QString ServerSelectionScreen::hostAndPort(const QString& baseUrl) {
  const QUrl url(baseUrl);
  if (!url.isValid() || url.host().isEmpty()) return baseUrl;
  const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
  return url.host() + QLatin1Char(':') + QString::number(url.port(defaultPort));
}

void ServerSelectionScreen::open() {
  if (_opened) return;
  _opened = true;
  openAsync();
}

QCoro::Task<void> ServerSelectionScreen::openAsync() {
  QPointer<ServerSelectionScreen> self(this);
  ServerPreferenceStore& store = serverPreference();
  co_await store.load();
  if (!self) co_return;
  // With nothing stored the choice falls back to production. A stored host and port are filled in
  // whichever environment is chosen, so they are there when the user switches.
  setEnvironment(store.serverEnv.value_or(ServerPreferenceStore::kProduction));
  if (store.customHost) setHost(*store.customHost);
  if (store.customPort) setPort(QString::number(*store.customPort));
}

void ServerSelectionScreen::save() {
  if (!_saving) saveAsync();
}

QCoro::Task<void> ServerSelectionScreen::saveAsync() {
  if (_saving) co_return;
  const bool dev = development();
  // Production skips the checks, so a half-filled host or port does not block going back to it.
  if (dev) {
    _validated = true;
    Q_EMIT validationChanged();
    if (!validateHost(_host).isEmpty() || !validatePort(_port).isEmpty()) co_return;
  }

  QPointer<ServerSelectionScreen> self(this);
  _setSaving(true);
  try {
    if (dev)
      co_await serverPreference().save(ServerPreferenceStore::kDevelopment, _host.trimmed(),
                                       static_cast<int>(*parseInteger(_port.trimmed())));
    else
      co_await serverPreference().save(ServerPreferenceStore::kProduction);
    // Reached only when the save has finished without an exception; after a failure the screen
    // stays open with the error text.
    if (self) _nav()->replaceAll(QStringLiteral("/login"));
  } catch (...) {
    if (self) _setErrorText(vedovozi::errorText(std::current_exception()));
  }
  if (self) _setSaving(false);
}

void ServerSelectionScreen::_setSaving(bool saving) {
  if (_saving == saving) return;
  _saving = saving;
  Q_EMIT savingChanged();
}

void ServerSelectionScreen::_setErrorText(const QString& text) {
  if (_errorText == text) return;
  _errorText = text;
  Q_EMIT errorTextChanged();
}

}  // namespace vedovozi
