// Registration, sign-in, reset, sessions and the account overview, over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/server.h"
#include "backend/store.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/sealed_client.h"

namespace vedovozi::test {
namespace {

using Json = SealedClient::Json;

// Drives a running backend through sealed HTTP calls and checks both the replies and what is left
// in its store and outbox. gtest builds a new object of this class for each test, so accounts,
// codes and counters do not carry over from one test to the next. Registration passes through
// three calls: the code is read from the fixture instead of the start reply, verify trades it for
// a reg_token, and complete trades that for an account and a session token. Expiry, locks and rate
// limits are reached by moving the fixture's clock, so no test sleeps.
class AccountsTest : public ::testing::Test {
 protected:
  // Must stay declared before client: members are initialised in declaration order, and client's
  // initialiser reads the URL and key from fx.
  BackendFixture fx;
  SealedClient client{fx.baseUrl(), fx.serverPublicKeyB64()};

  // Runs the three registration steps; returns the reply of the last one.
  SealedClient::Reply registerAccount(const std::string& email, const std::string& password) {
    // The checks in this helper are EXPECTs, which do not stop it. A failed step is therefore
    // recorded, and the later steps still run with empty strings in place of the missing code or
    // token.
    auto start = client.call("/auth/register/start", {{"email", email}});
    EXPECT_TRUE(start.ok()) << start.body;
    auto code = fx.latestCode(email);
    EXPECT_TRUE(code.has_value());
    auto verify = client.call("/auth/register/verify", {{"email", email}, {"code", code.value_or("")}});
    EXPECT_TRUE(verify.ok()) << verify.payload.dump();
    Json complete = {{"reg_token", verify.payload.value("reg_token", "")},
                     {"email", email},
                     {"full_name", "New User"},
                     {"password", password}};
    // Merges the device members into the top level of the request. login() sends the same "pc-1",
    // so both helpers act as one device.
    complete.update(SealedClient::device("pc-1"));
    return client.call("/auth/register/complete", complete);
  }

  SealedClient::Reply login(const std::string& email, const std::string& password) {
    Json body = {{"email", email}, {"password", password}};
    body.update(SealedClient::device("pc-1"));
    return client.call("/auth/login", body);
  }

  // The error code is compared exactly because clients can branch on it; the message only has to
  // be a string, so its wording may change without breaking these tests.
  static void expectSealedError(const SealedClient::Reply& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.payload.dump();
    EXPECT_TRUE(r.sealed) << r.body;
    EXPECT_EQ(r.payload["ok"], false);
    EXPECT_EQ(r.payload["error"], code) << r.payload.dump();
    EXPECT_TRUE(r.payload["message"].is_string());
  }

