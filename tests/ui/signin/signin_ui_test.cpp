// The sign-in screens in a real window (offscreen platform unless a display is set), driven with the
// keyboard and the mouse against the reference backend. Screenshots of every screen and step go to
// <build>/screenshots/ for review.
#include <gtest/gtest.h>

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/screens/signin/forgot_screen.h"
#include "app/screens/signin/login_screen.h"
#include "app/screens/signin/register_screen.h"
#include "app/screens/signin/server_selection_screen.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/server_preference.h"
#include "app/services/session.h"
#include "app/shell/qml_module.h"
#include "app/shell/shell.h"
#include "app/widgets/code_input.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/client_look.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>

// googletest finds this by argument-dependent lookup, so it has to sit in the global namespace,
// where QString itself is declared. Without it a failed EXPECT_EQ on two strings would not show
// them as readable text.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

using test::BackendFixture;

// Both constants are typed key by key through typeKeys(), so they must stay plain ASCII. The
// spaces in the password are real key presses in a text field, not toggles.
const QString kEmail = QStringLiteral("ui.user@example.com");
const QString kPassword = QStringLiteral("window pass 7");

QString screenshotDir() {
  const QString dir =
      qEnvironmentVariable("VEDOVOZI_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
  // mkpath also succeeds when the folder already exists, so each call may repeat it. Its result is
  // ignored here; a folder that could not be made shows up as the failed save in screenshot().
  QDir().mkpath(dir);
  return dir;
}

// One window that shows one screen file at a time, with the view-model's collaborators handed over
// before the screen finishes building (its Component.onCompleted opens it).
class ScreenWindow {
 public:
  // The QML types are registered before show() loads a file that uses them. The window must be
  // exposed before input is simulated or a picture is grabbed. The check is an EXPECT because
  // googletest's fatal assertions cannot be used in a constructor.
  ScreenWindow() {
    registerQmlModule(&_engine);
    _window.resize(460, 780);
    _window.setColor(Qt::white);
    _window.show();
    _window.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&_window));
  }
  // setParentItem() in show() gives the screen a visual parent, not an owner, so it is deleted
  // here. The destructor body runs before the members go, so the screen dies while its window and
  // engine still exist; after that the window goes before the engine, in reverse order of
  // declaration.
  ~ScreenWindow() { delete _screen; }

  // Creation is split in two: beginCreate() builds the object tree, the model is found in it by
  // type and handed to `inject`, and completeCreate() then runs the completion handlers. Returns
  // null when the file does not load or holds no Model. The returned model belongs to the screen,
  // so the pointer is valid only until the next show() or the end of this window.
  template <typename Model>
  Model* show(const QString& file, const std::function<void(Model*)>& inject) {
    delete _screen;
    // Cleared at once, because a load failure below returns early and item() and the destructor
    // would otherwise use a deleted screen.
    _screen = nullptr;
    QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/VedovOZI/") + file));
    QObject* object = component.beginCreate(_engine.rootContext());
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    _screen = qobject_cast<QQuickItem*>(object);
    Model* model = object->findChild<Model*>();
    EXPECT_NE(model, nullptr);
    if (model) inject(model);
    _screen->setParentItem(_window.contentItem());
    // The size is copied once, not bound: a later resize of the window would not reach the screen.
    _screen->setSize(_window.size());
    component.completeCreate();
    settle();
    return model;
  }

  // A missing name is recorded as a test failure and returned as null, but the test goes on.
  // Callers that pass the result to click() stop there on its null check.
  QQuickItem* item(const char* objectName) const {
    auto* found = _screen ? _screen->findChild<QQuickItem*>(QString::fromLatin1(objectName)) : nullptr;
    EXPECT_NE(found, nullptr) << "no item " << objectName;
    return found;
  }
  // The text field inside one of our outlined fields.
  QQuickItem* field(const char* objectName) const {
    QQuickItem* outer = item(objectName);
    // `field` is a property the QML side has to expose; if it is absent or holds no item, the
    // result is null.
    return outer ? outer->property("field").value<QQuickItem*>() : nullptr;
  }

  // The press is sent to the window, not to the item, so it takes the same route as a user's click
  // and lands on whatever lies at that point. A failed ASSERT leaves only this helper; the calling
  // test continues.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible());
    // Item coordinates become window coordinates here: an unscaled item of 100x40 whose corner is
    // at (20, 50) is clicked at (70, 70).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  // Existing text is not cleared. Tests that replace a value click the field, press Ctrl+A and
  // then call typeKeys().
  void type(QQuickItem* target, const QString& text) {
    click(target);
    ASSERT_TRUE(target->hasActiveFocus());
    typeKeys(text);
  }
  void key(Qt::Key k) {
    QTest::keyClick(&_window, k);
    settle();
  }
  void typeKeys(const QString& text) {
    // The keys go to whichever item has the focus, so the caller sets it first. Each character is
    // pressed as a single Latin-1 byte, which rules out text beyond that range.
    for (char c : text.toLatin1()) QTest::keyClick(&_window, c);
    settle();
  }

  void screenshot(const QString& name) {
    settle(150);  // animations (floating labels, check marks) come to rest
    const QImage image = _window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(image.save(path)) << path.toStdString();
  }

  QQuickWindow& quickWindow() { return _window; }

  static void settle(int ms = 30) {
    // The condition is never true, so the wait lasts its full time and the result carries no
    // meaning.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(ms));
  }

 private:
  QQmlEngine _engine;
  QQuickWindow _window;
  // Owned by this class; null before the first show() and after a failed load.
  QQuickItem* _screen = nullptr;
};

