/*
 * Turns the cached account summary into display texts and runs the connection list, the current
 * choice and the VPN actions of the home tab. start() reads the saved id and then loads the list,
 * which uses that id to pick the current connection and may connect to it. Account texts are
 * computed from DashboardTabData on each read, and the connected state comes from the followed
 * service's VpnState, so neither is stored here. The coroutines can outlive the tab: after a wait
 * they check a QPointer to it or use only what they captured before.
 */
#include "app/screens/home/dashboard_tab.h"

#include "app/errors.h"
#include "app/platform/preferences.h"
#include "app/screens/home/dashboard_data.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/app_settings.h"
#include "app/services/server_preference.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vedovozi {

namespace {

// A missing key, a null and a number sent as a string all give the fallback, so callers need no
// checks of their own.
double numberOr(const Json& map, const char* key, double fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// The start-up bench waits for this line (the host's trace switch turns it on).
void traceLoaded(qsizetype count) {
  // The environment is read once, at the first call; setting the variable later has no effect.
  static const bool enabled = qEnvironmentVariableIsSet("VEDOVOZI_HOST_TRACE");
  if (!enabled) return;
  std::fprintf(stderr, "app: dashboard loaded (%lld connections)\n", static_cast<long long>(count));
  std::fflush(stderr);
}

// A key holding null counts as absent, which is how a null limit_gb ends up as "unlimited" below.
bool present(const Json& map, const char* key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && !it->is_null();
}

}  // namespace

// ---- Texts ----

QString DashboardTab::numberText(const Json& value) {
  if (value.is_number_integer()) return QString::number(value.get<qint64>());
  if (value.is_number_unsigned()) return QString::number(value.get<quint64>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // A whole-valued float is printed like an integer, so 50.0 becomes "50". The 1e15 bound keeps
    // the cast well inside the range of qint64, and larger values take the path below.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
      return QString::number(static_cast<qint64>(d));
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double, independent of the locale: 2.50 becomes "2.5".
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    return QString::fromLatin1(buffer.data(), static_cast<int>(result.ptr - buffer.data()));
  }
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // Null, booleans, arrays and objects fall through to their JSON text.
  return QString::fromStdString(value.dump());
}

// Shows a timestamp as a day such as "5 Mar 2025". With a zone the day is the UTC day; without one
// it is the day as written. Text that does not parse is cut to its first ten characters instead of
// being rejected.
QString DashboardTab::_fmtReset(const QString& text) {
  // Date YYYY-MM-DD or YYYYMMDD; optional time (T or a blank) HH:MM[:SS[.fraction]] or HHMM[SS];
  // optional "Z" or an offset ±HH[:MM].
  static const QRegularExpression re(QStringLiteral(
      "^(\\d{4})-?(\\d{2})-?(\\d{2})"
      "(?:[T ](\\d{2})(?::?(\\d{2})(?::?(\\d{2})(?:[.,](\\d+))?)?)?"
      "\\s*(Z|[+-]\\d{2}(?::?\\d{2})?)?)?$"));
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QString trimmed = text.trimmed();
  const auto m = re.match(trimmed);
  // The separators must be used consistently: 2025-0305 is not a date.
  const bool dashed = trimmed.size() > 4 && trimmed.at(4) == QLatin1Char('-');
  const bool consistent = !m.hasMatch() || (dashed == (trimmed.size() > 7 && trimmed.at(7) == QLatin1Char('-')));
  if (m.hasMatch() && consistent) {
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Groups of an omitted time or zone are captured as empty strings, so a bare date counts as
    // midnight.
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const QTime time(hour, minute, second);
    // The pattern checks only digits and separators. Values such as month 13, 31 February or hour
    // 25 match it and are stopped here, which sends them to the fallback at the end.
    if (date.isValid() && time.isValid()) {
      QDate shown = date;
      const QString zone = m.captured(8);
      if (!zone.isEmpty()) {
        int offsetSeconds = 0;
        if (zone != QLatin1String("Z")) {
          // Dropping the colon gives +05:30 and +0530 the same layout: hours at position 1,
          // minutes at 3. Here that is 5 * 3600 + 30 * 60 = 19800 seconds. An offset of hours
          // alone, such as -03, has three characters and zero minutes.
          const QString digits = QString(zone).remove(QLatin1Char(':'));
          const int sign = digits.at(0) == QLatin1Char('-') ? -1 : 1;
          const int oh = digits.mid(1, 2).toInt();
          const int om = digits.size() >= 5 ? digits.mid(3, 2).toInt() : 0;
          offsetSeconds = sign * (oh * 3600 + om * 60);
        }
        // The wall time minus its offset is the UTC time.
        const QDateTime utc = QDateTime(date, time, QTimeZone::utc()).addSecs(-offsetSeconds);
        // The shift can cross midnight: 2025-03-05T00:30+02:00 is 22:30 UTC on the day before and
        // shows as "4 Mar 2025".
        shown = utc.date();
      }
      return QString::number(shown.day()) + QLatin1Char(' ') + QLatin1String(kMonths[shown.month() - 1]) +
             QLatin1Char(' ') + QString::number(shown.year());
    }
  }
  return text.left(10);
}

// Accepts any JSON value: one that is not an object reads as no usage and no limit. Bytes and
// limits are decimal, with 1 GB = 1e9 bytes.
UsageTexts UsageTexts::from(const Json& du) {
  UsageTexts t;
  const double usedBytes = numberOr(du, "used_bytes", 0);
  const double limitGb = numberOr(du, "limit_gb", 0);
  t.shown = usedBytes > 0 || limitGb > 0;
  t.hasLimit = limitGb > 0;
  // Only a real JSON true counts. The type is tested before get<bool>(), which throws on other
  // types.
  t.overLimit = du.is_object() && du.contains("over_limit") && du["over_limit"].is_boolean() &&
                du["over_limit"].get<bool>();
  const double usedGb = usedBytes / 1e9;
  const QString limitText = present(du, "limit_gb") ? DashboardTab::numberText(du["limit_gb"]) : QString();
  // The divisions below rely on hasLimit, which guarantees a limit above zero.
  if (t.hasLimit) {
    // Only the bar is capped. With 60 GB used of 50 the progress is 1, while the percent line
    // reads "120.0% used" unless over_limit is set; 12.35 GB of 50 gives 0.247 and "24.7% used".
    t.progress = std::clamp(usedGb / limitGb, 0.0, 1.0);
    t.subscriptionProgress = std::clamp(usedBytes / (limitGb * 1e9), 0.0, 1.0);
    t.header = QString::number(usedGb, 'f', 2) + QStringLiteral(" / ") + limitText + QStringLiteral(" GB");
    t.percentLine = t.overLimit ? QStringLiteral("Monthly limit reached")
                                : QString::number(usedGb / limitGb * 100, 'f', 1) + QStringLiteral("% used");
  }
  t.subscriptionLine = VpnStatus::humanBytes(static_cast<qint64>(usedBytes)) + QStringLiteral(" of ") +
                       (present(du, "limit_gb") ? limitText + QStringLiteral(" GB") : QStringLiteral("unlimited")) +
                       QStringLiteral(" used") + (t.overLimit ? QStringLiteral(" — limit reached") : QString());
  // resets_at may also arrive as a number: 20250305 becomes the text "20250305", which _fmtReset
  // reads as a compact date and shows as "5 Mar 2025".
  if (present(du, "resets_at")) {
    const Json& r = du["resets_at"];
    const QString text = r.is_string() ? QString::fromStdString(r.get<std::string>()) : DashboardTab::numberText(r);
    t.resetLine = QStringLiteral("Resets ") + DashboardTab::_fmtReset(text);
  }
  return t;
}

// ---- The tab ----

DashboardTab::DashboardTab(QObject* parent) : ScreenModel(parent) {
  // notifier() returns a plain QObject*, so the signals are connected by name at run time;
  // renaming either one would still compile but break the refresh of the account texts.
  QObject::connect(DashboardTabData::notifier(), SIGNAL(changed()), this, SIGNAL(accountChanged()));
  // A new context can bring another VPN service, so the tab checks again which one it follows.
  QObject::connect(this, &ScreenModel::contextChanged, this, &DashboardTab::_followVpn);
}

DashboardTab::~DashboardTab() = default;

Navigator* DashboardTab::_nav() const {
  return ctx().navigator();
}

Notices* DashboardTab::_noticeArea() const {
  return ctx().notices();
}

void DashboardTab::setHome(HomeScreen* home) {
  if (_home == home) return;
  // The old home must be disconnected first, or its context changes would keep calling into this
  // tab.
  if (_home) QObject::disconnect(_home, &ScreenModel::contextChanged, this, nullptr);
  _home = home;
  // Without a context of its own the tab works with its home screen's, whenever that changes.
  if (home) QObject::connect(home, &ScreenModel::contextChanged, this, &DashboardTab::_followVpn);
  Q_EMIT homeChanged();
  // The inherited context depends on the home, so the service may differ from now on even though
  // no context signal was emitted.
  _followVpn();
}

// Keeps exactly one connection, to the VpnState of the service now in use. It may be called at any
// time, as repeated calls with the same service do nothing.
void DashboardTab::_followVpn() {
  VpnService& vpn = _vpnService();
  if (_followed == &vpn) return;
  // Kept only for the comparison above and not dereferenced, so it does not extend the service's
  // life.
  _followed = &vpn;
  // On the first call the handle is still empty, and disconnecting it has no effect.
  QObject::disconnect(_vpnFollow);
  _vpnFollow = QObject::connect(&VpnState::of(vpn), &VpnState::changed, this, &DashboardTab::connectedChanged);
  // The new service may be in a different state from the old one, so views have to read connected
  // again without waiting for its next change.
  Q_EMIT connectedChanged();
}

// The home's context goes before the base class's answer; without a home, or after it is
// destroyed, the base class decides.
ScreenContext* DashboardTab::inherited() const {
  return _home ? _home->context() : ScreenModel::inherited();
}

ApiService& DashboardTab::_apiService() const {
  return ctx().api();
}

VpnService& DashboardTab::_vpnService() const {
  return ctx().vpn();
}

void DashboardTab::_notice(const QString& text) {
  _noticeArea()->show(text, QString(), 4000);
}

// Prefers the full name, then the email address; with neither, or before an account is loaded, the
// greeting is empty.
QString DashboardTab::greeting() const {
  const auto& user = DashboardTabData::user;
  if (!user) return QString();
  if (!user->fullName.isEmpty()) return QStringLiteral("Welcome, ") + user->fullName;
  if (!user->email.isEmpty()) return QStringLiteral("Welcome, ") + user->email;
  return QString();
}

QString DashboardTab::subscriptionState() const {
  // The order matters: with both an active subscription and a pending request, the state is
  // "active".
  if (DashboardTabData::sub) return QStringLiteral("active");
  if (DashboardTabData::pending) return QStringLiteral("pending");
  return QStringLiteral("none");
}

QString DashboardTab::pendingText() const {
  const auto& p = DashboardTabData::pending;
  if (!p) return QString();
  // A request whose plan has no name is still a request; it is named by its period alone.
  if (!p->planName || p->planName->trimmed().isEmpty())
    return QStringLiteral("Your plan request (") + p->periodLabel() +
           QStringLiteral(") is awaiting activation by the administrator.");
  return QStringLiteral("Your ") + *p->planName + QStringLiteral(" (") + p->periodLabel() +
         QStringLiteral(") request is awaiting activation by the administrator.");
}

QVariantMap DashboardTab::subscription() const {
  const auto& s = DashboardTabData::sub;
  if (!s) return {};
  const UsageTexts u = UsageTexts::from(DashboardTabData::dataUsage);
  const qint64 used = DashboardTabData::devicesUsed.value_or(0);
  // Missing values become placeholders: "-" for an absent or empty plan name and for the period
  // when there is no expiry, "?" for an unknown device limit. With no count loaded and no limit,
  // the devices line reads "0 / ? devices".
  return {
      {QStringLiteral("planName"), s->planName && !s->planName->isEmpty() ? *s->planName : QStringLiteral("-")},
      {QStringLiteral("periodLine"), s->expiresAt ? s->periodLabel() + QStringLiteral(" · until ") + s->expiresAt->left(10)
                                                  : QStringLiteral("-")},
      {QStringLiteral("speed"), s->speedLabel()},
      {QStringLiteral("data"), s->dataLabel()},
      {QStringLiteral("devices"), QString::number(used) + QStringLiteral(" / ") +
                                      (s->deviceLimit ? QString::number(*s->deviceLimit) : QStringLiteral("?")) +
                                      QStringLiteral(" devices")},
      {QStringLiteral("usageShown"), u.shown},
      {QStringLiteral("hasLimit"), u.hasLimit},
      {QStringLiteral("progress"), u.subscriptionProgress},
      {QStringLiteral("usageLine"), u.subscriptionLine},
      {QStringLiteral("resetLine"), u.resetLine},
  };
}

QVariantMap DashboardTab::usage() const {
  const Json& du = DashboardTabData::dataUsage;
  const UsageTexts u = UsageTexts::from(du);
  return {
      {QStringLiteral("shown"), u.shown && du.is_object() && !du.empty()},
      {QStringLiteral("hasLimit"), u.hasLimit},
      {QStringLiteral("overLimit"), u.overLimit},
      {QStringLiteral("progress"), u.progress},
      {QStringLiteral("header"), u.header},
      {QStringLiteral("percentLine"), u.percentLine},
      {QStringLiteral("usedLine"), u.subscriptionLine},
      {QStringLiteral("resetLine"), u.resetLine},
  };
}

QVariantList DashboardTab::connectionsVariant() const {
  QVariantList out;
  for (const ConnectionModel& c : _connections) out << c.toVariant();
  return out;
}

QVariant DashboardTab::currentVariant() const {
  // Wraps a null pointer so that QML sees null; a default-constructed QVariant would arrive there
  // as undefined.
  return _current ? QVariant(_current->toVariant()) : QVariant::fromValue(nullptr);
}

bool DashboardTab::connected() const {
  return VpnState::of(_vpnService()).active();
}

QString DashboardTab::account() const {
  return VpnBackend::accountOf(_apiService());
}

void DashboardTab::start() {
  if (_started) return;
  _started = true;
  _followVpn();
  // Has to run before the load, which uses the saved id to choose the current connection.
  _loadSavedConnection();
  _loadTask = _loadAllConnections();
}

void DashboardTab::_loadSavedConnection() {
  try {
    const auto saved = SelectedConnectionStore(ctx().preferences()).load(account());
    if (saved) _savedId = *saved;
  } catch (...) {
    // An unreadable preference is no saved choice.
  }
}

QCoro::Task<void> DashboardTab::_loadAllConnections() {
  QPointer<DashboardTab> self(this);
  // loading has no signal of its own and shares connectionsChanged, so each change of the flag
  // needs that emit.
  _loading = true;
  Q_EMIT connectionsChanged();
  ApiService& api = _apiService();
  QPointer<ScreenContext> context(&ctx());
  // The token is taken before the first request, so endIfRejected gets the one that was current
  // when this load began, even if the session changes during the waits.
  const std::optional<QString> token = context->sessionToken();
  // Entries are collected aside. If the request for the third server fails, the two before it are
  // dropped too and the previous list stays in place.
  QList<ConnectionModel> built;
  std::optional<QString> failure;
  std::exception_ptr failed;
  try {
    const QList<ServerModel> servers = co_await api.servers();
    if (!self) co_return;
    for (const ServerModel& server : servers) {
      if (!server.isSubscription()) {
        built << ConnectionModel::wireguard(server);
        continue;
      }
      // One request at a time, in the servers' order.
      const QList<VpnNode> nodes = co_await api.serverNodes(server);
      if (!self) co_return;
      // The index passed along is the node's position within its own server and starts again at 0
      // for the next one.
      for (int i = 0; i < nodes.size(); ++i) built << ConnectionModel::forNode(server, nodes.at(i), i);
    }
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the exception is kept here and
    // endIfRejected is awaited after the handler.
    failed = std::current_exception();
    failure = errorText(failed);
  }
  // A rejected session ends (the login screen replaces this one), with no notice about the list.
  bool ended = false;
  // The context is held separately from the tab, since either may be gone after the requests.
  if (failed && context) ended = co_await context->endIfRejected(failed, token);
  if (!self) co_return;
  _loading = false;
  if (ended) {
    Q_EMIT connectionsChanged();
    co_return;
  }
  if (failure) {
    Q_EMIT connectionsChanged();
    _notice(QStringLiteral("Failed to load connections: ") + *failure);
    co_return;
  }
  _connections = built;
  bool savedFound = false;
  // The saved id is used up by the first successful load; a failed one returns earlier and leaves
  // it for the next. If the id is no longer listed, the first entry becomes current but savedFound
  // stays false, which rules out connecting at start. An empty list leaves nothing selected.
  if (_savedId) {
    _current.reset();
    for (const ConnectionModel& c : _connections)
      if (c.id == *_savedId) {
        _current = c;
        savedFound = true;
        break;
      }
    if (!_current && !_connections.isEmpty()) _current = _connections.first();
    _savedId.reset();
  } else if (!_connections.isEmpty()) {
    _current = _connections.first();
  }
  Q_EMIT connectionsChanged();
  Q_EMIT currentChanged();
  traceLoaded(_connections.size());
  // Comes last because it may start a connection with _current, which has to be settled and
  // announced by then.
  _connectAtStart(savedFound);
}

void DashboardTab::_connectAtStart(bool savedFound) {
  // Once per process: the first list after a start that was signed in. Only the connection this
  // account saved counts; a fallback to the first entry is not what the user chose.
  AppSettings& settings = ctx().settings();
  if (!settings.takeConnectAtStart()) return;
  const QString account = VpnBackend::accountOf(_apiService());
  if (!settings.connectAtStart(account)) return;
  if (!savedFound || !_current) {
    VpnLog::log(QStringLiteral("start: connect at start skipped (no saved connection in the list)"));
    return;
  }
  // Also true while a connection is being made or ended, so this does not interfere with an action
  // already under way.
  if (connected()) return;
  VpnLog::log(QStringLiteral("start: connecting at start to the saved connection"));
  connectCurrent();
}

// An id that is not in the list is ignored. A given latency goes onto the selected copy only; the
// list entry keeps its own.
void DashboardTab::select(const QString& id, const QString& latency) {
  for (const ConnectionModel& c : _connections)
    if (c.id == id) {
      selectConnection(latency.isEmpty() ? c : c.copyWith(latency));
      return;
    }
}

void DashboardTab::selectConnection(const ConnectionModel& connection) {
  _current = connection;
  // Announced before saving, so a preference that cannot be written does not hold back the change
  // on screen.
  Q_EMIT currentChanged();
  try {
    // Stored under the account, the same key _loadSavedConnection reads with, so accounts do not
    // share a choice.
    SelectedConnectionStore(ctx().preferences()).save(account(), connection.id);
  } catch (...) {
    // Not remembered this time; the choice itself stands.
  }
}

void DashboardTab::recordLatency(const QString& id, const QString& latency) {
  bool listed = false;
  // The loop does not stop at the first match, so entries with the same id would all get the
  // latency.
  for (ConnectionModel& c : _connections)
    if (c.id == id) {
      c = c.copyWith(latency);
      listed = true;
    }
  if (listed) Q_EMIT connectionsChanged();
  // _current is a copy and not a reference into the list, so it has to be updated separately.
  // Nothing is written to the preferences here.
  if (_current && _current->id == id) {
    _current = _current->copyWith(latency);
    Q_EMIT currentChanged();
  }
}

void DashboardTab::connectCurrent() {
  if (!_current) return;
  // The coroutine takes its own copy of the connection; selecting another one during the attempt
  // does not change what is being connected.
  _actionTask = _connectToConnection(*_current);
}

void DashboardTab::disconnectVpn() {
  _actionTask = _disconnectVpn();
}

void DashboardTab::openPlans() {
  _nav()->push(QStringLiteral("/plans"));
}

QCoro::Task<void> DashboardTab::_connectToConnection(ConnectionModel connection) {
  // The outcome is told even when this tab was rebuilt meanwhile (every home refresh makes a new one),
  // so nothing of the tab is used after the wait.
  QPointer<Notices> notices(_noticeArea());
  QPointer<VpnService> vpn(&_vpnService());
  const QString connecting = QStringLiteral("Connecting to ") + connection.displayName() + QStringLiteral("...");
  _notice(connecting);
  std::optional<QString> failure;
  try {
    if (connection.type != QLatin1String("subscription") || !connection.node) {
      co_await _apiService().serverConfig(connection.server);
      throw UnsupportedOperation(QStringLiteral("WireGuard connections not yet implemented"));
    }
    co_await _vpnService().connect(*connection.node);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The service is checked as well, since showWhileConnected below gets it by reference.
  if (!notices || !vpn) co_return;
  if (failure) {
    notices->show(QStringLiteral("Connection failed: ") + *failure, QString(), 4000);
    co_return;
  }
  // Getting here means the try block did not throw, so connection.node holds a value and can be
  // dereferenced.
  showWhileConnected(notices, *vpn, connection.node->name, QStringLiteral("Connected to ") + connection.node->name,
                     QString(), 4000, {connecting});
  // The button follows the VPN state (connectedChanged comes from it).
}

QCoro::Task<void> DashboardTab::_disconnectVpn() {
  // Follows the same pattern as connecting: the notice area is captured first and the tab is not
  // used after the wait, so the outcome is still shown if the tab is gone.
  QPointer<Notices> notices(_noticeArea());
  std::optional<QString> failure;
  try {
    co_await _vpnService().disconnect();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (notices)
    notices->show(failure ? QStringLiteral("Disconnect failed: ") + *failure : QStringLiteral("Disconnected"),
                  QString(), 4000);
}

}  // namespace vedovozi
