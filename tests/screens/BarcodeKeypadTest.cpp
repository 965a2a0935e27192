// The barcode keypad: the keys, the search by typed digits over the snacks'
// barcode lists, what the result area shows, and the pick of a result.

#include <gtest/gtest.h>

#include <QLabel>

#include "kiosk/widgets/TouchButton.h"
#include "screens/BarcodeKeypad.h"

namespace {

// Builds a snack whose name carries its cell, so a result button's label tells which snack it
// stands for. The codes string goes through normalizeBarcodes, and the lists below put several
// codes in one string separated by ';'.
TProduct snack(int cell, const QString& codes) {
  TProduct p;
  p.isSnack = true;
  p.cell = cell;
  p.name = QStringLiteral("Товар %1").arg(cell);
  p.barCodes = normalizeBarcodes(codes);
  return p;
}

// Feeds the digits one key at a time, as the keypad would, so the search is built through key()
// and not by setting barcode directly.
TBarcodeSearch typed(const QString& digits) {
  TBarcodeSearch s;
  for (QChar c : digits) s.key(QString(c));
  return s;
}

}  // namespace

// "←" drops the last digit and "C" empties the input. The digits are kept as a string, so a
// leading zero stays: "1", "C", "0", "7" gives "07".
TEST(BarcodeSearch, KeysEditTheDigits) {
  struct Case {
    QStringList keys;
    QString expected;
  };
  const Case cases[] = {
      {{"1", "2", "3"}, "123"}, {{"1", "2", "←"}, "1"},
      {{"←", "←", "5"}, "5"},  // deleting nothing is harmless
      {{"1", "2", "C"}, ""},    {{"1", "C", "0", "7"}, "07"},
  };
  for (const Case& c : cases) {
    TBarcodeSearch s;
    for (const QString& k : c.keys) s.key(k);
    EXPECT_EQ(s.barcode, c.expected) << c.keys.join(',').toStdString();
  }
}

// The expected values are indexes into snacks, not cells. "460" matches index 0 and also index 1
// through its second code. Index 3 has no codes and so never matches. Empty digits find nothing
// rather than everything.
TEST(BarcodeSearch, FindsTypedDigitsInAnyBarcodeOfASnack) {
  const std::vector<TProduct> snacks = {
      snack(1, "4601234567890"),
      snack(2, "111;4609999567890"),  // the second code matches
      snack(3, "2000000000017"),
      snack(4, ""),
  };
  struct Case {
    QString digits;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"67890", {0, 1}},  // last digits
      {"460", {0, 1}},    // any part
      {"111", {1}},      {"0017", {2}}, {"12345678901234", {}}, {"", {}},
  };
  for (const Case& c : cases) {
    TBarcodeSearch s;
    s.barcode = c.digits;
    s.findGoods(snacks);
    EXPECT_EQ(s.snack_indexes, c.expected) << c.digits.toStdString();
  }
}

TEST(BarcodeSearch, ShowsButtonsOnlyForUpToFiveMatches) {
  std::vector<TProduct> snacks;
  for (int i = 0; i < 6; ++i)
    snacks.push_back(snack(i, QStringLiteral("460%1%2").arg(i % 2).arg(i)));
  struct Case {
    QString digits;
    TBarcodeSearch::TState state;
    QString text;
    int buttons;
  };
  const Case cases[] = {
      {"", TBarcodeSearch::TState::Prompt, "Найденные товары", 0},
      {"9", TBarcodeSearch::TState::NotFound, "Товары не найдены", 0},
      {"46", TBarcodeSearch::TState::TooMany, "Найдено товаров: 6", 0},
      {"460", TBarcodeSearch::TState::TooMany, "Найдено товаров: 6", 0},
      // One more digit narrows six to the three with a 1.
      {"4601", TBarcodeSearch::TState::Buttons, "", 3},
      {"46015", TBarcodeSearch::TState::Buttons, "", 1},
  };
  for (const Case& c : cases) {
    TBarcodeSearch s = typed(c.digits);
    s.findGoods(snacks);
    // view() turns the typed digits and the found indexes into the result area's state, text and
    // button count.
    const TBarcodeSearch::TView v = s.view();
    EXPECT_EQ(v.state, c.state) << c.digits.toStdString();
    EXPECT_EQ(v.goodsText, c.text) << c.digits.toStdString();
    EXPECT_EQ(v.buttons, c.buttons) << c.digits.toStdString();
  }
}

// "333" is in the codes of cells 3 and 4, indexes 2 and 3. The form keeps five result buttons and
// shows only the first two. Going by this test, goodsButtonClick counts buttons from one, since
// click 2 picks cell 4.
TEST(BarcodeKeypadForm, PicksTheSnackOfTheResultButton) {
  std::vector<TProduct> snacks = {snack(1, "4601111"), snack(2, "4602222"), snack(3, "4603333"),
                                  snack(4, "4604333")};
  // The form takes the snacks through this callback, which captures the vector by reference.
  TfmBarcode form(nullptr, [&] { return snacks; });
  form.resize(1280, 800);
  form.show();
  EXPECT_EQ(form.lbGoods->text(), QStringLiteral("Найденные товары"));
  for (const char* k : {"3", "3", "3"}) form.keyClick(QString::fromLatin1(k));
  // The typed digits reach the labels through the timer's handler, called here directly instead of
  // waiting for the timer.
  form.tbBarcodeTimer();
  EXPECT_EQ(form.lbBarcode->text(), QStringLiteral("333"));
  EXPECT_FALSE(form.lbGoods->isVisibleTo(&form));
  ASSERT_EQ(form.goodsButtons.size(), 5u);
  EXPECT_TRUE(form.goodsButtons[0]->isVisibleTo(&form));
  EXPECT_TRUE(form.goodsButtons[1]->isVisibleTo(&form));
  EXPECT_FALSE(form.goodsButtons[2]->isVisibleTo(&form));
  EXPECT_EQ(form.goodsButtons[1]->label()->text(), QStringLiteral("Товар 4"));

  form.goodsButtonClick(3);  // hidden: nothing happens
  EXPECT_TRUE(form.isVisible());
  form.goodsButtonClick(2);
  // A pick ends the dialog with result 1. Closing ends it with 2, as the next test checks.
  EXPECT_EQ(form.result(), 1);
  EXPECT_EQ(form.selected_product.cell, 4);
}

TEST(BarcodeKeypadForm, ClearKeyBringsBackThePrompt) {
  std::vector<TProduct> snacks = {snack(1, "4601111")};
  TfmBarcode form(nullptr, [&] { return snacks; });
  form.resize(1280, 800);
  form.show();
  form.keyClick(QStringLiteral("1"));
  form.tbBarcodeTimer();
  EXPECT_TRUE(form.goodsButtons[0]->isVisibleTo(&form));
  form.keyClick(QStringLiteral("C"));
  form.tbBarcodeTimer();
  // After "C", the barcode label shows the prompt text instead of empty digits.
  EXPECT_EQ(form.lbBarcode->text(), QStringLiteral("Введите несколько последних цифр штрих-кода"));
  EXPECT_EQ(form.lbGoods->text(), QStringLiteral("Найденные товары"));
  EXPECT_TRUE(form.lbGoods->isVisibleTo(&form));
  EXPECT_FALSE(form.goodsButtons[0]->isVisibleTo(&form));
  form.btCloseMouseDown();
  EXPECT_EQ(form.result(), 2);
}
