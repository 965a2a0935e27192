// A sale recorded as the checkout records it, alone in a program of its own,
// so that a test can slow and count its syncs (tests/support/slow_sync.c) and
// kill it while they wait:
//
//   vekta_sale_sync_probe <data folder> <units> [card]
//
// prints "approved <thread id>" as the payment is approved, records the
// sale's unit events (half water, half chocolate, paid by SBP) and its count
// on the main thread, prints "recorded" when the main thread is free again
// and "durable" once everything is on the disk, then exits 0. When
// VEKTA_SYNC_LOG names a file, "mark <thread id> <step>" lines go into it
// beside the sync layer's own. With "card", the sale is paid by card as the
// card payment's thread pays it: the payment's trace first, then "begun
// <bytes of the journal on the disk>" is printed before the approval.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <vector>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"

namespace {

struct Product {
  bool isSnack = false;
  int cell = 0;
  qint64 counter = 0, sbp_counter = 0, yandexBadge_counter = 0, discount_kop = 0;
};

long threadId() {
  return long(::syscall(SYS_gettid));
}

void mark(const char* step) {
  const QByteArray path = qgetenv("VEKTA_SYNC_LOG");
  if (path.isEmpty()) return;
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const QByteArray line =
      QByteArray("mark ") + QByteArray::number(qlonglong(threadId())) + ' ' + step + '\n';
  if (::write(fd, line.constData(), size_t(line.size())) < 0) std::perror("mark");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 3 && !(args.size() == 4 && args[3] == QLatin1String("card"))) {
    std::fprintf(stderr, "usage: vekta_sale_sync_probe <data folder> <units> [card]\n");
    return 2;
  }
  const bool card = args.size() == 4;
  const QString folder = args[1];
  const int units = args[2].toInt();
  const std::vector<TCounterLine> lines{{false, 1, units - units / 2, 40},
                                        {true, 9, units / 2, 70}};
  TLogThreadContext ctx;
  ctx.dataFolder = folder;
  ctx.log = [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
  TLogThread events(ctx);
  TCountersState counters;
  counters.dataFolder = folder;
  loadCounters(counters);
  std::vector<Product> drinks{{false, 1}}, snacks{{true, 9}};

  mark("begin");
  const TCounterKind kind = card ? ckCard : ckSBP;
  if (card) {
    TPaymentTrace trace(&events, QStringLiteral("банковская карта"),
                        lines[0].quantity * lines[0].price + lines[1].quantity * lines[1].price);
    trace.paid();
    std::printf("begun %lld\n",
                qlonglong(QFileInfo(folder + QLatin1String("/") + kLedgerJournalFile).size()));
  }
  std::printf("approved %ld\n", threadId());
  std::fflush(stdout);
  std::vector<TLogRecord> records;
  for (const TCounterLine& l : lines)
    for (int i = 0; i < l.quantity; ++i)
      records.push_back(TLogThread::newRecord(evUnitSold, QString(), int(card ? csCard : csSBP),
                                              l.price, l.cell, 3000 + l.cell));
  events.recordSale(std::move(records), saleCountDelta(lines, kind, 0));
  countSale(counters, drinks, snacks, lines, kind, 0);
  mark("recorded");
  std::printf("recorded\n");
  std::fflush(stdout);

  events.flush();
  mark("durable");
  std::printf("durable\n");
  std::fflush(stdout);
  return 0;
}
