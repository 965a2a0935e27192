#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "backoffice/JClient.h"
#include "backoffice/WireValue.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/EventNumbering.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/ledger/SetAsidePolicy.h"
#include "platform/Common.h"
#include "platform/Exception.h"
#include "platform/TextCodec.h"
#include "support/ChildProcess.h"
#include "support/FastClock.h"
#include "support/FullDisk.h"
#include "support/RefusalScript.h"
#include "testbed/ProtocolServer.h"
#include "testbed/SimDatabase.h"
#include "testbed/SimHandlers.h"
#include "tests/support/FileCallRecorder.h"
#include "tests/support/WaitUntil.h"

namespace {

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A data folder and the local log lines the queue wrote.
struct Fixture {
  QTemporaryDir dir;
  std::mutex m;
  QStringList logLines;

  QString path(const QString& rel) { return dir.filePath(rel); }
  std::unique_ptr<TLogThread> open(std::function<void(TJClient&, TLogPass&)> sync = {}) {
    TLogThreadContext ctx;
    ctx.dataFolder = dir.path();
    ctx.synchronize = std::move(sync);
    ctx.log = [this](const QString& s) {
      std::lock_guard lock(m);
      logLines << s;
    };
    return std::make_unique<TLogThread>(ctx);
  }
};

// The number a restart of the queue gives its next event.
quint32 numberAfterRestart(Fixture& fx, std::unique_ptr<TLogThread>& log) {
  log.reset();
  log = fx.open();
  log->add(evInformation, "after restart");
  return log->recNo();
}

const QByteArray kElevenLines =
    "05.03.2024 14:07:09\r\n46\r\nsale\r\n45,5\r\n12\r\n3001\r\n2\r\n\r\n\r\n\r\n\r\n";

TEST(LogRecord, RoundTripsEveryValueWithDiscountAsTwelfthLine) {
  TLogRecord r;
  r.no = 42;
  r.dt = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
  r.event_id = evUnitSold;
  r.descr = QString::fromUtf8("Продажа");
  r.creditSource_id = int(csIdentityCard);
  r.amount = 45.5;
  r.cell = 12;
  r.nomenclature_id = 3001;
  r.cardProject_id = 5;
  r.card_no = "0012";
  r.loyaltySystem_id = 3;
  r.loayalty_card_no = "7788";
  r.discount = 0.25;

  const QByteArray bytes = r.toFileBytes();
  EXPECT_EQ(bytes, plat::toAnsi(QString::fromUtf8(
                       "05.03.2024 14:07:09\r\n46\r\nПродажа\r\n45,5\r\n12\r\n3001\r\n4\r\n5\r\n"
                       "0012\r\n3\r\n7788\r\n0,25\r\n")));
  const TLogRecord back = TLogRecord::fromFileBytes(TLogRecord::fileNameOf(42), bytes);
  EXPECT_EQ(back.no, 42u);
  EXPECT_EQ(back.dt, r.dt);
  EXPECT_EQ(back.descr, r.descr);
  EXPECT_EQ(back.amount.toDouble(), 45.5);
  EXPECT_EQ(back.cell.toInt(), 12);
  EXPECT_EQ(back.creditSource_id.toInt(), 4);
  EXPECT_EQ(back.card_no.toString(), "0012");
  EXPECT_EQ(back.loayalty_card_no.toString(), "7788");
  EXPECT_EQ(back.discount.toDouble(), 0.25);
}

TEST(LogRecord, OldElevenLineFileLoadsWithoutDiscount) {
  const TLogRecord r = TLogRecord::fromFileBytes("0000000007", kElevenLines);
  EXPECT_EQ(r.no, 7u);
  EXPECT_EQ(r.event_id, 46);
  EXPECT_EQ(r.amount.toDouble(), 45.5);
  EXPECT_EQ(r.nomenclature_id.toInt(), 3001);
  EXPECT_TRUE(r.cardProject_id.isNull());
  EXPECT_TRUE(r.card_no.isNull());
  EXPECT_TRUE(r.discount.isNull());
}

TEST(LogRecord, RefusesWhatCannotBeParsed) {
  struct Case {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"000000007", kElevenLines},   // nine digits
      {"4294967296", kElevenLines},  // past 32 bits
      {"0000000007", ""},
      {"0000000007", "yesterday\r\n46\r\n"},
      {"0000000007", "05.03.2024 14:07:09\r\nsale\r\n"},
      {"0000000007", "05.03.2024 14:07:09\r\n46\r\nx\r\nlots\r\n"},
      // A description broken over two lines shifts the values: refused, not misread.
      {"0000000007",
       "05.03.2024 14:07:09\r\n1\r\nfirst\r\nsecond\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"},
      {"0000000007", kElevenLines + "0\r\nextra\r\n"},
      // Cut short: its last lines, and what they held, are gone.
      {"0000000007", kElevenLines.left(kElevenLines.size() - 7)},
      {"0000000007", kElevenLines.left(30)},
  };
  for (const Case& c : cases)
    EXPECT_THROW(TLogRecord::fromFileBytes(c.name, c.bytes), EConvertError)
        << c.name << c.bytes.constData();
}

// The time line is read by a short way when it has the written form; it
// must give what the general parser gives, and leave it every other text.
TEST(LogRecord, TimeLineReadsAsTheGeneralParserReadsIt) {
  const char* const times[] = {
      "05.03.2024 14:07:09",
      "29.02.2024 23:59:59",
      "01.01.1999 00:00:00",
      // Not the written form: left to the general parser.
      "05.03.2024 4:07:09",
      "05.03.2024 14:07",
      "05.03.2024",
      " 05.03.2024 14:07:09",
  };
  // The lines after the description, empty: every writer ends all eleven.
  const QByteArray rest = QByteArray("\r\n").repeated(8);
  for (const char* t : times) {
    const QByteArray bytes = QByteArray(t) + "\r\n46\r\nsale\r\n" + rest;
    EXPECT_EQ(TLogRecord::fromFileBytes("0000000001", bytes).dt,
              StrToDateTimeRegional(QString::fromLatin1(t)))
        << t;
  }
  for (const char* t :
       {"31.02.2024 10:00:00", "05.13.2024 10:00:00", "05.03.2024 24:00:00", "05.03.2024 14:07:60",
        "05.03.2024 14:07:0x", "0x.03.2024 14:07:09", "5.03.2024 14:07:09"})
    EXPECT_THROW(TLogRecord::fromFileBytes("0000000001", QByteArray(t) + "\r\n46\r\n\r\n" + rest),
                 EConvertError)
        << t;
}

TEST(LogThread, EventsSurviveARestartWithDescriptionOnOneLine) {
  Fixture fx;
  {
    auto log = fx.open();
    log->add(evProgramStarted, QString());
    log->add(evUnitSold, "sale", int(csSBP), 45.5, 12, 3001, {}, {}, 3, "card\r\n77", 1.5);
    log->add(evInformation, "line one\r\nline two\nthree");
    EXPECT_EQ(log->recNo(), 3u);
  }
  EXPECT_TRUE(QFile::exists(fx.path("Log/0000000002")));
  auto log = fx.open();
  const auto q = log->queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].event_id, evProgramStarted);
  EXPECT_EQ(q[1].no, 2u);
  EXPECT_EQ(q[1].creditSource_id.toInt(), int(csSBP));
  EXPECT_EQ(q[1].amount.toDouble(), 45.5);
  EXPECT_EQ(q[1].loayalty_card_no.toString(), "card 77");
  EXPECT_EQ(q[1].discount.toDouble(), 1.5);
  EXPECT_EQ(q[2].descr, "line one line two three");
  EXPECT_TRUE(fx.logLines.isEmpty()) << fx.logLines.join("\n").toStdString();
}

// Every text an event can carry reads back from its file after a restart as
// it was queued, in the description and in the card numbers alike.
TEST(LogThread, EveryCharacterOfAnEventSurvivesARestart) {
  const char* const texts[] = {
      "Корзина -> Оплатить 54 ₽",
      "₽",
      "Чек № 12 на 150 ₽ по карте № 7770000000031",
      "Заказ №5",
      "Ёлка, щётка, ЪЬЭЮЯ ёъьэюя",
      "Latin only: Pay 54 RUB?",
      "Mixed: Оплата SBP → OK ✓ 😀",
      "Crème brûlée, Größe, ½",
      "Вопрос? Ответ: «да» — ₽",
      "",
  };
  Fixture fx;
  {
    auto log = fx.open();
    for (const char* t : texts) {
      const QString text = QString::fromUtf8(t);
      log->add(evUserAction, text, int(csCard), 54.0, 1, 2, 3, text, 4, text + "7", 1.0);
    }
  }
  auto log = fx.open();
  const auto q = log->queued();
  ASSERT_EQ(q.size(), std::size(texts));
  for (size_t i = 0; i < q.size(); ++i) {
    const std::string text = texts[i];
    EXPECT_EQ(q[i].descr.toStdString(), text);
    EXPECT_EQ(q[i].card_no.toString().toStdString(), text);
    EXPECT_EQ(q[i].loayalty_card_no.toString().toStdString(), text + "7");
    EXPECT_EQ(q[i].amount.toDouble(), 54.0);
    EXPECT_EQ(q[i].discount.toDouble(), 1.0);
  }
  EXPECT_TRUE(fx.logLines.isEmpty()) << fx.logLines.join("\n").toStdString();
}

