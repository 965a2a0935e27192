// The service password's wrong tries in a row and the wait they impose, on
// the program's clock: a run of wrong tries, the waits growing up to their
// ceiling, a restart that keeps the count, and the right password ending
// the run.

#include <gtest/gtest.h>

#include <cstdint>

#include "kiosk/forms/PasswordAttempts.h"

namespace {

TEST(PasswordAttempts, WaitGrowsFromTheThirdWrongTryInARow) {
  const struct {
    int wrongInRow;
    int64_t waitMs;
  } cases[] = {
      {0, 0},       {1, 0},       {2, 0},       {3, 30'000},  {4, 60'000},     {5, 120'000},
      {6, 240'000}, {7, 480'000}, {8, 900'000}, {9, 900'000}, {1000, 900'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrongInRow);
    EXPECT_EQ(TPasswordAttempts::waitAfter(c.wrongInRow), c.waitMs);
  }
}

TEST(PasswordAttempts, ARunOfWrongTriesWaitsAndIsReportedOnce) {
  enum TAct { wrong, right, pass, restart };
  const struct {
    TAct act;
    int64_t ms;      // pass: how long
    int64_t waitMs;  // the wait left afterwards
    bool report;     // wrong: the run is reported now
  } steps[] = {
      {wrong, 0, 0, false},
      {wrong, 0, 0, false},
      {wrong, 0, 30'000, true},
      {pass, 29'999, 1, false},
      {pass, 1, 0, false},
      {wrong, 0, 60'000, false},
      {pass, 60'000, 0, false},
      {wrong, 0, 120'000, false},
      {pass, 120'000, 0, false},
      {wrong, 0, 240'000, false},
      {pass, 240'000, 0, false},
      {wrong, 0, 480'000, false},
      {pass, 480'000, 0, false},
      {wrong, 0, 900'000, false},
      {pass, 900'000, 0, false},
      {wrong, 0, 900'000, false},
      // A restart halfway through a wait waits the whole wait again.
      {pass, 600'000, 300'000, false},
      {restart, 0, 900'000, false},
      {pass, 900'000, 0, false},
      {right, 0, 0, false},
      // A new run is a new report.
      {wrong, 0, 0, false},
      {wrong, 0, 0, false},
      {wrong, 0, 30'000, true},
      {pass, 30'000, 0, false},
      {right, 0, 0, false},
  };
  int64_t now = 5'000'000;
  TPasswordAttempts attempts;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++i);
    switch (s.act) {
      case wrong:
        ASSERT_EQ(attempts.waitLeftMs(now), 0) << "a try only once the wait is over";
        EXPECT_EQ(attempts.wrong(now).report, s.report);
        break;
      case right:
        attempts.right();
        EXPECT_EQ(attempts.wrongInRow(), 0);
        break;
      case pass:
        now += s.ms;
        break;
      case restart:
        attempts = TPasswordAttempts(attempts.wrongInRow(), now);
        break;
    }
    EXPECT_EQ(attempts.waitLeftMs(now), s.waitMs);
  }
}

TEST(PasswordAttempts, ACountReadBackIsBounded) {
  EXPECT_EQ(TPasswordAttempts(-5, 100).waitLeftMs(100), 0);
  EXPECT_EQ(TPasswordAttempts(2'000'000'000, 100).waitLeftMs(100),
            TPasswordAttempts::kLongestWaitMs);
}

}  // namespace
