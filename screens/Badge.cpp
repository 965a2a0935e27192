/*
 * Two modal screens charge a customer's account for the cart. One sends the cart to the back
 * office for a badge payment as soon as it shows; the other builds a card number from released
 * keys and pays with it. Both share the layout, the close button and paid, which hands the paid
 * sale to the checkout hook. runAccountScreen builds the sale from the cart, fills in the form,
 * runs it modally and reduces its result to ok or cancel. While a payment call runs, a TBusy makes
 * keys, timers and the close button do nothing.
 */
#include "screens/Badge.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTimer>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/widgets/FormServices.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/workers/Scanner.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "screens/Pay.h"
#include "screens/PaymentMethod.h"
#include "screens/PaymentThreads.h"
#include "screens/Recycle.h"
#include "screens/ScreenLayout.h"

// Each points at the live screen of its kind; a destructor clears the pointer only when it still
// names that object, so a newer screen's entry survives.
TfmYandexBadge* fmYandexBadge = nullptr;
TfmIdentityCard* fmIdentityCard = nullptr;

// With no error the try paid. A timeout message at attempt kTries ends as Failed, so the badge is
// asked for at most kTries times.
TBadgeTryOutcome badgeTryOutcome(int attempt, const std::optional<QString>& error) {
  if (!error) return TBadgeTryOutcome::Paid;
  // Only a badge not presented in time is worth asking for again.
  if (error->contains(QString::fromUtf8(kBadgeCardTimeout)) && attempt < TfmYandexBadge::kTries)
    return TBadgeTryOutcome::Retry;
  return TBadgeTryOutcome::Failed;
}

// Feeds one released key into input_text and answers true when Enter ends a nonempty number,
// leaving it in input_text for the caller. Example: ';', '1', '2', Enter clears on ';', passes
// both digits to addScanDigit and answers true; an over-long scan is logged, dropped and answers
// false.
bool identityCardKey(QString& input_text, int key, const QString& text) {
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter || text == QLatin1String("\r") ||
                     text == QLatin1String("\n");
  if (enter) {
    if (scanTooLong(input_text)) {
      if (fmMain) fmMain->log(droppedScanText(input_text));
      input_text.clear();
      return false;
    }
    return !input_text.isEmpty();
  }
  // A reader that sends a prefix or separators before the number: every
  // non-digit starts the number over.
  if (text.size() == 1 && text[0] >= u'0' && text[0] <= u'9')
    addScanDigit(input_text, text[0]);
  else
    input_text.clear();
  return false;
}

QString insufficientBalanceText(double initial_balance) {
  return QStringLiteral("Недостаточный баланс (") + TFormServices::formatAmount(initial_balance) +
         QStringLiteral(" ₽).");
}

namespace {

// Sends each line's name, its quantity and the product's own price, not the sale's payment amount.
TProductPositionArray fullPricePositions(const TCheckoutSale& sale) {
  TProductPositionArray out;
  for (const TSelectedGood& g : sale.lines)
    out.push_back({g.product.name, g.quantity, g.product.price});
  return out;
}

}  // namespace

// ---- both screens -------------------------------------------------------------

TAccountPaymentScreen::TAccountPaymentScreen(QWidget* parent, const QString& location,
                                             TPicture picture, bool locationRightAbove)
    : TPaymentScreen(parent), location_right_above_(locationRightAbove) {
  setUpSaleScreenWindow(this, QStringLiteral("Оплата покупки"));

  pnSerialNumber = createSerialNumberPanel(this, lbSerialNumber, lbSupportPhone);
  const TSaleScreenHeader header = createSaleScreenHeader(this);
  pnTop = header.pnTop;
  lbTop = header.lbTop;
  btClose = header.btClose;
  lbLocation1 = saleScreenLabel(location, this, "lbLocation1");
  image = new QLabel(this);
  image->setObjectName(QStringLiteral("image"));
  SetPicture(image, picture);
  createErrorLines(this, lbErr1, lbErr2);
  lbErr1->hide();
  lbErr2->hide();
  lb1 = saleScreenLabel(QStringLiteral("Сумма к оплате:"), this, "lb1");
  lbAmount = saleScreenLabel(QString(), this, "lbAmount", true);
  // The badge screen starts it with kStartMs; the card screen starts it with this 100 ms interval.
  tmStart = new QTimer(this);
  tmStart->setInterval(100);

  connect(btClose, &TRectangle::mouseDown, this, &TAccountPaymentScreen::btCloseMouseDown);

  playSound = PlayPaymentSound;
  buttonPressed = [](QObject* sender) {
    if (fmMain) fmMain->buttonPressed(sender);
  };
  // These hooks come from fmMain only when it exists; log and events are checked before each use.
  if (fmMain) {
    kernel_api = fmMain->kernel_api.get();
    vm_id = fmMain->vm_id;
    events = fmMain->logThread;
    log = [](const QString& text) {
      if (fmMain) fmMain->log(text);
    };
  }
}

