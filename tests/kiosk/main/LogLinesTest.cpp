// docs/log.md quotes what the kiosk writes. Each likely fault is caused here
// on the components that report it, into a real vekta.log, and the page's
// table of faults is read as it stands: every line a fault gives must be on
// the page in a row that tells what to do about that fault, and every line
// such a row quotes must be one the code wrote for it. The page and the
// program cannot drift apart unnoticed.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "backoffice/JClient.h"
#include "devices/SberDevice.h"
#include "devices/Vendotek.h"
#include "kiosk/config/ConfigCycle.h"
#include "kiosk/config/Products.h"
#include "kiosk/config/SettingsKeys.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/forms/Expectation.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LocalLog.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/workers/DevicesDiscovery.h"
#include "kiosk/workers/PushThread.h"
#include "platform/MemTable.h"
#include "screens/Gratitude.h"
#include "testbed/SimHandlers.h"
#include "testbed/VendotekSim.h"
#include "tests/support/FastClock.h"
#include "tests/support/FullDisk.h"
#include "tests/support/WaitUntil.h"

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace {

using testkit::waitUntil;

// --- the page ------------------------------------------------------------------

struct Row {
  QString text;                              // the whole row, what to do included
  QStringList quoted;                        // the lines its first cell quotes
  std::vector<QRegularExpression> patterns;  // the same, as patterns
};

// A quoted line as a pattern of a whole line: "…" stands for any text, and
// the names in capitals for what the line names.
QRegularExpression patternOf(const QString& quoted) {
  static const std::map<QString, QString> kNames{
      {QStringLiteral("…"), QStringLiteral(".*")},
      {QStringLiteral("HOST"), QStringLiteral("[^\\s:]+")},
      {QStringLiteral("PORT"), QStringLiteral("\\d+")},
      {QStringLiteral("N"), QStringLiteral("\\d+")},
      {QStringLiteral("M"), QStringLiteral("\\d+")},
      {QStringLiteral("<n>"), QStringLiteral("\\d+")},
      {QStringLiteral("NAME"), QStringLiteral("\\S+")},
      {QStringLiteral("VALUE"), QStringLiteral(".*")},
  };
  static const QRegularExpression names(QStringLiteral("…|<n>|\\b(?:HOST|PORT|NAME|VALUE|N|M)\\b"),
                                        QRegularExpression::UseUnicodePropertiesOption);
  QString pattern = QStringLiteral("^");
  qsizetype at = 0;
  for (auto it = names.globalMatch(quoted); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    pattern += QRegularExpression::escape(quoted.mid(at, m.capturedStart() - at));
    pattern += kNames.at(m.captured());
    at = m.capturedEnd();
  }
  pattern += QRegularExpression::escape(quoted.mid(at)) + QStringLiteral("$");
  return QRegularExpression(pattern);
}

// The rows of the page's table of faults: the first table under the
// heading that names the faults.
std::vector<Row> faultRows() {
  QFile f(QStringLiteral(VEKTA_LOG_PAGE));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  static const QRegularExpression quote(QStringLiteral("`([^`]+)`"));
  std::vector<Row> rows;
  bool inSection = false;
  for (const QString& line : lines) {
    if (line.startsWith(QLatin1String("## "))) {
      if (!rows.empty()) break;
      inSection = line.contains(QLatin1String("faults"));
      continue;
    }
    if (!inSection || !line.startsWith(QLatin1Char('|')) || line.startsWith(QLatin1String("|---")))
      continue;
    Row row{line, {}, {}};
    const QString first = line.section(QLatin1Char('|'), 1, 1);
    for (auto it = quote.globalMatch(first); it.hasNext();) {
      row.quoted << it.next().captured(1);
      row.patterns.push_back(patternOf(row.quoted.last()));
    }
    if (!row.quoted.isEmpty()) rows.push_back(std::move(row));
  }
  return rows;
}

// --- the log ---------------------------------------------------------------------

// The texts of vekta.log, each without its time, and a count's tail cut off:
// the page quotes the line a count repeats.
QStringList textsOf(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  static const QRegularExpression count(QStringLiteral(" \\[ещё повторов: .*\\]$"));
  QStringList texts;
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    if (line.isEmpty()) continue;
    texts << line.section(QLatin1Char('\t'), 1).remove(count);
  }
  return texts;
}

