// The event log's worker: each pass hands over with the main thread, sends
// the error codes, checks the numbering against the back office once, then
// uploads the queue oldest first, batch after batch, and settles lsln.

#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <chrono>

#include "backoffice/JClient.h"
#include "backoffice/KernelAPI.h"
#include "backoffice/SqlLiteral.h"
#include "kiosk/ledger/LogThread.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

constexpr int kTimeoutS = 30;  // every record write
constexpr int kVmStateTimeoutS = 180;
constexpr qint64 kPassIntervalMs = 60'000;

// The information event of a record set aside starts so; such a notice that
// is refused in turn is not announced again.
const char* const kRefusedNotice = "Событие не принято сервером";

const char* const kTerminalLogFields =
    "id,vm_id,terminal_id,event_dt,event_id,event_no,event_descr,creditSource_id,amount,cell,"
    "nomenclature_id,cardProject_id,card_no,loyaltySystem_id,loayalty_card_no,discount";

// The server's answer to a second row with the same terminal and number.
bool isDuplicateMessage(const QString& message) {
  return message.contains(QLatin1String("UNTBTERMINALLOG")) ||
         message.contains(QString::fromUtf8("уже содержит запись"));
}

WireValue wireOf(const QVariant& v) {
  if (v.isNull() || !v.isValid()) return WireValue::null();
  return WireValue::fromQVariant(v);
}

bool isKnownId(const QVariant& v) {
  bool ok = false;
  return !v.isNull() && v.toLongLong(&ok) > 0 && ok;
}

// The row of "tbTerminalLog" for a record, without the generated id, under
// the number the back office knows it by.
TVariantArray rowValues(const TLogPass& info, const TLogRecord& r, quint32 no) {
  return {WireValue(info.vm_id.toInt()),
          WireValue(info.terminal_id.toInt()),
          WireValue::dateTime(r.dt),
          WireValue(r.event_id),
          WireValue::longWord(no),
          WireValue(r.descr),
          wireOf(r.creditSource_id),
          wireOf(r.amount),
          wireOf(r.cell),
          wireOf(r.nomenclature_id),
          wireOf(r.cardProject_id),
          wireOf(r.card_no),
          wireOf(r.loyaltySystem_id),
          wireOf(r.loayalty_card_no),
          wireOf(r.discount)};
}

}  // namespace

