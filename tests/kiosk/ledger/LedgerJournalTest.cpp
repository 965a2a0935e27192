// A sale's unit events and its count: the order in which they are made
// durable, the syncs they cost and on which thread, and the start that puts
// in place whatever a crash or a damaged disk left of them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/ledger/QueueFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileCallRecorder.h"
#include "tests/support/FullDisk.h"

namespace {

struct Product {
  bool isSnack = false;
  int cell = 0;
  qint64 counter = 0, sbp_counter = 0, yandexBadge_counter = 0, discount_kop = 0;
};

QStringList recordNames(const QString& folder) {
  QStringList names;
  for (const QString& n : QDir(folder).entryList(QDir::Files))
    if (n.size() == 10) names << n;
  return names;
}

QString journal(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kLedgerJournalFile));
}

const QStringList kBase{QStringLiteral("d1\t2\t0\t0\t0"), QStringLiteral("s9\t1\t0\t0\t0"),
                        QStringLiteral("total_amount\t15000")};

// A data folder whose counters know two products, and the local log lines of
// the queue opened on it (not started: nothing is uploaded).
struct Kiosk {
  QTemporaryDir dir;
  // The queue logs from its disk thread as well as from the caller's.
  std::mutex logMutex;
  QStringList logLines;
  std::vector<Product> drinks{{false, 1, 2, 0, 0, 0}};
  std::vector<Product> snacks{{true, 9, 1, 0, 0, 0}};

  Kiosk() { saveCounterLines(dir.path(), kBase); }
  QString logDir() const { return dir.filePath(QStringLiteral("Log")); }
  std::unique_ptr<TLogThread> queue() {
    TLogThreadContext ctx;
    ctx.dataFolder = dir.path();
    ctx.log = [this](const QString& s) {
      std::lock_guard lock(logMutex);
      logLines << s;
    };
    return std::make_unique<TLogThread>(ctx);
  }
  // The card units the counters file holds, over both products.
  qint64 countedUnits() const {
    TCountersState s;
    s.dataFolder = dir.path();
    loadCounters(s);
    return getCounter(s, QStringLiteral("d1"), ckCard) +
           getCounter(s, QStringLiteral("s9"), ckCard);
  }
  qint64 total() const {
    TCountersState s;
    s.dataFolder = dir.path();
    loadCounters(s);
    return getCounter(s, QStringLiteral("total_amount"), ckCard);
  }
};

// Two water and one croissant by card: three unit events.
const std::vector<TCounterLine> kSale{{false, 1, 2, 40}, {true, 9, 1, 70}};

std::vector<TLogRecord> saleRecords(quint32 first = 0) {
  std::vector<TLogRecord> records;
  for (const TCounterLine& l : kSale)
    for (int i = 0; i < l.quantity; ++i) {
      records.push_back(
          TLogThread::newRecord(evUnitSold, QString(), int(csCard), l.price, l.cell, 100 + l.cell));
      if (first) records.back().no = first++;
    }
  return records;
}

// Sales as the ledger appends them, numbered from 1, with nothing else of
// them on the disk yet: the state a crash leaves right after they were
// recorded.
std::vector<TLogRecord> journalSales(Kiosk& k, int sales) {
  TLedgerJournal j(k.dir.path());
  j.setCounters(kBase);
  std::vector<TLogRecord> all;
  for (int i = 0; i < sales; ++i) {
    const std::vector<TLogRecord> records = saleRecords(quint32(1 + 3 * i));
    const QStringList delta = saleCountDelta(kSale, ckCard, 0);
    EXPECT_TRUE(j.append(records, &delta).isEmpty());
    all.insert(all.end(), records.begin(), records.end());
  }
  return all;
}

void putInQueue(Kiosk& k, const std::vector<TLogRecord>& records) {
  TQueueFolder q(k.dir.path());
  q.prepare();
  const TQueueFolder::TWritten w = q.write(records);
  ASSERT_TRUE(w.durable &&
              std::all_of(w.written.begin(), w.written.end(), [](bool b) { return b; }));
}

// The counters as the ledger writes them once it has the sales.
void countSales(Kiosk& k, int sales) {
  QStringList lines = kBase;
  for (int i = 0; i < sales; ++i) addCountDelta(lines, saleCountDelta(kSale, ckCard, 0));
  saveCounterLines(k.dir.path(), lines);
}

std::multiset<quint32> queuedUnits(TLogThread& q) {
  std::multiset<quint32> units;
  for (const TLogRecord& r : q.queued())
    if (r.event_id == evUnitSold) units.insert(r.no);
  return units;
}

QStringList notices(TLogThread& q) {
  QStringList out;
  for (const TLogRecord& r : q.queued())
    if (r.event_id == evInformation) out << r.descr;
  return out;
}

