#pragma once
// The event log: a persistent queue of the kiosk's business and equipment
// events, uploaded oldest first as rows of the back office's "tbTerminalLog",
// and the machine's error codes, sent whenever they change.
//
// Each event is one small text file in "Log/" under the data folder, named by
// its 10-digit sequence number; "lsln" holds the number of the last event
// uploaded. Any thread may add events; one worker thread uploads them through
// a back-office client of its own. Adding never waits for the disk: the
// event's file is written whole and renamed in at once, so it survives a
// crash of the program, and its syncs follow on the queue's disk thread
// (a flash card takes up to 200 ms a sync), where the files written close
// together share one sync of the folder. An event the server keeps refusing waits
// in "Log/refused/" and is sent again later (TSetAsidePolicy); one whose file
// cannot be written waits in memory for the same retries.
//
// A full disk loses no event while the program runs and gives no number out
// twice. An event whose file cannot be written is uploaded from memory and
// its file written once the disk has room; meanwhile an empty file under its
// number (which needs no data block) holds the number. When lsln cannot be
// written, the files of what was sent stay until it can, so the queue's
// newest name still tells a restart where numbering goes on. A disk with no
// free inode takes neither: the numbering's floor (TNumberFloor), written
// ahead while there was room, keeps the numbers then. An event that is in
// memory only when the program ends is lost; its number is not reused, and
// the next start reports it as an information event.
//
// Whatever the data folder lost (lsln and the queue gone with a restored
// backup or a new PC), the back office has seen every number uploaded: before
// the first upload of a run the worker asks it for this terminal's highest
// number, and when that lies above what the folder remembered, the numbers
// this run gave out move above it before any of them goes out.

#include <QDateTime>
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

#include "kiosk/main/ClientInterrupt.h"
#include "kiosk/ledger/EventSink.h"
#include "kiosk/ledger/NumberFloor.h"
#include "kiosk/ledger/SetAsidePolicy.h"
#include "platform/SyncQueue.h"

class TJClient;
class TSaleLedger;

// Event kinds the kiosk queues.
enum TEventId : int {
  evInformation = 1,
  evProgramStarted = 32,
  evProgramStopped = 33,
  evUserAction = 42,
  evUnitSold = 46,  // one event per unit, with its payment source
  evPaymentError = 47,
  evEquipmentError = 51,
  evEquipmentErrorsCleared = 52,
  evBarcodeNotFound = 201,
};

// Payment sources of a sale event.
enum TCreditSource : int {
  csCard = 2,
  csIdentityCard = 4,
  csSBP = 7,
  csYandexBadge = 8,
};

// One queued event. The optional values are null QVariants when absent.
struct TLogRecord {
  quint32 no = 0;
  QDateTime dt;  // local time, whole seconds (what the file keeps)
  int event_id = 0;
  QString descr;
  QVariant creditSource_id;   // int
  QVariant amount;            // double, roubles
  QVariant cell;              // int
  QVariant nomenclature_id;   // int
  QVariant cardProject_id;    // int
  QVariant card_no;           // text
  QVariant loyaltySystem_id;  // int
  QVariant loayalty_card_no;  // text
  QVariant discount;          // double, roubles

  // The file's text: 12 lines, CR LF, in windows-1251, or in UTF-8 behind its
  // byte-order mark when windows-1251 lacks a character of the record. Older
  // files of 11 lines (no discount) still load.
  QByteArray toFileBytes() const;
  // Parses a record file. Raises EConvertError when the name is not a record
  // number or a line does not hold what its position requires.
  static TLogRecord fromFileBytes(const QString& fileName, const QByteArray& bytes);
  // Writes the record's file into the queue folder in one rename, so no
  // reader ever sees half of it, and syncs it and the folder. Raises
  // EFileError.
  void saveToFile(const QString& logDir) const;
  // The file name of a number: 10 digits, zero-padded.
  static QString fileNameOf(quint32 no);
};