// Box `index` of the code entry on the current screen.
// (Repeater items are visual children only, so they are looked up through childItems.)
QQuickItem* codeBox(const ScreenWindow& window, int index) {
  // If the input itself is missing, item() has already reported it and the loop is skipped; the
  // check below then adds which box was wanted.
  QQuickItem* input = window.item("codeInput");
  QQuickItem* box = nullptr;
  const QString name = QStringLiteral("codeBox%1").arg(index);
  if (input)
    for (QQuickItem* child : input->childItems())
      if (child->objectName() == name) box = child;
  EXPECT_NE(box, nullptr) << "no code box " << index;
  return box;
}

class SignInUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useClientLook(); }

  void SetUp() override {
    DeviceIdentity::resetForTests();
    Shell::instance().resetForTests();
    const QString dir = test::freshDir(QStringLiteral("ui"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    session = std::make_shared<SessionStore>(
        prefs, test::isolatedDataProtection(dir + QStringLiteral("/user-data.key")));
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    test::await(api->init());
    ServerPreferenceStore store(prefs);
    test::await(store.save(ServerPreferenceStore::kDevelopment, base(), backend.port()));
    // The shell's navigator and notices, this test's backend client and preference store.
    context = std::make_unique<ScreenContext>(ScreenContext::Parts{.api = api.get(), .preferences = prefs});
  }

  QString base() const { return QString::fromStdString(backend.baseUrl()); }
  Navigator& nav() { return *Shell::instance().navigator(); }

  BackendFixture backend;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<ScreenContext> context;
};

// The focused control, named by its own object name or that of the nearest named ancestor
// ("passwordField/trailingButton" for the eye button inside the password field).
QString focusPath(QQuickWindow& window) {
  // Walks up from the focused item, skipping unnamed ones, and stops at the first name.
  // `trailingButton` alone does not stop the walk, because that name does not tell which field it
  // belongs to. With no focused item the result is an empty string.
  QStringList parts;
  for (QQuickItem* item = window.activeFocusItem(); item; item = item->parentItem()) {
    if (item->objectName().isEmpty()) continue;
    parts.prepend(item->objectName());
    if (item->objectName() != QLatin1String("trailingButton")) break;
  }
  return parts.join(QLatin1Char('/'));
}

TEST_F(SignInUiTest, TheLoginScreenWorksFromTheKeyboardAlone) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Window User");
  nav().replaceAll(QStringLiteral("/login"));
  ScreenWindow window;
  LoginScreen* vm = window.show<LoginScreen>(QStringLiteral("LoginScreen.qml"), [&](LoginScreen* m) { m->setContext(context.get()); });
  ASSERT_NE(vm, nullptr);

  // Tab walks the controls in reading order; the disabled automatic sign-in box is skipped.
  QStringList order;
  for (int i = 0; i < 7; ++i) {
    window.key(Qt::Key_Tab);
    order << focusPath(window.quickWindow());
  }
  EXPECT_EQ(order, (QStringList{"emailField", "passwordField", "passwordField/trailingButton", "rememberBox",
                                "loginButton", "forgotLink", "registerLink"}));

  // Each control carries a name for assistive technology.
  QAccessible::setActive(true);
  for (const char* name : {"rememberBox", "loginButton", "forgotLink", "registerLink"}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(window.item(name));
    ASSERT_NE(a, nullptr) << name;
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << "no accessible name: " << name;
  }

  // Type, toggle with Space and Enter, show the password with Enter on the eye, sign in with Enter.
  window.field("emailField")->forceActiveFocus(Qt::TabFocusReason);
  window.typeKeys(kEmail);
  window.key(Qt::Key_Tab);
  window.typeKeys(kPassword);
  window.key(Qt::Key_Tab);
  window.key(Qt::Key_Return);
  EXPECT_FALSE(vm->passwordHidden());
  window.key(Qt::Key_Tab);
  window.key(Qt::Key_Space);
  EXPECT_TRUE(vm->rememberPassword());
  window.key(Qt::Key_Tab);  // the automatic sign-in box is enabled now
  window.key(Qt::Key_Return);
  EXPECT_TRUE(vm->autoLogin());
  window.key(Qt::Key_Tab);
  EXPECT_EQ(focusPath(window.quickWindow()), QStringLiteral("loginButton"));
  window.key(Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return nav().current() == QLatin1String("/home"); }));
  EXPECT_TRUE(session->autoLogin);
}

