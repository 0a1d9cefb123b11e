// The payment flow as a person meets it: the checkout link opens in a real (headless) browser,
// the "Pay" button is pressed, and the account then shows the subscription as active.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"
#include "tests/support/web_driver.h"

namespace vedovozi::test {
namespace {

using Json = nlohmann::json;

// Two clients share one backend here: the sealed client logs in, subscribes and fetches the
// checkout link, and the browser opens that link and pays. The sealed client then reads the
// account before and after the click, so the change can be put down to the payment and not to the
// subscribe call or to opening the page. Without chromium and chromedriver the test is skipped
// before a backend is started.
TEST(PaymentBrowserTest, PayButtonActivatesTheSubscription) {
  auto browser = onPath("chromium");
  auto driver = onPath("chromedriver");
  if (!browser || !driver)
    GTEST_SKIP() << "chromium and chromedriver are not on PATH (Debian packages chromium, chromium-driver; "
                    "scripts/setup.sh installs them)";

  BackendFixture fx(BackendOptions{.stripeEnabled = true, .seedDemo = true});
  fx.createUser("payer@example.com", "payer-password", "Payer");
  SealedClient client(fx.baseUrl(), fx.serverPublicKeyB64());
  std::string token =
      client.call("/auth/login", {{"email", "payer@example.com"}, {"password", "payer-password"}})
          .payload["token"];
  auto sub = client.call("/subscription/subscribe", {{"plan_id", "standard"}, {"period", "yearly"}}, token);
  ASSERT_TRUE(sub.ok()) << sub.payload.dump();
  auto checkout =
      client.call("/subscription/checkout", {{"subscription_id", sub.payload["subscription"]["id"]}}, token);
  ASSERT_TRUE(checkout.ok()) << checkout.payload.dump();
  const std::string url = checkout.payload["checkout_url"];

  // The process id keeps parallel runs apart. Clearing first removes what an earlier process with
  // the same id may have left.
  fs::path work = fs::temp_directory_path() / ("payment-browser-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  {
    // The inner block ends the driver's life before remove_all deletes the folder it was given.
    WebDriver web(*driver, *browser, work);
    ASSERT_TRUE(web.started()) << "chromium did not start: " << web.error();
    web.open(url);
    ASSERT_TRUE(web.waitForText("#status", "Complete your purchase", std::chrono::seconds(20)));
    EXPECT_EQ(web.text("#plan"), "Standard");
    EXPECT_EQ(web.text("#period"), "Year");
    EXPECT_EQ(web.text("#amount"), "57.50 EUR");
    // With the page open but nothing pressed, the account must still have no subscription.
    EXPECT_TRUE(client.call("/me", SealedClient::Json::object(), token).payload["subscription"].is_null());

    ASSERT_TRUE(web.click("#pay"));
    // EXPECT, not ASSERT, so a missing message still lets the folder be removed and the account be
    // checked.
    EXPECT_TRUE(web.waitForText("#status", "Payment received", std::chrono::seconds(20)));
  }
  fs::remove_all(work);

  auto me = client.call("/me", SealedClient::Json::object(), token);
  ASSERT_TRUE(me.ok());
  ASSERT_TRUE(me.payload["subscription"].is_object()) << me.payload.dump();
  EXPECT_EQ(me.payload["subscription"]["status"], "active");
  EXPECT_EQ(me.payload["subscription"]["plan_name"], "Standard");
  EXPECT_EQ(me.payload["subscription"]["period"], "yearly");
  EXPECT_TRUE(me.payload["pending_subscription"].is_null());
}

}  // namespace
}  // namespace vedovozi::test