TEST(SaleRecord, TheSaleIsInTheJournalWhenRecordSaleReturnsAndInTheQueueOnceOnTheDisk) {
  Kiosk k;
  auto q = k.queue();
  const quint32 before = q->recNo();
  const std::vector<quint32> numbers =
      q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
  ASSERT_EQ(numbers.size(), 3u);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], before + 1 + i);
  // Appended on this thread: a kill from here on loses nothing of it.
  EXPECT_TRUE(QFile::exists(journal(k.dir.path())));
  q->flush();
  EXPECT_EQ(recordNames(k.logDir()).size(), 3);
  EXPECT_EQ(q->queuedCount(), 3);
  EXPECT_EQ(k.countedUnits(), 6);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

// Where a crash can leave a sale, as the state it leaves on disk; each start
// keeps all of it, counted once.
struct KillCase {
  const char* name;
  std::function<void(Kiosk&, const std::vector<TLogRecord>&)> cut;
  int eventsKept;  // 0: the sale was never recorded; 3: all of it
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class SaleCutOff : public ::testing::TestWithParam<KillCase> {};

TEST_P(SaleCutOff, TheStartCountsExactlyTheUnitsWhoseEventsItKeeps) {
  const KillCase& c = GetParam();
  Kiosk k;
  c.cut(k, journalSales(k, 1));
  auto restarted = k.queue();
  restarted->flush();
  const std::multiset<quint32> units = queuedUnits(*restarted);
  EXPECT_EQ(int(units.size()), c.eventsKept);
  EXPECT_EQ(std::set<quint32>(units.begin(), units.end()).size(), units.size());
  EXPECT_EQ(k.countedUnits(), 3 + c.eventsKept);
  EXPECT_EQ(k.total(), c.eventsKept ? 15000 + 8000 + 7000 : 15000);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
  EXPECT_TRUE(notices(*restarted).isEmpty()) << notices(*restarted).join('\n').toStdString();
  // The room is kept again, and holds no bytes.
  QByteArray room;
  ASSERT_TRUE(TQueueFolder::readWhole(k.dir.filePath(QLatin1String(kLedgerRoomFile)), room));
  EXPECT_EQ(room.count('\0'), room.size());
  // A second start finds nothing left to do.
  restarted.reset();
  restarted = k.queue();
  EXPECT_EQ(k.countedUnits(), 3 + c.eventsKept);
  EXPECT_EQ(int(queuedUnits(*restarted).size()), c.eventsKept);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, SaleCutOff,
    ::testing::Values(
        KillCase{
            "BeforeTheJournal",
            [](Kiosk& k, const std::vector<TLogRecord>&) { QFile::remove(journal(k.dir.path())); },
            0},
        KillCase{"RightAfterTheJournal", [](Kiosk&, const std::vector<TLogRecord>&) {}, 3},
        KillCase{"BeforeTheJournalsNameReachedTheDisk",
                 [](Kiosk& k, const std::vector<TLogRecord>&) {
                   // It began as the room, renamed; the rename was lost.
                   const QString room = k.dir.filePath(QLatin1String(kLedgerRoomFile));
                   QFile::remove(room);
                   ASSERT_TRUE(QFile::rename(journal(k.dir.path()), room));
                 },
                 3},
        KillCase{"WhileTheEventsEnterTheQueue",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) { putInQueue(k, {r.back()}); }, 3},
        KillCase{"BeforeTheCounters",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) { putInQueue(k, r); }, 3},
        KillCase{"BeforeTheCountersWithEventsUploaded",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) {
                   // As the queue settles an upload: lsln first, then the
                   // files. Put back, they go again, and the server takes
                   // them as the rows it holds.
                   TQueueFolder q(k.dir.path());
                   q.writeLastSent(r.back().no);
                 },
                 3},
        KillCase{"AfterTheCountersBeforeTheJournalGoes",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) {
                   putInQueue(k, r);
                   countSales(k, 1);
                 },
                 3},
        KillCase{"AfterTheMainCountersFileBeforeItsBackup",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) {
                   putInQueue(k, r);
                   const QString backup = k.dir.filePath(QStringLiteral("counters~"));
                   QFile old(backup);
                   ASSERT_TRUE(old.open(QIODevice::ReadOnly));
                   const QByteArray bytes = old.readAll();
                   old.close();
                   countSales(k, 1);
                   QFile::remove(backup);
                   QFile f(backup);
                   ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                   f.write(bytes);
                 },
                 3},
        KillCase{"Done",
                 [](Kiosk& k, const std::vector<TLogRecord>& r) {
                   putInQueue(k, r);
                   countSales(k, 1);
                   QFile::remove(journal(k.dir.path()));
                 },
                 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal of two sales that a power cut or a failing card damaged. What
// reads whole is kept: every whole event queued, every whole count counted;
// what does not is told to the back office, with the sale's time and amount
// where they can be read.
struct DamageCase {
  const char* name;
  std::function<QByteArray(QByteArray)> damage;
  int unitsQueued;   // of 6
  int unitsCounted;  // of 6, over the 3 counted before
  QStringList told;  // in the information events queued
  QString never;     // in none of them
};

// The line of the journal that starts with prefix, counted from the
// journal's start; its bytes from.. to (line end excluded).
std::pair<qsizetype, qsizetype> lineOf(const QByteArray& bytes, const QByteArray& prefix,
                                       int which = 0) {
  qsizetype at = -1;
  for (int i = 0; i <= which; ++i) {
    at = bytes.indexOf("\n" + prefix, at + 1);
    if (at < 0) return {-1, -1};
  }
  return {at + 1, bytes.indexOf('\n', at + 1)};
}

QByteArray flipInLine(QByteArray bytes, const QByteArray& prefix, int which, int offset) {
  const auto [from, to] = lineOf("\n" + bytes, prefix, which);
  const qsizetype at = from - 1 + offset;
  if (from < 0 || at >= to - 1) return QByteArray();
  bytes[at] = char(bytes[at] ^ 0x04);
  return bytes;
}

const QString kToday = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedJournal : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedJournal, KeepsWhatReadsWholeAndTellsWhatDoesNot) {
  const DamageCase& c = GetParam();
  Kiosk k;
  journalSales(k, 2);
  QFile f(journal(k.dir.path()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray damaged = c.damage(f.readAll());
  f.close();
  ASSERT_FALSE(damaged.isNull());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(damaged);
  f.close();

  auto restarted = k.queue();
  restarted->flush();
  EXPECT_EQ(int(queuedUnits(*restarted).size()), c.unitsQueued);
  EXPECT_EQ(k.countedUnits(), 3 + c.unitsCounted);
  const QString told = notices(*restarted).join(u'\n');
  for (const QString& text : c.told) EXPECT_TRUE(told.contains(text)) << told.toStdString();
  if (c.told.isEmpty()) {
    EXPECT_TRUE(told.isEmpty()) << told.toStdString();
  }
  if (!c.never.isEmpty()) {
    EXPECT_FALSE(told.contains(c.never)) << told.toStdString();
  }
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

INSTANTIATE_TEST_SUITE_P(
    Journals, DamagedJournal,
    ::testing::Values(
        DamageCase{"OneBitOfAnEvent",
                   [](QByteArray b) { return flipInLine(b, "event", 4, 20); },
                   5,
                   6,
                   {"События № 5 из журнала не прочитаны"},
                   ""},
        // No number is read from a damaged line: the events it
        // would name are queued whole.
        DamageCase{"OneBitOfASalesFirstNumber",
                   [](QByteArray b) { return flipInLine(b, "sale", 1, 40); },
                   6,
                   3,
                   {"Продажа из журнала не прочитана", "сумма 150,00 ₽", kToday},
                   "События №"},
        DamageCase{"OneBitOfASalesTag",
                   [](QByteArray b) { return flipInLine(b, "sale", 1, 1); },
                   6,
                   3,
                   {"Продажа из журнала не прочитана", "сумма 150,00 ₽", kToday},
                   "События №"},
        DamageCase{"TornInTheSecondSale",
                   [](QByteArray b) {
                     const auto [from, to] = lineOf("\n" + b, "event", 3);
                     return b.left(to - 1 + 5);
                   },
                   4,
                   6,
                   {"События № 5" + QString(QChar(0x2013)) + "6 из журнала не прочитаны"},
                   ""},
        // Whether the file holds the sales cannot be known:
        // each is named.
        DamageCase{"OneBitOfTheCountersBase",
                   [](QByteArray b) { return flipInLine(b, "base", 0, 8); },
                   6,
                   0,
                   {"не сопоставлена со счётчиками", "время " + kToday, "сумма 150,00 ₽",
                    "повреждено строк: 1"},
                   ""},
        DamageCase{"AllZeros",
                   [](QByteArray b) { return QByteArray(b.size(), '\0'); },
                   0,
                   0,
                   {"повреждено строк: 1"},
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The version before kept its sales in "counters.sale" (a base, each sale's
// events and count, a digest of it all): an update that starts after a crash
// of that version puts its sale in place as it would have.
TEST(SaleRecord, TheJournalOfTheVersionBeforeIsPutInPlace) {
  Kiosk k;
  QStringList lines{QStringLiteral("journal\t2")};
  for (const QString& l : kBase) lines << QStringLiteral("base\t") + l;
  lines << QStringLiteral("sale");
  for (const TLogRecord& r : saleRecords(1))
    lines << QStringLiteral("event\t%1\t%2")
                 .arg(TLogRecord::fileNameOf(r.no),
                      QString::fromLatin1(r.toFileBytes().toBase64()));
  for (const QString& d : saleCountDelta(kSale, ckCard, 0)) lines << QStringLiteral("count\t") + d;
  const QByteArray body = lines.join(QStringLiteral("\r\n")).toLatin1() + "\r\n";
  QFile f(k.dir.filePath(QLatin1String(kOldSaleJournalFile)));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(body + "end\t" + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex() +
          "\r\n");
  f.close();

  auto restarted = k.queue();
  restarted->flush();
  EXPECT_EQ(int(queuedUnits(*restarted).size()), 3);
  EXPECT_EQ(k.countedUnits(), 6);
  EXPECT_EQ(k.total(), 15000 + 15000);
  EXPECT_FALSE(QFile::exists(k.dir.filePath(QLatin1String(kOldSaleJournalFile))));
  EXPECT_GE(restarted->recNo(), 3u);  // numbering goes on above the sale
}

// A journal the start could not put wholly in place (the counters file
// cannot be written) stays, and the run's own sales go after it: the next
// start counts every sale once, the kept ones not twice.
TEST(SaleRecord, AJournalKeptPastAStartCountsEachSaleOnce) {
  Kiosk k;
  journalSales(k, 1);
  const QString counters = k.dir.filePath(QStringLiteral("counters"));
  const QString backup = k.dir.filePath(QStringLiteral("counters~"));
  ASSERT_TRUE(QFile::remove(counters));
  ASSERT_TRUE(QFile::rename(backup, counters));
  ASSERT_TRUE(QDir().mkpath(backup + "/blocked"));  // the backup cannot be replaced
  {
    auto q = k.queue();
    EXPECT_TRUE(QFile::exists(journal(k.dir.path())));
    q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
    q->flush();
    EXPECT_TRUE(QFile::exists(journal(k.dir.path())));
  }
  ASSERT_TRUE(QDir(backup).removeRecursively());
  auto restarted = k.queue();
  restarted->flush();
  EXPECT_EQ(k.countedUnits(), 3 + 2 * 3);
  EXPECT_EQ(k.total(), 15000 + 2 * 15000);
  EXPECT_EQ(int(queuedUnits(*restarted).size()), 6);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

// The files of this process may grow no larger than a bound while it lives
// (the journal is refused as by a full disk; small files still go).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

// A sale the journal refuses, between two it takes, while the journal cannot
// go yet (a record of the first is stuck). The disk thread counts the refused
// sale once its records are written; a kill then, and the next start keeps
// every unit and the total, each sale counted once.
TEST(SaleRecord, ASaleTheJournalRefusedIsCountedOnceAfterAKill) {
  Kiosk k;
  auto q = k.queue();
  const QString stuck = k.logDir() + "/" + TLogRecord::fileNameOf(q->recNo() + 1);
  ASSERT_TRUE(QDir().mkpath(stuck));
  q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
  q->flush();
  const qint64 journaled = QFileInfo(journal(k.dir.path())).size();
  ASSERT_GT(journaled, 0);
  {
    FileSizeLimit limit{rlim_t(journaled)};
    ASSERT_TRUE(limit.ok());
    q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
    q->flush();
  }
  EXPECT_EQ(QFileInfo(journal(k.dir.path())).size(), journaled) << "the journal took it";
  q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
  q->flush();
  EXPECT_EQ(k.countedUnits(), 3 + 9);
  q->forsakeDataFolder();  // killed: nothing more reaches the disk
  q.reset();
  ASSERT_TRUE(QDir(stuck).removeRecursively());

  for (int start = 0; start < 2; ++start) {
    auto restarted = k.queue();
    restarted->flush();
    EXPECT_EQ(k.countedUnits(), 3 + 9);
    EXPECT_EQ(k.total(), 15000 + 3 * 15000);
    EXPECT_EQ(queuedUnits(*restarted).size(), 9u);
    EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
  }
}

// A counters file that a build before wrote after this journal began: one
// that knows no journal (it counted the journal's sale, then two of its own)
// or one that kept this build's line naming the last sale as it was while
// it counted a sale of its own journal. Either way each sale counts once.
TEST(SaleRecord, ACountersFileOfTheBuildBeforeCountsEachSaleOnce) {
  {
    SCOPED_TRACE("a build that knows no journal");
    Kiosk k;
    journalSales(k, 1);
    countSales(k, 3);
    auto restarted = k.queue();
    restarted->flush();
    EXPECT_EQ(k.countedUnits(), 3 + 9);
    EXPECT_EQ(k.total(), 15000 + 3 * 15000);
    EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
  }
  {
    SCOPED_TRACE("a build that keeps the counters' lines it does not know");
    Kiosk k;
    auto q = k.queue();
    q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
    q.reset();
    TCountersState s;
    s.dataFolder = k.dir.path();
    loadCounters(s);
    ASSERT_EQ(s.counters.filter(QLatin1String(kCountedMarkKey)).size(), 1);
    // Its sale is in its journal (its base the file as it read it) and in
    // the file, and then it was killed.
    {
      TLedgerJournal j(k.dir.path());
      j.setCounters(s.counters);
      const QStringList delta = saleCountDelta(kSale, ckCard, 0);
      ASSERT_TRUE(j.append(saleRecords(100), &delta).isEmpty());
    }
    addCountDelta(s.counters, saleCountDelta(kSale, ckCard, 0));
    saveCounterLines(k.dir.path(), s.counters);
    auto restarted = k.queue();
    restarted->flush();
    EXPECT_EQ(k.countedUnits(), 3 + 6);
    EXPECT_EQ(k.total(), 15000 + 2 * 15000);
  }
}

// A crash with two sales in the journal and not in the counters file; then a
// build that knows no journal ran on the folder (the program before put back
// after a failed trial) and counted a sale of its own. Whether its file holds
// the journal's sales cannot be known: each is counted or named, with its
// time and amount, and named once over two starts.
TEST(SaleRecord, ACountersFileNoJournalStateMatchesNamesEachSaleItCannotPlace) {
  Kiosk k;
  journalSales(k, 2);
  QStringList own = kBase;
  addCountDelta(own, saleCountDelta({{false, 1, 1, 40}}, ckCard, 0));
  saveCounterLines(k.dir.path(), own);
  std::map<quint32, QString> told;  // by number: the queue keeps the first start's
  for (int start = 0; start < 2; ++start) {
    auto restarted = k.queue();
    restarted->flush();
    for (const TLogRecord& r : restarted->queued())
      if (r.event_id == evInformation) told[r.no] = r.descr;
  }
  QStringList named;
  for (const auto& [no, text] : told)
    if (text.contains(QStringLiteral("сумма 150,00 ₽"))) named << text;
  const qint64 countedSales = (k.countedUnits() - 3 - 1) / 3;
  EXPECT_EQ(countedSales + named.size(), 2) << named.join('\n').toStdString();
  for (const QString& n : named)
    EXPECT_TRUE(n.contains(QStringLiteral("время ") + kToday)) << n.toStdString();
}

// A power cut after the money was asked and before the sale reached the
// disk: the start names the payment (method, amount, time) for the shop to
// match with the bank's report. A payment that ended, with its sale or
// without, is not named, and the journal goes once it named it.
TEST(SaleRecord, APaymentBegunAndNotEndedIsNamedAtTheStart) {
  Kiosk k;
  {
    auto q = k.queue();
    q->paymentEnded(q->paymentBegun(QStringLiteral("банковская карта"), 10));
    const quint64 sold = q->paymentBegun(QStringLiteral("банковская карта"), 150);
    ASSERT_NE(sold, 0u);
    q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
    q->flush();
    ASSERT_NE(q->paymentBegun(QStringLiteral("СБП"), 123.45), 0u);
    q->forsakeDataFolder();  // the cut: nothing more reaches the disk
  }
  auto restarted = k.queue();
  restarted->flush();
  const QStringList told = notices(*restarted);
  ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
  EXPECT_TRUE(told[0].contains(
      QStringLiteral("способ оплаты СБП, сумма 123,45 ₽, время ") +
      QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"))))
      << told[0].toStdString();
  EXPECT_EQ(k.countedUnits(), 6);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
  restarted.reset();
  EXPECT_EQ(notices(*k.queue()), told) << "named twice";
}

// While a payment waits (for the terminal, the bank) the kiosk goes on adding
// events. The journal keeps the payment's trace and what is not on the disk
// yet, not every event since the payment began; cut then, the next start
// names the payment.
TEST(SaleRecord, AnOpenPaymentKeepsItsTraceWithoutTheJournalGrowingByEveryEvent) {
  Kiosk k;
  qint64 largest = 0;
  {
    auto q = k.queue();
    ASSERT_NE(q->paymentBegun(QStringLiteral("банковская карта"), 220), 0u);
    for (int i = 1; i <= 500; ++i) {
      q->add(evUserAction, QStringLiteral("Оплата -> Отмена"));
      if (i % 100 != 0) continue;
      q->flush();
      largest = std::max(largest, QFileInfo(journal(k.dir.path())).size());
    }
    q->forsakeDataFolder();  // the cut
  }
  EXPECT_LT(largest, 1024);
  auto restarted = k.queue();
  restarted->flush();
  // The notice waits on the disk behind the taps.
  std::lock_guard lock(k.logMutex);
  EXPECT_EQ(k.logLines.filter(QStringLiteral("Оплата начата и не завершена")).size(), 1)
      << k.logLines.join('\n').toStdString();
  EXPECT_EQ(QDir(k.logDir()).entryList(QDir::Files).size(), 501);
}

// A payment's trace that a bad sector damaged still shows its amount and
// time: it is named as a payment begun, its method unknown, unless a whole
// line ended the payment; either way once over two starts.
TEST(SaleRecord, ADamagedPaymentTraceIsNamedByItsAmountAndTimeUnlessItEnded) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "open");
    Kiosk k;
    {
      TLedgerJournal j(k.dir.path());
      ASSERT_TRUE(
          j.beginPayment(7, QStringLiteral("банковская карта"), 12345, QDateTime::currentDateTime())
              .isEmpty());
      if (ended) j.endPayment(7);
    }
    QFile f(journal(k.dir.path()));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray damaged = flipInLine(f.readAll(), "paying", 0, 10);  // in the method
    ASSERT_FALSE(damaged.isNull());
    ASSERT_TRUE(f.seek(0));
    f.write(damaged);
    f.close();
    std::map<quint32, QString> told;
    for (int start = 0; start < 2; ++start) {
      auto restarted = k.queue();
      restarted->flush();
      for (const TLogRecord& r : restarted->queued())
        if (r.event_id == evInformation) told[r.no] = r.descr;
    }
    QStringList all;
    for (const auto& [no, text] : told) all << text;
    const QStringList named =
        all.filter(QStringLiteral("сумма 123,45 ₽, время ") + kToday);
    EXPECT_EQ(named.size(), ended ? 0 : 1) << all.join('\n').toStdString();
    EXPECT_EQ(all.filter(QStringLiteral("повреждено строк: 1")).size(), ended ? 1 : 0)
        << all.join('\n').toStdString();
  }
}

// A record in the queue that a power cut or a bad sector left empty or
// zero-filled, while the journal still has it: written back whole.
TEST(SaleRecord, ARecordLeftEmptyOrZeroFilledIsWrittenBackFromTheJournal) {
  for (const QByteArray& left : {QByteArray(), QByteArray(200, '\0')}) {
    Kiosk k;
    const std::vector<TLogRecord> records = journalSales(k, 1);
    putInQueue(k, records);
    QFile f(k.logDir() + "/" + TLogRecord::fileNameOf(records[1].no));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(left);
    f.close();

    auto restarted = k.queue();
    restarted->flush();
    const std::vector<TLogRecord> queued = restarted->queued();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[1].no, records[1].no);
    EXPECT_EQ(queued[1].cell, records[1].cell);
    EXPECT_EQ(queued[1].amount, records[1].amount);
    EXPECT_TRUE(QDir(k.logDir() + "/bad").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(notices(*restarted).isEmpty());
  }
}

// A sale and a tap as the strace of a running kiosk shows them: no file takes
// a name in the data folder before its bytes are synced, the journal is
// synced before any record takes its name in the queue, and the queue folder
// is synced once per batch, after its renames.
TEST(SaleRecord, AFileTakesItsNameOnlyOnceItsBytesAreOnTheDisk) {
  if (!testkit::FileCallRecorder::kAvailable) GTEST_SKIP() << "no file call recorder";
  Kiosk k;
  auto q = k.queue();
  q->flush();
  const QString data = QDir(k.dir.path()).canonicalPath();
  const QString logDir = data + "/Log";
  std::vector<testkit::FileCall> calls;
  {
    testkit::FileCallRecorder recorder;
    q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
    q->flush();
    q->add(evUserAction, QStringLiteral("a tap"));
    q->flush();
    calls = recorder.calls();
  }
  std::set<QString> synced;
  int renamesIn = 0, renamesSinceFolderSync = 0, folderSyncs = 0, renames = 0;
  bool journalSynced = false;
  for (const testkit::FileCall& c : calls) {
    if (c.kind == testkit::FileCall::Fsync) {
      synced.insert(c.path);
      if (c.path == data + "/" + kLedgerJournalFile) journalSynced = true;
      if (c.path == logDir) {
        ++folderSyncs;
        EXPECT_GT(renamesSinceFolderSync, 0) << "a sync of the queue folder with no rename";
        renamesSinceFolderSync = 0;
      }
    } else if (c.kind == testkit::FileCall::Rename && c.to.startsWith(data + "/")) {
      ++renames;
      // The room kept for the journal holds no bytes: it becomes the
      // journal, whose appends are synced before anything counts on them.
      if (c.path == data + "/" + kLedgerRoomFile) continue;
      EXPECT_TRUE(synced.count(c.path)) << c.to.toStdString() << " named before its sync";
      if (QFileInfo(c.to).absolutePath() != logDir) continue;
      ++renamesIn;
      ++renamesSinceFolderSync;
      EXPECT_TRUE(journalSynced) << c.to.toStdString() << " before the journal's sync";
    }
  }
  EXPECT_GT(renames, 4);  // the records, the counters and their backup
  EXPECT_EQ(renamesIn, 4);
  EXPECT_EQ(folderSyncs, 2);
  EXPECT_EQ(renamesSinceFolderSync, 0);
}

// The journal adds to the file exactly what the checkout adds to the live
// counters, for every kind, with discounts, and for a product without a line.
struct DeltaCase {
  const char* name;
  std::vector<TCounterLine> lines;
  TCounterKind kind;
  double discount;
};

class SaleCountDelta : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(SaleCountDelta, AddsWhatTheCheckoutAdds) {
  const DeltaCase& c = GetParam();
  QTemporaryDir dir;
  std::vector<Product> drinks{{false, 1, 5, 1, 2, 30}, {false, 4, 0, 0, 0, 0}};
  std::vector<Product> snacks{{true, 9, 1, 0, 7, 0}};
  const QStringList before{QStringLiteral("d1\t5\t1\t2\t30"), QStringLiteral("s9\t1\t0\t7\t0"),
                           QStringLiteral("total_amount\t99")};

  TCountersState live;
  live.dataFolder = dir.path();
  live.total_cashless_amount_kop = 99;
  updateCounters(live, drinks, snacks, c.lines, c.kind, c.discount);
  TCountersState byCheckout;
  byCheckout.dataFolder = dir.path();
  loadCounters(byCheckout);

  TCountersState byJournal;
  byJournal.counters = before;
  addCountDelta(byJournal.counters, saleCountDelta(c.lines, c.kind, c.discount));
  EXPECT_EQ(byJournal.counters.last().section(u'\t', 0, 0), QStringLiteral("total_amount"));

  for (const char* key : {"d1", "d4", "s9", "total_amount"})
    for (TCounterKind kind : {ckCard, ckSBP, ckYandexBadge, ckDiscountKop}) {
      qint64 expected = 0, got = 0;
      try {
        expected = getCounter(byCheckout, QLatin1String(key), kind);
      } catch (const std::exception&) {
      }
      try {
        got = getCounter(byJournal, QLatin1String(key), kind);
      } catch (const std::exception&) {
      }
      EXPECT_EQ(got, expected) << key << " column " << int(kind);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sales, SaleCountDelta,
    ::testing::Values(
        DeltaCase{"CardWithDiscount", {{false, 1, 2, 50}, {true, 9, 1, 25}}, ckCard, 10},
        DeltaCase{"SbpThreeEqualLines",
                  {{false, 1, 1, 10}, {true, 9, 1, 10}, {false, 1, 1, 10}},
                  ckSBP,
                  1},
        DeltaCase{"BadgeOnAProductWithoutALine", {{false, 4, 3, 12.5}}, ckYandexBadge, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the disk's syncs ---------------------------------------------------------------

// The probe program under the slow sync layer, with its log of syncs.
struct SlowDisk {
  QTemporaryDir dir;
  QString syncLog() const { return dir.filePath(QStringLiteral("syncs.log")); }
  QProcessEnvironment environment(int syncMs) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VEKTA_SLOW_SYNC));
    env.insert(QStringLiteral("VEKTA_SLOW_SYNC_MS"), QString::number(syncMs));
    env.insert(QStringLiteral("VEKTA_SYNC_LOG"), syncLog());
    // The layer comes before the sanitizer's runtime in a sanitized build.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                   QStringLiteral(":verify_asan_link_order=0"));
    return env;
  }
};

// Counters of a data folder, read back as the configuration load reads them.
qint64 counted(const QString& folder, const char* key, TCounterKind kind) {
  TCountersState s;
  s.dataFolder = folder;
  loadCounters(s);
  return getCounter(s, QLatin1String(key), kind);
}

// Ten units paid by SBP, on a disk whose every sync takes 20 ms: the thread
// that records the sale (the main thread, for SBP and badge payments) makes
// no sync, and the sale costs one sync per file written and one per folder
// renamed into at each step, not three per file as each on its own.
TEST(SaleSyncs, ATenUnitSaleCostsTheMainThreadNoSyncAndTheDiskOnePerFile) {
  Kiosk k;
  SlowDisk disk;
  constexpr int kUnits = 10;
  // The queue's folder as a running kiosk has it since its first start:
  // making a folder costs its parent's sync once, not each sale.
  ASSERT_TRUE(QDir().mkpath(k.logDir()));
  testkit::ChildProcess probe;
  ASSERT_TRUE(probe.start(QStringLiteral(VEKTA_SALE_SYNC_PROBE),
                          {k.dir.path(), QString::number(kUnits)},
                          testkit::ChildProcess::Output::Capture, disk.environment(20)));
  ASSERT_TRUE(probe.waitFinished(60'000));
  ASSERT_EQ(probe.exitCode(), 0);

  QFile f(disk.syncLog());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray mainThread;
  bool inSale = false;
  int syncs = 0, onMain = 0;
  QStringList seen;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> w = line.split(' ');
    if (w.size() >= 3 && w[0] == "mark") {
      if (w[2] == "begin") mainThread = w[1];
      inSale = w[2] != "durable";
    } else if (w.size() >= 5 && w[0] == "sync" && inSale) {
      ++syncs;
      if (w[2] == mainThread) ++onMain;
      seen << QString::fromUtf8(line);
    }
  }
  ASSERT_FALSE(mainThread.isEmpty());
  EXPECT_EQ(onMain, 0) << seen.join(u'\n').toStdString();
  // Files: the events, the journal, the counters and their backup; folders:
  // Log/ once for the events, the data folder once for the journal and once
  // for the counters.
  EXPECT_LE(syncs, kUnits + 3 + 3) << seen.join(u'\n').toStdString();

  EXPECT_EQ(recordNames(k.logDir()).size(), kUnits);
  EXPECT_EQ(counted(k.dir.path(), "d1", ckSBP), kUnits / 2);
  EXPECT_EQ(counted(k.dir.path(), "s9", ckSBP), kUnits / 2);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

// The program is killed right after the approval, while the disk is still
// busy with the sale's first sync: the next start queues every unit event
// and counts every unit.
TEST(SaleSyncs, AKillWhileTheSalesRecordsWaitForTheirSyncsLosesNone) {
  Kiosk k;
  SlowDisk disk;
  constexpr int kUnits = 10;
  testkit::ChildProcess probe;
  ASSERT_TRUE(probe.start(QStringLiteral(VEKTA_SALE_SYNC_PROBE),
                          {k.dir.path(), QString::number(kUnits)},
                          testkit::ChildProcess::Output::Capture, disk.environment(2000)));
  ASSERT_TRUE(probe.readLine(30'000).startsWith("approved"));
  // The kill lands once the sale is in the journal (its one append made;
  // the journal may be there a moment before, as the room it begins in),
  // long before its first sync of 2 s is done.
  auto appended = [&] {
    QFile f(journal(k.dir.path()));
    const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    return bytes.endsWith('\n') && bytes.count("\nevent\t") == kUnits;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!appended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(appended());
  ASSERT_TRUE(probe.signal(SIGKILL));
  ASSERT_TRUE(probe.waitFinished(30'000));

  auto restarted = k.queue();
  int water = 0, chocolate = 0;
  for (const TLogRecord& r : restarted->queued()) {
    if (r.event_id != evUnitSold) continue;
    EXPECT_EQ(r.creditSource_id.toInt(), int(csSBP));
    if (r.cell.toInt() == 1 && r.amount.toDouble() == 40) ++water;
    if (r.cell.toInt() == 9 && r.amount.toDouble() == 70) ++chocolate;
  }
  EXPECT_EQ(water, kUnits / 2);
  EXPECT_EQ(chocolate, kUnits / 2);
  EXPECT_EQ(counted(k.dir.path(), "d1", ckSBP), kUnits / 2);
  EXPECT_EQ(counted(k.dir.path(), "s9", ckSBP), kUnits / 2);
  EXPECT_EQ(counted(k.dir.path(), "d1", ckCard), 2);  // what was there before
  EXPECT_EQ(k.total(), 15000 + 5 * 4000 + 5 * 7000);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

// A card sale on a disk whose syncs take 2 s, and the power cut right after
// the approval: the sale was appended, but no sync after the payment's own
// reached the disk, so the cut leaves the journal as that sync left it. The
// start names the payment for the shop to match with the bank's report.
TEST(SaleSyncs, APowerCutRightAfterACardApprovalLeavesThePaymentNamed) {
  Kiosk k;
  SlowDisk disk;
  testkit::ChildProcess probe;
  ASSERT_TRUE(probe.start(QStringLiteral(VEKTA_SALE_SYNC_PROBE),
                          {k.dir.path(), QStringLiteral("4"), QStringLiteral("card")},
                          testkit::ChildProcess::Output::Capture, disk.environment(2000)));
  const QByteArray begun = probe.readLine(30'000);
  ASSERT_TRUE(begun.startsWith("begun ")) << begun.toStdString();
  const qint64 synced = begun.mid(6).trimmed().toLongLong();
  ASSERT_GT(synced, 0);
  ASSERT_TRUE(probe.readLine(30'000).startsWith("approved"));
  ASSERT_TRUE(probe.readLine(30'000).startsWith("recorded"));
  ASSERT_TRUE(probe.signal(SIGKILL));
  ASSERT_TRUE(probe.waitFinished(30'000));
  // The cut: the disk thread still waited on its first sync, so no record
  // took its name and the counters were not written; the journal keeps
  // what the payment's sync put on the disk.
  ASSERT_TRUE(recordNames(k.logDir()).isEmpty());
  ASSERT_TRUE(QFile::resize(journal(k.dir.path()), synced));

  auto restarted = k.queue();
  restarted->flush();
  const QStringList told = notices(*restarted);
  ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
  EXPECT_TRUE(told[0].contains(QStringLiteral(
      "способ оплаты банковская карта, сумма 220,00 ₽")))
      << told[0].toStdString();
  EXPECT_EQ(k.countedUnits(), 3);  // the sale itself never reached the disk
}

// The counters file alone cannot be written (its disk is full) for two
// sales in a row, while the journal can: the next start counts both, not
// only the last.
TEST(SaleSyncs, SalesPileUpInTheJournalWhileTheCountersFileCannotBeWritten) {
  testkit::FullDisk full;
  if (!full.available()) {
    GTEST_SKIP() << full.reason().toStdString();
  }
  Kiosk k;
  const QString target = full.path() + QStringLiteral("/counters");
  ASSERT_TRUE(QFile::rename(k.dir.filePath(QStringLiteral("counters")), target));
  ASSERT_TRUE(QFile::link(target, k.dir.filePath(QStringLiteral("counters"))));
  ASSERT_TRUE(full.fill());
  {
    auto q = k.queue();
    for (int sale = 0; sale < 2; ++sale) {
      q->recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
      q->flush();
    }
    EXPECT_TRUE(QFile::exists(journal(k.dir.path())));
  }
  full.release();
  auto restarted = k.queue();
  EXPECT_EQ(k.countedUnits(), 3 + 2 * 3);
  EXPECT_EQ(k.total(), 15000 + 2 * 15000);
  EXPECT_FALSE(QFile::exists(journal(k.dir.path())));
}

}  // namespace
