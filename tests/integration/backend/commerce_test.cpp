// Catalogue, plans, subscriptions, payments, devices and usage, over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "backend/server.h"
#include "backend/store.h"
#include "backend/util.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"

namespace vedovozi::test {
namespace {

using Json = SealedClient::Json;

class CommerceTest : public ::testing::Test {
 protected:
  BackendFixture fx{BackendOptions{.seedDemo = true}};
  SealedClient client{fx.baseUrl(), fx.serverPublicKeyB64()};
  std::string token;

  void SetUp() override {
    fx.createUser("kim@example.com", "kim-password", "Kim");
    Json body = {{"email", "kim@example.com"}, {"password", "kim-password"}};
    body.update(SealedClient::device("kim-pc"));
    token = client.call("/auth/login", body).payload["token"];
    ASSERT_FALSE(token.empty());
  }

  SealedClient::Reply call(const std::string& path, Json body = Json::object()) {
    return client.call(path, body, token);
  }
  SealedClient::Reply registerDevice(const std::string& id) {
    return call("/devices/register", SealedClient::device(id));
  }
  SealedClient::Reply report(const std::string& device, Json up, Json down) {
    Json body = {{"bytes_up", up}, {"bytes_down", down}};
    body.update(SealedClient::device(device));
    return call("/usage/report", body);
  }
};

TEST_F(CommerceTest, CatalogueListsServersAndCompleteOutbounds) {
  auto servers = call("/servers", SealedClient::device("pc-1"));
  ASSERT_TRUE(servers.ok());
  ASSERT_EQ(servers.payload["servers"].size(), 2u);
  // The subscription server comes first, so a new user's default connection is one that connects.
  const Json& sub = servers.payload["servers"][0];
  EXPECT_EQ(sub["type"], "subscription");
  EXPECT_EQ(sub["country_code"], "");
  const Json& wg = servers.payload["servers"][1];
  EXPECT_EQ(wg["type"], "wireguard");
  EXPECT_EQ(wg["country_code"], "de");
  EXPECT_TRUE(wg["port"].is_number_integer());

  // Nodes carry credentials: only for a subscriber. Anyone else gets an empty list, not a refusal.
  Json ask = {{"server_id", "demo-sub"}};
  ask.update(SealedClient::device("pc-1"));
  auto none = call("/servers/nodes", ask);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.payload["nodes"], Json::array());
  fx.activateSubscription("kim@example.com", "standard", "monthly");
  auto nodes = call("/servers/nodes", ask);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.payload["nodes"].size(), 2u);
  const Json& ss = nodes.payload["nodes"][0];
  EXPECT_EQ(ss["protocol"], "shadowsocks");
  EXPECT_EQ(ss["outbound"]["protocol"], "shadowsocks");
  const Json& server = ss["outbound"]["settings"]["servers"][0];
  EXPECT_EQ(server["address"], "127.0.0.1");
  EXPECT_EQ(server["port"], 18388);
  EXPECT_EQ(server["method"], "aes-128-gcm");
  EXPECT_EQ(server["password"], fx.store().demoNodes()["nodes"][0]["password"]);
  const Json& vm = nodes.payload["nodes"][1]["outbound"];
  EXPECT_EQ(vm["settings"]["vnext"][0]["port"], 18389);
  EXPECT_TRUE(
      std::regex_match(vm["settings"]["vnext"][0]["users"][0]["id"].get<std::string>(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  ask["server_id"] = "no-such-server";
  EXPECT_EQ(call("/servers/nodes", ask).status, 404);
}

TEST_F(CommerceTest, WireGuardConfigIsRealAndStablePerDevice) {
  fx.activateSubscription("kim@example.com", "standard", "monthly");
  auto config = [&](const std::string& device, const std::string& server) {
    Json ask = {{"server_id", server}};
    ask.update(SealedClient::device(device));
    return call("/servers/config", ask);
  };
  auto a = config("pc-1", "demo-wg");
  ASSERT_TRUE(a.ok()) << a.payload.dump();
  EXPECT_EQ(a.payload["type"], "wireguard");
  EXPECT_EQ(a.payload["speed_mbps"], 100);
  EXPECT_EQ(a.payload["plan"], "Standard");
  EXPECT_EQ(a.payload["filename"].get<std::string>().substr(0, 9), "VedovOZI_");
  const std::string text = a.payload["config"];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("PrivateKey = ([A-Za-z0-9+/]{43}=)\n")));
  auto key = wire::base64Decode(m[1].str());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  for (const char* line : {"[Interface]\n", "Address = 10.66.", "DNS = ", "[Peer]\n",
                           "PublicKey = ", "Endpoint = 127.0.0.1:51820\n", "AllowedIPs = 0.0.0.0/0"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  EXPECT_EQ(config("pc-1", "demo-wg").payload["config"], text);
  std::string other = config("pc-2", "demo-wg").payload["config"];
  EXPECT_NE(other, text);
  auto address = [](const std::string& t) {
    std::smatch mm;
    std::regex_search(t, mm, std::regex("Address = ([0-9./]+)"));
    return mm[1].str();
  };
  EXPECT_NE(address(other), address(text));

  auto sub = config("pc-1", "demo-sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub.payload["type"], "subscription");
  EXPECT_EQ(sub.payload["speed_mbps"], 100);
  EXPECT_FALSE(sub.payload.contains("config"));
}

TEST_F(CommerceTest, PlansCarryThreePriceMaps) {
  auto plans = client.call("/plans");
  ASSERT_TRUE(plans.ok());
  ASSERT_EQ(plans.payload["plans"].size(), 3u);
  const Json& basic = plans.payload["plans"][0];
  EXPECT_EQ(basic["currency"], "EUR");
  EXPECT_DOUBLE_EQ(basic["prices"]["monthly"].get<double>(), 3.99);
  EXPECT_DOUBLE_EQ(basic["regular_prices"]["yearly"].get<double>(), 47.88);
  EXPECT_TRUE(basic["discount_percent"]["monthly"].is_null());
  EXPECT_EQ(basic["discount_percent"]["yearly"], 20);
  EXPECT_EQ(plans.payload["plans"][2]["speed_mbps"], 0);
}

TEST_F(CommerceTest, OneOpenRequestPerAccount) {
  auto first = call("/subscription/subscribe", {{"plan_id", "basic"}, {"period", "monthly"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.payload["subscription"]["status"], "pending");
  auto second = call("/subscription/subscribe", {{"plan_id", "premium"}, {"period", "yearly"}});
  ASSERT_TRUE(second.ok());
  auto me = call("/me");
  EXPECT_EQ(me.payload["pending_subscription"]["id"], second.payload["subscription"]["id"]);
  EXPECT_EQ(me.payload["pending_subscription"]["plan_name"], "Premium");
  EXPECT_TRUE(me.payload["subscription"].is_null());
  EXPECT_EQ(fx.store().listRequests().size(), 1u);

  EXPECT_EQ(call("/subscription/subscribe", {{"plan_id", "nope"}, {"period", "monthly"}}).status, 404);
  EXPECT_EQ(call("/subscription/subscribe", {{"plan_id", "basic"}, {"period", "weekly"}}).status, 400);
  // A refused request leaves the open one in place.
  EXPECT_EQ(call("/me").payload["pending_subscription"]["id"], second.payload["subscription"]["id"]);
}

TEST_F(CommerceTest, CheckoutPaysThroughTheLocalPage) {
  std::string sub = call("/subscription/subscribe", {{"plan_id", "basic"}, {"period", "halfyear"}})
                        .payload["subscription"]["id"];
  auto refused = call("/subscription/checkout", {{"subscription_id", sub}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.payload["error"], "payments_disabled");

  fx.setStripeEnabled(true);
  EXPECT_EQ(call("/me").payload["stripe_enabled"], true);
  auto checkout = call("/subscription/checkout", {{"subscription_id", sub}});
  ASSERT_TRUE(checkout.ok()) << checkout.payload.dump();
  EXPECT_DOUBLE_EQ(checkout.payload["amount"].get<double>(), 21.54);
  EXPECT_EQ(checkout.payload["currency"], "EUR");
  std::string url = checkout.payload["checkout_url"];
  std::string id = checkout.payload["payment_id"];
  EXPECT_EQ(url, fx.baseUrl() + "/pay/" + id);

  httplib::Client http(fx.baseUrl());
  auto pageBefore = http.Get(("/pay/" + id).c_str());
  ASSERT_TRUE(pageBefore);
  EXPECT_NE(pageBefore->body.find("Basic"), std::string::npos);
  EXPECT_NE(pageBefore->body.find("6 Months"), std::string::npos);
  EXPECT_NE(pageBefore->body.find("21.54 EUR"), std::string::npos);
  EXPECT_NE(pageBefore->body.find(">Pay</button>"), std::string::npos);

  auto paid = http.Post(("/pay/" + id).c_str(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 303);
  auto me = call("/me");
  ASSERT_TRUE(me.payload["subscription"].is_object());
  EXPECT_EQ(me.payload["subscription"]["id"], sub);
  EXPECT_EQ(me.payload["subscription"]["status"], "active");
  EXPECT_TRUE(me.payload["pending_subscription"].is_null());
  EXPECT_EQ(me.payload["data_usage"]["limit_gb"], 50);
  std::string starts = me.payload["subscription"]["starts_at"],
              expires = me.payload["subscription"]["expires_at"];
  EXPECT_EQ(expires.substr(11), starts.substr(11));
  EXPECT_NE(expires.substr(0, 7), starts.substr(0, 7));

  // Paying again changes nothing; checkout of an active subscription is refused.
  ASSERT_TRUE(http.Post(("/pay/" + id).c_str(), "", "application/x-www-form-urlencoded"));
  EXPECT_EQ(call("/me").payload["subscription"]["expires_at"], expires);
  EXPECT_EQ(call("/subscription/checkout", {{"subscription_id", sub}}).status, 409);
  EXPECT_EQ(http.Get("/pay/pay_unknown")->status, 404);
}

TEST_F(CommerceTest, ReplacedRequestCannotBePaid) {
  fx.setStripeEnabled(true);
  std::string old = call("/subscription/subscribe", {{"plan_id", "basic"}, {"period", "monthly"}})
                        .payload["subscription"]["id"];
  std::string id = call("/subscription/checkout", {{"subscription_id", old}}).payload["payment_id"];
  ASSERT_TRUE(call("/subscription/subscribe", {{"plan_id", "premium"}, {"period", "monthly"}}).ok());
  httplib::Client http(fx.baseUrl());
  ASSERT_TRUE(http.Post(("/pay/" + id).c_str(), "", "application/x-www-form-urlencoded"));
  EXPECT_TRUE(call("/me").payload["subscription"].is_null());
  EXPECT_NE(http.Get(("/pay/" + id).c_str())->body.find("no longer valid"), std::string::npos);
}

TEST_F(CommerceTest, DeviceLimitAndReRegistrationAfterRevoke) {
  auto none = registerDevice("pc-a");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.payload["error"], "no_subscription");

  fx.activateSubscription("kim@example.com", "basic", "monthly");  // one device
  ASSERT_TRUE(registerDevice("pc-a").ok());
  ASSERT_TRUE(registerDevice("pc-a").ok());  // refreshing is not a second device
  auto full = registerDevice("pc-b");
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.payload["error"], "device_limit");
  EXPECT_NE(full.payload["message"].get<std::string>().find("1 device"), std::string::npos);

  // A WireGuard configuration for another device is held to the same limit.
  Json wg = {{"server_id", "demo-wg"}};
  wg.update(SealedClient::device("pc-b"));
  EXPECT_EQ(call("/servers/config", wg).status, 403);
  EXPECT_TRUE(call("/servers/config", {{"server_id", "demo-wg"}, {"device_id", "pc-a"}}).ok());

  ASSERT_TRUE(call("/devices/revoke", {{"device_id", "pc-a"}}).ok());
  ASSERT_TRUE(registerDevice("pc-b").ok());
  EXPECT_EQ(registerDevice("pc-a").status, 403);  // revoked devices come back only within the limit

  // The device signed in on is listed too; it takes no slot before it connects.
  auto list = call("/devices/list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.payload["devices"].size(), 3u);
  EXPECT_EQ(list.payload["devices"][0]["device_id"], "kim-pc");
  EXPECT_EQ(list.payload["devices"][0]["is_active"], false);
  EXPECT_EQ(list.payload["devices"][1]["device_id"], "pc-a");
  EXPECT_EQ(list.payload["devices"][1]["is_active"], false);
  EXPECT_EQ(list.payload["devices"][2]["is_active"], true);
  EXPECT_TRUE(list.payload["devices"][2]["last_seen_at"].is_string());
  EXPECT_EQ(call("/me").payload["devices_used"], 1);
  EXPECT_EQ(call("/devices/revoke", {{"device_id", "never-seen"}}).status, 404);

  fx.cancelSubscription("kim@example.com");
  EXPECT_EQ(registerDevice("pc-b").status, 403);
}

TEST_F(CommerceTest, ConcurrentUsageReportsAddUpExactly) {
  fx.activateSubscription("kim@example.com", "premium", "monthly");
  ASSERT_TRUE(registerDevice("pc-1").ok());
  ASSERT_TRUE(registerDevice("pc-2").ok());
  constexpr int kThreads = 8, kReports = 40;
  std::atomic<std::int64_t> up{0}, down{0}, pc1{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned>(t));
      std::string device = t % 2 ? "pc-1" : "pc-2";
      for (int i = 0; i < kReports; ++i) {
        std::int64_t u = static_cast<std::int64_t>(rng() % 5000000),
                     d = static_cast<std::int64_t>(rng() % 50000000);
        if (report(device, u, d).ok()) {
          up += u;
          down += d;
          if (t % 2) pc1 += u + d;
        } else {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Usage total = fx.accountUsage("kim@example.com");
  EXPECT_EQ(total.up, up.load());
  EXPECT_EQ(total.down, down.load());
  EXPECT_EQ(fx.deviceUsage("kim@example.com", "pc-1").total(), pc1.load());
  EXPECT_EQ(
      fx.deviceUsage("kim@example.com", "pc-1").total() + fx.deviceUsage("kim@example.com", "pc-2").total(),
      total.total());
  EXPECT_EQ(call("/me").payload["data_usage"]["used_bytes"], total.total());
}

TEST_F(CommerceTest, BadUsageReportsChangeNothing) {
  fx.activateSubscription("kim@example.com", "basic", "monthly");
  ASSERT_TRUE(registerDevice("pc-1").ok());
  ASSERT_TRUE(report("pc-1", 100, 200).ok());
  struct Case {
    Json up, down;
  };
  for (const Case& c : {Case{-1, 10}, Case{10, -1}, Case{1.5, 10}, Case{10.0, 10}, Case{"10", 10},
                        Case{true, 10}, Case{nullptr, 10}, Case{10, Json::object()},
                        Case{std::uint64_t(1) << 63, 1}, Case{std::int64_t(2000000000000000), 1}}) {
    SCOPED_TRACE(c.up.dump() + " " + c.down.dump());
    auto r = report("pc-1", c.up, c.down);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.sealed);
    EXPECT_EQ(r.payload["error"], "invalid_request");
  }
  EXPECT_EQ(report("unknown-pc", 5, 5).status, 404);
  EXPECT_EQ(fx.accountUsage("kim@example.com").up, 100);
  EXPECT_EQ(fx.accountUsage("kim@example.com").down, 200);
  EXPECT_EQ(fx.deviceUsage("kim@example.com", "pc-1").total(), 300);
}

TEST_F(CommerceTest, OverLimitAndMonthlyReset) {
  fx.activateSubscription("kim@example.com", "basic", "yearly");  // 50 GB
  ASSERT_TRUE(registerDevice("pc-1").ok());
  ASSERT_TRUE(report("pc-1", 0, 50000000000LL).ok());
  auto me = call("/me");
  EXPECT_EQ(me.payload["data_usage"]["over_limit"], true);
  EXPECT_EQ(me.payload["data_usage"]["limit_gb"], 50);
  std::string resets = me.payload["data_usage"]["resets_at"];
  // Moving past the reset instant starts a new month at zero.
  fx.advanceClock(std::chrono::hours(24 * 32));
  token = client.call("/auth/login", {{"email", "kim@example.com"}, {"password", "kim-password"}})
              .payload["token"];
  auto later = call("/me");
  EXPECT_EQ(later.payload["data_usage"]["used_bytes"], 0);
  EXPECT_EQ(later.payload["data_usage"]["over_limit"], false);
  EXPECT_GT(later.payload["data_usage"]["resets_at"].get<std::string>(), resets);
}

TEST(BackendTime, CalendarHelpers) {
  using namespace vedovozi::backend;
  EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(isoUtc(nextMonthStart(1740787199)), "2025-03-01T00:00:00Z");  // 2025-02-28T23:59:59Z
  EXPECT_EQ(isoUtc(nextMonthStart(1733011200)), "2025-01-01T00:00:00Z");  // 2024-12-01
  EXPECT_EQ(isoUtc(addMonths(1706659200, 1)), "2024-02-29T00:00:00Z");    // 2024-01-31 + 1 month
  EXPECT_EQ(isoUtc(addMonths(1706659200, 12)), "2025-01-31T00:00:00Z");
  EXPECT_EQ(monthKey(1740787199), "2025-02");
}

// Revoking a device cuts it off: the sessions it signed in with end at once (everything its token
// could reach is refused), other devices' sessions stay.
TEST_F(CommerceTest, RevokedDeviceLosesItsSessions) {
  fx.activateSubscription("kim@example.com", "standard", "monthly");
  auto signIn = [&](const std::string& device) {
    Json body = {{"email", "kim@example.com"}, {"password", "kim-password"}};
    body.update(SealedClient::device(device));
    std::string t = client.call("/auth/login", body).payload["token"];
    EXPECT_TRUE(client.call("/devices/register", SealedClient::device(device), t).ok());
    return t;
  };
  std::string laptop = signIn("laptop"), desk = signIn("desk");
  std::string laptopAgain = signIn("laptop");
  Json usage = {{"bytes_up", 1}, {"bytes_down", 2}};
  usage.update(SealedClient::device("laptop"));
  ASSERT_TRUE(client.call("/usage/report", usage, laptop).ok());

  ASSERT_TRUE(client.call("/devices/revoke", {{"device_id", "laptop"}}, desk).ok());
  for (const std::string& t : {laptop, laptopAgain}) {
    EXPECT_EQ(client.call("/me", Json::object(), t).status, 401);
    EXPECT_EQ(client.call("/servers/nodes", {{"server_id", "demo-sub"}}, t).status, 401);
    EXPECT_EQ(client.call("/usage/report", usage, t).status, 401);
  }
  EXPECT_TRUE(client.call("/me", Json::object(), desk).ok());
  EXPECT_TRUE(call("/me").ok());  // a sign-in that named no device is not tied to one
  EXPECT_EQ(fx.accountUsage("kim@example.com").total(), 3);
}

// A revoked device's WireGuard addresses go back to the pool, and an account can add only so many
// new devices a day, so cycling through device ids cannot drain a server's addresses.
TEST_F(CommerceTest, RevokedDevicesFreeAddressesAndNewDevicesAreRationed) {
  BackendFixture small(BackendOptions{.seedDemo = true, .tune = [](backend::ServerOptions& o) {
                                        o.newDevicesPerDay =
                                            4;  // the device signed in on, then three configurations
                                      }});
  SealedClient c(small.baseUrl(), small.serverPublicKeyB64());
  small.createUser("lu@example.com", "lu-password", "Lu");
  small.activateSubscription("lu@example.com", "basic", "monthly");  // one device
  std::string t = c.call("/auth/login", {{"email", "lu@example.com"}, {"password", "lu-password"}}).payload["token"];
  auto config = [&](const std::string& device) {
    Json ask = {{"server_id", "demo-wg"}};
    ask.update(SealedClient::device(device));
    return c.call("/servers/config", ask, t);
  };
  auto address = [](const SealedClient::Reply& r) {
    std::smatch m;
    std::string text = r.payload.value("config", "");
    std::regex_search(text, m, std::regex("Address = ([0-9./]+)"));
    return m[1].str();
  };
  std::string first = address(config("wg-1"));
  EXPECT_EQ(first, "10.66.0.2/32");
  for (const char* next : {"wg-2", "wg-3"}) {
    ASSERT_TRUE(c.call("/devices/revoke", {{"device_id", next == std::string("wg-2") ? "wg-1" : "wg-2"}}, t).ok());
    auto r = config(next);
    ASSERT_TRUE(r.ok()) << r.payload.dump();
    EXPECT_EQ(address(r), first) << next;
  }
  ASSERT_TRUE(c.call("/devices/revoke", {{"device_id", "wg-3"}}, t).ok());
  auto rationed = config("wg-4");
  EXPECT_EQ(rationed.status, 429);
  EXPECT_EQ(rationed.payload["error"], "too_many_devices");
  EXPECT_TRUE(c.call("/devices/register", SealedClient::device("wg-3"), t).ok());  // not new: allowed
  ASSERT_TRUE(c.call("/devices/revoke", {{"device_id", "wg-3"}}, t).ok());
  small.advanceClock(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_TRUE(config("wg-4").ok());
}

}  // namespace
}  // namespace vedovozi::test