// The kiosk's log in a folder of its own, and a way to wait for its lines.
struct Log {
  QTemporaryDir dir;
  std::shared_ptr<TLocalLog> log = std::make_shared<TLocalLog>(dir.filePath("vekta.log"));
  std::function<void(const QString&)> sink() {
    return [log = log](const QString& text) { log->write(text); };
  }
  std::function<void(const QString&)> recoverySink() {
    return [log = log](const QString& text) { log->writeRecovery(text); };
  }
  QStringList texts() const { return textsOf(log->fileName()); }
  bool waitFor(const QString& part) {
    return waitUntil([&] { return texts().join(QLatin1Char('\n')).contains(part); });
  }
};

// The stand-in back office with its demo seed, and the kiosk's client settings.
struct Office {
  QTemporaryDir dir;
  sim::BackofficeSim sim{dir.filePath("bo.db")};
  TJClient main;
  Office() {
    sim.start();
    main.setHost("127.0.0.1");
    main.setPort(sim.port());
    main.setLogin("demo");
    main.setPassword("demo");
    main.setServerType("DR");
    main.setApplicationID("vekta");
    main.setShowProgress(false);
  }
  void goDown() { sim.stop(); }
  void comeBack() {
    sim.start();
    main.setPort(sim.port());
  }
};

// --- the faults --------------------------------------------------------------------

// The configuration cycle of a kiosk with its settings file in folder.
struct ConfigKiosk {
  TSettingsStorage ss;
  TJClient client;
  plat::MemTable assortment;
  TVmConfig config;
  TCountersState counters;
  TProductCatalog products;
  std::unique_ptr<TConfigCycle> cycle;

  ConfigKiosk(const QString& folder, int port, std::function<void(const QString&)> log) {
    ss.IniFileName = folder + "/vekta.ini";
    if (QFile::exists(ss.IniFileName)) ss.LoadFromIniFile();
    writeText(ss, SettingsKeys::host, "127.0.0.1");
    writeInt(ss, SettingsKeys::port, port);
    writeText(ss, SettingsKeys::login, "demo");
    writePassword(ss, SettingsKeys::password, "demo");
    client.setServerType("DR");
    client.setApplicationID("vekta");
    counters.dataFolder = folder;
    TConfigContext ctx;
    ctx.SS = &ss;
    ctx.client = &client;
    ctx.tbDocVmServiceSale = &assortment;
    ctx.dataFolder = folder;
    ctx.config = &config;
    ctx.counters = &counters;
    ctx.products = &products;
    ctx.log = std::move(log);
    ctx.osVersion = [] { return QStringLiteral("Test OS"); };
    cycle = std::make_unique<TConfigCycle>(ctx);
  }
  bool tick() { return cycle->tick(plat::clock().nowMs()).loaded; }
};

// A first start with the back office out of reach, with no cache and with
// the cache of an earlier start.
void configurationNotLoaded(Log& log) {
  Office office;
  QTemporaryDir data;
  office.goDown();
  EXPECT_FALSE(ConfigKiosk(data.path(), office.sim.port(), log.sink()).tick());
  office.comeBack();
  {
    // A load that works leaves the cache; its own lines are not a fault's.
    Log quiet;
    ASSERT_TRUE(ConfigKiosk(data.path(), office.sim.port(), quiet.sink()).tick());
  }
  office.goDown();
  EXPECT_TRUE(ConfigKiosk(data.path(), office.sim.port(), log.sink()).tick());
}

