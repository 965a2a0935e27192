#include "kiosk/update/RefusedUpdates.h"

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <algorithm>
#include <cctype>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"

namespace {

// Refusals are rare; the oldest are dropped beyond this many.
constexpr size_t kMaxEntries = 16;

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

TRefusedUpdates::TRefusedUpdates(QString path) : path_(std::move(path)) {
  load();
}

void TRefusedUpdates::load() {
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) return;
  const QList<QByteArray> lines = f.readAll().split('\n');
  std::map<QByteArray, Entry> read;
  QStringList report;
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    const QList<QByteArray> words = line.split(' ');
    if (!isDigest(words[0]) || (words.size() != 1 && words.size() != 4 && words.size() != 5)) {
      report << QString::fromUtf8(line);
      continue;
    }
    Entry& e = read[words[0]];
    if (words.size() >= 4) {
      bool sizeOk = false, dateOk = false, countOk = true;
      const int64_t size = words[1].toLongLong(&sizeOk);
      const qint64 date = words[3].toLongLong(&dateOk);
      const int count = words.size() == 5 ? words[4].toInt(&countOk) : 1;
      if (sizeOk && dateOk && isDigest(words[2])) {
        e.size = size;
        e.head = words[2];
        e.fetchedUtcMs = date;
      }
      if (countOk && count > 1) e.failures = count;
    }
    // Timed on the monotonic clock since this run first looked at it, unless
    // the moment changed meanwhile.
    if (const auto known = entries_.find(words[0]);
        known != entries_.end() && known->second.fetchedUtcMs == e.fetchedUtcMs)
      e.fetchedMono = known->second.fetchedMono;
  }
  entries_ = std::move(read);
  report_ = report.join(u'\n');
}

bool TRefusedUpdates::refused(const QByteArray& digest) const {
  return entries_.count(digest) > 0;
}

bool TRefusedUpdates::refusedForGood(const QByteArray& digest) const {
  return failures(digest) >= 2;
}

int TRefusedUpdates::failures(const QByteArray& digest) const {
  const auto it = entries_.find(digest);
  return it == entries_.end() ? 0 : it->second.failures;
}

bool TRefusedUpdates::withinDay(Entry& e, const QDateTime& nowUtc) {
  const int64_t mono = plat::clock().nowMs();
  if (!e.fetchedMono) {
    if (e.fetchedUtcMs <= 0) return true;
    const qint64 age = nowUtc.toMSecsSinceEpoch() - e.fetchedUtcMs;
    // A date in the future proves nothing: the day is over.
    if (age < 0 || age >= kWholeFetchPauseMs) return false;
    // The rest of the day is measured on the monotonic clock: the wall
    // clock may be set meanwhile.
    e.fetchedMono = mono - age;
  }
  return mono - *e.fetchedMono < kWholeFetchPauseMs;
}

bool TRefusedUpdates::decline(const TUpdateOffer& offer, const QDateTime& nowUtc) {
  for (auto& [digest, e] : entries_)
    if (e.size == offer.size && e.head == offer.head) return withinDay(e, nowUtc);
  return false;
}

bool TRefusedUpdates::refusedNow(const QByteArray& digest, const QDateTime& nowUtc) {
  const auto it = entries_.find(digest);
  if (it == entries_.end()) return false;
  return it->second.failures >= 2 || withinDay(it->second, nowUtc);
}

void TRefusedUpdates::remember(Entry& e, const TUpdateOffer& offer, const QDateTime& nowUtc) {
  e.size = offer.size;
  e.head = offer.head;
  e.fetchedUtcMs = nowUtc.toMSecsSinceEpoch();
  e.fetchedMono = plat::clock().nowMs();
  while (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.fetchedUtcMs < b.second.fetchedUtcMs;
    });
    entries_.erase(oldest);
  }
}

bool TRefusedUpdates::add(const QByteArray& digest, const TUpdateOffer& offer,
                          const QDateTime& nowUtc) {
  const auto [it, first] = entries_.try_emplace(digest);
  if (!first) ++it->second.failures;
  remember(it->second, offer, nowUtc);
  return save();
}

bool TRefusedUpdates::fetchedAgain(const QByteArray& digest, const TUpdateOffer& offer,
                                   const QDateTime& nowUtc) {
  remember(entries_[digest], offer, nowUtc);
  return save();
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

bool TRefusedUpdates::save() const {
  QByteArray bytes;
  for (const auto& [digest, e] : entries_) {
    bytes += digest;
    if (e.size >= 0 && isDigest(e.head))
      bytes += ' ' + QByteArray::number(e.size) + ' ' + e.head + ' ' +
               QByteArray::number(e.fetchedUtcMs) + ' ' + QByteArray::number(e.failures);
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
