#include "devices/LogLimiter.h"

#include <QStringList>

#include "platform/Clock.h"

namespace {

QString withCount(const QString& line, int64_t repeats) {
  return QStringLiteral("%1 (repeated %2 times)").arg(line).arg(repeats);
}

}  // namespace

TLogLimiter::TLogLimiter(TSink sink, TSink recovered)
    : sink_(std::move(sink)), recovered_(recovered ? std::move(recovered) : sink_) {}

void TLogLimiter::pass(const QString& line, bool recovery) {
  QStringList out;
  {
    std::lock_guard lock(mu_);
    const int64_t now = plat::clock().nowMs();
    if (line == last_ && lastShownMs_ != 0) {
      ++heldBack_;
      if (now - lastShownMs_ < kIntervalMs) return;
      out << withCount(line, heldBack_);
    } else {
      // The repeats held back of the line before still get their count.
      if (heldBack_ > 0) out << withCount(last_, heldBack_);
      out << line;
    }
    last_ = line;
    lastShownMs_ = now;
    heldBack_ = 0;
  }
  // The last line is this one (or its count); any before it, the count of another.
  for (qsizetype i = 0; i < out.size(); ++i) {
    const TSink& to = recovery && i == out.size() - 1 ? recovered_ : sink_;
    if (to) to(out[i]);
  }
}