// A configured kiosk whose back office goes away and comes back: the push
// channel, the event queue and the home screen's reload each meet it.
void backOfficeOutOfReach(Log& log) {
  Office office;
  QTemporaryDir data;
  office.goDown();

  TLogThreadContext ctx;
  ctx.dataFolder = data.path();
  ctx.synchronize = [&](TJClient& client, TLogPass& pass) {
    client.Assign(office.main);
    pass.vm_id = 1;
    pass.terminal_id = 1;
  };
  ctx.log = log.sink();
  {
    TLogThread events(ctx);
    events.add(evInformation, QStringLiteral("in the outage"));
    events.flush();
    TJClient client;
    events.runPass(client);
  }

  // A card sale paid meanwhile: its fiscal check cannot be made.
  TCheckCreationSetup check;
  check.mainClient = &office.main;
  check.pmVmId = QStringLiteral("1");
  check.payment_amount = 60;
  check.log = log.sink();
  check.retryPauseMs = 0;
  const auto checkWorker = TCheckCreationThread::start(check);
  ASSERT_TRUE(waitUntil([&] { return checkWorker->finished(); }));

  TConfigRefresher refresher;
  refresher.startRefresh = [&](const TConfigRefresher::Done& done) {
    TJClient client;
    client.Assign(office.main);
    try {
      client.connect(1000);
      done(nullptr);
    } catch (...) {
      done(std::current_exception());
    }
    return true;
  };
  refresher.reportError = log.sink();
  refresher.start(plat::clock().nowMs(), QDateTime::currentDateTime());
  bool requested = true;
  refresher.tick(plat::clock().nowMs(), requested);

  // The screensaver's downloads and the look for an update meet it too.
  TWallpaperThreadContext wallpaper;
  wallpaper.dataFolder = data.path();
  wallpaper.synchronize = [&](TJClient& client, QStringList& files) {
    client.Assign(office.main);
    files = {QStringLiteral("a.jpg")};
  };
  wallpaper.log = log.sink();
  QFile program(data.filePath("vekta"));
  ASSERT_TRUE(program.open(QIODevice::WriteOnly) && program.write("program") > 0);
  program.close();
  TSoftwareUpdateContext update;
  update.programPath = program.fileName();
  update.synchronize = [&](TJClient& client) { client.Assign(office.main); };
  update.log = log.sink();
  update.report = [](const QString&) {};
  {
    TWallpaperThread wallpapers(wallpaper);
    TSoftwareUpdateThread updates(update);
    wallpapers.start();
    updates.start();
    ASSERT_TRUE(waitUntil([&] { return wallpapers.passes() > 0 && updates.failures() > 0; }));
  }

  // The push channel's pauses pass when the test moves its clock.
  testkit::WatchedClock clock;
  testkit::ClockScope scope(&clock);
  TPushContext push;
  push.synchronize = [&](TJClient& client, qint64& vm_id) {
    client.Assign(office.main);
    vm_id = 1;
  };
  push.log = log.sink();
  push.logRecovery = log.recoverySink();
  TTrevaloThread channel(push);
  channel.start();
  ASSERT_TRUE(log.waitFor(QStringLiteral("\nCannot connect to")));
  office.comeBack();
  // The pause after a failure, then the one between two passes.
  for (const int64_t pause : {TTrevaloThread::kFailurePauseMs, TTrevaloThread::kPassPauseMs}) {
    ASSERT_TRUE(clock.waitForAWaiter());
    clock.advance(pause);
  }
  ASSERT_TRUE(log.waitFor(QStringLiteral("восстановлена")));
  channel.terminate();
}

// Two water by card: the sale's events and what it adds to the counters.
const std::vector<TCounterLine> kSale{{false, 1, 2, 40}};
const QStringList kCounters{QStringLiteral("d1\t2\t0\t0\t0"), QStringLiteral("total_amount\t0")};

std::vector<TLogRecord> saleRecords() {
  return {2, TLogThread::newRecord(evUnitSold, QString(), int(csCard), 40.0, 1, 101)};
}

// The data folder on a disk another program filled, a sale made meanwhile,
// then room again.
void fullDisk(Log& log) {
  testkit::FullDisk disk;
  if (!disk.available()) {
    std::cout << "no full disk here: " << disk.reason().toStdString() << "\n";
    return;
  }
  Office office;
  saveCounterLines(disk.path(), kCounters);
  TLogThreadContext ctx;
  ctx.dataFolder = disk.path();
  ctx.synchronize = [&](TJClient& client, TLogPass& pass) {
    client.Assign(office.main);
    pass.vm_id = 1;
    pass.terminal_id = 1;
  };
  ctx.log = log.sink();
  ctx.logRecovery = log.recoverySink();
  TLogThread events(ctx);
  TJClient client;
  events.add(evInformation, QStringLiteral("before"));
  events.flush();
  ASSERT_TRUE(disk.fill());
  events.recordSale(saleRecords(), saleCountDelta(kSale, ckCard, 0));
  events.flush();
  // The configuration loaded meanwhile: the kiosk sells with it, unsaved.
  EXPECT_TRUE(ConfigKiosk(disk.path(), office.sim.port(), log.sink()).tick());
  // Sent from memory: what says they were sent cannot be written either.
  events.runPass(client);
  disk.release();
  // Nothing new happens; the next pass finds the disk taking data again.
  events.runPass(client);
}

