// A signed-in account at the reference backend for the account screens' view-models: its own API
// service, navigator and notices, and a recording URL launcher.
#pragma once

#include "app/platform/data_protection.h"
#include "app/platform/preferences.h"
#include "app/screens/common/screen_context.h"
#include "app/screens/home/dashboard_data.h"
#include "app/services/api_service.h"
#include "app/services/crypto_service.h"
#include "app/services/device_identity.h"
#include "app/services/session.h"
#include "app/services/url_launcher.h"
#include "app/shell/navigator.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"
#include "tests/support/test_protection.h"
#include "tests/support/test_protection.h"

#include <gtest/gtest.h>

#include <memory>

#ifndef VEDOVOZI_NO_QSTRING_PRINTTO
// GoogleTest prints unknown types as raw bytes. It finds this overload because it sits in
// QString's own (global) namespace, so a failed comparison shows readable text. A source file with
// its own printer defines the macro before including this header.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
#endif

namespace vedovozi::test {

inline const char* kUserEmail = "buyer@example.com";
inline const char* kUserPassword = "buyer password 1";

// GoogleTest builds a new object for each test, so the members start fresh. The device identity
// and the dashboard cache are static and outlive it, which is why both are reset before and after
// each test.
class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceIdentity::resetForTests();
    DashboardTabData::reset();
    backend.seedDemo();
    backend.createUser(kUserEmail, kUserPassword, "Bea Buyer");
    const QString dir = freshDir(QStringLiteral("account"));
    prefs = Preferences::openFile(dir + QStringLiteral("/prefs.ini"));
    protection = test::isolatedDataProtection(dir + QStringLiteral("/user-data.key"));
    // The session is shared with the API service, so tests can read here what a sign-in or log-out
    // did to the token.
    session = std::make_shared<SessionStore>(prefs, protection);
    api = std::make_unique<ApiService>(
        std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), session);
    // The order matters: the login goes to the server address set just before it.
    await(api->init());
    await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    await(api->login(QString::fromLatin1(kUserEmail), QString::fromLatin1(kUserPassword)));
    nav.replaceAll(QStringLiteral("/home"));
    launcher = std::make_shared<RecordingUrlLauncher>();
  }
  void TearDown() override {
    DashboardTabData::reset();
    DeviceIdentity::resetForTests();
  }

  // The model with a context of its own (it owns it): this fixture's navigator, notices and
  // backend client, and the VPN service given (else the process's).
  template <typename Model>
  std::unique_ptr<Model> wire(std::unique_ptr<Model> m, VpnService* vpn = nullptr) {
    // The context holds plain pointers into the fixture. Models are locals of the test body, so
    // they are gone before the fixture's members are.
    m->setContext(new ScreenContext({.navigator = &nav, .notices = &notices, .api = api.get(), .vpn = vpn},
                                    m.get()));
    return m;
  }

  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& n : notices.shown()) out << n.text;
    return out;
  }
  int requests(const char* path) const { return backend.requestCount(path); }

  // Members are destroyed in reverse order, so the API service goes before the session and the
  // backend it uses.
  BackendFixture backend;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<DataProtection> protection;
  std::shared_ptr<SessionStore> session;
  std::unique_ptr<ApiService> api;
  Navigator nav;
  Notices notices;
  std::shared_ptr<RecordingUrlLauncher> launcher;
};

}  // namespace vedovozi::test
