/*
 * Checks how the API address is chosen and kept across starts. A store begins with production
 * values, save() updates both its own fields and the preferences, and a new store on the same file
 * knows the saved values only after load(). The custom address applies only with the development
 * setting and a non-empty host.
 */
#include "app/services/server_preference.h"
#include "tests/support/test_env.h"
#include "tests/unit/foundation/support.h"

#include <gtest/gtest.h>

#include <vedovozi_build_config.h>

namespace vedovozi {
namespace {

const QString kProd = QString::fromUtf8(build::kProdApiBase);

TEST(ServerPreferenceTest, NothingStoredMeansProduction) {
  ServerPreferenceStore store(test::freshPreferences());
  EXPECT_FALSE(store.isUsingCustomServer());
  // Both getters work before load() and then answer as if nothing were stored.
  EXPECT_EQ(store.getServerUrl(), kProd);
  test::await(store.load());
  EXPECT_EQ(store.serverEnv, std::nullopt);
  EXPECT_EQ(store.customHost, std::nullopt);
  EXPECT_EQ(store.customPort, std::nullopt);
  EXPECT_EQ(store.getServerUrl(), kProd);
}

TEST(ServerPreferenceTest, SaveWritesOrRemovesEachKey) {
  struct Case {
    const char* what;
    QString env;
    std::optional<QString> host;
    std::optional<int> port;
    // Whether each key exists after the save. This depends on the value given and not on the
    // environment, so production can keep a host it does not use.
    bool hostKept, portKept;
    QString url;
    bool custom;
  };
  const QString host = QStringLiteral("http://10.0.0.5:8899");
  const Case cases[] = {
      {"production without named values", QStringLiteral("production"), std::nullopt, std::nullopt, false,
       false, kProd, false},
      {"development with host and port", QStringLiteral("development"), host, 8899, true, true, host, true},
      {"development with an empty host", QStringLiteral("development"), QString(), 8899, false, true, kProd,
       false},
      {"development without a host", QStringLiteral("development"), std::nullopt, std::nullopt, false, false,
       kProd, false},
      {"production keeps a typed host for later", QStringLiteral("production"), host, 9000, true, true, kProd,
       false},
  };
  for (const Case& c : cases) {
    QString path;
    auto prefs = test::freshPreferences(&path);
    // Values of an earlier choice, which the save must replace or remove.
    prefs->setString(QStringLiteral("dedav_custom_host"), QStringLiteral("http://old:1"));
    prefs->setInt(QStringLiteral("dedav_custom_port"), 1);

    ServerPreferenceStore store(prefs);
    test::await(store.save(c.env, c.host, c.port));
    EXPECT_EQ(store.getServerUrl(), c.url) << c.what;
    EXPECT_EQ(store.isUsingCustomServer(), c.custom) << c.what;
    EXPECT_EQ(prefs->getString(QStringLiteral("dedav_server_env")), c.env) << c.what;
    EXPECT_EQ(prefs->contains(QStringLiteral("dedav_custom_host")), c.hostKept) << c.what;
    EXPECT_EQ(prefs->contains(QStringLiteral("dedav_custom_port")), c.portKept) << c.what;

    ServerPreferenceStore next(Preferences::openFile(path));
    EXPECT_EQ(next.getServerUrl(), kProd) << "an instance knows the values only after its own load";
    test::await(next.load());
    EXPECT_EQ(next.serverEnv, c.env) << c.what;
    // An empty host was removed, not stored as empty text, so the next start finds no value at
    // all, while the port 8899 of that case is still there.
    EXPECT_EQ(next.customHost, c.hostKept ? c.host : std::nullopt) << c.what;
    EXPECT_EQ(next.customPort, c.port) << c.what;
    EXPECT_EQ(next.getServerUrl(), c.url) << c.what;
  }
}

TEST(ServerPreferenceTest, TheCustomHostIsUsedExactlyAsTyped) {
  // The separate port takes no part in the URL.
  ServerPreferenceStore store(test::freshPreferences());
  // The host is neither trimmed nor parsed: the spaces, the final slash and 443 stay, and 1234
  // does not appear.
  test::await(store.save(QStringLiteral("development"), QStringLiteral(" https://dev.example:443/ "), 1234));
  EXPECT_EQ(store.getServerUrl(), QStringLiteral(" https://dev.example:443/ "));
}

}  // namespace
}  // namespace vedovozi
