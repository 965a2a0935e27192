/*
 * Runs the bank card payment screen. The constructor builds the labels and two timers, and copies
 * the terminal devices, the event queue and the log from the main form into setup. The first show
 * lays the screen out and starts a TCardPayment for the amount. A timer then polls the payment: an
 * approved one goes to finishPaid with the checkout step, and a declined one shows its failure
 * text and closes after errorDisplayMs. stopWork stops the timers, flashes the hidden close button
 * once and closes the payment while events keep being processed.
 */
#include "screens/Pay.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include "devices/D200_Sberbank.h"
#include "devices/SberDevice.h"
#include "devices/Vendotek.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/Pictures.h"
#include "kiosk/widgets/TouchButton.h"
#include "platform/AppPaths.h"
#include "platform/Exception.h"
#include "screens/ScreenLayout.h"

TfmPay* fmPay = nullptr;

// Plays a wav from the program folder through a cached player. With onlyWhenPresent a missing file
// is skipped silently, and nothing plays before the application object exists, since every player
// is its child.
void PlayPaymentSound(const QString& fileName, bool onlyWhenPresent) {
  const QString path = plat::programFolder() + u'/' + fileName;
  if (onlyWhenPresent && !QFile::exists(path)) return;
  if (!QCoreApplication::instance()) return;
  // One player per file for the whole run: a player must outlive its sound,
  // and the same few files are played again and again.
  static QHash<QString, QPointer<QSoundEffect>> players;
  // The QPointer clears itself if the player is destroyed, so the next call for that path makes a
  // fresh one.
  QPointer<QSoundEffect>& p = players[path];
  if (!p) {
    p = new QSoundEffect(QCoreApplication::instance());
    p->setSource(QUrl::fromLocalFile(path));
  }
  p->play();
}

namespace {

// Every label of the screen is built here: plain text, 20 points, bold on request. layoutForm
// later resizes the fonts to the screen.
QLabel* textLabel(const QString& text, QWidget* parent, const char* name, bool bold = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  l->setTextFormat(Qt::PlainText);  // driver messages may hold "<"
  QFont f = l->font();
  f.setPointSizeF(20);
  f.setBold(bold);
  l->setFont(f);
  return l;
}

}  // namespace

// Without a main form, setup keeps its defaults and buttonPressed checks for the form only at
// press time. A D200 abort is made only when the main form has a Sberbank device.
TfmPay::TfmPay(QWidget* parent) : TPaymentScreen(parent) {
  setUpSaleScreenWindow(this, QStringLiteral("Оплата покупки"));

  image = new QLabel(this);
  image->setObjectName(QStringLiteral("image"));
  SetPicture(image, bankCardPicture);
  lbPayment = textLabel(QStringLiteral("Сумма к оплате:"), this, "lbPayment");
  pnTop = new TRectangle(this);
  pnTop->setFillColor(QColor(0xDE, 0xB8, 0x87));
  lbTop = textLabel(QStringLiteral("Оплата покупки"), pnTop, "lbTop", true);
  btClose = new TRectangle(pnTop);
  btClose->hide();  // the screen ends by itself; only a close from outside aborts
  lbPaymentAmount = textLabel(QString(), this, "lbPaymentAmount", true);
  lbErr1 = textLabel(QString::fromUtf8(kPaymentFailed), this, "lbErr1", true);
  lbErr1->setStyleSheet(QStringLiteral("color: #C00000"));
  lbErr2 = textLabel(QString(), this, "lbErr2");
  lbErr2->setStyleSheet(QStringLiteral("color: #C00000"));
  lbLocation1 = textLabel(QStringLiteral("POS-терминал расположен"), this, "lbLocation1");
  lbLocation2 = textLabel(QString(), this, "lbLocation2", true);
  pnSerialNumber = createSerialNumberPanel(this, lbSerialNumber, lbSupportPhone);
  lbTotal = textLabel(QStringLiteral("Итого:"), this, "lbTotal");
  lbDiscount = textLabel(QStringLiteral("Скидка:"), this, "lbDiscount");
  lbCashback = textLabel(QStringLiteral("Списано баллов:"), this, "lbCashback");

  tmPaymentResult = new QTimer(this);
  tmPaymentResult->setInterval(250);
  connect(tmPaymentResult, &QTimer::timeout, this, &TfmPay::tmPaymentResultTimer);
  tmSound = new QTimer(this);
  tmSound->setInterval(10000);
  connect(tmSound, &QTimer::timeout, this, &TfmPay::tmSoundTimer);

  buttonPressed = [](QObject* sender) {
    if (fmMain) fmMain->buttonPressed(sender);
  };
  if (fmMain) {
    setup.pos_type = fmMain->pos_type;
    setup.vendotek = fmMain->vendotek.get();
    setup.sberPinPad = fmMain->sberPinPad.get();
    if (fmMain->sber) {
      // The abort object belongs to the screen and setup only borrows it, so it must stay alive
      // until the payment has closed.
      pinPadAbort_ = std::make_unique<TD200PinPadAbort>(*fmMain->sber);
      setup.pinPad = pinPadAbort_.get();
    }
    setup.events = fmMain->eventLog.get();
    setup.log = [](const QString& text) {
      if (fmMain) fmMain->log(text);
    };
  }
  // fmPay is set last, once every component exists. The destructor clears it only if no later
  // screen has replaced it.
  fmPay = this;
}

