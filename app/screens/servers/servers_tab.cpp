#include "app/screens/servers/servers_tab.h"

#include "app/errors.h"
#include "app/screens/home/home_screen.h"
#include "app/screens/home/vpn_state.h"
#include "app/services/api_service.h"
#include "app/services/diagnostics.h"
#include "app/services/server_preference.h"
#include "app/services/system_tray_service.h"
#include "app/services/vpn/vpn_service.h"
#include "app/services/vpn_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include "vedovozi_build_config.h"

namespace vedovozi {

namespace {

const QString kDot = QStringLiteral("  \u00b7  ");

// Device names Windows keeps for itself in every folder, with or without an extension.
bool reservedOnWindows(const QString& name) {
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"),
                                           QRegularExpression::CaseInsensitiveOption);
  QString stem = name.section(QLatin1Char('.'), 0, 0);
  // Windows ignores trailing blanks before the extension ("NUL .conf" is NUL too).
  while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
  return reserved.match(stem).hasMatch();
}

}  // namespace

ServersTab::ServersTab(QObject* parent) : ScreenModel(parent) {}

ServersTab::~ServersTab() = default;

void ServersTab::setHome(QObject* home) {
  if (_home == home) return;
  _home = home;
  Q_EMIT homeChanged();
}

ScreenContext* ServersTab::inherited() const {
  if (auto* home = qobject_cast<HomeScreen*>(_home.data())) return home->context();
  return ScreenModel::inherited();
}

ApiService& ServersTab::_apiService() const {
  return ctx().api();
}

VpnService& ServersTab::_vpnService() const {
  return ctx().vpn();
}

Notices* ServersTab::_noticeArea() const {
  return ctx().notices();
}

QString ServersTab::_documents() const {
  if (!_documentsDir.isEmpty()) return _documentsDir;
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void ServersTab::_toast(const QString& message, const QString& color) {
  _noticeArea()->show(message, color, kToastMs);
}

void ServersTab::_setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  Q_EMIT busyChanged();
}

// ---- Derived values ----

QString ServersTab::productionHost() {
  return QUrl(QString::fromUtf8(build::kProdApiBase)).host();
}

QList<ServerModel> ServersTab::filterServers(const QList<ServerModel>& servers, bool developmentMode,
                                             const QString& prodHost) {
  if (developmentMode) return servers;
  QList<ServerModel> shown;
  for (const ServerModel& server : servers)
    if (!(server.host == prodHost && server.port == 8899)) shown.append(server);
  return shown;
}

QString ServersTab::subtitle(const ServerModel& server) {
  if (server.type == QLatin1String("subscription"))
    return server.country + QStringLiteral(" \u00b7 in-app VPN \u00b7 nodes auto-updated");
  return server.country + QStringLiteral(" \u00b7 ") + server.host + QLatin1Char(':') + QString::number(server.port);
}

QList<int> ServersTab::filterNodes(const QList<VpnNode>& nodes, const QString& text) {
  const QString query = text.toLower();
  QList<int> shown;
  for (int i = 0; i < nodes.size(); ++i)
    if (query.isEmpty() || nodes[i].name.toLower().contains(query) || nodes[i].protocol.toLower().contains(query))
      shown.append(i);
  return shown;
}

std::optional<QString> ServersTab::shownError(const std::optional<QString>& error) {
  if (!error) return std::nullopt;
  QString text = error->trimmed();
  if (text.isEmpty()) return std::nullopt;
  static const QRegularExpression prefix(QStringLiteral("^Exception:\\s*"));
  const QRegularExpressionMatch match = prefix.match(text);
  if (match.hasMatch()) text.remove(match.capturedStart(), match.capturedLength());
  return text;
}

