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
//
// Texts are in base64; a sale's line comes before the lines of its events.
//
// The journal also keeps the counters file's lines as they are once every sale
// it took is counted (counters()): the ledger writes the counters file from
// them. A sale counts once its line is in the journal; one the journal
// refused is counted by the disk thread (count()) once its records are
// written. The counters file names the last sale it counts (a line
// "ledger_sale", see kCountedMarkKey), so the start adds exactly the sales
// that the file lacks, whoever wrote it. A full disk is met with a little room
// kept beside the journal (a file of allocated blocks that is given up when an
// append finds no space, and made again as soon as the disk has room).
//
// Thread-safe: append() takes the journal's own lock for its one write; the
// sync runs without it.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kiosk/ledger/LogRecord.h"

// The file names in the data folder.
inline constexpr const char* kLedgerJournalFile = "ledger.journal";
inline constexpr const char* kLedgerRoomFile = "counters.room";
inline constexpr qint64 kLedgerRoomBytes = 64 * 1024;
// The journal of the version before, which held sales only; read at the start.
inline constexpr const char* kOldSaleJournalFile = "counters.sale";

// The counters file's line that names the last sale the file counts: the
// key, the sale's first event number, and a checksum of the file's other
// lines. A build that does not know it keeps the line as it is while it
// changes the others, so a line whose checksum fails names nothing.
inline constexpr const char* kCountedMarkKey = "ledger_sale";

// One step of the counters as a journal holds them, in order: a base (the
// counters file before the sales that follow it; none when it cannot be
// read) or a whole sale.
struct TCountStep {
  bool isBase = false;
  std::optional<QStringList> base;
  quint32 first = 0;  // the sale's first event number
  QStringList delta;  // what the sale adds
};

// The counters file's lines with the sales of steps it lacks added, and the
// last sale they count then. A file that names its last sale takes every
// later sale. One that does not (a build before wrote it) takes the sales
// after the last point where the journal's counters equal it; when they
// never do, someone who did not read this journal wrote it since, and it
// takes none.
struct TCountedFile {
  QStringList lines;  // without the mark
  quint32 lastSale = 0;
  int added = 0;
  bool baseDamaged = false;  // sales were left out for want of their base
};
TCountedFile addMissingSales(QStringList file, const std::vector<TCountStep>& steps);
// The mark's line for lines that count every sale up to lastSale.
QString countedMark(const QStringList& lines, quint32 lastSale);
// Takes the mark's lines out of lines; the sale it names when it holds.
std::optional<quint32> takeCountedMark(QStringList& lines);

// What a journal left by an earlier run holds.
struct TJournalReplay {
  bool found = false;
  std::vector<TLogRecord> events;  // every event that reads whole, in order
  std::vector<TCountStep> counts;  // bases and whole sales, in order
  // A sale whose count cannot be read: what could be made out of it.
  struct TDamagedSale {
    QString time;               // empty when unknown
    std::optional<qint64> kop;  // the amount, when known
  };
  std::vector<TDamagedSale> damagedSales;
  // Numbers of events that a damaged or torn line held: reported unless the
  // queue holds them whole.
  std::vector<quint32> damagedEvents;
  // Damaged lines of which nothing could be made out.
  int unreadableLines = 0;
  // Payments begun and never ended: a cut came between the money asked and
  // the sale recorded (or the payment's failure).
  struct TOpenPayment {
    QString method;
    qint64 kop = 0;
    QString time;
  };
  std::vector<TOpenPayment> openPayments;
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
  // A sale ends every payment begun (beginPayment).
  QString append(const std::vector<TLogRecord>& records, const QStringList* delta);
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
  // counters file; the journal goes unless more came since.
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

  const QString path_;
  const QString folder_;
  mutable std::mutex m_;
  int fd_ = -1;
  bool gone_ = false;          // the file of fd_ was removed (release)
  bool folderSynced_ = false;  // the file's entry is on the disk
  bool baseWritten_ = false;
  bool earlierRun_ = false;  // files of an earlier run's journal are left to remove
  quint64 appended_ = 0;
  QStringList counters_;  // without the mark
  quint32 lastSale_ = 0;  // the last sale counters_ counts
  std::set<quint64> openPayments_;
};
