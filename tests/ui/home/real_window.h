// The built client as a user meets it: its own virtual display (Xvfb) with an XEmbed tray host
// (trayer) on it, the program started from an install folder of its own with a private HOME, and
// the screen read back by its pixels. Clicks and keys are real X events (xdotool).
#pragma once

#include "tests/support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>
#include <cstdlib>
#include <optional>

namespace vedovozi::test {

inline QString screenshotFile(const QString& name) {
  const QString dir = qEnvironmentVariable("VEDOVOZI_BINARY_DIR", binDir() + QStringLiteral("/..")) +
                      QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

// The tools the real-window tests drive the display with; empty when all are there.
inline QString missingDisplayTools() {
  for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo", "import"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return QString::fromLatin1(tool);
  return {};
}

class TrayDisplay {
 public:
  static constexpr int kWidth = 1600;
  static constexpr int kHeight = 900;

  bool start() {
    _server.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    QByteArray out;
    waitUntil([&] {
      out += _server.readAllStandardOutput();
      return out.contains('\n') || _server.state() == QProcess::NotRunning;
    });
    const QByteArray number = out.trimmed();
    if (number.isEmpty()) return false;
    _display = QStringLiteral(":") + QString::fromLatin1(number);
    return true;
  }
  ~TrayDisplay() {
    stopTray();
    _server.terminate();
    if (!_server.waitForFinished(5000)) _server.kill();
  }
  const QString& name() const { return _display; }

  // trayer in the top right corner: an XEmbed notification area, as a desktop panel has.
  bool startTray() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display);
    _tray.setProcessEnvironment(env);
    _tray.start(QStringLiteral("trayer"),
                {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                 QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                 QStringLiteral("120"), QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                 QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"),
                 QStringLiteral("false"), QStringLiteral("--expand"), QStringLiteral("false")});
    return waitUntil([&] { return panel().has_value(); }, std::chrono::seconds(10));
  }
  void stopTray() {
    if (_tray.state() == QProcess::NotRunning) return;
    _tray.terminate();
    if (!_tray.waitForFinished(5000)) _tray.kill();
  }

  QByteArray run(const QString& program, const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(15000);
    return p.readAllStandardOutput();
  }
  QImage screenshot(const QString& name) const {
    const QString file = screenshotFile(name);
    run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    return QImage(file).convertToFormat(QImage::Format_RGB32);
  }
  void click(QPoint at, int button = 1) const {
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                    QStringLiteral("click"), QString::number(button)});
  }
  // Keys in turn, separated by blanks ("Tab Tab space").
  void key(const QString& keys) const {
    run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} +
                                       keys.split(QLatin1Char(' '), Qt::SkipEmptyParts));
  }
  void type(const QString& text) const {
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
  }

  struct Window {
    QString id;
    QString name;
    QRect rect;  // in root coordinates
    int depth = 0;  // 0 for a child of the root
  };
  // Every window of the display, as xwininfo's tree lists them.
  QList<Window> windows() const {
    QList<Window> list;
    const QString tree = QString::fromLocal8Bit(
        run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}));
    // "     0x40000e "name": ("res" "class")  22x30+0+0  +1577+1"
    static const QRegularExpression line(QStringLiteral(
        "^(\\s+)(0x[0-9a-f]+) (\"[^\"]*\"|\\(has no name\\)).*\\s(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+"
        "\\+(-?\\d+)\\+(-?\\d+)\\s*$"));
    int rootIndent = -1;
    for (const QString& text : tree.split(QLatin1Char('\n'))) {
      const QRegularExpressionMatch m = line.match(text);
      if (!m.hasMatch()) continue;
      const int indent = static_cast<int>(m.captured(1).size());
      if (rootIndent < 0) rootIndent = indent;
      Window w;
      w.id = m.captured(2);
      w.name = m.captured(3);
      w.rect = QRect(m.captured(6).toInt(), m.captured(7).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
      w.depth = (indent - rootIndent) / 3;
      list.append(w);
    }
    return list;
  }
  // trayer's panel.
  std::optional<Window> panel() const {
    for (const Window& w : windows())
      if (w.depth == 0 && w.name == QLatin1String("\"panel\"")) return w;
    return std::nullopt;
  }
  // The client's icon embedded in the panel: a window of the program inside the panel's area.
  std::optional<Window> embeddedIcon(const QString& programName) const {
    const std::optional<Window> p = panel();
    if (!p) return std::nullopt;
    const QList<Window> all = windows();
    for (int i = 0; i < all.size(); ++i) {
      if (all[i].id != p->id) continue;
      for (int j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j)
        if (all[j].name == QLatin1Char('"') + programName + QLatin1Char('"') && all[j].rect.width() > 4)
          return all[j];
    }
    return std::nullopt;
  }
  // The program's top-level windows that are mapped (xwininfo lists unmapped ones too).
  QList<Window> mappedTopLevels(const QString& programName) const {
    QList<Window> mapped;
    for (const Window& w : windows()) {
      if (w.depth != 0 || w.rect.width() < 50) continue;
      const QString attrs = QString::fromLocal8Bit(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), w.id}));
      if (attrs.contains(QStringLiteral("Map State: IsViewable")) &&
          QString::fromLocal8Bit(run(QStringLiteral("xprop"), {QStringLiteral("-id"), w.id, QStringLiteral("WM_CLASS")}))
              .contains(programName))
        mapped.append(w);
    }
    return mapped;
  }

 private:
  QProcess _server;
  QProcess _tray;
  QString _display;
};

