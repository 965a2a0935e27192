/*
 * Lets the customer type barcode digits on an on-screen keypad and pick a snack among the matches.
 * TBarcodeSearch keeps the digits and the matching snack positions without widgets. TfmBarcode
 * feeds it keypad presses, and each press restarts a short single-shot timer. When that timer
 * fires, the digits are redrawn and the search reruns against the snack list read when the dialog
 * was shown. The search's view decides whether the bottom panel shows a text or up to kMaxButtons
 * result buttons. A result button or the close button ends the modal loop, and openBarcodeKeypad
 * returns the snack only for mrOk.
 */
#include "screens/BarcodeKeypad.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <algorithm>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/widgets/DigitKeypad.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/TouchButton.h"

namespace {

// Only mrOk makes openBarcodeKeypad return a product; the close button ends with mrCancel.
constexpr int mrOk = 1;
constexpr int mrCancel = 2;

const QColor kMainFill(0xDE, 0xB8, 0x87);  // burlywood
const QColor kTopFill(0xB8, 0x86, 0x0B);   // dark goldenrod

// Rounds the fractional layout values to whole pixels through QRectF::toRect.
QRect rectOf(double x, double y, double w, double h) {
  return QRectF(x, y, w, h).toRect();
}

}  // namespace

// --- the search ------------------------------------------------------------------

void TBarcodeSearch::key(const QString& text) {
  applyKeypadKey(barcode, text);
}

void TBarcodeSearch::findGoods(const std::vector<TProduct>& snacks) {
  // Old matches are dropped first, so an empty barcode leaves no matches and view() shows the
  // prompt.
  snack_indexes.clear();
  if (barcode.isEmpty()) return;
  for (int i = 0; i < int(snacks.size()); ++i) {
    const TProduct& p = snacks[size_t(i)];
    // Indexes are kept, not products: showFoundGoods and goodsButtonClick look them up in the list
    // the search ran on, the dialog's snacks_.
    if (p.isSnack && p.barCodes.contains(barcode)) snack_indexes.push_back(i);
  }
}

// Example: with kMaxButtons 5, four matches give Buttons with buttons = 4, and six give TooMany
// with the count in the text.
TBarcodeSearch::TView TBarcodeSearch::view() const {
  TView v;
  const int n = int(snack_indexes.size());
  if (barcode.isEmpty()) {
    v.goodsText = QStringLiteral("Найденные товары");
  } else if (n == 0) {
    v.state = TState::NotFound;
    v.goodsText = QStringLiteral("Товары не найдены");
  } else if (n <= kMaxButtons) {
    v.state = TState::Buttons;
    v.buttons = n;
  } else {
    v.state = TState::TooMany;
    v.goodsText = QStringLiteral("Найдено товаров: ") + QString::number(n);
  }
  return v;
}

// --- the form --------------------------------------------------------------------

