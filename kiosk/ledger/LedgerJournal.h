#pragma once
// The ledger's journal, "ledger.journal" in the data folder: what was added to
// the ledger and may not be on the disk in files of its own yet.
//
// Every event, and every sale with its events and what it adds to the
// counters, is appended on the thread that adds it, in one write and with no
// sync: a crash of the program then loses nothing that was added, and the
// thread that answers the customer never waits for the disk. The ledger's disk
// thread syncs the journal before it writes the events' files and the
// counters file, and once those are on the disk the journal goes (release).
// Nothing in it is ever rewritten, so a power cut can tear only what was being
// appended, never what was on the disk before.
//
// One entry a line, each ending in a checksum of its own, so a damaged line
// costs only itself:
//
//   base  <tab> the counters file's lines   what the sales add to (before the first sale)
//   sale  <tab> time <tab> kopecks <tab> units <tab> first number <tab> its count's lines
//   event <tab> number <tab> the record file's bytes
//   paying <tab> id <tab> method <tab> kopecks <tab> time   a payment about to be asked
//   paid <tab> id                            it ended (with its sale, or failed)
//   paid <tab> key                           a start named what key stands for
//
// What a start names (a payment left open, a damaged line, a sale it cannot
// place against the counters file) is appended as an event together with the
// "paid" lines of what it named, in one write: a later start that reads the
// journal again reads the notice as an event it holds, and names nothing
// twice. A build before reads such a line as a payment it does not know.
//
// Texts are in base64; a sale's line comes before the lines of its events.
//
// The journal also keeps the counters file's lines as they are once every sale
// it took is counted (counters()): the ledger writes the counters file from
// them. A sale counts once its line is in the journal; one the journal
// refused is counted by the disk thread (count()) once its records are
// written. The counters file names the last sale it counts (a line
// "ledger_sale", see kCountedMarkKey), so the start adds exactly the sales
// that the file lacks; a file it cannot place has them named (addMissingSales).
// A full disk is met with a little room kept beside the journal (a file of
// allocated blocks that is given up when an append finds no space, and made
// again as soon as the disk has room).
//
// Thread-safe: append() takes the journal's own lock for its one write; the
// sync runs without it.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LogRecord.h"

// The file names in the data folder.
inline constexpr const char* kLedgerJournalFile = "ledger.journal";
inline constexpr const char* kLedgerRoomFile = "counters.room";
inline constexpr qint64 kLedgerRoomBytes = 64 * 1024;
// The journal of the version before, which held sales only; read at the start.
inline constexpr const char* kOldSaleJournalFile = "counters.sale";

// One step of the counters as a journal holds them, in order: a base (the
// counters file before the sales that follow it; none when it cannot be
// read) or a whole sale.
struct TCountStep {
  bool isBase = false;
  std::optional<QStringList> base;
  quint32 first = 0;  // the sale's first event number
  QStringList delta;  // what the sale adds
  QString time;       // the sale's, as its line has it; empty when unknown
};

// The counters file's lines with the sales of steps it lacks added, and the
// last sale they count then. A file that names its last sale takes every
// later sale. One that does not (a build before wrote it) takes the sales
// after the last point where the journal's counters equal it; when they
// never do (a program that knows no journal wrote it since, or a hand), it
// takes none, and those sales are unplaced: whether the file holds them is
// not known, so they are named, never added on a guess. lastSale covers
// them then, so a mark made from it places them from then on.
struct TCountedFile {
  QStringList lines;  // without the mark
  quint32 lastSale = 0;
  int added = 0;
  std::vector<TCountStep> unplaced;
};
TCountedFile addMissingSales(QStringList file, const std::vector<TCountStep>& steps);

// A sale's amount in kopecks, from its count's total line.
qint64 saleKopOf(const QStringList& delta);
// The keys of the "paid" lines with which a start closes what it named.
QByteArray eventClosingKey(quint32 no);
QByteArray saleClosingKey(quint32 first);

