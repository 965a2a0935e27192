#pragma once
// The floor of the event numbering: a number that no event number given out
// so far exceeds, kept in a file of its own ("rec_no" in the data folder).
//
// The back office takes a second row under a number it has as the row it
// already holds, so a number given out twice loses the later event. The
// record files and lsln remember the numbers as long as the disk takes them;
// a disk with no free inode takes neither, and an event then goes out from
// memory with nothing on disk to say its number was used. So the floor is
// written ahead of the numbers, a reserve at a time, while the disk has
// room: when it is full, the numbers up to the floor are still safe to give.
// A close that can write puts the floor back to the last number given, so a
// restart goes on without a gap; a crash costs at most a reserve of numbers.
//
// The file may also hold a move of numbers not finished yet: a run that
// learned from the back office that it has seen higher numbers moves its
// own up, and a crash during the renames of their files is finished by the
// next start (see TNumberShift).
//
// Not thread-safe: the event queue calls it under its own lock.

#include <QString>

// Numbers from..to (inclusive) of the queue's files move up by `by`. Chosen
// so that the numbers moved land above `to`: a name in from..to is one not
// moved yet, whatever a crash left.
struct TNumberShift {
  quint32 from = 0;
  quint32 to = 0;
  quint32 by = 0;

  bool pending() const { return by != 0; }
  bool covers(quint32 no) const { return pending() && from <= no && no <= to; }
};

class TNumberFloor {
 public:
  // Numbers reserved ahead of the last one given out at each write.
  static constexpr quint32 kReserve = 1000;

  explicit TNumberFloor(QString path);

  // Reads the file: the floor (0 when there is none, or it cannot be read)
  // and a move left unfinished.
  quint32 load();
  const TNumberShift& shift() const { return shift_; }

  // Whether no is below the floor written.
  bool covers(quint32 no) const { return no <= floor_; }
  // Whether the reserve above last runs short: less than half of it left.
  bool due(quint32 last) const;
  // Writes last + kReserve as the floor. Raises EFileError; the floor
  // written before then stands.
  void reserve(quint32 last);
  // Writes last itself as the floor, for a close: every number given out
  // is at most last. Raises EFileError.
  void settle(quint32 last);
  // Writes the floor together with a move to finish; an empty one clears it.
  // Raises EFileError.
  void write(quint32 floor, const TNumberShift& shift);

  quint32 floor() const { return floor_; }
  // Forgets a finished move whose clearing could not be written. Left in the
  // file it is harmless: its numbers lie below every number given since.
  void dropShift() { shift_ = {}; }

 private:
  QString path_;
  quint32 floor_ = 0;
  TNumberShift shift_;
};
