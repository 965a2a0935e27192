// The badge and identity-card payment screens: the retry and reader rules,
// and both screens against the stand-in back office: badge time-outs and
// refusals, identity-card balances sufficient and not, and the values the
// sale events and counters get.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "backoffice/JClient.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/workers/Scanner.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "screens/Badge.h"
#include "screens/PaymentThreads.h"
#include "testbed/SimHandlers.h"
#include "tests/support/FastClock.h"
#include "tests/support/SaleScreenTestKit.h"

namespace {

const QString kTimeoutText = QStringLiteral("Истекло время ожидания платежной карты. Повторите.");

// The retry rule by itself: a missing error is paid on any attempt, and only the card time-out
// text is retried, on attempts 1 and 2. On attempt 3 the same time-out is a failure. Any other
// text, including an empty one, fails at once.
TEST(BadgeTryOutcome, OnlyTheCardTimeOutIsTriedAgainTwice) {
  const struct {
    int attempt;
    std::optional<QString> error;
    TBadgeTryOutcome expected;
  } cases[] = {
      {1, std::nullopt, TBadgeTryOutcome::Paid},
      {3, std::nullopt, TBadgeTryOutcome::Paid},
      {1, kTimeoutText, TBadgeTryOutcome::Retry},
      {2, kTimeoutText, TBadgeTryOutcome::Retry},
      {3, kTimeoutText, TBadgeTryOutcome::Failed},
      {1, QStringLiteral("Бейдж заблокирован."), TBadgeTryOutcome::Failed},
      {1, QString(), TBadgeTryOutcome::Failed},
  };
  for (const auto& c : cases) {
    // Labels each case with its attempt and its error, or "-" when there is none, so a failing row
    // can be told apart from the others.
    SCOPED_TRACE(testing::Message() << c.attempt << " " << c.error.value_or("-").toStdString());
    EXPECT_EQ(badgeTryOutcome(c.attempt, c.error), c.expected);
  }
}

// Input is fed one key at a time, and the string is edited in place. A true return means the text
// held at that moment is the number to pay with.
TEST(IdentityCardKey, OnlyDigitsAfterTheLastNonDigitCount) {
  // Each character is one released key; '\r' and '\n' end the number.
  const struct {
    const char* keys;
    std::vector<QString> paid;  // the numbers paid with, in order
    QString left;               // input_text afterwards
  } cases[] = {
      {"1234\r", {"1234"}, "1234"},
      {"1234\n", {"1234"}, "1234"},
      {"AB;12-34\r", {"34"}, "34"},
      {"12 ", {}, ""},
      {"\r\n", {}, ""},
      {"12x\r", {}, ""},
      {"5\r6\r", {"5", "56"}, "56"},  // the caller empties it after a try
  };
  // Worked case: "AB;12-34\r" empties the input at each non-digit, so only "34" remains when Enter
  // arrives. In "12x\r", the x empties it, and Enter on an empty input pays nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    QString input;
    std::vector<QString> paid;
    for (const char* k = c.keys; *k; ++k) {
      const QString text(QChar::fromLatin1(*k));
      // Only '\r' carries Qt::Key_Return. '\n' arrives as code 0 with the text "\n", yet it still
      // ends the number, as the second case expects.
      const int key = *k == '\r' ? Qt::Key_Return : 0;
      // The input is never cleared here, so in "5\r6\r" the second Enter pays "56". Emptying it
      // after a try is left to the caller.
      if (identityCardKey(input, key, text)) paid.push_back(input);
    }
    EXPECT_EQ(paid, c.paid);
    EXPECT_EQ(input, c.left);
  }
  // Enter as a key code without text, as a keypad sends it.
  QString input = QStringLiteral("77");
  // An Enter with no text must still end a non-empty number.
  EXPECT_TRUE(identityCardKey(input, Qt::Key_Enter, QString()));
}

