// The ledger's journal left by a crash, damaged on disk: read back as the
// start reads it. What it gives back as whole is whole: every event reads
// as a record under its number, and counters come only with a sale.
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
  if (j.counters && j.sales == 0) __builtin_trap();
  return 0;
}
