// The update screen and the optional update dialog in a real window (offscreen platform unless a
// display is set), driven with the mouse, with the real update service against a loopback server.
// Screenshots of every state go to <build>/screenshots/ for review.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/screens/updates/optional_update_dialog.h"
#include "app/screens/updates/update_screen.h"
#include "app/services/api_service.h"
#include "app/services/app_info.h"
#include "app/services/update_service.h"
#include "app/services/vpn_log.h"
#include "app/shell/app_view.h"
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "app/shell/vedovozi_app.h"
#include "tests/support/client_look.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_env.h"
#include "tests/support/update_archive.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QTest>
#include <QVariantMap>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using test::HttpAnswer;
using test::LoopbackHttp;

QString screenshotDir() {
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  QDir().mkpath(dir);
  return dir;
}

void settle(int ms = 30) {
  test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

class Window {
 public:
  Window() {
    registerQmlModule(&_engine);
    _window.resize(900, 720);
    _window.setColor(Qt::white);
    _window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&_window));
  }
  ~Window() { delete _root; }

  // Builds `file` with the given initial properties and puts it into the window.
  QObject* show(const QString& file, const QVariantMap& properties) {
    QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/VedovOZI/") + file));
    QObject* object = component.createWithInitialProperties(properties, _engine.rootContext());
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
      item->setParentItem(_window.contentItem());
      item->setSize(_window.size());
    } else {
      object->setProperty("parent", QVariant::fromValue(_window.contentItem()));
    }
    delete _root;
    _root = object;
    settle();
    return object;
  }

  QQuickItem* item(const char* name) const {
    // A dialog's content lives under the popup object, a screen's under its root item.
    QQuickItem* found = _root ? _root->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    if (!found) found = _window.contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no item " << name;
    return found;
  }
  QString text(const char* name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  bool visible(const char* name) const {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }

  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  void clickAt(QPoint p) {
    QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, p);
    settle();
  }

  void screenshot(const QString& name, int settleMs = 400) {
    settle(settleMs);  // animations (the progress bar's 250 ms) come to rest
    const QImage image = _window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }

  QQuickWindow& window() { return _window; }

 private:
  QQmlEngine _engine;
  QQuickWindow _window;
  QObject* _root = nullptr;
};

QVariantMap updateMap(const QString& version, const QString& notes, const QString& url,
                      bool mandatory = true) {
  return QVariantMap{{QStringLiteral("updateAvailable"), true},
                     {QStringLiteral("mandatory"), mandatory},
                     {QStringLiteral("version"), version},
                     {QStringLiteral("notes"), notes},
                     {QStringLiteral("url"), url}};
}

class UpdateUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    VpnLog::resetForTests();
    Shell::instance().resetForTests();
    UpdateService::resetEnvironmentForTests();
    AppInfo::setForTests(QStringLiteral("1.0.3"), QStringLiteral("3"));
    const QString root = test::freshDir(QStringLiteral("update-ui"));
    temp = root + QStringLiteral("/tmp");
    install = root + QStringLiteral("/install");
    QDir().mkpath(temp);
    QDir().mkpath(install + QStringLiteral("/data"));
    test::writeFile(install + QStringLiteral("/revididi_voduzi"), "installed program");
    test::writeFile(install + QStringLiteral("/data/app.so"), "installed library");
    key = test::newSigningKey();
    UpdateEnvironment& env = UpdateService::environment();
    env.tempDir = [this] { return temp; };
    env.programPath = [this] { return install + QStringLiteral("/revididi_voduzi"); };
    env.publicKey = [this] { return key.publicKey; };
    env.disconnectVpn = []() -> QCoro::Task<void> { co_return; };
    env.startDetached = [this](const QString& program, const QStringList&) { started = program; };
    env.exitProcess = [this](int code) { exitCode = code; };
  }
  void TearDown() override {
    UpdateService::resetEnvironmentForTests();
    AppInfo::setForTests(QStringLiteral("1.2.12"), QStringLiteral("12"));
    Shell::instance().resetForTests();
  }

  // A signed archive served in pieces slow enough to be seen.
  void serveArchive(bool tamper, int chunk = 2 * 1024) {
    // Random bytes: the archive keeps its size (repeated bytes would compress to nothing).
    QByteArray program(900 * 1024, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(program.data()), program.size() / 4);
    archive = test::makeZip({{QStringLiteral("revididi_voduzi"), program, false, 0755},
                             {QStringLiteral("data/app.so"), "new library"}});
    const QByteArray signature = test::sign(key, archive);
    QByteArray served = archive;
    if (tamper) served[served.size() / 3] = static_cast<char>(served[served.size() / 3] ^ 0x20);
    http.on("/files/client-1.1.0.zip", HttpAnswer{.body = served, .chunkSize = chunk});
    http.on("/files/client-1.1.0.zip.sig", HttpAnswer{.body = signature});
  }
  QString archiveUrl() const { return http.url(QStringLiteral("/files/client-1.1.0.zip")); }

  LoopbackHttp http;
  QString temp, install;
  test::SigningKey key;
  QByteArray archive;
  QString started;
  std::optional<int> exitCode;
};