// A card number holds at most as many digits as any scan: a longer one is
// dropped at its Enter and never paid with; the next card is read as usual.
TEST(IdentityCardKey, NumbersLongerThanAScanAreDropped) {
  // kMaxScanDigits digits are accepted, and one more is already too many. The 10,000-digit case
  // checks that the buffer stays bounded during typing, not just at Enter.
  const struct {
    const char* name;
    int digits;
    bool paid;
  } cases[] = {
      {"at the cap", kMaxScanDigits, true},
      {"one over the cap", kMaxScanDigits + 1, false},
      {"10,000 digits", 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QString input;
    std::vector<QString> paid;
    qsizetype longest = 0;
    for (int i = 0; i < c.digits; ++i) {
      // No digit alone ever ends a number, however many arrive.
      EXPECT_FALSE(identityCardKey(input, 0, QString(QChar(u'0' + i % 10))));
      longest = std::max(longest, input.size());
    }
    // While digits keep coming, the stored input never holds more than one digit past the cap.
    // That extra digit is enough to mark the number as too long.
    EXPECT_LE(longest, kMaxScanDigits + 1);
    if (identityCardKey(input, Qt::Key_Return, QStringLiteral("\r"))) paid.push_back(input);
    EXPECT_EQ(paid.size(), c.paid ? 1u : 0u);
    if (c.paid) {
      EXPECT_EQ(paid[0].size(), c.digits);
    } else {
      // A dropped number leaves nothing behind that could join the next card's digits.
      EXPECT_TRUE(input.isEmpty());
    }
    input.clear();
    // A short card right after a dropped one must read normally, in every case.
    for (QChar d : QStringLiteral("4321")) identityCardKey(input, 0, QString(d));
    EXPECT_TRUE(identityCardKey(input, Qt::Key_Return, QStringLiteral("\r")));
    EXPECT_EQ(input, QStringLiteral("4321"));
  }
}

// Collects every event the screens add, so the tests can assert that none were queued.
struct RecordingSink : IEventSink {
  void add(int id, const QString& descr) override { events.push_back({id, descr}); }
  std::vector<std::pair<int, QString>> events;
};

// Stands in for the checkout steps. It records sale events, the counter update, loyalty
// submissions and the gratitude setup, and it makes every drink and cup step a no-op.
struct RecordingSteps : ICheckoutSteps {
  std::vector<TSaleEvent> events;
  // Starts on a kind and a discount the expectations never accept. Passing therefore shows that
  // updateCounters was really called, with ckYandexBadge and 0.
  TCounterKind counterKind = ckDiscountKop;
  double counterDiscount = -1;
  int loyaltySubmissions = 0;
  std::vector<TGratitudeSetup> thanks;
  void queueSaleEvent(const TSaleEvent& e) override { events.push_back(e); }
  void updateCounters(const std::vector<TSelectedGood>&, TCounterKind kind, double d) override {
    counterKind = kind;
    counterDiscount = d;
  }
  bool drinkAfterPayment() const override { return false; }
  void paymentModuleAddProduct(int) override {}
  void submitLoyalty(const QString&, double, double) override { ++loyaltySubmissions; }
  void playSound(const QString&) override {}
  bool carimaliMachine() const override { return false; }
  bool confirmCup(const TProduct&) override { return false; }
  void prepareDrink(const TProduct&) override {}
  void showGratitude(const TGratitudeSetup& g) override { thanks.push_back(g); }
  void stepFailed(const QString&) override {}
};

class AccountScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    sim = std::make_unique<sim::BackofficeSim>(dir.filePath("sim.db"));
    // While refuseBadge is set, code 1097 requests fail with its text as an Exception. All other
    // requests, and 1097 when it is empty, go to the simulated handlers.
    sim->server().setRequestHandler([this](const ServerRequest& rq, ServerReply& rp) {
      if (rq.code == 1097 && !refuseBadge.isEmpty()) throw Exception(refuseBadge);
      sim->handlers().handle(rq, rp);
    });
    sim->start();
    testkit::connectToSim(client, *sim);
    // Two cards in project 9: 50 on 100200, too little for the 120.00 due, and 500 on 300400.
    sim->db().exec(
        "insert into tbIdentityCard(card_no, holder, cardProject_id, balance) values "
        "('100200', 'Бедный', 9, 50), ('300400', 'Богатый', 9, 500)");

    // 2 x 55.00 and 1 x 35.50 with a loyalty discount: 120.00 to pay.
    TProduct water, bar;
    water.cell = 3;
    water.name = QStringLiteral("Вода");
    water.nomenclature_id = 11;
    water.price = 55.00;
    bar.cell = 4;
    bar.isSnack = true;
    bar.name = QStringLiteral("Батончик");
    bar.nomenclature_id = 12;
    bar.price = 35.50;
    sale.lines.resize(2);
    sale.lines[0].product = water;
    sale.lines[0].quantity = 2;
    sale.lines[1].product = bar;
    sale.lines[1].quantity = 1;
    sale.total_amount = 145.50;
    sale.discount = 25.50;
    sale.payment_amount = 120.00;
    // 120.00 / 145.50 is about 0.8247. The totals above follow from 2 × 55.00 + 35.50 = 145.50,
    // minus the 25.50 discount.
    sale.discountCoeff = 120.00 / 145.50;
    sale.loyaltyCardActive = true;
    sale.loyaltyCardNo = QStringLiteral("7770001");
    sale.loyaltySystem_id = 3;
  }

  template <class Screen>
  std::unique_ptr<Screen> screen(TPaymentMethod method) {
    auto s = std::make_unique<Screen>();
    s->sale = sale;
    s->sale.method = method;
    s->kernel_api = &api;
    s->vm_id = 5;
    s->events = &sink;
    // Counts checkouts and runs the real checkout against RecordingSteps. The tests read the
    // events and counters from those steps.
    s->checkout = [this](const TCheckoutSale& paid) {
      ++checkouts;
      runCheckout(paid, steps, false);
    };
    s->playSound = [this](const QString& f, bool) { sounds << f; };
    return s;
  }

  // The full unit prices, whatever the discount: the badge and the identity
  // card are charged and logged at list prices.
  void expectListPriceEvents(int source) {
    ASSERT_EQ(steps.events.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(steps.events[i].creditSource_id, source);
      EXPECT_DOUBLE_EQ(steps.events[i].amount, i < 2 ? 55.00 : 35.50);
      EXPECT_TRUE(steps.events[i].discount.isNull());
      EXPECT_TRUE(steps.events[i].loyaltySystem_id.isNull());
    }
    // The identity card has no counter of its own: both count as badge sales.
    EXPECT_EQ(steps.counterKind, ckYandexBadge);
    EXPECT_DOUBLE_EQ(steps.counterDiscount, 0);
    EXPECT_EQ(steps.loyaltySubmissions, 0);
    ASSERT_EQ(steps.thanks.size(), 1u);
    EXPECT_TRUE(steps.thanks[0].disable_check_creation);
  }

  // Returns an invalid QVariant when there are no rows, and toInt then gives 0.
  QVariant scalar(const QString& sql) {
    const auto rows = sim->db().select(sql).rows;
    return rows.isEmpty() ? QVariant() : rows[0][0];
  }

  QTemporaryDir dir;
  std::unique_ptr<sim::BackofficeSim> sim;
  TJClient client;
  TKernelAPI api{&client};
  RecordingSink sink;
  RecordingSteps steps;
  TCheckoutSale sale;
  int checkouts = 0;
  QStringList sounds;
  QString refuseBadge;
};

