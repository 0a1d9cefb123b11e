// The plans screen, the plan detail page, the Account tab and the Devices tab, driven through their
// view-models against the reference backend: what they show, what they ask the backend for, where
// they navigate and which notices they give.
#include "app/errors.h"
#include "app/platform/process_runner.h"
#include "app/screens/account/account_tab.h"
#include "app/screens/account/devices_tab.h"
#include "app/screens/account/plan_detail_screen.h"
#include "app/screens/account/plan_texts.h"
#include "app/screens/account/plans_screen.h"
#include "app/screens/signin/login_screen.h"
#include "app/services/app_info.h"
#include "app/services/url_launcher.h"
#include "tests/integration/screens/account/account_fixture.h"

#include <QSignalSpy>
#include <QTcpServer>

namespace vedovozi {
namespace {

using namespace std::chrono_literals;
using test::AccountFixture;
using test::Fault;

// A plan of our own: no discount monthly, 20 % yearly, no half-year price at all.
backend::PlanSpec pricedPlan() {
  // Prices are in cents: period, price, regular price, discount. Yearly 4790 against 5988 shows as
  // EUR 47.90 and EUR 59.88, about 20 % less. Zero speed and zero data mean unlimited, and the
  // empty description makes the detail page fall back to its standard sentence.
  backend::PlanSpec p;
  p.id = "solo";
  p.name = "Solo";
  p.description = "";
  p.speedMbps = 0;
  p.dataLimitGb = 0;
  p.deviceLimit = 3;
  p.prices = {{"monthly", 499, 499, 0}, {"yearly", 4790, 5988, 20}};
  // Sorts ahead of the demo plans, so tests can expect this plan as the first card.
  p.sort = -10;
  return p;
}

// A sealed "/plans" reply with one plan built from the given JSON members.
Fault plansReply(const std::string& planMembers) {
  // The members are pasted in as raw text, so a test can send values of the wrong type, such as a
  // word for a price. They must form valid JSON members without a trailing comma.
  Fault f;
  f.body = R"({"ok": true, "plans": [{"id": "x", "name": "X", "device_limit": 2, )" + planMembers + "}]}";
  f.sealBody = true;
  return f;
}

// The checkout link as a hostile or compromised backend might hand it over.
Fault checkoutLink(const std::string& url) {
  // Building the reply through Json escapes quotes and backslashes in the link, so odd links still
  // arrive as valid JSON.
  return Fault{.body = Json{{"ok", true}, {"checkout_url", url}, {"payment_id", "p1"}, {"amount", 5.99}}.dump(),
               .sealBody = true};
}

// The condition is never true, so the wait runs for its full time. Tests use it before checking
// that something did not happen: without the pause, a late request or notice would come after the
// check and go unnoticed.
void settle(std::chrono::milliseconds t = 150ms) {
  test::waitUntil([] { return false; }, t);
}

// ---- Plans screen ----

class PlansTest : public AccountFixture {
 protected:
  // The screen is handed over before any loading. A test picks open(), to watch the loading state,
  // or awaits load(), to go straight to the result.
  std::unique_ptr<PlansScreen> plansScreen() {
    auto s = wire(std::make_unique<PlansScreen>());
    return s;
  }
  QVariantMap card(const PlansScreen& s, const QString& name) {
    for (const QVariant& c : s.cards())
      if (c.toMap().value(QStringLiteral("name")).toString() == name) return c.toMap();
    // ASSERT_ macros need a function returning void, so the failure is recorded here and the
    // caller goes on with an empty map.
    ADD_FAILURE() << "no card " << name.toStdString();
    return {};
  }
};

// Walks one loaded screen through the three periods. The list is not loaded again in between, so
// the card texts must be worked out anew from the plan's prices on each switch.
TEST_F(PlansTest, EveryCardFollowsThePeriodSwitch) {
  backend.store().addPlan(pricedPlan());
  auto s = plansScreen();
  s->open();
  // open() starts the load and returns at once, so the state before the reply can be seen here.
  EXPECT_FALSE(s->loaded()) << "the progress indicator shows until the list arrives";
  ASSERT_TRUE(test::waitUntil([&] { return s->loaded(); }));
  EXPECT_EQ(s->error(), QString());
  ASSERT_EQ(s->cards().size(), 4) << "the demo plans and ours";
  EXPECT_EQ(s->cards().first().toMap().value(QStringLiteral("name")), QStringLiteral("Solo")) << "backend order";

  struct Row {
    const char* period;
    const char* price;
    const char* regular;  // struck through; "" for none
    qint64 discount;
    const char* per;
  };
  // The last row has no price at all, which must read "Not available" rather than a zero amount.
  // It stays last because the check after the loop expects its period to be still selected.
  const Row rows[] = {{"monthly", "EUR 4.99", "", 0, "month"},
                      {"yearly", "EUR 47.90", "EUR 59.88", 20, "year"},
                      {"halfyear", "Not available", "", 0, "6 months"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.period);
    s->setPeriod(QString::fromLatin1(r.period));
    const QVariantMap c = card(*s, QStringLiteral("Solo"));
    EXPECT_EQ(c.value(QStringLiteral("priceText")).toString(), QString::fromUtf8(r.price));
    EXPECT_EQ(c.value(QStringLiteral("regularPriceText")).toString(), QString::fromUtf8(r.regular));
    EXPECT_EQ(c.value(QStringLiteral("discount")).toLongLong(), r.discount);
    // The badge follows the number: 20 gives a badge, 0 gives none.
    EXPECT_EQ(c.value(QStringLiteral("discounted")).toBool(), r.discount > 0);
    EXPECT_EQ(c.value(QStringLiteral("periodShort")).toString(), QString::fromLatin1(r.per));
    EXPECT_EQ(c.value(QStringLiteral("devicesText")).toString(), QStringLiteral("3 devices"));
    EXPECT_EQ(c.value(QStringLiteral("speedLabel")).toString(), QStringLiteral("Unlimited speed"));
  }
  // An unknown period is ignored, so the choice made by the loop's last row remains.
  s->setPeriod(QStringLiteral("weekly"));
  EXPECT_EQ(s->period(), QStringLiteral("halfyear")) << "only the three periods can be chosen";
}

TEST_F(PlansTest, DiscountsAreTheRecordsOwnCutTowardZero) {
  struct Row {
    const char* json;
    qint64 discount;
    bool badge;
  };
  const Row rows[] = {{"19.9", 19, true}, {"0.7", 0, false}, {"-3.5", -3, false}, {"null", 0, false}, {"5", 5, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    // An injected reply answers one request unless told otherwise, so each row injects its own and
    // loads it with a new screen.
    backend.injectFault("/plans", plansReply(R"("prices": {"monthly": 10}, "regular_prices": {"monthly": 12.5},
        "discount_percent": {"monthly": )" + std::string(r.json) + "}"));
    auto s = plansScreen();
    test::await(s->load());
    ASSERT_EQ(s->cards().size(), 1) << s->error().toStdString();
    const QVariantMap c = s->cards().first().toMap();
    EXPECT_EQ(c.value(QStringLiteral("discount")).toLongLong(), r.discount);
    EXPECT_EQ(c.value(QStringLiteral("discounted")).toBool(), r.badge);
    EXPECT_EQ(c.value(QStringLiteral("regularPriceText")).toString(),
              r.badge ? QStringLiteral("EUR 12.50") : QString());
    EXPECT_EQ(c.value(QStringLiteral("priceText")).toString(), QStringLiteral("EUR 10.00"));
  }
}

// Separates three outcomes: an empty list is a success, a failed refresh reports an error, and a
// failed first load leaves the screen not loaded.
TEST_F(PlansTest, EmptyListAndFailedLoads) {
  backend.injectFault("/plans", Fault{.body = R"({"ok": true, "plans": []})", .sealBody = true});
  auto s = plansScreen();
  test::await(s->load());
  // An empty list still counts as loaded, otherwise the progress indicator would never go away.
  EXPECT_TRUE(s->loaded());
  EXPECT_TRUE(s->cards().isEmpty());
  EXPECT_EQ(s->error(), QString());

  // A failed refresh: the error wins over the list shown before.
  test::await(s->load());
  // The injected empty reply is used up, so this load gets the demo plans. The check makes sure
  // there really is an earlier list for the failed refresh to compete with.
  ASSERT_FALSE(s->cards().isEmpty());
  backend.injectFault("/plans", Fault{.status = 503});
  test::await(s->load());
  EXPECT_FALSE(s->error().isEmpty());
  test::await(s->load());
  EXPECT_EQ(s->error(), QString()) << "pulling down again loads again";

  // A failed first load: only the error, no list.
  backend.injectFault("/plans", plansReply(R"("prices": {"monthly": "cheap"})"));
  // A new screen is needed here, since the first one has been loaded already. The price "cheap" is
  // text where a number belongs, and that one bad value fails the whole load instead of giving a
  // card without a price.
  auto first = plansScreen();
  test::await(first->load());
  EXPECT_FALSE(first->loaded());
  EXPECT_TRUE(first->error().startsWith(QStringLiteral("TypeError: "))) << first->error().toStdString();
}

// The detail page reports back through the result it is popped with. A plain pop means nothing was
// bought, while pop(true) means a purchase, and then the account is loaded again.
TEST_F(PlansTest, ACardOpensTheDetailPageAndOnlyAPurchaseReloadsTheAccount) {
  nav.push(QStringLiteral("/plans"));
  auto s = plansScreen();
  test::await(s->load());
  QVariantMap pushed;
  // Captures the properties given to the pushed page, since the navigator's stack shows just its
  // name.
  QObject::connect(&nav, &Navigator::pagePushed,
                   [&](const QString&, const QVariantMap& properties) { pushed = properties; });
  s->setPeriod(QStringLiteral("yearly"));
  // The argument is a position in the plan list, which the id check below confirms against
  // plans()->at(1).
  s->openPlan(1);
  EXPECT_EQ(nav.stack(), (QStringList{"/home", "/plans", "PlanDetailScreen"}));
  EXPECT_EQ(pushed.value(QStringLiteral("period")).toString(), QStringLiteral("yearly"));
  EXPECT_EQ(pushed.value(QStringLiteral("plan")).value<PlanModel>().id, s->plans()->at(1).id);

  // Counted relative to this point, so requests made while signing in do not matter.
  const int meBefore = requests("/me");
  nav.pop();  // the back arrow
  settle();
  EXPECT_EQ(requests("/me"), meBefore);

  s->openPlan(0);
  nav.pop(true);
  // The counter rises when the request reaches the backend, but the cache is filled after the
  // reply is back. Hence the two separate waits.
  ASSERT_TRUE(test::waitUntil([&] { return requests("/me") == meBefore + 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return DashboardTabData::user.has_value(); }));
  // A position past the end of the list opens nothing.
  s->openPlan(99);
  EXPECT_EQ(nav.stack(), (QStringList{"/home", "/plans"}));
}

// Compares the cards and the detail note against the cached subscription, first without one and
// then with Premium active.
TEST_F(PlansTest, TheCurrentPlanIsMarkedAndTheDetailSaysWhatBuyingDoesToIt) {
  auto s = plansScreen();
  test::await(s->load());
  auto marked = [&] {
    QStringList out;
    for (const QVariant& c : s->cards())
      if (c.toMap().value(QStringLiteral("currentPlan")).toBool()) out << c.toMap().value(QStringLiteral("name")).toString();
    return out;
  };
  // Builds a bare detail page without a context or a backend call: the note comes from the plan,
  // the period and the static dashboard cache. That is enough to ask about several plans in a row.
  auto note = [&](const char* planId, const char* period) {
    for (const PlanModel& p : *s->plans())
      if (p.id == QLatin1String(planId)) {
        PlanDetailScreen detail;
        detail.setPlan(p);
        detail.setPeriod(QString::fromLatin1(period));
        return detail.texts().value(QStringLiteral("currentPlanNote")).toString();
      }
    ADD_FAILURE() << "no plan " << planId;
    return QString();
  };
  // No active plan: nothing marked, nothing to say.
  EXPECT_EQ(marked(), QStringList());
  EXPECT_EQ(note("standard", "monthly"), QString());

  backend.activateSubscription(test::kUserEmail, "premium", "yearly");
  test::await(DashboardTabData::load(*api));  // as after a purchase; the cards follow the cache
  EXPECT_EQ(marked(), QStringList{"Premium"});
  // Keeps the first ten characters of the ISO time, which is the date part shown in the notes.
  const QString until = DashboardTabData::sub->expiresAt->left(10);
  // As the backend does it: the same plan again adds to the time left, another one starts over it.
  EXPECT_EQ(note("premium", "monthly"),
            QStringLiteral("This is your current plan (until %1). Buying it again adds a month to the time left.").arg(until));
  EXPECT_EQ(note("premium", "halfyear"),
            QStringLiteral("This is your current plan (until %1). Buying it again adds 6 months to the time left.").arg(until));
  EXPECT_EQ(note("standard", "monthly"),
            QStringLiteral("Your current plan, Premium (until %1), ends when Standard is activated: its remaining time is "
                           "not carried over.")
                .arg(until));
}

// ---- Plan detail ----

class PlanDetailTest : public AccountFixture {
 protected:
  // The plan is added after the base set-up has signed in and before the list is fetched, so the
  // tests work with a plan as the API service parsed it, not one filled in by hand.
  void SetUp() override {
    AccountFixture::SetUp();
    backend.store().addPlan(pricedPlan());
    for (const PlanModel& p : test::await(api->plans()))
      if (p.id == QLatin1String("solo")) plan = p;
    // Puts the two pages on the stack that a user would have come through. The page object under
    // test is made separately by page(), so the entry needs no properties, but a pop by the model
    // then visibly leads back to the plans.
    nav.push(QStringLiteral("/plans"));
    nav.pushPage(QStringLiteral("PlanDetailScreen"), {});
  }
  std::unique_ptr<PlanDetailScreen> page(const QString& period = QStringLiteral("monthly")) {
    auto s = wire(std::make_unique<PlanDetailScreen>());
    // The recording launcher keeps the links, so no real browser starts during the tests.
    s->setLauncher(launcher);
    // The plan goes in as a QVariant, the same form in which the plans screen hands it to the
    // navigator.
    s->setPlanValue(QVariant::fromValue(plan));
    s->setPeriod(period);
    return s;
  }
  QString pendingId() {
    // Loads from the backend first, so the answer tells what the backend holds rather than what an
    // earlier step left in the cache. An empty string means no request is waiting.
    test::await(DashboardTabData::load(*api));
    return DashboardTabData::pending ? DashboardTabData::pending->id : QString();
  }
  PlanModel plan;
};

// Monthly has no discount, yearly has one and half-year has no price, so one page object covers
// the three layouts. Texts are fetched again after each change because texts() returns a map of
// values as they were at the call.
TEST_F(PlanDetailTest, TextsFollowTheChosenPeriod) {
  auto s = page();
  QVariantMap t = s->texts();
  EXPECT_EQ(t.value(QStringLiteral("descriptionText")), QStringLiteral("Everything you need to stay private online."));
  EXPECT_EQ(t.value(QStringLiteral("periodLabel")), QStringLiteral("MONTHLY BILLING"));
  EXPECT_EQ(t.value(QStringLiteral("perLine")), QStringLiteral("per month · Unlimited data · 3 devices"));
  EXPECT_FALSE(t.value(QStringLiteral("discounted")).toBool());
  EXPECT_EQ(t.value(QStringLiteral("regularPriceText")), QString());
  QStringList features;
  // Joins label and value into one string per feature, so a single comparison covers wording,
  // values and order.
  for (const QVariant& f : s->features())
    features << f.toMap().value(QStringLiteral("label")).toString() + QStringLiteral("=") +
                    f.toMap().value(QStringLiteral("value")).toString();
  EXPECT_EQ(features, (QStringList{"Connection speed=Unlimited speed", "Data per month=Unlimited data",
                                   "Simultaneous devices=3", "Server locations=Included by this plan",
                                   "Support=Email support included"}));

  s->setPeriod(QStringLiteral("yearly"));
  t = s->texts();
  EXPECT_EQ(t.value(QStringLiteral("saveBadge")), QStringLiteral("SAVE 20%"));
  EXPECT_TRUE(t.value(QStringLiteral("discounted")).toBool());
  EXPECT_EQ(t.value(QStringLiteral("regularPriceText")), QStringLiteral("EUR 59.88"));
  EXPECT_EQ(t.value(QStringLiteral("priceText")), QStringLiteral("EUR 47.90"));
  EXPECT_EQ(t.value(QStringLiteral("periodLabel")), QStringLiteral("YEARLY BILLING"));

  // No price for the period: nothing to buy.
  s->setPeriod(QStringLiteral("halfyear"));
  EXPECT_EQ(s->texts().value(QStringLiteral("priceText")), QStringLiteral("Not available"));
  EXPECT_FALSE(s->texts().value(QStringLiteral("hasPrice")).toBool());
  // Without a price buy() stops before it starts anything: the busy flag is still off right after
  // the call, and the pause shows that no request follows later.
  s->buy();
  EXPECT_FALSE(s->buying());
  settle();
  EXPECT_EQ(requests("/subscription/subscribe"), 0);
}

// With payments off, which is how the backend starts here, buying makes a request and asks for no
// checkout link. The page closes itself with a notice.
TEST_F(PlanDetailTest, WithoutPaymentsTheRequestWaitsForTheAdministrator) {
  auto s = page(QStringLiteral("yearly"));
  s->buy();
  // The flag is set before buy() returns. This is what makes the second press below do nothing,
  // and the count of one subscribe request proves it.
  EXPECT_TRUE(s->buying());
  s->buy();  // a second press while the first runs
  ASSERT_TRUE(test::waitUntil([&] { return !s->buying(); }));
  EXPECT_EQ(requests("/subscription/subscribe"), 1);
  EXPECT_EQ(requests("/subscription/checkout"), 0);
  EXPECT_EQ(noticeTexts(),
            QStringList{"Request created — the administrator will activate it after payment confirmation."});
  EXPECT_EQ(nav.stack(), (QStringList{"/home", "/plans"})) << "back to the plans";
  EXPECT_TRUE(launcher->opened.isEmpty());
  // The test does not load the cache itself, so the request found here shows that the purchase
  // refreshed it for the Account tab.
  ASSERT_TRUE(DashboardTabData::pending.has_value());
  EXPECT_EQ(DashboardTabData::pending->planName, QStringLiteral("Solo"));
  EXPECT_EQ(DashboardTabData::pending->period, QStringLiteral("yearly"));
}

// The purchase takes two calls, subscribe and then checkout, after which the link opens and the
// dialog waits. Closing the dialog and confirming the payment must end differently: the first
// stays on the page, the second leaves it.
TEST_F(PlanDetailTest, WithPaymentsTheCheckoutOpensAndTheDialogDecides) {
  backend.setStripeEnabled(true);
  auto s = page();
  s->buy();
  ASSERT_TRUE(test::waitUntil([&] { return s->paymentDialogOpen(); }));
  EXPECT_TRUE(s->buying()) << "\"Buy now\" stays disabled while the dialog is open";
  ASSERT_EQ(launcher->opened.size(), 1);
  // Kept for the comparison below: the second purchase must get a link of its own, not this one
  // again.
  const QString first = launcher->opened.first().toString();
  EXPECT_TRUE(first.startsWith(QString::fromStdString(backend.baseUrl()) + QStringLiteral("/pay/"))) << first.toStdString();

  // "Close" keeps the page; a second "Buy now" makes a second request.
  s->closePaymentDialog();
  EXPECT_FALSE(s->buying());
  EXPECT_EQ(nav.current(), QStringLiteral("PlanDetailScreen"));
  s->buy();
  ASSERT_TRUE(test::waitUntil([&] { return s->paymentDialogOpen(); }));
  EXPECT_EQ(requests("/subscription/subscribe"), 2);
  ASSERT_EQ(launcher->opened.size(), 2);
  EXPECT_NE(launcher->opened.at(1).toString(), first);

  // Returns to the plans without a notice. Payment is not confirmed at this point, and the page
  // claims nothing about it.
  s->paidRefresh();
  EXPECT_EQ(nav.stack(), (QStringList{"/home", "/plans"}));
  EXPECT_TRUE(noticeTexts().isEmpty());
}

TEST_F(PlanDetailTest, ABrowserThatDoesNotOpenLeavesTheLinkInANotice) {
  backend.setStripeEnabled(true);
  // The launcher still records the link but reports failure, so the test can compare the notice
  // with the very link that did not open.
  launcher->answer = false;
  auto s = page();
  // Awaiting the whole purchase means the flags can be checked directly, without polling.
  test::await(s->buyAsync());
  EXPECT_FALSE(s->buying());
  EXPECT_FALSE(s->paymentDialogOpen());
  ASSERT_EQ(launcher->opened.size(), 1);
  EXPECT_EQ(noticeTexts(), QStringList{QStringLiteral("Open this link to pay: ") + launcher->opened.first().toString()});
  EXPECT_EQ(nav.current(), QStringLiteral("PlanDetailScreen"));
}

TEST_F(PlanDetailTest, AHostileCheckoutLinkIsRefusedAndNoPaymentIsReportedOpen) {
  backend.setStripeEnabled(true);
  auto p = page();
  // Just the checkout reply is replaced; the subscribe step runs normally before it. The link
  // carries "/pay/1" after the "#", so a check that merely looked for a payment path in the text
  // would let it through. The scheme is what rules it out.
  backend.injectFault("/subscription/checkout", checkoutLink("file:///tmp/invoice.desktop#/pay/1"));
  test::await(p->buyAsync());
  EXPECT_TRUE(launcher->opened.isEmpty());
  EXPECT_FALSE(p->paymentDialogOpen());
  EXPECT_FALSE(p->buying()) << "Buy now is offered again";
  EXPECT_EQ(noticeTexts(), QStringList{QString::fromUtf8(kRefusedLinkNotice)});
  EXPECT_EQ(nav.current(), QStringLiteral("PlanDetailScreen")) << "the page stays";
}

// Three attempts on one page: refused at the first call, failed at the second call, then
// successful. Each injected fault is used up by its attempt, so the last one reaches the normal
// backend.
TEST_F(PlanDetailTest, AFailedStepShowsItsErrorAndKeepsTheRequest) {
  // Refused at once.
  backend.injectFault("/subscription/subscribe", Fault{.status = 400, .body = R"({"ok": false, "error": "plan_retired", "message": "Plan is retired."})",
                                                      .sealBody = true});
  auto s = page();
  test::await(s->buyAsync());
  // The user sees the backend's message, not the code "plan_retired".
  EXPECT_EQ(s->error(), QStringLiteral("Plan is retired."));
  EXPECT_FALSE(s->buying());
  EXPECT_EQ(nav.current(), QStringLiteral("PlanDetailScreen"));

  // The checkout fails after the request was made: the request stays pending for the Account tab.
  backend.setStripeEnabled(true);
  backend.injectFault("/subscription/checkout", Fault{.status = 502});
  // This reply has no body and so no message to show. The test asks for some error text without
  // fixing its wording.
  test::await(s->buyAsync());
  EXPECT_FALSE(s->error().isEmpty());
  EXPECT_FALSE(s->buying());
  // The subscribe call had succeeded before the checkout failed, so the backend keeps the request
  // and the user can still pay for it later.
  EXPECT_FALSE(pendingId().isEmpty());
  EXPECT_TRUE(launcher->opened.isEmpty());
  // A new attempt clears the old error.
  test::await(s->buyAsync());
  EXPECT_EQ(s->error(), QString());
}

// Destroys the page while its purchase waits for the checkout reply. Whatever runs when the reply
// arrives must not use the page, show a notice or pop a page that is no longer its own.
TEST_F(PlanDetailTest, ThePageGoneMidwayEndsQuietly) {
  backend.setStripeEnabled(true);
  backend.injectFault("/subscription/checkout", Fault{.delay = 300ms});
  auto s = page();
  s->buy();
  s.reset();
  // Longer than the 300 ms delay, so the reply comes in while the test is still watching.
  settle(700ms);
  EXPECT_TRUE(noticeTexts().isEmpty());
  EXPECT_EQ(nav.current(), QStringLiteral("PlanDetailScreen")) << "nothing popped on its behalf";
}

// ---- Account tab ----

class AccountTabTest : public AccountFixture {
 protected:
  // The tab gets the recording launcher. Its texts come from the static dashboard cache, so it can
  // be made before or after loadCache().
  std::unique_ptr<AccountTab> tab() {
    auto t = wire(std::make_unique<AccountTab>());
    t->setLauncher(launcher);
    return t;
  }
  // Tests call this after changing the backend: the tab shows what was last loaded and would
  // otherwise keep its old state.
  void loadCache() { test::await(DashboardTabData::load(*api)); }
};

SubscriptionInfo sub(std::optional<QString> name, std::optional<qint64> speed, std::optional<qint64> devices,
                     std::optional<QString> starts, std::optional<QString> expires) {
  // Builds a subscription with a fixed id and a monthly period. The other members are optional so
  // that a row can tell a missing value (nullopt) from an empty text or a zero.
  SubscriptionInfo s;
  s.id = QStringLiteral("s1");
  s.planName = std::move(name);
  s.period = QStringLiteral("monthly");
  s.speedMbps = speed;
  s.deviceLimit = devices;
  s.startsAt = std::move(starts);
  s.expiresAt = std::move(expires);
  return s;
}

TEST(AccountTabTexts, CardsShowWhatTheBackendGave) {
  struct Row {
    SubscriptionInfo s;
    const char* activeTitle;
    const char* activeSubtitle;
    const char* pendingTitle;
    const char* pendingSubtitle;
  };
  // A complete record, one with the optional members missing, and one with odd values. Missing,
  // empty and zero are treated alike for the name and limits. Times are cut to ten characters, so
  // the shorter "2026-2" and "soon" stay whole. A missing end shows "-", but a missing start shows
  // nothing.
  const Row rows[] = {
      {sub(QStringLiteral("Premium"), 100, 5, QStringLiteral("2026-02-01T12:00:00Z"), QStringLiteral("2026-03-01T12:00:00Z")),
       "Premium (Monthly)", "100 Mbps · 5 devices · until 2026-03-01", "Premium — awaiting activation",
       "Monthly · requested 2026-02-01"},
      {sub(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt), "Subscription (Monthly)",
       "Unlimited speed · unlimited devices · until -", "Subscription — awaiting activation", "Monthly · requested "},
      {sub(QString(), 0, 0, QStringLiteral("2026-2"), QStringLiteral("soon")), "Subscription (Monthly)",
       "Unlimited speed · unlimited devices · until soon", "Subscription — awaiting activation",
       "Monthly · requested 2026-2"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(AccountTab::activeTitleFor(r.s), QString::fromUtf8(r.activeTitle));
    EXPECT_EQ(AccountTab::activeSubtitleFor(r.s), QString::fromUtf8(r.activeSubtitle));
    EXPECT_EQ(AccountTab::pendingTitleFor(r.s), QString::fromUtf8(r.pendingTitle));
    EXPECT_EQ(AccountTab::pendingSubtitleFor(r.s), QString::fromUtf8(r.pendingSubtitle));
  }
  // Fixed values make the expected line independent of the version being built.
  AppInfo::setForTests(QStringLiteral("1.0.3"), QStringLiteral("12"));
  EXPECT_EQ(AccountTab().versionText(),
            QStringLiteral("VedovOZI v1.0.3 (build 12) · encrypted client (X25519 + AES-256-GCM)"));
}

// Follows one tab through the states of an account. The tab object stays the same, and each change
// shows up after loadCache().
TEST_F(AccountTabTest, NoSubscriptionPendingWithAndWithoutPaymentsActive) {
  auto t = tab();
  // Signing in alone does not fill the cache, so the tab has no name to show yet.
  EXPECT_EQ(t->profileTitle(), QStringLiteral("-")) << "nothing loaded yet";
  EXPECT_EQ(t->profileSubtitle(), QStringLiteral("-"));
  loadCache();
  EXPECT_EQ(t->profileTitle(), QStringLiteral("Bea Buyer"));
  EXPECT_EQ(t->profileSubtitle(), QString::fromLatin1(test::kUserEmail));
  EXPECT_FALSE(t->hasActive());
  EXPECT_FALSE(t->hasPending());
  EXPECT_FALSE(t->payOffered());

  backend.requestSubscription(test::kUserEmail, "standard", "halfyear");
  loadCache();
  EXPECT_TRUE(t->hasPending());
  EXPECT_EQ(t->pendingTitle(), QStringLiteral("Standard — awaiting activation"));
  EXPECT_TRUE(t->pendingSubtitle().startsWith(QStringLiteral("6 Months · requested")));
  EXPECT_FALSE(t->payOffered()) << "payments are off";
  // Whether payments are on is part of the loaded account data, so the switch has no effect on the
  // tab until the next load.
  backend.setStripeEnabled(true);
  loadCache();
  EXPECT_TRUE(t->payOffered());

  backend.activateSubscription(test::kUserEmail, "premium", "monthly");
  loadCache();
  EXPECT_TRUE(t->hasActive());
  EXPECT_TRUE(t->activeTitle().startsWith(QStringLiteral("Premium (Monthly)")));
  // Matches the start of a year rather than a full date, because the end depends on the day the
  // test runs.
  EXPECT_TRUE(t->activeSubtitle().contains(QStringLiteral(" · until 20"))) << t->activeSubtitle().toStdString();
}

// Takes one tab through three payments: a slow one that works, one where no browser opens and one
// the backend refuses.
TEST_F(AccountTabTest, PayShowsProgressThenOpensTheCheckout) {
  backend.setStripeEnabled(true);
  backend.requestSubscription(test::kUserEmail, "standard", "monthly");
  loadCache();
  auto t = tab();
  // The delay keeps the first payment running long enough to see the progress state and to press
  // the button a second time.
  backend.injectFault("/subscription/checkout", Fault{.delay = 200ms});
  t->pay();
  EXPECT_TRUE(t->paying());
  EXPECT_FALSE(t->payOffered()) << "the button gives way to the progress indicator";
  // Ignored while the first payment runs, as the single checkout request below shows.
  t->pay();
  ASSERT_TRUE(test::waitUntil([&] { return t->paymentDialogOpen(); }));
  // Unlike "Buy now" on the detail page, the tab's busy flag ends as soon as the dialog opens.
  EXPECT_FALSE(t->paying());
  EXPECT_EQ(requests("/subscription/checkout"), 1);
  ASSERT_EQ(launcher->opened.size(), 1);
  EXPECT_TRUE(launcher->opened.first().path().startsWith(QStringLiteral("/pay/")));
  t->closePaymentDialog();
  EXPECT_FALSE(t->paymentDialogOpen());
  EXPECT_TRUE(noticeTexts().isEmpty());

  // The browser does not open: the link goes into a notice.
  launcher->answer = false;
  // Awaits the payment directly with the id of the waiting request. Signing up for the plan is not
  // repeated: this path just asks for a checkout link.
  test::await(t->payAsync(DashboardTabData::pending->id));
  EXPECT_FALSE(t->paymentDialogOpen());
  ASSERT_EQ(launcher->opened.size(), 2);
  EXPECT_EQ(noticeTexts(),
            QStringList{QStringLiteral("Could not open the browser. Pay from: ") + launcher->opened.last().toString()});

  // The checkout fails: its error in a notice, and "Pay" is back.
  backend.injectFault("/subscription/checkout", Fault{.status = 409, .body = R"({"ok": false, "error": "paid", "message": "Already paid."})",
                                                     .sealBody = true});
  test::await(t->payAsync(DashboardTabData::pending->id));
  // Looks at the last notice because the one about the browser is still in the list.
  EXPECT_EQ(noticeTexts().last(), QStringLiteral("Already paid."));
  EXPECT_FALSE(t->paying());
  EXPECT_TRUE(t->payOffered());
}

// Runs a table of links through a real payment. Accepted are https with a host, and plain http
// when it points to the configured backend itself. Any other row must give the refusal notice,
// with no launch and no dialog.
TEST_F(AccountTabTest, OnlyASecureLinkOrTheLocalBackendsOwnPageIsOpened) {
  backend.setStripeEnabled(true);
  backend.requestSubscription(test::kUserEmail, "standard", "monthly");
  loadCache();
  const QUrl base(QString::fromStdString(backend.baseUrl()));
  const std::string own = base.toString().toStdString();
  // A neighbouring port on the same machine, so host and scheme match the backend and just the
  // port differs. Port 40000 gives 39999; port 1 gives 2, because 0 is not a usable port.
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(base.port() == 1 ? 2 : base.port() - 1) + "/pay/x";
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://checkout.example.com/pay/cs_1", true},
      {"HTTPS://checkout.example.com/pay/cs_1", true},
      {own + "/pay/abc", true},  // the local backend's own payment page (development, the demo)
      {"file:///home/u/Downloads/invoice.desktop#/pay/x", false},
      {"file:///C:/Users/u/invoice.lnk", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"http://checkout.example.com/pay/x", false},  // plain http elsewhere
      {otherPort, false},                            // another program on this machine
      {"smb://attacker.example/share/x.exe", false},
      {"https:///pay/x", false},                     // no host
      {"vedovozi-update:run", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The notices and the launcher are shared by the rows, so both are emptied to count the
    // current link alone. The tab is made anew for the same reason: an open dialog must not carry
    // over.
    notices.clearForTests();
    launcher->opened.clear();
    auto t = tab();
    backend.injectFault("/subscription/checkout", checkoutLink(c.url));
    test::await(t->payAsync(DashboardTabData::pending->id));
    EXPECT_EQ(launcher->opened.size(), c.opened ? 1 : 0);
    EXPECT_EQ(t->paymentDialogOpen(), c.opened) << "a refused link is not reported as opened";
    if (!c.opened) {
      EXPECT_EQ(noticeTexts(), QStringList{QString::fromUtf8(kRefusedLinkNotice)});
    }
  }
}

// Calls the same refresh three times: before activation, after it, and with the backend failing.
TEST_F(AccountTabTest, RefreshAfterPaymentTellsWhetherASubscriptionIsActive) {
  backend.setStripeEnabled(true);
  backend.requestSubscription(test::kUserEmail, "standard", "monthly");
  loadCache();
  auto t = tab();
  test::await(t->refreshAfterPayment());
  // The notice is the user's sole feedback here, so both its wording and its colour are checked.
  // The colour differs from the one used for success.
  ASSERT_EQ(notices.shown().size(), 1);
  EXPECT_EQ(notices.shown().last().text, QStringLiteral("Not activated yet. Wait a few seconds and try again."));
  EXPECT_EQ(notices.shown().last().color, QStringLiteral("#C2410C"));

  backend.activateSubscription(test::kUserEmail, "standard", "monthly");
  // Set up after the first refresh, so it counts just the signals of the next one. Without a
  // signal the view would keep showing the old cards.
  QSignalSpy rerendered(t.get(), &AccountTab::changed);
  test::await(t->refreshAfterPayment());
  EXPECT_EQ(notices.shown().last().text, QStringLiteral("Subscription active: Standard — enjoy!"));
  EXPECT_EQ(notices.shown().last().color, QStringLiteral("#15803D"));
  EXPECT_TRUE(t->hasActive());
  // Activating the plan also ends its waiting request, so the tab must not go on offering to pay
  // for it.
  EXPECT_FALSE(t->hasPending());
  EXPECT_GE(rerendered.size(), 1);

  // A failed reload shows nothing on the tab; the error goes on to the caller (the uncaught handler).
  backend.injectFault("/me", Fault{.status = 500});
  // The failure must come out of the await. If it were swallowed, the user would get neither a
  // result nor an error.
  EXPECT_THROW(test::await(t->refreshAfterPayment()), ApiException);
  // Still the two earlier notices: the failed refresh added none.
  EXPECT_EQ(notices.shown().size(), 2);
  EXPECT_TRUE(t->hasActive()) << "the cache keeps what it had";
}

// The tab reloads on a plain pop with no result. This differs from the plans screen, which reloads
// its account data when the detail page returns true.
TEST_F(AccountTabTest, OpenPlansReloadsTheAccountWhenThePlansClose) {
  auto t = tab();
  t->openPlans();
  EXPECT_EQ(nav.stack(), (QStringList{"/home", "/plans"}));
  const int before = requests("/me");
  nav.pop();
  // The cache was empty until now, so a cached user means the reload has finished. The request
  // count can then be compared exactly.
  ASSERT_TRUE(test::waitUntil([&] { return DashboardTabData::user.has_value(); }));
  EXPECT_EQ(requests("/me"), before + 1);
}

// Logging out must succeed on this client whatever the backend does. Each round starts signed in
// with two pages on the stack, so leftovers of either kind would show.
TEST_F(AccountTabTest, LogOutAlwaysLandsOnTheLoginScreenSignedOut) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
  };
  // The fault in the last row has no effect on the log-out, since that request goes to another
  // port. It merely gives the row a value and is cleared at the end of the round.
  const Case cases[] = {{"backend answers", std::nullopt},
                        {"backend fails", Fault{.status = 500}},
                        {"backend unreachable", Fault{.delay = 0ms}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round signed out. The first round still has the token from the fixture.
    if (!session->hasToken()) test::await(api->login(QString::fromLatin1(test::kUserEmail), QString::fromLatin1(test::kUserPassword)));
    loadCache();
    nav.replaceAll(QStringLiteral("/home"));
    nav.push(QStringLiteral("/plans"));
    if (c.fault) backend.injectFault("/auth/logout", *c.fault);
    if (std::string(c.name) == "backend unreachable") {
      // Asking for port 0 makes the system choose a free one. Closing the server again leaves a
      // port on which nothing listens, so the connection fails quickly instead of timing out.
      QTcpServer closed;
      closed.listen(QHostAddress::LocalHost, 0);
      const quint16 port = closed.serverPort();
      closed.close();
      test::await(api->setServerUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    }
    auto t = tab();
    const int logouts = requests("/auth/logout");
    test::await(t->logoutAsync());
    EXPECT_EQ(nav.stack(), QStringList{"/login"}) << "nothing to go back to";
    EXPECT_FALSE(session->hasToken());
    // Checked in the stored preferences as well as in memory: a token left in storage would sign
    // the client in again at the next start.
    EXPECT_FALSE(prefs->getString(QStringLiteral("dedav_token")).has_value());
    EXPECT_FALSE(DashboardTabData::user.has_value()) << "the signed-out account's overview is dropped";
    EXPECT_TRUE(noticeTexts().isEmpty()) << "a failed log-out is not shown";
    // An unreachable backend cannot count the request, so this check is limited to the other two
    // rows.
    if (std::string(c.name) != "backend unreachable") {
      EXPECT_EQ(requests("/auth/logout"), logouts + 1);
    }
    // The next round signs in again at its start and needs the working address for that. Unused
    // faults are dropped so they do not hit a later request.
    test::await(api->setServerUrl(QString::fromStdString(backend.baseUrl())));
    backend.clearFaults();
  }
}

// Automatic sign-in would undo a log-out at once. The test therefore checks what is stored
// afterwards, then opens the login screen twice, in the same run and after a simulated restart.
TEST_F(AccountTabTest, LogOutWithAutomaticSignInOnStaysOnTheLoginScreen) {
  // Turns on both remembering the password and signing in automatically, the setting under which a
  // log-out is hardest to keep.
  test::await(session->saveLoginOptions(true, QString::fromLatin1(test::kUserEmail),
                                        QString::fromLatin1(test::kUserPassword), true));
  loadCache();
  auto t = tab();
  test::await(t->logoutAsync());
  ASSERT_EQ(nav.stack(), QStringList{"/login"});
  // Taken after the log-out, so any further sign-in request raises the count.
  const int signIns = requests("/auth/login");

  // What is kept and what is not, in memory and in the stored preferences.
  EXPECT_EQ(session->email, QString::fromLatin1(test::kUserEmail));
  EXPECT_EQ(prefs->getString(QStringLiteral("dedav_email")), QString::fromLatin1(test::kUserEmail));
  EXPECT_TRUE(session->rememberPassword);
  // Remembering stays on as a preference, but the password itself and automatic sign-in are gone,
  // so the user has to type the password once more.
  EXPECT_FALSE(session->autoLogin);
  EXPECT_FALSE(session->savedPassword.has_value());
  EXPECT_FALSE(prefs->contains(QStringLiteral("dedav_password")));
  EXPECT_EQ(prefs->getBool(QStringLiteral("dedav_auto_login")), false);

  // The login screen after the log-out waits for the user; so does the next start of the program.
  for (const char* when : {"after the log-out", "after a restart"}) {
    SCOPED_TRACE(when);
    std::shared_ptr<SessionStore> reread = session;
    std::unique_ptr<ApiService> restarted;
    if (std::string(when) == "after a restart") {
      // A restart is imitated by a new session store on the same preferences and key. Whatever the
      // old session kept in memory is lost, so this round proves the stored state alone is enough.
      reread = std::make_shared<SessionStore>(prefs, protection);
      restarted = std::make_unique<ApiService>(
          std::make_shared<DedavCrypto>(QString::fromStdString(backend.serverPublicKeyB64())), reread);
      test::await(restarted->init());
    }
    LoginScreen login;
    // Made by hand rather than with wire(), because this screen also needs the preferences and, in
    // the second round, the restarted API service.
    ScreenContext context({.navigator = &nav,
                           .notices = &notices,
                           .api = restarted ? restarted.get() : api.get(),
                           .preferences = prefs});
    login.setContext(&context);
    login.open();
    EXPECT_EQ(login.email(), QString::fromLatin1(test::kUserEmail));
    EXPECT_EQ(login.password(), QString());
    // open() would start an automatic sign-in in the background. The pause gives it time to show
    // up in the request count.
    settle(300ms);
    EXPECT_EQ(requests("/auth/login"), signIns);
    EXPECT_EQ(nav.stack(), QStringList{"/login"});
  }
}

// ---- Devices tab ----

class DevicesTest : public AccountFixture {
 protected:
  std::unique_ptr<DevicesTab> devicesTab() { return wire(std::make_unique<DevicesTab>()); }
  // Another computer signs in to the same account; returns its token.
  std::string signInElsewhere(const std::string& deviceId, const std::string& platform) {
    // Uses a separate client with its own token, so the fixture's session and API service stay
    // signed in as they were.
    test::SealedClient other(backend.baseUrl(), backend.serverPublicKeyB64());
    auto reply = other.call("/auth/login", {{"email", test::kUserEmail},
                                            {"password", test::kUserPassword},
                                            {"device_id", deviceId},
                                            {"device_name", deviceId + " name"},
                                            {"platform", platform}});
    // Stays empty if the login reply has no token; calls made with it then do not count as signed
    // in.
    const std::string token = reply.payload.value("token", "");
    // Signing in gets the device listed, and registering is what makes it take one of the plan's
    // device slots. Tests that check the "used" count rely on this second call.
    other.call("/devices/register",
               {{"device_id", deviceId}, {"device_name", deviceId + " name"}, {"platform", platform}}, token);
    return token;
  }
};

// The expected text keeps date and time down to the minute and drops the seconds. A value with
// just a date stays as it is. Empty and missing times mean the same thing.
TEST(DevicesTabTexts, LastSeen) {
  const std::pair<std::optional<QString>, const char*> rows[] = {
      {QStringLiteral("2026-03-01T12:34:56Z"), "Last seen: 2026-03-01 12:34"},
      {QStringLiteral("2026-03-01"), "Last seen: 2026-03-01"},
      {QString(), "Never seen"},
      {std::nullopt, "Never seen"}};
  for (const auto& [time, text] : rows) EXPECT_EQ(DevicesTab::lastSeenText(time), QString::fromLatin1(text));
}

// Uses a fixed device list so that names, platforms and times are known, while the account data
// comes from the normal backend.
TEST_F(DevicesTest, ListIconsChipAndTheCache) {
  backend.injectFault("/devices/list", Fault{.body = R"({"ok": true, "devices": [
      {"id": "1", "device_id": "a", "name": "Pixel", "platform": "android", "is_active": true, "last_seen_at": "2026-03-01T12:34:56Z"},
      {"id": "2", "device_id": "b", "name": "Office PC", "platform": "windows", "is_active": false, "last_seen_at": null},
      {"id": "3", "device_id": "c", "name": "MacBook", "platform": "macos", "is_active": true}]})",
                                             .sealBody = true, .times = 2});
  auto t = devicesTab();
  t->open();
  EXPECT_FALSE(t->loaded());
  ASSERT_TRUE(test::waitUntil([&] { return t->loaded(); }));
  // No subscription: no chip, and the cache holds the account's state from the tab's own call.
  ASSERT_TRUE(test::waitUntil([&] { return DashboardTabData::devicesUsed.has_value(); }));
  EXPECT_FALSE(t->hasChip());
  EXPECT_FALSE(DashboardTabData::user.has_value()) << "the tab leaves the cached user alone";

  // Flattens each card to name|icon|subtitle|state, so one comparison checks the content and the
  // order. "macos" has no icon of its own here and shows as "other".
  QStringList shown;
  for (const QVariant& v : t->deviceCards()) {
    const QVariantMap d = v.toMap();
    shown << d.value(QStringLiteral("name")).toString() + QLatin1Char('|') + d.value(QStringLiteral("icon")).toString() +
                 QLatin1Char('|') + d.value(QStringLiteral("subtitle")).toString() + QLatin1Char('|') +
                 (d.value(QStringLiteral("active")).toBool() ? QStringLiteral("active") : QStringLiteral("revoked"));
  }
  EXPECT_EQ(shown, (QStringList{"Pixel|android|Last seen: 2026-03-01 12:34|active", "Office PC|windows|Never seen|revoked",
                                "MacBook|other|Never seen|active"}));

  backend.activateSubscription(test::kUserEmail, "premium", "monthly");
  // This is the second and last use of the injected list, which was set to answer two requests.
  test::await(t->load());
  // The limit comes from the subscription, so it exists only now. The assertion stops the test
  // before the value is read if it is missing.
  ASSERT_TRUE(t->deviceLimit().has_value());
  // Pixel and MacBook are active and Office PC is not, so the used count is 2 although three
  // devices are listed.
  EXPECT_EQ(t->chipText(), QStringLiteral("2 / %1 used").arg(*t->deviceLimit())) << "active devices of the list";
  ASSERT_TRUE(DashboardTabData::sub.has_value());
  EXPECT_EQ(DashboardTabData::sub->planName, QStringLiteral("Premium"));
}

// Takes one device through three answers: cancelled, refused by the backend and accepted. The
// request counters show which of them reach the backend and which reload the list.
TEST_F(DevicesTest, RevokeAsksFirstAndARefusalLeavesTheList) {
  backend.activateSubscription(test::kUserEmail, "premium", "monthly");
  signInElsewhere("laptop-1", "windows");
  signInElsewhere("phone-1", "android");
  auto t = devicesTab();
  test::await(t->load());
  // This client's own device is listed too, without a slot: it has not connected.
  ASSERT_EQ(t->devices()->size(), 3);
  EXPECT_EQ(t->chipText(), QStringLiteral("2 / %1 used").arg(*t->deviceLimit()));
  // The position is looked up by device id because the test does not rely on the order of the
  // list. It stays -1 when the device is missing, which the assertion below catches.
  int laptop = -1;
  for (int i = 0; i < t->devices()->size(); ++i)
    if (t->devices()->at(i).deviceId == QLatin1String("laptop-1")) laptop = i;
  ASSERT_GE(laptop, 0);

  // "Cancel" (or a click outside) calls nothing.
  t->askRevoke(laptop);
  ASSERT_TRUE(t->revokeDialogOpen());
  EXPECT_EQ(t->revokeDialogText(),
            QStringLiteral(
                "'%1' will no longer count against your device limit and its sessions will stop working.")
                .arg(t->devices()->at(laptop).name));
  t->answerRevoke(false);
  EXPECT_FALSE(t->revokeDialogOpen());
  settle();
  EXPECT_EQ(requests("/devices/revoke"), 0);

  // Refused: the list stays as it was and the error is a notice.
  const QVariantList before = t->deviceCards();
  backend.injectFault("/devices/revoke", Fault{.status = 403, .body = R"({"ok": false, "error": "forbidden", "message": "Not your device."})",
                                              .sealBody = true});
  t->askRevoke(laptop);
  t->answerRevoke(true);
  ASSERT_TRUE(test::waitUntil([&] { return !notices.shown().isEmpty(); }));
  EXPECT_EQ(noticeTexts(), QStringList{"Not your device."});
  EXPECT_EQ(t->deviceCards(), before);
  // Still the one load from the start: a refusal does not fetch the list again.
  EXPECT_EQ(requests("/devices/list"), 1);

  // Accepted: the list is loaded again and the device counts no more.
  const QString revoked = t->devices()->at(laptop).deviceId;
  t->askRevoke(laptop);
  t->answerRevoke(true);
  // The request count rises before the new list is shown, so the next line waits for the chip to
  // drop from 2 to 1 as well.
  ASSERT_TRUE(test::waitUntil([&] { return requests("/devices/list") == 2 && t->hasChip(); }));
  ASSERT_TRUE(test::waitUntil([&] { return t->chipText().startsWith(QStringLiteral("1 / ")); }));
  for (const DeviceModel& d : *t->devices())
    if (d.deviceId == revoked) {
      EXPECT_FALSE(d.isActive);
    }
  // Confirms that the id of the chosen device was sent, not merely that some device was revoked.
  EXPECT_EQ(backend.lastRequestPayload("/devices/revoke").find(revoked.toStdString()) != std::string::npos, true);

  // A revoked device has no delete button: asking is refused.
  for (int i = 0; i < t->devices()->size(); ++i)
    if (!t->devices()->at(i).isActive) t->askRevoke(i);
  // The loop tried each inactive device, and a single accepted one would have left the dialog
  // open.
  EXPECT_FALSE(t->revokeDialogOpen());
}

// Revoking the device in use ends this client's own session. The tab has to treat that as a
// log-out it asked for, not as an error from the next call.
TEST_F(DevicesTest, RevokingThisDeviceWarnsThenSignsOutToTheLoginScreen) {
  backend.activateSubscription(test::kUserEmail, "premium", "monthly");
  // This client with an identity of its own, signed in and registered as it is at a connect.
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  const QString mine = DeviceIdentity::id().value_or(QString());
  ASSERT_FALSE(mine.isEmpty());
  // Signing in again ties the session to the identity just loaded. Revoking that device then
  // really ends the session in use.
  test::await(api->login(QString::fromLatin1(test::kUserEmail), QString::fromLatin1(test::kUserPassword)));
  test::await(api->registerDevice());
  // Automatic sign-in is switched on so that the checks at the end can show it being switched off.
  test::await(session->saveLoginOptions(true, QString::fromLatin1(test::kUserEmail),
                                        QString::fromLatin1(test::kUserPassword), true));
  signInElsewhere("laptop-1", "windows");
  nav.replaceAll(QStringLiteral("/home"));
  auto t = devicesTab();
  test::await(t->load());
  // Three: this client, the laptop, and the fixture's own sign-in made before this client's
  // identity was loaded (every session is listed with its device).
  ASSERT_EQ(t->devices()->size(), 3);
  int self = -1;
  int laptop = -1;
  for (int i = 0; i < t->devices()->size(); ++i) {
    // Cards and devices share their positions, so the mark on each card can be checked against the
    // device id behind it, both for this device and for the others.
    const QVariantMap card = t->deviceCards().at(i).toMap();
    const bool isMine = t->devices()->at(i).deviceId == mine;
    EXPECT_EQ(card.value(QStringLiteral("thisDevice")).toBool(), isMine);
    EXPECT_EQ(card.value(QStringLiteral("subtitle")).toString().startsWith(QStringLiteral("This device · ")), isMine);
    if (isMine) self = i;
    if (t->devices()->at(i).deviceId == QLatin1String("laptop-1")) laptop = i;
  }
  ASSERT_GE(self, 0);
  ASSERT_GE(laptop, 0);

  // Another device's question carries no warning; this one's says it signs this client out.
  t->askRevoke(laptop);
  EXPECT_FALSE(t->revokeDialogText().contains(QStringLiteral("signs this client out")));
  // Closes the first question before the next one is asked, without revoking the laptop.
  t->answerRevoke(false);
  t->askRevoke(self);
  EXPECT_TRUE(t->revokeDialogText().endsWith(
      QStringLiteral("This is the device you are using: revoking it signs this client out, and you will have to "
                     "sign in again.")))
      << t->revokeDialogText().toStdString();
  // Starts the revocation in the background, so the test waits for the login page below.
  t->answerRevoke(true);

  // Straight to the login screen, signed out, rather than "Your session has expired" on the tab.
  ASSERT_TRUE(test::waitUntil([&] { return nav.current() == QLatin1String("/login"); }, 5s));
  EXPECT_EQ(nav.stack(), QStringList{"/login"});
  EXPECT_FALSE(session->hasToken());
  // The cached user and subscription belong to the ended session and must not appear to whoever
  // signs in next.
  EXPECT_FALSE(DashboardTabData::user.has_value() || DashboardTabData::sub.has_value());
  EXPECT_EQ(t->error(), QString());
  EXPECT_TRUE(noticeTexts().isEmpty()) << noticeTexts().join(QStringLiteral(" | ")).toStdString();
  // Signed out for good: the login screen of this run does not sign back in.
  EXPECT_FALSE(session->savedPassword.has_value());
  EXPECT_FALSE(session->autoLogin);
}

// The session ended elsewhere: another computer of the account revokes this one, then this client's
// Devices tab is refreshed (and, alike, a payment started on the Account tab).
TEST_F(DevicesTest, ASessionEndedElsewhereLeadsToTheLoginScreenWhichWaits) {
  // The client is not told that its session ended and finds out from its next call. Two different
  // calls are tried, since both must lead to the login screen.
  backend.activateSubscription(test::kUserEmail, "premium", "monthly");
  test::await(DeviceIdentity::load(prefs, ProcessRunner::system()));
  const QString mine = DeviceIdentity::id().value_or(QString());
  ASSERT_FALSE(mine.isEmpty());
  // The laptop signs in once. Its session is not the one being revoked, so the token serves both
  // rounds.
  const std::string laptopToken = signInElsewhere("laptop-1", "windows");
  for (const char* where : {"devices refresh", "payment"}) {
    SCOPED_TRACE(where);
    // The previous round ended this client's session, so each round signs in and registers again.
    // Otherwise there would be nothing left to revoke.
    test::await(api->login(QString::fromLatin1(test::kUserEmail), QString::fromLatin1(test::kUserPassword)));
    test::await(api->registerDevice());
    test::await(session->saveLoginOptions(true, QString::fromLatin1(test::kUserEmail),
                                          QString::fromLatin1(test::kUserPassword), true));
    // Cleared so that a value left by the first round cannot decide the outcome of the second.
    session->signedOutThisRun = false;
    nav.replaceAll(QStringLiteral("/home"));
    auto t = devicesTab();
    auto account = wire(std::make_unique<AccountTab>());
    test::await(t->load());
    // Proves the session works before it is revoked, so the change below can be put down to the
    // revocation.
    ASSERT_EQ(t->error(), QString());

    test::SealedClient laptop(backend.baseUrl(), backend.serverPublicKeyB64());
    // Sent from the laptop with the laptop's token; this client's state does not change until it
    // makes a call of its own.
    laptop.call("/devices/revoke", {{"device_id", mine.toStdString()}}, laptopToken);
    if (std::string(where) == "payment")
      test::await(account->payAsync(QStringLiteral("1")));
    else
      test::await(t->load());

    EXPECT_EQ(nav.stack(), QStringList{"/login"});
    EXPECT_FALSE(session->hasToken());
    EXPECT_EQ(t->error(), QString()) << "no dead end on the tab";
    EXPECT_TRUE(noticeTexts().isEmpty()) << noticeTexts().join(QStringLiteral(" | ")).toStdString();
    // The login screen that follows does not sign straight back in, though the options ask for it.
    const int signIns = requests("/auth/login");
    LoginScreen login;
    ScreenContext context({.navigator = &nav, .notices = &notices, .api = api.get(), .preferences = prefs});
    login.setContext(&context);
    // The saved options still ask for automatic sign-in, unlike after a log-out. An unchanged
    // request count therefore shows that the screen holds back by itself during this run.
    login.open();
    settle(300ms);
    EXPECT_EQ(requests("/auth/login"), signIns);
    EXPECT_EQ(nav.stack(), QStringList{"/login"});
    EXPECT_TRUE(session->savedPassword.has_value()) << "a rejected session is not a log-out";
  }
}

// The tab needs both the device list and the account data. Here the list would load, but the
// account call fails, and the error takes precedence over a half-filled tab.
TEST_F(DevicesTest, AFailedAccountCallReplacesTheListByItsError) {
  signInElsewhere("laptop-1", "windows");
  backend.injectFault("/me", Fault{.status = 500, .body = R"({"ok": false, "error": "busy", "message": "Database is busy."})", .sealBody = true});
  auto t = devicesTab();
  test::await(t->load());
  EXPECT_EQ(t->error(), QStringLiteral("Database is busy."));
  // The fault has been used up, so the same tab recovers on a simple reload and the old error is
  // cleared.
  test::await(t->load());
  EXPECT_EQ(t->error(), QString());
  EXPECT_TRUE(t->loaded());
}

}  // namespace
}  // namespace vedovozi
