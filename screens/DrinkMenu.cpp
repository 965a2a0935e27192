/*
 * Holds the drink menu's rules and its form. Plain functions split the drinks into balanced pages,
 * lay out one page as a near-square grid of button rectangles, and decide whether a touched drink
 * may be sold. TfmDrink builds its widgets once. On its first show it lays out the bars and the
 * page dots, then rebuilds the drink buttons for every page it turns to. The kiosk's data and
 * actions reach the form only through a TDrinkMenuHooks, which kioskDrinkMenuHooks wires to the
 * main form, the coffee machine, the payment module and the cart. A touch that passes the refusal
 * check, or a product the scanner selected, sets selected_product and closes the menu with mrOk.
 */
#include "screens/DrinkMenu.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "devices/CarimaliDevice.h"
#include "devices/PaymentModule.h"
#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/workers/CoffeeSupervision.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/widgets/FormServices.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/widgets/TouchButton.h"
#include "screens/Recycle.h"

namespace {

// Dialog result codes passed to done(); openDrinkMenu treats any exec() result other than mrOk as
// no choice.
constexpr int mrOk = 1;
constexpr int mrCancel = 2;

const QColor kMainFill(0xDE, 0xB8, 0x87);  // burlywood
const QColor kTopFill(0xB8, 0x86, 0x0B);   // dark goldenrod

// Rounds a floating-point layout rectangle to whole pixels.
QRect rectOf(double x, double y, double w, double h) {
  return QRectF(x, y, w, h).toRect();
}

// Ceiling division for positive b: ceilDiv(11, 10) is 2. Every caller here passes b of at least 1.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

// --- paging and grid -----------------------------------------------------------

TDrinkPaging drinkPaging(int n, int maxPerPage) {
  const int m = std::max(1, maxPerPage);
  TDrinkPaging p;
  // Everything fits on one page; a count of zero or below also lands here, with 0 drinks a page.
  if (n <= m) {
    p.pages_count = 1;
    p.drinks_per_page = std::max(0, n);
    return p;
  }
  // Balances the pages: 11 drinks at most 10 a page give 2 pages of ceil(11 / 2) = 6, so the pages
  // hold 6 and 5; 21 drinks give 3 pages of 7.
  p.pages_count = ceilDiv(n, m);
  p.drinks_per_page = ceilDiv(n, p.pages_count);
  return p;
}

int drinksOnPage(int n, const TDrinkPaging& paging, int pageInd) {
  if (pageInd < 0 || pageInd >= paging.pages_count) return 0;
  if (pageInd < paging.pages_count - 1) return paging.drinks_per_page;
  // The last page takes the remainder: with 11 drinks at 6 a page, page 1 gets 11 - 6 = 5. The
  // clamp keeps the result from going below 0.
  return std::max(0, n - (paging.pages_count - 1) * paging.drinks_per_page);
}

TDrinkGrid drinkGrid(int c) {
  TDrinkGrid g;
  if (c <= 0) return g;
  // 5 drinks give 3 columns, 2 rows and 2 in the last row; 7 give 3 columns, 3 rows and 1 in the
  // last row.
  g.columns = int(std::ceil(std::sqrt(double(c))));
  g.rows = ceilDiv(c, g.columns);
  g.lastRow = c - (g.rows - 1) * g.columns;
  return g;
}

std::vector<QRectF> drinkButtonRects(int c, double W, double H, double topH, double bottomH) {
  std::vector<QRectF> out;
  const TDrinkGrid g = drinkGrid(c);
  if (g.columns == 0) return out;
  const double w = W / g.columns;
  const double h = (H - topH - bottomH) / g.rows;
  // Lays out the full rows with 1-based indices. Each button fills 0.8 of its cell, with a tenth
  // of the cell as margin on the top and left.
  for (int r = 1; r < g.rows; ++r)
    for (int k = 1; k <= g.columns; ++k)
      out.emplace_back((k - 1) * w + w / 10, topH + (r - 1) * h + h / 10, 0.8 * w, 0.8 * h);
  const int L = g.lastRow;
  const double y = topH + (g.rows - 1) * h + h / 10;
  for (int i = 1; i <= L; ++i) {
    // Splits the last row's spare width, (columns - L) * w, into L + 1 equal gaps. With 3 columns,
    // L = 1 and w = 100, the gap is 100 and x = 110, which centres the button. When L equals
    // columns, the gap term is 0 and the row matches the full rows.
    const double x = (g.columns - L) * w / (L + 1) * i + (i - 1) * w + w / 10;
    out.emplace_back(x, y, 0.8 * w, 0.8 * h);
  }
  return out;
}

// An empty result means the drink may be sold.
QString drinkRefusal(const TProduct& drink, const TDrinkAvailability& a) {
  const QString unavailable = QStringLiteral("Напиток недоступен.");
  // On a coffee-machine kiosk, only the machine's status and the bean check count, and testProduct
  // is never asked. A null drinkUsesCoffeeBeans lets the drink through.
  if (a.carimali_machine) {
    if (!a.carimali_status.isEmpty())
      return unavailable + QStringLiteral("\r\n") + a.carimali_status;
    if (a.noCoffee && a.drinkUsesCoffeeBeans && a.drinkUsesCoffeeBeans(drink.cell))
      return unavailable + QStringLiteral("\r\nНет зёрен кофе");
    return {};
  }
  // Other kiosks ask the payment module only when the drink is handed out after payment; a null
  // testProduct allows the sale.
  if (a.drink_after_payment && a.testProduct && !a.testProduct(drink.cell)) return unavailable;
  return {};
}

// --- the form ------------------------------------------------------------------

TfmDrink::TfmDrink(QWidget* parent, std::optional<TDrinkMenuHooks> h)
    : QDialog(parent), hooks(h ? std::move(*h) : kioskDrinkMenuHooks()) {
  FormCreate();
}

// Creates the widgets with no geometry yet; showEvent sizes them once the screen size is known.
void TfmDrink::FormCreate() {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("Диалог выбора напитка"));
  pnMain = new TRectangle(this);
  pnMain->setFillColor(kMainFill);
  pnTop = new TRectangle(pnMain);
  pnTop->setFillColor(kTopFill);
  lbTop = new QLabel(QStringLiteral("Пожалуйста, выберите напиток"), pnTop);
  lbTop->setTextFormat(Qt::PlainText);
  QFont f = lbTop->font();
  f.setBold(true);
  lbTop->setFont(f);
  lbTop->setStyleSheet(QStringLiteral("color: #FFEBCD"));
  btClose = new TTouchButton(QStringLiteral("✕"), pnTop);
  btClose->setHint(QStringLiteral("Закрыть"));
  pnBottom = new TRectangle(pnMain);
  pnBottom->setFillColor(kTopFill);
  btPrev = new TTouchButton(QStringLiteral("<"), pnBottom);
  btNext = new TTouchButton(QStringLiteral(">"), pnBottom);
  // A single picture, shared by every drink button.
  imDefault = drinkPicture;
  connect(btClose, &TRectangle::mouseDown, this, &TfmDrink::btCloseMouseDown);
  connect(btPrev, &TRectangle::mouseDown, this, &TfmDrink::btPrevMouseDown);
  connect(btNext, &TRectangle::mouseDown, this, &TfmDrink::btNextMouseDown);
}