TEST_F(AccountScreens, BadgeTimeOutsAreTriedThreeTimes) {
  const struct {
    int timeouts;  // refusals with the card time-out before the back office accepts
    int tries;
    bool paid;
  } cases[] = {{0, 1, true}, {2, 3, true}, {3, 3, false}, {5, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeouts);
    // The simulator answers with the card time-out this many times, counting the option down each
    // time.
    sim->db().setOption("badge_timeouts", c.timeouts);
    sim->db().exec("delete from tbBadgePayment");
    // The fixture is shared across the cases, so the recorded steps, the checkout count and the
    // sounds are reset each time. The payment table is emptied as well.
    steps = {};
    checkouts = 0;
    sounds.clear();
    auto s = screen<TfmYandexBadge>(TPaymentMethod::YandexBadge);
    // Keeps the error display short, so that a failed case closes within the wait.
    s->errorDisplayMs = 10;
    // Before opening, the close button is hidden, so the screen offers no cancel of its own.
    EXPECT_FALSE(s->btClose->isVisibleTo(s.get()));
    s->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isVisible(); }, 30000));

    EXPECT_EQ(s->tries(), c.tries);
    EXPECT_EQ(s->result(), c.paid ? TfmYandexBadge::mrOk : TfmYandexBadge::mrCancel);
    EXPECT_EQ(checkouts, c.paid ? 1 : 0);
    EXPECT_EQ(scalar("select count(*) from tbBadgePayment").toInt(), c.paid ? 1 : 0);
    // Each refused try uses up one time-out, and the accepted one does not. Traces: {2,3} gives
    // 2−3+1 = 0 left, {3,3} gives 0, and {5,3} gives 2.
    EXPECT_EQ(scalar("select value from tbSimOption where name = 'badge_timeouts'").toInt(),
              c.timeouts - c.tries + (c.paid ? 1 : 0));
    if (c.paid) {
      // The request carries the list prices, not the discounted amount.
      EXPECT_DOUBLE_EQ(scalar("select amount from tbBadgePayment").toDouble(), 145.50);
      expectListPriceEvents(8);
      EXPECT_TRUE(steps.thanks[0].balance_message.isEmpty());
    } else {
      EXPECT_TRUE(s->lbErr1->isVisibleTo(s.get()));
      // Only the first sentence of the time-out text is shown, without its period or the retry
      // request.
      EXPECT_EQ(s->lbErr2->text(), "Истекло время ожидания платежной карты");
      EXPECT_EQ(sounds, QStringList{"payment_error.wav"});
    }
    // The screens queue no payment-error event.
    EXPECT_TRUE(sink.events.empty());
  }
}