TAccountPaymentScreen::~TAccountPaymentScreen() = default;

void TAccountPaymentScreen::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A show event comes each time the dialog is shown; only the first runs FormShow.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TAccountPaymentScreen::FormShow() {
  layoutForm();
}

void TAccountPaymentScreen::layoutForm() {
  const TSaleScreenArea area = fitSaleScreen(this, pnSerialNumber);
  const double W = area.width, H = area.height;
  screen_height = area.usable_height;
  const double S = screen_height;
  const bool landscape = W > H;

  const double top = layoutSaleScreenHeader({pnTop, lbTop, btClose}, W, landscape);
  const double heading = FontSizeOf(lbTop);
  lbAmount->setText(TFormServices::formatAmount(sale.payment_amount) + QStringLiteral(" ₽"));
  SetFontSize(lbAmount, heading * 1.5);
  SetFontSize(lb1, heading);
  lbAmount->adjustSize();
  lb1->adjustSize();

  if (landscape) {
    // Landscape: the picture is a quarter of the width and half the height below the header,
    // centered in the left third; with W 1200 it is 300 wide at x 50. The prompt is centered right
    // of it, and the amount is right-aligned under the prompt.
    const double iw = W / 4, ih = (S - top) / 2;
    FitPicture(image, QRectF((W / 3 - iw) / 2, top + (S - top - ih) / 2, iw, ih));
    const double right = image->x() + image->width();
    lb1->move(int(right + (W - right - lb1->width()) / 2),
              int((S + top) / 2 - 1.5 * lb1->height()));
    lbAmount->move(lb1->x() + lb1->width() - lbAmount->width(),
                   int(lb1->y() + 1.5 * lb1->height()));
  } else {
    // Portrait: the picture is half the width, centered, a quarter of the height tall and an
    // eighth below the header; the amount ends at three quarters of the height, with the prompt
    // 2.5 lines above it.
    FitPicture(image, QRectF(W / 4, top + S / 8, W / 2, S / 4));
    lbAmount->move(int((W - lbAmount->width()) / 2), int(S * 3 / 4 - lbAmount->height()));
    lb1->move(int((W - lb1->width()) / 2), int(lbAmount->y() - 2.5 * lb1->height()));
  }
  // The location line is fitted to a third of the width and set above the picture's left edge, one
  // line up when location_right_above_ holds, otherwise two.
  FitFontSize(lbLocation1, W / 3);
  lbLocation1->move(image->x(),
                    image->y() - lbLocation1->height() * (location_right_above_ ? 1 : 2));
}

void TAccountPaymentScreen::btCloseMouseDown() {
  // A press during a payment call or after the screen ended does nothing.
  if (busy() || ended()) return;
  if (buttonPressed) buttonPressed(btClose);
  FormClose();
}

void TAccountPaymentScreen::paid(const TCheckoutSale& s) {
  paid_sale_ = s;
  finishPaid([this, &s] {
    if (checkout) checkout(s);
  });
}

void TAccountPaymentScreen::reportCheckoutFailure(const QString& text) {
  // The back office charged the account: the sale stays paid and the
  // customer is not charged again.
  if (log) log(QStringLiteral("Checkout after account payment: ") + text);
  if (events) events->add(evInformation, text);
}

// ---- TfmYandexBadge -----------------------------------------------------------

