#pragma once
// Keeps a device thread that fails the same way on every pass from flooding
// the log: a line that repeats the one before it is passed on at most once a
// minute, as "line (repeated N times)" with the repeats since it was last
// shown. A different line passes at once, after the count of the repeats of
// the line before that were still held back. Time comes from plat::clock().
// A line telling that a fault is over goes through logRecovery: the same
// limit, but it goes to its own sink, so that the log behind can tell it.

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>

class TLogLimiter {
 public:
  static constexpr int64_t kIntervalMs = 60000;

  using TSink = std::function<void(const QString&)>;

  // sink receives the lines that pass; an empty sink drops them all.
  // recovered receives the recovery lines that pass; sink when empty.
  explicit TLogLimiter(TSink sink, TSink recovered = {});

  // Any thread may call them.
  void log(const QString& line) { pass(line, false); }
  void logRecovery(const QString& line) { pass(line, true); }

 private:
  void pass(const QString& line, bool recovery);

  TSink sink_;
  TSink recovered_;
  std::mutex mu_;
  QString last_;
  int64_t lastShownMs_ = 0;
  int64_t heldBack_ = 0;
};