namespace {

qint64 nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TLogThread::Timed::Timed(std::mutex& m, qint64& us) : m_(m), us_(us), startNs_(nowNs()) {}

TLogThread::Timed::~Timed() {
  const qint64 us = (nowNs() - startNs_) / 1000;
  std::lock_guard lock(m_);
  us_ += us;
}

void TLogThread::run() {
  auto client = std::make_unique<TJClient>();
  TClientInterrupt::Scope interruptible(stop_, client.get());
  while (!terminated_) {
    runPass(*client);
    if (terminated_) break;
    waitForWork();
  }
}

void TLogThread::runPass(TJClient& client) {
  pass(client, marker_);
}

void TLogThread::pass(TJClient& client, QString& marker) {
  // Cleared before the hand-over, so an event added from here on always
  // earns the next pass instead of being lost between the two.
  immediate_checking = false;
  {
    std::lock_guard lock(statsMutex_);
    ++stats_.passes;
  }
  TLogPass info;
  if (ctx_.synchronize) {
    Timed timed(statsMutex_, stats_.handOverUs);
    const bool ran = plat::runOnMain([&] { ctx_.synchronize(client, info); }, &terminated_);
    if (!ran) return;
  }
  if (!info.evaErrorCodes.isEmpty()) cleared_event_queued_ = false;
  announceLost();
  {
    // What waits in memory only is written once the disk has room again.
    std::lock_guard lock(cs);
    if (!unsaved_.empty() && !writePosted_) {
      writePosted_ = true;
      disk_.post([this] { writePending(); });
    }
  }
  // Rows and codes belong to a machine: until the ids are known nothing goes
  // out, and nothing is lost, since the records wait on disk.
  const bool idsKnown = isKnownId(info.vm_id) && isKnownId(info.terminal_id);
  std::vector<quint32> sent;  // uploaded; lsln and their files not yet updated
  try {
    if (isKnownId(info.vm_id) && info.evaErrorCodes != prev_eva_error_codes) {
      if (info.evaErrorCodes.isEmpty() && !cleared_event_queued_) {
        add(evEquipmentErrorsCleared, QString());
        cleared_event_queued_ = true;
      }
      TKernelAPI(&client).vekta_vm_state(info.vm_id.toInt(), info.evaErrorCodes, kVmStateTimeoutS);
      prev_eva_error_codes = info.evaErrorCodes;
    }

    // Before anything goes out: a number the server has seen already would
    // lose its event as a duplicate.
    bool uploading = false;
    if (idsKnown) {
      marker = QStringLiteral("0");
      uploading = checkNumbers(client, info);
    }
    settle(sent, marker);
    marker = QStringLiteral("1");
    // A long queue goes batch after batch within one pass, each batch loaded
    // from the files known to wait, so the hand-over and the folder's
    // listing are paid once rather than once per batch.
    const qint64 sliceEnd = plat::clock().nowMs() + kDrainSliceMs;
    qint64 nextSettle = plat::clock().nowMs() + kSettleIntervalMs;
    while (uploading && !terminated_) {
      // What was added a moment ago (this pass's own notices too) goes
      // once it is on the disk.
      waitForDisk();
      marker = QStringLiteral("11");
      loadWaiting();
      marker = QStringLiteral("2");
      std::vector<TLogRecord> batch;
      {
        std::lock_guard lock(cs);
        batch.reserve(std::min<size_t>(records.size(), kMaxBatch));
        // Nothing numbered after an event still on its way to the disk goes
        // first: lsln must not pass a number that a restart still needs.
        const quint32 barrier = inFlight_.empty() ? 0xFFFFFFFFu : *inFlight_.begin();
        for (const auto& [no, r] : records) {
          if (no >= barrier || int(batch.size()) >= kMaxBatch) break;
          batch.push_back(r);
        }
      }
      if (batch.empty()) break;
      marker = QStringLiteral("3");
      upload(client, info, batch, sent);
      // lsln costs two disk syncs (its file and its folder), so a long
      // queue writes it once per interval rather than once per batch; the
      // pass ends with it. What a crash catches unsettled is sent again,
      // and the server absorbs it.
      if (plat::clock().nowMs() >= nextSettle) {
        settle(sent, marker);
        nextSettle = plat::clock().nowMs() + kSettleIntervalMs;
      }
      if (plat::clock().nowMs() >= sliceEnd) {
        if (queuedCount() > 0 || waitingOnDiskCount() > 0) immediate_checking = true;
        break;
      }
    }
    settle(sent, marker);
    reloadFromDisk(marker, uploading);
    // What was set aside goes again once nothing else waits, so it never
    // holds back the queue.
    if (uploading && !terminated_ && !newEventsWait() && setAside_.retryDue())
      retrySetAside(client, info, marker);
  } catch (const std::exception& e) {
    logLine(exceptionMessage(e) + QStringLiteral(" (") + marker + QStringLiteral(")"));
    // What went out before the failure is done with all the same.
    QString settleMarker;
    try {
      settle(sent, settleMarker);
    } catch (const std::exception& e2) {
      logLine(exceptionMessage(e2) + QStringLiteral(" (") + settleMarker + QStringLiteral(")"));
    }
  }
}

bool TLogThread::checkNumbers(TJClient& client, const TLogPass& info) {
  if (numbering_.checked()) return true;
  // Said once for each answer; the question is asked again every pass.
  auto hold = [this](const QString& why) {
    if (why != checkRefusal_) {
      logLine(why);
      add(evInformation, QStringLiteral("Номера событий: ") + why);
    }
    checkRefusal_ = why;
    return false;
  };
  const QString lost = numbering_.offsetsLost();
  WireValue highest;
  try {
    highest = client.selectValue(
        QStringLiteral("select max(event_no) from tbTerminalLog where terminal_id = %1")
            .arg(SqlLiteral::largeInteger(info.terminal_id.toString())),
        kTimeoutS);
  } catch (const EServerError& e) {
    // A back office that does not let the kiosk read its log: the numbers
    // kept here stand alone, as before, unless their offsets are lost, when
    // no number is known to be free.
    if (!lost.isEmpty())
      return hold(lost + QStringLiteral(": под какими номерами события уходили на сервер, "
                                        "неизвестно, а сервер не называет наибольший номер "
                                        "события терминала (%1); события не отправляются")
                             .arg(e.message()));
    numbering_.skipCheck();
    logLine(e.message() + QStringLiteral(" (0)"));
    return true;
  }
  const TEventNumbering::TCheck c = numbering_.takeHighest(highest, oldestUnsent());
  if (!c.line.isEmpty()) logLine(c.line);
  if (c.tell) add(evInformation, QStringLiteral("Номера событий: ") + c.line);
  if (!c.taken) return hold(c.refusal);
  checkRefusal_.clear();
  return true;
}

quint32 TLogThread::oldestUnsent() const {
  const quint32 restored = numbering_.restored();
  quint32 oldest = restored == TEventNumbering::kTop ? restored : restored + 1;
  for (const QString& item : TSetAsidePolicy::files(folder_.refusedDir()))
    if (const QString name = TSetAsidePolicy::originalName(item); TLogRecord::isFileName(name))
      oldest = std::min(oldest, name.toUInt());
  std::lock_guard lock(cs);
  for (quint32 no : waiting_) oldest = std::min(oldest, no);
  if (!records.empty()) oldest = std::min(oldest, records.begin()->first);
  if (!unsettled_.empty()) oldest = std::min(oldest, *unsettled_.begin());
  if (!setAsideInMemory_.empty()) oldest = std::min(oldest, setAsideInMemory_.begin()->first);
  return oldest;
}

void TLogThread::forget(quint32 no) {
  std::lock_guard lock(cs);
  records.erase(no);
}

bool TLogThread::sendRow(TJClient& client, const TLogPass& info, const TLogRecord& r,
                         QString& refusal) {
  const std::optional<quint32> no = numbering_.wire(r.no);
  if (!no)
    throw EFileError(
        QStringLiteral("номер события %1 со сдвигом не помещается в 32 бита").arg(r.no));
  try {
    Timed timed(statsMutex_, stats_.uploadUs);
    client.insertRec(QStringLiteral("tbTerminalLog"), QLatin1String(kTerminalLogFields),
                     WireValue(rowValues(info, r, *no)), kTimeoutS);
  } catch (const EServerError& e) {
    if (isDuplicateMessage(e.message())) return true;
    // Only the server's own answer counts against the record; a transport
    // failure says nothing about it.
    refusal = e.message();
    return false;
  } catch (const Exception& e) {
    if (!isDuplicateMessage(e.message())) throw;
  }
  return true;
}

void TLogThread::upload(TJClient& client, const TLogPass& info,
                        const std::vector<TLogRecord>& batch, std::vector<quint32>& sent) {
  if (batch.size() == 1) return uploadRowByRow(client, info, batch, sent);
  std::vector<TVariantArray> rows;
  for (const TLogRecord& r : batch) {
    const std::optional<quint32> no = numbering_.wire(r.no);
    if (!no) return uploadRowByRow(client, info, batch, sent);
    rows.push_back(rowValues(info, r, *no));
  }
  try {
    Timed timed(statsMutex_, stats_.uploadUs);
    client.batchInsertStart(QStringLiteral("tbTerminalLog"), QLatin1String(kTerminalLogFields));
    for (TVariantArray& row : rows) client.batchInsertAdd(WireValue(std::move(row)));
    client.batchInsertApply(kTimeoutS);
  } catch (const EServerError&) {
    // The server refuses the whole request for one row it will not take and
    // does not say which, and may have stored the rows before it. Row by row,
    // a row already there counts as sent and a refusal counts against its
    // own record only.
    {
      std::lock_guard lock(statsMutex_);
      ++stats_.rowByRow;
    }
    return uploadRowByRow(client, info, batch, sent);
  }
  for (const TLogRecord& r : batch) {
    sent.push_back(r.no);
    forget(r.no);
  }
  std::lock_guard lock(statsMutex_);
  ++stats_.batches;
  stats_.rows += qint64(batch.size());
}

void TLogThread::uploadRowByRow(TJClient& client, const TLogPass& info,
                                const std::vector<TLogRecord>& batch, std::vector<quint32>& sent) {
  for (const TLogRecord& r : batch) {
    if (terminated_) return;
    QString refusal;
    if (!sendRow(client, info, r, refusal)) {
      // It stays first in line until the policy lets it go; the rows
      // behind it wait for the next pass.
      if (!refused(r, refusal)) throw EServerError(refusal);
      continue;
    }
    sent.push_back(r.no);
    forget(r.no);
    std::lock_guard lock(statsMutex_);
    ++stats_.rows;
  }
}

void TLogThread::settle(std::vector<quint32>& sent, QString& marker, bool withLost) {
  std::vector<quint32> done;
  {
    std::lock_guard lock(cs);
    unsettled_.insert(sent.begin(), sent.end());
    sent.clear();
    done.assign(unsettled_.begin(), unsettled_.end());
    if (withLost)
      for (quint32 no : lost_)
        if (lostAnnounced_.count(no)) done.push_back(no);
  }
  if (done.empty()) return;
  // lsln before the files: a crash between the two re-sends a few records
  // (the server absorbs them), where the other order could hand their
  // numbers out again after a restart and lose new events as "duplicates".
  // Once for many records rather than per record, since each write syncs the disk.
  // Never backwards: a stale older record sent late must not lower it.
  marker = QStringLiteral("4");
  try {
    writeLastSent(*std::max_element(done.begin(), done.end()));
  } catch (const Exception& e) {
    // A full disk. The files stay, since with lsln behind they are what
    // keeps their numbers from being given out again after a restart; they
    // are not sent again meanwhile, and the queue goes on. Said once.
    if (e.message() != settleFailure_) logLine(e.message() + QStringLiteral(" (4)"));
    settleFailure_ = e.message();
    return;
  }
  // Its end is told as well, or its last count would read as the disk failing again.
  if (!settleFailure_.isEmpty())
    logRecoveryLine(QStringLiteral("данные снова записываются на диск"));
  settleFailure_.clear();
  marker = QStringLiteral("5");
  {
    Timed timed(statsMutex_, stats_.removeUs);
    folder_.remove(done);
  }
  std::lock_guard lock(cs);
  for (quint32 no : done) {
    unsettled_.erase(no);
    lost_.erase(no);
  }
}

void TLogThread::writeLastSent(quint32 newest) {
  const quint32 last = std::max(last_sent_, newest);
  {
    Timed timed(statsMutex_, stats_.lastSentUs);
    folder_.writeLastSent(last);
  }
  last_sent_ = last;
}

void TLogThread::announceLost() {
  std::vector<quint32> lost;
  {
    std::lock_guard lock(cs);
    for (quint32 no : lost_)
      if (lostAnnounced_.insert(no).second) lost.push_back(no);
  }
  if (lost.empty()) return;
  // One event for all of them: on a disk that stays full, each notice is
  // itself held in memory only, and one per number would multiply.
  const QString text = QStringLiteral(
                           "Не записаны на диск до закрытия программы события № %1; "
                           "те из них, что не дошли до сервера, потеряны")
                           .arg(eventNumberRanges(lost));
  logLine(text);
  add(evInformation, text);
}

void TLogThread::reloadFromDisk(QString& marker, bool uploading) {
  marker = QStringLiteral("7");
  bool known;
  {
    std::lock_guard lock(cs);
    known = !waiting_.empty();
  }
  // Until the files known to wait are all loaded, nothing new can have
  // appeared that the disk thread did not note; after that a listing finds
  // any file whose load failed for a while, or that came from outside.
  if (!known) {
    marker = QStringLiteral("8");
    std::vector<quint32> nos;
    {
      Timed timed(statsMutex_, stats_.listUs);
      nos = folder_.list([this](const QString& s) { logLine(s); });
    }
    {
      std::lock_guard lock(statsMutex_);
      ++stats_.listings;
    }
    marker = QStringLiteral("9");
    std::lock_guard lock(cs);
    nos.insert(nos.end(), waiting_.begin(), waiting_.end());  // added meanwhile
    std::sort(nos.begin(), nos.end());
    nos.erase(std::unique(nos.begin(), nos.end()), nos.end());
    std::erase_if(nos, [&](quint32 no) {
      return records.count(no) != 0 || unsettled_.count(no) || lost_.count(no);
    });
    waiting_.assign(nos.begin(), nos.end());
  }
  marker = QStringLiteral("10");
  loadWaiting();
  marker = QStringLiteral("12");
  // More waiting than fits in memory: the next pass follows at once, unless
  // nothing can be uploaded yet, which would only spin.
  if (uploading && waitingOnDiskCount() > 0) immediate_checking = true;
}

bool TLogThread::newEventsWait() const {
  std::lock_guard lock(cs);
  return !records.empty() || !waiting_.empty() || !inFlight_.empty();
}

void TLogThread::waitForDisk() {
  const qint64 deadline = plat::clock().nowMs() + kDrainSliceMs;
  std::unique_lock lock(cs);
  plat::waitUntilMs(wake_, lock, deadline, [this] { return terminated_ || inFlight_.empty(); });
}

void TLogThread::waitForWork() {
  const qint64 deadline = plat::clock().nowMs() + kPassIntervalMs;
  std::unique_lock lock(cs);
  plat::waitUntilMs(wake_, lock, deadline, [this] { return terminated_ || immediate_checking; });
}

// --- records set aside ----------------------------------------------------------

bool TLogThread::refused(const TLogRecord& r, const QString& message) {
  const QString name = TLogRecord::fileNameOf(r.no);
  if (!setAside_.refused(name)) return false;
  bool inMemory;
  {
    std::lock_guard lock(cs);
    inMemory = unsaved_.count(r.no) != 0;
  }
  // The moves and writes sync the disk: without the lock that add() needs.
  bool moved;
  bool keptInMemory = false;
  if (!inMemory && QFile::exists(folder_.pathOf(r.no))) {
    moved = TSetAsidePolicy::moveInto(folder_.pathOf(r.no), folder_.refusedDir());
  } else {
    // Its file could not be written when it was queued. It is kept all the
    // same, on disk if that works now, else in memory; the empty file
    // holding its number stays until it is on disk.
    moved = true;
    keptInMemory = !folder_.writeAside(r);
    if (!keptInMemory) ::unlink(QFile::encodeName(folder_.pathOf(r.no)).constData());
  }
  {
    std::lock_guard lock(cs);
    if (keptInMemory) setAsideInMemory_.emplace(r.no, r);
    if (moved) {
      unsaved_.erase(r.no);
      records.erase(r.no);
    }
  }
  if (!moved) {
    logLine(QStringLiteral("запись %1 не перенесена в Log/refused").arg(name));
    return false;
  }
  logLine(QStringLiteral("запись %1 (событие %2) отклонена сервером не менее %3 раз "
                         "подряд за час и %4: %5")
              .arg(name)
              .arg(r.event_id)
              .arg(TSetAsidePolicy::kRefusalLimit)
              .arg(keptInMemory ? QStringLiteral("отложена в памяти, её файл не записывается")
                                : QStringLiteral("перенесена в Log/refused"))
              .arg(message));
  if (!(r.event_id == evInformation && r.descr.startsWith(QString::fromUtf8(kRefusedNotice))))
    add(evInformation,
        QString::fromUtf8(kRefusedNotice) + QStringLiteral(" и отложено: № %1, код %2 (%3)")
                                                .arg(r.no)
                                                .arg(r.event_id)
                                                .arg(message));
  return true;
}

void TLogThread::keepSetAsideOnDisk() {
  std::vector<TLogRecord> pending;
  {
    std::lock_guard lock(cs);
    for (const auto& [no, r] : setAsideInMemory_) pending.push_back(r);
  }
  for (const TLogRecord& r : pending) {
    if (!folder_.writeAside(r)) continue;
    ::unlink(QFile::encodeName(folder_.pathOf(r.no)).constData());
    std::lock_guard lock(cs);
    setAsideInMemory_.erase(r.no);
  }
}

void TLogThread::retrySetAside(TJClient& client, const TLogPass& info, QString& marker) {
  marker = QStringLiteral("13");
  keepSetAsideOnDisk();
  QStringList names = TSetAsidePolicy::files(folder_.refusedDir());
  {
    std::lock_guard lock(cs);
    for (const auto& [no, r] : setAsideInMemory_) names << TLogRecord::fileNameOf(no);
  }
  const qint64 sliceEnd = plat::clock().nowMs() + TSetAsidePolicy::kRoundSliceMs;
  for (const QString& item : setAside_.roundAhead(names)) {
    if (terminated_) return;
    // A record the server refuses slowly must not hold back a sale: new
    // events go first, and the round goes on in a later pass.
    if (newEventsWait() || plat::clock().nowMs() >= sliceEnd) {
      immediate_checking = true;
      return;
    }
    retryOne(client, info, item);
    setAside_.handled(item);
  }
  setAside_.retried();
}

void TLogThread::retryOne(TJClient& client, const TLogPass& info, const QString& item) {
  const QString name = TSetAsidePolicy::originalName(item);
  if (!TLogRecord::isFileName(name)) return;
  const QString path = folder_.refusedDir() + QLatin1Char('/') + item;
  TLogRecord r;
  bool inMemory = false;
  QByteArray bytes;
  if (TQueueFolder::readWhole(path, bytes)) {
    try {
      r = TLogRecord::fromFileBytes(name, bytes);
    } catch (const Exception& e) {
      logLine(e.message());
      return;
    }
  } else {
    std::lock_guard lock(cs);
    const auto it = setAsideInMemory_.find(name.toUInt());
    if (item != name || it == setAsideInMemory_.end()) return;
    r = it->second;
    inMemory = true;
  }
  QString refusal;
  if (!sendRow(client, info, r, refusal)) return;  // still refused: next round
  // lsln first, as for the queue: the number must not be given out again
  // once its file is gone.
  writeLastSent(r.no);
  if (inMemory) {
    {
      std::lock_guard lock(cs);
      setAsideInMemory_.erase(r.no);
    }
    ::unlink(QFile::encodeName(folder_.pathOf(r.no)).constData());  // the held number
  } else {
    ::unlink(QFile::encodeName(path).constData());
  }
  logLine(QStringLiteral("отложенная запись %1 (событие %2) принята сервером")
              .arg(name)
              .arg(r.event_id));
}