  // Reads the store directly, so a test can show that a refused request left no account behind,
  // whatever the reply said.
  std::size_t accountCount() { return fx.store().listAccounts().size(); }
};

TEST_F(AccountsTest, RegistrationInThreeStepsThenSignIn) {
  // Outer spaces and capitals are dropped before the address is used: the reply and the lookup of
  // the code below both have the plain lower-case form.
  auto start = client.call("/auth/register/start", {{"email", "  Anna@Example.com "}});
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start.payload["email"], "anna@example.com");
  // Counted in minutes: WrongAndExpiredCodes moves the clock by 10 * 60 + 1 seconds to get past
  // it.
  EXPECT_EQ(start.payload["expires_in"], 10);
  EXPECT_EQ(start.payload["sent"], true);
  // The code went to the outbox as a file, and is not kept in clear in the database.
  auto code = fx.latestCode("anna@example.com");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(fx.dataDir()) / "outbox"));

  // Starts again from the first step, so the code read above stays unused and a newer one
  // completes the registration.
  auto done = registerAccount("anna@example.com", "correct horse");
  ASSERT_TRUE(done.ok()) << done.payload.dump();
  EXPECT_EQ(done.payload["user"]["email"], "anna@example.com");
  EXPECT_EQ(done.payload["user"]["full_name"], "New User");
  EXPECT_TRUE(done.payload["subscription"].is_null());
  const std::string token = done.payload["token"];
  EXPECT_GE(token.size(), 43u);
  EXPECT_EQ(done.payload["expires_at"].get<std::string>().back(), 'Z');

  auto me = client.call("/me", Json::object(), token);
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me.payload["user"]["email"], "anna@example.com");
  // Registration sent a device, yet none is counted as used at this point.
  EXPECT_EQ(me.payload["devices_used"], 0);
  EXPECT_EQ(me.payload["stripe_enabled"], false);
  EXPECT_TRUE(me.payload["pending_subscription"].is_null());
  EXPECT_EQ(me.payload["data_usage"]["used_bytes"], 0);
  // Without a subscription the limit is left out altogether rather than sent as null, so the test
  // asks for the key and not for its value.
  EXPECT_FALSE(me.payload["data_usage"].contains("limit_gb"));
  EXPECT_EQ(me.payload["data_usage"]["over_limit"], false);
  // Dropping the first eight characters, "YYYY-MM-", leaves the day and time. The check thus holds
  // in any month: usage resets at midnight UTC on the first.
  EXPECT_EQ(me.payload["data_usage"]["resets_at"].get<std::string>().substr(8), "01T00:00:00Z");

  auto again = login(" ANNA@example.com", "correct horse");
  ASSERT_TRUE(again.ok());
  // Each sign-in makes a session of its own instead of handing out the token from registration.
  EXPECT_NE(again.payload["token"], token);
}

TEST_F(AccountsTest, WrongAndExpiredCodes) {
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "bo@example.com"}}).ok());
  std::string code = *fx.latestCode("bo@example.com");
  // The real code is not known in advance and could equal a fixed guess, so a second value stands
  // ready for that case.
  std::string wrong = code == "000000" ? "111111" : "000000";
  expectSealedError(client.call("/auth/register/verify", {{"email", "bo@example.com"}, {"code", wrong}}), 400,
                    "invalid_code");
  // A wrong guess does not burn the right code.
  EXPECT_TRUE(client.call("/auth/register/verify", {{"email", "bo@example.com"}, {"code", code}}).ok());
  // Used codes are gone.
  expectSealedError(client.call("/auth/register/verify", {{"email", "bo@example.com"}, {"code", code}}), 400,
                    "invalid_code");

  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "cy@example.com"}}).ok());
  std::string late = *fx.latestCode("cy@example.com");
  // One second past the ten minutes a code lives. The answer is then code_expired, distinct from
  // the invalid_code given for a wrong or used one.
  fx.advanceClock(std::chrono::seconds(10 * 60 + 1));
  expectSealedError(client.call("/auth/register/verify", {{"email", "cy@example.com"}, {"code", late}}), 400,
                    "code_expired");
}

TEST_F(AccountsTest, CodeDiesAfterTooManyWrongGuesses) {
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "dee@example.com"}}).ok());
  std::string code = *fx.latestCode("dee@example.com");
  std::string wrong = code == "123456" ? "654321" : "123456";
  // Four misses leave the code alive; the fifth, below, ends it and is the first to be answered
  // with too_many_attempts.
  for (int i = 0; i < 4; ++i)
    expectSealedError(client.call("/auth/register/verify", {{"email", "dee@example.com"}, {"code", wrong}}),
                      400, "invalid_code");
  expectSealedError(client.call("/auth/register/verify", {{"email", "dee@example.com"}, {"code", wrong}}),
                    400, "too_many_attempts");
  // Even the right digits now get invalid_code, the same answer as for a code that was already
  // used.
  expectSealedError(client.call("/auth/register/verify", {{"email", "dee@example.com"}, {"code", code}}), 400,
                    "invalid_code");
}

