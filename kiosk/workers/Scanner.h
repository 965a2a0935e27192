#pragma once
// Input of the keyboard-wedge barcode scanner and card reader: its digits
// arrive as key presses at whatever form is active, and every form hands its
// key releases here. Enter ends a code, which selects a product or, when no
// product has it, may be a loyalty card. A code that selected a product is
// ignored when it comes again within bar_code_delay milliseconds, because
// scanners repeat a code that is held in front of them.

#include <QChar>
#include <QString>
#include <cstdint>
#include <functional>

#include "kiosk/config/Products.h"

class IEventSink;
struct TVmConfig;

// The most digits one scan may hold, on this reader or the identity-card
// screen's. The longest codes a reader sends here are far shorter: EAN and
// UPC codes have 8 to 14 digits, a GS1-128 code at most 48 characters, a
// bank card number 19 digits and its magnetic track 37 characters, loyalty
// and identity cards about 20. A longer scan is a faulty reader or someone
// typing, and is dropped before it reaches the screen, the log or the back
// office.
inline constexpr int kMaxScanDigits = 100;

// Adds one scanned digit. A scan past the cap stops growing at one digit
// more than the cap, which marks it as too long.
void addScanDigit(QString& digits, QChar digit);
// True when the digits collected are more than a scan may hold.
bool scanTooLong(const QString& digits);
// The one log line for a scan dropped as too long.
QString droppedScanText(const QString& digits);

struct TScannerContext {
  const TProductCatalog* products = nullptr;
  // The configuration values the scanner reads (bar_code_delay, vm_id and the
  // loyalty system).
  const TVmConfig* config = nullptr;
  // Where event 201 goes; null or returning null: nowhere yet.
  std::function<IEventSink*()> events;
  // Asks the back office for the card (request 1101, 3 s) and keeps its data;
  // raises the server's or the transport's error. Null: no loyalty lookups.
  std::function<void(qint64 vm_id, const QString& number, int timeout)> getLoyalityCardInfo;
  // Greets an accepted loyalty card. Null until the greeting screen exists:
  // the card is only remembered.
  std::function<void()> showLoyaltyGreeting;
  // The local log (a scan dropped as too long); null: not logged.
  std::function<void(const QString&)> log;
};

class TScannerInput {
 public:
  static constexpr int kEnter = 13;
  static constexpr int kLineFeed = 10;

  explicit TScannerInput(TScannerContext context = {}) : ctx(std::move(context)) {}

  TScannerContext ctx;

  QString input_text;             // digits collected so far
  QString last_bar_code;          // the last code that selected a product
  int64_t last_bar_code_tm = 0;   // when, on plat::clock(); 0: never
  bool product_selected = false;  // the form in front takes selected_product and clears it
  TProduct selected_product;

  // One key release: key is 13 or 10 for the end of a code, keyChar the
  // character the key typed (none for control keys). A code without product
  // that is not a loyalty card raises the not-found message; the main form's
  // handler of unhandled errors shows it. A code longer than kMaxScanDigits
  // is dropped with one log line. A long number shows shortened in every
  // message (shortenedBarcode).
  void FormKeyUp(int key, QChar keyChar);

  // True when the code was taken for a loyalty card of the configured system
  // (and the card's data were fetched); false without asking anyone otherwise.
  bool checkLoyaltySystemCard(const QString& number);

 private:
  int barCodeDelay() const;
};