// Files that earlier versions wrote in windows-1251 still load as they read,
// byte for byte what those versions put on disk, with 11 lines and with 12.
TEST(LogThread, RecordFilesOfEarlierVersionsStillLoad) {
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* descr;
    const char* loyaltyCard;
  } cases[] = {
      {"0000000003",
       "05.03.2024 14:07:09\r\n42\r\n\xCA\xEE\xF0\xE7\xE8\xED\xE0 -> "
       "\xCE\xEF\xEB\xE0\xF2\xE8\xF2\xFC "
       "54 \xF0\xF3\xE1.\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
       "Корзина -> Оплатить 54 руб.", ""},
      {"0000000004",
       "05.03.2024 14:07:10\r\n46\r\n\xD7\xE5\xEA \xB9 12, "
       "\xB8\xEB\xEA\xE0\r\n54,5\r\n1\r\n2\r\n2\r\n"
       "\r\n\r\n3\r\n\xB9 77\r\n0,5\r\n",
       "Чек № 12, ёлка", "№ 77"},
      // What an earlier version made of a character windows-1251 lacks.
      {"0000000005", "05.03.2024 14:07:11\r\n42\r\nPay 54 ?\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
       "Pay 54 ?", ""},
  };
  Fixture fx;
  for (const Case& c : cases) writeFile(fx.path(QString("Log/") + c.name), c.bytes);
  auto log = fx.open();
  const auto q = log->queued();
  ASSERT_EQ(q.size(), std::size(cases));
  for (size_t i = 0; i < q.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(TLogRecord::fileNameOf(q[i].no), cases[i].name);
    EXPECT_EQ(q[i].descr.toStdString(), cases[i].descr);
    EXPECT_EQ(q[i].loayalty_card_no.toString().toStdString(), cases[i].loyaltyCard);
  }
  EXPECT_EQ(q[1].amount.toDouble(), 54.5);
  EXPECT_EQ(q[1].discount.toDouble(), 0.5);
  // A record windows-1251 can carry is still written so, and one it cannot
  // carry refuses to load when its UTF-8 is damaged rather than misread.
  TLogRecord r = q[1];
  EXPECT_EQ(r.toFileBytes(), cases[1].bytes);
  r.descr = QString::fromUtf8("54 ₽");
  QByteArray damaged = r.toFileBytes();
  ASSERT_TRUE(damaged.startsWith("\xEF\xBB\xBF"));
  EXPECT_EQ(TLogRecord::fromFileBytes("0000000004", damaged).descr, r.descr);
  damaged.replace("\xE2\x82\xBD", "\xE2\x82");
  EXPECT_THROW(TLogRecord::fromFileBytes("0000000004", damaged), EConvertError);
}

TEST(LogThread, NumberingAfterRestartNeverReusesANumber) {
  struct Case {
    const char* what;
    QByteArray lsln;       // empty: no file
    QStringList waiting;   // record files in Log/
    QStringList setAside;  // record files in Log/bad/
    quint32 next;
    QByteArray floor = {};   // the numbering's floor file; empty: no file
    QStringList after = {};  // the queue's files after the event, when checked
  } cases[] = {
      {"fresh", "", {}, {}, 1},
      {"all uploaded", "41", {}, {}, 42},
      {"files newer than lsln", "3", {"0000000004", "0000000009"}, {}, 10},
      // A stale file older than the last upload must not pull the number back.
      {"lsln newer than files", "20", {"0000000010"}, {}, 21},
      {"set-aside file is newest", "5", {"0000000006"}, {"0000000008"}, 9},
      {"unreadable lsln", "x", {"0000000002"}, {}, 3},
      // Numbers given out with nothing on disk but the floor (no free inode).
      {"only the floor is left", "", {}, {}, 1004, "1003"},
      {"floor above lsln and files", "3", {"0000000004"}, {}, 51, "50"},
      {"floor below the files", "3", {"0000000009"}, {}, 10, "7"},
      // A move above the back office's numbers cut short after 7 and 6 went
      // to 17 and 16: 5 follows them before anything is listed.
      {"a move cut short",
       "3",
       {"0000000004", "0000000005", "0000000016", "0000000017"},
       {},
       1001,
       "1000 5 7 10",
       {"0000000004", "0000000015", "0000000016", "0000000017", "0000001001"}},
  };
  for (const Case& c : cases) {
    Fixture fx;
    if (!c.lsln.isEmpty()) writeFile(fx.path("lsln"), c.lsln);
    for (const QString& n : c.waiting) writeFile(fx.path("Log/" + n), kElevenLines);
    for (const QString& n : c.setAside) writeFile(fx.path("Log/bad/" + n), "junk");
    if (!c.floor.isEmpty()) writeFile(fx.path("rec_no"), c.floor);
    auto log = fx.open();
    log->add(evInformation, "x");
    log->flush();
    EXPECT_EQ(log->recNo(), c.next) << c.what;
    EXPECT_TRUE(QFile::exists(fx.path("Log/" + TLogRecord::fileNameOf(c.next)))) << c.what;
    if (!c.after.isEmpty()) {
      EXPECT_EQ(QDir(fx.path("Log")).entryList(QDir::Files, QDir::Name), c.after) << c.what;
    }
  }
}