TEST_F(AccountsTest, DuplicateRegistrationIsRefused) {
  ASSERT_TRUE(registerAccount("eve@example.com", "password-1").ok());
  // Capitals do not make a new address: the comparison is with the lower-case form, and the
  // refusal comes at the first step, before any code is needed.
  expectSealedError(client.call("/auth/register/start", {{"email", "EVE@example.com"}}), 409, "email_taken");

  // Two registrations of one address that race each other: only the first completes.
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "fay@example.com"}}).ok());
  // Both tokens must be obtained before either registration completes, because start answers
  // email_taken once the account exists. The second start is accepted here since a verified
  // address is not yet an account.
  auto t1 = client.call("/auth/register/verify",
                        {{"email", "fay@example.com"}, {"code", *fx.latestCode("fay@example.com")}});
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "fay@example.com"}}).ok());
  auto t2 = client.call("/auth/register/verify",
                        {{"email", "fay@example.com"}, {"code", *fx.latestCode("fay@example.com")}});
  // Takes the verify reply, so the same completion can be sent with either token and, further
  // down, with the first one twice.
  auto complete = [&](const SealedClient::Reply& verify) {
    return client.call("/auth/register/complete", {{"reg_token", verify.payload["reg_token"]},
                                                   {"email", "fay@example.com"},
                                                   {"full_name", "Fay"},
                                                   {"password", "password-2"}});
  };
  ASSERT_TRUE(complete(t1).ok());
  // The second token is still unused, so what stops it is the account made a moment ago: 409, not
  // 400.
  expectSealedError(complete(t2), 409, "email_taken");
  // A registration token works once.
  expectSealedError(complete(t1), 400, "invalid_token");
  // One account for eve and one for fay; neither refused completion added another.
  EXPECT_EQ(accountCount(), 2u);
}

TEST_F(AccountsTest, EmailFullOfSqlIsPlainData) {
  // Written without spaces and with a single @, because the address rules refuse the other forms
  // (see BadMembersAreRefusedAndCreateNothing). It has to pass them in order to reach the
  // database.
  const std::string nasty = "o'hara\"--;drop_table_accounts;'or'1'='1@example.com";
  ASSERT_TRUE(registerAccount(nasty, "password-3").ok());
  fx.createUser("victim@example.com", "victim-password", "Victim");
  EXPECT_EQ(accountCount(), 2u);
  auto accounts = fx.store().listAccounts();
  // The address must come back character for character, with no quote doubled, escaped or removed.
  EXPECT_EQ(accounts[0]["email"], nasty);

  EXPECT_TRUE(login(nasty, "password-3").ok());
  struct Case {
    std::string email, password;
  };
  // The first three try to break out of a quoted string, in the address or in the password. The
  // last two use the LIKE wildcards % and _ together with the victim's real password, so they
  // would sign in if the address were matched as a pattern instead of by equality.
  for (const Case& c : {Case{"victim@example.com' --", "x"}, Case{"' OR '1'='1", "' OR '1'='1"},
                        Case{"victim@example.com", "' OR '1'='1"}, Case{"%@example.com", "victim-password"},
                        Case{"_ictim@example.com", "victim-password"}}) {
    SCOPED_TRACE(c.email);
    // Strings that are not addresses at all also get 401 here, the same answer as a wrong
    // password.
    expectSealedError(login(c.email, c.password), 401, "invalid_credentials");
  }
  EXPECT_EQ(accountCount(), 2u);
}

// Status, error code and message must all agree, or the sign-in form would tell a stranger which
// addresses have accounts.
TEST_F(AccountsTest, WrongPasswordAndUnknownAddressAnswerAlike) {
  fx.createUser("gil@example.com", "right-password", "Gil");
  auto wrong = login("gil@example.com", "wrong-password");
  auto unknown = login("nobody@example.com", "right-password");
  expectSealedError(wrong, 401, "invalid_credentials");
  expectSealedError(unknown, 401, "invalid_credentials");
  EXPECT_EQ(wrong.payload["message"], unknown.payload["message"]);
}