// The card terminal unplugged, plugged in again, and unplugged again at once:
// the second loss is in the log too, though it comes within the first one's
// window.
void terminalLost(Log& log) {
  QTemporaryDir ports;
  qputenv("VEKTA_PORTS_DIR", ports.path().toLocal8Bit());
  {
    TVendotek vendotek(log.sink(), {}, log.recoverySink());
    vendotek.keepalive = true;
    auto sim = std::make_unique<VendotekSim>(ports.path(), 3);
    TSberDevice bridge;
    TPosDiscovery discovery(makePosProbes(vendotek, bridge), -1, 3);
    const std::atomic<bool> stop{false};
    discovery.trySavedPorts(stop);
    ASSERT_EQ(discovery.pos_type(), ptVendotek);
    sim.reset();
    ASSERT_TRUE(log.waitFor(QStringLiteral("Потеряна связь")));
    sim = std::make_unique<VendotekSim>(ports.path(), 3);
    discovery.scan(stop);
    EXPECT_TRUE(vendotek.isOpen());
    EXPECT_TRUE(log.waitFor(QStringLiteral("Vendotek восстановлена")));
    sim.reset();
    EXPECT_TRUE(waitUntil(
        [&] { return log.texts().filter(QStringLiteral("Потеряна связь")).size() >= 2; }));
  }
  qunsetenv("VEKTA_PORTS_DIR");
}

// Flips a bit of the journal's first line that starts with prefix, at offset
// into it; the whole journal zeroed when prefix is empty.
QByteArray damaged(QByteArray bytes, const QByteArray& prefix, int offset) {
  if (prefix.isEmpty()) return QByteArray(bytes.size(), '\0');
  const qsizetype line = ("\n" + bytes).indexOf("\n" + prefix);
  if (line < 0 || offset >= bytes.indexOf('\n', line) - line) return {};
  bytes[line + offset] = char(bytes[line + offset] ^ 0x04);
  return bytes;
}

// The journal of a sale that a power cut or a failing card damaged, read at
// the next start: in one of its events, in the sale's count, or all of it.
void journalDamaged(Log& log) {
  const std::pair<QByteArray, int> damages[] = {{"event", 20}, {"sale", 40}, {"", 0}};
  for (const auto& [prefix, offset] : damages) {
    QTemporaryDir data;
    saveCounterLines(data.path(), kCounters);
    {
      TLedgerJournal journal(data.path());
      journal.setCounters(kCounters);
      std::vector<TLogRecord> records = saleRecords();
      records[0].no = 1;
      records[1].no = 2;
      const QStringList delta = saleCountDelta(kSale, ckCard, 0);
      ASSERT_TRUE(journal.append(records, &delta).isEmpty());
    }
    QFile f(QDir(data.path()).filePath(QLatin1String(kLedgerJournalFile)));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray bytes = damaged(f.readAll(), prefix, offset);
    ASSERT_FALSE(bytes.isEmpty()) << prefix.constData();
    f.seek(0);
    f.write(bytes);
    f.close();
    TLogThreadContext ctx;
    ctx.dataFolder = data.path();
    ctx.log = log.sink();
    TLogThread events(ctx);
    events.flush();
  }
}

// A file of the event queue that a failing card damaged, met at a start.
void eventFileDamaged(Log& log) {
  QTemporaryDir data;
  ASSERT_TRUE(QDir(data.path()).mkpath(QStringLiteral("Log")));
  QFile f(data.filePath(QStringLiteral("Log/") + TLogRecord::fileNameOf(1)));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("\xff\xfe") == 2);
  f.close();
  TLogThreadContext ctx;
  ctx.dataFolder = data.path();
  ctx.log = log.sink();
  TLogThread events(ctx);
  events.flush();
}

struct Fault {
  const char* name;
  // What the row that explains the fault's lines tells the technician to do.
  const char* remedy;
  std::function<void(Log&)> cause;
  // It needs root (a tmpfs mount), and causes nothing elsewhere.
  bool rootOnly = false;
};