TfmBarcode::TfmBarcode(QWidget* parent, std::function<std::vector<TProduct>()> snacks)
    : QDialog(parent), snacksSource_(std::move(snacks)) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("Ввод штрих-кода товара"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kMainFill);
  setPalette(pal);
  pnTop = new TRectangle(this);
  pnTop->setFillColor(kTopFill);
  lbTop = new QLabel(QStringLiteral("Штрих-кода товара"), pnTop);
  lbTop->setTextFormat(Qt::PlainText);
  QFont tf = lbTop->font();
  tf.setBold(true);
  lbTop->setFont(tf);
  lbTop->setStyleSheet(QStringLiteral("color: #FFEBCD"));
  btClose = new TTouchButton(QStringLiteral("✕"), pnTop);
  btClose->setHint(QStringLiteral("Закрыть"));
  pnBottom = new TRectangle(this);
  pnBottom->setFillColor(kMainFill);
  lbGoods = new QLabel(QStringLiteral("Найденные товары"), pnBottom);
  lbGoods->setTextFormat(Qt::PlainText);
  // Buttons are numbered from 1; the lambda captures k, which goodsButtonClick maps to
  // snack_indexes[k - 1].
  for (int k = 1; k <= TBarcodeSearch::kMaxButtons; ++k) {
    auto* b = new TTouchButton(QString(), pnBottom);
    b->setObjectName(QStringLiteral("bt%1").arg(k));
    connect(b, &TRectangle::mouseDown, this, [this, k] { goodsButtonClick(k); });
    goodsButtons.push_back(b);
  }
  Layout = new QWidget(this);
  lbBarcode = new QLabel(Layout);
  lbBarcode->setTextFormat(Qt::PlainText);
  lbBarcode->setAlignment(Qt::AlignCenter);
  pnKeyboard = new TDigitKeypad(Layout);
  keys = pnKeyboard->keys();
  for (TTouchButton* b : keys) {
    const QString text = b->label()->text();
    // Each key's label text is captured once here, so relabelling a key later would not change
    // what it types.
    connect(b, &TRectangle::mouseDown, this, [this, text] { keyClick(text); });
  }
  // Single-shot and restarted by every key, so the label and the search run once after a burst of
  // presses, outside the click handler.
  tbBarcode = new QTimer(this);
  tbBarcode->setInterval(10);
  tbBarcode->setSingleShot(true);
  connect(tbBarcode, &QTimer::timeout, this, &TfmBarcode::tbBarcodeTimer);
  // Ends the not-found blink by setting the digits back to black after 350 ms.
  tmBarcodeFontColor = new QTimer(this);
  tmBarcodeFontColor->setInterval(350);
  tmBarcodeFontColor->setSingleShot(true);
  connect(tmBarcodeFontColor, &QTimer::timeout, this, &TfmBarcode::tmBarcodeFontColorTimer);
  connect(btClose, &TRectangle::mouseDown, this, &TfmBarcode::btCloseMouseDown);
  hideGoodsButtons();
}

void TfmBarcode::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FitFormToMainForm(this);
  // The snack list is read again on every show. With neither a source nor a main form it stays
  // empty and nothing ever matches.
  snacks_ = snacksSource_ ? snacksSource_() : (fmMain ? fmMain->snacks : std::vector<TProduct>{});
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  const bool landscape = H < W;
  FitFontSize(lbTop, landscape ? W / 3 : W / 2);
  FitFontSize(lbGoods, landscape ? W / 3 : W / 2);
  // The title bar is one and a half title-label heights tall; the close button is a square inset
  // by an eighth of that height at its right end.
  const double topH = lbTop->height() * 1.5;
  pnTop->setGeometry(rectOf(0, 0, W, topH));
  lbTop->move(int((W - lbTop->width()) / 2), int((topH - lbTop->height()) / 2));
  const double m = topH / 8;
  btClose->setGeometry(rectOf(W - topH + m, m, topH - 2 * m, topH - 2 * m));
  btClose->fitLabel();
  // The keypad takes the middle third of the width and the lower three quarters of the upper half.
  // The digits label is centred in the space above it, and the bottom panel gets the rest.
  Layout->setGeometry(rectOf(0, topH, W, H / 2));
  const double kbW = W / 3;
  pnKeyboard->setGeometry(rectOf((W - kbW) / 2, H / 2 / 4, kbW, H / 2 * 3 / 4));
  pnBottom->setGeometry(rectOf(0, topH + H / 2, W, H - topH - H / 2));
  lbGoods->adjustSize();
  lbGoods->move(int((W - lbGoods->width()) / 2), int((pnBottom->height() - lbGoods->height()) / 2));
  layoutKeyboard();
  // Called directly so the prompt and the empty result text show before any key is pressed.
  tbBarcodeTimer();
}

void TfmBarcode::layoutKeyboard() {
  pnKeyboard->layoutKeys(FontSizeOf(lbTop));
}

void TfmBarcode::keyClick(const QString& text) {
  if (fmMain) fmMain->buttonPressed(sender());
  search.key(text);
  tbBarcode->start();
}

void TfmBarcode::tbBarcodeTimer() {
  tbBarcode->stop();
  updateBarcodeLabel();
  showFoundGoods();
}

void TfmBarcode::updateBarcodeLabel() {
  QFont f = lbBarcode->font();
  f.setBold(!search.barcode.isEmpty());
  lbBarcode->setFont(f);
  lbBarcode->setText(search.barcode.isEmpty()
                         ? QStringLiteral("Введите несколько последних цифр штрих-кода")
                         : search.barcode);
  FitFontSize(lbBarcode, ScreenSize().width() / 2);
  // The digits never grow past twice the title's font size.
  if (FontSizeOf(lbBarcode) > 2 * FontSizeOf(lbTop)) SetFontSize(lbBarcode, 2 * FontSizeOf(lbTop));
  lbBarcode->adjustSize();
  lbBarcode->move(int((Layout->width() - lbBarcode->width()) / 2),
                  int((pnKeyboard->y() - lbBarcode->height()) / 2));
}