TEST_F(AccountsTest, ForgotAnswersTheSameAndMailsOnlyRealAccounts) {
  fx.createUser("hal@example.com", "old-password", "Hal");
  auto known = client.call("/auth/forgot", {{"email", "hal@example.com"}});
  auto unknown = client.call("/auth/forgot", {{"email", "ghost@example.com"}});
  ASSERT_TRUE(known.ok());
  ASSERT_TRUE(unknown.ok());
  // Compares the whole payload, so a member added for one case only would fail here as well.
  EXPECT_EQ(known.payload, unknown.payload);
  EXPECT_FALSE(fx.latestResetLink("ghost@example.com"));
  auto link = fx.latestResetLink("hal@example.com");
  ASSERT_TRUE(link);

  // The link sets a new password once and ends the old sessions.
  std::string token = login("hal@example.com", "old-password").payload["token"];
  // The link starts with the server's base URL. The HTTP client below already holds that part, so
  // only the path and query are kept.
  std::string path = link->substr(fx.baseUrl().size());
  httplib::Client http(fx.baseUrl());
  // The reset page is posted to as an ordinary web form, outside the sealed protocol, since the
  // link is opened in a browser.
  auto form = http.Post(path.c_str(), "password=new-password-9", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_TRUE(login("hal@example.com", "new-password-9").ok());
  expectSealedError(login("hal@example.com", "old-password"), 401, "invalid_credentials");
  // This token was issued before the reset. Were it still accepted, someone signed in with the old
  // password would stay signed in after the change.
  expectSealedError(client.call("/me", Json::object(), token), 401, "unauthorized");
  // The same link again, with another password: a reset link is spent by its first successful use.
  auto reuse = http.Post(path.c_str(), "password=third-password", "application/x-www-form-urlencoded");
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->status, 400);
}

TEST_F(AccountsTest, SessionsEndWithLogoutAndExpiry) {
  fx.createUser("ivy@example.com", "ivy-password", "Ivy");
  // No token and a made-up token get the same answer.
  expectSealedError(client.call("/me"), 401, "unauthorized");
  expectSealedError(client.call("/me", Json::object(), "not-a-token"), 401, "unauthorized");

  std::string token = login("ivy@example.com", "ivy-password").payload["token"];
  ASSERT_TRUE(client.call("/me", Json::object(), token).ok());
  ASSERT_TRUE(client.call("/auth/logout", Json::object(), token).ok());
  expectSealedError(client.call("/me", Json::object(), token), 401, "unauthorized");
  // Logout itself needs a live session, so repeating it is an error and not a silent success.
  expectSealedError(client.call("/auth/logout", Json::object(), token), 401, "unauthorized");

  std::string second = login("ivy@example.com", "ivy-password").payload["token"];
  // Only an upper bound: a session must be over after 31 days. The test does not pin the exact
  // lifetime.
  fx.advanceClock(std::chrono::hours(24 * 31));
  expectSealedError(client.call("/me", Json::object(), second), 401, "unauthorized");
}

TEST_F(AccountsTest, BadMembersAreRefusedAndCreateNothing) {
  struct Case {
    const char* path;
    Json body;
  };
  // Covers wrong JSON types, a missing member, malformed addresses and an overlong one. Numbers
  // stand where strings are required, so a value that merely looks right, such as the code 123456,
  // must not be converted.
  std::vector<Case> cases = {
      {"/auth/register/start", {{"email", 42}}},
      {"/auth/register/start", Json::object()},
      {"/auth/register/start", {{"email", "no-at-sign"}}},
      {"/auth/register/start", {{"email", "two@@example.com"}}},
      {"/auth/register/start", {{"email", "white space@example.com"}}},
      {"/auth/register/start", {{"email", std::string(300, 'a') + "@example.com"}}},
      {"/auth/login", {{"email", "a@example.com"}, {"password", 12345678}}},
      {"/auth/register/verify", {{"email", "a@example.com"}, {"code", 123456}}},
      {"/auth/register/complete",
       {{"reg_token", "x"}, {"email", "a@example.com"}, {"full_name", true}, {"password", "long-enough"}}},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because one case carries an address of more than 300.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump().substr(0, 60));
    auto r = client.call(c.path, c.body);
    EXPECT_TRUE(r.sealed);
    // Any 4xx will do, as the cases fail for different reasons. A 5xx would mean that bad input
    // had surfaced as a server error.
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    EXPECT_EQ(r.payload["ok"], false);
  }
  EXPECT_EQ(accountCount(), 0u);
  // The outbox folder appears with the first mail, as the registration test shows, so its absence
  // proves that none of these requests sent one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fx.dataDir()) / "outbox"));
}