ServersTab::StatusBar ServersTab::statusBarFor(const VpnStatus& status) {
  StatusBar bar;
  bar.connected = status.phase == VpnPhase::connected;
  bar.inProgress = status.phase == VpnPhase::connecting || status.phase == VpnPhase::disconnecting;
  bar.errorText = shownError(status.error);
  bar.visible = status.phase != VpnPhase::disconnected || status.error.has_value();
  bar.tone = bar.connected ? QStringLiteral("success") : bar.inProgress ? QStringLiteral("warning") : QStringLiteral("error");
  bar.lossLine = lossLine(status);
  bar.lost = !bar.lossLine.isEmpty();
  if (bar.lost) {
    // The title says "Connection lost"; the line below it goes on with the reason.
    static const QString kLost = QStringLiteral("Connection lost: ");
    if (bar.lossLine.startsWith(kLost)) {
      bar.lossLine = bar.lossLine.mid(kLost.size());
      bar.lossLine[0] = bar.lossLine[0].toUpper();
    }
    // Lost, waiting for the next attempt, or trying again: a warning with the reason, not an error.
    bar.inProgress = status.phase == VpnPhase::connecting;
    bar.errorText.reset();
    bar.visible = true;
    bar.tone = QStringLiteral("warning");
    bar.title = QStringLiteral("Connection lost \u00b7 ") + status.nodeName;
    bar.showDisconnect = true;
    bar.showCancel = status.reconnectIn > 0 || status.phase == VpnPhase::connecting;
    return bar;
  }
  if (bar.connected)
    bar.title = QStringLiteral("Connected \u00b7 ") + status.nodeName;
  else if (status.phase == VpnPhase::connecting)
    bar.title = QStringLiteral("Connecting\u2026");
  else if (status.phase == VpnPhase::disconnecting)
    bar.title = QStringLiteral("Disconnecting\u2026");
  else
    bar.title = bar.errorText ? QStringLiteral("VPN error") : QStringLiteral("Disconnected");
  if (bar.connected) {
    bar.speedLine = status.elapsed + kDot + QStringLiteral("\u2193 ") + VpnStatus::humanSpeed(status.downSpeed) +
                    kDot + QStringLiteral("\u2191 ") + VpnStatus::humanSpeed(status.upSpeed);
    bar.totalsLine = QStringLiteral("this session:  \u2193 ") + VpnStatus::humanBytes(status.downTotal) + kDot +
                     QStringLiteral("\u2191 ") + VpnStatus::humanBytes(status.upTotal);
    if (status.exitInfo) bar.exitLine = QStringLiteral("exit: ") + *status.exitInfo;
  }
  bar.showDisconnect = bar.connected;
  bar.showDiagnosticsRow = bar.connected && !bar.errorText;
  bar.showErrorSection = bar.errorText.has_value() && !bar.inProgress;
  return bar;
}

ServersTab::SaveTarget ServersTab::saveTarget(const QString& documentsDir, const QString& fileName) {
  // The name comes from the backend: only its last element names the file, so that no name leads
  // out of the documents folder. Both separators count, whatever the platform.
  const qsizetype cut = std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
  const QString name = fileName.mid(cut + 1);
  SaveTarget target;
  target.path = QDir::toNativeSeparators(documentsDir + QLatin1Char('/') + name);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    target.error = QStringLiteral("the server sent no usable file name");
  else if (reservedOnWindows(name))
    target.error = QStringLiteral("\"") + name + QStringLiteral("\" is a name Windows reserves for a device");
  // Only a WireGuard configuration is written: the server does not get to pick what kind of file
  // lands in Documents (a script or a shortcut would be opened by a double click).
  else if (!name.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive) || name.size() <= 5)
    target.error = QStringLiteral("the server's file name \"") + name + QStringLiteral("\" does not end in .conf");
  return target;
}

QString ServersTab::lifecycleName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
      return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
      return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
      return QStringLiteral("paused");
  }
  return QStringLiteral("inactive");
}

// ---- View state ----

bool ServersTab::developmentMode() const {
  return _serverPreference && _serverPreference->isUsingCustomServer();
}

QList<ServerModel> ServersTab::shownServers() const {
  return _servers ? filterServers(*_servers, developmentMode()) : QList<ServerModel>();
}

QVariantList ServersTab::servers() const {
  QVariantList rows;
  for (const ServerModel& server : shownServers()) {
    QVariantMap row;
    row[QStringLiteral("name")] = server.name;
    row[QStringLiteral("flag")] = server.flag();
    row[QStringLiteral("subtitle")] = subtitle(server);
    row[QStringLiteral("button")] = server.isSubscription() ? QStringLiteral("Connect") : QStringLiteral("Config");
    rows.append(row);
  }
  return rows;
}

