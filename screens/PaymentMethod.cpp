/*
 * Offers the ways to pay a cart in a modal dialog, and builds the card payment screen. The card
 * button is always shown; the SBP, Yandex badge and identity card buttons show as the cart's
 * settings allow. A press runs that method through the cart and accepts the dialog when it reports
 * success, while the close button or an idle timeout cancel it. runCardPaymentScreen snapshots the
 * cart's sale, runs TfmPay with it and gives TfmPay a checkout step that ends on the thanks
 * screen. runKioskCheckout runs the same checkout with its sale-events flag passed on.
 */
#include "screens/PaymentMethod.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <algorithm>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/widgets/TouchButton.h"
#include "screens/Checkout.h"
#include "screens/Gratitude.h"
#include "screens/Pay.h"
#include "screens/Recycle.h"

TfmPaymentTypeDialog* fmPaymentTypeDialog = nullptr;

namespace {

// showPaymentTypeDialog counts only mrOk as a success.
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
const QColor kBurlywood(0xDE, 0xB8, 0x87);

}  // namespace

// Stacks the offered buttons at half the width, centred. With h = v/(2n+1), every gap also works
// out to h. Example: v 900 with four offered gives h 100, gaps of 100 and tops at 100, 300, 500
// and 700. A button not offered gets an empty rectangle, and with none offered all four are empty.
std::vector<QRectF> paymentButtonRects(double W, double v, const bool offered[4]) {
  int n = 0;
  for (int i = 0; i < 4; ++i) n += offered[i] ? 1 : 0;
  std::vector<QRectF> out(4);
  if (n == 0) return out;
  const double w = W / 2;
  const double h = v / (2 * n + 1);
  const double g = (v - n * h) / (n + 1);
  double y = g;
  for (int i = 0; i < 4; ++i) {
    if (!offered[i]) continue;
    out[size_t(i)] = QRectF((W - w) / 2, y, w, h);
    y += h + g;
  }
  return out;
}

TfmPaymentTypeDialog::TfmPaymentTypeDialog(TfmRecycle* cart, QWidget* parent)
    : QDialog(parent), cart_(cart) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("Диалог выбора способа оплаты"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  pnTop = new TRectangle(this);
  pnTop->setFillColor(kBurlywood);
  lbTop = new QLabel(QStringLiteral("Оплата покупки"), pnTop);
  QFont f = lbTop->font();
  f.setBold(true);
  f.setPointSizeF(30);
  lbTop->setFont(f);
  btClose = new TTouchButton(QStringLiteral("✕"), pnTop);
  btClose->setHint(QStringLiteral("Закрыть"));
  pnMain = new QWidget(this);
  btPay = MakePictureButton(QStringLiteral("Банковская карта"), bankCardPicture, pnMain, "btPay",
                            "imPay", "lbPay");
  btSBP = MakePictureButton(QStringLiteral("Система быстрых платежей"), sbpPicture, pnMain, "btSBP",
                            "imSbp", "lbSBP");
  btYandexBadge = MakePictureButton(QStringLiteral("Яндекс-бейдж"), yandexBadgePicture, pnMain,
                                    "btYandexBadge", "imYandexBadge", "lbYandexBadge");
  btIdentityCard = MakePictureButton(QStringLiteral("Бонусная программа"), identityCardPicture,
                                     pnMain, "btIdentityCard", "imIdentityCard", "lbIdentityCard");
  pnSerialNumber = new TRectangle(this);
  pnSerialNumber->setFillColor(kBurlywood);
  lbSerialNumber = new QLabel(pnSerialNumber);
  lbSerialNumber->setObjectName(QStringLiteral("lbSerialNumber"));
  lbSupportPhone = new QLabel(pnSerialNumber);
  lbSupportPhone->setObjectName(QStringLiteral("lbSupportPhone"));
  tmIdle = new QTimer(this);
  tmIdle->setInterval(kIdleMs);

  connect(btPay, &TRectangle::mouseDown, this, &TfmPaymentTypeDialog::btPayMouseDown);
  connect(btSBP, &TRectangle::mouseDown, this, &TfmPaymentTypeDialog::btSBPMouseDown);
  connect(btYandexBadge, &TRectangle::mouseDown, this,
          &TfmPaymentTypeDialog::btYandexBadgeMouseDown);
  connect(btIdentityCard, &TRectangle::mouseDown, this,
          &TfmPaymentTypeDialog::btIdentityCardMouseDown);
  connect(btClose, &TRectangle::mouseDown, this, &TfmPaymentTypeDialog::btCloseMouseDown);
  connect(tmIdle, &QTimer::timeout, this, &TfmPaymentTypeDialog::tmIdleTimer);

  if (cart_ && cart_->cart.hooks.updateSerialNumberPanel)
    cart_->cart.hooks.updateSerialNumberPanel(pnSerialNumber);
  // Without a cart or its settings hook, default settings decide which of the optional buttons
  // show.
  const TCartSettings s =
      cart_ && cart_->cart.hooks.settings ? cart_->cart.hooks.settings() : TCartSettings{};
  btSBP->setVisible(s.sbp_enabled);
  btYandexBadge->setVisible(s.yandex_badge_enabled);
  btIdentityCard->setVisible(s.cardProject_id > 0);
  tmIdle->start();
  layoutForm();
}