TEST_F(AccountsTest, ShortPasswordIsRefusedAtCompletion) {
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "jo@example.com"}}).ok());
  // The code is verified properly, which leaves the password as the only thing wrong in the
  // completion below.
  auto verify = client.call("/auth/register/verify",
                            {{"email", "jo@example.com"}, {"code", *fx.latestCode("jo@example.com")}});
  auto r = client.call("/auth/register/complete", {{"reg_token", verify.payload["reg_token"]},
                                                   {"email", "jo@example.com"},
                                                   {"full_name", "Jo"},
                                                   {"password", "short"}});
  expectSealedError(r, 400, "weak_password");
  EXPECT_EQ(accountCount(), 0u);
}

// Wrong passwords lock the account for a while, longer with each further miss; the right password
// is refused during the lock too, or the lock would not stop guessing.
TEST_F(AccountsTest, WrongPasswordsLockTheAccountForGrowingTimes) {
  fx.createUser("max@example.com", "max-password", "Max");
  // All five misses are answered as plain wrong passwords; the lock shows only on the next
  // attempt, even though that one has the right password.
  for (int i = 0; i < 5; ++i) expectSealedError(login("max@example.com", "wrong-guess"), 401, "invalid_credentials");
  auto locked = login("max@example.com", "max-password");
  expectSealedError(locked, 429, "too_many_attempts");
  EXPECT_NE(locked.payload["message"].get<std::string>().find("try again"), std::string::npos);
  // The lock belongs to the account and not to the spelling, so capitals or a trailing space do
  // not get round it.
  expectSealedError(login("MAX@example.com ", "max-password"), 429, "too_many_attempts");  // same account

  // The first lock lasts one minute, and 61 seconds is just past it. The next miss is therefore
  // judged as a password again (401), and it starts a longer lock at once, without five new
  // misses.
  fx.advanceClock(std::chrono::seconds(61));
  expectSealedError(login("max@example.com", "wrong-again"), 401, "invalid_credentials");
  fx.advanceClock(std::chrono::seconds(61));
  expectSealedError(login("max@example.com", "max-password"), 429, "too_many_attempts");  // now 2 minutes
  // 61 + 60 = 121 seconds since the last miss, one second beyond the two-minute lock.
  fx.advanceClock(std::chrono::seconds(60));
  EXPECT_TRUE(login("max@example.com", "max-password").ok());
  // A success starts the count again.
  for (int i = 0; i < 4; ++i) login("max@example.com", "wrong-guess");
  // Four new misses stay below the five that lock. Had the earlier ones still counted, this
  // sign-in would be refused.
  EXPECT_TRUE(login("max@example.com", "max-password").ok());
}

