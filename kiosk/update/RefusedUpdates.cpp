#include "kiosk/update/RefusedUpdates.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"

namespace {

// Refusals are rare; the oldest are dropped beyond this many.
constexpr size_t kMaxEntries = 16;
// The program in place, the one before it (put back after a failed trial)
// and a little more.
constexpr qsizetype kMaxFetchRecords = 4;

bool isDigest(const QByteArray& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uchar(c)); });
}

}  // namespace

TUpdateOffer updateOfferOf(int64_t size, const QByteArray& head) {
  return {
      size,
      QCryptographicHash::hash(head.left(kUpdateHeadBytes), QCryptographicHash::Sha256).toHex()};
}

TUpdateOffer updateOfferOf(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return updateOfferOf(f.size(), f.read(kUpdateHeadBytes));
}

TRefusedUpdates::TRefusedUpdates(QString path, QString fetchedPath)
    : path_(std::move(path)), fetchedPath_(std::move(fetchedPath)) {
  load();
}

void TRefusedUpdates::load() {
  std::map<QByteArray, Entry> read;
  // The program in place is never in the file, and no refusal read there
  // overrides it: it runs.
  for (const auto& [digest, e] : entries_)
    if (e.failures == 0) read.emplace(digest, e);
  QStringList report;
  QFile f(path_);
  const QList<QByteArray> lines =
      f.open(QIODevice::ReadOnly) ? f.readAll().split('\n') : QList<QByteArray>();
  bool ahead = false;
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    const QList<QByteArray> words = line.split(' ');
    if (!isDigest(words[0]) || (words.size() != 1 && words.size() != 4 && words.size() != 5)) {
      report << QString::fromUtf8(line);
      continue;
    }
    if (read.count(words[0])) continue;
    Entry e;
    if (words.size() >= 4) {
      bool sizeOk = false, dateOk = false, countOk = true;
      const int64_t size = words[1].toLongLong(&sizeOk);
      const qint64 date = words[3].toLongLong(&dateOk);
      const int count = words.size() == 5 ? words[4].toInt(&countOk) : 1;
      if (sizeOk && dateOk && isDigest(words[2])) {
        e.size = size;
        e.head = words[2];
        e.storedUtcMs = date;
      }
      if (countOk && count > 1) e.failures = count;
    }
    // A file known but not when it came starts its day now. An entry this
    // run already timed keeps its time while the file keeps its date.
    const auto known = entries_.find(words[0]);
    if (known != entries_.end() && known->second.storedUtcMs == e.storedUtcMs) {
      e.fetchedAt = known->second.fetchedAt;
    } else {
      e.fetchedAt = fetchedAtOf(e.storedUtcMs > 0 ? e.storedUtcMs : utcNowMs());
      ahead = ahead || e.storedUtcMs > utcNowMs();
    }
    read.emplace(words[0], e);
  }
  entries_ = std::move(read);
  report_ = report.join(u'\n');
  // A date in the future goes back to the file as now, once: a clock that
  // ran ahead then costs one day, not one more at every start.
  if (ahead) save();
}

qint64 TRefusedUpdates::utcNowMs() {
  return QDateTime::currentMSecsSinceEpoch();
}

int64_t TRefusedUpdates::fetchedAtOf(qint64 utcMs) {
  // The one place where the wall clock counts: the date becomes an age,
  // never below zero, and from then on the day runs on the monotonic clock.
  // The date is clamped, not the difference: a damaged one may be any number.
  const qint64 utcNow = utcNowMs();
  return plat::clock().nowMs() -
         (utcNow - std::clamp<qint64>(utcMs, utcNow - kWholeFetchPauseMs, utcNow));
}

bool TRefusedUpdates::refused(const QByteArray& digest) const {
  return failures(digest) > 0;
}

bool TRefusedUpdates::refusedForGood(const QByteArray& digest) const {
  return failures(digest) >= 2;
}

int TRefusedUpdates::failures(const QByteArray& digest) const {
  const auto it = entries_.find(digest);
  return it == entries_.end() ? 0 : it->second.failures;
}

bool TRefusedUpdates::heldNow(const Entry& e) const {
  return plat::clock().nowMs() - e.fetchedAt < kWholeFetchPauseMs;
}

THeldOffer TRefusedUpdates::held(const TUpdateOffer& offer) const {
  // The last whole fetch of this size and first piece says what the offer
  // was then, and holds it for a day: a new file behind them is taken within
  // a day of that fetch. An older fetch of another such file (the program
  // put back after a trial of the one just fetched) says nothing newer.
  const Entry* last = nullptr;
  for (const auto& [digest, e] : entries_)
    if (e.size == offer.size && e.head == offer.head && (!last || e.fetchedAt > last->fetchedAt))
      last = &e;
  if (!last || !heldNow(*last)) return THeldOffer::No;
  return last->failures == 0 ? THeldOffer::InPlace : THeldOffer::Refused;
}