void TfmDrink::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The layout runs on the first show only, so showing the form again keeps the current page.
  if (shown_) return;
  shown_ = true;
  FitFormToMainForm(this);
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  const bool landscape = H < W;
  pnMain->setGeometry(rectOf(0, 0, W, H));
  FitFontSize(lbTop, landscape ? W / 2 : W * 2 / 3);
  // The top bar's height follows the label after its font has been fitted to the width.
  const double topH = lbTop->height() * (landscape ? 1.75 : 2);
  pnTop->setGeometry(rectOf(0, 0, W, topH));
  lbTop->move(int((W - lbTop->width()) / 2), int((topH - lbTop->height()) / 2));
  const double m = topH / 8;
  // A square close button at the right end of the top bar, inset by an eighth of the bar's height.
  btClose->setGeometry(rectOf(W - topH + m, m, topH - 2 * m, topH - 2 * m));
  btClose->fitLabel();

  drinks_ = hooks.drinks ? hooks.drinks() : std::vector<TProduct>{};
  const int n = int(drinks_.size());
  // Drinks are read through the hooks once per form. Without a maxDrinksPerPage hook the limit is
  // 10 a page.
  const TDrinkPaging p = drinkPaging(n, hooks.maxDrinksPerPage ? hooks.maxDrinksPerPage() : 10);
  pages_count = p.pages_count;
  drinks_per_page = p.drinks_per_page;
  page_ind = 0;
  // The page bar exists only with two or more pages; otherwise it is 0 high and hidden.
  const double bottomH = pages_count > 1 ? topH : 0;
  pnBottom->setGeometry(rectOf(0, H - bottomH, W, bottomH));
  pnBottom->setVisible(bottomH > 0);
  const double bm = bottomH / 8;
  const double bh = bottomH - 2 * bm;
  btPrev->setGeometry(rectOf(bm, bm, bh * 1.5, bh));
  btNext->setGeometry(rectOf(W - bm - bh * 1.5, bm, bh * 1.5, bh));
  btPrev->fitLabel();
  btNext->fitLabel();
  // One dot per page, rebuilt from scratch.
  for (TRectangle* c : drinkCircles) delete c;
  drinkCircles.clear();
  if (pages_count > 1) {
    const double d = bottomH / 7;
    for (int i = 0; i < pages_count; ++i) {
      auto* c = new TCircle(pnBottom);
      // Centres the dots around the middle of the screen. With 2 pages and W = 800, they sit 50 px
      // to either side.
      const double x = (W - d) / 2 + W / 4 * (i - (pages_count - 1) / 2.0) / pages_count;
      c->setGeometry(rectOf(x, (bottomH - d) / 2, d, d));
      c->setStroke(kMainFill, 2, Qt::TopEdge | Qt::BottomEdge | Qt::LeftEdge | Qt::RightEdge);
      c->show();
      drinkCircles.push_back(c);
    }
  }
  showDrinksPage();
}