// What a journal left by an earlier run holds.
struct TJournalReplay {
  bool found = false;
  std::vector<TLogRecord> events;  // every event that reads whole, in order
  std::vector<TCountStep> counts;  // bases and whole sales, in order
  // A line that fails its checksum and still shows a sale's time and amount.
  // No number is read from it; its first number is known only from a whole
  // event line right after it (its own first unit).
  struct TDamagedSale {
    QString time;               // empty when unknown
    std::optional<qint64> kop;  // the amount, when known
    std::optional<quint32> first;
    QByteArray key;  // closes it
  };
  std::vector<TDamagedSale> damagedSales;
  // Numbers of events that a whole sale line names and no whole line holds
  // (a torn append): reported unless the queue holds them whole.
  std::vector<quint32> damagedEvents;
  // Damaged lines of which nothing could be made out, by their closing keys.
  std::vector<QByteArray> unreadable;
  // Payments begun and never ended: a cut came between the money asked and
  // the sale recorded (or the payment's failure).
  // A damaged trace that still shows an amount and a time is one too, its
  // method unknown, unless a whole line ended the id it shows.
  struct TOpenPayment {
    QString method;
    qint64 kop = 0;
    QString time;
    QByteArray key;      // its id (a damaged line's checksum); closes it
    QByteArray shownId;  // the id a damaged line shows
    bool damaged = false;
  };
  std::vector<TOpenPayment> openPayments;
  // The keys of the "paid" lines: what is closed. What they close is left
  // out of the lists above already.
  std::set<QByteArray> closed;
};

class TLedgerJournal {
 public:
  explicit TLedgerJournal(const QString& dataFolder);
  ~TLedgerJournal();
  TLedgerJournal(const TLedgerJournal&) = delete;
  TLedgerJournal& operator=(const TLedgerJournal&) = delete;

  // The counters file's lines (a mark among them names the last sale they
  // count) before any sale of this run is added.
  void setCounters(QStringList lines);
  // The counters file's lines with every sale counted so far, and its mark.
  QStringList counters() const;
  // Counts a sale whose line the journal refused (on the disk thread, once
  // its records were written).
  void count(const QStringList& delta, quint32 first);

  // Appends the numbered records and, for a sale, what it adds to the
  // counters (delta lines of the counters file's shape; none for plain
  // events). The counters take the sale only once it is in the journal.
  // Returns why the journal could not take it, empty when it did.
  // A sale ends every payment begun (beginPayment). closes: keys of what a
  // start named in these records, ended in the same write.
  QString append(const std::vector<TLogRecord>& records, const QStringList* delta,
                 const QList<QByteArray>& closes = {});
  // On the payment's own thread, before the money is asked: its line is
  // appended and synced (one sync), and the journal stays until the payment
  // ends (its sale, or endPayment). Returns why it could not be, empty when
  // it is on the disk.
  QString beginPayment(quint64 id, const QString& method, qint64 kop, const QDateTime& time);
  // The payment failed or was given up: appended without a sync.
  void endPayment(quint64 id);
  // Appends made so far.
  quint64 mark() const;
  // On the disk thread: what was appended goes to the disk. False when the
  // sync failed.
  bool sync();
  // On the disk thread: everything appended up to mark, and whatever an
  // earlier run's journal held, is on the disk in its own files and the
  // counters file; the journal goes unless more came since. While a payment
  // is open it starts again from the payment's trace instead.
  void release(quint64 mark);
  // At the start, once what the earlier runs' journals hold is in memory:
  // their files are this run's to remove at its next release.
  void takeOverEarlierRun();

  // At the start: what the journals of earlier runs hold (this version's,
  // the one before's, and a room that took a journal's bytes before its
  // new name reached the disk).
  static TJournalReplay read(const QString& dataFolder);

  // Makes the room for the next journal, or for this one to grow into on a
  // full disk, when there is none (at the start, and after each batch).
  void keepRoom();

 private:
  // Appends bytes in one write, the room given up on a full disk. Under m_.
  QString writeLocked(const QByteArray& bytes);
  // release() while a payment is open: the journal is replaced by one that
  // holds only the open payments' traces, so it does not grow with every
  // event while a payment waits.
  void restart(quint64 mark, const QByteArray& open);
  // The files of an earlier run's journal go. Under m_.
  void forgetEarlierRunLocked();

  const QString path_;
  const QString folder_;
  mutable std::mutex m_;
  int fd_ = -1;
  bool startLine_ = false;     // fd_'s file ends in a torn line: the next write begins a new one
  bool gone_ = false;          // the file of fd_ was removed (release)
  bool folderSynced_ = false;  // the file's entry is on the disk
  bool baseWritten_ = false;
  bool earlierRun_ = false;  // files of an earlier run's journal are left to remove
  quint64 appended_ = 0;
  QStringList counters_;                        // without the mark
  quint32 lastSale_ = 0;                        // the last sale counters_ counts
  std::map<quint64, QByteArray> openPayments_;  // id -> its trace's line
  quint64 generation_ = 0;                      // times the journal started again
};