TfmYandexBadge::TfmYandexBadge(QWidget* parent)
    : TAccountPaymentScreen(parent, QStringLiteral("Предъявите Яндекс-бейдж"), yandexBadgePicture,
                            true) {
  btClose->hide();  // the screen ends by itself
  // One shot: the badge payment starts once, kStartMs after the first show.
  tmStart->setSingleShot(true);
  connect(tmStart, &QTimer::timeout, this, &TfmYandexBadge::tmStartTimer);
  fmYandexBadge = this;
}

TfmYandexBadge::~TfmYandexBadge() {
  if (fmYandexBadge == this) fmYandexBadge = nullptr;
}

void TfmYandexBadge::FormShow() {
  TAccountPaymentScreen::FormShow();
  tmStart->start(kStartMs);
}

void TfmYandexBadge::tmStartTimer() {
  tmStart->stop();
  if (busy() || ended()) return;
  std::optional<QString> error;
  {
    // Busy only for the server calls: paid and showError below run after it ends.
    TBusy busy(*this);
    // An account must never be charged for nothing or refunded from here.
    if (!(sale.payment_amount > 0)) {
      error = QString::fromUtf8(kBadPaymentAmount);
    } else if (!kernel_api) {
      error = QStringLiteral("Нет связи с сервером.");
    } else {
      const TProductPositionArray positions = fullPricePositions(sale);
      for (int attempt = 1;; ++attempt) {
        // tries_ counts every call over the screen's life, while attempt restarts at 1 for this
        // payment.
        ++tries_;
        try {
          kernel_api->yandexBadgePayment(int(vm_id), positions, kTimeout);
          // Cleared so that a success after a timed-out try counts as paid.
          error.reset();
        } catch (const std::exception& e) {
          error = exceptionMessage(e);
        }
        if (badgeTryOutcome(attempt, error) != TBadgeTryOutcome::Retry) break;
      }
    }
  }
  if (!error) {
    TCheckoutSale s = sale;
    s.method = TPaymentMethod::YandexBadge;
    paid(s);
    return;
  }
  showError(*error);
}

void TfmYandexBadge::showError(const QString& message) {
  const QString text = TCardPayment::cutAtFirstDot(message);
  const double W = ScreenSize().width();
  lbErr2->setText(text);
  FitFontSize(lbErr1, W * 2 / 3);
  // A blank message leaves lbErr2 at its natural size instead of being fitted.
  if (!text.trimmed().isEmpty()) fitErrorText(lbErr2, lbErr1, W * 2 / 3);
  lbErr2->adjustSize();
  // The heading line sits two lines above the bottom of the usable height, and the message one
  // line above it.
  lbErr1->move(int((W - lbErr1->width()) / 2), int(screen_height - 2 * lbErr1->height()));
  lbErr2->move(int((W - lbErr2->width()) / 2), int(screen_height - lbErr1->height()));
  lbErr1->show();
  lbErr2->show();
  // Draws the error at once, before the sound and the timed cancel.
  repaint();
  if (playSound) playSound(QStringLiteral("payment_error.wav"), false);
  cancelAfter(errorDisplayMs);
}

// ---- TfmIdentityCard ----------------------------------------------------------

TfmIdentityCard::TfmIdentityCard(QWidget* parent)
    : TAccountPaymentScreen(parent, QStringLiteral("Просканируйте бонусную карту"),
                            identityCardPicture, false) {
  showMessage = [](const QString& text) { ShowMessageTimed(text, 5); };
  tmIdle = new QTimer(this);
  tmIdle->setInterval(kIdleLookMs);
  connect(tmStart, &QTimer::timeout, this, &TfmIdentityCard::tmStartTimer);
  connect(tmIdle, &QTimer::timeout, this, &TfmIdentityCard::tmIdleTimer);
  // Held in seconds: tmIdleTimer multiplies it by 1000.
  if (fmMain) vekta_recycle_warning_delay = fmMain->vekta_recycle_warning_delay;
  fmIdentityCard = this;
}

TfmIdentityCard::~TfmIdentityCard() {
  if (fmIdentityCard == this) fmIdentityCard = nullptr;
}

void TfmIdentityCard::FormShow() {
  TAccountPaymentScreen::FormShow();
  input_text.clear();
  // Runs at its 100 ms interval and only stops itself at the first tick.
  tmStart->start();
  restartIdle();
}

