// The event queue and its disk: restore, adding, the disk thread's batches.
// The worker's side is in LogUpload.cpp.

#include "kiosk/ledger/LogThread.h"

#include <unistd.h>

#include <QFile>
#include <algorithm>

#include "kiosk/ledger/Counters.h"
#include "platform/Exception.h"

namespace {

QString roubles(qint64 kop) {
  return QStringLiteral("%1,%2 ₽").arg(kop / 100).arg(kop % 100, 2, 10, QLatin1Char('0'));
}

}  // namespace

TLogThread::TLogThread(TLogThreadContext context)
    : ctx_(std::move(context)),
      folder_(ctx_.dataFolder),
      numbering_(ctx_.dataFolder),
      journal_(ctx_.dataFolder) {
  restore();
}

TLogThread::~TLogThread() {
  stop();
}

void TLogThread::logLine(const QString& text) const {
  if (!ctx_.log) return;
  try {
    ctx_.log(QStringLiteral("TLogThread: ") + text);
  } catch (...) {
  }
}

void TLogThread::logRecoveryLine(const QString& text) const {
  if (!ctx_.logRecovery) return logLine(text);
  try {
    ctx_.logRecovery(QStringLiteral("TLogThread: ") + text);
  } catch (...) {
  }
}

// --- the start ----------------------------------------------------------------

void TLogThread::restore() {
  numbering_.load(folder_.dir());
  folder_.prepare();
  last_sent_ = folder_.lastSent();
  {
    const auto bytes = countersFileBytes(ctx_.dataFolder);
    countersOnDisk_ = bytes ? counterLinesOf(*bytes) : QStringList();
    journal_.setCounters(countersOnDisk_);
  }
  const std::vector<TNotice> notices = replayJournal();
  bool left = countersOnDisk_ != journal_.counters() || !notices.empty();
  {
    std::lock_guard lock(cs);
    left = left || !unsaved_.empty();
  }
  journal_.keepRoom();
  std::vector<quint32> queue;
  {
    Timed timed(statsMutex_, stats_.listUs);
    queue = folder_.list([this](const QString& s) { logLine(s); });
    std::lock_guard lock(statsMutex_);
    ++stats_.listings;
  }
  // A number is never given out twice: not after an upload (lsln), not while
  // its file waits or after it was set aside, and not when nothing of it
  // reached the disk but the floor.
  const quint32 highest = std::max({last_sent_, folder_.highestName(), journalHighest_});
  if (const QString failure = numbering_.restore(highest); !failure.isEmpty()) logLine(failure);
  {
    std::lock_guard lock(cs);
    waiting_.assign(queue.begin(), queue.end());
  }
  loadWaiting();
  for (const TNotice& notice : notices) {
    logLine(notice.text);
    try {
      write({TLogRecord::create(evInformation, notice.text, {}, {}, {}, {}, {}, {}, {}, {}, {})},
            nullptr, notice.closes);
    } catch (const std::exception& e) {
      logLine(exceptionMessage(e));
    }
  }
  // What the start could not write back is the disk thread's, as if this
  // run had added it; the journal goes once all of it is on the disk.
  if (left) disk_.post([this] { writePending(); });
}

