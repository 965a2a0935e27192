// identity-card-window: the sale screens as the kiosk stacks them for a
// payment by identity card, on an X display, for the test of which screen is
// in front after a refusal. The cart is open with one product; its
// payment-method dialog runs the identity card as the kiosk's own cart does.
// No back office is wired, so every card scanned is refused with a message.
//   --front  the kiosk's bring-to-front runs every 250 ms.
// It prints "method <id>" and "identity <id>" with the window ids once the
// identity-card screen has the focus, "message <id>" when a message shows,
// and "identity closed" when the identity-card screen ends.

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/forms/DialogsAndMessages.h"
#include "screens/Badge.h"
#include "screens/PaymentMethod.h"
#include "screens/Recycle.h"

namespace {

void say(const char* what, QWidget* w) {
  std::printf("%s %llu\n", what, static_cast<unsigned long long>(w->winId()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TLoyalityCardInfo loyalty;
  TCartHooks h;
  h.settings = [] {
    TCartSettings s;
    s.cardProject_id = 9;
    return s;
  };
  h.loyaltyCardInfo = [&loyalty]() -> TLoyalityCardInfo& { return loyalty; };
  h.choosePaymentMethod = kioskCartHooks().choosePaymentMethod;
  h.payByIdentityCard = kioskCartHooks().payByIdentityCard;

  TfmRecycle cart(nullptr, h);
  cart.resize(1024, 768);
  TProduct water;
  water.isSnack = true;
  water.cell = 3;
  water.price = 55;
  water.name = QStringLiteral("Вода");
  cart.addProduct(water);
  fmRecycle = &cart;
  cart.open();

  QTimer::singleShot(0, [&] {
    showPaymentTypeDialog(&cart);
    QApplication::quit();
  });

  // Steps the customer's way: the identity card on the method dialog, then
  // tells what is on the screen.
  bool chosen = false, told = false;
  QWidget* message = nullptr;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!chosen && fmPaymentTypeDialog && fmPaymentTypeDialog->isVisible()) {
      chosen = true;
      QTimer::singleShot(0, fmPaymentTypeDialog, [] {
        if (fmPaymentTypeDialog) fmPaymentTypeDialog->btIdentityCardMouseDown();
        std::printf("identity closed\n");
        std::fflush(stdout);
      });
    }
    if (!told && fmIdentityCard && fmPaymentTypeDialog &&
        QGuiApplication::focusWindow() == fmIdentityCard->windowHandle()) {
      told = true;
      say("method", fmPaymentTypeDialog);
      say("identity", fmIdentityCard);
    }
    if (fmYNCQuestion && fmYNCQuestion != message && fmYNCQuestion->isVisible()) {
      message = fmYNCQuestion;
      say("message", message);
    }
    if (!fmYNCQuestion) message = nullptr;
  });
  watch.start();

  QTimer bringToFront;
  bringToFront.setInterval(250);
  QObject::connect(&bringToFront, &QTimer::timeout, [] { tmBringToFrontTimer(); });
  if (app.arguments().contains(QStringLiteral("--front"))) bringToFront.start();
  return QApplication::exec();
}
