// The backend records: the typing rule (required, defaults for absent or null, wrong types refused)
// and the texts derived from them.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/models.h"
#include "app/services/crypto_service.h"

#include <functional>

namespace vedovozi {
namespace {

// The texts passed here are well-formed JSON, so a TypeError seen by a test comes from the record
// reader and not from parsing.
Json parse(const char* text) {
  return Json::parse(text);
}

// Every record reader refuses the same kinds of wrong input.
struct Refusal {
  // Printed when the case fails, since a callable cannot show which input it reads.
  const char* name;
  // The read is wrapped in a callable so that it runs inside EXPECT_THROW. Called directly in the
  // table, it would throw while the list is still being built.
  std::function<void()> read;
};

// EXPECT_THROW does not stop the test, so one reader that accepts bad input does not hide the
// results of the rows after it. An exception of an unrelated type fails the row as well.
void expectAllRefused(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) EXPECT_THROW(c.read(), TypeError) << c.name;
}

// Each text breaks the rule in one place and carries the other required members, so the refusal
// can only come from that place. The form of a number counts, not just its value: 10.0 is refused
// for a data limit although it equals 10. The port 18446744073709551615 is 2^64 - 1, too large for
// a signed 64-bit integer, and the discount 1e300 is a valid number that fits no integer once its
// fraction is cut.
TEST(TypingRule, WrongShapesAreRefused) {
  expectAllRefused({
      {"user without id", [] { UserProfile::fromJson(parse(R"({"email":"a@b"})")); }},
      {"user id null", [] { UserProfile::fromJson(parse(R"({"id":null})")); }},
      {"user id a number", [] { UserProfile::fromJson(parse(R"({"id":5})")); }},
      {"user email a number", [] { UserProfile::fromJson(parse(R"({"id":"u","email":5})")); }},
      {"user created_at a number", [] { UserProfile::fromJson(parse(R"({"id":"u","created_at":1})")); }},
      {"user is an array", [] { UserProfile::fromJson(parse("[]")); }},
      {"subscription data limit 10.0",
       [] { SubscriptionInfo::fromJson(parse(R"({"id":"s","data_limit_gb":10.0})")); }},
      {"subscription speed a text",
       [] { SubscriptionInfo::fromJson(parse(R"({"id":"s","speed_mbps":"100"})")); }},
      {"subscription status a number", [] { SubscriptionInfo::fromJson(parse(R"({"id":"s","status":1})")); }},
      {"subscription device limit true",
       [] { SubscriptionInfo::fromJson(parse(R"({"id":"s","device_limit":true})")); }},
      {"subscription plan name an object",
       [] { SubscriptionInfo::fromJson(parse(R"({"id":"s","plan_name":{}})")); }},
      {"device without id", [] { DeviceModel::fromJson(parse(R"({"device_id":"d"})")); }},
      {"device is_active a number", [] { DeviceModel::fromJson(parse(R"({"id":"1","is_active":1})")); }},
      {"server without name", [] { ServerModel::fromJson(parse(R"({"id":"s"})")); }},
      {"server port 443.0", [] { ServerModel::fromJson(parse(R"({"id":"s","name":"n","port":443.0})")); }},
      {"server port a text", [] { ServerModel::fromJson(parse(R"({"id":"s","name":"n","port":"443"})")); }},
      {"server port beyond 64 bits",
       [] { ServerModel::fromJson(parse(R"({"id":"s","name":"n","port":18446744073709551615})")); }},
      {"server source_url a number",
       [] { ServerModel::fromJson(parse(R"({"id":"s","name":"n","source_url":1})")); }},
      {"node outbound an array", [] { VpnNode::fromJson(parse(R"({"outbound":[]})")); }},
      {"node protocol a number", [] { VpnNode::fromJson(parse(R"({"protocol":1})")); }},
      {"node is a text", [] { VpnNode::fromJson(parse(R"("node")")); }},
      {"plan without id", [] { PlanModel::fromJson(parse(R"({"name":"p"})")); }},
      {"plan price a text",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","prices":{"monthly":"5"}})")); }},
      {"plan price null",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","prices":{"monthly":null}})")); }},
      {"plan prices an array", [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","prices":[5]})")); }},
      {"plan regular price a bool",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","regular_prices":{"yearly":true}})")); }},
      {"plan discount a text",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","discount_percent":{"yearly":"10"}})")); }},
      {"plan discount out of range",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","discount_percent":{"yearly":1e300}})")); }},
      {"plan speed 100.0", [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","speed_mbps":100.0})")); }},
      {"plan currency a number",
       [] { PlanModel::fromJson(parse(R"({"id":"p","name":"p","currency":978})")); }},
  });
}

