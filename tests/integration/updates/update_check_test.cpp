// The update check: the version rule, the record's typing, and the whole request against the
// reference backend and against a loopback server that misbehaves.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/services/app_info.h"
#include "app/services/update_service.h"
#include "app/services/vpn_log.h"
#include "backend/updates.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_env.h"

#include <QElapsedTimer>

#include <filesystem>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {

void PrintTo(const UpdateInfo& u, std::ostream* os) {
  *os << "{available=" << u.updateAvailable << " mandatory=" << u.mandatory << " version=\""
      << u.version.toStdString() << "\" notes=\"" << u.notes.toStdString() << "\" url=\""
      << u.url.toStdString() << "\"}";
}

namespace {

using test::HttpAnswer;
using test::LoopbackHttp;

// The log's texts without time and level: "I update check: status=200".
QStringList logMessages() {
  QStringList out;
  for (const QString& line : VpnLog::lines()) {
    const qsizetype at = line.indexOf(QLatin1String("/[VedovOZI] "));
    out.append(line.mid(at - 1, 1) + QLatin1Char(' ') + line.mid(at + 12));
  }
  return out;
}

// ---- The version rule ----

struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(UpdateVersions, CompareTheFirstThreeNumericParts) {
  const VersionCase cases[] = {
      {"1.2", "1.2.0", 0},         // missing parts are zeros
      {"1.2.3.9", "1.2.3", 0},     // the fourth part is never compared
      {"1.2.3", "1.2.3.9", 0},     //
      {"2.0.0-beta", "1.9.9", 1},  // "0-beta" counts as 0
      {"1.10.0", "1.9.5", 1},      // numbers, not text
      {"1.9.5", "1.10.0", -1},     //
      {"v1.3.0", "1.2.0", -1},     // "v1" counts as 0
      {"", "0.0.1", -1},           // the empty text is one empty part
      {"", "", 0},                 //
      {"1..2", "1.0.2", 0},        // an empty middle part is 0
      {"+2.0.0", "1.0.0", 1},      // an optional sign
      {"-1.0.0", "0.0.0", -1},     //
      {"1.2.3rc1", "1.2.0", 0},    // no prefix of a part is used
      {" 1.2.0", "1.2.0", -1},     // a blank is not part of an integer
      {"0001.0.0", "1.0.0", 0},    // leading zeros are digits
      {"1.2.4", "1.2.3", 1},       //
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(UpdateInfo::_compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
        << c.a << " vs " << c.b;
    UpdateInfo offer;
    offer.version = QString::fromUtf8(c.a);
    EXPECT_EQ(offer.isActuallyNewer(QString::fromUtf8(c.b)), c.expected > 0) << c.a << " vs " << c.b;
  }
}

// ---- The record ----

struct RecordCase {
  const char* name;
  const char* json;
  std::optional<UpdateInfo> expected;  // none: TypeError
};

TEST(UpdateRecord, TypingRule) {
  const RecordCase cases[] = {
      {"Full",
       R"({"update_available":true,"mandatory":true,"latest":{"version":"2.0.0","version_code":7,"notes":"N",)"
       R"("url":"http://h/a.zip","size_bytes":10}})",
       UpdateInfo{true, true, QStringLiteral("2.0.0"), QStringLiteral("N"), QStringLiteral("http://h/a.zip"),
                  10}},
      {"NegativeSizeIsNotGiven", R"({"latest":{"size_bytes":-5}})", UpdateInfo{}},
      {"Empty", "{}", UpdateInfo{}},
      {"Nulls",
       R"({"update_available":null,"mandatory":null,"latest":{"version":null,"notes":null,"url":null,)"
       R"("version_code":null,"size_bytes":null}})",
       UpdateInfo{}},
      {"LatestNull", R"({"update_available":true,"latest":null})", UpdateInfo{true, false, {}, {}, {}}},
      {"LatestArray", R"({"latest":[]})", std::nullopt},
      {"MandatoryString", R"({"mandatory":"true"})", std::nullopt},
      {"AvailableNumber", R"({"update_available":1})", std::nullopt},
      {"VersionNumber", R"({"latest":{"version":2}})", std::nullopt},
      {"UrlObject", R"({"latest":{"url":{}}})", std::nullopt},
      {"SizeWithFraction", R"({"latest":{"size_bytes":1.5}})", std::nullopt},
      {"VersionCodeText", R"({"latest":{"version_code":"7"}})", std::nullopt},
      {"IntegralFloatIsNoInteger", R"({"latest":{"size_bytes":10.0}})", std::nullopt},
      {"UnknownMembersIgnored", R"({"extra":[1,2],"latest":{"other":{}}})", UpdateInfo{}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = Json::parse(c.json);
    if (c.expected) {
      EXPECT_EQ(UpdateInfo::fromJson(j), *c.expected);
    } else {
      EXPECT_THROW(UpdateInfo::fromJson(j), TypeError);
    }
  }
}

TEST(UpdateRecord, RequestUrlEncodesVersionAndBuildAsUriComponents) {
  EXPECT_EQ(
      UpdateService::_checkUrl(QStringLiteral("http://h:1"), QStringLiteral("1.2.12"), QStringLiteral("12")),
      QStringLiteral("http://h:1/api/v1/updates/check?platform=windows&version=1.2.12&build=12"));
  EXPECT_EQ(UpdateService::_encodeComponent(QStringLiteral("a-_.!~*'()Z9")), QStringLiteral("a-_.!~*'()Z9"));
  EXPECT_EQ(UpdateService::_encodeComponent(QStringLiteral("1 2&3=4/5?6#7+8%9")),
            QStringLiteral("1%202%263%3D4%2F5%3F6%237%2B8%259"));
  EXPECT_EQ(UpdateService::_encodeComponent(QStringLiteral("é€")), QStringLiteral("%C3%A9%E2%82%AC"));
}

// ---- The request ----

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnLog::resetForTests();
    UpdateService::resetEnvironmentForTests();
    AppInfo::setForTests(QStringLiteral("1.2.0"), QStringLiteral("12"));
  }
  void TearDown() override {
    UpdateService::resetEnvironmentForTests();
    AppInfo::setForTests(QStringLiteral("1.2.12"), QStringLiteral("12"));
  }

  void useBase(const QString& base) {
    UpdateService::environment().apiBase = [base] { return base; };
  }
  std::optional<UpdateInfo> check() { return test::await(UpdateService::check()); }
};

TEST_F(UpdateCheck, AgainstTheReferenceBackend) {
  test::BackendFixture backend;
  useBase(QString::fromStdString(backend.baseUrl()));

  // Nothing published yet.
  EXPECT_EQ(check(), UpdateInfo{});

  backend::generateUpdateKey(backend.dataDir());
  const QString archive = test::freshDir(QStringLiteral("check")) + QStringLiteral("/client.zip");
  test::writeFile(archive, QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
  backend::publishUpdate(backend.dataDir(), "1.3.0", archive.toStdString(), true, "Faster start");
  VpnLog::resetForTests();
  const std::optional<UpdateInfo> offer = check();
  ASSERT_TRUE(offer.has_value());
  EXPECT_TRUE(offer->updateAvailable);
  EXPECT_TRUE(offer->mandatory);
  EXPECT_EQ(offer->version, QStringLiteral("1.3.0"));
  EXPECT_EQ(offer->notes, QStringLiteral("Faster start"));
  EXPECT_EQ(offer->url, QString::fromStdString(backend.baseUrl()) +
                            QStringLiteral("/updates/files/vedovozi-1.3.0-1.zip"));
  const QStringList log = logMessages();
  ASSERT_EQ(log.size(), 3) << log.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(log[0], QStringLiteral("I update check: ") + QString::fromStdString(backend.baseUrl()) +
                        QStringLiteral("/api/v1/updates/check?platform=windows&version=1.2.0&build=12"));
  EXPECT_EQ(log[1], QStringLiteral("I update check: status=200"));
  EXPECT_TRUE(log[2].startsWith(QLatin1String("I update check: body={\"update_available\":true")));

  // A client already on that version is offered nothing by the backend itself.
  AppInfo::setForTests(QStringLiteral("1.3.0"), QStringLiteral("13"));
  const std::optional<UpdateInfo> current = check();
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->updateAvailable);
  EXPECT_FALSE(current->mandatory);
  EXPECT_EQ(current->version, QStringLiteral("1.3.0"));
}

struct AnswerCase {
  const char* name;
  int status;
  const char* contentType;
  QByteArray body;
  std::optional<UpdateInfo> expected;
  QStringList log;  // the expected log after the request line; "*" matches any one line
};

class UpdateCheckAnswers : public UpdateCheck, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdateCheckAnswers, GiveTheRecordOrNone) {
  const AnswerCase& c = GetParam();
  LoopbackHttp http;
  HttpAnswer a;
  a.status = c.status;
  if (c.contentType) a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(c.contentType)));
  a.body = c.body;
  http.on("/api/v1/updates/check", a);
  useBase(http.url(QString()));
  EXPECT_EQ(check(), c.expected);

  QStringList log = logMessages();
  ASSERT_FALSE(log.isEmpty());
  EXPECT_TRUE(log.takeFirst().startsWith(QLatin1String("I update check: http://127.0.0.1:")));
  ASSERT_EQ(log.size(), c.log.size()) << log.join(QLatin1Char('\n')).toStdString();
  for (qsizetype i = 0; i < log.size(); ++i) {
    if (c.log[i] != QLatin1String("*")) {
      EXPECT_EQ(log[i], c.log[i]);
    }
  }
}

