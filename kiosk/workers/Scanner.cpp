/*
 * Collects the digits of keyboard-wedge scans and acts on a code when Enter or line feed arrives.
 * The code is first looked up as a product; if no product has it, it is tried as a loyalty card,
 * and if it is neither, the product lookup's message is raised. The helpers cap a scan one digit
 * past kMaxScanDigits, so an overlong scan is recognized without growing further.
 */
#include "kiosk/workers/Scanner.h"

#include "kiosk/config/ConfigCycle.h"
#include "platform/Clock.h"
#include "platform/Exception.h"

void addScanDigit(QString& digits, QChar digit) {
  // At 100 digits one more is still added, giving 101, which scanTooLong reports; later digits are
  // ignored.
  if (digits.size() <= kMaxScanDigits) digits += digit;
}

bool scanTooLong(const QString& digits) {
  return digits.size() > kMaxScanDigits;
}

QString droppedScanText(const QString& digits) {
  return QStringLiteral("Отброшен код длиннее %1 цифр: %2...")
      .arg(kMaxScanDigits)
      .arg(digits.left(5));
}

int TScannerInput::barCodeDelay() const {
  return ctx.config ? ctx.config->bar_code_delay : 0;
}

void TScannerInput::FormKeyUp(int key, QChar keyChar) {
  // Any other key, control keys included, discards the partial code.
  if (key != kEnter && key != kLineFeed) {
    if (keyChar >= u'0' && keyChar <= u'9')
      addScanDigit(input_text, keyChar);
    else
      input_text.clear();
    return;
  }
  if (scanTooLong(input_text)) {
    if (ctx.log) ctx.log(droppedScanText(input_text));
    input_text.clear();
    return;
  }

  const int64_t now = plat::clock().nowMs();
  // A delay of 0, also the value without a configuration, never drops a repeat, because now -
  // last_bar_code_tm < 0 fails.
  if (!input_text.isEmpty() && input_text == last_bar_code && last_bar_code_tm != 0 &&
      now - last_bar_code_tm < barCodeDelay())
    input_text.clear();
  if (input_text.isEmpty()) return;

  // Cleared before the lookup, so an error never leaves stale digits for the next scan.
  const QString code = input_text;
  input_text.clear();
  QString notFound;
  try {
    IEventSink* sink = ctx.events ? ctx.events() : nullptr;
    if (!ctx.products)
      throw Exception(QStringLiteral("Продукт с штрих-кодом ") + shortenedBarcode(code) +
                      QStringLiteral(" не найден."));
    selected_product = ctx.products->getProductByBarcode(code, sink);
    product_selected = true;
    // Only a product selection arms the repeat filter; loyalty cards and misses do not.
    last_bar_code_tm = now;
    last_bar_code = code;
    return;
  } catch (const std::exception& e) {
    notFound = exceptionMessage(e);
  }
  bool loyaltyCard = false;
  try {
    loyaltyCard = checkLoyaltySystemCard(code);
  } catch (const std::exception& e) {
    // The back office's refusal may name the card: a long number shows
    // shortened, as in the not-found message.
    const QString message = exceptionMessage(e);
    const QString shown = shortenedBarcode(code);
    // The error passes unchanged when the code shows whole anyway or the message does not quote
    // it.
    if (shown == code || !message.contains(code)) throw;
    throw Exception(QString(message).replace(code, shown));
  }
  if (loyaltyCard) {
    if (ctx.showLoyaltyGreeting) ctx.showLoyaltyGreeting();
    return;
  }
  throw Exception(notFound);
}

bool TScannerInput::checkLoyaltySystemCard(const QString& number) {
  if (number.isEmpty() || !ctx.config || !ctx.getLoyalityCardInfo) return false;
  const TVmConfig& cfg = *ctx.config;
  if (cfg.loyaltySystem_id == 0) return false;
  if (!cfg.loyalty_system_card_mask.isEmpty() &&
      !matchesCardMask(number, cfg.loyalty_system_card_mask))
    return false;
  // 3 is the timeout argument; the card counts as accepted once this call returns without raising.
  ctx.getLoyalityCardInfo(cfg.vm_id, number, 3);
  return true;
}