// Every member of every record, also those that are read and not kept: a value of its type is
// accepted, null and absence take the default (or fail a required member), and each wrong type
// fails the whole record.
TEST(TypingRule, EveryMemberOfEveryRecord) {
  // The kind picks the sample values for a member. RequiredText differs from the others in the
  // loop below, where null and absence must fail. The OrNothing kinds run through the same checks
  // as their plain forms, because this test looks only at whether a read throws; which default
  // results is checked in NullAndAbsentTakeTheDefaults.
  enum class Kind {
    RequiredText,
    Text,
    TextOrNothing,
    Integer,
    IntegerOrNothing,
    Boolean,
    Object,
    Prices,
    Discounts
  };
  // The name is the JSON key, not the C++ field: it is used to set and erase the member in the
  // test object.
  struct Member {
    const char* name;
    Kind kind;
  };
  // One reader together with the members it takes. A new record type needs a row here and no
  // change to the loop.
  struct Record {
    const char* name;
    const char* base;  // the smallest valid record
    // The record that was read is thrown away, since only success or TypeError matters here. Kept
    // values are compared in FullRecordsKeepTheirValues.
    std::function<void(const Json&)> read;
    std::vector<Member> members;
  };
  // Nothing compares these lists with the readers, so a member added to a record is covered only
  // once it has a row here. The base must hold all RequiredText members of its record, which is
  // why ServerModel and PlanModel start with a name as well as an id.
  const std::vector<Record> records = {
      {"UserProfile",
       R"({"id":"u"})",
       [](const Json& j) { UserProfile::fromJson(j); },
       {{"id", Kind::RequiredText},
        {"email", Kind::Text},
        {"full_name", Kind::Text},
        {"created_at", Kind::TextOrNothing}}},
      {"SubscriptionInfo",
       R"({"id":"s"})",
       [](const Json& j) { SubscriptionInfo::fromJson(j); },
       {{"id", Kind::RequiredText},
        {"plan_name", Kind::TextOrNothing},
        {"period", Kind::Text},
        {"status", Kind::Text},
        {"speed_mbps", Kind::IntegerOrNothing},
        {"data_limit_gb", Kind::Integer},
        {"device_limit", Kind::IntegerOrNothing},
        {"starts_at", Kind::TextOrNothing},
        {"expires_at", Kind::TextOrNothing}}},
      {"DeviceModel",
       R"({"id":"1"})",
       [](const Json& j) { DeviceModel::fromJson(j); },
       {{"id", Kind::RequiredText},
        {"device_id", Kind::Text},
        {"name", Kind::Text},
        {"platform", Kind::Text},
        {"is_active", Kind::Boolean},
        {"last_seen_at", Kind::TextOrNothing}}},
      {"ServerModel",
       R"({"id":"s","name":"n"})",
       [](const Json& j) { ServerModel::fromJson(j); },
       {{"id", Kind::RequiredText},
        {"name", Kind::RequiredText},
        {"country", Kind::Text},
        {"country_code", Kind::Text},
        {"type", Kind::Text},
        {"source_url", Kind::Text},
        {"host", Kind::Text},
        {"port", Kind::Integer}}},
      {"VpnNode",
       R"({})",
       [](const Json& j) { VpnNode::fromJson(j); },
       {{"name", Kind::Text}, {"protocol", Kind::Text}, {"outbound", Kind::Object}}},
      {"PlanModel",
       R"({"id":"p","name":"n"})",
       [](const Json& j) { PlanModel::fromJson(j); },
       {{"id", Kind::RequiredText},
        {"name", Kind::RequiredText},
        {"description", Kind::Text},
        {"speed_mbps", Kind::Integer},
        {"data_limit_gb", Kind::Integer},
        {"device_limit", Kind::Integer},
        {"prices", Kind::Prices},
        {"regular_prices", Kind::Prices},
        {"discount_percent", Kind::Discounts},
        {"currency", Kind::Text}}},
  };
  // Returns one value that a member of the kind must accept. The samples are also odd on purpose
  // of the rule: the text "x" has to pass for dates such as expires_at, so readers check the type
  // and not the content.
  auto good = [](Kind k) -> Json {
    switch (k) {
      case Kind::RequiredText:
      case Kind::Text:
      case Kind::TextOrNothing:
        return "x";
      case Kind::Integer:
      case Kind::IntegerOrNothing:
        // A negative number has to pass for every integer member, even a port, because the typing
        // rule sets no lower limit.
        return -7;
      case Kind::Boolean:
        return false;
      case Kind::Object:
        return parse(R"({"k":[1]})");
      case Kind::Prices:
        // A price may be written as a whole number or with a fraction, so 5 and 4.5 stand side by
        // side.
        return parse(R"({"monthly":5,"yearly":4.5})");
      case Kind::Discounts:
        // Unlike a price, a single discount may be null, and 12.9 is accepted although the record
        // keeps whole numbers.
        return parse(R"({"monthly":null,"yearly":12.9,"halfyear":3})");
    }
    // Not reached for the kinds above, as each case returns; it gives the lambda a result on the
    // path after the switch.
    return {};
  };
  // Returns values of the other JSON types for a kind. Null is not among the plain samples because
  // the loop tests it separately, with a result that depends on whether the member is required.
  auto wrong = [](Kind k) -> std::vector<Json> {
    switch (k) {
      case Kind::RequiredText:
      case Kind::Text:
      case Kind::TextOrNothing:
        return {5, 1.5, true, Json::object(), Json::array()};
      case Kind::Integer:
      case Kind::IntegerOrNothing:
        // 10.0 is stored as a floating-point number, so it is a wrong type here even though no
        // digits would be lost.
        return {10.0, "10", true, Json::object(), Json::array()};
      case Kind::Boolean:
        // Neither 1 nor the text "true" may be converted to a boolean.
        return {1, "true", Json::object()};
      case Kind::Object:
        return {Json::array(), "{}", 1};
      case Kind::Prices:
        // The first two samples are wrong as a whole; the others are proper objects with one bad
        // entry, which must fail the record too instead of being skipped.
        return {Json::array(), "x", parse(R"({"monthly":"5"})"), parse(R"({"monthly":true})"),
                parse(R"({"monthly":null})")};
      case Kind::Discounts:
        // A null entry is missing here, in contrast to the prices above, because a discount of
        // null is valid.
        return {Json::array(), "x", parse(R"({"yearly":"5"})"), parse(R"({"yearly":true})"),
                parse(R"({"yearly":[]})")};
    }
    return {};
  };
  // For each member the loop tries a good value, then null, then absence, then each wrong type,
  // always against an otherwise valid record. The order matters for j, which is reused and changed
  // in place.
  for (const Record& r : records) {
    const Json base = parse(r.base);
    // The base is checked alone first. If it were refused by itself, the EXPECT_THROW checks below
    // would pass for the wrong reason.
    EXPECT_NO_THROW(r.read(base)) << r.name;
    for (const Member& m : r.members) {
      // Names the member in failure messages, for example "ServerModel.port".
      const std::string where = std::string(r.name) + "." + m.name;
      // Works on a copy, so a change to one member cannot leak into the checks of the next.
      Json j = base;
      j[m.name] = good(m.kind);
      EXPECT_NO_THROW(r.read(j)) << where << " = " << j[m.name].dump();
      // Assigning nullptr keeps the key with a JSON null, while erase below removes the key
      // itself. A reader could treat the two differently, so both are tried.
      j[m.name] = nullptr;
      Json absent = base;
      // For an optional member the key is not in the base and erase changes nothing; for a
      // required one it takes away the value the base supplied.
      absent.erase(m.name);
      if (m.kind == Kind::RequiredText) {
        EXPECT_THROW(r.read(j), TypeError) << where << " null";
        EXPECT_THROW(r.read(absent), TypeError) << where << " absent";
      } else {
        EXPECT_NO_THROW(r.read(j)) << where << " null";
        EXPECT_NO_THROW(r.read(absent)) << where << " absent";
      }
      // Each pass overwrites the same member, so the null or wrong value of the previous pass does
      // not remain.
      for (const Json& bad : wrong(m.kind)) {
        j[m.name] = bad;
        EXPECT_THROW(r.read(j), TypeError) << where << " = " << bad.dump();
      }
    }
    // These texts parse without error but hold no object at the top, so the reader itself has to
    // refuse them.
    for (const char* notAnObject : {"[]", "\"x\"", "null", "1"})
      EXPECT_THROW(r.read(parse(notAnObject)), TypeError) << r.name << " from " << notAnObject;
  }
}