std::vector<TLogThread::TNotice> TLogThread::replayJournal() {
  const TJournalReplay j = TLedgerJournal::read(ctx_.dataFolder);
  QStringList before = countersOnDisk_;
  const std::optional<quint32> markBefore = takeCountedMark(before);
  // A file that lacks no sale stands as it is; the line naming its last
  // sale comes with the next sale's write.
  if (!j.found) countersOnDisk_ = journal_.counters();
  if (!j.found) return {};
  std::vector<TLogRecord> missing;
  for (const TLogRecord& r : j.events) {
    journalHighest_ = std::max(journalHighest_, r.no);
    const bool twice = std::any_of(missing.begin(), missing.end(),
                                   [&](const TLogRecord& m) { return m.no == r.no; });
    if (!twice && !folder_.holdsWhole(r.no)) missing.push_back(r);
  }
  bool durable = true;
  if (!missing.empty()) {
    const TQueueFolder::TWritten w = folder_.write(missing);
    durable = w.durable;
    for (const QString& f : w.failures) logLine(f);
    logLine(QStringLiteral("%1 событий из журнала поставлены в очередь").arg(missing.size()));
    // One the disk does not take is sent from memory, as a running kiosk
    // sends it, and its file written once the disk takes it.
    std::lock_guard lock(cs);
    for (size_t i = 0; i < missing.size(); ++i) {
      if (w.written[i]) continue;
      records.emplace(missing[i].no, missing[i]);
      unsaved_.insert(missing[i].no);
      immediate_checking = true;
    }
  }
  const TCountedFile counted = addMissingSales(countersOnDisk_, j.counts);
  journal_.setCounters(counted.lines + QStringList{countedMark(counted.lines, counted.lastSale)});
  if (counted.added == 0) {
    countersOnDisk_ = journal_.counters();
  } else {
    try {
      const QStringList lines = journal_.counters();
      saveCounterLines(ctx_.dataFolder, lines);
      countersOnDisk_ = lines;
      logLine(QStringLiteral("счётчики %1 продаж из журнала записаны").arg(counted.added));
    } catch (const Exception& e) {
      // Counted in memory all the same: the disk thread writes the file.
      logLine(e.message());
    }
  }
  const std::vector<TNotice> notices = replayNotices(j, counted, markBefore);
  // It goes now when all it holds is on the disk; otherwise the disk thread
  // releases it once it wrote what is left (the notices among it).
  journal_.takeOverEarlierRun();
  bool done = durable && notices.empty() && countersOnDisk_ == journal_.counters();
  {
    std::lock_guard lock(cs);
    done = done && unsaved_.empty();
  }
  if (done) journal_.release(journal_.mark());
  return notices;
}

std::vector<TLogThread::TNotice> TLogThread::replayNotices(const TJournalReplay& j,
                                                           const TCountedFile& counted,
                                                           std::optional<quint32> markBefore) {
  std::vector<TNotice> notices;
  auto text = [](const QString& time, std::optional<qint64> kop) {
    return QStringLiteral("время %1, сумма %2")
        .arg(time.isEmpty() ? QStringLiteral("неизвестно") : time,
             kop ? roubles(*kop) : QStringLiteral("неизвестна"));
  };
  QList<QByteArray> damagedLines(j.unreadable.begin(), j.unreadable.end());
  for (const TJournalReplay::TDamagedSale& s : j.damagedSales) {
    // Counted already when the counters file says it counts its first unit.
    if (s.first && markBefore && *s.first <= *markBefore) {
      damagedLines << s.key;
      continue;
    }
    notices.push_back({QStringLiteral("Продажа из журнала не прочитана (запись повреждена): %1; "
                                      "её проданные единицы не учтены в счётчиках")
                           .arg(text(s.time, s.kop)),
                       {s.key}});
  }
  for (const TCountStep& s : counted.unplaced) {
    if (j.closed.count(saleClosingKey(s.first))) continue;
    notices.push_back(
        {QStringLiteral("Продажа из журнала не сопоставлена со счётчиками (файл счётчиков "
                        "записан без журнала или изменён): %1; проверьте, учтены ли её "
                        "проданные единицы")
             .arg(text(s.time, saleKopOf(s.delta))),
         {saleClosingKey(s.first)}});
  }
  std::vector<quint32> lost;
  QList<QByteArray> lostKeys;
  for (quint32 no : j.damagedEvents) {
    journalHighest_ = std::max(journalHighest_, no);
    if (folder_.holdsWhole(no)) continue;
    lost.push_back(no);
    lostKeys << eventClosingKey(no);
  }
  if (!lost.empty())
    notices.push_back({QStringLiteral("События № %1 из журнала не прочитаны (записи повреждены) "
                                      "и не отправлены")
                           .arg(eventNumberRanges(lost)),
                       lostKeys});
  for (const TJournalReplay::TOpenPayment& p : j.openPayments)
    notices.push_back(
        {QStringLiteral("Оплата начата и не завершена (программа прервалась): "
                        "способ оплаты %1, сумма %2, время %3; сверьте с отчётом "
                        "банка")
             .arg(p.damaged ? QStringLiteral("неизвестен (запись повреждена)") : p.method,
                  roubles(p.kop), p.time),
         {p.key}});
  if (!damagedLines.isEmpty())
    notices.push_back(
        {QStringLiteral("В журнале продаж и событий повреждено строк: %1").arg(damagedLines.size()),
         damagedLines});
  return notices;
}

