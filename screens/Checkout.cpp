/*
 * Turns an approved payment into its follow-up work. It builds the per-unit sale events, the
 * counter deltas and the thanks-screen setup from a TCheckoutSale, then runs every step through an
 * ICheckoutSteps object. runCheckout wraps each step so that a failure is only reported through
 * stepFailed and the next step still runs. TKioskCheckoutSteps is the live implementation: it
 * queues events on the main form's event log, updates the counters, talks to the payment module
 * and the loyalty client, and plays sounds. Sale events are only queued while the main form's
 * event gate is open.
 */
#include "screens/Checkout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSoundEffect>
#include <QUrl>

#include "devices/PaymentModule.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/main/Main.h"
#include "kiosk/widgets/FormServices.h"
#include "platform/Exception.h"
#include "screens/Confirmation.h"
#include "screens/LoyalityCardSubmitThread.h"

int creditSourceOf(TPaymentMethod method) {
  switch (method) {
    case TPaymentMethod::Card:
      return csCard;
    case TPaymentMethod::SBP:
      return csSBP;
    case TPaymentMethod::YandexBadge:
      return csYandexBadge;
    case TPaymentMethod::IdentityCard:
      return csIdentityCard;
  }
  // Reached only for a value outside the enum's cases, such as one made by a cast.
  return csCard;
}

TCounterKind counterKindOf(TPaymentMethod method) {
  switch (method) {
    case TPaymentMethod::Card:
      return ckCard;
    case TPaymentMethod::SBP:
      return ckSBP;
    case TPaymentMethod::YandexBadge:
    case TPaymentMethod::IdentityCard:
      // Badge and identity-card sales share the badge counter.
      return ckYandexBadge;
  }
  return ckCard;
}

namespace {

// Only card and SBP sales apply the discount coefficient and count the discount and points.
bool discountedMethod(TPaymentMethod m) {
  return m == TPaymentMethod::Card || m == TPaymentMethod::SBP;
}

}  // namespace

// One event per unit, so a line of quantity 2 gives two identical events. With price 100 and coeff
// 0.9 on SBP, each event has amount 90 and discount 10. Badge and identity-card events carry the
// full price.
std::vector<TSaleEvent> saleEvents(const TCheckoutSale& sale) {
  std::vector<TSaleEvent> out;
  const bool discounted = discountedMethod(sale.method);
  const double coeff = discounted ? sale.discountCoeff : 1.0;
  for (const TSelectedGood& line : sale.lines) {
    for (int unit = 0; unit < line.quantity; ++unit) {
      TSaleEvent e;
      e.creditSource_id = creditSourceOf(sale.method);
      e.amount = line.product.price * coeff;
      e.cell = line.product.cell;
      e.nomenclature_id = line.product.nomenclature_id;
      if (sale.method == TPaymentMethod::SBP) {
        e.loyaltySystem_id = sale.loyaltySystem_id;
        // An inactive card leaves loayalty_card_no as a null QVariant.
        if (sale.loyaltyCardActive) e.loayalty_card_no = sale.loyaltyCardNo;
        e.discount = line.product.price * (1 - coeff);
      } else if (sale.method == TPaymentMethod::IdentityCard) {
        e.cardProject_id = sale.cardProject_id;
        e.card_no = sale.card_no;
      }
      out.push_back(e);
    }
  }
  return out;
}

double counterDiscountOf(const TCheckoutSale& sale) {
  // Example: an SBP sale with discount 15 and cashback 5 hands 20 to the counters, while a badge
  // sale hands 0 whatever its fields hold.
  return discountedMethod(sale.method) ? sale.cashback + sale.discount : 0.0;
}

TGratitudeSetup gratitudeSetupOf(const TCheckoutSale& sale) {
  TGratitudeSetup g;
  if (sale.method == TPaymentMethod::YandexBadge || sale.method == TPaymentMethod::IdentityCard)
    g.disable_check_creation = true;
  if (sale.method == TPaymentMethod::IdentityCard)
    g.balance_message = QStringLiteral("Баланс карты: ") +
                        TFormServices::formatAmount(sale.final_balance) + QStringLiteral(" ₽");
  return g;
}

std::vector<TCounterLine> counterLinesOf(const std::vector<TSelectedGood>& lines) {
  std::vector<TCounterLine> counted;
  for (const TSelectedGood& g : lines)
    counted.push_back({g.product.isSnack, g.product.cell, g.quantity, g.product.price});
  return counted;
}

QStringList saleCountOf(const TCheckoutSale& sale) {
  // This is the same delta that updateCounters will apply, so it can be queued alongside the
  // events.
  return saleCountDelta(counterLinesOf(sale.lines), counterKindOf(sale.method),
                        counterDiscountOf(sale));
}