// Each record is read once with its optional members left out and once with them set to null, and
// the same expectations run on both. That shows the two spellings cannot be told apart in the
// result.
TEST(TypingRule, NullAndAbsentTakeTheDefaults) {
  for (const char* text : {R"({"id":"s"})",
                           R"({"id":"s","plan_name":null,"period":null,"status":null,"speed_mbps":null,
                               "data_limit_gb":null,"device_limit":null,"starts_at":null,"expires_at":null})"}) {
    const SubscriptionInfo s = SubscriptionInfo::fromJson(parse(text));
    EXPECT_EQ(s.id, QStringLiteral("s"));
    EXPECT_FALSE(s.planName);
    // QString() compares equal to any empty text, so this does not tell a null string from an
    // empty one.
    EXPECT_EQ(s.period, QString());
    // A missing speed stays an empty optional, whereas a missing data limit becomes 0. The labels
    // later show both as unlimited.
    EXPECT_FALSE(s.speedMbps);
    EXPECT_EQ(s.dataLimitGb, 0);
    EXPECT_FALSE(s.deviceLimit);
    EXPECT_FALSE(s.startsAt);
    EXPECT_FALSE(s.expiresAt);
  }
  for (const char* text : {R"({"id":"1"})", R"({"id":"1","device_id":null,"name":null,"platform":null,
                                               "is_active":null,"last_seen_at":null})"}) {
    const DeviceModel d = DeviceModel::fromJson(parse(text));
    EXPECT_EQ(d.deviceId, QString());
    EXPECT_EQ(d.name, QString());
    EXPECT_EQ(d.platform, QString());
    EXPECT_TRUE(d.isActive);  // a device without "is_active" counts as active
    EXPECT_FALSE(d.lastSeenAt);
  }
  // Here a null type falls back to "wireguard" rather than to an empty text, and isSubscription
  // follows from that default.
  const ServerModel s = ServerModel::fromJson(parse(R"({"id":"s","name":"n","type":null,"port":null})"));
  EXPECT_EQ(s.type, QStringLiteral("wireguard"));
  EXPECT_FALSE(s.isSubscription());
  EXPECT_EQ(s.port, 0);
  // A null map is read as an empty one, although a null price inside a map would fail the record.
  const PlanModel p = PlanModel::fromJson(parse(R"({"id":"p","name":"n","prices":null,"currency":null})"));
  EXPECT_TRUE(p.prices.isEmpty());
  EXPECT_EQ(p.currency, QStringLiteral("EUR"));
}

