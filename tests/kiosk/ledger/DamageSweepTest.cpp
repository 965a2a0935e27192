// Every damage to every file the ledger keeps, in one table. A data folder
// holds three sales (one with a discount), events queued under an offset (the
// back office held numbers before the folder's own) and a payment left open
// by a cut. Each case damages one file, then the kiosk starts twice with the
// back office there. Whatever the damage:
// - every sale is counted once, or named once with its time and amount;
// - every event reaches the back office once, under its own number, or is
//   named once;
// - the payment left open is named once;
// - the ledger starts, and an event added after the second start goes out.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "backoffice/JClient.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"
#include "testbed/ProtocolServer.h"
#include "testbed/SimDatabase.h"
#include "testbed/SimHandlers.h"

namespace {

// The stand-in back office in-process, and the main form's side of the link.
struct Backoffice {
  QTemporaryDir dir;
  sim::SimDatabase db{dir.filePath("bo.sqlite")};
  sim::SimHandlers handlers{db, dir.path()};
  std::unique_ptr<ProtocolServer> server;
  TJClient main;

  Backoffice() {
    db.exec("insert into tbUser(login, password, name) values ('kiosk', 'pw', 'Kiosk')");
    main.setHost("127.0.0.1");
    main.setLogin("kiosk");
    main.setPassword("pw");
    main.setServerType("DR");
    main.setApplicationID("vekta");
    start();
  }
  void start() {
    server = std::make_unique<ProtocolServer>();
    handlers.install(*server);
    server->start();
    main.setPort(server->port());
  }
  void goDown() { server->stop(); }
  std::function<void(TJClient&, TLogPass&)> sync() {
    return [this](TJClient& client, TLogPass& pass) {
      client.Assign(main);
      pass.vm_id = 5;
      pass.terminal_id = 9;
    };
  }
  struct Row {
    qint64 no;
    int id;
    QString descr;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const QVariantList& r :
         db.select("select event_no, event_id, event_descr from tbTerminalLog").rows)
      out.push_back({r.at(0).toLongLong(), r.at(1).toInt(), r.at(2).toString()});
    return out;
  }
  void insert(const Row& r) {
    db.exec(QStringLiteral("insert into tbTerminalLog(vm_id, terminal_id, event_no, event_id, "
                           "event_descr) values (5, 9, %1, %2, '%3')")
                .arg(r.no)
                .arg(r.id)
                .arg(QString(r.descr).replace(u'\'', QStringLiteral("''"))));
  }
};

std::unique_ptr<TLogThread> openLedger(const QString& folder, Backoffice& bo) {
  TLogThreadContext ctx;
  ctx.dataFolder = folder;
  ctx.synchronize = bo.sync();
  ctx.log = [](const QString&) {};
  return std::make_unique<TLogThread>(ctx);
}

struct Sale {
  QString key;  // the product's counters line
  TCounterKind kind;
  qint64 units;
  QString amount;  // as a notice shows it
  QString time;
};

// The folder every case starts from, made once.
struct Sample {
  QTemporaryDir data;
  std::vector<Backoffice::Row> backoffice;  // the rows the back office holds
  std::map<QString, quint32> events;        // description -> the folder's number
  std::vector<Sale> sales;
  QString openPayment = QStringLiteral("123,45 ₽");
  qint64 offset = 0;  // the back office sees the folder's numbers plus this

  Sample() {
    Backoffice bo;
    TJClient client;
    {
      QTemporaryDir earlier;
      auto log = openLedger(earlier.path(), bo);
      for (const char* text : {"earlier 1", "earlier 2", "earlier 3"})
        log->add(evInformation, text);
      log->runPass(client);
    }
    auto log = openLedger(data.path(), bo);
    add(*log, evInformation, "sweep started");
    log->runPass(client);
    bo.goDown();
    sell(*log, "A", QStringLiteral("банковская карта"), {{false, 1, 2, 40}}, ckCard, 0);
    add(*log, evUserAction, "sweep tap 1");
    sell(*log, "B", QStringLiteral("СБП"), {{true, 9, 1, 70}}, ckSBP, 10);
    log->flush();
    const quint32 last = log->recNo();
    log->forsakeDataFolder();  // the cut
    log.reset();
    cutAfterTheThirdSale(last);
    backoffice = bo.rows();
    for (const auto& r : backoffice)
      if (r.descr == QLatin1String("sweep started")) offset = r.no - events["sweep started"];
  }

  void add(TLogThread& log, int id, const char* text) {
    log.add(id, text);
    events[text] = log.recNo();
  }

