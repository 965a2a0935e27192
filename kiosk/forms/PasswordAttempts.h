#pragma once
// The service password's wrong tries in a row, and the wait they impose: a
// guesser with a keyboard would otherwise go through every four-digit
// password within the hour. The first kFreeTries wrong tries cost nothing
// but the message; from the last of them on, each wrong try closes the
// prompt for a wait that doubles from kFirstWaitMs up to kLongestWaitMs. The
// right password ends the run. Times are the program's monotonic clock
// (platform/Clock.h); the count alone is kept across a restart, and a count
// read back at start waits its whole wait again from then.

#include <cstdint>

class TPasswordAttempts {
 public:
  static constexpr int kFreeTries = 3;
  static constexpr int64_t kFirstWaitMs = 30'000;
  static constexpr int64_t kLongestWaitMs = 15 * 60'000;

  // wrongInRow tries in a row were wrong before; a wait they impose starts at
  // nowMs.
  explicit TPasswordAttempts(int wrongInRow = 0, int64_t nowMs = 0);

  // The wait after the given number of wrong tries in a row; 0 before the
  // kFreeTries-th.
  static int64_t waitAfter(int wrongInRow);

  // Milliseconds until a password is taken again; 0: now.
  int64_t waitLeftMs(int64_t nowMs) const;
  int wrongInRow() const { return wrongInRow_; }

  struct TWrong {
    int64_t waitMs = 0;   // the wait this try imposes
    bool report = false;  // this try made the run one to report: once a run
  };
  // A wrong password was given at nowMs, while no wait was left.
  TWrong wrong(int64_t nowMs);
  // The right password was given: the run is over.
  void right();

 private:
  int wrongInRow_ = 0;
  int64_t waitEndMs_ = 0;
};