TfmPay::~TfmPay() {
  // The workers end before the fields they read go.
  if (payment_) payment_->close({});
  if (fmPay == this) fmPay = nullptr;
}

void TfmPay::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A later show, after the window was hidden and shown again, must not start a second payment.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfmPay::FormShow() {
  lbErr1->hide();
  lbErr2->hide();
  layoutForm();
  if (playSound) playSound(QStringLiteral("payment_invite.wav"), true);

  // The amount is copied at show time, so the caller must set payment_amount before showing.
  // Polling and the reminder sound start only once the payment runs.
  setup.payment_amount = payment_amount;
  payment_ = std::make_unique<TCardPayment>(setup);
  payment_->start();
  tmPaymentResult->start();
  tmSound->start();
}

void TfmPay::layoutForm() {
  const TSaleScreenArea area = fitSaleScreen(this, pnSerialNumber);
  const double W = area.width;
  screen_height = area.usable_height;
  const double S = screen_height;
  const bool landscape = W > area.height;

  showAmountLines(lbPaymentAmount, lbTotal, lbDiscount, lbCashback, payment_amount, total_amount,
                  discount, cashback);

  FitFontSize(lbTop, landscape ? W / 3 : W / 2);
  pnTop->setGeometry(0, 0, int(W), int(lbTop->height() * 1.5));
  lbTop->move(int((W - lbTop->width()) / 2), (pnTop->height() - lbTop->height()) / 2);
  const double top = pnTop->height();
  const double heading = FontSizeOf(lbTop);
  SetFontSize(lbPaymentAmount, heading * 1.5);
  SetFontSize(lbPayment, heading);
  for (QLabel* l : {lbTotal, lbDiscount, lbCashback}) SetFontSize(l, heading / 2);

  if (landscape) {
    // Landscape example: W 1920, S 1080 and top 100 give a box of 480 by 490 at x 80, y 345, in
    // the left third. The caption is centred in the room right of the fitted picture.
    const double iw = W / 4, ih = (S - top) / 2;
    FitPicture(image, QRectF((W / 3 - iw) / 2, top + (S - top - ih) / 2, iw, ih));
    const double right = image->x() + image->width();
    lbPayment->move(0, int((S + top) / 2 - 1.5 * lbPayment->height()));
    centreX(lbPayment, right, W - right);
  } else {
    // Portrait example: W 1080 and S 1920 give a box of 540 by 480 at x 270, top+240. The amount's
    // bottom sits at three quarters of S, with the caption 2.5 caption heights above it.
    FitPicture(image, QRectF(W / 4, top + S / 8, W / 2, S / 4));
    lbPaymentAmount->move(0, int(S * 3 / 4 - lbPaymentAmount->height()));
    lbPayment->move(0, int(lbPaymentAmount->y() - 2.5 * lbPayment->height()));
    centreX(lbPayment, 0, W);
  }
  // The amount right-aligned with the caption, 1.5 of its heights lower.
  lbPaymentAmount->move(lbPayment->x() + lbPayment->width() - lbPaymentAmount->width(),
                        int(lbPayment->y() + 1.5 * lbPaymentAmount->height()));
  // Visible lines stack upward from the caption: cashback directly above it, then discount, then
  // total. A hidden line leaves no gap.
  int y = lbPayment->y();
  for (QLabel* l : {lbCashback, lbDiscount, lbTotal}) {
    if (!l->isVisible()) continue;
    y -= l->height();
    l->move(lbPayment->x(), y);
  }

  // The terminal's location text comes from the main form, and both lines hide when it is empty.
  // Otherwise line two sits right above the picture and line one a further height up, both centred
  // on the picture.
  const QString location =
      fmMain ? fmMain->globalText(QStringLiteral("pos_terminal_location")) : QString();
  lbLocation1->setVisible(!location.isEmpty());
  lbLocation2->setVisible(!location.isEmpty());
  if (!location.isEmpty()) {
    FitFontSize(lbLocation1, image->width());
    lbLocation2->setText(location);
    SetFontSize(lbLocation2, FontSizeOf(lbLocation1));
    lbLocation2->adjustSize();
    lbLocation2->move(0, image->y() - lbLocation2->height());
    centreX(lbLocation2, image->x(), image->width());
    lbLocation1->move(0, image->y() - 2 * lbLocation1->height());
    centreX(lbLocation1, image->x(), image->width());
  }
}