// Events of an earlier run that ended before their files could be written
// left empty files under their numbers. One notice names them, in ranges, so
// that twenty thousand of them still make a short line.
TEST(LogThread, TheLossNoticeNamesTheNumbersInRanges) {
  struct Case {
    const char* what;
    std::vector<std::pair<quint32, quint32>> held;  // runs of empty files
    const char* numbers;
  } cases[] = {
      {"one", {{7, 7}}, "7"},
      {"runs and single numbers", {{3, 3}, {5, 7}, {9, 9}, {11, 12}}, "3, 5–7, 9, 11–12"},
      {"twenty thousand", {{1, 20000}}, "1–20000"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    QDir().mkpath(fx.path("Log"));
    for (const auto& [from, to] : c.held)
      for (quint32 no = from; no <= to; ++no)
        ::close(::creat(QFile::encodeName(fx.path("Log/" + TLogRecord::fileNameOf(no))), 0644));
    auto log = fx.open();
    TJClient client;
    log->runPass(client);
    log->flush();
    QStringList notices;
    for (const TLogRecord& r : log->queued())
      if (r.event_id == evInformation) notices << r.descr;
    EXPECT_EQ(notices, QStringList{QString("Не записаны на диск до закрытия программы события № ") +
                                   c.numbers + "; те из них, что не дошли до сервера, потеряны"})
        << c.what;
  }
}

TEST(LogThread, UnparsableFilesAreMovedAsideAndDoNotBlockTheQueue) {
  Fixture fx;
  writeFile(fx.path("Log/0000000001"), "not a record");
  writeFile(fx.path("Log/0000000002"), kElevenLines);
  writeFile(fx.path("Log/notes.txt"), "stray");
  writeFile(fx.path("Log/bad/0000000001"), "set aside earlier");
  auto log = fx.open();

  log->flush();
  const auto q = log->queued();
  // The record that reads, and the notice of the one that does not: kept
  // aside, it is not dropped in silence.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].no, 2u);
  EXPECT_EQ(q[1].event_id, evInformation);
  EXPECT_TRUE(
      q[1].descr.startsWith(QString::fromUtf8("Файл события № 1 не читается и отложен в Log/bad")))
      << q[1].descr.toStdString();
  EXPECT_FALSE(QFile::exists(fx.path("Log/0000000001")));
  EXPECT_FALSE(QFile::exists(fx.path("Log/notes.txt")));
  EXPECT_EQ(readFile(fx.path("Log/bad/0000000001")), "set aside earlier");
  EXPECT_EQ(readFile(fx.path("Log/bad/0000000001.1")), "not a record");
  EXPECT_EQ(readFile(fx.path("Log/bad/notes.txt")), "stray");
  EXPECT_FALSE(fx.logLines.isEmpty());
}

TEST(LogThread, MemoryHoldsTheOldestHundredAndTheRestWaitsOnDisk) {
  Fixture fx;
  for (int i = 1; i <= 150; ++i)
    writeFile(fx.path("Log/" + TLogRecord::fileNameOf(quint32(i))), kElevenLines);
  auto log = fx.open();
  const auto q = log->queued();
  ASSERT_EQ(q.size(), size_t(TLogThread::kMaxRecords));
  EXPECT_EQ(q.front().no, 1u);
  EXPECT_EQ(q.back().no, 100u);
  log->add(evInformation, "on disk only");
  log->flush();
  EXPECT_EQ(log->queuedCount(), TLogThread::kMaxRecords);
  EXPECT_TRUE(QFile::exists(fx.path("Log/0000000151")));
}

TEST(VmState, ErrorCodes) {
  TCarimaliEvaState noWaterTrayFull;
  noWaterTrayFull.msSinceStart = 60'000;
  noWaterTrayFull.noWater = true;
  noWaterTrayFull.trayFull = true;
  TCarimaliEvaState silent;
  silent.msSinceStart = 16'000;
  silent.msSinceLastExchange = 5'001;
  silent.bunkerErrorCode = 3;
  TCarimaliEvaState starting = silent;  // silent, but still within the start grace
  starting.msSinceStart = 15'000;

  struct Case {
    TVmState vm;
    const TCarimaliEvaState* carimali;
    const char* codes;
  } cases[] = {
      {{}, nullptr, ""},
      {{true, false, 5}, nullptr, "ZM1\rZM3_5"},
      {{false, true, 0}, nullptr, "ZM2"},
      {{true, true, 0}, nullptr, "ZM1\rZM2"},
      {{}, &noWaterTrayFull, "ZM4\rZM6"},
      // The payment-module flag does not count on a coffee-machine kiosk.
      {{false, true, 0}, &silent, "ZM2\rZM7_3"},
      {{false, true, 0}, &starting, "ZM7_3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.vm.getEvaErrorCodes(c.carimali), QString::fromLatin1(c.codes)) << c.codes;
}

// --- upload against the stand-in back office ----------------------------------

using testkit::waitUntil;

// The stand-in back office in-process, and the main form's side of the link:
// its client settings, ids and error codes, as the worker copies them.
struct Backoffice {
  QTemporaryDir dir;
  sim::SimDatabase db{dir.filePath("bo.sqlite")};
  sim::SimHandlers handlers{db, dir.path()};
  std::unique_ptr<ProtocolServer> server;

  TJClient main;
  qint64 vm_id = 5;
  qint64 terminal_id = 9;
  QString codes;
  std::atomic<int> passes{0};

  Backoffice() {
    db.exec("insert into tbUser(login, password, name) values ('kiosk', 'pw', 'Kiosk')");
    main.setHost("127.0.0.1");
    main.setLogin("kiosk");
    main.setPassword("pw");
    main.setServerType("DR");
    main.setApplicationID("vekta");
  }
  void start() {
    server = std::make_unique<ProtocolServer>();
    handlers.install(*server);
    server->start();
    main.setPort(server->port());
  }
  // A port nobody listens on.
  void goDown() {
    if (!server) start();
    server->stop();
  }
  std::function<void(TJClient&, TLogPass&)> sync() {
    return [this](TJClient& client, TLogPass& pass) {
      client.Assign(main);
      pass.vm_id = vm_id;
      pass.terminal_id = terminal_id;
      pass.evaErrorCodes = codes;
      ++passes;
    };
  }
  qint64 rows(const QString& where = "1 = 1") {
    return db.select("select count(*) from tbTerminalLog where " + where)
        .rows.at(0)
        .at(0)
        .toLongLong();
  }
  QStringList vmStates() {
    QStringList out;
    for (const auto& r : server->requests())
      if (r.code == 1081) out << r.params.at(1).toString();
    return out;
  }
};

// Every sync the ledger makes on the roads of a tap and a sale (adding, the
// disk thread's batches, the floor written ahead, an upload and its lsln)
// leaves the queue's lock and the numbering's free: an add() on the main
// thread never waits for the disk.
TEST(LogThread, NoSyncRunsUnderTheQueuesLock) {
  if (!testkit::FileCallRecorder::kAvailable) GTEST_SKIP() << "no file call recorder";
  Backoffice bo;
  bo.start();
  Fixture fx;
  auto log = fx.open(bo.sync());
  std::atomic<int> syncs{0}, underLock{0};
  std::mutex probesMutex;
  std::vector<std::thread> probes;
  {
    testkit::FileCallRecorder recorder;
    recorder.beforeFsync([&] {
      ++syncs;
      if (underLock > 0) return;
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> answered = done->get_future();
      {
        std::lock_guard lock(probesMutex);
        probes.emplace_back([&log, done] {
          log->queuedCount();
          log->recNo();
          done->set_value();
        });
      }
      if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++underLock;
    });
    // More taps than half the floor's reserve, so the floor is written ahead.
    for (int i = 0; i < 600; ++i) log->add(evUserAction, "tap");
    log->recordSale({TLogThread::newRecord(evUnitSold, "", int(csCard), 60.0, 1, 3001)},
                    {QStringLiteral("d1\t1\t0\t0\t0"), QStringLiteral("total_amount\t6000")});
    log->flush();
    TJClient client;
    // A pass yields after its time slice, and the thread runs the next at
    // once; on a loaded machine 600 events take more than one slice.
    for (int pass = 0; pass < 60 && bo.rows("event_id = 42") < 600; ++pass) log->runPass(client);
    log->flush();
  }
  for (std::thread& t : probes) t.join();
  EXPECT_GT(syncs, 600);
  EXPECT_EQ(underLock, 0);
  EXPECT_EQ(bo.rows("event_id = 42"), 600);
}

TEST(LogUpload, EachEventReachesTheServerOnceAlsoWhenItHoldsTheRowAlready) {
  Backoffice bo;
  bo.start();
  Fixture fx;
  {
    auto log = fx.open(bo.sync());
    log->add(evProgramStarted, QString());
    log->add(evUnitSold, "sale", int(csSBP), 45.5, 12, 3001, {}, {}, 3, "7788", 1.5);
    log->add(evInformation, "info");
  }
  // Event 2 went out before a crash that kept its file.
  bo.db.exec(
      "insert into tbTerminalLog(vm_id, terminal_id, event_no, event_id, event_descr) "
      "values (5, 9, 2, 46, 'sent before')");

  auto log = fx.open(bo.sync());
  log->start();
  // Rows 1 to 3, and the "errors cleared" event (4) of the first pass.
  ASSERT_TRUE(waitUntil([&] { return bo.rows() == 4 && log->queuedCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return readFile(fx.path("lsln")) == "4"; }));
  EXPECT_EQ(bo.rows("event_no = 2 and event_descr = 'sent before'"), 1);
  EXPECT_EQ(bo.rows("event_no = 1 and event_id = 32 and vm_id = 5 and terminal_id = 9"), 1);
  EXPECT_EQ(bo.rows("event_no = 3 and event_descr = 'info'"), 1);
  EXPECT_EQ(bo.rows("event_no = 4 and event_id = 52"), 1);
  EXPECT_TRUE(waitUntil([&] { return QDir(fx.path("Log")).entryList(QDir::Files).isEmpty(); }));
  {
    std::lock_guard lock(fx.m);
    EXPECT_TRUE(fx.logLines.isEmpty()) << fx.logLines.join("\n").toStdString();
  }

  // Numbering goes on after a restart with nothing left on disk.
  log.reset();
  log = fx.open(bo.sync());
  log->start();
  log->add(evUnitSold, "sale", int(csCard), 0.29, 4, 3002, 11, "0012", 3, "7788", 0.125);
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_id = 46") == 2; }));
  const auto row = bo.db.select(
      "select event_no, creditSource_id, amount, cell, nomenclature_id, cardProject_id, card_no, "
      "loyaltySystem_id, loayalty_card_no, discount from tbTerminalLog where event_no > 4 and "
      "event_id = 46");
  ASSERT_EQ(row.rows.size(), 1);
  const QVariantList v = row.rows.at(0);
  EXPECT_EQ(v[1].toInt(), int(csCard));
  EXPECT_DOUBLE_EQ(v[2].toDouble(), 0.29);
  EXPECT_EQ(v[3].toInt(), 4);
  EXPECT_EQ(v[4].toInt(), 3002);
  EXPECT_EQ(v[5].toInt(), 11);
  EXPECT_EQ(v[6].toString(), "0012");
  EXPECT_EQ(v[7].toInt(), 3);
  EXPECT_EQ(v[8].toString(), "7788");
  EXPECT_DOUBLE_EQ(v[9].toDouble(), 0.125);
}

TEST(LogUpload, EventsQueuedWhileTheServerIsDownGoOutWhenItIsBack) {
  Backoffice bo;
  bo.goDown();
  Fixture fx;
  auto log = fx.open(bo.sync());
  log->start();
  log->add(evPaymentError, "declined");
  log->add(evInformation, "still down");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(fx.m);
    return !fx.logLines.isEmpty();
  }));
  {
    std::lock_guard lock(fx.m);
    EXPECT_TRUE(fx.logLines.first().startsWith("TLogThread: "))
        << fx.logLines.first().toStdString();
  }
  EXPECT_EQ(bo.rows(), 0);

  bo.start();  // back, on another port; the worker copies the settings each pass
  log->add(evInformation, "back");
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_id <> 52") == 3; }));
  EXPECT_EQ(bo.rows("event_no = 1 and event_descr = 'declined'"), 1);
  EXPECT_EQ(bo.rows("event_no = 2 and event_descr = 'still down'"), 1);
  EXPECT_EQ(bo.rows("event_descr = 'back'"), 1);
}

TEST(LogUpload, NothingGoesOutUntilBothIdsAreKnown) {
  Backoffice bo;
  bo.start();
  bo.terminal_id = 0;
  Fixture fx;
  auto log = fx.open(bo.sync());
  log->start();
  log->add(evProgramStarted, QString());
  ASSERT_TRUE(waitUntil([&] { return bo.passes >= 1; }));
  log->add(evInformation, "wake");
  // The second pass starts only when the first is over.
  ASSERT_TRUE(waitUntil([&] { return bo.passes >= 2; }));
  EXPECT_EQ(bo.rows(), 0);
  EXPECT_TRUE(QFile::exists(fx.path("Log/0000000001")));

  bo.terminal_id = 9;
  log->add(evInformation, "known now");
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_id <> 52") == 3; }));
}

// Every event's text reached the back office once, and no number carries
// two rows (the server takes a second row under a number as the first).
void expectEachOnceUnderItsOwnNumber(Backoffice& bo, const QStringList& texts) {
  for (const QString& text : texts)
    EXPECT_EQ(bo.rows("event_descr = '" + text + "'"), 1) << text.toStdString();
  const auto numbers = bo.db.select("select count(*), count(distinct event_no) from tbTerminalLog");
  EXPECT_EQ(numbers.rows.at(0).at(0), numbers.rows.at(0).at(1));
}

quint32 highestOnServer(Backoffice& bo) {
  return bo.db.select("select max(event_no) from tbTerminalLog").rows.at(0).at(0).toUInt();
}

// A data folder that lost lsln and its queue (one restored from an old
// backup, or a kiosk moved to a new PC with its settings) while the back
// office holds the earlier numbers. The events of the new start reach it
// all the same, and numbering goes on above them after a restart.
TEST(LogUpload, AFolderThatLostLslnAndItsQueueGoesOnAboveTheServersNumbers) {
  Backoffice bo;
  bo.start();
  TJClient client;
  QStringList texts;
  {
    Fixture earlier;
    auto log = earlier.open(bo.sync());
    for (const char* text : {"earlier 1", "earlier 2", "earlier 3"}) {
      texts << text;
      log->add(evInformation, text);
    }
    log->runPass(client);
  }
  ASSERT_EQ(bo.rows(), 4);

  Fixture fx;
  auto log = fx.open(bo.sync());
  for (const char* text : {"after 1", "after 2"}) {
    texts << text;
    log->add(evInformation, text);
  }
  log->runPass(client);
  log->runPass(client);
  expectEachOnceUnderItsOwnNumber(bo, texts);
  EXPECT_EQ(bo.rows(), 7);  // with each start's "errors cleared"
  // After a restart, numbering goes on, and its events still go out above
  // the back office's numbers.
  log.reset();
  log = fx.open(bo.sync());
  texts << "after a restart";
  log->add(evInformation, "after a restart");
  log->runPass(client);
  expectEachOnceUnderItsOwnNumber(bo, texts);
  EXPECT_EQ(bo.rows(), 9);
}