// --- adding -------------------------------------------------------------------

void TLogThread::add(int event_id, const QString& descr) {
  add(event_id, descr, {}, {}, {}, {}, {}, {}, {}, {}, {});
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell,
                     const QVariant& nomenclature_id) {
  add(event_id, descr, creditSource_id, amount, cell, nomenclature_id, {}, {}, {}, {}, {});
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
                     const QVariant& cardProject_id, const QVariant& card_no) {
  add(event_id, descr, creditSource_id, amount, cell, nomenclature_id, cardProject_id, card_no, {},
      {}, {});
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
                     const QVariant& cardProject_id, const QVariant& card_no,
                     const QVariant& loyaltySystem_id, const QVariant& loayalty_card_no,
                     const QVariant& discount) {
  try {
    write(
        {TLogRecord::create(event_id, descr, creditSource_id, amount, cell, nomenclature_id,
                            cardProject_id, card_no, loyaltySystem_id, loayalty_card_no, discount)},
        nullptr);
  } catch (const std::exception& e) {
    logLine(exceptionMessage(e));
  }
}

std::vector<quint32> TLogThread::recordSale(std::vector<TLogRecord> records,
                                            const QStringList& delta) {
  try {
    return write(std::move(records), delta.isEmpty() ? nullptr : &delta);
  } catch (const std::exception& e) {
    logLine(exceptionMessage(e));
    return {};
  }
}

quint64 TLogThread::paymentBegun(const QString& method, double roubles) {
  {
    std::lock_guard lock(cs);
    if (closed_) return 0;
  }
  // Unique across the runs a journal may span: the time, and a count within it.
  quint64 id = quint64(QDateTime::currentMSecsSinceEpoch()) * 1000;
  quint64 last = lastPayment_.load();
  do {
    id = std::max(id, last + 1);
  } while (!lastPayment_.compare_exchange_weak(last, id));
  const QString refusal =
      journal_.beginPayment(id, method, roundKop(roubles), QDateTime::currentDateTime());
  if (refusal.isEmpty()) return id;
  journal_.endPayment(id);
  logLine(QStringLiteral("след оплаты не записан: ") + refusal);
  return 0;
}

void TLogThread::paymentEnded(quint64 id) {
  if (id == 0) return;
  journal_.endPayment(id);
  // The journal may go now, unless more waits.
  bool post;
  {
    std::lock_guard lock(cs);
    post = !closed_ && !writePosted_;
    writePosted_ = writePosted_ || post;
  }
  if (post) disk_.post([this] { writePending(); });
}

std::vector<quint32> TLogThread::write(std::vector<TLogRecord> batch, const QStringList* delta,
                                       const QList<QByteArray>& closes) {
  std::vector<quint32> numbers;
  QStringList failures;
  bool post = false;
  {
    // Numbered and journaled in one step, so that the journal holds them in
    // number order and no other event is numbered between a sale's units.
    // One write to the journal, no sync.
    std::lock_guard lock(cs);
    // The ledger is its own gate: once stopped, the folder and its numbers
    // may be another copy's.
    for (const TLogRecord& r : closed_ ? batch : std::vector<TLogRecord>())
      failures << QStringLiteral("Событие %1 не поставлено в очередь, журнал событий закрыт: %2")
                      .arg(r.event_id)
                      .arg(r.descr);
    if (closed_) batch.clear();
    std::vector<TLogRecord> numbered;
    for (TLogRecord& r : batch) {
      const std::optional<quint32> no = numbering_.next();
      if (!no) {
        failures << QStringLiteral("номера событий исчерпаны, событие (код %1) не записано")
                        .arg(r.event_id);
        continue;
      }
      r.no = *no;
      numbers.push_back(*no);
      inFlight_.insert(*no);
      numbered.push_back(std::move(r));
    }
    if (!closed_) {
      if (const QString refusal = journal_.append(numbered, delta, closes); !refusal.isEmpty()) {
        failures << QStringLiteral("журнал не записан: ") + refusal;
        // Counted by the disk thread once its records are written.
        if (delta) uncounted_.emplace_back(numbered.empty() ? 0 : numbered.front().no, *delta);
      }
      for (TLogRecord& r : numbered) pending_.push_back(std::move(r));
      post = !writePosted_;
      writePosted_ = true;
    }
  }
  if (post) disk_.post([this] { writePending(); });
  for (const QString& failure : failures) logLine(failure);
  return numbers;
}