void TfmDrink::showDrinksPage() {
  for (int i = 0; i < int(drinkCircles.size()); ++i)
    drinkCircles[size_t(i)]->setFillColor(i == page_ind ? kMainFill : Qt::transparent);
  // deleteLater removes the old buttons only after control returns to the event loop.
  for (TTouchButton* b : drinkButtons) b->deleteLater();
  drinkButtons.clear();
  btPrev->setVisible(page_ind > 0);
  btNext->setVisible(page_ind < pages_count - 1);
  const int n = int(drinks_.size());
  const TDrinkPaging p{pages_count, drinks_per_page};
  const int c = drinksOnPage(n, p, page_ind);
  const QSizeF screen = ScreenSize();
  // Uses the same bottom height as showEvent, so the grid ends where the page bar begins.
  const double bottomH = pnBottom->isVisible() ? pnBottom->height() : 0;
  const std::vector<QRectF> rects =
      drinkButtonRects(c, screen.width(), screen.height(), pnTop->height(), bottomH);
  // Index of the page's first drink in drinks_; the loop's bound on n keeps a short last page in
  // range.
  const int first = drinks_per_page * page_ind;
  for (int i = 0; i < c && first + i < n; ++i)
    drinkButtons.push_back(createDrinkButton(first + i, rects[size_t(i)]));
}

namespace {

// A drink tile's outline along its top and bottom, and the room between the
// bottom one and the name.
constexpr double kOutline = 8;
constexpr double kNameBottomMargin = 4;

}  // namespace

