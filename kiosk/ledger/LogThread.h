#pragma once
// The event log: the kiosk's ledger of business and equipment events, uploaded
// oldest first as rows of the back office's "tbTerminalLog", and the machine's
// error codes, sent whenever they change.
//
// Its parts, each in a file of its own:
// - TLogRecord (LogRecord.h): one event and its file;
// - TEventNumbering (EventNumbering.h): the numbers, their floor on the disk
//   and the offset the back office sees them with;
// - TLedgerJournal (LedgerJournal.h): every event and sale as it is added,
//   appended without a sync, and the counters file's lines;
// - TQueueFolder (QueueFolder.h): the queue's files, "Log/" and "lsln";
// - this class: the queue in memory, its disk thread, and the worker that
//   uploads (the worker's side is in LogUpload.cpp).
//
// How an event goes. add() or recordSale(), on any thread, numbers the events
// and appends them to the journal, under the queue's lock, and returns: no
// sync, so a sale never waits for the disk, and a crash of the program loses
// nothing. The disk thread then syncs the journal, writes the events' files
// into "Log/" (each synced before it takes its name, the folder synced once)
// and, for a sale, the counters file, and only then do the events enter the
// queue that the worker uploads; once all of it is on the disk the journal
// goes. The start puts whatever the journal holds and the queue lacks in
// place: an event whose file is missing, empty or damaged is written again
// from it (or sent from memory when the disk does not take it), and the
// sales that the counters file lacks are added to it (the file names the last
// sale it counts). What the journal holds damaged, the sales a counters file
// cannot be placed against, and a payment begun and never ended, are
// reported as events, never dropped in silence, each once. After stop()
// the ledger takes nothing more.
//
// Nothing numbered after an event still on its way to the disk is uploaded,
// so lsln never passes a number that a restart may still need.
//
// A full disk loses no event while the program runs and gives no number out
// twice: an event whose file cannot be written is uploaded from memory, and
// its file written once the disk has room; meanwhile an empty file under its
// number holds the number, and the floor (TEventNumbering) holds it when not
// even that can be made. An event in memory only when the program ends is
// lost; the next start reports it as an information event. An event the server
// keeps refusing waits in "Log/refused/" and is sent again later
// (TSetAsidePolicy).

#include <QString>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kiosk/ledger/EventNumbering.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogRecord.h"
#include "kiosk/ledger/QueueFolder.h"
#include "kiosk/ledger/SetAsidePolicy.h"
#include "kiosk/main/ClientInterrupt.h"
#include "platform/SyncQueue.h"

class TJClient;

// What one pass of the worker takes from the main form.
struct TLogPass {
  QVariant vm_id;
  QVariant terminal_id;
  QString evaErrorCodes;
};

struct TLogThreadContext {
  QString dataFolder;
  // Runs on the main thread at the start of every pass: copies the main
  // client's connection settings into the worker's client (TJClient::Assign)
  // and fills the pass with the ids and the current error codes.
  std::function<void(TJClient& client, TLogPass& pass)> synchronize;
  // The local text log; called from the worker and from any adding thread.
  std::function<void(const QString&)> log;
  // The line that the data reach the disk again, which ends the faults
  // before it in that log; log when empty.
  std::function<void(const QString&)> logRecovery;
};

// Where the worker's time went, summed since it was made. A long queue is
// drained in batches; these say which part of a batch costs what.
struct TLogDrainStats {
  qint64 passes = 0;
  qint64 handOverUs = 0;  // waiting for the main thread's part of a pass
  qint64 batches = 0;     // batches uploaded as one request
  qint64 rowByRow = 0;    // batches the server refused, then sent row by row
  qint64 rows = 0;        // records that reached the server
  qint64 uploadUs = 0;    // requests to the server, its work included
  qint64 lastSentUs = 0;  // writing lsln, with its disk sync
  qint64 removeUs = 0;    // removing the files of uploaded records
  qint64 loadUs = 0;      // reading record files into memory
  qint64 listings = 0;    // listings of the queue folder
  qint64 listUs = 0;
};