// The values differ from the defaults, so a reader that ignored a member would be noticed.
TEST(TypingRule, FullRecordsKeepTheirValues) {
  const SubscriptionInfo s =
      SubscriptionInfo::fromJson(parse(R"({"id":"s1","plan_name":"Pro","period":"yearly",
      "status":"active","speed_mbps":100,"data_limit_gb":50,"device_limit":3,
      "starts_at":"2024-01-01T00:00:00Z","expires_at":"2025-01-01T00:00:00Z"})"));
  // planName is optional. Comparing it with a plain value passes only if it is set and equal, so
  // no separate check for presence is needed.
  EXPECT_EQ(s.planName, QStringLiteral("Pro"));
  EXPECT_EQ(s.speedMbps, 100);
  EXPECT_EQ(s.deviceLimit, 3);
  EXPECT_EQ(s.startsAt, QStringLiteral("2024-01-01T00:00:00Z"));
  EXPECT_EQ(s.expiresAt, QStringLiteral("2025-01-01T00:00:00Z"));

  const UserProfile u = UserProfile::fromJson(parse(R"({"id":"u","email":"a@b.c","full_name":"Ada Ł",
      "created_at":"2024"})"));
  EXPECT_EQ(u.email, QStringLiteral("a@b.c"));
  // The last letter is outside ASCII and shows that the UTF-8 bytes of the JSON text reach the
  // QString intact.
  EXPECT_EQ(u.fullName, QStringLiteral("Ada Ł"));

  const DeviceModel d =
      DeviceModel::fromJson(parse(R"({"id":"7","device_id":"dev","name":"PC","platform":"windows",
      "is_active":false,"last_seen_at":"2024-05-01T10:00:00Z"})"));
  EXPECT_EQ(d.deviceId, QStringLiteral("dev"));
  // The default is true, so only a value that was really read can give false.
  EXPECT_FALSE(d.isActive);
  EXPECT_EQ(d.lastSeenAt, QStringLiteral("2024-05-01T10:00:00Z"));

  const ServerModel srv = ServerModel::fromJson(parse(R"({"id":"s","name":"Frankfurt","country":"Germany",
      "country_code":"DE","type":"subscription","source_url":"https://x","host":"h.example","port":443})"));
  EXPECT_EQ(srv.country, QStringLiteral("Germany"));
  EXPECT_TRUE(srv.isSubscription());
  EXPECT_EQ(srv.host, QStringLiteral("h.example"));
  EXPECT_EQ(srv.port, 443);
}