// A refusal other than the time-out is not retried. A zero amount sends no request at all, which
// gives 0 tries.
TEST_F(AccountScreens, BadgeRefusalOrNothingToPayEndsAtOnce) {
  const struct {
    const char* name;
    QString refusal;
    double amount;
    int tries;
    QString shown;
  } cases[] = {
      {"refused", "Бейдж заблокирован. Обратитесь к администратору.", 120.00, 1,
       "Бейдж заблокирован"},
      {"nothing to pay", {}, 0, 0, "Сумма к оплате должна быть больше нуля"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty refusal lets code 1097 reach the handlers, as in the nothing-to-pay case.
    refuseBadge = c.refusal;
    auto s = screen<TfmYandexBadge>(TPaymentMethod::YandexBadge);
    s->sale.payment_amount = c.amount;
    s->errorDisplayMs = 10;
    s->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isVisible(); }, 30000));
    EXPECT_EQ(s->result(), TfmYandexBadge::mrCancel);
    EXPECT_EQ(s->tries(), c.tries);
    // As with the time-out, the label shows the refusal cut to its first sentence.
    EXPECT_EQ(s->lbErr2->text(), c.shown);
    EXPECT_EQ(checkouts, 0);
  }
  EXPECT_EQ(scalar("select count(*) from tbBadgePayment").toInt(), 0);
}

TEST_F(AccountScreens, IdentityCardRefusedThenPaidWithTheNextCard) {
  auto s = screen<TfmIdentityCard>(TPaymentMethod::IdentityCard);
  // Matches the project of the cards inserted in SetUp.
  s->cardProject_id = 9;
  QStringList messages;
  s->showMessage = [&](const QString& m) { messages << m; };
  s->open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(s.get()));

  auto scan = [&](const QString& keys) {
    // Each character is a released key with code 0. The Return key then ends the number, as a
    // reader sends it.
    for (QChar ch : keys) s->FormKeyUp(0, QString(ch));
    s->FormKeyUp(Qt::Key_Return, QStringLiteral("\r"));
  };
  // 50 on the card, 120 to pay: refused, nothing charged, the input starts over.
  scan(QStringLiteral(";100200"));
  EXPECT_EQ(messages, QStringList{"Недостаточный баланс (50 ₽)."});
  EXPECT_TRUE(s->input_text.isEmpty());
  EXPECT_TRUE(s->isVisible());
  EXPECT_EQ(checkouts, 0);
  // A card the back office does not know: its text, and the screen waits on.
  scan(QStringLiteral("999"));
  ASSERT_EQ(messages.size(), 2);
  EXPECT_EQ(messages[1], "Карта 999 не найдена.");
  EXPECT_TRUE(s->isVisible());

  scan(QStringLiteral("300400"));
  EXPECT_FALSE(s->isVisible());
  EXPECT_EQ(s->result(), TfmIdentityCard::mrOk);
  EXPECT_EQ(messages.size(), 2);
  EXPECT_EQ(checkouts, 1);
  // 500 − 120.00 = 380. The card is charged the discounted amount, while the events still carry
  // list prices.
  EXPECT_DOUBLE_EQ(scalar("select balance from tbIdentityCard where card_no = '300400'").toDouble(),
                   380);
  EXPECT_DOUBLE_EQ(scalar("select balance from tbIdentityCard where card_no = '100200'").toDouble(),
                   50);
  // 4 is the credit source for identity-card sales, and the badge test uses 8.
  expectListPriceEvents(4);
  for (const TSaleEvent& e : steps.events) {
    EXPECT_EQ(e.cardProject_id.toInt(), 9);
    EXPECT_EQ(e.card_no.toString(), "300400");
  }
  EXPECT_EQ(steps.thanks[0].balance_message, "Баланс карты: 380 ₽");
  EXPECT_TRUE(sink.events.empty());

  // Keys after the payment belong to no card.
  scan(QStringLiteral("300400"));
  EXPECT_EQ(checkouts, 1);
}