// A copy's ledger stopped at its close, and the copy started after it sells
// on the same folder and is killed right after the sale. An event that the
// stopped copy's screens or drivers still add is refused: it takes none of
// the next copy's numbers and touches neither its journal nor its records.
TEST(LogThread, AnEventAddedAfterTheStopIsRefusedAndTheNextCopysSaleStays) {
  Fixture fx;
  auto stopped = fx.open();
  stopped->add(evInformation, "before the close");
  stopped->stop();
  {
    auto next = fx.open();
    std::vector<TLogRecord> units;
    for (int i = 0; i < 3; ++i)
      units.push_back(TLogThread::newRecord(evUnitSold, "", int(csCard), 60.0, 1, 3001));
    next->recordSale(std::move(units), saleCountDelta({{false, 1, 3, 60}}, ckCard, 0));
    next->forsakeDataFolder();  // killed: what it left is the next start's
  }
  stopped->add(evInformation, "late");
  stopped->flush();
  stopped.reset();

  auto restarted = fx.open();
  restarted->flush();
  int units = 0;
  for (const TLogRecord& r : restarted->queued()) {
    EXPECT_NE(r.descr, "late");
    if (r.event_id == evUnitSold) ++units;
  }
  EXPECT_EQ(units, 3);
  TCountersState counters;
  counters.dataFolder = fx.dir.path();
  loadCounters(counters);
  EXPECT_EQ(getCounter(counters, "d1", ckCard), 3);
  std::lock_guard lock(fx.m);
  EXPECT_EQ(fx.logLines.filter("не поставлено в очередь").size(), 1)
      << fx.logLines.join('\n').toStdString();
}

// An event of a journal that the start cannot write back (a folder sits at
// its record's name) goes out from memory, as a running kiosk's would, and
// the journal goes once it went out: the next start neither replays it nor
// sends anything twice.
TEST(LogUpload, AnEventTheStartCannotWriteBackGoesOutAndItsJournalGoes) {
  Backoffice bo;
  bo.start();
  TJClient client;
  Fixture fx;
  const QString journal = fx.path(kLedgerJournalFile);
  {
    TLedgerJournal j(fx.dir.path());
    std::vector<TLogRecord> records{TLogThread::newRecord(evInformation, "one", {}, {}, {}, {}),
                                    TLogThread::newRecord(evInformation, "two", {}, {}, {}, {})};
    records[0].no = 1;
    records[1].no = 2;
    ASSERT_TRUE(j.append(records, nullptr).isEmpty());
  }
  ASSERT_TRUE(QDir().mkpath(fx.path("Log/0000000002/in the way")));
  for (int start = 0; start < 2; ++start) {
    auto log = fx.open(bo.sync());
    log->runPass(client);
    log->runPass(client);
    log->flush();
    EXPECT_EQ(bo.rows("event_descr = 'one'"), 1);
    EXPECT_EQ(bo.rows("event_descr = 'two'"), 1);
    EXPECT_FALSE(QFile::exists(journal));
  }
}

// A payment left open by a cut is named at the next start, and only there:
// its notice is written with the payment's end. At the first two starts Log/
// cannot be written and the back office is away, so the journal stays; the
// third is cut right after it started. The back office gets one row for it.
TEST(LogUpload, APaymentLeftOpenIsNamedOnceOverStartsThatCannotFinish) {
  Backoffice bo;
  bo.start();
  TJClient client;
  Fixture fx;
  {
    auto log = fx.open(bo.sync());
    ASSERT_NE(log->paymentBegun(QStringLiteral("банковская карта"), 220), 0u);
    log->forsakeDataFolder();  // the cut
  }
  const QString queue = fx.path("Log");
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    const bool unwritable = start < 2;
    if (unwritable) {
      bo.goDown();
      ASSERT_TRUE(QDir(queue).removeRecursively());
      writeFile(queue, "not a folder");
    } else if (!QFileInfo(queue).isDir()) {
      ASSERT_TRUE(QFile::remove(queue));
      bo.start();
    }
    auto log = fx.open(bo.sync());
    if (start == 2) {
      log->forsakeDataFolder();  // cut right after the start
      continue;
    }
    log->runPass(client);
    log->runPass(client);
    log->flush();
  }
  EXPECT_EQ(bo.rows("event_descr like 'Оплата начата и не завершена%'"), 1);
  EXPECT_EQ(bo.rows("event_descr like '%220,00 ₽%'"), 1);
}