TTouchButton* TfmDrink::createDrinkButton(int index, const QRectF& r) {
  const TProduct& d = drinks_[size_t(index)];
  auto* b = new TTouchButton(QString(), pnMain);
  b->setGeometry(r.toRect());
  // Outlines only the top and bottom edges. The button's own label stays hidden because the name
  // and price are child labels.
  b->setStroke(kTopFill, kOutline, Qt::TopEdge | Qt::BottomEdge);
  b->label()->hide();
  auto* name = new QLabel(d.name, b);
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  name->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  QFont nf = name->font();
  nf.setBold(true);
  nf.setPointSizeF(30);
  name->setFont(nf);
  name->setStyleSheet(QStringLiteral("color: #B8860B"));
  auto* price = new QLabel(TFormServices::formatAmount(d.price) + QStringLiteral(" ₽"), b);
  price->setTextFormat(Qt::PlainText);
  QFont pf = price->font();
  pf.setBold(true);
  pf.setPointSizeF(50);
  price->setFont(pf);
  price->setStyleSheet(QStringLiteral("color: #DEB887"));
  // Long names and prices must stay inside the button on small screens.
  FitFontSize(price, r.width() / 2);
  price->adjustSize();
  // The tile has no side lines: without some room to its edge a price or a
  // name reads as cut off. The room grows with the text's size.
  const double pricePad = QFontMetricsF(price->font()).height() / 4;
  const double namePad = QFontMetricsF(nf).height() / 4;
  // The price sits at the top right, 8 px down to clear the top outline.
  price->move(int(r.width() - price->width() - pricePad), 8);
  // The picture takes the upper half's width left of the price, under the
  // top border; the name has the lower half.
  b->setImageGeometry(QRectF(0, 8, price->x(), r.height() / 2 - 8));
  b->setPicture(imDefault);
  // A long name wraps over the lower half of the button and shrinks only as
  // far as it must: fitted to one line it would end up a few pixels high.
  // Its bottom margin lies above the outline, which has the name's colour:
  // letters that reach into the outline merge with it.
  const QSizeF nameBox(r.width() - 2 * namePad, r.height() / 2 - kOutline - kNameBottomMargin);
  const QRectF need =
      QFontMetricsF(nf).boundingRect(QRectF(QPointF(0, 0), nameBox), Qt::TextWordWrap, d.name);
  if (need.height() > nameBox.height() || need.width() > nameBox.width()) {
    FitFontSizeToBox(name, nameBox);
    if (FontSizeOf(name) > nf.pointSizeF()) SetFontSize(name, nf.pointSizeF());
  }
  name->setGeometry(rectOf(namePad, r.height() / 2, nameBox.width(), nameBox.height()));
  // Captures the index into drinks_, not the button's position on its page.
  connect(b, &TRectangle::mouseDown, this, [this, index] { drinkButtonMouseDown(index); });
  b->show();
  return b;
}

void TfmDrink::drinkButtonMouseDown(int index) {
  // The flag is set on the first accepted choice, so a second touch or scan before the close is
  // ignored.
  if (ignore_drink_buttons_click) return;
  if (index < 0 || index >= int(drinks_.size())) return;
  if (hooks.buttonPressed) hooks.buttonPressed(sender());
  const TProduct& drink = drinks_[size_t(index)];
  const QString refusal =
      drinkRefusal(drink, hooks.availability ? hooks.availability() : TDrinkAvailability{});
  if (!refusal.isEmpty()) {
    // A refused drink leaves the menu open and shows why for kMessageSeconds.
    if (hooks.showMessage) hooks.showMessage(refusal, kMessageSeconds);
    return;
  }
  ignore_drink_buttons_click = true;
  if (hooks.showCart) hooks.showCart();
  selected_product = drink;
  closeWithResult(mrOk);
}

void TfmDrink::keyPressEvent(QKeyEvent* e) {
  // Escape and Enter must not close the menu: the scanner ends codes with Enter.
  e->accept();
}

