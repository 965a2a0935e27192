// Product catalogue, barcode lookup, card masks and the scanner input.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>

#include "kiosk/config/ConfigCycle.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/config/Products.h"
#include "kiosk/workers/Scanner.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/MemTable.h"
#include "platform/TextCodec.h"

namespace {

// Keeps every (id, descr) pair passed to add, in call order, so a test can check which events the
// catalogue or the scanner queued and in what sequence.
struct RecordingSink : IEventSink {
  std::vector<std::pair<int, QString>> events;
  void add(int id, const QString& descr) override { events.emplace_back(id, descr); }
};

// Without a name, one is made from the kind and the cell: (false, 3) gives "d3" and (true, 4)
// gives "s4". The codes go through normalizeBarcodes, so barCodes has the same form a loaded
// product would have.
TProduct product(bool isSnack, int cell, const QString& codes, const QString& name = {}) {
  TProduct p;
  p.isSnack = isSnack;
  p.cell = cell;
  p.name = name.isEmpty() ? QStringLiteral("%1%2").arg(isSnack ? "s" : "d").arg(cell) : name;
  p.barCodes = normalizeBarcodes(codes);
  return p;
}

// Only std::exception and its subclasses are caught, and their text comes from exceptionMessage. A
// call that returns normally gives "<no error>", so one EXPECT_EQ checks both whether the call
// failed and its message.
QString message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return exceptionMessage(e);
  }
  return QStringLiteral("<no error>");
}

// Each run of digits becomes one code. The result opens and closes with a blank and has one blank
// between codes, so "a1b2\t\r\n3" gives " 1 2 3 ". A column with no digits gives the empty string,
// not a lone blank.
TEST(Barcodes, NormalisedToBlankSeparatedWholeCodes) {
  const struct {
    const char* column;
    const char* expected;
  } cases[] = {
      {"123;456 ", " 123 456 "},
      {"123, 456", " 123 456 "},
      {"  4601234000017  ", " 4601234000017 "},
      {"a1b2\t\r\n3", " 1 2 3 "},
      {"", ""},
      {"no digits; at all", ""},
      {"0", " 0 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeBarcodes(QString::fromUtf8(c.column)), QString::fromUtf8(c.expected))
        << c.column;
}

// Drink 3 and snacks 4 and 5 all carry 555, and the expected hit is snack 4, so snacks are
// searched before drinks and the first snack wins. Parts of a code ("23", "12") and longer numbers
// ("1234") miss. "123 456" hits because it is the whole stored run " 123 456 " of cell 1. A
// leading blank, a letter or the empty code miss.
TEST(Barcodes, LookupMatchesOnlyWholeCodesAndPrefersSnacks) {
  TProductCatalog catalog;
  catalog.setProducts(
      {product(false, 1, "123, 456"), product(false, 2, "777"), product(false, 3, "555")},
      {product(true, 4, "999;555"), product(true, 5, "555")});
  const struct {
    const char* code;
    bool found;
    bool isSnack;
    int cell;
  } cases[] = {
      {"123", true, false, 1},   {"456", true, false, 1},  {"23", false, false, 0},
      {"1234", false, false, 0}, {"12", false, false, 0},  {"555", true, true, 4},
      {"777", true, false, 2},   {"", false, false, 0},    {"123 456", true, false, 1},
      {" 123", false, false, 0}, {"12a", false, false, 0},
  };
  for (const auto& c : cases) {
    const TProduct* p = catalog.findProductByBarcode(QString::fromUtf8(c.code));
    // ASSERT ends the test at the first wrong hit or miss, so the field checks below never read
    // through a null pointer.
    ASSERT_EQ(p != nullptr, c.found) << c.code;
    if (p) {
      EXPECT_EQ(p->isSnack, c.isSnack) << c.code;
      EXPECT_EQ(p->cell, c.cell) << c.code;
    }
  }
}

// The 30-digit code is shown as its first five digits, "..." and its last five, while the event
// queued with id 201 keeps the whole code. A two-digit code is shown as is. Both misses queue
// their event even though the call then throws.
TEST(Barcodes, NotFoundQueuesTheWholeCodeAndShowsLongCodesShortened) {
  TProductCatalog catalog;
  catalog.setProducts({product(false, 1, "1")}, {});
  RecordingSink sink;
  const QString longCode = QStringLiteral("123456789012345678901234567890");
  EXPECT_EQ(message([&] { catalog.getProductByBarcode(longCode, &sink); }),
            QStringLiteral("Продукт с штрих-кодом 12345...67890 не найден."));
  EXPECT_EQ(message([&] { catalog.getProductByBarcode(QStringLiteral("42"), &sink); }),
            QStringLiteral("Продукт с штрих-кодом 42 не найден."));
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], std::make_pair(201, longCode));
  EXPECT_EQ(sink.events[1], std::make_pair(201, QStringLiteral("42")));
}