TEST_F(SignInUiTest, TypesAnEmailAndPasswordAndSignsIn) {
  backend.createUser(kEmail.toStdString(), kPassword.toStdString(), "Window User");
  nav().replaceAll(QStringLiteral("/login"));
  ScreenWindow window;
  LoginScreen* vm = window.show<LoginScreen>(QStringLiteral("LoginScreen.qml"), [&](LoginScreen* m) { m->setContext(context.get()); });
  ASSERT_NE(vm, nullptr);
  window.screenshot(QStringLiteral("login"));

  // Submitting empty fields shows both validators' messages and sends nothing.
  window.click(window.item("loginButton"));
  EXPECT_EQ(vm->emailError(), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(vm->passwordError(), QStringLiteral("Enter your password"));
  window.screenshot(QStringLiteral("login-validation"));
  EXPECT_EQ(backend.requestCount("/auth/login"), 0);

  window.type(window.field("emailField"), kEmail);
  window.type(window.field("passwordField"), QStringLiteral("wrong password"));
  EXPECT_EQ(vm->email(), kEmail);
  window.click(window.item("rememberBox"));
  window.click(window.item("autoLoginBox"));
  EXPECT_TRUE(vm->rememberPassword());
  EXPECT_TRUE(vm->autoLogin());
  window.click(window.field("passwordField"));
  window.key(Qt::Key_Return);  // Enter in the password field submits
  ASSERT_TRUE(test::waitUntil([&] { return !vm->loading() && !vm->errorText().isEmpty(); }));
  EXPECT_EQ(vm->errorText(), QStringLiteral("Invalid e-mail or password."));
  window.screenshot(QStringLiteral("login-error"));

  // Replace the password and sign in with the button.
  window.click(window.field("passwordField"));
  QTest::keyClick(window.field("passwordField")->window(), Qt::Key_A, Qt::ControlModifier);
  window.typeKeys(kPassword);
  EXPECT_EQ(vm->password(), kPassword);
  window.screenshot(QStringLiteral("login-filled"));
  test::Fault slow;
  slow.delay = std::chrono::milliseconds(600);
  backend.injectFault("/auth/login", slow);
  window.click(window.item("loginButton"));
  // While it runs: the spinner in the button, both boxes locked.
  EXPECT_TRUE(vm->loading());
  EXPECT_FALSE(window.item("loginButton")->isEnabled());
  EXPECT_FALSE(window.item("rememberBox")->isEnabled());
  EXPECT_FALSE(window.item("autoLoginBox")->isEnabled());
  window.screenshot(QStringLiteral("login-loading"));
  ASSERT_TRUE(test::waitUntil([&] { return nav().current() == QLatin1String("/home"); }));
  EXPECT_EQ(nav().stack(), QStringList{QStringLiteral("/home")});
  EXPECT_TRUE(session->hasToken());
  EXPECT_TRUE(session->autoLogin);
  EXPECT_EQ(backend.requestCount("/auth/login"), 2);
}

TEST_F(SignInUiTest, RegistrationStepByStep) {
  test::await(api->setServerUrl(base()));
  const QString email = QStringLiteral("fresh@example.com");
  nav().replaceAll(QStringLiteral("/login"));
  nav().push(QStringLiteral("/register"));
  ScreenWindow window;
  RegisterScreen* vm = window.show<RegisterScreen>(QStringLiteral("RegisterScreen.qml"),
                                                   [&](RegisterScreen* m) { m->setContext(context.get()); });
  ASSERT_NE(vm, nullptr);
  window.screenshot(QStringLiteral("register-1-email"));

  // The e-mail field has the focus; Enter sends the code.
  window.typeKeys(QStringLiteral("first@example.com"));
  window.key(Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return vm->step() == 2; }));
  window.settle(100);

  // A letter never stands in a box: the field shows the model's text again.
  auto* codeModel = window.item("codeInput")->findChild<CodeInput*>();
  ASSERT_NE(codeModel, nullptr);
  window.typeKeys(QStringLiteral("x"));
  EXPECT_EQ(codeModel->code(), QString());
  EXPECT_EQ(codeModel->focusIndex(), 0);
  EXPECT_EQ(codeBox(window, 0)->property("text").toString(), QString());
  // A paste into the first box keeps the digits only and spreads them over the boxes.
  QGuiApplication::clipboard()->setText(QStringLiteral("1 2-"));
  QTest::keyClick(&window.quickWindow(), Qt::Key_V, Qt::ControlModifier);
  window.settle();
  EXPECT_EQ(codeModel->code(), QStringLiteral("12"));
  EXPECT_EQ(codeBox(window, 0)->property("text").toString(), QStringLiteral("1"));
  EXPECT_EQ(codeBox(window, 1)->property("text").toString(), QStringLiteral("2"));
  EXPECT_TRUE(codeBox(window, 2)->hasActiveFocus());

  // One more digit, then "Change email": coming back shows empty boxes.
  window.typeKeys(QStringLiteral("3"));
  EXPECT_EQ(codeModel->code(), QStringLiteral("123"));
  EXPECT_EQ(codeModel->focusIndex(), 3);
  window.click(window.item("changeEmailButton"));
  EXPECT_EQ(vm->step(), 1);
  window.click(window.field("registerEmailField"));
  QTest::keyClick(window.field("registerEmailField")->window(), Qt::Key_A, Qt::ControlModifier);
  window.typeKeys(email);
  window.click(window.item("sendCodeButton"));
  ASSERT_TRUE(test::waitUntil([&] { return vm->step() == 2; }));
  window.settle(100);
  codeModel = window.item("codeInput")->findChild<CodeInput*>();
  ASSERT_NE(codeModel, nullptr);
  EXPECT_EQ(codeModel->code(), QString()) << "the boxes start empty again";
  window.screenshot(QStringLiteral("register-2-code"));

  // The code from the outbox, typed digit by digit: the focus moves on by itself.
  const std::optional<std::string> code = backend.latestCode(email.toStdString());
  ASSERT_TRUE(code.has_value());
  const QString digits = QString::fromStdString(*code);
  window.typeKeys(digits.left(5));
  EXPECT_EQ(codeModel->code(), digits.left(5));
  window.key(Qt::Key_Return);  // the keyboard's action on five digits sends nothing
  EXPECT_EQ(backend.requestCount("/auth/register/verify"), 0);
  window.screenshot(QStringLiteral("register-2-code-typed"));
  window.typeKeys(digits.mid(5));
  ASSERT_TRUE(test::waitUntil([&] { return vm->step() == 3; }));
  EXPECT_EQ(backend.requestCount("/auth/register/verify"), 1);
  window.settle(100);
  window.screenshot(QStringLiteral("register-3-details"));

  window.click(window.item("createAccountButton"));
  EXPECT_EQ(vm->fullNameError(), QStringLiteral("Enter your name"));
  EXPECT_EQ(vm->passwordError(), QStringLiteral("At least 8 characters"));
  window.screenshot(QStringLiteral("register-3-validation"));

  // From the keyboard: Enter moves from field to field; Tab goes from the password to its repeat,
  // and reaches the show/hide button only after both; Enter in the repeat creates the account.
  QQuickItem* password = window.field("newPasswordField");
  QQuickItem* repeat = window.field("repeatPasswordField");
  QQuickItem* eye = window.item("newPasswordField")->property("trailingButton").value<QQuickItem*>();
  ASSERT_TRUE(password && repeat && eye);
  window.type(window.field("fullNameField"), QStringLiteral("Fresh User"));
  window.key(Qt::Key_Return);
  EXPECT_TRUE(password->hasActiveFocus());
  window.typeKeys(QStringLiteral("brand new pw"));
  window.key(Qt::Key_Tab);
  EXPECT_TRUE(repeat->hasActiveFocus()) << "Tab went to " << window.quickWindow().activeFocusItem()->objectName().toStdString();
  window.key(Qt::Key_Backtab);
  EXPECT_TRUE(password->hasActiveFocus());
  window.key(Qt::Key_Return);
  EXPECT_TRUE(repeat->hasActiveFocus()) << "Enter in the password moves to its repeat";
  EXPECT_TRUE(vm->passwordsHidden()) << "Enter does not toggle the visibility";
  window.typeKeys(QStringLiteral("brand new pw"));
  window.key(Qt::Key_Tab);
  EXPECT_TRUE(eye->hasActiveFocus());
  window.key(Qt::Key_Tab);
  EXPECT_TRUE(window.item("createAccountButton")->hasActiveFocus());
  window.key(Qt::Key_Backtab);
  window.key(Qt::Key_Backtab);
  EXPECT_TRUE(repeat->hasActiveFocus());
  window.key(Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return nav().current() == QLatin1String("/home"); }));
  EXPECT_EQ(session->email, email);
}