QVariantMap ServersTab::statusBarMap() const {
  const StatusBar bar = statusBar();
  return {
      {QStringLiteral("visible"), bar.visible},
      {QStringLiteral("title"), bar.title},
      {QStringLiteral("tone"), bar.tone},
      {QStringLiteral("connected"), bar.connected},
      {QStringLiteral("inProgress"), bar.inProgress},
      {QStringLiteral("speedLine"), bar.speedLine},
      {QStringLiteral("totalsLine"), bar.totalsLine},
      {QStringLiteral("exitLine"), bar.exitLine},
      {QStringLiteral("showDisconnect"), bar.showDisconnect},
      {QStringLiteral("showDiagnosticsRow"), bar.showDiagnosticsRow},
      {QStringLiteral("showErrorSection"), bar.showErrorSection},
      {QStringLiteral("errorText"), bar.errorText.value_or(QString())},
      {QStringLiteral("lost"), bar.lost},
      {QStringLiteral("lossLine"), bar.lossLine},
      {QStringLiteral("showCancel"), bar.showCancel},
  };
}

QString ServersTab::pickerFlag() const {
  return _picker ? _picker->server.flag() : QString();
}

QString ServersTab::pickerTitle() const {
  return _picker ? QStringLiteral("VedovOZI \u00b7 ") + _picker->server.name : QString();
}

QString ServersTab::pickerCount() const {
  return _picker ? QString::number(_picker->nodes.size()) + QStringLiteral(" nodes") : QString();
}

void ServersTab::setFilterText(const QString& text) {
  if (_filterText == text) return;
  _filterText = text;
  Q_EMIT filterChanged();
}

QList<VpnNode> ServersTab::shownNodes() const {
  QList<VpnNode> shown;
  if (!_picker) return shown;
  for (int i : filterNodes(_picker->nodes, _filterText)) shown.append(_picker->nodes[i]);
  return shown;
}

QVariantList ServersTab::pickerNodes() const {
  QVariantList rows;
  for (const VpnNode& node : shownNodes())
    rows.append(QVariantMap{{QStringLiteral("name"), node.name}, {QStringLiteral("protocol"), node.protocolLabel()}});
  return rows;
}

QString ServersTab::configFlag() const {
  return _config ? _config->server.flag() : QString();
}

QString ServersTab::configTitle() const {
  return _config ? QStringLiteral("VedovOZI \u00b7 ") + _config->server.name : QString();
}

QString ServersTab::configSpeed() const {
  return _config && _config->speedMbps ? QString::number(*_config->speedMbps) + QStringLiteral(" Mbps") : QString();
}

QString ServersTab::configText() const {
  return _config ? _config->config : QString();
}

QStringList ServersTab::configHelp() {
  return {
      QStringLiteral("How to connect:"),
      QStringLiteral("1. Install the official WireGuard app."),
      QStringLiteral("2. Copy/share the config above into WireGuard (Android: share \u2192 WireGuard; Windows: save "
                     "the .conf and use File \u2192 Import tunnel)."),
      QStringLiteral("3. Activate the tunnel \u2014 you are connected to VedovOZI."),
  };
}

// ---- Start and lifecycle ----

void ServersTab::start() {
  if (_started) return;
  _started = true;
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { _onLifecycle(lifecycleName(state)); });
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { _onLifecycle(QStringLiteral("detached")); });
  }
  // Connections made with `this` as context end with the tab.
  VpnState& state = VpnState::of(_vpnService());
  connect(&state, &VpnState::changed, this, [this, &state] {
    _status = state.status();
    Q_EMIT statusChanged();
  });
  _status = state.status();
  Q_EMIT statusChanged();
  _serverPreference = std::make_shared<ServerPreferenceStore>(ctx().preferences());
  // The store lives as long as its load, even when the tab goes first.
  [](QPointer<ServersTab> self, std::shared_ptr<ServerPreferenceStore> store) -> QCoro::Task<void> {
    co_await store->load();
    if (self) Q_EMIT self->serversChanged();
  }(this, _serverPreference);
  _load();
}