void TLogThread::writePending() {
  std::vector<TLogRecord> batch;
  std::vector<std::pair<quint32, QStringList>> uncounted;
  size_t fresh;
  quint64 mark;
  {
    std::lock_guard lock(cs);
    batch.swap(pending_);
    uncounted.swap(uncounted_);
    writePosted_ = false;
    mark = journal_.mark();
    fresh = batch.size();
    // Those whose files the disk did not take before: written again.
    for (quint32 no : unsaved_)
      if (const auto it = records.find(no); it != records.end()) batch.push_back(it->second);
  }
  if (forsaken_) return;
  QStringList failures;
  if (numbering_.floorDue()) {
    const QString failure = numbering_.renewFloor();
    if (!failure.isEmpty() && failure != floorFailure_) failures << failure;
    floorFailure_ = failure;
  }
  // The proof first: the journal, then the files, then the counters.
  const bool journaled = journal_.sync();
  if (!journaled) failures << QStringLiteral("журнал не записан на диск");
  const TQueueFolder::TWritten w = folder_.write(batch);
  failures << w.failures;
  for (const auto& [first, delta] : uncounted) journal_.count(delta, first);
  const bool counted = writeCounters();

  std::vector<quint32> toHold;
  std::vector<quint32> stale;
  bool allWritten = true;
  {
    std::lock_guard lock(cs);
    for (size_t i = 0; i < batch.size(); ++i) {
      const TLogRecord& r = batch[i];
      if (i < fresh) {
        inFlight_.erase(r.no);
        if (w.written[i]) {
          enter(r);
        } else {
          // Still sent while the program runs, and written when the disk
          // has room again; only an end of the program before that loses it.
          records.emplace(r.no, r);
          unsaved_.insert(r.no);
          toHold.push_back(r.no);
          immediate_checking = true;
        }
      } else if (w.written[i]) {
        // Sent or set aside meanwhile: its file would be sent again.
        if (!records.count(r.no) || !unsaved_.count(r.no)) stale.push_back(r.no);
        unsaved_.erase(r.no);
      }
      if (!w.written[i]) allWritten = false;
    }
  }
  wake_.notify_all();
  folder_.remove(stale);
  for (quint32 no : toHold)
    if (const QString held = folder_.holdNumber(no); !held.isEmpty()) failures << held;
  if (journaled && w.durable && allWritten && counted)
    journal_.release(mark);
  else
    journal_.keepRoom();  // for the journal to grow into, once the disk has room
  for (const QString& failure : failures) logLine(failure);
  // The failures' end is told as well: without it, the count of their last
  // repeats would read as the disk failing again.
  if (!failures.isEmpty() || !counted) {
    diskFailing_ = true;
  } else if (diskFailing_ && !batch.empty()) {
    diskFailing_ = false;
    logRecoveryLine(QStringLiteral("данные снова записываются на диск"));
  }
}

bool TLogThread::writeCounters() {
  const QStringList counters = journal_.counters();
  if (counters != countersOnDisk_) {
    try {
      saveCounterLines(ctx_.dataFolder, counters);
      countersOnDisk_ = counters;
      countersFailure_.clear();
    } catch (const Exception& e) {
      // The journal keeps the sales for the next write or the next start;
      // the back office hears of it as of any step after a payment.
      const QString text = QStringLiteral("Ошибка после оплаты (counters): ") + e.message();
      if (text != countersFailure_) {
        logLine(text);
        add(evInformation, text);
      }
      countersFailure_ = text;
    }
  }
  return countersOnDisk_ == counters;
}

