#include "kiosk/ledger/LocalLog.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"

TLocalLog::TLocalLog(QString fileName, TBounds bounds)
    : bounds_(bounds), fileName_(std::move(fileName)) {}

TLocalLog::~TLocalLog() {
  flush();
}

void TLocalLog::setFileName(const QString& fileName) {
  std::lock_guard lock(mutex_);
  fileName_ = fileName;
}

QString TLocalLog::fileName() const {
  std::lock_guard lock(mutex_);
  return fileName_;
}

QByteArray TLocalLog::lineBytes(const QDateTime& at, const QString& text) {
  QString line = at.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) + QLatin1Char('\t') + text;
  for (QChar& c : line)
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
  line += QLatin1Char('\n');
  return line.toUtf8();
}

QString TLocalLog::repeatText(const QString& text, int repeats, const QDateTime& last, bool quiet) {
  return text + QStringLiteral(" [ещё повторов: %1, последний %2%3]")
                    .arg(repeats)
                    .arg(last.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")),
                         quiet ? QStringLiteral("; больше не повторялось") : QString());
}

void TLocalLog::write(const QString& message) noexcept {
  put(message, false);
}

void TLocalLog::writeRecovery(const QString& message) noexcept {
  put(message, true);
}

void TLocalLog::put(const QString& message, bool recovery) noexcept {
  try {
    const QDateTime at = QDateTime::currentDateTime();
    const int64_t now = plat::clock().nowMs();
    const QString text = message.left(kMaxTextChars);
    std::lock_guard lock(mutex_);
    if (fileName_.isEmpty()) return;
    closeWindows(now, &text);
    if (auto it = seen_.find(text); it != seen_.end()) {
      ++it->second.repeats;
      it->second.last = at;
      it->second.lastMs = now;
      return;
    }
    // Not "quiet": a text unrelated to this recovery may still be coming.
    if (recovery)
      for (auto it = seen_.begin(); it != seen_.end();) it = closeWindow(it, at, false);
    if (seen_.size() >= kRemembered) {
      auto oldest = seen_.begin();
      for (auto it = seen_.begin(); it != seen_.end(); ++it)
        if (it->second.writtenMs < oldest->second.writtenMs) oldest = it;
      closeWindow(oldest, at, false);
    }
    seen_.emplace(text, TSeen{now, now, 0, at});
    append(lineBytes(at, text));
  } catch (...) {
  }
}

void TLocalLog::flush() noexcept {
  try {
    const int64_t now = plat::clock().nowMs();
    std::lock_guard lock(mutex_);
    closeWindows(now, nullptr);
  } catch (...) {
  }
}

// coming: the text about to be written; nullptr when the log goes, and every
// window closes. Another text's window stays open while that text still
// comes: messages that take turns (a load error and the cache error after
// it) would otherwise each be called quiet a moment before they come again.
void TLocalLog::closeWindows(int64_t nowMs, const QString* coming) {
  const QDateTime at = QDateTime::currentDateTime();
  const int64_t window = bounds_.repeatWindowMs;
  for (auto it = seen_.begin(); it != seen_.end();) {
    const TSeen& s = it->second;
    const bool again = coming && it->first == *coming;
    const bool quiet = nowMs - s.lastMs >= window;
    const bool due = !coming || (nowMs - s.writtenMs >= window && (again || quiet));
    if (due)
      it = closeWindow(it, at, quiet && !again);
    else
      ++it;
  }
}

TLocalLog::TSeenMap::iterator TLocalLog::closeWindow(TSeenMap::iterator it, const QDateTime& at,
                                                     bool quiet) {
  if (it->second.repeats > 0)
    append(lineBytes(at, repeatText(it->first, it->second.repeats, it->second.last, quiet)));
  return seen_.erase(it);
}

void TLocalLog::append(const QByteArray& bytes) {
  if (fileName_.isEmpty()) return;
  // Never the data folder itself once it went: that is the guard's.
  plat::tryMakeFolderPath(QFileInfo(fileName_).absolutePath());
  QFile f(fileName_);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  if (f.size() > 0 && f.size() + bytes.size() > bounds_.maxBytes / 2) {
    // The older half goes aside whole, in place of the half before it: a
    // rename, so a crash leaves one file or the other, never a cut one.
    f.close();
    const QByteArray from = QFile::encodeName(fileName_);
    if (std::rename(from.constData(), (from + ".1").constData()) != 0) return;
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  }
  f.write(bytes);
}
