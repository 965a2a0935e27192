/*
 * Holds the refused files as a map from digest to entry, read from the file by the constructor and
 * by load() and written back whole by save() after each add, setReport, and takeReport that
 * empties a report. The report is stored as trailing lines after the entries; load() reads any
 * line it cannot parse as an entry into the report, which is how a stored report comes back after
 * a restart. load() never clears the map, so a reload only adds or overwrites entries.
 */
#include "kiosk/RefusedUpdates.h"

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

// 64 hex characters, the length of a SHA-256 digest in hex; either letter case passes.
bool isDigest(const QByteArray& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uchar(c)); });
}

}  // namespace

// A head shorter than kUpdateHeadBytes is hashed whole, so short files are still known by size and
// digest.
TUpdateOffer updateOfferOf(int64_t size, const QByteArray& head) {
  return {
      size,
      QCryptographicHash::hash(head.left(kUpdateHeadBytes), QCryptographicHash::Sha256).toHex()};
}

TUpdateOffer updateOfferOf(const QString& file) {
  QFile f(file);
  // An unreadable file gives size 0 and an empty head.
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
  QStringList report;
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    const QList<QByteArray> words = line.split(' ');
    // A line must start with a digest and have one or four words; anything else, such as a stored
    // report line, goes to the report text.
    if (!isDigest(words[0]) || (words.size() != 1 && words.size() != 4)) {
      report << QString::fromUtf8(line);
      continue;
    }
    // The entry is created even when the other three words fail to parse; it then stays known only
    // by its digest, with size -1.
    Entry& e = entries_[words[0]];
    if (words.size() == 4) {
      bool sizeOk = false, dateOk = false;
      const int64_t size = words[1].toLongLong(&sizeOk);
      const qint64 date = words[3].toLongLong(&dateOk);
      if (sizeOk && dateOk && isDigest(words[2])) {
        e.size = size;
        e.head = words[2];
        e.fetchedUtcMs = date;
      }
    }
  }
  // Replaces any report held in memory with the unparsed lines of this read, which may be empty.
  report_ = report.join(u'\n');
}

bool TRefusedUpdates::refused(const QByteArray& digest) const {
  return entries_.count(digest) > 0;
}

bool TRefusedUpdates::decline(const TUpdateOffer& offer, const QDateTime& nowUtc) const {
  // The first entry in digest order whose size and head match decides; a digest-only entry has
  // size -1 and matches no offer read from a file.
  for (const auto& [digest, e] : entries_) {
    if (e.size != offer.size || e.head != offer.head) continue;
    // An entry added in this run is judged by the monotonic clock, so a change of the wall clock
    // cannot shorten or lengthen the pause.
    if (e.fetchedMono) return plat::clock().nowMs() - *e.fetchedMono < kWholeFetchPauseMs;
    const qint64 age = nowUtc.toMSecsSinceEpoch() - e.fetchedUtcMs;
    // A stored date later than now gives a negative age and the offer is not declined.
    return age >= 0 && age < kWholeFetchPauseMs;
  }
  return false;
}

bool TRefusedUpdates::add(const QByteArray& digest, const TUpdateOffer& offer,
                          const QDateTime& nowUtc) {
  Entry& e = entries_[digest];
  e.size = offer.size;
  e.head = offer.head;
  e.fetchedUtcMs = nowUtc.toMSecsSinceEpoch();
  e.fetchedMono = plat::clock().nowMs();
  // Evicts by smallest fetchedUtcMs; digest-only entries keep 0 and go first. With 16 entries,
  // adding a new digest makes 17 and removes exactly one.
  while (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.fetchedUtcMs < b.second.fetchedUtcMs;
    });
    entries_.erase(oldest);
  }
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
    // The save result is not checked; the report is returned and cleared in memory even when the
    // file keeps it.
    save();
  }
  return report;
}

bool TRefusedUpdates::save() const {
  QByteArray bytes;
  for (const auto& [digest, e] : entries_) {
    bytes += digest;
    // A digest-only entry is written back as the digest alone, a form load() accepts again.
    if (e.size >= 0)
      bytes += ' ' + QByteArray::number(e.size) + ' ' + e.head + ' ' +
               QByteArray::number(e.fetchedUtcMs);
    bytes += '\n';
  }
  if (!report_.isEmpty()) bytes += report_.toUtf8() + '\n';
  try {
    // A failed write is reported as false and leaves the file as it was.
    plat::writeFileAtomic(path_, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
