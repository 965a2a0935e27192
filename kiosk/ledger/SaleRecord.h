#pragma once
// A paid sale leaves two records on disk: one unit event per unit sold in the
// event queue, and the units added to the counters file. They are written at
// different moments (a card sale's events by the payment thread as the
// terminal approves, the counters by the main thread afterwards), and both
// reach the disk on the queue's disk thread, never on a thread that answers
// the customer: a flash card takes up to 200 ms a sync.
//
// The approval reaches the disk first, as the journal "counters.sale" beside
// the counters: every sale whose count the counters file may still lack,
// with its unit events whole and what it adds to the counters, and the
// counters those sales were counted from. The recording thread writes it
// whole (a crash of the program keeps it) in the step that numbers the
// events; the disk thread syncs it before anything else of the sale, then
// writes the events into the queue (TLogThread::addAll), then the counters
// file and its backup as one step; the journal goes once the counters hold
// every sale in it. The next start finishes whatever a crash or a power cut
// cut off: the events the queue lacks are written from the journal, and the
// counters become the journal's counters plus its sales, which is right
// however far the counters file had got. Sales pile up in the journal while
// the counters file cannot be written, and a reserve of room kept beside it
// lets the journal be written on a full disk.
//
// A journal of the earlier form (a digest of the counters file and one sale
// whose events were staged aside) is still finished at the start.

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LogThread.h"

// The file name of the journal in the data folder.
inline constexpr const char* kSaleJournalFile = "counters.sale";
// Room kept for the journal: a file of allocated blocks that a full disk
// gives back when the journal cannot be written otherwise.
inline constexpr const char* kSaleJournalRoomFile = "counters.room";
inline constexpr qint64 kSaleJournalRoomBytes = 64 * 1024;

// What a sale adds to the counters file, as lines of the file's own shape:
// one per cart line ("d12\t2\t0\t0\t150": units by kind, discount share in
// kopecks) and the total ("total_amount\t19800"), by the rules of
// updateCounters. Empty for no lines.
QStringList saleCountDelta(const std::vector<TCounterLine>& lines, TCounterKind kind,
                           double discount);

// Adds delta lines to counters file lines: column by column to the line of
// the same key, or as a new line before the total (which stays last).
void addCountDelta(QStringList& counters, const QStringList& delta);

// The journal of one data folder while the program runs. Held by the event
// queue of the folder (TLogThread::saleLedger).
class TSaleLedger {
 public:
  // events: where a count the disk could not take is reported.
  TSaleLedger(QString dataFolder, std::function<void(const QString&)> log, IEventSink& events);

  // On the recording thread: the journal gets the sale (its records,
  // numbered, and what it adds to the counters), written whole and unsynced.
  // Raises EFileError when even the room kept for it does not let it be
  // written; the sale stays in memory for the next journal all the same.
  void journal(const std::vector<TLogRecord>& records, const QStringList& delta);
  // On the disk thread: the journal as last written goes to the disk.
  void syncJournal();
  // On the calling thread: the counters file's lines after a sale. The disk
  // thread writes them as one step (both files synced, renamed, the folder
  // synced once); the journal goes then, unless a sale came since.
  void saveCounters(plat::SyncQueue& disk, const QStringList& lines);
  // On the disk thread: the room for the journal is made again when missing.
  void keepRoom();
  // Sales in the journal.
  int pendingSales() const;

 private:
  QByteArray journalBytes() const;  // under m_
  void say(const QString& text) const;

  const QString folder_;
  const std::function<void(const QString&)> log_;
  IEventSink& events_;
  mutable std::mutex m_;
  struct Sale {
    std::vector<std::pair<quint32, QByteArray>> events;  // number, file bytes
    QStringList delta;
  };
  QStringList base_;  // counters the journal's sales add to
  std::vector<Sale> sales_;
  unsigned long long journaled_ = 0;      // sales journaled in this run
  std::optional<QStringList> lastSaved_;  // lines last handed to the disk thread
};

// Queues the sale's events and writes its journal as one step (see above).
// No delta: the events alone. Never raises, never waits for the disk.
void recordSale(TLogThread& events, std::vector<TLogRecord> records, const QStringList& delta);

// The counters file takes the sale: its journal goes.
void saleCounted(const QString& dataFolder);

// At start, before the event queue of the data folder is restored: finishes
// the sales that a crash left half-recorded, if any. log: the local text log.
void finishInterruptedSale(const QString& dataFolder,
                           const std::function<void(const QString&)>& log);