// A data limit of 0 and a missing one both mean "Unlimited data", while 50 gives "50 GB/mo". For
// the speed null, 0 and absence all give "Unlimited". A period that is not known, such as
// "weekly", is shown as it came, and an absent one gives an empty label.
TEST(SubscriptionLabels, Table) {
  struct Case {
    const char* json;
    const char* data;
    const char* speed;
    const char* period;
  };
  const Case cases[] = {
      {R"({"id":"s","data_limit_gb":0,"speed_mbps":null,"period":"halfyear"})", "Unlimited data", "Unlimited",
       "6 Months"},
      {R"({"id":"s","data_limit_gb":50,"speed_mbps":0,"period":"monthly"})", "50 GB/mo", "Unlimited",
       "Monthly"},
      {R"({"id":"s","speed_mbps":100,"period":"yearly"})", "Unlimited data", "100 Mbps", "Year"},
      {R"({"id":"s","period":"weekly"})", "Unlimited data", "Unlimited", "weekly"},
      {R"({"id":"s","period":"Monthly"})", "Unlimited data", "Unlimited", "Monthly"},
      {R"({"id":"s"})", "Unlimited data", "Unlimited", ""},
  };
  for (const auto& c : cases) {
    const SubscriptionInfo s = SubscriptionInfo::fromJson(parse(c.json));
    EXPECT_EQ(s.dataLabel(), QString::fromUtf8(c.data)) << c.json;
    EXPECT_EQ(s.speedLabel(), QString::fromUtf8(c.speed)) << c.json;
    EXPECT_EQ(s.periodLabel(), QString::fromUtf8(c.period)) << c.json;
  }
}

