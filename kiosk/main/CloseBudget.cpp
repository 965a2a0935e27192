/*
 * Builds the close's budget from the header's defaults, checking at compile time that the card
 * terminal's step covers the driver's bound, and scales only the sale workers' grace.
 */
#include "kiosk/main/CloseBudget.h"

#include <QString>
#include <QtGlobal>
#include <cmath>
#include <cstdint>

#include "devices/Vendotek.h"

static_assert(TCloseBudget{}.cardTerminalStopMs >= TVendotek::kDisableHandshakeBoundMs,
              "the close's step for the card terminal is shorter than the driver's own bound");

TCloseBudget closeBudget() {
  TCloseBudget b;
  bool ok = false;
  const double scale = qEnvironmentVariable("VEKTA_CLOSE_GRACE_SCALE").toDouble(&ok);
  // A value that is not a number, or is zero, negative or above 100, keeps the default; scale 0.1
  // turns 90'000 into 9'000.
  if (ok && scale > 0 && scale <= 100)
    b.saleWorkersGraceMs = int64_t(std::llround(double(b.saleWorkersGraceMs) * scale));
  return b;
}