void TfmIdentityCard::tmStartTimer() {
  tmStart->stop();
}

void TfmIdentityCard::restartIdle() {
  last_key_ms_ = plat::clock().nowMs();
  tmIdle->start();
}

void TfmIdentityCard::tmIdleTimer() {
  if (busy() || ended()) return;
  // With a delay of 30 the screen closes at the first idle tick at least 30000 ms after the last
  // key, so up to kIdleLookMs later than that.
  if (plat::clock().nowMs() - last_key_ms_ < int64_t(vekta_recycle_warning_delay) * 1000) return;
  tmIdle->stop();
  FormClose();
}

void TfmIdentityCard::keyReleaseEvent(QKeyEvent* e) {
  // Keys are read on release and accepted, so they go no further.
  e->accept();
  FormKeyUp(e->key(), e->text());
}

void TfmIdentityCard::FormKeyUp(int key, const QString& text) {
  // Keys that arrive while a card is being paid belong to no card.
  if (busy() || ended()) return;
  // A card being read is never cut off: every key starts the idle time over.
  last_key_ms_ = plat::clock().nowMs();
  if (identityCardKey(input_text, key, text)) pay(input_text);
}

void TfmIdentityCard::pay(const QString& card_no) {
  TIdentityCardPayment r;
  try {
    // TBusy lives inside the try, so the screen is no longer busy when the catch shows its message
    // or paid runs.
    TBusy busy(*this);
    // An account must never be charged for nothing or refunded from here.
    if (!(sale.payment_amount > 0)) throw Exception(QString::fromUtf8(kBadPaymentAmount));
    if (!kernel_api) throw Exception(QStringLiteral("Нет связи с сервером."));
    r = kernel_api->identityCardPayment(int(vm_id), card_no, sale.payment_amount, kTimeout);
    // A call that returns without payment_done counts as a failure, shown with the balance it
    // reports.
    if (!r.payment_done) throw Exception(insufficientBalanceText(r.initial_balance));
  } catch (const std::exception& e) {
    // The failed number is dropped, so the next scan starts empty.
    input_text.clear();
    // The message is a modal wait of its own: the idle time starts after it.
    tmIdle->stop();
    if (showMessage) showMessage(exceptionMessage(e));
    // The idle wait resumes only if the screen did not end during the message.
    if (!ended()) restartIdle();
    return;
  }
  tmIdle->stop();
  TCheckoutSale s = sale;
  s.method = TPaymentMethod::IdentityCard;
  s.cardProject_id = cardProject_id;
  s.card_no = card_no;
  s.final_balance = r.final_balance;
  paid(s);
}

// ---- the cart's operations ----------------------------------------------------

namespace {

template <class Screen>
int runAccountScreen(TPaymentMethod method, const std::function<void(Screen&)>& prepare) {
  // With no cart nothing is charged and the caller gets cancel.
  TfmRecycle* cart = fmRecycle;
  if (!cart) return TAccountPaymentScreen::mrCancel;
  TCheckoutSale sale = cart->checkoutSale(method);
  // Checked here before any form exists; each screen checks again before charging.
  if (!(sale.payment_amount > 0)) throw Exception(QString::fromUtf8(kBadPaymentAmount));
  Screen form(kioskTopForm());
  form.sale = std::move(sale);
  // The hook passes the paid sale to runKioskCheckout with false as its second argument.
  form.checkout = [](const TCheckoutSale& s) { runKioskCheckout(s, false); };
  if (prepare) prepare(form);
  const int r = form.exec();
  // Any result but mrOk counts as cancel.
  return r == TAccountPaymentScreen::mrOk ? TAccountPaymentScreen::mrOk
                                          : TAccountPaymentScreen::mrCancel;
}

}  // namespace

int runYandexBadgeScreen() {
  return runAccountScreen<TfmYandexBadge>(TPaymentMethod::YandexBadge, {});
}

int runIdentityCardScreen() {
  return runAccountScreen<TfmIdentityCard>(TPaymentMethod::IdentityCard, [](TfmIdentityCard& f) {
    // The card screen takes its card project from fmMain; without fmMain it keeps its own value.
    if (fmMain) f.cardProject_id = fmMain->cardProject_id;
  });
}