// Each letter of the code becomes a regional indicator symbol counted from U+1F1E6 for A: D is 3
// further, U+1F1E9, and E is 4 further, U+1F1EA. The AZ row covers both ends of the range, and
// lower case gives the same flag. A code takes precedence over the type, as the "us" row shows;
// without one, a subscription gets U+1F517 and the other types U+1F30D.
TEST(ServerFlag, Table) {
  struct Case {
    const char* json;
    // Held as UTF-32 because these symbols lie beyond U+FFFF. In a QString each takes two code
    // units, which fromStdU32String produces.
    std::u32string flag;
  };
  const Case cases[] = {
      {R"({"id":"1","name":"n","country_code":"de"})", U"\U0001F1E9\U0001F1EA"},
      {R"({"id":"1","name":"n","country_code":"DE"})", U"\U0001F1E9\U0001F1EA"},
      {R"({"id":"1","name":"n","country_code":"us","type":"subscription"})", U"\U0001F1FA\U0001F1F8"},
      {R"({"id":"1","name":"n","country_code":"AZ"})", U"\U0001F1E6\U0001F1FF"},
      {R"({"id":"1","name":"n"})", U"\U0001F30D"},
      {R"({"id":"1","name":"n","country_code":""})", U"\U0001F30D"},
      {R"({"id":"1","name":"n","country_code":null,"type":"wireguard"})", U"\U0001F30D"},
      {R"({"id":"1","name":"n","country_code":"","type":"subscription"})", U"\U0001F517"},
      {R"({"id":"1","name":"n","type":"other"})", U"\U0001F30D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerModel::fromJson(parse(c.json)).flag(), QString::fromStdU32String(c.flag)) << c.json;
}

TEST(VpnNodeRecord, OutboundAndProtocolLabels) {
  // Null and absence both give an empty object, so code using outbound finds an object in either
  // case.
  EXPECT_EQ(VpnNode::fromJson(parse(R"({"outbound":null})")).outbound, Json::object());
  EXPECT_EQ(VpnNode::fromJson(parse(R"({})")).outbound, Json::object());
  const VpnNode n = VpnNode::fromJson(parse(R"({"name":"A","protocol":"vless",
      "outbound":{"protocol":"vless","settings":{"vnext":[{"address":"h","port":1}]},"tag":"proxy"}})"));
  EXPECT_EQ(n.name, QStringLiteral("A"));
  // Comparing the whole text shows that nested objects and arrays are carried over unchanged and
  // written without blanks.
  EXPECT_EQ(compactJson(n.outbound),
            R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1}]},"tag":"proxy"})");

  // The known names are matched with their exact case. "Vmess" is therefore not "vmess" and takes
  // the general path, which turns the name into upper case, as it does for "hysteria2". An empty
  // protocol stays empty.
  const std::pair<const char*, const char*> labels[] = {
      {"shadowsocks", "SS"},      {"vmess", "VMess"}, {"vless", "VLESS"}, {"trojan", "Trojan"},
      {"hysteria2", "HYSTERIA2"}, {"Vmess", "VMESS"}, {"", ""},
  };
  for (const auto& [protocol, label] : labels) {
    // The protocol is set directly on a default node, so the label is tested without going through
    // the JSON reader.
    VpnNode node;
    node.protocol = QString::fromUtf8(protocol);
    EXPECT_EQ(node.protocolLabel(), QString::fromUtf8(label)) << protocol;
  }
}

TEST(PlanRecord, MapsAndDiscounts) {
  const PlanModel p = PlanModel::fromJson(parse(R"({"id":"p","name":"Basic","description":"d",
      "speed_mbps":100,"data_limit_gb":50,"device_limit":3,
      "prices":{"monthly":5,"yearly":49.9,"weird":0},
      "regular_prices":{"yearly":60},
      "discount_percent":{"yearly":12.9,"monthly":null,"halfyear":-3.7,"weekly":20},
      "currency":"USD"})"));
  EXPECT_DOUBLE_EQ(p.prices.value(QStringLiteral("monthly")), 5.0);
  EXPECT_DOUBLE_EQ(p.prices.value(QStringLiteral("yearly")), 49.9);
  EXPECT_TRUE(p.prices.contains(QStringLiteral("weird")));  // keys are kept whatever they are
  EXPECT_DOUBLE_EQ(p.regularPrices.value(QStringLiteral("yearly")), 60.0);
  // The fraction is cut off, not rounded: 12.9 becomes 12, where rounding would give 13.
  EXPECT_EQ(p.discountPercent.value(QStringLiteral("yearly")), 12);
  // This check has to come first. value() returns an empty optional for a missing key too, so the
  // next comparison alone could not show that the null entry was kept.
  ASSERT_TRUE(p.discountPercent.contains(QStringLiteral("monthly")));
  EXPECT_EQ(p.discountPercent.value(QStringLiteral("monthly")), std::nullopt);  // null kept as nothing
  EXPECT_EQ(p.discountPercent.value(QStringLiteral("halfyear")), -3);           // toward zero
  EXPECT_EQ(p.discountPercent.value(QStringLiteral("weekly")), 20);
  EXPECT_EQ(p.currency, QStringLiteral("USD"));
  EXPECT_EQ(p.speedLabel(), QStringLiteral("100 Mbps"));
  EXPECT_EQ(p.dataLabel(), QStringLiteral("50 GB/mo"));

  // Only an entry with a positive number counts here: 12 and 20 do, while the null for monthly,
  // the -3 for halfyear and a key not in the map do not.
  const std::pair<const char*, bool> discounts[] = {
      {"yearly", true}, {"weekly", true}, {"monthly", false}, {"halfyear", false}, {"never-listed", false}};
  for (const auto& [period, expected] : discounts)
    EXPECT_EQ(p.hasDiscount(QString::fromUtf8(period)), expected) << period;
}