void TfmBarcode::hideGoodsButtons() {
  for (TTouchButton* b : goodsButtons) b->hide();
}

void TfmBarcode::showFoundGoods() {
  search.findGoods(snacks_);
  const TBarcodeSearch::TView v = search.view();
  hideGoodsButtons();
  if (v.state != TBarcodeSearch::TState::Buttons) {
    lbGoods->setText(v.goodsText);
    lbGoods->adjustSize();
    lbGoods->move(int((pnBottom->width() - lbGoods->width()) / 2),
                  int((pnBottom->height() - lbGoods->height()) / 2));
    lbGoods->show();
    if (v.state == TBarcodeSearch::TState::NotFound) {
      // A blink of the digits tells that nothing has them.
      lbBarcode->setStyleSheet(QStringLiteral("color: #FFEBCD"));
      tmBarcodeFontColor->start();
    }
    return;
  }
  lbGoods->hide();
  const int n = v.buttons;
  const double W = ScreenSize().width();
  const double topSize = FontSizeOf(lbTop);
  const double bottomH = pnBottom->height();
  double size = topSize;
  double widest = 0;
  // size carries over from one label to the next and only shrinks. After this loop it is the size
  // the most demanding name needed: width within two thirds of the screen, height within a share
  // of the panel, with floors near half and a third of the title's size.
  for (int j = 0; j < n; ++j) {
    QLabel* l = goodsButtons[size_t(j)]->label();
    l->setText(snacks_[size_t(search.snack_indexes[size_t(j)])].name);
    SetFontSize(l, size);
    while (size - 1 > topSize / 2 && MeasureTextWidth(l) > W * 2 / 3) SetFontSize(l, --size);
    while (size - 1 > topSize / 3 && MeasureTextHeight(l) > bottomH / (n + 1) / 1.5)
      SetFontSize(l, --size);
  }
  double labelH = 0;
  // The common size is applied to every label before measuring, because the earlier labels were
  // set larger.
  for (int j = 0; j < n; ++j) {
    QLabel* l = goodsButtons[size_t(j)]->label();
    SetFontSize(l, size);
    widest = std::max(widest, MeasureTextWidth(l));
    labelH = std::max(labelH, MeasureTextHeight(l));
  }
  // Button height is at least an (n + 1)th of the panel. The free height is split into n equal
  // shares and each button sits in the middle of its share: bottomH 300, n 2 and bh 100 give y 25
  // and 175.
  const double bh = std::max(1.5 * labelH, bottomH / (n + 1));
  const double bw = std::min(W, widest + bh);
  for (int j = 0; j < n; ++j) {
    TTouchButton* b = goodsButtons[size_t(j)];
    const double y = (bottomH - n * bh) / n * (j + 0.5) + j * bh;
    b->setGeometry(rectOf((W - bw) / 2, y, bw, bh));
    b->show();
  }
}

void TfmBarcode::tmBarcodeFontColorTimer() {
  tmBarcodeFontColor->stop();
  lbBarcode->setStyleSheet(QStringLiteral("color: black"));
}

void TfmBarcode::goodsButtonClick(int k) {
  // Checks the button number against the current matches and the snack index against snacks_.
  if (k < 1 || k > int(search.snack_indexes.size())) return;
  const int i = search.snack_indexes[size_t(k - 1)];
  if (i < 0 || i >= int(snacks_.size())) return;
  selected_product = snacks_[size_t(i)];
  done(mrOk);
}

void TfmBarcode::btCloseMouseDown() {
  if (fmMain) fmMain->buttonPressed(btClose);
  done(mrCancel);
}

std::optional<TProduct> openBarcodeKeypad() {
  TfmBarcode form(kioskTopForm());
  // Any result other than mrOk, including a plain reject, gives no product.
  if (form.exec() != mrOk) return std::nullopt;
  return form.selected_product;
}