void TLogThread::enter(const TLogRecord& r) {
  if (records.count(r.no)) return;
  if (int(records.size()) < kMaxRecords) {
    records.emplace(r.no, r);
    immediate_checking = true;
  } else if (std::find(waiting_.begin(), waiting_.end(), r.no) == waiting_.end()) {
    // In number order, so the oldest is loaded first.
    waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), r.no), r.no);
  }
}

void TLogThread::flush() {
  disk_.flush();
}

// --- lifecycle ----------------------------------------------------------------

void TLogThread::start() {
  if (worker_.joinable() || terminated_) return;
  worker_ = std::thread([this] { run(); });
}

void TLogThread::terminate() {
  terminated_ = true;
  stop_.interrupt();
  { std::lock_guard lock(cs); }
  wake_.notify_all();
}

void TLogThread::stop() {
  terminate();
  if (worker_.joinable()) worker_.join();
  {
    // Closed from here on: what is added later is refused, and a second
    // stop writes nothing (the lock may be another copy's by then).
    std::lock_guard lock(cs);
    if (closed_) return;
    closed_ = true;
  }
  if (forsaken_) return;
  // What was added is on the disk, and the disk may have room by now for
  // what waits in memory only; what was sent is settled.
  disk_.post([this] { writePending(); });
  disk_.flush();
  std::vector<quint32> none;
  QString marker;
  settle(none, marker, false);
  // The floor back to the last number given, so the next start goes on
  // without a gap; on a full disk the reserve stays, which is safe.
  numbering_.settle();
}

void TLogThread::forsakeDataFolder() {
  forsaken_ = true;
  {
    std::lock_guard lock(cs);
    closed_ = true;
  }
  terminate();
  if (worker_.joinable()) worker_.join();
}

// --- the queue in memory ----------------------------------------------------------

void TLogThread::loadWaiting() {
  Timed timed(statsMutex_, stats_.loadUs);
  // One file at a time under the lock, so add() waits for one read at most;
  // a file that can never load is moved aside after, without the lock.
  for (;;) {
    quint32 no;
    QString damage;
    {
      std::lock_guard lock(cs);
      if (int(records.size()) >= kMaxRecords || waiting_.empty()) return;
      no = waiting_.front();
      waiting_.pop_front();
      damage = loadInto(no);
    }
    if (damage.isEmpty()) continue;
    // Kept aside, never dropped in silence: the back office hears of it.
    const QString name = TLogRecord::fileNameOf(no);
    const bool moved = folder_.moveAside(name);
    if (!moved) logLine(QStringLiteral("cannot move %1 aside").arg(name));
    // The technician at the kiosk reads what the back office is told.
    const QString notice =
        QStringLiteral("Файл события № %1 не читается%2: %3")
            .arg(no)
            .arg(moved ? QStringLiteral(" и отложен в Log/bad") : QString(), damage);
    logLine(notice);
    add(evInformation, notice);
  }
}

QString TLogThread::loadInto(quint32 no) {
  if (records.count(no)) return {};
  // Sent already; its file goes once lsln can say so.
  if (unsettled_.count(no)) return {};
  QByteArray bytes;
  // Gone since the listing (uploaded meanwhile) or not readable now: try again later.
  if (!TQueueFolder::readWhole(folder_.pathOf(no), bytes)) return {};
  if (bytes.isEmpty()) {
    // A number held for an event whose file could not be written. One of
    // this run's numbers waits in memory; an earlier run's ended with the
    // program before its file could be written.
    if (no <= numbering_.restored()) lost_.insert(no);
    return {};
  }
  try {
    records.emplace(no, TLogRecord::fromFileBytes(TLogRecord::fileNameOf(no), bytes));
  } catch (const Exception& e) {
    return e.message();
  }
  return {};
}

quint32 TLogThread::recNo() const {
  return numbering_.last();
}

int TLogThread::queuedCount() const {
  std::lock_guard lock(cs);
  return int(records.size());
}

std::vector<TLogRecord> TLogThread::queued() const {
  std::lock_guard lock(cs);
  std::vector<TLogRecord> out;
  for (const auto& [no, r] : records) out.push_back(r);
  return out;
}

int TLogThread::waitingOnDiskCount() const {
  std::lock_guard lock(cs);
  return int(waiting_.size());
}

TLogDrainStats TLogThread::drainStats() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}