// A new folder on a terminal whose back office holds events 1–4: its events
// go out above them (the offsets file says "1 4"). A sale of three units waits
// in the queue while the back office is away, and meanwhile the offsets file,
// its copy or both are damaged, emptied, removed, or left as the build before
// wrote them (no checksum). A copy that reads whole stands in for a damaged
// file. When the offsets cannot be trusted (neither reads, or the two read
// differently), what waits goes out above the back office's highest number,
// and the back office is told so, once over two starts. Every event reaches
// it once, under a number of its own: none is taken for another as a
// duplicate.
TEST(LogUpload, EventsQueuedUnderAnOffsetArriveOnceWhateverBecomesOfItsFiles) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    bool told;  // the offsets cannot be trusted
  };
  const QString main = "rec_no.offset", copy = "rec_no.offset~";
  auto overwrite = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  };
  // The first digit of the first line's offset, as a worn card changes it.
  auto changeDigit = [&](const QString& path) {
    QByteArray bytes = readFile(path);
    const qsizetype at = bytes.indexOf(' ') + 1;
    ASSERT_GT(at, 0);
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    overwrite(path, bytes);
  };
  auto remove = [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); };
  // A whole file of this build for another offset (numbers from 1 go out
  // one up), as if the pair had been written apart.
  auto anotherOffset = [&](const QString& path) {
    QTemporaryDir other;
    TEventNumbering numbering(other.path());
    numbering.load(other.filePath("Log"));
    numbering.restore(0);
    ASSERT_TRUE(numbering.takeHighest(WireValue(1), 1).taken);
    overwrite(path, readFile(other.filePath("rec_no.offset")));
  };
  const std::vector<Case> cases{
      {"damaged", [&](Fixture& fx) { overwrite(fx.path(main), "1 x\n"); }, false},
      {"emptied", [&](Fixture& fx) { overwrite(fx.path(main), ""); }, false},
      {"removed", [&](Fixture& fx) { remove(fx.path(main)); }, false},
      {"a digit changed", [&](Fixture& fx) { changeDigit(fx.path(main)); }, false},
      {"a digit of the copy changed", [&](Fixture& fx) { changeDigit(fx.path(copy)); }, false},
      {"both damaged",
       [&](Fixture& fx) {
         overwrite(fx.path(main), "");
         overwrite(fx.path(copy), QByteArray("\0\0\0", 3));
       },
       true},
      {"both emptied",
       [&](Fixture& fx) {
         overwrite(fx.path(main), "");
         overwrite(fx.path(copy), "");
       },
       true},
      {"both removed",
       [&](Fixture& fx) {
         remove(fx.path(main));
         remove(fx.path(copy));
       },
       true},
      {"each whole, for another offset", [&](Fixture& fx) { anotherOffset(fx.path(main)); }, true},
      {"the build before's pair",
       [&](Fixture& fx) {
         overwrite(fx.path(main), "1 4\n");
         overwrite(fx.path(copy), "1 4\n");
       },
       false},
      {"the build before's pair, a digit changed",
       [&](Fixture& fx) {
         overwrite(fx.path(main), "1 0\n");
         overwrite(fx.path(copy), "1 4\n");
       },
       true},
      {"the build before's file alone",
       [&](Fixture& fx) {
         overwrite(fx.path(main), "1 4\n");
         remove(fx.path(copy));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoffice bo;
    bo.start();
    TJClient client;
    {
      Fixture earlier;
      auto log = earlier.open(bo.sync());
      for (const char* text : {"earlier 1", "earlier 2", "earlier 3"})
        log->add(evInformation, text);
      log->runPass(client);
    }
    ASSERT_EQ(bo.rows(), 4);
    Fixture fx;
    QStringList texts{"after 1", "unit 1", "unit 2", "unit 3"};
    {
      auto log = fx.open(bo.sync());
      log->add(evInformation, "after 1");
      log->runPass(client);
      ASSERT_EQ(bo.rows("event_descr = 'after 1'"), 1);
      ASSERT_EQ(readFile(fx.path(main)).left(4), "1 4\n");
      bo.goDown();
      std::vector<TLogRecord> units;
      for (const char* text : {"unit 1", "unit 2", "unit 3"})
        units.push_back(TLogThread::newRecord(evUnitSold, text, int(csCard), 60.0, 1, 3001));
      log->recordSale(std::move(units), {});
      log->runPass(client);
    }
    c.damage(fx);
    bo.start();
    const QString notice = "event_descr like '%rec_no.offset%'";
    for (int start = 0; start < 2; ++start) {
      auto log = fx.open(bo.sync());
      if (start == 1) {
        texts << "after a restart";
        log->add(evInformation, "after a restart");
      }
      log->runPass(client);
      log->runPass(client);
      expectEachOnceUnderItsOwnNumber(bo, texts);
      EXPECT_EQ(bo.rows(notice), c.told ? 1 : 0);
    }
    std::lock_guard lock(fx.m);
    EXPECT_EQ(fx.logLines.filter("rec_no.offset").size(), c.told ? 1 : 0)
        << fx.logLines.join('\n').toStdString();
  }
}

// The same folder with both offsets files emptied, on a back office that
// will not name its highest number. No number is known to be free, so
// nothing goes out, and the local log says why, once; once the back office
// answers, everything arrives once, the notices too.
TEST(LogUpload, LostOffsetsWaitForTheServersHighestNumberAndThenAllGoesOut) {
  Backoffice bo;
  bo.start();
  TJClient client;
  {
    Fixture earlier;
    auto log = earlier.open(bo.sync());
    for (const char* text : {"earlier 1", "earlier 2", "earlier 3"}) log->add(evInformation, text);
    log->runPass(client);
  }
  Fixture fx;
  {
    auto log = fx.open(bo.sync());
    log->add(evInformation, "after 1");
    log->runPass(client);
    bo.goDown();
    log->add(evInformation, "queued");
    log->runPass(client);
  }
  for (const char* name : {"rec_no.offset", "rec_no.offset~"}) writeFile(fx.path(name), "");
  bo.start();
  std::atomic<bool> refuse{true};
  bo.server->setRequestHandler([&](const ServerRequest& rq, ServerReply& rep) {
    if (refuse && rq.code == 1 && rq.params.at(0).toString().contains("max(event_no)"))
      return rep.refuse(QStringLiteral("нет прав на чтение tbTerminalLog"));
    bo.handlers.handle(rq, rep);
  });
  auto log = fx.open(bo.sync());
  log->runPass(client);
  log->runPass(client);
  EXPECT_EQ(bo.rows("event_descr = 'queued'"), 0);
  {
    std::lock_guard lock(fx.m);
    EXPECT_EQ(fx.logLines.filter(QString::fromUtf8("не называет наибольший номер")).size(), 1)
        << fx.logLines.join('\n').toStdString();
  }
  refuse = false;
  log->runPass(client);
  log->runPass(client);
  expectEachOnceUnderItsOwnNumber(bo, {"after 1", "queued"});
  EXPECT_EQ(bo.rows("event_descr like '%rec_no.offset%'"), 2);
}

// The same folder, on a terminal whose back office holds events 1–11: a sale
// recorded while the disk is still busy with it, and the numbers are checked
// meanwhile, reaches the back office once, above its numbers, and so does
// every other event.
TEST(LogUpload, ASaleRecordedWhileTheNumbersAreCheckedArrivesOnceAboveTheServersNumbers) {
  if (!testkit::FileCallRecorder::kAvailable) GTEST_SKIP() << "no file call recorder";
  Backoffice bo;
  bo.start();
  TJClient client;
  {
    Fixture earlier;
    auto log = earlier.open(bo.sync());
    for (int i = 1; i <= 10; ++i) log->add(evInformation, QStringLiteral("earlier %1").arg(i));
    log->runPass(client);
  }
  ASSERT_EQ(bo.rows(), 11);

  Fixture fx;
  auto log = fx.open(bo.sync());
  log->add(evInformation, "started");
  log->flush();
  // The disk thread held in the sale's first sync; this thread's own syncs
  // (the check writes what it learned) go on.
  const auto self = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, held = false;
  testkit::FileCallRecorder recorder;
  recorder.beforeFsync([&] {
    if (std::this_thread::get_id() == self) return;
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  });
  log->recordSale({TLogThread::newRecord(evUnitSold, "", int(csCard), 60.0, 1, 3001),
                   TLogThread::newRecord(evUnitSold, "", int(csCard), 60.0, 1, 3001)},
                  {});
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  log->runPass(client);  // the check; the sale is not on the disk yet
  {
    std::lock_guard lock(m);
    hold = false;
  }
  cv.notify_all();
  log->flush();
  log->runPass(client);

  EXPECT_EQ(bo.rows("event_id = 46"), 2);
  EXPECT_EQ(bo.rows("event_id = 46 and event_no > 11"), 2);
  expectEachOnceUnderItsOwnNumber(bo, {"earlier 1", "earlier 10", "started"});
  EXPECT_EQ(bo.rows(), 11 + 4);  // with this start's "errors cleared"
}

// The back office's highest number for the terminal is a row made by hand:
// near the top of 32 bits, beyond it, or not a number. Numbering cannot go on
// above it, so nothing goes out, the local log and an event say why (once),
// and the question is asked again; no number wraps. Once the row is mended,
// everything goes out once. An answer with room above it is taken.
TEST(LogUpload, AnAnswerNumberingCannotGoOnAboveIsAskedAgainAndNothingWraps) {
  struct Case {
    const char* row;
    bool taken;
  } cases[] = {
      {"4294967290", false},          {"4294967295", false}, {"4294967296", false},
      {"9223372036854775807", false}, {"'12abc'", false},    {"4293000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Backoffice bo;
    bo.codes = "ZM1";  // no "errors cleared" event in the count
    bo.start();
    bo.db.exec(QStringLiteral("insert into tbTerminalLog(vm_id, terminal_id, event_id, event_no, "
                              "event_descr) values (5, 9, 1, %1, 'by hand')")
                   .arg(c.row));
    Fixture fx;
    auto log = fx.open(bo.sync());
    const QStringList texts{"event 1", "event 2", "event 3"};
    for (const QString& text : texts) log->add(evInformation, text);
    TJClient client;
    log->runPass(client);
    log->runPass(client);
    if (c.taken) {
      EXPECT_EQ(bo.rows("event_descr like 'event %' and event_no > 4293000000"), 3);
      expectEachOnceUnderItsOwnNumber(bo, texts);
      continue;
    }
    EXPECT_EQ(bo.rows("event_descr like 'event %'"), 0);
    {
      std::lock_guard lock(fx.m);
      EXPECT_EQ(fx.logLines.filter(QString::fromUtf8("наибольшим номером")).size(), 1)
          << fx.logLines.join('\n').toStdString();
    }
    log->flush();
    int told = 0;
    for (const TLogRecord& r : log->queued())
      if (r.descr.startsWith(QString::fromUtf8("Номера событий: "))) ++told;
    EXPECT_EQ(told, 1);
    EXPECT_LT(log->recNo(), 10u);

    bo.db.exec("delete from tbTerminalLog where event_descr = 'by hand'");
    log->runPass(client);
    expectEachOnceUnderItsOwnNumber(bo, texts);
    EXPECT_EQ(bo.rows(), 4);
  }
}

TEST(LogUpload, ErrorCodesAreSentWhenTheyChange) {
  Backoffice bo;
  bo.start();
  Fixture fx;
  auto log = fx.open(bo.sync());
  log->start();
  // The first pass always sends, and with no errors reports them cleared once.
  ASSERT_TRUE(waitUntil([&] { return bo.vmStates().size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_id = 52") == 1; }));

  bo.codes = "ZM1";
  log->add(evEquipmentError, QString::fromUtf8("Нет подключения к POS-терминалу"));
  ASSERT_TRUE(waitUntil([&] { return bo.vmStates().size() == 2; }));
  log->add(evInformation, "same codes");
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_descr = 'same codes'") == 1; }));

  bo.codes = "";
  log->add(evInformation, "cleared");
  ASSERT_TRUE(waitUntil([&] { return bo.vmStates().size() == 3; }));
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_id = 52") == 2; }));
  EXPECT_EQ(bo.vmStates(), QStringList({"", "ZM1", ""}));
  const auto state = bo.db.select("select eva_err_codes from tbVmStateLog order by id");
  ASSERT_EQ(state.rows.size(), 3);
  EXPECT_EQ(state.rows.at(1).at(0).toString(), "ZM1");
}

QStringList filesIn(const QString& dir) {
  return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// One pass per letter of the script, the clock moving between them; then the
// server takes everything again and an hour goes by.
TEST(LogUpload, ARecordRefusedForAnHourIsSetAsideAndArrivesWithItsNumberOnceTaken) {
  for (const auto& c : testkit::kRefusalCases) {
    SCOPED_TRACE(c.script);
    plat::ManualClock clock;
    testkit::ClockScope clockScope(&clock);
    Backoffice bo;
    bo.codes = "ZM1";  // no "errors cleared" event in the way
    bo.start();
    testkit::RefusalScript script(*bo.server, bo.handlers, bo.db, "tbTerminalLog",
                                  "new.event_no = 1");
    Fixture fx;
    auto log = fx.open(bo.sync());
    log->add(evUnitSold, "refused sale", int(csCard), 10.0, 1, 3001);
    log->add(evUnitSold, "next sale", int(csCard), 20.0, 2, 3002);
    TJClient client;

    const QString refused = fx.path("Log/refused/0000000001");
    const QString letters = QString::fromLatin1(c.script);
    for (int pass = 1; pass <= letters.size(); ++pass) {
      SCOPED_TRACE(pass);
      script.beforePass(letters[pass - 1]);
      log->runPass(client);
      clock.advance(c.stepMs);
      const bool setAside = c.setAsideAtPass != 0 && pass >= c.setAsideAtPass;
      ASSERT_EQ(QFile::exists(refused), setAside);
      // First in line, it holds back the rest; set aside, it no longer does.
      EXPECT_EQ(bo.rows("event_no = 2"), setAside ? 1 : 0);
      EXPECT_EQ(bo.rows("event_no = 1"), 0);
      if (c.setAsideAtPass == pass) {
        EXPECT_EQ(bo.rows(QString::fromUtf8("event_no = 3 and event_id = 1 and event_descr like "
                                            "'Событие не принято сервером%№ 1, код 46%'")),
                  1);
        EXPECT_EQ(log->queuedCount(), 0);
        std::lock_guard lock(fx.m);
        EXPECT_TRUE(fx.logLines.join('\n').contains("Log/refused"))
            << fx.logLines.join('\n').toStdString();
      }
    }
    // Taken again: the record set aside goes at its next retry, within the
    // hour, with its own number; nothing is left behind.
    script.recover();
    clock.advance(TSetAsidePolicy::kRetryIntervalMs);
    log->runPass(client);
    EXPECT_EQ(bo.rows("event_no = 1 and event_descr = 'refused sale' and amount = 10"), 1);
    EXPECT_EQ(bo.rows("event_no = 2"), 1);
    EXPECT_EQ(bo.rows(), c.setAsideAtPass == 0 ? 2 : 3);
    EXPECT_EQ(filesIn(fx.path("Log")), QStringList());
    EXPECT_EQ(filesIn(fx.path("Log/refused")), QStringList());
    const quint32 last = c.setAsideAtPass == 0 ? 2 : 3;
    EXPECT_EQ(readFile(fx.path("lsln")), QByteArray::number(last));
    EXPECT_EQ(numberAfterRestart(fx, log), last + 1);
  }
}

// Set aside by an earlier run: it goes again once the queue is empty after
// the start. It is the newest number known, so lsln must now keep it from
// being given out again.
TEST(LogUpload, ARecordSetAsideInAnEarlierRunGoesAgainAfterTheStart) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  Fixture fx;
  writeFile(fx.path("lsln"), "5");
  TLogRecord r;
  r.no = 7;
  r.dt = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
  r.event_id = evUnitSold;
  r.descr = "set aside";
  r.amount = 60.0;
  writeFile(fx.path("Log/refused/0000000007"), r.toFileBytes());
  r.no = 6;
  r.descr = "queued";
  writeFile(fx.path("Log/0000000006"), r.toFileBytes());
  // The server has the other one of an older pair already.
  r.no = 4;
  r.descr = "set aside twice";
  writeFile(fx.path("Log/refused/0000000004"), r.toFileBytes());
  writeFile(fx.path("Log/refused/0000000004.1"), r.toFileBytes());
  bo.db.exec(
      "insert into tbTerminalLog(vm_id, terminal_id, event_no, event_id, event_descr) "
      "values (5, 9, 4, 46, 'set aside twice')");

  auto log = fx.open(bo.sync());
  TJClient client;
  log->runPass(client);
  EXPECT_EQ(bo.rows("event_no = 6 and event_descr = 'queued'"), 1);
  EXPECT_EQ(bo.rows("event_no = 7 and event_descr = 'set aside' and amount = 60"), 1);
  EXPECT_EQ(bo.rows("event_no = 4"), 1);
  EXPECT_EQ(filesIn(fx.path("Log/refused")), QStringList());
  EXPECT_EQ(readFile(fx.path("lsln")), "7");
  EXPECT_EQ(numberAfterRestart(fx, log), 8u);
}

// A back office whose database refuses every row for a minute, while the
// kiosk queues an event every few hundred milliseconds and tries again
// with each: once it is back, every event reaches it once, in order.
TEST(LogUpload, AMinuteOfRefusalsUnderLiveTrafficCostsNoEvent) {
  testkit::FastClock clock(20);  // the minute passes in three seconds
  testkit::ClockScope clockScope(&clock);
  Backoffice bo;
  bo.start();
  bo.db.exec(
      QString::fromUtf8("create trigger outage before insert on tbTerminalLog "
                        "begin select raise(abort, 'Нет соединения с базой данных'); end"));
  Fixture fx;
  auto log = fx.open(bo.sync());
  log->start();
  for (int i = 0; i < 20; ++i) {
    log->add(evUnitSold, QStringLiteral("sale %1").arg(i), int(csCard), 60.0, 1, 3001);
    QElapsedTimer t;
    t.start();
    waitUntil([&] { return t.elapsed() >= 150; });
  }
  EXPECT_EQ(bo.rows(), 0);
  bo.db.exec("drop trigger outage");
  log->add(evInformation, "back");
  ASSERT_TRUE(waitUntil([&] {
    return bo.rows() >= log->recNo() && filesIn(fx.path("Log")).isEmpty();
  })) << bo.rows()
      << " of " << log->recNo();
  log->stop();

  QList<qint64> numbers;
  for (const QVariantList& row :
       bo.db.select("select event_no from tbTerminalLog order by id").rows)
    numbers << row.at(0).toLongLong();
  QList<qint64> expected;
  for (qint64 no = 1; no <= qint64(log->recNo()); ++no) expected << no;
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(bo.rows("event_descr like 'sale %'"), 20);
  EXPECT_EQ(filesIn(fx.path("Log/refused")), QStringList());
}

// Record files 1..n as a restart finds them, each with its number in the text.
void queueOnDisk(Fixture& fx, quint32 from, quint32 to) {
  for (quint32 no = from; no <= to; ++no) {
    TLogRecord r;
    r.no = no;
    r.dt = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    r.event_id = evUnitSold;
    r.descr = QStringLiteral("sale %1").arg(no);
    r.amount = 45.5;
    writeFile(fx.path("Log/" + TLogRecord::fileNameOf(no)), r.toFileBytes());
  }
}

QStringList filesLeft(Fixture& fx) {
  return QDir(fx.path("Log")).entryList(QDir::Files, QDir::Name);
}

TEST(LogUpload, ALongQueueGoesOutInBatchesInOnePassAndTheFolderIsListedOnce) {
  Backoffice bo;
  bo.codes = "ZM1";  // no "errors cleared" event in the count
  bo.start();
  Fixture fx;
  queueOnDisk(fx, 1, 250);
  auto log = fx.open(bo.sync());
  log->add(evInformation, "while the memory is full");  // 251, noted as waiting on disk
  log->flush();
  EXPECT_EQ(log->waitingOnDiskCount(), 151);
  TJClient client;
  log->runPass(client);

  EXPECT_EQ(bo.rows(), 251);
  EXPECT_EQ(bo.rows("event_no = 250 and event_descr = 'sale 250' and amount = 45.5"), 1);
  EXPECT_EQ(bo.rows("event_no = 251 and event_descr = 'while the memory is full'"), 1);
  EXPECT_EQ(readFile(fx.path("lsln")), "251");
  EXPECT_EQ(filesLeft(fx), QStringList());
  EXPECT_EQ(log->queuedCount(), 0);
  const TLogDrainStats s = log->drainStats();
  EXPECT_EQ(s.passes, 1);
  EXPECT_EQ(s.batches, 3);  // 100, 100 and 51 rows
  EXPECT_EQ(s.rows, 251);
  EXPECT_EQ(s.rowByRow, 0);
  EXPECT_EQ(s.listings, 2);  // at the start, and once the known files were all sent
  std::lock_guard lock(fx.m);
  EXPECT_TRUE(fx.logLines.isEmpty()) << fx.logLines.join("\n").toStdString();
}

TEST(LogUpload, AFileThatAppearsInTheFolderGoesOutOnceTheKnownOnesAreSent) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  Fixture fx;
  queueOnDisk(fx, 1, 3);
  auto log = fx.open(bo.sync());
  queueOnDisk(fx, 7, 7);  // put back by hand after the start's listing
  TJClient client;
  log->runPass(client);
  EXPECT_EQ(bo.rows(), 3);
  EXPECT_EQ(log->queuedCount(), 1);  // found by the listing at the end of the pass
  log->runPass(client);
  EXPECT_EQ(bo.rows("event_no = 7 and event_descr = 'sale 7'"), 1);
  EXPECT_EQ(filesLeft(fx), QStringList());
  EXPECT_EQ(readFile(fx.path("lsln")), "7");
}

TEST(LogUpload, APassEndsAfterItsTimeAndTheNextGoesOnAtOnce) {
  plat::ManualClock clock;
  testkit::ClockScope scope(&clock);
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  // Each batch takes longer than a pass may.
  bo.server->setRequestHandler([&](const ServerRequest& rq, ServerReply& rep) {
    if (rq.code == 27) clock.advance(TLogThread::kDrainSliceMs);
    bo.handlers.handle(rq, rep);
  });
  Fixture fx;
  queueOnDisk(fx, 1, 250);
  auto log = fx.open(bo.sync());
  log->start();
  ASSERT_TRUE(waitUntil([&] { return bo.rows() == 250 && filesLeft(fx).isEmpty(); }));
  log->stop();
  const TLogDrainStats s = log->drainStats();
  EXPECT_EQ(s.batches, 3);
  EXPECT_GE(s.passes, 3);  // one per batch, none of them waiting for the next
  EXPECT_EQ(readFile(fx.path("lsln")), "250");
}

// The stand-in stores the rows of a batch in one transaction: a row it
// refuses refuses the batch, and the rows go again one by one.
TEST(LogUpload, ABatchWithARowTheServerRefusesGoesRowByRow) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  bo.db.exec(
      "create trigger refuse3 before insert on tbTerminalLog when new.event_no = 3 "
      "begin select raise(abort, 'row 3 refused'); end");
  Fixture fx;
  queueOnDisk(fx, 1, 5);
  auto log = fx.open(bo.sync());
  TJClient client;
  log->runPass(client);

  // The rows before the refused one are in and done with; it and the rows
  // behind it wait for the next pass.
  EXPECT_EQ(bo.rows(), 2);
  EXPECT_EQ(bo.rows("event_no in (1, 2)"), 2);
  EXPECT_EQ(filesLeft(fx), QStringList({"0000000003", "0000000004", "0000000005"}));
  EXPECT_EQ(readFile(fx.path("lsln")), "2");
  EXPECT_EQ(log->queuedCount(), 3);
  EXPECT_EQ(log->drainStats().rowByRow, 1);
  {
    std::lock_guard lock(fx.m);
    EXPECT_TRUE(fx.logLines.join('\n').contains("row 3 refused"))
        << fx.logLines.join('\n').toStdString();
  }

  // Taken now; 4 reached the server meanwhile, as after a crash.
  bo.db.exec("drop trigger refuse3");
  bo.db.exec(
      "insert into tbTerminalLog(vm_id, terminal_id, event_no, event_id, event_descr) "
      "values (5, 9, 4, 46, 'sent before')");
  log->runPass(client);
  EXPECT_EQ(bo.rows(), 5);
  EXPECT_EQ(bo.rows("event_no = 3 and event_descr = 'sale 3'"), 1);
  EXPECT_EQ(bo.rows("event_no = 4 and event_descr = 'sent before'"), 1);
  EXPECT_EQ(bo.rows("event_no = 5 and event_descr = 'sale 5'"), 1);
  EXPECT_EQ(filesLeft(fx), QStringList());
  EXPECT_EQ(readFile(fx.path("lsln")), "5");
  EXPECT_EQ(log->drainStats().rowByRow, 2);
}

// lsln cannot be written (a folder stands in its place): the rows are on the
// server, but no file of theirs goes before lsln says so, as after a crash
// at that point. Sent again later, they are taken as already there.
TEST(LogUpload, NoFileOfAnUploadedBatchGoesBeforeLslnIsWritten) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  Fixture fx;
  queueOnDisk(fx, 1, 5);
  auto log = fx.open(bo.sync());
  ASSERT_TRUE(QDir().mkpath(fx.path("lsln")));
  TJClient client;
  log->runPass(client);
  EXPECT_EQ(bo.rows(), 5);
  EXPECT_EQ(filesLeft(fx).size(), 5);
  {
    std::lock_guard lock(fx.m);
    EXPECT_TRUE(fx.logLines.join('\n').contains("(4)")) << fx.logLines.join('\n').toStdString();
  }

  ASSERT_TRUE(QDir(fx.path("lsln")).removeRecursively());
  log->runPass(client);  // finds the files again
  log->runPass(client);
  EXPECT_EQ(bo.rows(), 5);
  EXPECT_EQ(bo.rows("event_descr = 'sale ' || event_no"), 5);
  EXPECT_EQ(filesLeft(fx), QStringList());
  EXPECT_EQ(readFile(fx.path("lsln")), "5");
}

// The server stores a batch and the link breaks before its answer: the rows
// wait, go again, and each is on the server once.
TEST(LogUpload, ABatchStoredWithoutAnAnswerIsNotStoredTwice) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  std::atomic<bool> cut{true};
  bo.server->setRequestHandler([&](const ServerRequest& rq, ServerReply& rep) {
    bo.handlers.handle(rq, rep);
    if (rq.code == 27 && cut.exchange(false))
      bo.server->addFault({ServerFault::CloseAfterBytes, 0, 0, {}});
  });
  Fixture fx;
  queueOnDisk(fx, 1, 5);
  auto log = fx.open(bo.sync());
  TJClient client;
  log->runPass(client);
  EXPECT_EQ(bo.rows(), 5);
  EXPECT_EQ(filesLeft(fx).size(), 5);
  EXPECT_FALSE(QFile::exists(fx.path("lsln")));

  log->runPass(client);
  EXPECT_EQ(bo.rows(), 5);
  EXPECT_EQ(bo.rows("event_descr = 'sale ' || event_no"), 5);
  EXPECT_EQ(filesLeft(fx), QStringList());
  EXPECT_EQ(readFile(fx.path("lsln")), "5");
  EXPECT_EQ(numberAfterRestart(fx, log), 6u);
}

TEST(LogUpload, AStaleRecordSentLateDoesNotPullLslnBack) {
  Backoffice bo;
  bo.start();
  Fixture fx;
  writeFile(fx.path("lsln"), "20");
  writeFile(fx.path("Log/0000000010"), kElevenLines);
  auto log = fx.open(bo.sync());
  log->start();
  ASSERT_TRUE(waitUntil([&] { return bo.rows("event_no = 10") == 1 && log->queuedCount() == 0; }));
  log.reset();
  EXPECT_EQ(readFile(fx.path("lsln")), "21");  // 21 went out too: the first pass's event 52
  EXPECT_EQ(numberAfterRestart(fx, log), 22u);
}

// --- the round of retries of what was set aside -------------------------------

// Records 1..n set aside by an earlier run, each refused by the server.
void setAsideOnDisk(Fixture& fx, Backoffice& bo, quint32 n) {
  for (quint32 no = 1; no <= n; ++no) {
    TLogRecord r;
    r.no = no;
    r.dt = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
    r.event_id = evUnitSold;
    r.descr = QStringLiteral("set aside %1").arg(no);
    writeFile(fx.path("Log/refused/" + TLogRecord::fileNameOf(no)), r.toFileBytes());
  }
  bo.db.exec(
      QString::fromUtf8("create trigger refused before insert on tbTerminalLog when "
                        "new.event_descr like 'set aside%' "
                        "begin select raise(abort, 'Запись не принята'); end"));
}

// The event numbers of the inserts the server received, in order.
QList<qint64> insertedNumbers(Backoffice& bo) {
  QList<qint64> out;
  for (const ServerRequest& rq : bo.server->requests()) {
    if (rq.code != 7) continue;
    for (size_t i = 4; i + 2 < rq.params.size(); i += 3)
      if (rq.params[i].toString() == QLatin1String("event_no")) out << rq.params[i + 2].toInt64();
  }
  return out;
}

// Many records set aside, each refused only after two seconds: a sale queued
// while the round runs goes out after the record in flight, not after all of
// them, and no pass spends much more than its share of time on the round.
TEST(LogSetAsideRound, NewEventsGoFirstAndAPassSpendsOnlyItsShareOnTheRound) {
  plat::ManualClock clock;
  testkit::ClockScope clockScope(&clock);
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  Fixture fx;
  setAsideOnDisk(fx, bo, 12);
  auto log = fx.open(bo.sync());
  std::atomic<int> refusals{0};
  bo.server->setRequestHandler([&](const ServerRequest& rq, ServerReply& rep) {
    if (rq.code == 7 && rq.params.size() > 18 && rq.params[18].toInt64() <= 12) {
      clock.advance(2'000);
      if (++refusals == 1) log->add(evUnitSold, "live sale", int(csCard), 60.0, 1, 3001);
    }
    bo.handlers.handle(rq, rep);
  });
  TJClient client;
  QList<QList<qint64>> passes;
  for (int pass = 0; pass < 7; ++pass) {
    const qsizetype before = insertedNumbers(bo).size();
    log->runPass(client);
    passes << insertedNumbers(bo).mid(before);
  }
  const QList<QList<qint64>> expected{{1}, {13, 2, 3, 4}, {5, 6, 7}, {8, 9, 10}, {11, 12}, {}, {}};
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(bo.rows("event_no = 13 and event_descr = 'live sale'"), 1);
  EXPECT_EQ(filesIn(fx.path("Log/refused")).size(), 12);
}

// The link breaks in the middle of a round: the next pass goes on with the
// record it broke on instead of sending the first ones again.
TEST(LogSetAsideRound, ALinkFailureInARoundGoesOnWithTheRecordItFailedOn) {
  Backoffice bo;
  bo.codes = "ZM1";
  bo.start();
  Fixture fx;
  setAsideOnDisk(fx, bo, 6);
  bo.db.exec("drop trigger refused");
  bo.db.exec(
      QString::fromUtf8("create trigger refused before insert on tbTerminalLog when "
                        "new.event_no <> 5 begin select raise(abort, 'Запись не "
                        "принята'); end"));
  std::atomic<int> inserts{0};
  bo.server->setRequestHandler([&](const ServerRequest& rq, ServerReply& rep) {
    if (rq.code == 7 && ++inserts == 3) {
      bo.server->addFault({ServerFault::CloseAfterBytes, 0, 0, {}});
      return rep.refuse("cut");
    }
    bo.handlers.handle(rq, rep);
  });
  auto log = fx.open(bo.sync());
  TJClient client;
  QList<QList<qint64>> passes;
  for (int pass = 0; pass < 3; ++pass) {
    const qsizetype before = insertedNumbers(bo).size();
    log->runPass(client);
    passes << insertedNumbers(bo).mid(before);
  }
  EXPECT_EQ(passes, (QList<QList<qint64>>{{1, 2, 3}, {3, 4, 5, 6}, {}}));
  EXPECT_EQ(bo.rows(), 1);
  EXPECT_EQ(bo.rows("event_no = 5 and event_descr = 'set aside 5'"), 1);
  EXPECT_EQ(filesIn(fx.path("Log/refused")),
            QStringList({"0000000001", "0000000002", "0000000003", "0000000004", "0000000006"}));
}

// A record whose file could not be written is refused for an hour: it is set
// aside like the others, on disk when its file can be written by then, else
// in memory, and it reaches the server once it is taken again.
TEST(LogSetAsideRound, ARecordWhoseFileCouldNotBeWrittenIsKeptWhenSetAside) {
  for (const bool diskBack : {false, true}) {
    SCOPED_TRACE(diskBack ? "its file can be written by then" : "its file still cannot be written");
    plat::ManualClock clock;
    testkit::ClockScope clockScope(&clock);
    Backoffice bo;
    bo.codes = "ZM1";
    bo.start();
    testkit::RefusalScript script(*bo.server, bo.handlers, bo.db, "tbTerminalLog",
                                  "new.event_no = 1");
    Fixture fx;
    auto log = fx.open(bo.sync());
    // A folder under record 1's name, and none possible for the records set
    // aside (a link to nowhere in its place): its file cannot be written.
    const QString blocker = fx.path("Log/" + TLogRecord::fileNameOf(1));
    const QString noFolder = fx.path("Log/refused");
    ASSERT_TRUE(QDir().mkpath(blocker));
    ASSERT_TRUE(QFile::link(fx.path("nowhere/refused"), noFolder));
    log->add(evUnitSold, "unwritten sale", int(csCard), 10.0, 1, 3001);
    log->add(evUnitSold, "next sale", int(csCard), 20.0, 2, 3002);
    log->flush();
    // Only its number is held on disk, by an empty file.
    ASSERT_TRUE(QFile::exists(fx.path("Log/0000000001")));
    ASSERT_EQ(readFile(fx.path("Log/0000000001")), QByteArray());
    if (diskBack) {
      ASSERT_TRUE(QDir(blocker).removeRecursively());
      ASSERT_TRUE(QFile::remove(noFolder));
    }

    TJClient client;
    for (int pass = 1; pass <= 10; ++pass) {
      script.beforePass(u'R');
      log->runPass(client);
      clock.advance(400'000);
    }
    EXPECT_EQ(bo.rows("event_no = 2"), 1);  // no longer held back
    EXPECT_EQ(log->queuedCount(), 0);
    EXPECT_EQ(filesIn(fx.path("Log/refused")),
              diskBack ? QStringList({"0000000001"}) : QStringList());
    if (diskBack) {
      EXPECT_EQ(TLogRecord::fromFileBytes("0000000001", readFile(fx.path("Log/refused/0000000001")))
                    .descr,
                "unwritten sale");
    }

    script.recover();
    clock.advance(TSetAsidePolicy::kRetryIntervalMs);
    log->runPass(client);
    EXPECT_EQ(bo.rows("event_no = 1 and event_descr = 'unwritten sale' and amount = 10"), 1);
    EXPECT_EQ(filesIn(fx.path("Log/refused")), QStringList());
    clock.advance(TSetAsidePolicy::kRetryIntervalMs);
    log->runPass(client);
    EXPECT_EQ(bo.rows("event_no = 1"), 1);
  }
}

// --- a full disk ----------------------------------------------------------------

// A kiosk's event log on a small disk of its own, beside the stand-in back
// office; it keeps the text of every event it was given and every line the
// log wrote.
struct FullDiskLog {
  testkit::FullDisk disk;
  Backoffice bo;
  TJClient client;
  QStringList sent;  // every event's text, in the order added
  std::mutex m;
  QStringList logLines;

  explicit FullDiskLog(qint64 inodes = 0) : disk(512 * 1024, inodes) { bo.start(); }

  std::unique_ptr<TLogThread> open() {
    TLogThreadContext ctx;
    ctx.dataFolder = disk.path();
    ctx.synchronize = bo.sync();
    ctx.log = [this](const QString& s) {
      std::lock_guard lock(m);
      logLines << s;
    };
    return std::make_unique<TLogThread>(ctx);
  }
  QString note(const QString& text) {
    sent << text;
    return text;
  }
  QString logged() {
    std::lock_guard lock(m);
    return logLines.join("\n");
  }
};

// The kiosk's data folder on a disk that another program filled. Events
// still reach the back office while the program runs, each under a number of
// its own; lsln and the record that waited keep their bytes; and after a
// restart, on the full disk or with room again, no number is given out twice.
TEST(LogFullDisk, EventsQueuedOnAFullDiskGoOutAndNoNumberRepeatsAfterARestart) {
  FullDiskLog fx;
  if (!fx.disk.available()) {
    GTEST_SKIP() << fx.disk.reason().toStdString();
  }
  Backoffice& bo = fx.bo;
  const QString lsln = fx.disk.path() + "/lsln";
  const QString waiting = fx.disk.path() + "/Log/0000000005";

  auto log = fx.open();
  for (const char* text : {"first", "second", "third"}) log->add(evInformation, fx.note(text));
  log->runPass(fx.client);  // 1 to 3, and 4: the errors cleared
  ASSERT_EQ(bo.rows(), 4);
  ASSERT_EQ(readFile(lsln), "4");
  log->add(evInformation, fx.note("waiting"));  // 5, on disk only
  log->flush();
  const QByteArray waitingBytes = readFile(waiting);
  ASSERT_FALSE(waitingBytes.isEmpty());

  ASSERT_TRUE(fx.disk.fill());
  for (const char* text : {"full 1", "full 2", "full 3"}) log->add(evInformation, fx.note(text));
  log->runPass(fx.client);
  EXPECT_EQ(bo.rows("event_no between 5 and 8"), 4);
  log->add(evUnitSold, fx.note("full 4"));
  log->runPass(fx.client);
  EXPECT_EQ(bo.rows("event_no = 9 and event_descr = 'full 4'"), 1);
  log.reset();
  // What could not be written kept its bytes.
  EXPECT_EQ(readFile(lsln), "4");
  EXPECT_EQ(readFile(waiting), waitingBytes);

  // A restart while the disk is still full, then one with room again.
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room again" : "on the full disk");
    if (room) fx.disk.release();
    log = fx.open();
    const QString text = room ? "after the disk was freed" : "after a restart on the full disk";
    log->add(evInformation, fx.note(text));
    log->runPass(fx.client);
    log->runPass(fx.client);
    log.reset();
  }
  // Each event once, under a number of its own; the back office refuses a
  // second row under a number it has, so a number given out twice loses the
  // later event.
  expectEachOnceUnderItsOwnNumber(bo, fx.sent);
  // With room, lsln caught up and nothing is left behind.
  EXPECT_EQ(readFile(lsln).toUInt(), highestOnServer(bo));
  EXPECT_EQ(QDir(fx.disk.path() + "/Log").entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The data folder on a disk with no free inode: neither a record file nor
// the empty file that would hold its number nor lsln can be made. The
// events go out from memory; after a restart, on the full disk or with room
// again, no number is given out again, even before the back office is asked.
TEST(LogFullDisk, EventsMadeWithNoFreeInodeGoOutAndNoNumberRepeatsAfterARestart) {
  FullDiskLog fx(64);
  if (!fx.disk.available()) {
    GTEST_SKIP() << fx.disk.reason().toStdString();
  }
  Backoffice& bo = fx.bo;

  auto log = fx.open();
  for (const char* text : {"first", "second", "third"}) log->add(evInformation, fx.note(text));
  log->runPass(fx.client);  // 1 to 3, and 4: the errors cleared
  ASSERT_EQ(bo.rows(), 4);
  ASSERT_TRUE(fx.disk.fillInodes());
  for (const char* text : {"no inode 1", "no inode 2"}) log->add(evInformation, fx.note(text));
  log->runPass(fx.client);
  EXPECT_EQ(bo.rows(), 6);
  const quint32 given = log->recNo();
  log.reset();
  EXPECT_TRUE(fx.logged().contains("пустой файл номера " + QString::number(given)))
      << fx.logged().toStdString();

  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room again" : "on the full disk");
    if (room) fx.disk.release();
    log = fx.open();
    log->add(evInformation, fx.note(room ? "after the disk was freed" : "restarted with no inode"));
    EXPECT_GT(log->recNo(), given);
    log->runPass(fx.client);
    log->runPass(fx.client);
    log.reset();
  }
  expectEachOnceUnderItsOwnNumber(bo, fx.sent);
}

// On a full disk events are kept in memory beyond the queue's usual hundred;
// after a long outage they still go out in requests of a bounded size.
TEST(LogFullDisk, EventsKeptInMemoryGoOutInBatchesOfBoundedSize) {
  testkit::FullDisk disk;
  if (!disk.available()) {
    GTEST_SKIP() << disk.reason().toStdString();
  }
  Backoffice bo;
  bo.start();
  TLogThreadContext ctx;
  ctx.dataFolder = disk.path();
  ctx.synchronize = bo.sync();
  auto log = std::make_unique<TLogThread>(ctx);
  ASSERT_TRUE(disk.fill());
  for (int i = 0; i < 5 * TLogThread::kMaxBatch / 2; ++i) log->add(evInformation, "kept");
  TJClient client;
  log->runPass(client);
  EXPECT_EQ(bo.rows("event_descr = 'kept'"), 5 * TLogThread::kMaxBatch / 2);
  int batches = 0;
  for (const ServerRequest& rq : bo.server->requests()) {
    if (rq.code != 27) continue;
    ++batches;
    EXPECT_LE(rq.params.at(2).toInt(), TLogThread::kMaxBatch);
  }
  EXPECT_EQ(batches, 3);
}

// --- a kill at any point of a drain -------------------------------------------

// The number and text of every record file waiting in the folder. A file
// that does not load would be a torn write.
std::map<quint32, QString> waitingRecords(Fixture& fx) {
  std::map<quint32, QString> out;
  for (const QString& name : filesLeft(fx)) {
    try {
      const TLogRecord r = TLogRecord::fromFileBytes(name, readFile(fx.path("Log/" + name)));
      out[r.no] = r.descr;
    } catch (const Exception& e) {
      ADD_FAILURE() << e.message().toStdString();
    }
  }
  return out;
}

// A queue of its own program, killed with SIGKILL again and again while it
// starts, queues events and drains a long queue in batches; then left to
// finish. Every event that ever waited in the folder reaches the server once
// with its own text, no event reaches it twice, and lsln never goes back.
TEST(LogCrash, AKillAtAnyPointOfADrainNeitherLosesNorDoublesAnEvent) {
  Backoffice bo;
  bo.start();
  Fixture fx;
  queueOnDisk(fx, 1, 600);
  std::map<quint32, QString> seen = waitingRecords(fx);
  quint32 lastSent = 0;
  auto look = [&] {
    for (const auto& [no, descr] : waitingRecords(fx)) {
      const auto [it, fresh] = seen.emplace(no, descr);
      EXPECT_EQ(it->second, descr) << "number " << no << " was given out twice";
    }
    const quint32 sent = readFile(fx.path("lsln")).toUInt();
    EXPECT_GE(sent, lastSent);
    lastSent = sent;
  };
  const QString port = QString::number(bo.server->port());
  for (int trial = 0; trial < 16; ++trial) {
    testkit::ChildProcess probe;
    ASSERT_TRUE(probe.start(QStringLiteral(VEKTA_LOG_DRAIN_PROBE),
                            {fx.dir.path(), port, QStringLiteral("run %1").arg(trial)}));
    // From the program's start to past the end of a drain, in steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 30 * trial));
    probe.kill();
    look();
  }
  testkit::ChildProcess probe;
  ASSERT_TRUE(probe.start(QStringLiteral(VEKTA_LOG_DRAIN_PROBE),
                          {fx.dir.path(), port, QStringLiteral("last run")}));
  ASSERT_TRUE(probe.waitFinished(60'000));
  EXPECT_EQ(probe.exitCode(), 0);
  look();
  EXPECT_EQ(filesLeft(fx), QStringList());

  for (const auto& [no, descr] : seen)
    EXPECT_EQ(bo.rows(QStringLiteral("event_no = %1 and event_descr = '%2'").arg(no).arg(descr)), 1)
        << no << " " << descr.toStdString();
  EXPECT_EQ(bo.rows("event_descr like 'sale %'"), 600);
  EXPECT_EQ(bo.rows("event_descr like 'last run %'"), 3);
  const auto doubled = bo.db.select(
      "select event_descr from tbTerminalLog group by event_descr having count(*) > 1");
  EXPECT_EQ(doubled.rows.size(), 0);
  EXPECT_EQ(
      QString::number(lastSent),
      QString::number(
          bo.db.select("select max(event_no) from tbTerminalLog").rows.at(0).at(0).toLongLong()));
}

}  // namespace