TEST(LogPage, EveryLineOfALikelyFaultIsOnThePageAndThePageQuotesOnlyThose) {
  const std::vector<Row> rows = faultRows();
  ASSERT_FALSE(rows.empty()) << "no table of faults in " << VEKTA_LOG_PAGE;
  const Fault faults[] = {
      {"the configuration not loaded at a first start", "nc -vz", configurationNotLoaded},
      {"the back office out of reach, then back", "nc -vz", backOfficeOutOfReach},
      {"a full disk, then room again", "df -h", fullDisk, true},
      {"the card terminal lost, then found again", "/dev/vekta", terminalLost},
      {"the sale journal damaged", "bank's report", journalDamaged},
      {"an event file damaged", "dmesg", eventFileDamaged},
  };
  // Per row of the page, the lines of the faults it explains.
  std::map<size_t, QStringList> explained;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Log log;
    fault.cause(log);
    log.log->flush();
    const QStringList texts = log.texts();
    if (fault.rootOnly && texts.isEmpty()) continue;
    EXPECT_FALSE(texts.isEmpty());
    for (const QString& text : texts) {
      bool onPage = false;
      for (size_t i = 0; i < rows.size(); ++i) {
        const bool quoted = std::any_of(rows[i].patterns.begin(), rows[i].patterns.end(),
                                        [&](const auto& p) { return p.match(text).hasMatch(); });
        if (!quoted || !rows[i].text.contains(QLatin1String(fault.remedy))) continue;
        onPage = true;
        explained[i] << text;
      }
      EXPECT_TRUE(onPage) << "not on the page, in a row that says \"" << fault.remedy
                          << "\": " << text.toStdString();
    }
  }
  for (const auto& [index, texts] : explained) {
    const Row& row = rows[index];
    for (int q = 0; q < row.quoted.size(); ++q) {
      const QRegularExpression& pattern = row.patterns[size_t(q)];
      const bool written = std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
        return pattern.match(t).hasMatch();
      });
      EXPECT_TRUE(written) << "the page quotes a line its fault never gave: "
                           << row.quoted[q].toStdString()
                           << "\n  in: " << row.text.left(120).toStdString();
    }
  }
}

// The program's own texts: its sources, with string literals split over
// lines joined again.
QString programTexts() {
  QString all;
  for (const char* folder :
       {"kiosk", "screens", "devices", "backoffice", "bridge", "platform", "testbed"}) {
    QDirIterator it(QStringLiteral(VEKTA_SOURCE_DIR "/") + folder, {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile f(it.next());
      if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
    }
  }
  static const QRegularExpression split(QStringLiteral("\"\\s*\n\\s*\""));
  return all.remove(split);
}

// Every Russian text the docs quote, beyond the table of faults, is one the
// program has: a text renamed in the code and not on its page sends the
// technician looking for a line that never comes. The parts between what a
// quote leaves open (…, HOST, N, the names in quotes, a thread's prefix)
// are looked for; one part may be cut in two by a value put in between.
TEST(LogPage, EveryRussianTextTheDocsQuoteIsInTheProgram) {
  const QString program = programTexts();
  ASSERT_FALSE(program.isEmpty());
  static const QRegularExpression quote(QStringLiteral("`([^`]+)`"));
  static const QRegularExpression open(
      QStringLiteral("…|<n>|\\b(?:HOST|PORT|NAME|VALUE|N|M|K)\\b|[\"«»()]|: |\\bT\\w+Thread: "));
  static const QRegularExpression russian(QStringLiteral("[А-Яа-яЁё]"));
  const auto inProgram = [&](const QString& part) {
    if (program.contains(part)) return true;
    for (qsizetype at = part.indexOf(u' '); at > 0; at = part.indexOf(u' ', at + 1))
      if (program.contains(part.left(at)) && program.contains(part.mid(at))) return true;
    return false;
  };
  QStringList pages = QDir(QStringLiteral(VEKTA_SOURCE_DIR "/docs")).entryList({"*.md"});
  for (QString& page : pages) page = QStringLiteral("docs/") + page;
  pages << QStringLiteral("README.md");
  for (const QString& page : pages) {
    QFile f(QStringLiteral(VEKTA_SOURCE_DIR "/") + page);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << page.toStdString();
    const QString text = QString::fromUtf8(f.readAll());
    for (auto it = quote.globalMatch(text); it.hasNext();) {
      const QString quoted = it.next().captured(1).simplified();
      if (!quoted.contains(russian)) continue;
      for (QString part : quoted.split(open)) {
        part = part.trimmed();
        while (!part.isEmpty() && QStringLiteral(".:;,").contains(part.back())) part.chop(1);
        if (!part.contains(russian)) continue;
        EXPECT_TRUE(inProgram(part)) << page.toStdString() << ": `" << quoted.toStdString()
                                     << "`: the program has no \"" << part.toStdString() << "\"";
      }
    }
  }
}

}  // namespace
