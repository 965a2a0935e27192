/*
 * Counts wrong service-password tries in a row and when the wait they impose ends. wrong() raises
 * the count and restarts the wait from nowMs, and right() clears both.
 */
#include "kiosk/forms/PasswordAttempts.h"

#include <algorithm>

namespace {

// A count read from a file may be anything; past this the wait is the
// longest anyway.
constexpr int kMostCounted = 1000;

}  // namespace

// A negative count read back becomes 0.
TPasswordAttempts::TPasswordAttempts(int wrongInRow, int64_t nowMs)
    : wrongInRow_(std::clamp(wrongInRow, 0, kMostCounted)),
      waitEndMs_(nowMs + waitAfter(wrongInRow_)) {}

int64_t TPasswordAttempts::waitAfter(int wrongInRow) {
  if (wrongInRow < kFreeTries) return 0;
  int64_t wait = kFirstWaitMs;
  // Tries 3, 4 and 5 wait 30, 60 and 120 s; doubling stops at the 15-minute cap, reached at 8.
  for (int n = kFreeTries; n < wrongInRow && wait < kLongestWaitMs; ++n) wait *= 2;
  return std::min(wait, kLongestWaitMs);
}

int64_t TPasswordAttempts::waitLeftMs(int64_t nowMs) const {
  return std::max<int64_t>(0, waitEndMs_ - nowMs);
}

TPasswordAttempts::TWrong TPasswordAttempts::wrong(int64_t nowMs) {
  // Held at kMostCounted so the count cannot overflow.
  if (wrongInRow_ < kMostCounted) ++wrongInRow_;
  TWrong r;
  r.waitMs = waitAfter(wrongInRow_);
  r.report = wrongInRow_ == kFreeTries;
  waitEndMs_ = nowMs + r.waitMs;
  return r;
}

void TPasswordAttempts::right() {
  wrongInRow_ = 0;
  waitEndMs_ = 0;
}
