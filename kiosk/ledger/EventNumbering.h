#pragma once
// The numbering of the kiosk's events: which number the next event gets, and
// which number the back office sees for it.
//
// The back office takes a second row under a number it holds as the row it
// holds already, so an event given a number that went out before is lost.
// The contract:
//
// - next() gives each number once, ascending, and never wraps: at the top of
//   32 bits there is no next number.
// - No number is given again after a restart. restore() starts above every
//   number the folder's files still name (the caller passes the highest) and
//   above the floor: a number written ahead into "rec_no" while the disk has
//   room, so that a disk that takes no record file loses no number either. A
//   crash costs at most kReserve numbers; a close puts the floor back.
// - A record keeps the number it was given, on disk and in memory, for good.
//   The back office sees it plus an offset (wire()). When the back office
//   holds higher numbers than the folder remembered (lsln and the queue lost
//   with a new PC or a restored backup), the numbers given after the folder's
//   last go out above the back office's; those of earlier runs go as they
//   went before. The offsets ("rec_no.offset", a line "from offset" for each:
//   numbers from `from` on go out plus `offset`, and its copy
//   "rec_no.offset~") are on the disk before anything goes out with them.
// - Each offsets file ends in a checksum of its lines, written as one more
//   pair (4294967295, the number no event is given, and the sum), so that the
//   build before this one reads the file as it always did. A file whose sum
//   fails does not count; one that reads whole stands in for its damaged,
//   emptied or removed partner. Two whole files that differ are not trusted,
//   nor is a file of the build before (no sum) unless its partner says the
//   same. The floor's file carries a mark once offsets were given, so their
//   files' removal is told from a folder that never had offsets.
// - Offsets that cannot be trusted (offsetsLost()) lose no event: before
//   anything goes out, every record not known to be on the back office, the
//   earlier runs' too, moves above the back office's highest number, and the
//   back office is told (a record it held already is then there twice,
//   which the notice names; taken for a duplicate, it would be lost).
// - Before the first upload of a run, the worker asks the back office for its
//   highest number and hands the answer to takeHighest(). Nothing goes out
//   until an answer came that is a number with room above it; the answer
//   "none", or a back office that refuses the question, counts as checked
//   while the offsets are trusted.
//
// Thread-safe. next() takes a small lock of its own and makes no file call;
// the files are written by the ledger's disk thread (renewFloor) and by its
// worker (takeHighest), never under the queue's lock.

#include <QString>
#include <map>
#include <mutex>
#include <optional>

class WireValue;

class TEventNumbering {
 public:
  // Numbers reserved ahead of the last one given out at each write of the floor.
  static constexpr quint32 kReserve = 1000;
  // Numbers that must fit above the back office's highest for its answer to
  // be taken: years of events.
  static constexpr quint32 kRoom = 1'000'000;
  static constexpr quint32 kTop = 0xFFFFFFFFu;

  explicit TEventNumbering(QString dataFolder);

  // At the start, before the queue's files are listed: reads the floor and
  // the offsets, and finishes a move of file names that an earlier version
  // left unfinished (it renamed the queue's files in logDir).
  void load(const QString& logDir);
  // At the start: numbering goes on above highestKnown and the floor, and the
  // floor is written ahead. Returns what failed, empty when nothing did.
  QString restore(quint32 highestKnown);

  // The next number, or none at the top of 32 bits.
  std::optional<quint32> next();
  quint32 last() const;
  // The last number of earlier runs.
  quint32 restored() const;

  // The floor's reserve runs short (less than half is left).
  bool floorDue() const;
  // Writes the floor ahead when due. Returns what failed, empty otherwise.
  QString renewFloor();
  // At a close: the floor back to the last number given, so that the next
  // start goes on without a gap. A failure leaves the reserve, which is safe.
  void settle();

  // The number the back office gets for a record's; none when it would not
  // fit in 32 bits.
  std::optional<quint32> wire(quint32 no) const;

  // Why the offsets cannot be trusted (their file and its copy removed,
  // damaged or at odds); empty when they are known.
  QString offsetsLost() const;
  // Whether the back office's highest number was taken in this run.
  bool checked() const;
  // A back office that does not answer the question: the numbers stand alone.
  void skipCheck();
  struct TCheck {
    bool taken = false;  // checked now; false: ask again, nothing goes out
    QString line;        // for the local log; empty when there is nothing to say
    bool tell = false;   // the line goes to the back office too
    QString refusal;     // why the answer cannot be taken
  };
  // The back office's answer to "its highest number for this terminal";
  // oldestUnsent: the lowest number of a record not known to be there, the
  // first to move when the offsets cannot be trusted. Raises EFileError when
  // a new offset cannot be written (ask again later).
  TCheck takeHighest(const WireValue& answer, quint32 oldestUnsent);

 private:
  // mark: offsets were given, so their files must be there.
  void writeFloor(quint32 floor, bool mark);
  // Reads the offsets and their copy. Under m_.
  void loadOffsets(bool marked);
  // The offset for no, from offsets_. Under m_.
  qint64 offsetOf(quint32 no) const;

  const QString floorPath_;
  const QString offsetsPath_;
  mutable std::mutex m_;
  quint32 last_ = 0;
  quint32 restored_ = 0;
  quint32 floor_ = 0;
  bool checked_ = false;
  bool settled_ = false;               // the floor put back on the last number, none given since
  std::map<quint32, qint64> offsets_;  // from -> offset
  QString lostReason_;                 // empty while offsets_ can be trusted
  bool offsetsGiven_ = false;          // the floor's file must carry the mark
  bool markOnDisk_ = false;            // it does
};