// The built program in an install folder of its own: the program, its data folder and the core
// (the v2ray-backed adapter) beside it, the user's HOME, configuration and temporary folders inside
// `root`, the server URL of the test's backend in its preferences.
class InstalledProgram {
 public:
  static QString programName() { return QStringLiteral("revididi_voduzi"); }

  InstalledProgram(const QString& root, const QString& display, const QString& backendUrl, int backendPort)
      : _root(root) {
    QDir().mkpath(installDir());
    QFile::copy(binDir() + QLatin1Char('/') + programName(), program());
    QFile::link(binDir() + QStringLiteral("/data"), installDir() + QStringLiteral("/data"));
    QFile::link(binDir() + QStringLiteral("/xray-adapter/xray"), installDir() + QStringLiteral("/xray"));
    for (const char* sub : {"/.config", "/.local/share", "/.cache"}) QDir().mkpath(home() + QString::fromLatin1(sub));
    QDir().mkpath(runtime());
    QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(tmp());
    QSettings prefs(home() + QStringLiteral("/.config/VedovOZI/VedovOZI.conf"), QSettings::IniFormat);
    // The server choice as the client's own server setting stores it.
    prefs.setValue(QStringLiteral("dedav_server_env"), QStringLiteral("development"));
    prefs.setValue(QStringLiteral("dedav_custom_host"), backendUrl);
    prefs.setValue(QStringLiteral("dedav_custom_port"), backendPort);
    prefs.sync();
    _env = QProcessEnvironment::systemEnvironment();
    _env.insert(QStringLiteral("DISPLAY"), display);
    _env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    _env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
    _env.insert(QStringLiteral("HOME"), home());
    _env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    _env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    _env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    _env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
    _env.insert(QStringLiteral("TMPDIR"), tmp());
    // No session bus of the machine: the tray is the display's XEmbed one, and nothing reaches the
    // user's session. gsettings, when the test gives it, brings its own private bus.
    _env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));
    // The product chooses its own scene graph.
    for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_QUICK_CONTROLS_STYLE"})
      _env.remove(QString::fromLatin1(name));
  }
  ~InstalledProgram() { stop(); }

  QString installDir() const { return _root + QStringLiteral("/VedovOZI"); }
  QString program() const { return installDir() + QLatin1Char('/') + programName(); }
  QString home() const { return _root + QStringLiteral("/home"); }
  QString runtime() const { return _root + QStringLiteral("/run"); }
  QString tmp() const { return _root + QStringLiteral("/tmp"); }
  // The environment it runs in (another start of it as the same user).
  const QProcessEnvironment& environment() const { return _env; }
  QString preferencesFile() const { return home() + QStringLiteral("/.config/VedovOZI/VedovOZI.conf"); }

  // Starts it and waits for the host's word that the window is up (shown, or kept in the tray).
  bool start(const QStringList& args = {}) {
    _process.setProcessEnvironment(_env);
    _process.start(program(), args);
    _trace.clear();
    return waitUntil(
        [&] {
          _trace += _process.readAllStandardError();
          return _trace.contains("host: window shown at first frame") ||
                 _trace.contains("host: window kept in the tray");
        },
        std::chrono::seconds(30));
  }
  QProcess& process() { return _process; }
  QByteArray trace() {
    _trace += _process.readAllStandardError();
    return _trace;
  }
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
    if (!_process.waitForFinished(20000)) _process.kill();
  }

 private:
  QString _root;
  QProcessEnvironment _env;
  QProcess _process;
  QByteArray _trace;
};

// Whether a pixel is of `colour`, within a few steps per channel (a control's fill may carry a
// slight tint of its state layer).
inline bool near(QRgb pixel, QRgb colour, int tolerance = 6) {
  return std::abs(qRed(pixel) - qRed(colour)) <= tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
         std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

// Pixels of one colour in `area`.
inline int countColour(const QImage& shot, QRgb colour, QRect area = {}) {
  if (area.isNull()) area = shot.rect();
  area &= shot.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += near(shot.pixel(x, y), colour) ? 1 : 0;
  return n;
}

// Solid blocks of one colour: the bounding boxes of rows whose run of `colour` is at least
// `minRun` wide, grouped while they touch. A filled button is such a block; text and icons are not.
// `tolerance`: see near() (a hovered button is a shade lighter).
inline QList<QRect> colourBlocks(const QImage& shot, QRgb colour, int minRun, int minHeight = 12,
                                 int tolerance = 6) {
  QList<QRect> blocks;
  QRect current;
  for (int y = 0; y < shot.height(); ++y) {
    int run = 0;
    int bestStart = -1, bestRun = 0;
    for (int x = 0; x < shot.width(); ++x) {
      run = near(shot.pixel(x, y), colour, tolerance) ? run + 1 : 0;
      if (run > bestRun) {
        bestRun = run;
        bestStart = x - run + 1;
      }
    }
    if (bestRun >= minRun) {
      const QRect row(bestStart, y, bestRun, 1);
      current = current.isNull() ? row : current.united(row);
    } else if (!current.isNull()) {
      if (current.height() >= minHeight) blocks.append(current);
      current = QRect();
    }
  }
  if (!current.isNull() && current.height() >= minHeight) blocks.append(current);
  return blocks;
}

}  // namespace vedovozi::test