void TfmDrink::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  // Each release is forwarded to the main form's scanner entry, and the form then checks whether a
  // finished scan selected a product.
  if (hooks.scannerKeyUp) hooks.scannerKeyUp(e);
  if (ignore_drink_buttons_click || !hooks.takeSelectedProduct) return;
  if (std::optional<TProduct> p = hooks.takeSelectedProduct()) {
    ignore_drink_buttons_click = true;
    selected_product = *p;
    if (hooks.showCart) hooks.showCart();
    closeWithResult(mrOk);
  }
}

void TfmDrink::btPrevMouseDown() {
  // The guard makes a stray touch on the edge page do nothing, including no button feedback.
  if (page_ind <= 0) return;
  if (hooks.buttonPressed) hooks.buttonPressed(btPrev);
  --page_ind;
  showDrinksPage();
}

void TfmDrink::btNextMouseDown() {
  if (page_ind + 1 >= pages_count) return;
  if (hooks.buttonPressed) hooks.buttonPressed(btNext);
  ++page_ind;
  showDrinksPage();
}

void TfmDrink::btCloseMouseDown() {
  if (hooks.buttonPressed) hooks.buttonPressed(btClose);
  closeWithResult(mrCancel);
}

// Removes the drink buttons and dots, then ends exec() with the given result.
void TfmDrink::closeWithResult(int result) {
  for (TTouchButton* b : drinkButtons) b->deleteLater();
  drinkButtons.clear();
  for (TRectangle* c : drinkCircles) c->deleteLater();
  drinkCircles.clear();
  done(result);
}

// --- the kiosk's side ------------------------------------------------------------

TDrinkMenuHooks kioskDrinkMenuHooks() {
  TDrinkMenuHooks h;
  // Each kiosk hook reads fmMain when it is called; without fmMain it gives empty or default
  // answers.
  h.drinks = [] { return fmMain ? fmMain->drinks : std::vector<TProduct>{}; };
  h.maxDrinksPerPage = [] { return fmMain ? fmMain->MAX_DRINKS_PER_PAGE : 10; };
  h.availability = [] {
    TDrinkAvailability a;
    if (!fmMain) return a;
    a.carimali_machine = fmMain->carimali_machine;
    a.carimali_status = fmMain->carimali_status;
    a.drink_after_payment = fmMain->drink_after_payment;
    if (fmMain->carimaliInitializationThread)
      a.noCoffee = fmMain->carimaliInitializationThread->state().cur_state_no_coffee;
    a.drinkUsesCoffeeBeans = [](int n) {
      if (!fmMain || !fmMain->carimali) return false;
      // Calls into the coffee machine only while holding carimali_synchronizer.
      std::lock_guard lock(fmMain->carimali_synchronizer);
      return fmMain->carimali->drinkUsesCofeeBeans(n);
    };
    // A module that cannot be asked cannot hand the drink out either.
    a.testProduct = [](int cell) {
      // A missing module, or one that throws, refuses the drink.
      if (!fmMain || !fmMain->paymentModule) return false;
      try {
        return fmMain->paymentModule->testProduct(cell);
      } catch (const std::exception&) {
        return false;
      }
    };
    return a;
  };
  h.showMessage = [](const QString& m, int s) { ShowMessageTimed(m, s); };
  h.buttonPressed = [](QObject* sender) {
    if (fmMain) fmMain->buttonPressed(sender);
  };
  h.scannerKeyUp = [](QKeyEvent* e) {
    if (fmMain) fmMain->FormKeyUp(e);
  };
  h.takeSelectedProduct = []() -> std::optional<TProduct> {
    if (!fmMain || !fmMain->product_selected) return std::nullopt;
    // Clears the main form's flag, so one scan yields the product only once.
    fmMain->product_selected = false;
    return fmMain->selected_product;
  };
  h.showCart = [] {
    if (fmRecycle) fmRecycle->pnMain->show();
  };
  return h;
}

std::optional<TProduct> openDrinkMenu() {
  // Runs modally over the kiosk's top form; the product is copied out before the form is
  // destroyed.
  TfmDrink form(kioskTopForm());
  if (form.exec() != mrOk) return std::nullopt;
  return form.selected_product;
}
