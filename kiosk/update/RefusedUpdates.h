#pragma once
// The update files this kiosk knows and does not take: those it refused,
// kept beside the program so that a refusal outlives a restart, and the
// program in place, which the back office keeps on offer until every kiosk
// has it. One failure (its check, or its trial) holds a file off for a day;
// a file that fails again after that is refused for good. One event can
// come from the shop rather than from the file (a display that went away, a
// machine short of memory), and a kiosk that never takes a fix costs as
// much as one that runs a bad one.
//
// The server announces a file's size and then sends its bytes from the
// start, and nothing else about it. A known file is recognised by its size
// and the digest of its first piece, so the kiosk reads one piece of each
// offer and breaks the download off when every known file it could be was
// fetched whole less than a day ago. But a size and a first piece name no
// file: a program stamped or signed after linking, or built without a build
// identifier, keeps both through a real change. So once a day an offer is
// fetched whole all the same and known by the digest of the whole file: a
// file that failed once is judged again then, and a new file that shares
// size and first piece with a known one is taken within a day.
//
// The file holds one line per refused file, "<digest> <size> <first piece's
// digest> <last whole fetch, ms since 1970 UTC> <failures>", and the report
// of a program put back after its trial, told once. Lines of earlier builds
// count one failure: four words without the count, or a digest alone, a
// file known only by its digest and not when it came. The program in place
// is never written there: a build before this one would read it as a
// refused file.
//
// The whole fetches of the files taken have a record of their own beside it
// (the fetch record, "<digest> <ms since 1970 UTC>" a line, the latest
// first, a few of them): the program in place is known by it across
// restarts, and so is the old one after a put-back. The kiosk writes both
// files itself, whoever owns the program's file; builds before kept the
// program's last whole fetch as its file's time, which stands in while no
// record names the program.
//
// "A day" is measured on the monotonic plat::clock() within a run. A stored
// date becomes an age once, when it is read, clamped at zero. A refusal
// dated in the future (a clock that ran ahead, set back since) starts its
// day again, and never ends it; such a date is written back as now, so that
// the next start counts on from it. A whole fetch of the program in place
// dated in the future is due: the fetch then writes now.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>

#include "backoffice/FileTransfer.h"

// The first piece of an offer that identifies it with its size.
inline constexpr int64_t kUpdateHeadBytes = kUpdateOfferHead;

struct TUpdateOffer {
  int64_t size = 0;
  QByteArray head;  // SHA-256 in hex of the first kUpdateHeadBytes (or the whole, when shorter)
};

// Why an offer is not fetched whole now.
enum class THeldOffer {
  No,       // fetch it whole
  InPlace,  // it can only be the program in place
  Refused,  // it can only be a refused file
};

class TRefusedUpdates {
 public:
  static constexpr int64_t kWholeFetchPauseMs = 24LL * 3600 * 1000;

  // path: the refusal list; fetchedPath: the fetch record, none when empty.
  explicit TRefusedUpdates(QString path, QString fetchedPath = {});

  // Reads the file again (a watcher may have written it since). The program
  // in place stays known.
  void load();
  // The file failed here at least once.
  bool refused(const QByteArray& digest) const;
  // The file failed twice: it is never taken again.
  bool refusedForGood(const QByteArray& digest) const;
  // Failures counted for the file; 0 when it never failed.
  int failures(const QByteArray& digest) const;
  // The offer has the size and first piece of known files, and the one of
  // them fetched whole last (what the offer was then) came less than a day
  // ago.
  THeldOffer held(const TUpdateOffer& offer) const;
  // A refused file that came whole must not be judged again now: it failed
  // for good, or it failed once less than a day ago.
  bool refusedNow(const QByteArray& digest) const;
  // A file fetched whole and refused: one failure more, remembered with its
  // offer and the moment. False when the file could not be written.
  bool add(const QByteArray& digest, const TUpdateOffer& offer);
  // A refused file fetched whole once more and not judged again: the next
  // whole fetch waits a day from now. Counts no failure.
  bool fetchedAgain(const QByteArray& digest, const TUpdateOffer& offer);
  // The program in place: its last whole fetch is the one the fetch record
  // holds for it, or else at fileUtcMs (ms since 1970 UTC: its file's time,
  // as builds before kept it), and its offer is held for a day from then.
  // One in the future is due.
  void knowInPlace(const QByteArray& digest, const TUpdateOffer& offer, qint64 fileUtcMs);
  // The program in place fetched whole now and found the same. False when
  // the fetch record could not be written.
  bool fetchedInPlace(const QByteArray& digest, const TUpdateOffer& offer);
  // A file fetched whole now and taken, which becomes the program in place:
  // the fetch record names it. False when it could not be written.
  bool fetchedWhole(const QByteArray& digest);
  // The report of a program put back after its trial, kept until taken.
  bool setReport(const QString& report);
  // That report, the first time only.
  QString takeReport();

 private:
  struct Entry {
    int64_t size = -1;
    QByteArray head;
    int64_t fetchedAt = 0;   // plat::clock() of the last whole fetch
    qint64 storedUtcMs = 0;  // the date the file holds for it; 0: none
    int failures = 1;        // 0: the program in place
  };
  static qint64 utcNowMs();
  // plat::clock() of a whole fetch at utcMs; a date in the future is now.
  static int64_t fetchedAtOf(qint64 utcMs);
  bool heldNow(const Entry& e) const;
  void remember(Entry& e, const TUpdateOffer& offer);
  bool save();

  QString path_;
  QString fetchedPath_;
  std::map<QByteArray, Entry> entries_;
  QString report_;
};

// The offer of a file on the disk: its size and first piece.
TUpdateOffer updateOfferOf(const QString& file);
TUpdateOffer updateOfferOf(int64_t size, const QByteArray& head);