void ServersTab::_onLifecycle(const QString& name) {
  VpnLog::log(QStringLiteral("app lifecycle: ") + name);
  if (name == QLatin1String("resumed")) _vpnService().verifyAlive();
}

// ---- Load ----

void ServersTab::reload() {
  _load();
}

QCoro::Task<void> ServersTab::_load() {
  QPointer<ServersTab> self(this);
  QPointer<ScreenContext> context(&ctx());
  const std::optional<QString> token = context->sessionToken();
  std::exception_ptr failure;
  try {
    QList<ServerModel> servers = co_await _apiService().servers();
    if (!self) co_return;
    _servers = std::move(servers);
    _loadError.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A rejected session ends (the login screen replaces this one) rather than showing as an error.
    bool ended = false;
    if (context) ended = co_await context->endIfRejected(failure, token);
    if (!self || ended) co_return;
    _loadError = errorText(failure);
  }
  Q_EMIT serversChanged();
}

// ---- Connect ----

void ServersTab::connectServer(int row) {
  const QList<ServerModel> shown = shownServers();
  if (row < 0 || row >= shown.size()) return;
  _connect(shown[row]);
}

QCoro::Task<void> ServersTab::_connect(ServerModel server) {
  if (_status.phase != VpnPhase::disconnected) {
    _toast(QStringLiteral("Disconnect first, then connect to another server."), kWarningColor);
    co_return;
  }
  if (server.type == QLatin1String("subscription"))
    co_await _connectSubscription(std::move(server));
  else
    co_await _connectWireguard(std::move(server));
}

QCoro::Task<void> ServersTab::_connectSubscription(ServerModel server) {
  QPointer<ServersTab> self(this);
  _setBusy(true);
  std::optional<QList<VpnNode>> nodes;
  try {
    nodes = co_await _apiService().serverNodes(server);
  } catch (...) {
    if (self) _toast(errorText(std::current_exception()), kErrorColor);
  }
  if (!self) co_return;
  _setBusy(false);
  // An empty list ends the action without a word.
  if (nodes && !nodes->isEmpty()) _showNodePicker(server, *nodes);
}

QCoro::Task<void> ServersTab::_connectWireguard(ServerModel server) {
  QPointer<ServersTab> self(this);
  _setBusy(true);
  try {
    ConfigResult result = co_await _apiService().serverConfig(server);
    if (self) _showWireguardConfig(result);
  } catch (...) {
    if (self) _toast(errorText(std::current_exception()), kErrorColor);
  }
  if (self) _setBusy(false);
}

QCoro::Task<void> ServersTab::_startNode(VpnNode node) {
  QPointer<ServersTab> self(this);
  QPointer<VpnService> vpn(&_vpnService());
  try {
    co_await _vpnService().connect(node);
    if (self && vpn)
      showWhileConnected(_noticeArea(), *vpn, node.name, QStringLiteral("Connected: ") + node.name, kSuccessColor,
                         kToastMs);
  } catch (...) {
    if (self) _toast(errorText(std::current_exception()), kErrorColor);
  }
}

void ServersTab::cancelReconnect() {
  _vpnService().cancelReconnect();
}

void ServersTab::disconnect() {
  // Progress and failures show through the status stream only.
  [](VpnService& vpn) -> QCoro::Task<void> {
    try {
      co_await vpn.disconnect();
    } catch (const std::exception& e) {
      VpnLog::error(QStringLiteral("disconnect: failed"), e);
    }
  }(_vpnService());
}

// ---- Node picker ----

void ServersTab::_showNodePicker(const ServerModel& server, const QList<VpnNode>& nodes) {
  _picker = Picker{server, nodes};
  _filterText.clear();
  Q_EMIT pickerChanged();
  Q_EMIT filterChanged();
}

void ServersTab::closePicker() {
  if (!_picker) return;
  _picker.reset();
  _filterText.clear();
  Q_EMIT pickerChanged();
  Q_EMIT filterChanged();
}

void ServersTab::pickNode(int row) {
  const QList<VpnNode> shown = shownNodes();
  if (row < 0 || row >= shown.size()) return;
  const VpnNode node = shown[row];
  closePicker();
  _startNode(node);
}

// ---- Configuration sheet ----

void ServersTab::_showWireguardConfig(const ConfigResult& result) {
  _config = result;
  Q_EMIT configChanged();
}