class TLogThread : public IEventSink {
 public:
  // The in-memory queue's size; the rest waits on disk for a later pass.
  static constexpr int kMaxRecords = 100;
  // A pass drains a long queue batch after batch for at most this long, then
  // ends so that the next one copies fresh settings and error codes.
  static constexpr qint64 kDrainSliceMs = 5'000;
  // While a long queue drains, lsln is written at most this often.
  static constexpr qint64 kSettleIntervalMs = 1'000;
  // Rows in one upload request at most. Events kept in memory on a full disk
  // are not bounded by kMaxRecords, and a long outage must not make one
  // request that cannot end within its time-out.
  static constexpr int kMaxBatch = kMaxRecords;

  // Restores the queue from disk, the journal of an earlier run put in place
  // first; the worker does not run until start().
  explicit TLogThread(TLogThreadContext context);
  // Stops the worker and the disk thread and waits for them.
  ~TLogThread() override;
  TLogThread(const TLogThread&) = delete;
  TLogThread& operator=(const TLogThread&) = delete;

  void start();
  bool started() const { return worker_.joinable(); }
  // Asks the worker to end without waiting: it refuses hand-overs from then
  // on and an exchange in flight is broken off.
  void terminate();
  // Asks the worker to end and waits for it and for the disk. The ledger is
  // closed then: an event added afterwards is refused (a line in the local
  // log), never numbered nor written, since the folder may be another
  // copy's by then. A second stop does nothing.
  void stop();
  // The data folder at its path is no longer the one this program locked (it
  // was replaced or removed under it): the worker ends, and nothing more is
  // written there, neither now nor at stop(), since another copy may own it.
  void forsakeDataFolder();

  // Queue an event from any thread. Never raises, never waits for the disk.
  void add(int event_id, const QString& descr) override;
  void add(int event_id, const QString& descr, const QVariant& creditSource_id,
           const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id);
  void add(int event_id, const QString& descr, const QVariant& creditSource_id,
           const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
           const QVariant& cardProject_id, const QVariant& card_no);
  void add(int event_id, const QString& descr, const QVariant& creditSource_id,
           const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
           const QVariant& cardProject_id, const QVariant& card_no,
           const QVariant& loyaltySystem_id, const QVariant& loayalty_card_no,
           const QVariant& discount);

  // A paid sale enters the ledger whole, in one step: its unit events,
  // numbered together, and what it adds to the counters file (delta lines,
  // saleCountDelta; none: the events alone). From any thread; never raises,
  // never waits for the disk. The counters file is the ledger's to write.
  // Returns the numbers given out.
  // The sale ends the payment begun for it (paymentBegun).
  std::vector<quint32> recordSale(std::vector<TLogRecord> records, const QStringList& delta);

  // A payment is about to be asked of the terminal, the bank or the back
  // office: it leaves a trace on the disk first (one sync, on the calling
  // thread: the payment's own, never the GUI thread), so that a start after
  // a power cut names it (method, amount, time) unless its sale
  // (recordSale) or paymentEnded closed it. Returns its id; 0 when no trace could be left,
  // which is logged and does not stop the payment.
  quint64 paymentBegun(const QString& method, double roubles) override;
  // The payment failed or was given up. Any thread; no sync.
  void paymentEnded(quint64 id) override;

  // Waits until everything added before is on the disk and in the queue.
  // Not on a thread that must not wait.
  void flush();
  // A record built as add builds it, without its number.
  static TLogRecord newRecord(int event_id, const QString& descr, const QVariant& creditSource_id,
                              const QVariant& amount, const QVariant& cell,
                              const QVariant& nomenclature_id, const QVariant& cardProject_id = {},
                              const QVariant& card_no = {}, const QVariant& loyaltySystem_id = {},
                              const QVariant& loayalty_card_no = {},
                              const QVariant& discount = {}) {
    return TLogRecord::create(event_id, descr, creditSource_id, amount, cell, nomenclature_id,
                              cardProject_id, card_no, loyaltySystem_id, loayalty_card_no,
                              discount);
  }