// Nobody at the identity-card screen: after the cart's idle time without a
// key it closes with cancel, and the cart takes over. Every key, and a
// refused card, starts the time over.
TEST_F(AccountScreens, IdentityCardClosesAfterTheCartsIdleTimeWithoutAKey) {
  struct Step {
    int64_t advanceMs;
    const char* keys;  // "\r" for the reader's Enter
    bool open;         // still shown afterwards
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no key", {{29999, "", true}, {1, "", false}}},
      {"a key starts the time over",
       {{29000, "", true}, {0, "4", true}, {29999, "", true}, {1, "", false}}},
      {"a refused card starts the time over",
       {{29000, "100200\r", true}, {29999, "", true}, {1, "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The idle check reads time from this manual clock, so only clock.advance moves it. Real time
    // passes only through qWait.
    plat::ManualClock clock;
    testkit::ClockScope scope(&clock);
    auto s = screen<TfmIdentityCard>(TPaymentMethod::IdentityCard);
    // With 30 here, the screen closes at 30,000 ms without a key. The steps put it still open at
    // 29,999 ms and closed at 30,000.
    s->vekta_recycle_warning_delay = 30;
    s->showMessage = [](const QString&) {};
    // Lets the idle timer tick almost at once in real time, so each check follows the manual clock
    // promptly.
    s->tmIdle->setInterval(1);
    s->open();
    // Worked case: the key pressed at 29,000 ms restarts the count. The screen then survives a
    // further 29,999 ms and closes only after 1 more, 30,000 ms after the key.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      clock.advance(step.advanceMs);
      for (const char* k = step.keys; *k; ++k) {
        if (*k == '\r')
          s->FormKeyUp(Qt::Key_Return, QStringLiteral("\r"));
        else
          s->FormKeyUp(0, QString(QLatin1Char(*k)));
      }
      if (step.open) {
        QTest::qWait(20);
        EXPECT_TRUE(s->isVisible());
      } else {
        // The idle timer's next tick closes it, however late that comes.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !s->isVisible(); }, 20'000));
      }
    }
    // Every case ends the same way: cancelled by idleness, with nothing checked out.
    EXPECT_EQ(s->result(), TfmIdentityCard::mrCancel);
    EXPECT_EQ(checkouts, 0);
  }
}

// A card being paid is never cut off, however long the checkout takes.
TEST_F(AccountScreens, IdentityCardPaymentUnderWayOutlastsTheIdleTime) {
  plat::ManualClock clock;
  testkit::ClockScope scope(&clock);
  auto s = screen<TfmIdentityCard>(TPaymentMethod::IdentityCard);
  s->vekta_recycle_warning_delay = 30;
  s->tmIdle->setInterval(1);
  // Moves the clock twice past the idle time, then lets the idle timer run, all while the payment
  // is still in progress.
  s->checkout = [&](const TCheckoutSale& paid) {
    clock.advance(60000);
    QTest::qWait(20);
    ++checkouts;
    runCheckout(paid, steps, false);
  };
  s->open();
  // Here '\r' comes as text with code 0, which still ends the number, as the key tests show.
  for (QChar ch : QStringLiteral("300400\r")) s->FormKeyUp(0, QString(ch));
  EXPECT_TRUE(QTest::qWaitFor([&] { return checkouts == 1; }, 20'000));
  EXPECT_EQ(s->result(), TfmIdentityCard::mrOk);
}

TEST_F(AccountScreens, IdentityCardNeverSendsNothingToPay) {
  auto s = screen<TfmIdentityCard>(TPaymentMethod::IdentityCard);
  s->sale.payment_amount = 0;
  QStringList messages;
  s->showMessage = [&](const QString& m) { messages << m; };
  s->open();
  for (QChar ch : QStringLiteral("300400\r")) s->FormKeyUp(0, QString(ch));
  // A zero amount is refused on the screen itself, and no identity-card payment row is written.
  EXPECT_EQ(messages, QStringList{QString::fromUtf8(kBadPaymentAmount)});
  EXPECT_EQ(scalar("select count(*) from tbIdentityCardPayment").toInt(), 0);
  EXPECT_TRUE(s->isVisible());
  // The screen stays open after the refusal, so the close button is the only way to end it here,
  // and it gives mrCancel.
  s->btCloseMouseDown();
  EXPECT_EQ(s->result(), TfmIdentityCard::mrCancel);
}

}  // namespace