void TfmPaymentTypeDialog::layoutForm() {
  FitFormToMainForm(this);
  const QSizeF screen = ScreenSize();
  const double W = screen.width(), H = screen.height();
  FitFontSize(lbTop, W > H ? W / 3 : W / 2);
  const double topH = lbTop->height() * 1.5;
  pnTop->setGeometry(QRectF(0, 0, W, topH).toRect());
  lbTop->move(int((W - lbTop->width()) / 2), int((topH - lbTop->height()) / 2));
  btClose->setGeometry(QRectF(W - topH * 0.9, topH * 0.1, topH * 0.8, topH * 0.8).toRect());
  btClose->fitLabel();
  // Before the dialog is shown nothing is visible: only a hidden footer takes no room.
  const double footer = pnSerialNumber->isHidden() ? 0 : pnSerialNumber->height();
  pnSerialNumber->setGeometry(QRectF(0, H - footer, W, footer).toRect());
  const double v = H - topH - footer;
  pnMain->setGeometry(QRectF(0, topH, W, v).toRect());
  // The card button is always offered, so rects[0] is a real rectangle and serves for the logo and
  // font sizes below.
  const bool offered[4] = {true, !btSBP->isHidden(), !btYandexBadge->isHidden(),
                           !btIdentityCard->isHidden()};
  const std::vector<QRectF> rects = paymentButtonRects(W, v, offered);
  TTouchButton* buttons[4] = {btPay, btSBP, btYandexBadge, btIdentityCard};
  for (int i = 0; i < 4; ++i)
    if (offered[i]) buttons[i]->setGeometry(rects[size_t(i)].toRect());
  // The logo stands in a square at the button's left, inset from its frame,
  // and no wider than a fifth of the button: on a portrait screen the
  // buttons are tall, and a square as high as the button would leave the
  // label little room.
  const double bw = rects[0].width(), bh = rects[0].height();
  // Example: bw 540 and bh 100 give a logo of 80, while bh 300 gives 108, the fifth of the width.
  const double logo = std::min(0.8 * bh, bw / 5);
  const QRectF logoBox(0.1 * bh, (bh - logo) / 2, logo, logo);
  for (TTouchButton* b : buttons) b->setImageGeometry(logoBox);
  // Every label takes the size fitted for the SBP label in the width left beside two logos, so all
  // four match.
  FitFontSize(btSBP->label(), bw - 2 * logo);
  for (TTouchButton* b : buttons) SetFontSize(b->label(), FontSizeOf(btSBP->label()));
}

void TfmPaymentTypeDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The layout is redone at show, when the footer's real visibility applies.
  layoutForm();
}

void TfmPaymentTypeDialog::keyPressEvent(QKeyEvent* e) {
  // The scanner's Enter must not close the dialog.
  e->accept();
}

