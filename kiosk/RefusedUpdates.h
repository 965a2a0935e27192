#pragma once
// The update files this kiosk refused, kept beside the program so that a
// refusal outlives a restart: a file that failed its check or its trial is
// never taken again, and while it stays on offer it is fetched whole at most
// once a day.
//
// The server announces a file's size and then sends its bytes from the
// start, and nothing else about it. A file is known again by its size and
// the digest of its first piece, which for the kiosk program holds its ELF
// headers with the build identifier, a digest of the whole program. So the
// kiosk reads one piece of each offer and breaks the download off when it is
// a refused file fetched whole less than a day ago. Once a day it is fetched
// whole all the same, so that a new file that happens to share size and
// first piece is still taken within a day.
//
// The file holds one line per refused file, "<digest> <size> <first piece's
// digest> <last whole fetch, ms since 1970 UTC>", and the report of a program
// put back after its trial, told once; a line of a digest alone is a file
// known only by its digest.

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
  bool refused(const QByteArray& digest) const;
  // The offer is a refused file fetched whole less than a day ago, by the
  // monotonic plat::clock() within this run, or by the stored date (one in
  // the future proves nothing) for a file refused in an earlier run.
  bool decline(const TUpdateOffer& offer, const QDateTime& nowUtc) const;
  // A file fetched whole and refused (again): remembered with its offer and
  // the moment. False when the file could not be written.
  bool add(const QByteArray& digest, const TUpdateOffer& offer, const QDateTime& nowUtc);
  // The report of a program put back after its trial, kept until taken.
  bool setReport(const QString& report);
  // That report, the first time only.
  QString takeReport();

 private:
  struct Entry {
    int64_t size = -1;
    QByteArray head;
    qint64 fetchedUtcMs = 0;
    std::optional<int64_t> fetchedMono;  // within this run
  };
  bool save() const;

  QString path_;
  std::map<QByteArray, Entry> entries_;
  QString report_;
};

// The offer of a file on the disk: its size and first piece.
TUpdateOffer updateOfferOf(const QString& file);
TUpdateOffer updateOfferOf(int64_t size, const QByteArray& head);