void TfmPay::tmPaymentResultTimer() {
  // Polled every 250 ms until the payment finishes. The timer stops before either outcome, so
  // neither can run twice. When takeCheckout is false and the screen has already ended, nothing is
  // shown.
  if (!payment_ || !payment_->finished()) return;
  tmPaymentResult->stop();
  if (payment_->takeCheckout())
    show_gratitude_and_close();
  else if (!ended())
    showFailure();
}

void TfmPay::showFailure() {
  // The first line always carries the generic failure. The failure text shows as a second line
  // only when showsSecondLine accepts it. Both lines are anchored above screen_height, the second
  // below the first.
  const QString text = payment_->failureText();
  const double W = ScreenSize().width();
  FitFontSize(lbErr1, W * 2 / 3);
  lbErr1->move(int((W - lbErr1->width()) / 2), int(screen_height - 2 * lbErr1->height()));
  lbErr1->show();
  if (TCardPayment::showsSecondLine(text)) {
    lbErr2->setText(text);
    fitErrorText(lbErr2, lbErr1, W * 2 / 3);
    lbErr2->move(int((W - lbErr2->width()) / 2), int(screen_height - lbErr1->height()));
    lbErr2->show();
  }
  // The message is drawn at once, before the error sound plays.
  repaint();
  if (playSound) playSound(QStringLiteral("payment_error.wav"), false);
  // The screen stays responsive while the error shows; a close meanwhile
  // takes the same path.
  QTimer::singleShot(errorDisplayMs, this, [this] { FormClose(); });
}

void TfmPay::show_gratitude_and_close() {
  // The reminder stops before finishPaid, so it cannot play over the thanks screen.
  tmSound->stop();
  finishPaid(checkout);
}

// A checkout failure after a card payment goes to the log and to the event queue, each only when
// it is set.
void TfmPay::reportCheckoutFailure(const QString& text) {
  if (setup.log) setup.log(QStringLiteral("Checkout after card payment: ") + text);
  if (setup.events) setup.events->add(evInformation, text);
}

void TfmPay::tmSoundTimer() {
  if (playSound) playSound(QStringLiteral("payment_invite_2.wav"), true);
}

bool TfmPay::stopWork() {
  // Polling stops first, so the timer cannot act on the payment while it closes.
  tmPaymentResult->stop();
  // A close is the close button's press, even with the button hidden: its
  // flash, and no event, as it has no text. It is pressed once.
  if (buttonPressed && btClose->isEnabled()) buttonPressed(btClose);
  btClose->setEnabled(false);
  tmSound->stop();
  if (!payment_) return false;
  // The close waits for the workers, processing events for up to 10 ms a call so the screen keeps
  // painting. The result is takeCheckout's answer after the close, and false when no payment was
  // started.
  payment_->close([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
  return payment_->takeCheckout();
}
