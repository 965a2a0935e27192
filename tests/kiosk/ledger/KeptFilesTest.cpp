// Every file the kiosk keeps, replaced on a disk that is really full: the old
// file keeps its bytes, no temporary file is left, and the caller hears of it.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <functional>
#include <map>

#include "backoffice/JTable.h"
#include "backoffice/TableCache.h"
#include "devices/SberDevice.h"
#include "kiosk/config/SettingsStorage.h"
#include "kiosk/forms/Settings.h"
#include "kiosk/ledger/Audit.h"
#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/ledger/QueueFolder.h"
#include "kiosk/ledger/ReceiptPicture.h"
#include "kiosk/ledger/SetAsidePolicy.h"
#include "platform/AtomicFile.h"
#include "platform/Common.h"
#include "platform/Exception.h"
#include "platform/MemTable.h"
#include "support/FullDisk.h"
#include "tests/support/FileCallRecorder.h"

namespace {

// Every file under folder, hidden ones too, with its bytes.
std::map<QString, QByteArray> filesUnder(const QString& folder) {
  std::map<QString, QByteArray> out;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    out[QDir(folder).relativeFilePath(path)] = f.open(QIODevice::ReadOnly) ? f.readAll() : "?";
  }
  return out;
}

QString describe(const std::map<QString, QByteArray>& files) {
  QStringList lines;
  for (const auto& [name, bytes] : files)
    lines << QStringLiteral("%1 (%2 bytes)").arg(name).arg(bytes.size());
  return lines.join(QStringLiteral(", "));
}

void fillTable(TJTable& t, int version) {
  t.AddField("id", ftInteger);
  t.AddField("name", ftString, 40);
  t.Open();
  t.setListenerActive(false);
  for (int id = 1; id <= 50; ++id) {
    t.Append();
    t.FieldByName("id")->SetAsInteger(id);
    t.FieldByName("name")->SetAsString(QStringLiteral("Вода питьевая %1 v%2").arg(id).arg(version));
    t.Post();
  }
  t.SetSQLText("select * from tbDocVmServiceSale where vm_id = ?");
  t.addParam(QVariant(5));
  t.sourceTablesDataVersions = QStringLiteral("v%1").arg(version);
  t.lastRefreshSQL = t.sqlText();
  t.lastRefreshParams = t.paramsText();
}

// One kind of kept file. write(folder, version) replaces it through the
// code the kiosk uses, and raises when the caller is told of a failure.
struct KeptFile {
  const char* kind;
  std::function<void(const QString& folder, int version)> write;
};

const KeptFile kKeptFiles[] = {
    {"settings (vekta.ini)",
     [](const QString& folder, int version) {
       TSettingsStorage s;
       s.IniFileName = folder + "/vekta.ini";
       s.Put({"Global"}, "host", QStringLiteral("10.0.0.%1").arg(version));
       s.Put({"Global"}, "price_list", QString(300, QChar(u'a' + version)));
       if (const auto saved = s.SaveToIniFile(); !saved) throw EFileError(saved.error);
     }},
    {"settings with their backup",
     [](const QString& folder, int version) {
       TSettingsStorage s;
       s.IniFileName = folder + "/vekta.ini";
       s.Put({"Global"}, "vm_id", version);
       s.saveWithBackup();
     }},
    {"counters and counters~",
     [](const QString& folder, int version) {
       saveCounterLines(folder, {QStringLiteral("d3\t%1\t1\t0\t250").arg(version),
                                 QStringLiteral("total_amount\t%1").arg(123456 * version)});
     }},
    {"assortment cache (tbDocVmServiceSale)",
     [](const QString& folder, int version) {
       QDir().mkpath(folder);  // the data folder is there before a table is kept in it
       TJTable t;
       fillTable(t, version);
       t.SaveToFile(folder + "/tbDocVmServiceSale");
     }},
    {"table cache file and its version file",
     [](const QString& folder, int version) {
       const QString before = tablesCacheFolder();
       setTablesCacheFolder(folder + "/Tables/");
       struct Back {
         QString to;
         ~Back() { setTablesCacheFolder(to); }
       } back{before};
       TJTable t;
       fillTable(t, version);
       t.saveToCache("tbDocVmServiceSale", version > 1);
     }},
    {"event record",
     [](const QString& folder, int version) {
       TLogRecord r = TLogThread::newRecord(evUnitSold, "sale", int(csCard), 60.0, 3, 3001);
       r.no = quint32(version);
       TQueueFolder queue(folder);
       queue.prepare();
       const TQueueFolder::TWritten w = queue.write({r});
       if (!w.written.at(0) || !w.durable) throw EFileError(w.failures.join(' '));
     }},
    {"audit file",
     [](const QString& folder, int version) {
       QStringList lines;
       for (int i = 0; i < 40; ++i) lines << QStringLiteral("PA1*%1*%2").arg(i).arg(version);
       saveAuditFile(folder, QDateTime(QDate(2026, 12, 1), QTime(10, version)), 1, lines);
     }},
    {"receipt picture (qr.bmp)",
     [](const QString& folder, int version) {
       QImage picture(41, 41, QImage::Format_Mono);
       picture.fill(version % 2);
       writeReceiptPicture(picture, folder + "/qr.bmp");
     }},
    {"bank pad settings (pinpad.ini)",
     [](const QString& folder, int version) {
       TSberDevice(folder + "/sber").createIniFile(version);
     }},
    {"autostart entry",
     [](const QString& folder, int version) {
       plat::AutostartEntry(folder + "/autostart")
           .set(QStringLiteral("/opt/vekta/v%1/vekta").arg(version));
     }},
    {"text file (SaveTextToFile)",
     [](const QString& folder, int version) {
       SaveTextToFile(folder + "/note.txt", QString(500, QChar(u'0' + version)));
     }},
};