void ServersTab::closeConfig() {
  if (!_config) return;
  _config.reset();
  if (_replacing) {
    _replacing.reset();
    Q_EMIT replaceChanged();
  }
  Q_EMIT configChanged();
}

void ServersTab::copyConfig() {
  _copyConfig();
}

QCoro::Task<void> ServersTab::_copyConfig() {
  if (!_config) co_return;
  QPointer<ServersTab> self(this);
  QPointer<Notices> notices = _noticeArea();
  try {
    (_clipboard ? _clipboard : Clipboard::system())(_config->config);
  } catch (...) {
    co_return;  // the sheet stays open, nothing is shown
  }
  if (self) closeConfig();
  if (notices) notices->show(QStringLiteral("Config copied to clipboard"), QString(), kSheetNoticeMs);
}

void ServersTab::saveConfig() {
  _saveConfig();
}

void ServersTab::answerReplace(bool yes) {
  if (!_replacing) return;
  _replacing.reset();
  Q_EMIT replaceChanged();
  if (yes) _saveConfig(true);
}

QString ServersTab::replaceText() const {
  return _replacing ? *_replacing + QStringLiteral(" already exists. Replace it?") : QString();
}

QCoro::Task<std::optional<QString>> ServersTab::_saveConfig(bool replace) {
  if (!_config) co_return std::nullopt;
  const QString documents = _documents();
  const SaveTarget target = saveTarget(documents, _config->filename);
  QString reason = target.error;
  const QFileInfo existing(QDir::fromNativeSeparators(target.path));
  if (reason.isEmpty() && !replace && existing.exists() && !existing.isDir()) {
    // A file of the user's own may have that name: ask before it is replaced.
    _replacing = target.path;
    Q_EMIT replaceChanged();
    co_return std::nullopt;
  }
  if (reason.isEmpty()) {
    QDir().mkpath(documents);
    QSaveFile file(QDir::fromNativeSeparators(target.path));
    const QByteArray bytes = _config->config.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
      reason = file.errorString();
      file.cancelWriting();
    } else {
      // The file holds the tunnel's private key.
      file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      if (!file.commit()) reason = file.errorString();
    }
  }
  if (!reason.isEmpty()) {
    _noticeArea()->show(QStringLiteral("Could not save ") + target.path + QStringLiteral(": ") + reason, kErrorColor,
                        kToastMs);
    co_return std::nullopt;
  }
  _noticeArea()->show(QStringLiteral("Saved to ") + target.path, QString(), kSheetNoticeMs);
  co_return target.path;
}

// ---- Copy, diagnostics, tray ----

void ServersTab::copyError() {
  const std::optional<QString> error = shownError(_status.error);
  if (error) _copyToClipboard(QStringLiteral("Error"), *error);
}

void ServersTab::copyDiagnostics() {
  _copyDiagnostics();
}

QCoro::Task<void> ServersTab::_copyToClipboard(QString label, QString text) {
  try {
    (_clipboard ? _clipboard : Clipboard::system())(text);
  } catch (...) {
    co_return;  // no notice; nothing else happens
  }
  _noticeArea()->show(label + QStringLiteral(" copied \u2014 paste it in the chat"), QString(), kCopiedMs);
}

QCoro::Task<void> ServersTab::_copyDiagnostics() {
  QPointer<ServersTab> self(this);
  // The status at the moment of the click.
  const VpnStatus status = _status;
  const qint64 now = _clock ? _clock() : Diagnostics::nowMicros();
  const QString text = co_await Diagnostics::text(status, now);
  if (!self) co_return;
  co_await _copyToClipboard(QStringLiteral("Diagnostics"), text);
}

void ServersTab::testTrayMenu() {
  [](std::function<QCoro::Task<void>()> popUp, SystemTrayService* tray) -> QCoro::Task<void> {
    try {
      if (popUp)
        co_await popUp();
      else
        co_await tray->testShowMenu();
    } catch (const std::exception& e) {
      VpnLog::error(QStringLiteral("test tray menu"), e);
    }
  }(_trayMenu, _trayMenu ? nullptr : &ctx().tray());
}

}  // namespace vedovozi
