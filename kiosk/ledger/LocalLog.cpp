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

QString TLocalLog::repeatText(const QString& text, int repeats, const QDateTime& last) {
  return text + QStringLiteral(" [ещё повторов: %1, последний %2]")
                    .arg(repeats)
                    .arg(last.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
}

void TLocalLog::write(const QString& message) noexcept {
  try {
    const QDateTime at = QDateTime::currentDateTime();
    const int64_t now = plat::clock().nowMs();
    const QString text = message.left(kMaxTextChars);
    std::lock_guard lock(mutex_);
    if (fileName_.isEmpty()) return;
    closeWindows(now, false);
    if (auto it = seen_.find(text); it != seen_.end()) {
      ++it->second.repeats;
      it->second.last = at;
      return;
    }
    if (seen_.size() >= kRemembered) {
      auto oldest = seen_.begin();
      for (auto it = seen_.begin(); it != seen_.end(); ++it)
        if (it->second.writtenMs < oldest->second.writtenMs) oldest = it;
      closeWindow(oldest, at);
    }
    seen_.emplace(text, TSeen{now, 0, at});
    append(lineBytes(at, text));
  } catch (...) {
  }
}

void TLocalLog::flush() noexcept {
  try {
    const int64_t now = plat::clock().nowMs();
    std::lock_guard lock(mutex_);
    closeWindows(now, true);
  } catch (...) {
  }
}

void TLocalLog::closeWindows(int64_t nowMs, bool all) {
  const QDateTime at = QDateTime::currentDateTime();
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (all || nowMs - it->second.writtenMs >= bounds_.repeatWindowMs)
      it = closeWindow(it, at);
    else
      ++it;
  }
}

TLocalLog::TSeenMap::iterator TLocalLog::closeWindow(TSeenMap::iterator it, const QDateTime& at) {
  if (it->second.repeats > 0)
    append(lineBytes(at, repeatText(it->first, it->second.repeats, it->second.last)));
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