// A plain TEST, because the limit must be set when the backend is built and AccountsTest always
// builds it with the defaults.
TEST(AccountLimitsTest, SignInsArePacedPerAddress) {
  BackendFixture fx(BackendOptions{.tune = [](backend::ServerOptions& o) { o.rates.signInAttemptsPerAddress = 4; }});
  fx.createUser("nia@example.com", "nia-password", "Nia");
  SealedClient here(fx.baseUrl(), fx.serverPublicKeyB64()), elsewhere(fx.baseUrl(), fx.serverPublicKeyB64());
  // A second loopback address makes the backend see another caller, although both clients run in
  // this process.
  elsewhere.setSourceAddress("127.0.0.3");
  // Four different accounts with one miss each, so no account lock can be involved: what fills up
  // is the allowance of 4 for the caller's address.
  for (const char* email : {"a@example.com", "b@example.com", "c@example.com", "d@example.com"})
    EXPECT_EQ(here.call("/auth/login", {{"email", email}, {"password", "whatever-1"}}).status, 401);
  // Right account and right password, yet refused, because the address has used up its attempts.
  // The same sign-in from the other address passes.
  auto paced = here.call("/auth/login", {{"email", "nia@example.com"}, {"password", "nia-password"}});
  EXPECT_EQ(paced.status, 429);
  EXPECT_EQ(paced.payload["error"], "too_many_attempts");
  EXPECT_TRUE(elsewhere.call("/auth/login", {{"email", "nia@example.com"}, {"password", "nia-password"}}).ok());
  // After ten minutes the address may sign in again.
  fx.advanceClock(std::chrono::minutes(10));
  EXPECT_TRUE(here.call("/auth/login", {{"email", "nia@example.com"}, {"password", "nia-password"}}).ok());
}

// Wrong codes count per address whatever code they aim at, so asking for a new code does not buy new
// guesses; code and reset mails are limited per address and per recipient.
TEST_F(AccountsTest, CodeGuessesAndMailsAreLimitedAcrossCodes) {
  // Looks up the current code only to avoid it, so the guess is sure to be wrong.
  auto guess = [&](const std::string& email) {
    std::string code = fx.latestCode(email).value_or("000000");
    std::string wrong = code == "000000" ? "111111" : "000000";
    return client.call("/auth/register/verify", {{"email", email}, {"code", wrong}});
  };
  int guesses = 0;
  // Makes guesses in rounds of 4, 4 and 2, ten in all. Four per code stays under the five that
  // would kill a code, so only the count per address can cause the refusal below.
  for (int round = 0; round < 3 && guesses < 10; ++round) {
    ASSERT_TRUE(client.call("/auth/register/start", {{"email", "ola@example.com"}}).ok());
    for (int i = 0; i < 4 && guesses < 10; ++i, ++guesses) EXPECT_EQ(guess("ola@example.com").status, 400);
  }
  // The fourth code for this address. It is fresh and has seen no guesses when the eleventh guess
  // is refused.
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "ola@example.com"}}).ok());
  std::string code = *fx.latestCode("ola@example.com");
  expectSealedError(guess("ola@example.com"), 429, "too_many_attempts");
  // Even the right code is refused from this address. The same code then works from the other one,
  // which shows that the code itself was still good.
  expectSealedError(client.call("/auth/register/verify", {{"email", "ola@example.com"}, {"code", code}}), 429,
                    "too_many_attempts");
  SealedClient elsewhere(fx.baseUrl(), fx.serverPublicKeyB64());
  elsewhere.setSourceAddress("127.0.0.3");
  EXPECT_TRUE(elsewhere.call("/auth/register/verify", {{"email", "ola@example.com"}, {"code", code}}).ok());

  // "ola" has had four mails; the fifth is the last one within the hour, reset links included.
  ASSERT_TRUE(client.call("/auth/forgot", {{"email", "ola@example.com"}}).ok());
  // The reset request above counted although ola has no account: her address was verified, but no
  // registration was completed.
  expectSealedError(client.call("/auth/register/start", {{"email", "ola@example.com"}}), 429, "too_many_requests");
  // Refused from a fresh source address too, because this limit follows the recipient.
  expectSealedError(elsewhere.call("/auth/forgot", {{"email", "ola@example.com"}}), 429, "too_many_requests");
  // Per address: five more recipients reach the limit of ten mails.
  for (const char* email : {"p1@example.com", "p2@example.com", "p3@example.com", "p4@example.com", "p5@example.com"})
    EXPECT_TRUE(client.call("/auth/forgot", {{"email", email}}).ok()) << email;
  // From this source address there were four starts and one reset for ola, then five resets for p1
  // to p5: ten. The refused start for ola must not count, or p5 would already have been the
  // eleventh.
  expectSealedError(client.call("/auth/register/start", {{"email", "p6@example.com"}}), 429, "too_many_requests");
  // A refused start must not leave a code behind either.
  EXPECT_FALSE(fx.latestCode("p6@example.com"));
  fx.advanceClock(std::chrono::hours(1));
  EXPECT_TRUE(client.call("/auth/register/start", {{"email", "p6@example.com"}}).ok());
}

