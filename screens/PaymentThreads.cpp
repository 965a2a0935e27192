/*
 * Runs a card payment on worker threads, apart from any widget. TCardPayment::start creates a
 * TPaymentThread whose Execute takes the money on the terminal the setup names, sets the result
 * code to 0 on approval and then queues the sale's events. close() waits for the payment worker
 * and lets the caller pump events while it waits; for a ptSber terminal a TAbortThread runs first.
 * takeCheckout hands out the checkout at most once, and only after an approved worker has
 * finished. The threads share only atomics and error_, which is written before finished_ is
 * released.
 */
#include "screens/PaymentThreads.h"

#include <QCoreApplication>
#include <QVariant>
#include <algorithm>
#include <chrono>

#include "devices/D200_Sberbank.h"
#include "devices/SberDevice.h"
#include "devices/Vendotek.h"
#include "kiosk/ledger/LogThread.h"
#include "platform/Clock.h"
#include "platform/Exception.h"

namespace {

// An Exception gives its own message. Any other std::exception gives what(), decoded from the
// local 8-bit encoding.
QString messageOf(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->message();
  return QString::fromLocal8Bit(e.what());
}

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---- TPaymentThread ---------------------------------------------------------

TPaymentThread::TPaymentThread(const TCardPaymentSetup& setup,
                               const std::atomic<bool>& terminate_pay_process)
    : setup_(setup), terminate_(terminate_pay_process), thread_([this] { Execute(); }) {}

// Joins the worker, so destroying the object blocks until the terminal call returns.
TPaymentThread::~TPaymentThread() {
  waitFor();
}

// The joinable check makes repeated calls harmless: after the first join the thread is no longer
// joinable.
void TPaymentThread::waitFor() {
  if (thread_.joinable()) thread_.join();
}

// With an amount of zero or less the trace gets no event sink, and takePayment throws before any
// terminal is asked.
void TPaymentThread::Execute() {
  // The trace first, on this thread: a power cut between the approval and
  // the sale's record leaves the payment for the next start to name.
  TPaymentTrace trace(setup_.payment_amount > 0 ? setup_.events : nullptr,
                      QStringLiteral("банковская карта"), setup_.payment_amount);
  // The result code becomes 0 before paid() and queueSaleEvents run. A throw from either of them
  // therefore reaches the catch as already approved.
  try {
    takePayment();
    result_code_.store(0, std::memory_order_release);
    trace.paid();
    queueSaleEvents();
  } catch (const std::exception& e) {
    // After an approval nothing may turn the sale back into a failure.
    if (result_code_.load() != 0) {
      // Only a failure before approval becomes error_ and a payment-error event.
      error_ = messageOf(e);
      if (setup_.events) setup_.events->add(evPaymentError, error_);
    } else if (setup_.log) {
      // Code 0 here means the terminal approved and only the sale's events failed. The text is
      // logged, error_ stays empty and approved() stays true.
      setup_.log(QStringLiteral("Sale events after an approval: ") + messageOf(e));
    }
  } catch (...) {
    if (result_code_.load() != 0) error_ = QStringLiteral("Unknown error.");
  }
  // This release pairs with the acquire in finished(), so a reader that sees true also sees error_
  // and the final result code.
  finished_.store(true, std::memory_order_release);
}

void TPaymentThread::takePayment() {
  const double amount = setup_.payment_amount;
  // Also catches NaN: a terminal must never be asked for nothing or less.
  if (!(amount > 0)) throw Exception(QString::fromUtf8(kBadPaymentAmount));
  // A ptSber setup without sberPinPad falls through the Vendotek check to the "unavailable"
  // exception.
  if (setup_.pos_type == ptSber && setup_.sberPinPad) {
    setup_.sberPinPad->pay(amount, terminate_);
    return;
  }
  if (setup_.pos_type == ptVendotek && setup_.vendotek) {
    TVendotek& v = *setup_.vendotek;
    v.idleHandshake();
    v.startPayment(amount);
    while (v.paymentIsInProgress()) sleepMs(kPollMs);
    if (!v.paymentDone()) throw Exception(QString::fromUtf8(kPaymentFailed));
    return;
  }
  throw Exception(QStringLiteral("Оплата картой недоступна"));
}

// Builds one record per unit at the discounted price. For example, a line of 3 at price 100 with
// coeff 0.9 gives three records of 90. A quantity of zero or less adds none.
void TPaymentThread::queueSaleEvents() {
  if (!setup_.events) return;
  const double coeff = setup_.discountCoeff;
  std::vector<TLogRecord> records;
  for (const TSaleLine& line : setup_.lines) {
    for (int unit = 0; unit < line.quantity; ++unit) {
      records.push_back(TLogThread::newRecord(evUnitSold, QString(), int(csCard),
                                              line.product.price * coeff, line.product.cell,
                                              line.product.nomenclature_id));
    }
  }
  setup_.events->recordSale(std::move(records), setup_.saleCount);
}

// ---- TD200PinPadAbort -------------------------------------------------------

int TD200PinPadAbort::abort_operation(int timeoutMs) {
  // The port is closed on every exit, including when abort_operation throws.
  struct Release {
    TD200Sberbank& pad;
    ~Release() { pad.close(); }
  } release{pad_};
  return pad_.abort_operation(timeoutMs);
}

// ---- TAbortThread -----------------------------------------------------------

TAbortThread::TAbortThread(const TCardPaymentSetup& setup)
    : setup_(setup), thread_([this] { Execute(); }) {}

TAbortThread::~TAbortThread() {
  if (thread_.joinable()) thread_.join();
}

void TAbortThread::log(const QString& text) const {
  if (setup_.log) setup_.log(text);
}

void TAbortThread::Execute() {
  log(QStringLiteral("TAbortThread.execute a"));
  if (setup_.sberPinPad) {
    try {
      setup_.sberPinPad->abort_operation();
    } catch (const std::exception& e) {
      log(QStringLiteral("TAbortThread: ") + messageOf(e));
    }
  }
  // At most kAttempts tries, all within kLimitMs. Each try may wait for the time still left: a try
  // that starts 14 900 ms in gets 100 ms. The first answer ends the loop, and the answer is only
  // logged.
  if (setup_.pinPad) {
    plat::Clock& clock = plat::clock();
    const int64_t deadline = clock.nowMs() + kLimitMs;
    for (int i = 0; i < kAttempts; ++i) {
      const int64_t left = deadline - clock.nowMs();
      if (left <= 0) break;
      attempts_.fetch_add(1);
      log(QStringLiteral("TAbortThread.execute c"));
      try {
        pad_answer_ = setup_.pinPad->abort_operation(int(left));
        log(QStringLiteral("TAbortThread.execute d %1").arg(pad_answer_.load()));
        break;
      } catch (const std::exception& e) {
        log(QStringLiteral("TAbortThread: ") + messageOf(e));
      }
      // The pause is kRetryPauseMs, but never past the deadline. Once the deadline has passed it
      // is 0, and the next check of left ends the loop.
      clock.sleepMs(std::min(kRetryPauseMs, std::max<int64_t>(0, deadline - clock.nowMs())));
    }
  }
  // Set only after both abort steps, so close() waits for the whole attempt.
  finished_.store(true, std::memory_order_release);
}

// ---- TCardPayment -----------------------------------------------------------

TCardPayment::TCardPayment(TCardPaymentSetup setup) : setup_(std::move(setup)) {}

TCardPayment::~TCardPayment() = default;

void TCardPayment::start() {
  if (thread_) return;
  // terminate_pay_process is declared before thread_. Members are destroyed in reverse order, so
  // the worker is joined before the flag it reads goes away.
  thread_ = std::make_unique<TPaymentThread>(setup_, terminate_pay_process);
}

void TCardPayment::close(const std::function<void()>& pump) {
  if (!thread_) return;
  if (!thread_->finished()) {
    // Only the Sberbank terminal has anything to abort: the bridge watches
    // for the marker, and the pad has its own command. The Vendotek driver
    // ends a payment by itself after the terminal's operation time-out.
    if (setup_.pos_type == ptSber) {
      abort_tried_ = true;
      // The abort starts in its constructor. Leaving the scope joins it, and by then it has
      // already finished.
      TAbortThread abort(setup_);
      while (!abort.finished()) {
        if (pump) pump();
        sleepMs(kWaitStepMs);
      }
      if (setup_.log) setup_.log(QStringLiteral("abortThread.Finished"));
    }
    // The payment worker decides the outcome, so the wait runs whatever the abort answered.
    while (!thread_->finished()) {
      if (pump) pump();
      sleepMs(kWaitStepMs);
    }
  }
  thread_->waitFor();
}

// A call while the worker still runs, or after a refusal, returns false and does not use up the
// checkout.
bool TCardPayment::takeCheckout() {
  if (checkout_taken_ || !finished() || !approved()) return false;
  checkout_taken_ = true;
  return true;
}

// With no message the code is shown instead; an unstarted payment counts as kNotApproved.
QString TCardPayment::failureText() const {
  QString text = thread_ ? thread_->error() : QString();
  if (text.isEmpty()) {
    const int code = thread_ ? thread_->result_code() : TPaymentThread::kNotApproved;
    text = QStringLiteral("Ошибка ") + QString::number(code);
  }
  return cutAtFirstDot(text);
}

// "a.b" gives "a", text without a dot stays whole, and a leading dot gives an empty string.
QString TCardPayment::cutAtFirstDot(const QString& text) {
  const qsizetype dot = text.indexOf(u'.');
  return dot < 0 ? text : text.left(dot);
}

// kPaymentFailed has no dot, so a refusal's cut text equals it exactly and no second line shows.
bool TCardPayment::showsSecondLine(const QString& cutText) {
  return cutText != QString::fromUtf8(kPaymentFailed);
}