// Cell 5 exists in both lists, so the kind chooses the product. The error names the kind as True
// or False and then the cell.
TEST(Products, GetProductByCellAndItsError) {
  TProductCatalog catalog;
  catalog.setProducts({product(false, 5, "1", "Кофе")}, {product(true, 5, "2", "Батончик")});
  EXPECT_EQ(catalog.getProduct(false, 5).name, QStringLiteral("Кофе"));
  EXPECT_EQ(catalog.getProduct(true, 5).name, QStringLiteral("Батончик"));
  EXPECT_EQ(message([&] { catalog.getProduct(true, 6); }),
            QStringLiteral("Продукт не найден (True, 6)."));
  EXPECT_EQ(message([&] { catalog.getProduct(false, 7); }),
            QStringLiteral("Продукт не найден (False, 7)."));
}

// The assortment as the server sends it: the barcode column is a blob.
void fillAssortment(plat::MemTable& t,
                    const std::vector<std::tuple<int, int, double, QString>>& rows) {
  // nomenclature_full_name is declared, but no row ever sets it.
  t.AddField("cell", ftInteger);
  t.AddField("isSnack", ftInteger);
  t.AddField("price", ftFloat);
  t.AddField("nomenclature_id", ftInteger);
  t.AddField("nomenclature", ftString, 200);
  t.AddField("nomenclature_full_name", ftString, 200);
  t.AddField("barcode", ftBlob);
  t.Open();
  // nomenclature_id is 100 plus the cell, so cell 1 gets 101. The codes are stored as bytes
  // through plat::toAnsi, as a blob column holds them.
  for (const auto& [cell, isSnack, price, codes] : rows) {
    t.Append();
    t.FieldByName("cell")->SetAsInteger(cell);
    t.FieldByName("isSnack")->SetAsInteger(isSnack);
    t.FieldByName("price")->SetAsFloat(price);
    t.FieldByName("nomenclature_id")->SetAsInteger(100 + cell);
    t.FieldByName("nomenclature")->SetAsString(QStringLiteral("Товар %1").arg(cell));
    t.FieldByName("barcode")->SetAsBytes(plat::toAnsi(codes));
    t.Post();
  }
}

// isSnack 0 and 1 split the three rows into two drinks and one snack. Each counter line is
// tab-separated, with a key made of d or s and the cell. "d1" fills the drink in cell 1 with its
// four counters in column order, "s1" fills the snack in cell 1, and "total_amount" matches no
// product.
TEST(Products, LoadSplitsListsAndTakesCountersByKey) {
  plat::MemTable t;
  fillAssortment(t, {{1, 0, 60.5, "111"}, {1, 1, 99, "222; 333"}, {2, 0, 70, ""}});
  TCountersState counters;
  counters.counters = {"d1\t3\t4\t5\t600", "s1\t7", "total_amount\t100"};
  TProductCatalog catalog;
  catalog.loadProducts(t, counters);

  ASSERT_EQ(catalog.drinks.size(), 2u);
  ASSERT_EQ(catalog.snacks.size(), 1u);
  const TProduct& d1 = catalog.drinks[0];
  EXPECT_EQ(d1.name, QStringLiteral("Товар 1"));
  EXPECT_EQ(d1.nomenclature_id, 101);
  EXPECT_DOUBLE_EQ(d1.price, 60.5);
  EXPECT_EQ(d1.barCodes, QStringLiteral(" 111 "));
  EXPECT_EQ((std::array{d1.counter, d1.sbp_counter, d1.yandexBadge_counter, d1.discount_kop}),
            (std::array<quint32, 4>{3, 4, 5, 600}));
  // A short line reads its missing columns as 0; a product without a line starts at 0.
  EXPECT_EQ(catalog.snacks[0].counter, 7u);
  EXPECT_EQ(catalog.snacks[0].discount_kop, 0u);
  EXPECT_EQ(catalog.drinks[1].counter, 0u);
  EXPECT_TRUE(catalog.drinks[1].barCodes.isEmpty());
  // "333" is the second code of the snack row's "222; 333", so the blob is normalised on load like
  // any codes column.
  EXPECT_EQ(catalog.getProductByBarcode("333").cell, 1);
  EXPECT_TRUE(catalog.getProductByBarcode("333").isSnack);
}

