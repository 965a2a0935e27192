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
//   "rec_no.offset~") are on the disk before anything goes out with them. When
//   neither copy reads, nothing goes out (offsetsLost()).
// - Before the first upload of a run, the worker asks the back office for its
//   highest number and hands the answer to takeHighest(). Nothing goes out
//   until an answer came that is a number with room above it; the answer
//   "none", or a back office that refuses the question, counts as checked.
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

  // Why nothing may go out: the offsets' file and its copy ("rec_no.offset~")
  // are there and neither reads; empty when the offsets are known.
  QString offsetsLost() const;
  // Whether the back office's highest number was taken in this run.
  bool checked() const;
  // A back office that does not answer the question: the numbers stand alone.
  void skipCheck();
  struct TCheck {
    bool taken = false;  // checked now; false: ask again, nothing goes out
    QString line;        // for the local log; empty when there is nothing to say
    QString refusal;     // why the answer cannot be taken
  };
  // The back office's answer to "its highest number for this terminal".
  // Raises EFileError when a new offset cannot be written (ask again later).
  TCheck takeHighest(const WireValue& answer);

 private:
  void writeFloor(quint32 floor);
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
  bool offsetsLost_ = false;
};