// A plan with only its required members. Its text for no speed limit is "Unlimited speed", not the
// shorter "Unlimited" that SubscriptionInfo uses, so the two labels cannot be swapped.
TEST(PlanRecord, UnlimitedLabelsAndEmptyMaps) {
  const PlanModel p = PlanModel::fromJson(parse(R"({"id":"p","name":"Free"})"));
  EXPECT_EQ(p.speedLabel(), QStringLiteral("Unlimited speed"));
  EXPECT_EQ(p.dataLabel(), QStringLiteral("Unlimited data"));
  EXPECT_TRUE(p.prices.isEmpty());
  EXPECT_TRUE(p.regularPrices.isEmpty());
  EXPECT_TRUE(p.discountPercent.isEmpty());
  EXPECT_FALSE(p.hasDiscount(QStringLiteral("monthly")));
  EXPECT_EQ(p.currency, QStringLiteral("EUR"));
}

// One object with a member of each type serves all readers. The require functions fail on null and
// absence, the Or functions return the fallback for null, and the opt functions return nothing for
// it.
TEST(JsonReaders, RequireAndOptional) {
  const Json j = parse(R"({"i":10,"f":10.0,"neg":-4,"s":"x","b":false,"n":null,"o":{},"a":[]})");
  EXPECT_EQ(json::requireInt(j, "i"), 10);
  EXPECT_EQ(json::requireInt(j, "neg"), -4);
  // requireInt refuses 10.0, while requireNumber below accepts both 10 and 10.0.
  EXPECT_THROW(json::requireInt(j, "f"), TypeError);
  EXPECT_THROW(json::requireInt(j, "n"), TypeError);
  EXPECT_THROW(json::requireInt(j, "missing"), TypeError);
  EXPECT_EQ(json::intOr(j, "n", 7), 7);
  // The fallback stands in for a missing value only. A value of the wrong type still throws, so it
  // does not silently turn into 7.
  EXPECT_THROW(json::intOr(j, "s", 7), TypeError);
  EXPECT_DOUBLE_EQ(json::requireNumber(j, "i"), 10.0);
  EXPECT_DOUBLE_EQ(json::requireNumber(j, "f"), 10.0);
  EXPECT_THROW(json::requireNumber(j, "s"), TypeError);
  // The fallback is true, so false proves that the stored value was used.
  EXPECT_FALSE(json::boolOr(j, "b", true));
  EXPECT_THROW(json::boolOr(j, "i", true), TypeError);
  EXPECT_EQ(json::optString(j, "n"), std::nullopt);
  EXPECT_THROW(json::optString(j, "i"), TypeError);
  EXPECT_THROW(json::requireArray(j, "o"), TypeError);
  EXPECT_THROW(json::requireObject(j, "a"), TypeError);
  EXPECT_EQ(json::optObject(j, "n"), std::nullopt);
  EXPECT_THROW(json::optObject(j, "a"), TypeError);
  EXPECT_THROW(json::stringOr(Json::array(), "s", {}), TypeError);  // the parent must be an object
}

// These are the same captions that periodLabel gives for a subscription. A period without a
// caption of its own is returned unchanged, and so is an empty one.
TEST(PeriodCaption, Table) {
  const std::pair<const char*, const char*> cases[] = {{"monthly", "Monthly"},
                                                       {"halfyear", "6 Months"},
                                                       {"yearly", "Year"},
                                                       {"quarterly", "quarterly"},
                                                       {"", ""}};
  for (const auto& [period, caption] : cases)
    EXPECT_EQ(periodCaption(QString::fromUtf8(period)), QString::fromUtf8(caption)) << period;
}

}  // namespace
}  // namespace vedovozi