TEST(KeptFiles, AFullDiskLeavesEveryKeptFileAsItWasAndTheCallerIsTold) {
  for (const KeptFile& c : kKeptFiles) {
    SCOPED_TRACE(c.kind);
    testkit::FullDisk disk;
    if (!disk.available()) {
      GTEST_SKIP() << disk.reason().toStdString();
    }
    const QString folder = disk.path() + "/data";
    c.write(folder, 1);
    const auto before = filesUnder(folder);
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(disk.fill());
    bool told = false;
    try {
      c.write(folder, 2);
    } catch (const EFileError& e) {
      told = e.message().contains("No space left on device");
      EXPECT_TRUE(told) << e.message().toStdString();
    }
    EXPECT_TRUE(told) << "the write on a full disk reported success";
    const auto after = filesUnder(folder);
    EXPECT_TRUE(after == before) << "before: " << describe(before).toStdString()
                                 << "\nafter: " << describe(after).toStdString();

    // With room again the same write goes through: the case writes for real.
    disk.release();
    c.write(folder, 2);
    EXPECT_FALSE(filesUnder(folder) == before);
  }
}

// A kept file counts as written only with the folders down to it on the
// disk: each folder made for it (below the data folder, which the kiosk made
// at its start) is in its parent's entries, the parent synced, before the
// write returns. Else a power cut can take a new folder with the synced
// files in it. Every kept file, and the folders the event queue makes.
TEST(KeptFiles, EveryFolderMadeForAKeptFileIsOnTheDiskBeforeItCounts) {
  if (!testkit::FileCallRecorder::kAvailable)
    GTEST_SKIP() << "no file call recorder under ThreadSanitizer";
  std::vector<KeptFile> cases(std::begin(kKeptFiles), std::end(kKeptFiles));
  cases.push_back({"event queued by the event log", [](const QString& folder, int) {
                     TLogThreadContext ctx;
                     ctx.dataFolder = folder;
                     ctx.synchronize = [](TJClient&, TLogPass&) {};
                     ctx.log = [](const QString&) {};
                     TLogThread(std::move(ctx)).add(1, QStringLiteral("Запуск"));
                   }});
  cases.push_back(
      {"record set aside", [](const QString& folder, int) {
         const QString record = folder + QStringLiteral("/00000001");
         QFile f(record);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.close();
         ASSERT_TRUE(TSetAsidePolicy::moveInto(record, folder + QStringLiteral("/Log/Refused")));
       }});
  for (const KeptFile& c : cases) {
    SCOPED_TRACE(c.kind);
    QTemporaryDir dir;
    const QString folder = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/data");
    plat::makeFolderPath(folder);
    testkit::FileCallRecorder calls;
    c.write(folder, 1);
    for (const QString& made : calls.madeFolders())
      EXPECT_TRUE(calls.parentSyncedAfterMade(made)) << made.toStdString();
  }
}

// A sale paid while another program has filled the disk: the journal still
// takes the sale, in the room kept for it, whatever else cannot be written.
// The program ends before the disk has room again (a power cut, a kill), and
// the next start with room queues the sale's events and counts it.
TEST(KeptFiles, TheSaleJournalHoldsASalePaidOnAFullDisk) {
  testkit::FullDisk disk;
  if (!disk.available()) {
    GTEST_SKIP() << disk.reason().toStdString();
  }
  const QString journal = disk.path() + "/" + kLedgerJournalFile;
  {
    TLogThreadContext ctx;
    ctx.dataFolder = disk.path();
    TLogThread log(ctx);
    auto sale = [&](int cell) {
      const std::vector<TCounterLine> lines{{false, cell, 1, 60}};
      log.recordSale({TLogThread::newRecord(evUnitSold, "", int(csCard), 60.0, cell, 3001)},
                     saleCountDelta(lines, ckCard, 0));
      log.flush();
    };
    sale(3);
    ASSERT_FALSE(QFile::exists(journal));  // counted: the journal went
    ASSERT_TRUE(disk.fill());
    // The room given up for the journal may let the rest of the sale
    // through as well; whatever did not get through, the journal holds.
    sale(4);
  }
  disk.release();
  TLogThreadContext ctx;
  ctx.dataFolder = disk.path();
  TLogThread restarted(ctx);
  TCountersState s;
  s.dataFolder = disk.path();
  loadCounters(s);
  EXPECT_EQ(getCounter(s, "d3", ckCard), 1);
  EXPECT_EQ(getCounter(s, "d4", ckCard), 1);
  EXPECT_EQ(getCounter(s, "total_amount", ckCard), 12000);
  QList<int> cells;
  for (const TLogRecord& r : restarted.queued())
    if (r.event_id == evUnitSold) cells << r.cell.toInt();
  EXPECT_EQ(cells, QList<int>({3, 4}));
}

}  // namespace