const char* kJson = "application/json";
const QByteArray kNewer =
    R"({"update_available":true,"mandatory":false,"latest":{"version":"1.3.0","notes":"n","url":"http://u/a.zip"}})";
const UpdateInfo kNewerInfo{true, false, QStringLiteral("1.3.0"), QStringLiteral("n"),
                            QStringLiteral("http://u/a.zip")};

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckAnswers,
    ::testing::Values(
        AnswerCase{"Newer",
                   200,
                   kJson,
                   kNewer,
                   kNewerInfo,
                   {QStringLiteral("I update check: status=200"),
                    QStringLiteral("I update check: body=") + QString::fromUtf8(kNewer)}},
        AnswerCase{
            "SameVersionIsNeutralised",
            200,
            kJson,
            R"({"update_available":true,"mandatory":true,"latest":{"version":"1.2","notes":"n","url":"http://u/a.zip"}})",
            UpdateInfo{},
            {QStringLiteral("I update check: status=200"), QStringLiteral("*"),
             QStringLiteral("I update check: server says update available but version 1.2 is not newer than "
                            "1.2.0, ignoring")}},
        AnswerCase{
            "FourthPartIsNotNewer",
            200,
            kJson,
            R"({"update_available":true,"latest":{"version":"1.2.0.9","url":"http://u/a.zip"}})",
            UpdateInfo{},
            {QStringLiteral("I update check: status=200"), QStringLiteral("*"),
             QStringLiteral("I update check: server says update available but version 1.2.0.9 is not newer "
                            "than 1.2.0, ignoring")}},
        AnswerCase{
            "LatestMissingIsNeutralised",
            200,
            kJson,
            R"({"update_available":true})",
            UpdateInfo{},
            {QStringLiteral("I update check: status=200"), QStringLiteral("*"),
             QStringLiteral("I update check: server says update available but version  is not newer than "
                            "1.2.0, ignoring")}},
        AnswerCase{
            "NotAvailableButMandatoryPasses",
            200,
            kJson,
            R"({"update_available":false,"mandatory":true,"latest":{"version":"0.1","url":"http://u/a.zip"}})",
            UpdateInfo{false, true, QStringLiteral("0.1"), QString(), QStringLiteral("http://u/a.zip")},
            {QStringLiteral("I update check: status=200"), QStringLiteral("*")}},
        AnswerCase{"MandatoryWithoutUrlKeepsItsFields",
                   200,
                   kJson,
                   R"({"update_available":true,"mandatory":true,"latest":{"version":"2.0.0"}})",
                   UpdateInfo{true, true, QStringLiteral("2.0.0"), QString(), QString()},
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*")}},
        AnswerCase{
            "Status204", 204, nullptr, "", std::nullopt, {QStringLiteral("I update check: status=204")}},
        AnswerCase{
            "Status404", 404, kJson, kNewer, std::nullopt, {QStringLiteral("I update check: status=404")}},
        AnswerCase{
            "Status500", 500, kJson, kNewer, std::nullopt, {QStringLiteral("I update check: status=500")}},
        AnswerCase{
            "Array",
            200,
            kJson,
            "[1,2]",
            std::nullopt,
            {QStringLiteral("I update check: status=200"), QStringLiteral("I update check: body=[1,2]")}},
        AnswerCase{
            "Null",
            200,
            kJson,
            "null",
            std::nullopt,
            {QStringLiteral("I update check: status=200"), QStringLiteral("I update check: body=null")}},
        AnswerCase{"MandatoryAsText",
                   200,
                   kJson,
                   R"({"update_available":true,"mandatory":"yes"})",
                   std::nullopt,
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*"),
                    QStringLiteral("E update check failed"), QStringLiteral("*")}},
        AnswerCase{"SizeWithFraction",
                   200,
                   kJson,
                   R"({"latest":{"size_bytes":12.5}})",
                   std::nullopt,
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*"),
                    QStringLiteral("E update check failed"), QStringLiteral("*")}},
        AnswerCase{"NotJson",
                   200,
                   kJson,
                   "<html>",
                   std::nullopt,
                   {QStringLiteral("I update check: status=200"), QStringLiteral("E update check failed"),
                    QStringLiteral("*")}},
        // The charset rule: JSON without a charset is UTF-8, other types without one Latin-1.
        AnswerCase{"JsonIsUtf8",
                   200,
                   kJson,
                   "{\"latest\":{\"notes\":\"caf\xC3\xA9\"}}",
                   UpdateInfo{false, false, QString(), QStringLiteral("café"), QString()},
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*")}},
        AnswerCase{"TextIsLatin1",
                   200,
                   "text/plain",
                   "{\"latest\":{\"notes\":\"caf\xE9\"}}",
                   UpdateInfo{false, false, QString(), QStringLiteral("café"), QString()},
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*")}},
        AnswerCase{"NamedCharset",
                   200,
                   "application/json; charset=iso-8859-1",
                   "{\"latest\":{\"notes\":\"caf\xE9\"}}",
                   UpdateInfo{false, false, QString(), QStringLiteral("café"), QString()},
                   {QStringLiteral("I update check: status=200"), QStringLiteral("*")}},
        AnswerCase{"BadUtf8",
                   200,
                   kJson,
                   "{\"latest\":{\"notes\":\"caf\xE9\"}}",
                   std::nullopt,
                   {QStringLiteral("I update check: status=200"), QStringLiteral("E update check failed"),
                    QStringLiteral("*")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, SendsAPlainGetWithTheEncodedVersion) {
  LoopbackHttp http;
  http.on("/api/v1/updates/check", HttpAnswer{.body = "{}"});
  useBase(http.url(QString()));
  AppInfo::setForTests(QStringLiteral("1.2 beta/ü"), QStringLiteral("7&8"));
  check();
  ASSERT_EQ(http.requests().size(), 1);
  const test::HttpRequest& r = http.requests().first();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/updates/check?platform=windows&version=1.2%20beta%2F%C3%BC&build=7%268");
  // In the clear: none of the envelope's signing headers.
  for (const auto& [name, value] : r.headers)
    EXPECT_FALSE(name.toLower().startsWith("x-")) << name.toStdString();
}

TEST_F(UpdateCheck, AServerThatNeverAnswersGivesNoneAfterEightSeconds) {
  LoopbackHttp http;
  http.on("/api/v1/updates/check", HttpAnswer{.silent = true});
  useBase(http.url(QString()));
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_GE(clock.elapsed(), 8000);
  const QStringList log = logMessages();
  ASSERT_EQ(log.size(), 3) << log.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(log[1], QStringLiteral("E update check failed"));
}

TEST_F(UpdateCheck, TheLimitCoversTheBodyToo) {
  // Status and headers at once, then a body that trickles in for longer than the limit.
  LoopbackHttp http;
  HttpAnswer slow{.body = QByteArray(400, ' ') + "{}", .chunkSize = 1};
  http.on("/api/v1/updates/check", slow);
  useBase(http.url(QString()));
  UpdateService::environment().checkTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(logMessages().contains(QStringLiteral("E update check failed")));
}

TEST_F(UpdateCheck, FollowsFiveRedirectsButNotSix) {
  LoopbackHttp http;
  for (int i = 1; i <= 6; ++i) {
    const QByteArray next = i == 1 ? "/api/v1/updates/check" : "/hop" + QByteArray::number(i - 1);
    http.on("/hop" + QByteArray::number(i), HttpAnswer{.status = 302, .headers = {{"Location", next}}});
  }
  http.on("/api/v1/updates/check",
          HttpAnswer{.headers = {{"Content-Type", "application/json"}}, .body = kNewer});

  // The base answers the check with a redirect to the chain: front -> hopN-1 -> ... -> hop1 -> check.
  for (const auto& [hops, expected] :
       std::vector<std::pair<int, std::optional<UpdateInfo>>>{{5, kNewerInfo}, {6, std::nullopt}}) {
    LoopbackHttp front;
    const QString first = QStringLiteral("/hop%1").arg(hops - 1);
    front.on("/api/v1/updates/check",
             HttpAnswer{.status = 302, .headers = {{"Location", http.url(first).toUtf8()}}});
    useBase(front.url(QString()));
    VpnLog::resetForTests();
    EXPECT_EQ(check(), expected) << hops << " redirects";
  }
}

}  // namespace
}  // namespace vedovozi