  static std::vector<TLogRecord> units(const QString& name, const std::vector<TCounterLine>& lines,
                                       TCreditSource source) {
    std::vector<TLogRecord> records;
    for (const TCounterLine& l : lines)
      for (int i = 0; i < l.quantity; ++i)
        records.push_back(TLogThread::newRecord(evUnitSold,
                                                name + QString::number(records.size() + 1),
                                                int(source), l.price, l.cell, 100 + l.cell));
    return records;
  }

  void note(const std::vector<TLogRecord>& records, const std::vector<TCounterLine>& lines,
            double discount) {
    qint64 kop = 0;
    for (const TCounterLine& l : lines) kop += qint64(l.quantity * l.price * 100);
    kop -= qint64(discount * 100);
    const TCounterLine& l = lines.front();
    const TCounterKind kind = TCounterKind(records.front().creditSource_id.toInt() == csSBP);
    sales.push_back({QStringLiteral("%1%2").arg(l.isSnack ? 's' : 'd').arg(l.cell), kind,
                     l.quantity,
                     QStringLiteral("%1,%2 ₽").arg(kop / 100).arg(kop % 100, 2, 10, QChar(u'0')),
                     records.front().dt.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))});
  }

  void sell(TLogThread& log, const char* name, const QString& method,
            const std::vector<TCounterLine>& lines, TCounterKind kind, double discount) {
    double roubles = -discount;
    for (const TCounterLine& l : lines) roubles += l.quantity * l.price;
    ASSERT_NE(log.paymentBegun(method, roubles), 0u);
    std::vector<TLogRecord> records = units(name, lines, kind == ckSBP ? csSBP : csCard);
    for (TLogRecord& r : records) r.discount = discount > 0 ? QVariant(discount) : QVariant();
    const std::vector<quint32> numbers =
        log.recordSale(records, saleCountDelta(lines, kind, discount));
    for (size_t i = 0; i < records.size(); ++i) events[records[i].descr] = numbers.at(i);
    note(records, lines, discount);
    log.flush();
  }

  // The third sale reached the journal and no further, and the next payment
  // was begun: the state a power cut leaves right after them.
  void cutAfterTheThirdSale(quint32 last) {
    TLedgerJournal j(data.path());
    const auto bytes = countersFileBytes(data.path());
    j.setCounters(bytes ? counterLinesOf(*bytes) : QStringList());
    const std::vector<TCounterLine> lines{{false, 4, 3, 25}};
    std::vector<TLogRecord> records = units(QStringLiteral("C"), lines, csCard);
    for (TLogRecord& r : records) {
      r.no = ++last;
      events[r.descr] = r.no;
    }
    EXPECT_TRUE(
        j.beginPayment(1, QStringLiteral("банковская карта"), 7500, QDateTime::currentDateTime())
            .isEmpty());
    const QStringList delta = saleCountDelta(lines, ckCard, 0);
    EXPECT_TRUE(j.append(records, &delta).isEmpty());
    note(records, lines, 0);
    EXPECT_TRUE(
        j.beginPayment(2, QStringLiteral("банковская карта"), 12345, QDateTime::currentDateTime())
            .isEmpty());
    TLogRecord tap =
        TLogThread::newRecord(evUserAction, QStringLiteral("sweep tap 2"), {}, {}, {}, {});
    tap.no = ++last;
    events[tap.descr] = tap.no;
    EXPECT_TRUE(j.append({tap}, nullptr).isEmpty());
    j.keepRoom();  // as a batch before left it, for the next journal
  }
};

Sample& sample() {
  static Sample s;
  return s;
}