// A reset voids every other open link of the account.
TEST_F(AccountsTest, ResetVoidsTheOtherLinks) {
  fx.createUser("pia@example.com", "old-password", "Pia");
  ASSERT_TRUE(client.call("/auth/forgot", {{"email", "pia@example.com"}}).ok());
  // Read before the second request, because latestResetLink gives the newest link and the older
  // one could not be fetched afterwards.
  std::string older = fx.latestResetLink("pia@example.com")->substr(fx.baseUrl().size());
  ASSERT_TRUE(client.call("/auth/forgot", {{"email", "pia@example.com"}}).ok());
  std::string newer = fx.latestResetLink("pia@example.com")->substr(fx.baseUrl().size());
  // If both links were equal, the checks below would say nothing about voiding.
  ASSERT_NE(older, newer);
  httplib::Client http(fx.baseUrl());
  auto done = http.Post(newer.c_str(), "password=new-password-1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200);
  // Opening a void link gives 404, while posting to it gives 400. The clock has not moved, so
  // expiry cannot be the reason.
  auto page = http.Get(older.c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  auto late = http.Post(older.c_str(), "password=attacker-pass", "application/x-www-form-urlencoded");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 400);
  // The password from the valid link still holds, so the late post changed nothing.
  EXPECT_TRUE(login("pia@example.com", "new-password-1").ok());
}

// Nothing in the data folder is readable by other users: it holds password hashes, WireGuard keys,
// node passwords and, in the outbox, live codes and reset links.
TEST_F(AccountsTest, DataFolderIsPrivate) {
  // Makes the backend create the outbox with one mail in it; otherwise there would be no such
  // folder to check.
  ASSERT_TRUE(client.call("/auth/register/start", {{"email", "quin@example.com"}}).ok());
  namespace fs = std::filesystem;
  fs::path data = fx.dataDir();
  // Keeps all the mode bits, including set-user-ID, set-group-ID and sticky, so the comparisons
  // below are exact.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "outbox"), fs::perms::owner_all);
  int files = 0;
  // directory_iterator does not descend into subfolders, which is why the outbox is listed
  // separately. Files ending in .pub are left out of the check.
  for (const auto& dir : {data, data / "outbox"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() != ".pub") {
        ++files;
        EXPECT_EQ(mode(e.path()), fs::perms::owner_read | fs::perms::owner_write) << e.path();
      }
  // Guards the loop itself: with nothing to look at, it would pass without checking anything.
  EXPECT_GE(files, 3);  // database, server key, one mail

  // A folder and database left readable by an earlier version are tightened on start.
  fs::path old = data / "old";
  fs::create_directories(old);
  // Mode 0755. Opening a Store creates the database and closes it again at once; its file is then
  // loosened to 0644, so that the second opening finds an existing readable database.
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  { backend::Store(old, backend::Store::Options{.printOutbox = false}); }
  fs::permissions(old / "backend.sqlite3", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  { backend::Store(old, backend::Store::Options{.printOutbox = false}); }
  EXPECT_EQ(mode(old), fs::perms::owner_all);
  EXPECT_EQ(mode(old / "backend.sqlite3"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vedovozi::test