QString keptDrinkText(const TProduct& drink, const TCheckoutSale& sale) {
  // The refund amount uses the same coefficient as the sale events, so it matches what the
  // customer was charged for that drink.
  const double coeff = discountedMethod(sale.method) ? sale.discountCoeff : 1.0;
  return QStringLiteral(
             "Оплаченный напиток \"%1\" на сумму %2 ₽ не "
             "приготовлен: "
             "программа завершилась. Требуется возврат денег.")
      .arg(drink.name, TFormServices::formatAmount(drink.price * coeff));
}

QString checkoutErrorText(const QString& step, const QString& message) {
  return QStringLiteral("Ошибка после оплаты (%1): %2").arg(step, message);
}

void ICheckoutSteps::queueSale(const std::vector<TSaleEvent>& events, const QStringList&) {
  // One lost event must not take the other units' events with it.
  for (const TSaleEvent& e : events) {
    try {
      queueSaleEvent(e);
    } catch (const std::exception& ex) {
      stepFailed(checkoutErrorText(QStringLiteral("sale event"), exceptionMessage(ex)));
    }
  }
}

void runCheckout(const TCheckoutSale& sale, ICheckoutSteps& steps, bool saleEventsQueued) {
  // Each step stands alone: the money is taken, so a failure must neither
  // skip what follows nor turn the sale into a cancel.
  auto guarded = [&](const char* step, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      try {
        steps.stepFailed(checkoutErrorText(QLatin1String(step), exceptionMessage(e)));
      } catch (...) {
      }
    } catch (...) {
      try {
        steps.stepFailed(checkoutErrorText(QLatin1String(step), QStringLiteral("unknown error")));
      } catch (...) {
      }
    }
  };

  // Card payments arrive with their events already queued by the payment thread, so queueing them
  // again would double them.
  if (!saleEventsQueued)
    guarded("sale event", [&] { steps.queueSale(saleEvents(sale), saleCountOf(sale)); });
  guarded("counters", [&] {
    steps.updateCounters(sale.lines, counterKindOf(sale.method), counterDiscountOf(sale));
  });
  guarded("payment module", [&] {
    // Skipped when a coffee machine is present or the setting is off.
    if (!steps.drinkAfterPayment()) return;
    for (const TSelectedGood& line : sale.lines) {
      if (line.product.isSnack) continue;
      for (int unit = 0; unit < line.quantity; ++unit) {
        // A unit the module refuses three times is skipped: the machine's
        // own payment record is lost then, not the sale. The customer paid
        // for a drink the machine may not pour, so the operator is told.
        QString lastError;
        bool credited = false;
        // The loop stops at the first success. Two failures followed by a success report nothing.
        // Three failures report only the last error.
        for (int attempt = 0; attempt < kPaymentModuleTries && !credited; ++attempt) {
          try {
            steps.paymentModuleAddProduct(line.product.cell);
            credited = true;
          } catch (const std::exception& e) {
            lastError = exceptionMessage(e);
          } catch (...) {
            lastError = QStringLiteral("unknown error");
          }
        }
        if (!credited) {
          try {
            steps.stepFailed(checkoutErrorText(
                QStringLiteral("payment module, cell %1").arg(line.product.cell), lastError));
          } catch (...) {
          }
        }
      }
    }
  });
  // Loyalty is submitted only for card and SBP sales with an active card, using the paid amount
  // and the points written off.
  if (discountedMethod(sale.method) && sale.loyaltyCardActive) {
    guarded("loyalty",
            [&] { steps.submitLoyalty(sale.loyaltyCardNo, sale.payment_amount, sale.cashback); });
  }
  guarded("sound", [&] { steps.playSound(QStringLiteral("payment_ok.wav")); });
  guarded("drinks", [&] {
    if (!steps.carimaliMachine()) return;
    for (const TSelectedGood& line : sale.lines) {
      if (line.product.isSnack) continue;
      for (int unit = 0; unit < line.quantity; ++unit) {
        bool confirmed = false, answered = false;
        // Nested guarding lets one unit's failed confirmation or preparation be reported while
        // later units are still offered.
        guarded("cup confirmation", [&] {
          confirmed = steps.confirmCup(line.product);
          answered = true;
        });
        // When confirmCup raised, answered stays false and the guarded wrapper has already
        // reported it, so no refund text is added.
        if (confirmed) {
          guarded("drink", [&] { steps.prepareDrink(line.product); });
        } else if (answered) {
          // The confirmation waits for the customer without a limit: it ends
          // unconfirmed only when the program closes. The drink is paid and
          // never made, so the operator must be told to refund it. (A
          // confirmation that failed was reported as such.)
          try {
            steps.stepFailed(keptDrinkText(line.product, sale));
          } catch (...) {
          }
        }
      }
    }
  });
  // The thanks screen comes last, after every drink has been handled.
  guarded("thanks screen", [&] { steps.showGratitude(gratitudeSetupOf(sale)); });
}

// ---- the running kiosk ------------------------------------------------------

