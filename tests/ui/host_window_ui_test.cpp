// The real host program on a virtual display: its window appears at its place and size, shows the
// application's first screen, and a screenshot of it is kept in <build>/screenshots/.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace vedovozi {
namespace {

class VirtualDisplay {
 public:
  bool start() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return false;
    // -displayfd 1: Xvfb picks a free display and writes its number to standard output.
    _server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x900x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
    QByteArray out;
    test::waitUntil([&] {
      out += _server.readAllStandardOutput();
      return out.contains('\n') || _server.state() == QProcess::NotRunning;
    });
    const QByteArray number = out.trimmed();
    if (number.isEmpty()) return false;
    _display = QStringLiteral(":") + QString::fromLatin1(number);
    return true;
  }
  ~VirtualDisplay() {
    _server.terminate();
    if (!_server.waitForFinished(5000)) _server.kill();
  }
  const QString& name() const { return _display; }

  QByteArray run(const QString& program, const QStringList& args) const {
    QProcess p;
    p.start(program, QStringList{QStringLiteral("-display"), _display} + args);
    p.waitForFinished(15000);
    return p.readAllStandardOutput();
  }

 private:
  QProcess _server;
  QString _display;
};

// Colours found inside the window's rectangle of a screenshot (a blank window has one).
int coloursIn(const QImage& image, const QRect& area) {
  QSet<QRgb> colours;
  for (int y = area.top(); y <= area.bottom(); y += 3)
    for (int x = area.left(); x <= area.right(); x += 3) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

TEST(HostWindowUi, ShowsTheFirstScreenAndKeepsAScreenshot) {
  const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
  const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
  VirtualDisplay display;
  if (import.isEmpty() || xwininfo.isEmpty() || !display.start())
    GTEST_SKIP() << "needs Xvfb, xwininfo and ImageMagick's import (scripts/setup.sh installs them)";

  test::storeClosedServerUrl();  // the start-up update check stays off the developer's port
  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), display.name());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("VEDOVOZI_HOST_TRACE"), QStringLiteral("1"));
  env.insert(QStringLiteral("HOME"), test::freshDir(QStringLiteral("ui-home")));
  host.setProcessEnvironment(env);
  host.start(test::binDir() + QStringLiteral("/revididi_voduzi"), {});
  QByteArray trace;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        trace += host.readAllStandardError();
        return trace.contains("host: window shown at first frame");
      },
      std::chrono::seconds(30)))
      << trace.toStdString();

  // The window, by its title: 1280 x 720 at (10, 10) on a 96 DPI display.
  const QString info =
      QString::fromUtf8(display.run(xwininfo, {QStringLiteral("-name"), QStringLiteral("VedovOZI")}));
  auto field = [&info](const char* name) {
    const auto m = QRegularExpression(QLatin1String(name) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  };
  EXPECT_EQ(field("Width"), 1280) << info.toStdString();
  EXPECT_EQ(field("Height"), 720);
  EXPECT_EQ(field("Absolute upper-left X"), 10);
  EXPECT_EQ(field("Absolute upper-left Y"), 10);
  EXPECT_TRUE(info.contains(QLatin1String("Map State: IsViewable")));

  // The screenshot, once the first screen is drawn in the window.
  const QString dir = qEnvironmentVariable("VEDOVOZI_BINARY_DIR", test::binDir() + QStringLiteral("/..")) +
                      QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  const QString file = dir + QStringLiteral("/host_window.png");
  const QRect windowArea(10, 10, 1280, 720);
  QImage shot;
  const bool drawn = test::waitUntil(
      [&] {
        display.run(import, {QStringLiteral("-window"), QStringLiteral("root"), file});
        shot = QImage(file);
        return !shot.isNull() && coloursIn(shot, windowArea) > 2;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(drawn) << "the window shows nothing; screenshot in " << file.toStdString();
  // Outside the window the display stays black; inside, the light theme's background.
  EXPECT_EQ(qGray(shot.pixel(1500, 850)), 0);
  EXPECT_GT(qGray(shot.pixel(20, 20)), 200);
  std::printf("screenshot: %s\n", file.toLocal8Bit().constData());

  host.terminate();  // SIGTERM
  EXPECT_TRUE(host.waitForFinished(15000));
  EXPECT_EQ(host.exitCode(), 0);
}

}  // namespace
}  // namespace vedovozi