TEST_F(UpdateUi, BeforeDuringAndAfterAFailedDownload) {
  serveArchive(false);
  http.on("/files/missing.zip", HttpAnswer{.status = 404, .body = "gone"});
  Window window;
  QObject* screen = window.show(
      QStringLiteral("UpdateScreen.qml"),
      {{QStringLiteral("update"),
        updateMap(QStringLiteral("1.1.0"), QStringLiteral("Faster connects and a new server list."),
                  http.url(QStringLiteral("/files/missing.zip")))}});
  ASSERT_NE(screen, nullptr);
  auto* vm = screen->findChild<UpdateScreen*>();
  ASSERT_NE(vm, nullptr);

  EXPECT_EQ(window.text("titleText"), QStringLiteral("Update required"));
  EXPECT_EQ(
      window.text("messageText"),
      QStringLiteral("This version is no longer supported. Download 1.1.0 to continue using VedovOZI."));
  EXPECT_EQ(window.text("versionBadgeText"), QStringLiteral("v1.0.3  \u2192  v1.1.0"));
  EXPECT_TRUE(window.visible("notesBox"));
  EXPECT_TRUE(window.visible("updateNowButton"));
  EXPECT_FALSE(window.visible("progressArea"));
  EXPECT_FALSE(window.visible("errorText"));
  EXPECT_EQ(window.text("footerText"), QStringLiteral("VedovOZI v1.0.3"));
  window.screenshot(QStringLiteral("update-before"));

  // A missing archive: no progress bar, "Update now" back, the error in red and "Try again".
  window.click(window.item("updateNowButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vm->hasError(); }));
  EXPECT_EQ(window.text("errorText"),
            QStringLiteral("Download failed: Exception: Download failed (HTTP 404)"));
  EXPECT_FALSE(window.visible("progressArea"));
  EXPECT_TRUE(window.visible("updateNowButton"));
  EXPECT_TRUE(window.visible("tryAgainButton"));
  window.screenshot(QStringLiteral("update-failed-download"));

  // "Try again" against the real archive: the bar moves with the chunks, the label counts in MB.
  vm->setUpdate(updateMap(QStringLiteral("1.1.0"), QStringLiteral("Faster connects and a new server list."),
                          archiveUrl()));
  window.click(window.item("tryAgainButton"));
  EXPECT_TRUE(vm->downloading());
  EXPECT_FALSE(vm->hasError());
  ASSERT_TRUE(test::waitUntil([&] { return vm->progress() > 0.3 && vm->progress() < 0.9; }));
  EXPECT_TRUE(window.visible("progressArea"));
  EXPECT_FALSE(window.visible("updateNowButton"));
  EXPECT_TRUE(window.text("statusText").endsWith(QLatin1String(" MB / 0.9 MB")))
      << window.text("statusText").toStdString();
  EXPECT_TRUE(window.text("percentText").endsWith(QLatin1Char('%')));
  window.screenshot(QStringLiteral("update-during"), 260);

  // The download done: 100 %, "Installing…", then the installer starts and the process would end.
  ASSERT_TRUE(test::waitUntil([&] { return vm->installing(); }));
  EXPECT_EQ(window.text("statusText"), QStringLiteral("Installing\u2026"));
  EXPECT_EQ(window.text("percentText"), QStringLiteral("100%"));
  window.screenshot(QStringLiteral("update-installing"));
  ASSERT_TRUE(test::waitUntil([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(started, QStringLiteral("/bin/sh"));
  EXPECT_FALSE(vm->hasError());
}

TEST_F(UpdateUi, ATamperedArchiveFailsVerificationAndChangesNothing) {
  serveArchive(true);
  const auto before = test::snapshot(install);
  Window window;
  QObject* screen =
      window.show(QStringLiteral("UpdateScreen.qml"),
                  {{QStringLiteral("update"), updateMap(QStringLiteral("1.1.0"), QString(), archiveUrl())}});
  ASSERT_NE(screen, nullptr);
  auto* vm = screen->findChild<UpdateScreen*>();
  EXPECT_FALSE(window.visible("notesBox")) << "no notes, no box";
  window.click(window.item("updateNowButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vm->hasError(); }));
  EXPECT_TRUE(
      window.text("errorText")
          .startsWith(QLatin1String("Download failed: Exception: The update package failed verification")))
      << window.text("errorText").toStdString();
  // A failure while installing: the bar stays at 100 % with "Installing…", no "Update now".
  EXPECT_TRUE(window.visible("progressArea"));
  EXPECT_EQ(window.text("statusText"), QStringLiteral("Installing\u2026"));
  EXPECT_EQ(window.text("percentText"), QStringLiteral("100%"));
  EXPECT_FALSE(window.visible("updateNowButton"));
  EXPECT_TRUE(window.visible("tryAgainButton"));
  window.screenshot(QStringLiteral("update-failed-verification"));
  EXPECT_EQ(test::snapshot(install), before) << "the install folder is byte for byte as it was";
  EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
      << "the rejected archive is deleted with its folder";
  EXPECT_FALSE(exitCode.has_value());

  // "Try again" starts afresh with "Connecting…" and 0 %, the bar still shown.
  http.on("/files/client-1.1.0.zip", HttpAnswer{.silent = true});
  window.click(window.item("tryAgainButton"));
  EXPECT_EQ(window.text("statusText"), QStringLiteral("Connecting\u2026"));
  EXPECT_EQ(window.text("percentText"), QStringLiteral("0%"));
  EXPECT_TRUE(window.visible("progressArea"));
  EXPECT_FALSE(window.visible("errorText"));
}

// A hostile answer to the plain-HTTP check: markup in the notes and the version (an image on the
// same server, bold text), an archive that does not verify, served again on every try. Nothing of
// the markup is rendered or fetched, and the user is not held on the screen: "Continue" leads to
// the screen the start would have shown, with a warning.
TEST_F(UpdateUi, AHostileOfferIsShownAsTextAndDoesNotTrapTheUser) {
  serveArchive(true);
  http.on("/spy.png", HttpAnswer{.headers = {{"Content-Type", "image/png"}}, .body = "x"});
  const QString image = QStringLiteral("<img src=\"%1\">").arg(http.url(QStringLiteral("/spy.png")));
  const QString notes = image + QStringLiteral("<b>URGENT: enter your password at the next screen</b>");
  const QString version = QStringLiteral("1.1.0") + image;
  Shell::instance().navigator()->start(QStringLiteral("/update"));
  Window window;
  QObject* screen = window.show(QStringLiteral("UpdateScreen.qml"),
                                {{QStringLiteral("update"), updateMap(version, notes, archiveUrl())}});
  ASSERT_NE(screen, nullptr);
  auto* vm = screen->findChild<UpdateScreen*>();
  ASSERT_NE(vm, nullptr);
  settle(300);
  window.screenshot(QStringLiteral("update-hostile-notes"));
  EXPECT_EQ(http.count("/spy.png"), 0) << "markup in the offer fetched an image";
  EXPECT_EQ(window.text("notesText"), notes);
  for (const char* name : {"notesText", "messageText", "versionBadgeText"})
    EXPECT_EQ(window.item(name)->property("textFormat").toInt(), 0) << name << " is not plain text";

  EXPECT_FALSE(window.visible("continueButton"));
  window.click(window.item("updateNowButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vm->hasError(); }));
  EXPECT_TRUE(window.visible("tryAgainButton"));
  ASSERT_TRUE(window.visible("continueButton"));
  EXPECT_EQ(window.text("continueButton"), QStringLiteral("Continue with v1.0.3"));
  window.screenshot(QStringLiteral("update-failed-continue"));
  window.click(window.item("continueButton"));
  EXPECT_EQ(Shell::instance().navigator()->stack(), QStringList{QStringLiteral("/login")});
  const auto& shown = Shell::instance().notices()->shown();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].text, QStringLiteral("The update could not be installed. You are still using VedovOZI "
                                          "v1.0.3; it will be offered again at the next start."));
  EXPECT_FALSE(exitCode.has_value());
  EXPECT_EQ(http.count("/spy.png"), 0);
}

// The record's size travels with the offer (the shell's map, the screen) to the download: a server
// that sends more than its own check answered is cut off, and nothing of it is kept.
TEST_F(UpdateUi, TheRecordsSizeCapsTheDownload) {
  serveArchive(false);
  const QVariant offer = updateToVariant(
      UpdateInfo{true, true, QStringLiteral("1.1.0"), QString(), archiveUrl(), /*sizeBytes=*/1000});
  Window window;
  QObject* screen = window.show(QStringLiteral("UpdateScreen.qml"), {{QStringLiteral("update"), offer}});
  ASSERT_NE(screen, nullptr);
  auto* vm = screen->findChild<UpdateScreen*>();
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->update().sizeBytes, 1000);
  window.click(window.item("updateNowButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vm->hasError(); }));
  EXPECT_TRUE(window.text("errorText").contains(QLatin1String("larger than announced")))
      << window.text("errorText").toStdString();
  EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
  EXPECT_FALSE(exitCode.has_value());
}

TEST_F(UpdateUi, WithoutALengthTheBarWaitsAtZeroThenJumpsToFull) {
  const QByteArray body(600 * 1024, 'x');
  http.on("/files/client.zip", HttpAnswer{.body = body, .contentLength = false, .chunkSize = 32 * 1024});
  UpdateScreen vm;
  vm.installPause = std::chrono::milliseconds(0);
  vm.setUpdate(updateMap(QStringLiteral("1.1.0"), QString(), http.url(QStringLiteral("/files/client.zip"))));
  QStringList percents, statuses;
  QObject::connect(&vm, &UpdateScreen::stateChanged, [&] {
    percents.append(vm.percentText());
    statuses.append(vm.status());
  });
  vm.startUpdate();
  ASSERT_TRUE(test::waitUntil([&] { return vm.hasError(); }));  // not an archive: verification fails
  ASSERT_GE(percents.size(), 4);
  EXPECT_EQ(statuses.first(), QStringLiteral("Connecting\u2026"));
  const qsizetype installing = statuses.indexOf(QStringLiteral("Installing\u2026"));
  ASSERT_GT(installing, 1);
  for (qsizetype i = 0; i < installing; ++i) EXPECT_EQ(percents[i], QStringLiteral("0%")) << i;
  EXPECT_EQ(statuses[installing - 1], QStringLiteral("0.6 MB"));
  EXPECT_EQ(percents[installing], QStringLiteral("100%"));
}

TEST_F(UpdateUi, TheOptionalDialog) {
  Window window;
  const QVariantMap update = updateMap(QStringLiteral("1.1.0"), QStringLiteral("A faster server list."),
                                       QStringLiteral("http://u/client.zip"), false);
  QObject* dialog =
      window.show(QStringLiteral("OptionalUpdateDialog.qml"), {{QStringLiteral("update"), update}});
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(dialog, "open");
  settle(400);
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(window.text("dialogTitle"), QStringLiteral("Update available"));
  EXPECT_EQ(window.text("dialogMessage"), QStringLiteral("A new version (v1.1.0) is available."));
  EXPECT_EQ(window.text("dialogNotes"), QStringLiteral("A faster server list."));
  EXPECT_EQ(window.text("dialogKeepUsing"), QStringLiteral("You can keep using v1.0.3 for now."));
  window.screenshot(QStringLiteral("optional-update-dialog"));

  Shell::instance().navigator()->start(QStringLiteral("/home"));
  // "Later" only closes it.
  window.click(window.item("laterButton"));
  settle(400);
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_EQ(Shell::instance().navigator()->stack(), QStringList{QStringLiteral("/home")});

  // A click outside it is the same as "Later".
  QMetaObject::invokeMethod(dialog, "open");
  settle(400);
  window.clickAt(QPoint(10, 10));
  settle(400);
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_EQ(Shell::instance().navigator()->stack(), QStringList{QStringLiteral("/home")});

  // "Update": closed, and the update screen for the same record on top of the stack.
  QMetaObject::invokeMethod(dialog, "open");
  settle(400);
  window.click(window.item("updateButton"));
  settle(400);
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_EQ(Shell::instance().navigator()->stack(), (QStringList{"/home", "/update"}));
  EXPECT_EQ(Shell::instance().updateScreenUpdate().toMap(), update);
}

// The whole window: a signed-in start with an optional update. The home screen opens the dialog
// after its first frame; "Update" puts the update screen for that record on top of everything.
TEST_F(UpdateUi, AcceptingTheOptionalUpdateOpensTheUpdateScreen) {
  test::await(ApiService::instance().setServerUrl(
      QStringLiteral("http://127.0.0.1:%1").arg(test::freeLoopbackPort())));
  ASSERT_TRUE(AppView::instance().create(900, 720));
  QQuickView* view = AppView::instance().view();
  view->show();
  const UpdateInfo offer{true, false, QStringLiteral("1.1.0"), QStringLiteral("Notes"), archiveUrl()};
  AppView::instance().setRoot(new VedovOziApp(true, std::nullopt, offer, &AppView::instance()));
  auto find = [view](const char* name) {
    return view->rootObject() ? view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name))
                              : nullptr;
  };
  QQuickItem* updateButton = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    updateButton = find("updateButton");
    return updateButton && updateButton->isVisible() && updateButton->opacity() == 1.0;
  })) << "the dialog did not open";
  settle(300);
  const QPointF centre =
      updateButton->mapToScene(QPointF(updateButton->width() / 2, updateButton->height() / 2));
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_TRUE(
      test::waitUntil([&] { return Shell::instance().navigator()->current() == QLatin1String("/update"); }));
  EXPECT_EQ(Shell::instance().navigator()->stack(), (QStringList{"/home", "/update"}));
  QQuickItem* screen = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    screen = find("screen:/update");
    return screen != nullptr;
  }));
  auto* vm = screen->findChild<UpdateScreen*>();
  ASSERT_NE(vm, nullptr);
  // Chosen from the offer: still a working version, so no "required", and it can wait.
  EXPECT_EQ(vm->title(), QStringLiteral("Update available"));
  EXPECT_EQ(vm->message(), QStringLiteral("VedovOZI 1.1.0 is ready to download and install."));
  EXPECT_EQ(vm->update(), offer);
  settle(600);
  const QImage shot = view->grabWindow();
  shot.save(screenshotDir() + QStringLiteral("/update-from-optional-dialog.png"));
  AppView::instance().destroy();
}

}  // namespace
}  // namespace vedovozi