// The empty table raises before the lists are touched, so the drink set earlier and its code stay
// findable.
TEST(Products, EmptyAssortmentRaisesAndKeepsTheLists) {
  TProductCatalog catalog;
  catalog.setProducts({product(false, 1, "111")}, {});
  plat::MemTable empty;
  fillAssortment(empty, {});
  EXPECT_EQ(message([&] { catalog.loadProducts(empty, TCountersState{}); }),
            QStringLiteral("Необходимо ввести ассортимент и цены товаров."));
  ASSERT_EQ(catalog.drinks.size(), 1u);
  EXPECT_NE(catalog.findProductByBarcode("111"), nullptr);
}

// A star matches any run, including the empty one. Letters compare without case, Cyrillic
// included. The whole number must match, so "abcd" fails "abc", and "aba" fails "ab*ab" because
// the leading and trailing "ab" may not share a letter.
TEST(CardMask, StarsStandForAnyRun) {
  const struct {
    const char* number;
    const char* mask;
    bool matches;
  } cases[] = {
      {"2000", "2*", true},
      {"3000", "2*", false},
      {"2", "2*", true},
      {"12377", "*77", true},
      {"77", "*77", true},
      {"7", "*77", false},
      {"123", "*77", false},
      {"abXcdYe", "ab*cd*e", true},
      {"abcde", "ab*cd*e", true},
      {"abcd", "ab*cd*e", false},
      {"abe", "ab*cd*e", false},
      {"abc", "abc", true},
      {"ABC", "abc", true},
      {"abc", "ABC", true},
      {"abcd", "abc", false},
      {"anything", "*", true},
      {"", "*", true},
      {"abab", "ab*ab", true},
      {"aba", "ab*ab", false},
      {"777123", "777*", true},
      {"Карта1", "карта*", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchesCardMask(QString::fromUtf8(c.number), QString::fromUtf8(c.mask)), c.matches)
        << c.number << " / " << c.mask;
}

// The scanner as the main form drives it, on a clock the test moves.
struct ScannerFixture : ::testing::Test {
  // SetUp installs this clock through plat::setClock, so the scanner's repeat delay reads time
  // that the test moves with advance. TearDown puts back nullptr so no later test reads a
  // destroyed clock.
  plat::ManualClock clock;
  TProductCatalog catalog;
  TVmConfig config;
  RecordingSink sink;
  // cardLookups, logLines and greetings record what the scanner's callbacks did, so tests can
  // check effects without a server or a screen.
  std::vector<QString> cardLookups;
  std::vector<QString> logLines;
  int greetings = 0;
  TScannerInput scanner;

  // The catalogue holds drink 1 with code 1111 and snack 2 with 2222. The delay is 1000 clock
  // units and vm_id is 7, which the card lookup below checks along with a timeout of 3.
  void SetUp() override {
    plat::setClock(&clock);
    catalog.setProducts({product(false, 1, "1111")}, {product(true, 2, "2222")});
    config.bar_code_delay = 1000;
    config.vm_id = 7;
    TScannerContext ctx;
    ctx.products = &catalog;
    ctx.config = &config;
    // events is a getter that the scanner calls; here it always returns this fixture's sink.
    ctx.events = [this] { return &sink; };
    ctx.getLoyalityCardInfo = [this](qint64 vm, const QString& number, int timeout) {
      EXPECT_EQ(vm, 7);
      EXPECT_EQ(timeout, 3);
      cardLookups.push_back(number);
    };
    ctx.showLoyaltyGreeting = [this] { ++greetings; };
    ctx.log = [this](const QString& line) { logLines.push_back(line); };
    // ctx is copied into the scanner only after every callback is set. Tests that replace one
    // callback later assign to scanner.ctx directly.
    scanner.ctx = ctx;
  }
  void TearDown() override { plat::setClock(nullptr); }

  void type(const QString& keys) {
    // Each character is sent as a key whose code is its unicode value, the way a reader in
    // keyboard mode types it.
    for (QChar c : keys) scanner.FormKeyUp(c.unicode(), c);
  }
  // Digits and Enter; true when a product was selected (and taken).
  bool scan(const QString& code) {
    type(code);
    scanner.FormKeyUp(TScannerInput::kEnter, QChar());
    const bool selected = scanner.product_selected;
    // Clearing the flag keeps one scan's result from carrying into the next scan's answer.
    scanner.product_selected = false;
    return selected;
  }
};

// The drop depends on both the last code and its time. 2222 again after 999 is dropped and its
// digits cleared, while 1111 is taken at once. 2222 at 1499 is taken because the last code is now
// 1111, and at 2499 a repeat that comes 1000 after it is taken.
TEST_F(ScannerFixture, RepeatWithinTheDelayIsDroppedOtherCodesNever) {
  EXPECT_TRUE(scan("2222"));
  EXPECT_TRUE(scanner.selected_product.isSnack);
  clock.advance(999);
  EXPECT_FALSE(scan("2222"));
  EXPECT_TRUE(scanner.input_text.isEmpty());
  EXPECT_TRUE(scan("1111"));  // a different code right away
  EXPECT_EQ(scanner.selected_product.cell, 1);
  clock.advance(500);
  EXPECT_TRUE(scan("2222"));  // the last code is 1111 now
  clock.advance(1000);
  EXPECT_TRUE(scan("2222"));  // the same code after the delay
  EXPECT_EQ(scanner.last_bar_code, QStringLiteral("2222"));
}

// With a delay of 0, an immediate repeat at the same clock time is still taken.
TEST_F(ScannerFixture, ZeroDelayNeverDrops) {
  config.bar_code_delay = 0;
  EXPECT_TRUE(scan("1111"));
  EXPECT_TRUE(scan("1111"));
}

// The letter clears the two digits before it, so "11x11" leaves "11", and a key with no character
// (shift) clears the buffer too. Line Feed on an empty buffer selects nothing and queues no event;
// after digits, it acts like Enter.
TEST_F(ScannerFixture, LettersClearDigitsAndEmptyEnterDoesNothing) {
  type("11x11");
  EXPECT_EQ(scanner.input_text, QStringLiteral("11"));
  scanner.FormKeyUp(0x01000020 /* shift */, QChar());
  EXPECT_TRUE(scanner.input_text.isEmpty());
  scanner.FormKeyUp(TScannerInput::kLineFeed, QChar());
  EXPECT_FALSE(scanner.product_selected);
  EXPECT_TRUE(sink.events.empty());
  type("1111");
  scanner.FormKeyUp(TScannerInput::kLineFeed, QChar());
  EXPECT_TRUE(scanner.product_selected);
}

// A miss becomes a card lookup only when loyaltySystem_id is not 0 and the mask matches; then the
// greeting is shown once and nothing is raised. Otherwise the not-found message is raised and no
// lookup is made.
TEST_F(ScannerFixture, UnknownCodeIsALoyaltyCardOnlyWhenTheSystemAndMaskAllow) {
  const struct {
    int loyaltySystem_id;
    const char* mask;
    const char* code;
    bool card;
  } cases[] = {
      {3, "777*", "7770001", true},
      {3, "", "5550001", true},  // an empty mask lets every code through
      {3, "777*", "5550001", false},
      {0, "", "7770001", false},  // no loyalty system configured
  };
  for (const auto& c : cases) {
    config.loyaltySystem_id = c.loyaltySystem_id;
    config.loyalty_system_card_mask = QString::fromUtf8(c.mask);
    cardLookups.clear();
    greetings = 0;
    sink.events.clear();
    const QString code = QString::fromUtf8(c.code);
    // scan is wrapped in message because a miss that is not a card throws out of FormKeyUp.
    const QString error = message([&] { scan(code); });
    if (c.card) {
      EXPECT_EQ(error, QStringLiteral("<no error>")) << c.code;
      EXPECT_EQ(cardLookups, std::vector<QString>{code}) << c.code;
      EXPECT_EQ(greetings, 1);
    } else {
      EXPECT_EQ(error,
                QStringLiteral("Продукт с штрих-кодом ") + code + QStringLiteral(" не найден."));
      EXPECT_TRUE(cardLookups.empty()) << c.code;
    }
    // The miss is queued either way.
    ASSERT_EQ(sink.events.size(), 1u) << c.code;
    EXPECT_EQ(sink.events[0], std::make_pair(201, code));
    EXPECT_FALSE(scanner.product_selected);
  }
}

// A scan holds at most kMaxScanDigits digits. One that is longer is dropped
// at its Enter with one log line: it reaches no lookup, no event and no
// message, and the reader's next code is read as usual. While it is typed it
// never takes more than one digit past the cap.
TEST_F(ScannerFixture, ScansLongerThanTheCapAreDroppedWithOneLogLine) {
  // A loyalty system is set so that a code at the cap, which misses the catalogue, reaches the
  // card lookup and shows it was taken whole.
  config.loyaltySystem_id = 3;
  const struct {
    const char* name;
    int digits;
    bool dropped;
  } cases[] = {
      {"at the cap", kMaxScanDigits, false},
      {"one over the cap", kMaxScanDigits + 1, true},
      {"10,000 digits", 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(config.bar_code_delay);  // the last case's 1111 is no repeat
    cardLookups.clear();
    logLines.clear();
    sink.events.clear();
    QString code;
    // The digits cycle from 1 to 9, so every code starts with "12345", the prefix the log line
    // shows.
    for (int i = 0; i < c.digits; ++i) code += QChar(u'1' + i % 9);
    qsizetype longest = 0;
    for (QChar d : code) {
      scanner.FormKeyUp(d.unicode(), d);
      // The largest buffer seen while typing is kept, to check that the cap holds during input and
      // not only at Enter.
      longest = std::max(longest, scanner.input_text.size());
    }
    EXPECT_LE(longest, kMaxScanDigits + 1);
    const QString error = message([&] { scanner.FormKeyUp(TScannerInput::kEnter, QChar()); });
    EXPECT_TRUE(scanner.input_text.isEmpty());
    if (c.dropped) {
      EXPECT_EQ(error, QStringLiteral("<no error>"));
      EXPECT_TRUE(cardLookups.empty());
      EXPECT_TRUE(sink.events.empty());
      ASSERT_EQ(logLines.size(), 1u);
      EXPECT_EQ(logLines[0], QStringLiteral("Отброшен код длиннее 100 цифр: 12345..."));
    } else {
      // Taken as any code: the whole number goes to the card lookup and to
      // the event.
      EXPECT_EQ(cardLookups, std::vector<QString>{code});
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0], std::make_pair(201, code));
      EXPECT_TRUE(logLines.empty());
    }
    EXPECT_TRUE(scan("1111")) << "the next code";
  }
  // A non-digit after an over-long run starts a new code.
  type(QString(10000, u'7') + QStringLiteral("-"));
  EXPECT_TRUE(scan("2222"));
}