// What the coffee-machine supervision knows, for the error codes of a kiosk
// that drives its own coffee machine.
struct TCarimaliEvaState {
  qint64 msSinceStart = 0;
  qint64 msSinceLastExchange = 0;
  bool noWater = false;
  bool noCoffee = false;
  bool trayFull = false;
  int bunkerErrorCode = 0;
};

// The machine's error flags, as the main form keeps them.
struct TVmState {
  bool no_pos_terminal = false;
  bool no_coffee_vm = false;   // the payment module's machine does not answer
  int coffee_vm_err_code = 0;  // the payment module's error code

  // The error-code text sent to the back office ("ZM1\rZM3_5"); empty when all
  // is well. carimali is null unless the kiosk drives a coffee machine itself.
  QString getEvaErrorCodes(const TCarimaliEvaState* carimali = nullptr) const;
};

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

  // Restores the queue from disk; the worker does not run until start().
  explicit TLogThread(TLogThreadContext context);
  // Stops the worker and waits for it (at most the exchange in flight).
  ~TLogThread() override;
  TLogThread(const TLogThread&) = delete;
  TLogThread& operator=(const TLogThread&) = delete;

  void start();
  bool started() const { return worker_.joinable(); }
  // Asks the worker to end without waiting: it refuses hand-overs from then
  // on and an exchange in flight is broken off.
  void terminate();
  // Asks the worker to end and waits for it. Events added afterwards still
  // land on disk and go out with the next run.
  void stop();
  // The data folder at its path is no longer the one this program locked (it
  // was replaced or removed under it): the worker ends, and nothing more is
  // written there, neither now nor at stop(), since another copy may own it.
  void forsakeDataFolder();

  // Queue an event from any thread. Never raises; an event whose file cannot
  // be written is kept in memory (beyond kMaxRecords if need be) and still
  // uploaded, and its number stays used.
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

  // Queues several events as one step, for the unit events of one sale,
  // without waiting for the disk. Without commit they are queued as add
  // queues them, one after another. The records are numbered, with no other
  // event numbered between them, and commit runs with their numbers on the
  // calling thread, under the queue's lock: there the caller writes, whole
  // but unsynced, what proves the step after a crash (the sale journal,
  // which holds the records). The rest runs on the queue's disk thread, in
  // this order: durable (the caller's own syncs: the proof first), then the
  // records' files, each written and synced, all renamed in and the queue
  // folder synced once; only then do they enter the queue. Until then no
  // event numbered after them is uploaded, so lsln never passes a number
  // whose file is still to come. Never raises: a failed commit is logged,
  // and a record whose file cannot be written is still uploaded while the
  // program runs, as with add. Commit must not add events. Returns the
  // numbers given out.
  std::vector<quint32> addAll(std::vector<TLogRecord> records,
                              const std::function<void(const std::vector<quint32>&)>& commit,
                              std::function<void()> durable = {});
  // Waits until what was queued before is on the disk, the files of a step
  // of addAll entered included. Not on a thread that must not wait.
  void flush();
  // The queue's disk thread: the syncs of what add and addAll wrote, and of
  // other files of the same steps (the counters), in the order posted.
  plat::SyncQueue& diskThread() { return syncer_; }
  // What the sale journal of this data folder holds now (kiosk/SaleRecord).
  TSaleLedger& saleLedger() { return *saleLedger_; }
  // A record built as add builds it, without its number.
  static TLogRecord newRecord(int event_id, const QString& descr, const QVariant& creditSource_id,
                              const QVariant& amount, const QVariant& cell,
                              const QVariant& nomenclature_id, const QVariant& cardProject_id = {},
                              const QVariant& card_no = {}, const QVariant& loyaltySystem_id = {},
                              const QVariant& loayalty_card_no = {}, const QVariant& discount = {});
  // Staged files of these numbers that never entered the queue of the data
  // folder enter it now. For the start, before any TLogThread of the folder
  // exists: its restore drops staged files. Returns the numbers brought in.
  static std::vector<quint32> adoptStaged(const QString& dataFolder,
                                          const std::vector<quint32>& numbers);

  // The last number given out.
  quint32 recNo() const;
  // Events waiting in memory.
  int queuedCount() const;
  // Snapshot of the in-memory queue, oldest first.
  std::vector<TLogRecord> queued() const;
  // Events known to wait on disk and not yet loaded.
  int waitingOnDiskCount() const;
  TLogDrainStats drainStats() const;

  QString logDir() const { return log_dir; }
  QString dataFolder() const { return ctx_.dataFolder; }

  // One pass of the worker on the calling thread: the hand-over, the error
  // codes, the upload of the queue and the reload from disk. The worker runs
  // it in its loop; tests drive it directly.
  void runPass(TJClient& client);

 private:
  void restore();
  // The next event number. Under cs. Covered by the floor on disk whenever
  // the disk lets it be written.
  quint32 nextNumber();
  // Writes the floor ahead when its reserve runs short; a failure is logged
  // once. Worker; takes cs.
  void renewFloor();
  // Before the first upload of a run: the back office's highest number for
  // the terminal. Raises on a transport failure (asked again next pass).
  void checkNumbers(TJClient& client, const TLogPass& info);
  // Moves this run's numbers above highest, files and memory; line is what
  // to log. Under cs. False when a file could not be renamed yet.
  bool shiftNumbers(quint32 highest, QString& line);
  // Renames the files moving_ has left, highest first; false when one
  // failed. Under cs (or at restore).
  bool finishShift();
  void run();
  void pass(TJClient& client, QString& marker);
  // Uploads the batch, oldest first, adding to sent what the server took;
  // raises on a failure that ends the pass.
  void upload(TJClient& client, const TLogPass& info, const std::vector<TLogRecord>& batch,
              std::vector<quint32>& sent);
  void uploadRowByRow(TJClient& client, const TLogPass& info, const std::vector<TLogRecord>& batch,
                      std::vector<quint32>& sent);
  void forget(quint32 no);
  // Numbers the records and writes their files whole at once, unsynced.
  void addNow(std::vector<TLogRecord>& batch);
  // Puts a record file written by add on the disk, on the disk thread; the
  // files written meanwhile share the queue folder's sync.
  void syncLater(const QString& path, quint32 no);
  void syncWritten();
  // The worker waits (a while at most) until what was added is synced.
  void waitForSyncs();
  // On the disk thread: the files of a step of addAll, then the queue.
  void writeStep(const std::vector<TLogRecord>& batch);
  // A record whose file is in the queue folder joins the queue. Under cs.
  void enter(const TLogRecord& r);
  void loadWaiting();
  void reloadFromDisk(QString& marker, bool uploading);
  // Writes lsln for what was sent (and, with withLost, for the numbers of
  // events lost in an earlier run), then removes their files. When lsln
  // cannot be written the files stay until it can, and nothing raises.
  void settle(std::vector<quint32>& sent, QString& marker, bool withLost = true);
  // Keeps a record whose file could not be written in memory, uploaded
  // like the rest, and holds its number on disk. Under cs. Returns the
  // failure to log when not even the number could be held.
  QString keepUnsaved(const TLogRecord& r);
  // Writes the files of records that wait in memory only, oldest first,
  // until the disk refuses again.
  void saveUnsaved();
  // Tells of events that ended with an earlier run before their files could
  // be written, each once, in one information event.
  void announceLost();
  void waitForWork();
  bool loadInto(const QString& name);  // under cs
  void moveAside(const QString& name);
  // The record names of the queue folder, oldest first; other plain files
  // are set aside, since they can never be loaded. Names a move has still
  // to rename are left out.
  std::vector<quint32> listQueue(const TNumberShift& moving);
  // Counts a server's refusal of r at the head of the queue; once the policy
  // says so, the record is set aside into "Log/refused/" and true is returned.
  bool refused(const TLogRecord& r, const QString& message);
  // Sends one row. True when the server has it now (taken, or there
  // already); false when it refused, with its answer in refusal. Raises on
  // a transport failure.
  bool sendRow(TJClient& client, const TLogPass& info, const TLogRecord& r, QString& refusal);
  // Sends the records set aside again, oldest first; what the server takes
  // goes. A round stops when new events wait or its time in the pass is up,
  // and goes on in the next pass. Raises on a transport failure; the round
  // then goes on with the record it failed on.
  void retrySetAside(TJClient& client, const TLogPass& info, QString& marker);
  // One record of a round, by its file name in dir or, when it lives in
  // memory, by its number's name.
  void retryOne(TJClient& client, const TLogPass& info, const QString& dir, const QString& item);
  // Writes r's file into dir, the folder of records set aside. Under cs.
  bool writeSetAside(const TLogRecord& r, const QString& dir);
  // Set aside in memory: given a file in dir once one can be written.
  void keepSetAsideOnDisk(const QString& dir);
  // lsln := newest, unless it holds a later number already.
  void writeLastSent(quint32 newest);
  void logLine(const QString& text) const;

  TLogThreadContext ctx_;
  const QString log_dir;
  const QString last_sent_rec_no_file_name;

  mutable std::mutex cs;
  std::condition_variable wake_;
  quint32 rec_no = 0;
  std::map<quint32, TLogRecord> records;  // by number, so a reloaded event is never queued twice
  // Numbers whose files wait on disk and are not in records, oldest first.
  // Kept between passes, so a long queue is listed once rather than once per
  // batch; add() appends what does not fit in memory, and the folder is
  // listed again only when this runs empty.
  std::deque<quint32> waiting_;
  // Records set aside whose files could not be written, by number. They are
  // retried with those in "Log/refused/" and written there when they can be.
  std::map<quint32, TLogRecord> setAsideInMemory_;
  // Records in records whose files could not be written yet; each has an
  // empty file under its number in the queue folder.
  std::set<quint32> unsaved_;
  // Sent, with files that stay until lsln holds their numbers.
  std::set<quint32> unsettled_;
  // Numbers held by empty files of an earlier run: events that never got
  // their files. Once told of, folded into lsln, then their files go.
  std::set<quint32> lost_;
  std::set<quint32> lostAnnounced_;
  quint32 restoredRecNo_ = 0;  // the last number of earlier runs
  TNumberFloor floor_;
  // A move of this run's numbers whose files are not all renamed; under cs.
  TNumberShift moving_;
  bool floorRefused_ = false;    // the last write of the floor failed; under cs
  QString floorFailure_;         // the floor's failure last logged; worker only
  bool numbersChecked_ = false;  // the back office's highest number is known; worker only
  QString settleFailure_;        // the lsln failure last logged; worker only

  std::atomic<bool> immediate_checking{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> forsaken_{false};
  TClientInterrupt stop_;
  quint32 last_sent_ = 0;  // what lsln holds
  QString prev_eva_error_codes = QStringLiteral("-");
  bool cleared_event_queued_ = false;  // event 52 already queued for the current clear state
  QString marker_;                     // the step reached; kept between passes for the log line
  TSetAsidePolicy setAside_;           // worker only

  // Numbers whose files are not on the disk yet (add) or not in the queue
  // yet (addAll): nothing from the oldest on is uploaded. Under cs.
  std::set<quint32> inFlight_;
  std::mutex syncMutex_;
  std::vector<std::pair<QString, quint32>> unsynced_;  // written by add, not yet synced
  bool syncPosted_ = false;

  mutable std::mutex statsMutex_;
  TLogDrainStats stats_;
  std::thread worker_;
  std::unique_ptr<TSaleLedger> saleLedger_;
  // Last: its jobs use the fields above, so it ends (running what is left) first.
  plat::SyncQueue syncer_;
};
