// A ten-unit sale recorded on a disk whose every sync takes 100 ms (a worn
// flash card; the sync layer of tests/support, preloaded: the program starts
// itself again under it), two ways in one run:
//
// - Before: each file made durable on its own, on the thread that records
//   the sale, as the kiosk did: every event staged and synced with its
//   folder, the journal, every event renamed in with a sync of the queue
//   folder, the counters and their backup each with their folder.
// - After: the sale as the checkout records it now: one call hands the
//   ledger its events and its count.
//
// Figures per sale: caller_ms, what the recording thread waits (for SBP and
// badge payments the main thread, which must answer the screen); total_ms,
// until everything is on the disk; syncs. VEKTA_SLOW_SYNC_MS changes the
// 100 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LogThread.h"
#include "platform/AtomicFile.h"

namespace {

constexpr int kUnits = 10;

const std::vector<TCounterLine> kLines{{false, 1, kUnits / 2, 40}, {true, 9, kUnits / 2, 70}};

std::vector<TLogRecord> saleRecords() {
  std::vector<TLogRecord> records;
  for (const TCounterLine& l : kLines)
    for (int i = 0; i < l.quantity; ++i)
      records.push_back(
          TLogThread::newRecord(evUnitSold, QString(), int(csSBP), l.price, l.cell, 3001));
  return records;
}

// Syncs so far, from the layer's log.
qint64 syncsSoFar() {
  QFile f(qEnvironmentVariable("VEKTA_SYNC_LOG"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().count('\n');
}

void report(benchmark::State& state, double callerMs, double totalMs, qint64 syncs) {
  const double n = double(state.iterations());
  state.counters["caller_ms"] = callerMs / n;
  state.counters["total_ms"] = totalMs / n;
  state.counters["syncs"] = double(syncs) / n;
}

void BM_SaleRecordingBefore(benchmark::State& state) {
  double callerMs = 0, totalMs = 0;
  qint64 syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Log"));
    QDir().mkpath(log + QStringLiteral("/.tmp"));
    std::vector<TLogRecord> records = saleRecords();
    const qint64 before = syncsSoFar();
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    quint32 no = 0;
    for (TLogRecord& r : records) {
      r.no = ++no;
      plat::writeFileAtomic(log + QStringLiteral("/.tmp/") + TLogRecord::fileNameOf(r.no),
                            r.toFileBytes());
    }
    plat::writeFileAtomic(dir.filePath(QStringLiteral("counters.sale")),
                          saleCountDelta(kLines, ckSBP, 0).join(QStringLiteral("\r\n")).toLatin1());
    for (const TLogRecord& r : records)
      plat::renameFileDurably(log + QStringLiteral("/.tmp/") + TLogRecord::fileNameOf(r.no),
                              log + u'/' + TLogRecord::fileNameOf(r.no));
    const QByteArray counters =
        saleCountDelta(kLines, ckSBP, 0).join(QStringLiteral("\r\n")).toLatin1();
    plat::writeFileAtomic(dir.filePath(QStringLiteral("counters")), counters);
    plat::writeFileAtomic(dir.filePath(QStringLiteral("counters~")), counters);
    QFile::remove(dir.filePath(QStringLiteral("counters.sale")));
    const double ms = double(t.nsecsElapsed()) / 1e6;
    callerMs += ms;
    totalMs += ms;
    state.PauseTiming();
    syncs += syncsSoFar() - before;
    state.ResumeTiming();
  }
  report(state, callerMs, totalMs, syncs);
}

void BM_SaleRecordingAfter(benchmark::State& state) {
  double callerMs = 0, totalMs = 0;
  qint64 syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    TLogThreadContext ctx;
    ctx.dataFolder = dir.path();
    auto events = std::make_unique<TLogThread>(ctx);
    const qint64 before = syncsSoFar();
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    events->recordSale(saleRecords(), saleCountDelta(kLines, ckSBP, 0));
    callerMs += double(t.nsecsElapsed()) / 1e6;
    events->flush();
    totalMs += double(t.nsecsElapsed()) / 1e6;
    state.PauseTiming();
    syncs += syncsSoFar() - before;
    events.reset();
    state.ResumeTiming();
  }
  report(state, callerMs, totalMs, syncs);
}

BENCHMARK(BM_SaleRecordingBefore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaleRecordingAfter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Under the slow sync layer, or started again under it.
  if (!qEnvironmentVariableIsSet("VEKTA_SYNC_LOG")) {
    char logTemplate[] = "/tmp/vekta-bench-syncs-XXXXXX";
    const int fd = ::mkstemp(logTemplate);
    if (fd < 0) return 2;
    ::close(fd);
    ::setenv("VEKTA_SYNC_LOG", logTemplate, 1);
    ::setenv("LD_PRELOAD", VEKTA_SLOW_SYNC, 1);
    if (!std::getenv("VEKTA_SLOW_SYNC_MS")) ::setenv("VEKTA_SLOW_SYNC_MS", "100", 1);
    ::execv("/proc/self/exe", argv);
    return 2;
  }
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(qgetenv("VEKTA_SYNC_LOG").constData());
  return 0;
}
