#pragma once
// The update files this kiosk refused, kept beside the program so that a
// refusal outlives a restart. One failure (its check, or its trial) holds a
// file off for a day; a file that fails again after that is refused for
// good. One event can come from the shop rather than from the file (a
// display that went away, a machine short of memory), and a kiosk that
// never takes a fix costs as much as one that runs a bad one.
//
// The server announces a file's size and then sends its bytes from the
// start, and nothing else about it. A file is known again by its size and
// the digest of its first piece, which for the kiosk program holds its ELF
// headers with the build identifier, a digest of the whole program. So the
// kiosk reads one piece of each offer and breaks the download off when it is
// a refused file fetched whole less than a day ago. Once a day it is fetched
// whole all the same: a file that failed once is judged again then, and for
// one refused for good a new file that happens to share size and first piece
// is still taken within a day.
//
// The file holds one line per refused file, "<digest> <size> <first piece's
// digest> <last whole fetch, ms since 1970 UTC> <failures>", and the report
// of a program put back after its trial, told once. Lines of earlier builds
// count one failure: four words without the count, or a digest alone, a
// file known only by its digest and not when it came.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>

#include "backoffice/FileTransfer.h"

// The first piece of an offer that identifies it with its size.
inline constexpr int64_t kUpdateHeadBytes = kUpdateOfferHead;

struct TUpdateOffer {
  int64_t size = 0;
  QByteArray head;  // SHA-256 in hex of the first kUpdateHeadBytes (or the whole, when shorter)
};

class TRefusedUpdates {
 public:
  static constexpr int64_t kWholeFetchPauseMs = 24LL * 3600 * 1000;

  explicit TRefusedUpdates(QString path);

  // Reads the file again (a watcher may have written it since).
  void load();
  // The file failed here at least once.
  bool refused(const QByteArray& digest) const;
  // The file failed twice: it is never taken again.
  bool refusedForGood(const QByteArray& digest) const;
  // Failures counted for the file; 0 when it never failed.
  int failures(const QByteArray& digest) const;
  // The offer is a refused file fetched whole less than a day ago, by the
  // monotonic plat::clock() within this run, or by the stored date (one in
  // the future proves nothing) for a file refused in an earlier run, which
  // from then on is timed on the monotonic clock too.
  bool decline(const TUpdateOffer& offer, const QDateTime& nowUtc);
  // A refused file that came whole must not be judged again now: it failed
  // for good, or it failed once less than a day ago (or at a time unknown).
  bool refusedNow(const QByteArray& digest, const QDateTime& nowUtc);
  // A file fetched whole and refused: one failure more, remembered with its
  // offer and the moment. False when the file could not be written.
  bool add(const QByteArray& digest, const TUpdateOffer& offer, const QDateTime& nowUtc);
  // A refused file fetched whole once more and not judged again: the next
  // whole fetch waits a day from now. Counts no failure.
  bool fetchedAgain(const QByteArray& digest, const TUpdateOffer& offer, const QDateTime& nowUtc);
  // The report of a program put back after its trial, kept until taken.
  bool setReport(const QString& report);
  // That report, the first time only.
  QString takeReport();

 private:
  struct Entry {
    int64_t size = -1;
    QByteArray head;
    qint64 fetchedUtcMs = 0;             // 0: not known
    std::optional<int64_t> fetchedMono;  // within this run
    int failures = 1;
  };
  // The entry's file came whole or failed less than a day ago.
  static bool withinDay(Entry& e, const QDateTime& nowUtc);
  void remember(Entry& e, const TUpdateOffer& offer, const QDateTime& nowUtc);
  bool save() const;

  QString path_;
  std::map<QByteArray, Entry> entries_;
  QString report_;
};

// The offer of a file on the disk: its size and first piece.
TUpdateOffer updateOfferOf(const QString& file);
TUpdateOffer updateOfferOf(int64_t size, const QByteArray& head);
