#pragma once
// The kiosk's local text log, vekta.log in the data folder: one line per
// message, "dd.MM.yyyy hh:mm:ss", a tab and the text. Nothing reads it back;
// it is for a technician at the kiosk, so it is written as Linux tools expect
// it: UTF-8 with LF line ends.
//
// A kiosk is left alone for years, often offline, and a fault that lasts
// repeats its message with every retry (a back office out of reach gave two
// lines every 0.8 s, 30 MB a day). So the log is bounded twice over:
// - A text that came within the last kRepeatWindowMs is not written again,
//   only counted. Each text is judged on its own, so two or more messages
//   that take turns (a load error and the cache error after it) are held
//   back as well as one. When its window is over, the count is written as
//   one line with the text and the time it last came: when the text comes
//   again, or once it has been quiet for a window, or when the log goes. A
//   text that goes on coming thus gives about two lines per window. A count
//   written after the text went quiet for a window says so, or it would
//   read as the fault coming back at the time of its line; one the log's
//   end writes sooner does not, as the fault may go on. The window is measured on
//   plat::clock(), so tests move it as they please.
// - A line saying a fault is over (writeRecovery) ends the windows before it:
//   the counts held back are written and forgotten, so a link lost again at
//   once says so at once instead of leaving "restored" as the last word. The
//   recovery line itself keeps its window, and only one that is written
//   resets, so a flapping link gives about two lost/back pairs per window.
//   Every window is reset, not only those of the same fault: the log knows
//   texts, not their sources, and the bound holds all the same.
// - vekta.log stays under half of maxBytes: the line that would pass that
//   first moves it to vekta.log.1 (in place of the one before), so the two
//   hold at most maxBytes and the newest half of the history.
//
// The main form and every worker that logs hold it through a shared pointer,
// so a worker still finishing while the form goes never writes through
// freed memory.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// How much the log keeps; tests make them small.
struct TLocalLogBounds {
  static constexpr qint64 kMaxBytes = 10 * 1024 * 1024;  // vekta.log and vekta.log.1 together
  static constexpr int64_t kRepeatWindowMs = 10 * 60 * 1000;
  qint64 maxBytes = kMaxBytes;
  int64_t repeatWindowMs = kRepeatWindowMs;
};

class TLocalLog {
 public:
  using TBounds = TLocalLogBounds;
  static constexpr qint64 kMaxBytes = TBounds::kMaxBytes;
  static constexpr int64_t kRepeatWindowMs = TBounds::kRepeatWindowMs;
  // A text longer than this is cut: no one line may take a file past its bound.
  static constexpr int kMaxTextChars = 2000;
  // How many recent texts are remembered for counting; a flood of distinct
  // texts is written as it comes, and the oldest counts are written early.
  static constexpr size_t kRemembered = 64;

  // fileName empty: lines are dropped until setFileName.
  explicit TLocalLog(QString fileName = {}, TBounds bounds = {});
  // Writes the counts still held.
  ~TLocalLog();
  TLocalLog(const TLocalLog&) = delete;
  TLocalLog& operator=(const TLocalLog&) = delete;

  void setFileName(const QString& fileName);
  QString fileName() const;

  // Appends one line, creating the folder and the file when missing, unless
  // the text came within its window (above). Any thread; never raises; a
  // failure only loses the line.
  void write(const QString& text) noexcept;
  // The same for a line telling that a fault is over; when written, it ends
  // the windows of every text before it (above).
  void writeRecovery(const QString& text) noexcept;
  // Writes the count of every text held back since it was last written (the
  // orderly close calls it, so that the last words of a fault are not lost).
  void flush() noexcept;

  // The bytes of one line: line breaks inside the text become blanks, so a
  // message never looks like several entries.
  static QByteArray lineBytes(const QDateTime& at, const QString& text);
  // The line that closes a text's window: the text, how many more times it
  // came, when it came last, and whether it has stopped coming.
  static QString repeatText(const QString& text, int repeats, const QDateTime& last, bool quiet);

 private:
  struct TSeen {
    int64_t writtenMs = 0;  // when the text was last written (plat::clock())
    int64_t lastMs = 0;     // when it came last (plat::clock())
    int repeats = 0;        // how often it came since, unwritten
    QDateTime last;         // when it came last
  };
  using TSeenMap = std::map<QString, TSeen>;

  void put(const QString& message, bool recovery) noexcept;
  void closeWindows(int64_t nowMs, const QString* coming);
  TSeenMap::iterator closeWindow(TSeenMap::iterator it, const QDateTime& at, bool quiet);
  void append(const QByteArray& bytes);

  const TBounds bounds_;
  mutable std::mutex mutex_;
  QString fileName_;  // guarded by mutex_
  TSeenMap seen_;     // guarded by mutex_
};

using TLocalLogPtr = std::shared_ptr<TLocalLog>;