TEST_F(SignInUiTest, ServerEnvironmentScreen) {
  ServerPreferenceStore store(prefs);
  test::await(store.save(ServerPreferenceStore::kProduction));
  nav().replaceAll(QStringLiteral("/login"));
  nav().push(QStringLiteral("/server-selection"));
  ScreenWindow window;
  ServerSelectionScreen* vm =
      window.show<ServerSelectionScreen>(QStringLiteral("ServerSelectionScreen.qml"),
                                         [&](ServerSelectionScreen* m) { m->setContext(context.get()); });
  ASSERT_NE(vm, nullptr);
  EXPECT_FALSE(window.item("hostField")->isVisible());
  window.screenshot(QStringLiteral("server-production"));

  window.click(window.item("developmentChoice"));
  EXPECT_EQ(vm->environment(), QStringLiteral("development"));
  EXPECT_TRUE(window.item("hostField")->isVisible());
  window.type(window.field("portField"), QStringLiteral("70000"));
  window.click(window.item("saveButton"));
  EXPECT_EQ(vm->hostError(), QStringLiteral("Enter server URL"));
  EXPECT_EQ(vm->portError(), QStringLiteral("Invalid port (1-65535)"));
  window.screenshot(QStringLiteral("server-development-errors"));

  window.type(window.field("hostField"), base());
  window.click(window.field("portField"));
  QTest::keyClick(window.field("portField")->window(), Qt::Key_A, Qt::ControlModifier);
  window.typeKeys(QString::number(backend.port()));
  window.screenshot(QStringLiteral("server-development"));
  window.click(window.item("saveButton"));
  ASSERT_TRUE(test::waitUntil([&] { return nav().stack() == QStringList{QStringLiteral("/login")}; }));
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_custom_host")), base());
}

TEST_F(SignInUiTest, PasswordResetScreen) {
  test::await(api->setServerUrl(base()));
  nav().replaceAll(QStringLiteral("/login"));
  nav().push(QStringLiteral("/forgot"));
  ScreenWindow window;
  ForgotScreen* vm = window.show<ForgotScreen>(QStringLiteral("ForgotScreen.qml"),
                                               [&](ForgotScreen* m) { m->setContext(context.get()); });
  ASSERT_NE(vm, nullptr);
  window.click(window.item("sendLinkButton"));
  EXPECT_EQ(vm->errorText(), QStringLiteral("Enter a valid email"));
  // Enter in the field sends the link, as the button does.
  window.type(window.field("forgotEmailField"), kEmail);
  window.key(Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return !vm->successMessage().isEmpty(); }));
  window.screenshot(QStringLiteral("forgot-sent"));
  window.click(window.item("backButton"));
  EXPECT_EQ(nav().stack(), QStringList{QStringLiteral("/login")});
}

}  // namespace
}  // namespace vedovozi
