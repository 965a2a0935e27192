// The ledger's journal left by a crash, damaged on disk: read back as the
// start reads it. What it gives back as whole is whole: every event reads
// as a record under its number, and the counters gain only what whole
// sales add, each once, whatever the counters file says of them.
#include <QFile>

#include "fuzz/FuzzSupport.h"
#include "kiosk/ledger/LedgerJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const QString dir = fuzz::scratchDir();
  QFile::remove(dir + QLatin1Char('/') + QLatin1String(kOldSaleJournalFile));
  {
    QFile f(dir + QLatin1Char('/') + QLatin1String(kLedgerJournalFile));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(fuzz::bytesOf(data, size));
  }
  const TJournalReplay j = TLedgerJournal::read(dir);
  for (const TLogRecord& r : j.events) {
    try {
      TLogRecord::fromFileBytes(TLogRecord::fileNameOf(r.no), r.toFileBytes());
    } catch (const Exception&) {
      __builtin_trap();  // given back as whole, and not
    }
  }
  const QStringList file{QStringLiteral("d1\t1\t0\t0\t0"), QStringLiteral("total_amount\t100")};
  int sales = 0;
  for (const TCountStep& s : j.counts) sales += s.isBase ? 0 : 1;
  const TCountedFile once = addMissingSales(file, j.counts);
  if (once.added > sales) __builtin_trap();
  // A file that names its last sale gains nothing from the same journal again.
  QStringList counted = once.lines;
  counted << countedMark(once.lines, once.lastSale);
  if (once.added > 0 && addMissingSales(counted, j.counts).added != 0) __builtin_trap();
  return 0;
}