bool TRefusedUpdates::refusedNow(const QByteArray& digest) const {
  const auto it = entries_.find(digest);
  if (it == entries_.end() || it->second.failures == 0) return false;
  return it->second.failures >= 2 || heldNow(it->second);
}

void TRefusedUpdates::remember(Entry& e, const TUpdateOffer& offer) {
  e.size = offer.size;
  e.head = offer.head;
  e.fetchedAt = plat::clock().nowMs();
  // Beyond kMaxEntries refusals the oldest go; the program in place stays.
  const auto isRefused = [](const auto& d) { return d.second.failures > 0; };
  const auto sooner = [](const auto& a, const auto& b) {
    return std::pair(a.second.failures == 0, a.second.fetchedAt) <
           std::pair(b.second.failures == 0, b.second.fetchedAt);
  };
  while (size_t(std::count_if(entries_.begin(), entries_.end(), isRefused)) > kMaxEntries)
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), sooner));
}

bool TRefusedUpdates::add(const QByteArray& digest, const TUpdateOffer& offer) {
  const auto [it, first] = entries_.try_emplace(digest);
  if (!first) ++it->second.failures;
  remember(it->second, offer);
  return save();
}

bool TRefusedUpdates::fetchedAgain(const QByteArray& digest, const TUpdateOffer& offer) {
  remember(entries_[digest], offer);
  return save();
}

void TRefusedUpdates::knowInPlace(const QByteArray& digest, const TUpdateOffer& offer,
                                  qint64 fileUtcMs) {
  qint64 fetchedUtcMs = fileUtcMs;
  QFile f(fetchedPath_);
  for (const QByteArray& line :
       f.open(QIODevice::ReadOnly) ? f.readAll().split('\n') : QList<QByteArray>()) {
    const QList<QByteArray> words = line.trimmed().split(' ');
    bool dateOk = false;
    const qint64 date = words.size() == 2 ? words[1].toLongLong(&dateOk) : 0;
    if (dateOk && words[0] == digest) {
      fetchedUtcMs = date;
      break;
    }
  }
  Entry& e = entries_[digest];
  // A refusal of the program that runs here was wrong; it is dropped.
  e.failures = 0;
  remember(e, offer);
  // A date in the future proves nothing: the whole fetch is due, and writes
  // now.
  e.fetchedAt = fetchedUtcMs > utcNowMs() ? plat::clock().nowMs() - kWholeFetchPauseMs
                                          : fetchedAtOf(fetchedUtcMs);
}

bool TRefusedUpdates::fetchedInPlace(const QByteArray& digest, const TUpdateOffer& offer) {
  Entry& e = entries_[digest];
  e.failures = 0;
  remember(e, offer);
  return fetchedWhole(digest);
}

bool TRefusedUpdates::fetchedWhole(const QByteArray& digest) {
  QByteArray bytes = digest + ' ' + QByteArray::number(utcNowMs()) + '\n';
  QFile f(fetchedPath_);
  qsizetype kept = 1;
  for (const QByteArray& line :
       f.open(QIODevice::ReadOnly) ? f.readAll().split('\n') : QList<QByteArray>()) {
    if (line.trimmed().isEmpty() || line.startsWith(digest + ' ')) continue;
    if (kept++ == kMaxFetchRecords) break;
    bytes += line.trimmed() + '\n';
  }
  try {
    plat::writeFileAtomic(fetchedPath_, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TRefusedUpdates::setReport(const QString& report) {
  report_ = report;
  return save();
}

QString TRefusedUpdates::takeReport() {
  const QString report = report_;
  if (!report.isEmpty()) {
    report_.clear();
    save();
  }
  return report;
}

bool TRefusedUpdates::save() {
  const int64_t now = plat::clock().nowMs();
  const qint64 utcNow = utcNowMs();
  QByteArray bytes;
  for (auto& [digest, e] : entries_) {
    if (e.failures == 0) continue;
    bytes += digest;
    if (e.size >= 0 && isDigest(e.head)) {
      // The age it has now, as a date of this clock.
      e.storedUtcMs = utcNow - (now - e.fetchedAt);
      bytes += ' ' + QByteArray::number(e.size) + ' ' + e.head + ' ' +
               QByteArray::number(e.storedUtcMs) + ' ' + QByteArray::number(e.failures);
    }
    bytes += '\n';
  }
  if (!report_.isEmpty()) bytes += report_.toUtf8() + '\n';
  try {
    plat::writeFileAtomic(path_, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