// The back office's refusal of a loyalty card may name the number: a long
// one shows shortened, as in the not-found message; a short one whole.
TEST_F(ScannerFixture, ACardRefusalShowsALongNumberShortened) {
  config.loyaltySystem_id = 3;
  // The lookup's own message names the number. The scanner shortens a 25-digit number to five
  // digits, "..." and five digits, while a seven-digit one stays whole.
  scanner.ctx.getLoyalityCardInfo = [](qint64, const QString& number, int) {
    throw Exception(QStringLiteral("Карта лояльности %1 не найдена.").arg(number));
  };
  const QString longNumber = QStringLiteral("1234567890123456789012345");
  EXPECT_EQ(message([&] { scan(longNumber); }),
            QStringLiteral("Карта лояльности 12345...12345 не найдена."));
  EXPECT_EQ(message([&] { scan("7770001"); }),
            QStringLiteral("Карта лояльности 7770001 не найдена."));
}

// A message without a number passes through unchanged, and no greeting is shown when the lookup
// throws.
TEST_F(ScannerFixture, FailingCardLookupShowsItsOwnError) {
  config.loyaltySystem_id = 3;
  scanner.ctx.getLoyalityCardInfo = [](qint64, const QString&, int) {
    throw Exception(QStringLiteral("Карта не найдена"));
  };
  int shown = greetings;
  EXPECT_EQ(message([&] { scan("123"); }), QStringLiteral("Карта не найдена"));
  EXPECT_EQ(greetings, shown);
}

}  // namespace