void TfmPaymentTypeDialog::runMethod(TTouchButton* button, const std::function<bool()>& op) {
  // With no cart or an empty selection a press does nothing, not even the press flash. The lambdas
  // below therefore use cart_ without a null check.
  if (!cart_ || cart_->cart.selected_goods.empty()) return;
  if (cart_->cart.hooks.buttonPressed) cart_->cart.hooks.buttonPressed(button);
  tmIdle->stop();
  // The idle timer is off while the method runs, so the dialog cannot cancel itself under a
  // payment in progress. The guard restarts it on every exit, including an exception.
  struct Restart {
    QTimer* t;
    ~Restart() { t->start(); }
  } restart{tmIdle};
  // A missing hook or a false result leaves the dialog open for another choice.
  if (op && op()) done(mrOk);
}

void TfmPaymentTypeDialog::btPayMouseDown() {
  runMethod(btPay, [this] { return cart_->cart.payByCard(); });
}

void TfmPaymentTypeDialog::btSBPMouseDown() {
  runMethod(btSBP, cart_ ? cart_->cart.hooks.payBySbp : nullptr);
}

void TfmPaymentTypeDialog::btYandexBadgeMouseDown() {
  runMethod(btYandexBadge, cart_ ? cart_->cart.hooks.payByYandexBadge : nullptr);
}

void TfmPaymentTypeDialog::btIdentityCardMouseDown() {
  runMethod(btIdentityCard, cart_ ? cart_->cart.hooks.payByIdentityCard : nullptr);
}

void TfmPaymentTypeDialog::btCloseMouseDown() {
  if (cart_ && cart_->cart.hooks.buttonPressed) cart_->cart.hooks.buttonPressed(btClose);
  done(mrCancel);
}

void TfmPaymentTypeDialog::tmIdleTimer() {
  // Checked every kIdleMs, the dialog cancels once there has been no user input for longer than
  // TCart::kRecentInputMs.
  if (msSinceLastUserInput() > TCart::kRecentInputMs) done(mrCancel);
}

bool showPaymentTypeDialog(TfmRecycle* cart) {
  // The dialog is parented to the cart, and fmPaymentTypeDialog points at it only while exec runs.
  TfmPaymentTypeDialog dlg(cart, cart);
  fmPaymentTypeDialog = &dlg;
  const int r = dlg.exec();
  fmPaymentTypeDialog = nullptr;
  return r == mrOk;
}

// ---- the card screen ----------------------------------------------------------

namespace {

void showKioskGratitude(const TCheckoutSale& sale, const TGratitudeSetup& setup) {
  // The thanks screen runs modally over the top form, and fmGratitude names it only while exec
  // runs.
  TfmGratitude form(kioskTopForm());
  form.disable_check_creation = setup.disable_check_creation;
  form.balance_message = setup.balance_message;
  form.goods = toSaleLines(sale.lines);
  form.payment_amount = sale.payment_amount;
  if (fmMain) form.mainClient = fmMain->JClient.get();
  fmGratitude = &form;
  form.exec();
  fmGratitude = nullptr;
}

}  // namespace

void runKioskCheckout(const TCheckoutSale& sale, bool saleEventsQueued) {
  TKioskCheckoutSteps steps;
  steps.gratitude = [&sale](const TGratitudeSetup& g) { showKioskGratitude(sale, g); };
  runCheckout(sale, steps, saleEventsQueued);
}

int runCardPaymentScreen() {
  TfmRecycle* cart = fmRecycle;
  if (!cart) return mrCancel;
  // The sale is snapshotted once. The payment screen and its checkout both work from that copy.
  const TCheckoutSale sale = cart->checkoutSale(TPaymentMethod::Card);
  TfmPay pay(kioskTopForm());
  pay.payment_amount = sale.payment_amount;
  pay.total_amount = sale.total_amount;
  pay.discount = sale.discount;
  pay.cashback = sale.cashback;
  pay.setup.lines = toSaleLines(sale.lines);
  pay.setup.discountCoeff = sale.discountCoeff;
  pay.setup.saleCount = saleCountOf(sale);
  // The terminal queued the sale events when it approved.
  pay.checkout = [sale] {
    TKioskCheckoutSteps steps;
    // The gratitude step refers to the closure's own copy of the sale, which lives as long as
    // pay.checkout.
    steps.gratitude = [&sale](const TGratitudeSetup& g) { showKioskGratitude(sale, g); };
    runCheckout(sale, steps, true);
  };
  // Any other result of the screen counts as a cancel.
  return pay.exec() == mrOk ? mrOk : mrCancel;
}