void copyFolder(const QString& from, const QString& to) {
  QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = to + "/" + QDir(from).relativeFilePath(path);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::copy(path, target);
  }
  QDir().mkpath(to + "/Log");
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void overwrite(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// --- the damages ----------------------------------------------------------------

struct Damage {
  QString name;
  // The damaged bytes; none: the file is removed.
  std::function<std::optional<QByteArray>(const QByteArray&)> apply;
  // Only for a file this long at least.
  qsizetype minSize = 0;
};

std::vector<Damage> damages() {
  std::vector<Damage> out{
      {"removed", [](const QByteArray&) { return std::nullopt; }},
      {"emptied", [](const QByteArray&) { return QByteArray(); }},
      {"zero-filled",
       [](const QByteArray& b) { return QByteArray(std::max<qsizetype>(b.size(), 64), '\0'); }},
      {"cut mid-line",
       [](const QByteArray& b) {
         qsizetype at = b.size() / 2;
         while (at > 1 && b[at - 1] == '\n') --at;
         return b.left(at);
       },
       2},
  };
  // One bit at the start, a third in, two thirds in, and the last byte.
  for (int place = 0; place < 4; ++place)
    out.push_back({QStringLiteral("one bit at %1/3").arg(place),
                   [place](const QByteArray& b) {
                     QByteArray d = b;
                     const qsizetype at = std::min(b.size() - 1, b.size() * place / 3);
                     d[at] = char(d[at] ^ 0x04);
                     return d;
                   },
                   1});
  return out;
}

// The file as another build writes it: lines that this build adds left out.
std::function<std::optional<QByteArray>(const QByteArray&)> without(const QByteArray& prefix) {
  return [prefix](const QByteArray& b) -> std::optional<QByteArray> {
    QByteArray out;
    for (const QByteArray& l : b.split('\n'))
      if (!l.isEmpty() && !l.startsWith(prefix)) out += l + '\n';
    return out;
  };
}

struct KeptFile {
  QString name;                  // under the data folder
  std::vector<Damage> versions;  // as other builds write it, where they differ
};

std::vector<KeptFile> keptFiles() {
  const Damage noJournal{"as a build without the journal writes it", without(kCountedMarkKey)};
  const Damage offsetsBefore{"the build before's version", without("4294967295 ")};
  const Damage floorBefore{"the build before's version", [](const QByteArray& b) {
                             return std::optional<QByteArray>(b.split(' ').first());
                           }};
  return {
      {"counters", {noJournal}},
      {"counters~", {noJournal}},
      {kLedgerJournalFile, {}},
      {kLedgerRoomFile, {}},
      {"rec_no", {floorBefore}},
      {"rec_no.offset", {offsetsBefore}},
      {"rec_no.offset~", {offsetsBefore}},
      {"lsln", {}},
      // The unit of the sale with the discount, waiting in the queue.
      {"Log/" + TLogRecord::fileNameOf(sample().events.at("B1")), {}},
  };
}

// --- what the back office and the counters show ---------------------------------

// The numbers a notice names: "№ 5", "№ 5–7, 9".
std::set<qint64> namedNumbers(const QString& text) {
  std::set<qint64> out;
  static const QRegularExpression list(QStringLiteral("№ ([0-9][0-9–, ]*)"));
  for (auto m = list.globalMatch(text); m.hasNext();) {
    for (const QString& part : m.next().captured(1).split(QStringLiteral(", "))) {
      const QStringList ends = part.trimmed().split(QChar(0x2013));
      const qint64 from = ends.value(0).toLongLong();
      const qint64 to = ends.size() > 1 ? ends[1].toLongLong() : from;
      for (qint64 n = from; n <= to && n - from < 100'000; ++n) out.insert(n);
    }
  }
  return out;
}

qint64 counter(const TCountersState& s, const QString& key, TCounterKind kind) {
  try {
    return getCounter(s, key, kind);
  } catch (const std::exception&) {
    return 0;
  }
}

// What went wrong in one case; empty when nothing did.
QStringList judge(const QString& folder, Backoffice& bo) {
  const Sample& s = sample();
  QStringList problems;
  std::vector<Backoffice::Row> rows = bo.rows();
  QStringList notices;
  std::map<qint64, int> perNumber;
  for (const auto& r : rows) {
    ++perNumber[r.no];
    if (r.id == evInformation) notices << r.descr;
  }
  for (const auto& [no, n] : perNumber)
    if (n > 1) problems << QStringLiteral("number %1 carries %2 rows").arg(no).arg(n);
  auto namedTimes = [&](const std::function<bool(const QString&)>& names) {
    return int(std::count_if(notices.begin(), notices.end(), names));
  };

  TCountersState counters;
  counters.dataFolder = folder;
  loadCounters(counters);
  qint64 total = 0;
  for (const Sale& sale : s.sales) {
    const qint64 units = counter(counters, sale.key, sale.kind);
    const int named = namedTimes([&](const QString& t) {
      return t.contains(QStringLiteral("сумма ") + sale.amount) && t.contains(sale.time);
    });
    if (units == sale.units) {
      total += QString(sale.amount).remove(u',').remove(QStringLiteral(" ₽")).toLongLong();
    } else if (units != 0) {
      problems << QStringLiteral("sale %1 counted as %2 units").arg(sale.key).arg(units);
    } else if (named != 1) {
      problems << QStringLiteral("sale %1 lost, named %2 times").arg(sale.key).arg(named);
    }
    if (named > 1) problems << QStringLiteral("sale %1 named %2 times").arg(sale.key).arg(named);
  }
  if (const qint64 t = counter(counters, QStringLiteral("total_amount"), ckCard); t != total)
    problems << QStringLiteral("total %1, the counted sales make %2").arg(t).arg(total);

  for (const auto& [text, number] : s.events) {
    const qint64 no = number;
    int arrived = 0;
    for (const auto& r : rows) {
      if (r.descr != text) continue;
      ++arrived;
      if (r.no != no + s.offset)
        problems
            << QStringLiteral("%1 arrived as %2, not %3").arg(text).arg(r.no).arg(no + s.offset);
    }
    const int named = namedTimes([&](const QString& t) {
      const std::set<qint64> n = namedNumbers(t);
      return n.count(no) > 0 || n.count(no + s.offset) > 0;
    });
    if (arrived > 1) problems << QStringLiteral("%1 arrived %2 times").arg(text).arg(arrived);
    if (arrived == 0 && named != 1)
      problems << QStringLiteral("%1 lost, named %2 times").arg(text).arg(named);
  }
  const int payment = namedTimes([&](const QString& t) { return t.contains(s.openPayment); });
  if (payment != 1) problems << QStringLiteral("open payment named %1 times").arg(payment);
  return problems;
}

// --- the sweep --------------------------------------------------------------------

// Two starts over the damaged folder, the back office there; what went wrong.
QStringList runCase(const KeptFile& file, const Damage& damage) {
  const Sample& s = sample();
  QTemporaryDir dir;
  copyFolder(s.data.path(), dir.path());
  const QString path = dir.filePath(file.name);
  const std::optional<QByteArray> damaged = damage.apply(readAll(path));
  if (damaged)
    overwrite(path, *damaged);
  else
    QFile::remove(path);

  Backoffice bo;
  for (const auto& r : s.backoffice) bo.insert(r);
  TJClient client;
  for (int start = 0; start < 2; ++start) {
    auto log = openLedger(dir.path(), bo);
    if (start == 1) log->add(evInformation, QStringLiteral("sweep after"));
    for (int pass = 0; pass < 4; ++pass) log->runPass(client);
    log->flush();
  }
  QStringList problems = judge(dir.path(), bo);
  bool after = false;
  for (const auto& r : bo.rows()) after = after || r.descr == QLatin1String("sweep after");
  if (!after) problems << QStringLiteral("nothing goes out after the second start");
  return problems;
}

// Cases whose faults are known and not mended here, each with why.
const std::map<QString, QString>& knownGaps() {
  // The journal is the one copy of what a cut left in it (the third sale, the
  // last tap, the open payment's trace): blanked or cut, nothing else on
  // the disk says what it held. What is left of it is named.
  const QString onlyCopy = QStringLiteral("the journal was the one copy");
  static const std::map<QString, QString> gaps{
      {QStringLiteral("ledger.journal: removed"), onlyCopy},
      {QStringLiteral("ledger.journal: emptied"), onlyCopy},
      {QStringLiteral("ledger.journal: zero-filled"), onlyCopy},
      {QStringLiteral("ledger.journal: cut mid-line"), onlyCopy},
      // A record file removed whole leaves no trace: its journal went once it
      // was on the disk, and the numbers around it cannot tell a removed file
      // from numbers a start skipped.
      {"Log/" + TLogRecord::fileNameOf(sample().events.at("B1")) + ": removed",
       QStringLiteral("a record removed whole")},
  };
  return gaps;
}

TEST(DamageSweep, EverySaleAndEventIsKeptOrNamedOnceWhateverFileIsDamaged) {
  ASSERT_GT(sample().offset, 0) << "the sample's events go out under no offset";
  ASSERT_EQ(sample().sales.size(), 3u);
  int cases = 0, failed = 0, known = 0;
  QStringList report;
  for (const KeptFile& file : keptFiles()) {
    std::vector<Damage> all = damages();
    all.insert(all.end(), file.versions.begin(), file.versions.end());
    const qsizetype size = readAll(sample().data.filePath(file.name)).size();
    ASSERT_TRUE(QFile::exists(sample().data.filePath(file.name))) << file.name.toStdString();
    for (const Damage& damage : all) {
      if (size < damage.minSize) continue;
      ++cases;
      const QString name = file.name + ": " + damage.name;
      const QStringList problems = runCase(file, damage);
      if (problems.isEmpty()) {
        if (knownGaps().count(name)) report << name + ": passes now";
        continue;
      }
      ++failed;
      report << name + ": " + problems.join(QStringLiteral("; "));
      if (knownGaps().count(name)) {
        ++known;
        continue;
      }
      ADD_FAILURE() << name.toStdString() << ": " << problems.join("; ").toStdString();
    }
  }
  std::cout << cases << " cases, " << failed << " with faults (" << known << " known)\n"
            << report.join('\n').toStdString() << "\n";
}

}  // namespace