  // The last number given out.
  quint32 recNo() const;
  // Events waiting in memory.
  int queuedCount() const;
  // Snapshot of the in-memory queue, oldest first.
  std::vector<TLogRecord> queued() const;
  // Events known to wait on disk and not yet loaded.
  int waitingOnDiskCount() const;
  TLogDrainStats drainStats() const;

  QString logDir() const { return folder_.dir(); }
  QString dataFolder() const { return ctx_.dataFolder; }

  // One pass of the worker on the calling thread: the hand-over, the error
  // codes, the upload of the queue and the reload from disk. The worker runs
  // it in its loop; tests drive it directly.
  void runPass(TJClient& client);

 private:
  // --- the queue and its disk (LogThread.cpp) ---
  void restore();
  // What a start tells the back office, and the closing keys of what it
  // names: appended with it in one write, so it is told once.
  struct TNotice {
    QString text;
    QList<QByteArray> closes;
  };
  // Puts what the journals of earlier runs hold and the queue lacks in place;
  // returns the notices to queue once numbering goes on.
  std::vector<TNotice> replayJournal();
  // What the start tells of a journal: its damaged lines, the sales it cannot
  // place against the counters file, and the payments begun and never ended.
  // markBefore: the sale the counters file counted up to, when it said.
  std::vector<TNotice> replayNotices(const TJournalReplay& j, const TCountedFile& counted,
                                     std::optional<quint32> markBefore);
  // Numbers the records and appends them to the journal (with closes, the
  // keys of what they name); the disk thread does the rest. Returns the numbers.
  std::vector<quint32> write(std::vector<TLogRecord> records, const QStringList* delta,
                             const QList<QByteArray>& closes = {});
  // The disk thread's job: the journal synced, then the files, then the queue.
  void writePending();
  // On the disk thread: the counters file as the journal counts it; false
  // when it could not be written.
  bool writeCounters();
  // A record whose file is in the queue folder joins the queue. Under cs.
  void enter(const TLogRecord& r);
  void loadWaiting();
  // Loads a record file into memory; under cs. Returns why it can never
  // load, empty when it loaded or may later.
  QString loadInto(quint32 no);
  void logLine(const QString& text) const;
  void logRecoveryLine(const QString& text) const;

  // --- the worker (LogUpload.cpp) ---
  void run();
  void pass(TJClient& client, QString& marker);
  // Before the first upload of a run: the back office's highest number for
  // the terminal. False while nothing may go out; raises on a transport failure.
  bool checkNumbers(TJClient& client, const TLogPass& info);
  // The lowest number of a record not known to be on the back office.
  quint32 oldestUnsent() const;
  void upload(TJClient& client, const TLogPass& info, const std::vector<TLogRecord>& batch,
              std::vector<quint32>& sent);
  void uploadRowByRow(TJClient& client, const TLogPass& info, const std::vector<TLogRecord>& batch,
                      std::vector<quint32>& sent);
  // Sends one row. True when the server has it now (taken, or there
  // already); false when it refused, with its answer in refusal. Raises on
  // a transport failure.
  bool sendRow(TJClient& client, const TLogPass& info, const TLogRecord& r, QString& refusal);
  void forget(quint32 no);
  void reloadFromDisk(QString& marker, bool uploading);
  // Writes lsln for what was sent (and, with withLost, for the numbers of
  // events lost in an earlier run), then removes their files. When lsln
  // cannot be written the files stay until it can, and nothing raises.
  void settle(std::vector<quint32>& sent, QString& marker, bool withLost = true);
  // Tells of events that ended with an earlier run before their files could
  // be written, each once, in one information event.
  void announceLost();
  void waitForWork();
  // Events wait to go out: in memory, on disk, or on their way there.
  bool newEventsWait() const;
  // Waits (a while at most) until what was added is on the disk.
  void waitForDisk();
  // Counts a server's refusal of r at the head of the queue; once the policy
  // says so, the record is set aside into "Log/refused/" and true is returned.
  bool refused(const TLogRecord& r, const QString& message);
  void retrySetAside(TJClient& client, const TLogPass& info, QString& marker);
  void retryOne(TJClient& client, const TLogPass& info, const QString& item);
  // Set aside in memory: given a file in "refused" once one can be written.
  void keepSetAsideOnDisk();
  // lsln := newest, unless it holds a later number already.
  void writeLastSent(quint32 newest);