void playProgramSound(const QString& fileName) {
  // The file is looked up in the executable's folder, and a missing file plays nothing without
  // error.
  const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(fileName);
  if (!QFile::exists(path)) return;
  // Parented to the application so it outlives this call. It deletes itself once playback stops or
  // loading fails.
  auto* effect = new QSoundEffect(QCoreApplication::instance());
  QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
    if (!effect->isPlaying()) effect->deleteLater();
  });
  QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
    if (effect->status() == QSoundEffect::Error) effect->deleteLater();
  });
  effect->setSource(QUrl::fromLocalFile(path));
  effect->play();
}

// The sale-in-progress object lives as long as these steps and is released by the defaulted
// destructor.
TKioskCheckoutSteps::TKioskCheckoutSteps() : sale_(std::make_unique<TSaleInProgress>()) {}

TKioskCheckoutSteps::~TKioskCheckoutSteps() = default;

namespace {

// The sale's events are numbered by this copy's queue only while the close
// has not shut the gate; later ones could take a new copy's numbers.
bool saleEventsOpen(int count) {
  // Without a main form or event log the events are dropped without a log line. A closed gate logs
  // how many were dropped.
  if (!fmMain || !fmMain->eventLog) return false;
  if (fmMain->eventsOpen()) return true;
  fmMain->log(QStringLiteral("События продажи (%1) не поставлены в очередь, программа завершилась")
                  .arg(count));
  return false;
}

}  // namespace

void TKioskCheckoutSteps::queueSaleEvent(const TSaleEvent& e) {
  if (!saleEventsOpen(1)) return;
  // 46 is the sale event, and the null QString leaves its text empty.
  fmMain->eventLog->add(46, QString(), e.creditSource_id, e.amount, e.cell, e.nomenclature_id,
                        e.cardProject_id, e.card_no, e.loyaltySystem_id, e.loayalty_card_no,
                        e.discount);
}

void TKioskCheckoutSteps::queueSale(const std::vector<TSaleEvent>& events,
                                    const QStringList& saleCount) {
  // The whole batch is dropped when the gate is closed. No event is queued on its own.
  if (!saleEventsOpen(int(events.size()))) return;
  std::vector<TLogRecord> records;
  for (const TSaleEvent& e : events)
    records.push_back(TLogThread::newRecord(46, QString(), e.creditSource_id, e.amount, e.cell,
                                            e.nomenclature_id, e.cardProject_id, e.card_no,
                                            e.loyaltySystem_id, e.loayalty_card_no, e.discount));
  // The records and the count go to the ledger in one call, so neither is stored without the
  // other.
  fmMain->eventLog->recordSale(std::move(records), saleCount);
}

void TKioskCheckoutSteps::updateCounters(const std::vector<TSelectedGood>& lines, TCounterKind kind,
                                         double discount) {
  if (!fmMain) return;
  // countSale updates the live counter state and returns the file lines to write. An empty list
  // means nothing to save.
  const QStringList file = countSale(fmMain->countersState, fmMain->drinks, fmMain->snacks,
                                     counterLinesOf(lines), kind, discount);
  if (file.isEmpty()) return;
  // The ledger took the sale's count with its events (queueSale) and writes
  // the counters file itself; without one, the file is written here.
  if (fmMain->eventLog) return;
  saveCounterLines(fmMain->countersState.dataFolder, file);
}

bool TKioskCheckoutSteps::drinkAfterPayment() const {
  return fmMain && fmMain->drink_after_payment && !fmMain->carimali_machine;
}

void TKioskCheckoutSteps::paymentModuleAddProduct(int cell) {
  // A missing module raises, so runCheckout counts each of its tries as failed and reports the
  // cell once.
  if (!fmMain || !fmMain->paymentModule)
    throw Exception(QStringLiteral("Не указан номер COM-порта."));
  fmMain->paymentModule->addProduct(cell);
}

void TKioskCheckoutSteps::submitLoyalty(const QString& card_no, double amount, double cashback) {
  createLoyalityCardSubmitThread(card_no, amount, cashback);
}

void TKioskCheckoutSteps::playSound(const QString& fileName) {
  playProgramSound(fileName);
}

bool TKioskCheckoutSteps::carimaliMachine() const {
  return fmMain && fmMain->carimali_machine;
}

bool TKioskCheckoutSteps::confirmCup(const TProduct& drink) {
  // Blocks in the cup dialog until the customer confirms or it ends otherwise.
  return showCupConfirmation(drink.name);
}

void TKioskCheckoutSteps::prepareDrink(const TProduct& drink) {
  // Without a main form the drink is silently not made, and nothing is reported.
  if (fmMain) fmMain->prepareCarimaliDrink(drink);
}

void TKioskCheckoutSteps::showGratitude(const TGratitudeSetup& setup) {
  // An empty gratitude callback shows no thanks screen and raises nothing.
  if (gratitude) gratitude(setup);
}

void TKioskCheckoutSteps::stepFailed(const QString& text) {
  if (!fmMain) return;
  fmMain->log(text);
  // The failure goes both to the program log and to the event queue as event 1.
  fmMain->queueEvent(1, text);
}