  TLogThreadContext ctx_;
  TQueueFolder folder_;
  TEventNumbering numbering_;
  TLedgerJournal journal_;

  mutable std::mutex cs;
  std::condition_variable wake_;
  std::map<quint32, TLogRecord> records;  // by number, so a reloaded event is never queued twice
  // Numbers whose files wait on disk and are not in records, oldest first.
  // Kept between passes, so a long queue is listed once rather than once per
  // batch; what does not fit in memory is appended, and the folder is
  // listed again only when this runs empty.
  std::deque<quint32> waiting_;
  // Added and not yet on the disk: the disk thread's next batch.
  std::vector<TLogRecord> pending_;
  // Sales the journal refused, by first number: the disk thread counts them
  // once their records are written.
  std::vector<std::pair<quint32, QStringList>> uncounted_;
  bool closed_ = false;  // stopped: nothing more is taken
  std::atomic<quint64> lastPayment_{0};
  bool writePosted_ = false;
  // Numbers added and not in the queue yet: nothing from the oldest on is
  // uploaded.
  std::set<quint32> inFlight_;
  // Records in records whose files could not be written yet; each has an
  // empty file under its number in the queue folder.
  std::set<quint32> unsaved_;
  // Records set aside whose files could not be written, by number. They are
  // retried with those in "Log/refused/" and written there when they can be.
  std::map<quint32, TLogRecord> setAsideInMemory_;
  // Sent, with files that stay until lsln holds their numbers.
  std::set<quint32> unsettled_;
  // Numbers held by empty files of an earlier run: events that never got
  // their files. Once told of, folded into lsln, then their files go.
  std::set<quint32> lost_;
  std::set<quint32> lostAnnounced_;

  quint32 journalHighest_ = 0;  // the highest number the journal named at the start
  // The disk thread's own.
  QString floorFailure_;        // the floor's failure last logged
  QStringList countersOnDisk_;  // what the counters file holds
  QString countersFailure_;     // its write's failure last told
  bool diskFailing_ = false;    // the last write failed, and none went whole since
  // The worker's own.
  QString checkRefusal_;   // the back office's answer last refused
  QString settleFailure_;  // the lsln failure last logged
  quint32 last_sent_ = 0;  // what lsln holds
  QString prev_eva_error_codes = QStringLiteral("-");
  bool cleared_event_queued_ = false;  // event 52 already queued for the current clear state
  QString marker_;                     // the step reached; kept between passes for the log line
  TSetAsidePolicy setAside_;

  std::atomic<bool> immediate_checking{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> forsaken_{false};
  TClientInterrupt stop_;

  // Adds the time a scope takes to one figure of the drain statistics.
  class Timed {
   public:
    Timed(std::mutex& m, qint64& us);
    ~Timed();
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

   private:
    std::mutex& m_;
    qint64& us_;
    qint64 startNs_;
  };
  mutable std::mutex statsMutex_;
  TLogDrainStats stats_;
  std::thread worker_;
  // Last: its jobs use the fields above, so it ends (running what is left) first.
  plat::SyncQueue disk_;
};
