/*
 * Keeps a journal of a sale's counter changes beside the counters so a sale cut off before its
 * counters were saved can be counted at the next start. recordSale writes the journal from the
 * addAll callback with the event numbers it is given, saleCounted deletes it, and
 * finishInterruptedSale reads it back, queues the staged events it names and adds the delta. The
 * delta is added only when the counters file still has the SHA-1 the journal recorded; otherwise
 * the journal is dropped without adding.
 */
#include "kiosk/SaleRecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace {

const QString kTotalKey = QStringLiteral("total_amount");

QString journalPath(const QString& dataFolder) {
  return QDir(dataFolder).filePath(QLatin1String(kSaleJournalFile));
}

// Which counters file the journal was written against: the digest of the
// bytes that loading would read, or "none".
QString countersDigest(const QString& dataFolder) {
  // countersFileBytes gives no value when there is no counters file; the text "none" then stands
  // for that state, so a journal written with no file matches only while there is still none.
  const auto bytes = countersFileBytes(dataFolder);
  if (!bytes) return QStringLiteral("none");
  return QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha1).toHex());
}

bool isNumber(const QString& text) {
  bool ok = false;
  text.toLongLong(&ok);
  return ok;
}

// A delta line as the journal may hold it: a product key ("d" or "s" and a
// cell) or the total, then one to four whole numbers.
bool isDeltaLine(const QString& line) {
  // A key and one to four numbers, so between two and five fields.
  const QStringList f = line.split(QLatin1Char('\t'));
  if (f.size() < 2 || f.size() > 5) return false;
  const QString& key = f[0];
  const bool product =
      (key.startsWith(u'd') || key.startsWith(u's')) && key.size() > 1 && isNumber(key.mid(1));
  if (!product && key != kTotalKey) return false;
  for (int i = 1; i < f.size(); ++i)
    if (!isNumber(f[i])) return false;
  return true;
}

struct TJournal {
  QString countersDigest;
  std::vector<quint32> events;
  QStringList delta;
};

// Raises EConvertError when the file is not a journal this program wrote.
TJournal parseJournal(const QByteArray& bytes) {
  const QStringList lines = counterLinesOf(bytes);
  auto bad = [] { return EConvertError(QStringLiteral("Damaged sale journal.")); };
  // The head and events lines are required; a journal with no delta lines still parses.
  if (lines.size() < 2) throw bad();
  const QStringList head = lines[0].split(QLatin1Char('\t'));
  const QStringList events = lines[1].split(QLatin1Char('\t'));
  if (head.size() != 2 || head[0] != QLatin1String("counters") || events.isEmpty() ||
      events[0] != QLatin1String("events"))
    throw bad();
  TJournal j;
  j.countersDigest = head[1];
  for (int i = 1; i < events.size(); ++i) {
    bool ok = false;
    const quint32 no = events[i].toUInt(&ok);
    // Each event number must be exactly ten characters as well as a valid unsigned number.
    if (!ok || events[i].size() != 10) throw bad();
    j.events.push_back(no);
  }
  for (int i = 2; i < lines.size(); ++i) {
    if (!isDeltaLine(lines[i])) throw bad();
    j.delta << lines[i];
  }
  return j;
}

void writeJournal(const QString& dataFolder, const std::vector<quint32>& events,
                  const QStringList& delta) {
  QStringList lines;
  // The digest is taken of the counters file as it is before the sale is added, which
  // finishInterruptedSale later compares with the file it finds.
  lines << QStringLiteral("counters\t") + countersDigest(dataFolder);
  QString numbers = QStringLiteral("events");
  for (quint32 no : events) numbers += QLatin1Char('\t') + TLogRecord::fileNameOf(no);
  lines << numbers << delta;
  // CRLF-separated lines written as Latin-1 in one atomic write, so a reader sees the whole
  // journal or the one before.
  plat::writeFileAtomic(journalPath(dataFolder),
                        (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1());
}

}  // namespace

// Builds one line per sale line and a total line. A line holds "d" or "s" with its cell, then
// three unit columns of which only the one indexed by the kind gets the quantity (ckCard, ckSBP or
// ckYandexBadge; other kinds leave all three at 0), then that line's share of the discount. For
// one drink in cell 3 at quantity 1 paid by ckCard, the line reads "d3" followed by the quantity
// in column ckCard, zeros in the others, and the share.
QStringList saleCountDelta(const std::vector<TCounterLine>& lines, TCounterKind kind,
                           double discount) {
  QStringList delta;
  // No lines gives an empty delta with no total line, and recordSale then writes no journal.
  if (lines.empty()) return delta;
  const std::vector<qint64> shares = discountShares(lines, discount);
  qint64 total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TCounterLine& line = lines[i];
    qint64 units[3] = {0, 0, 0};
    if (kind == ckCard || kind == ckSBP || kind == ckYandexBadge) units[kind] = line.quantity;
    delta << QStringLiteral("%1%2\t%3\t%4\t%5\t%6")
                 .arg(line.isSnack ? QLatin1Char('s') : QLatin1Char('d'))
                 .arg(line.cell)
                 .arg(units[0])
                 .arg(units[1])
                 .arg(units[2])
                 .arg(shares[i]);
    // The total is the sum of each line's price times quantity rounded to kopecks, less the
    // rounded discount.
    total += roundKop(line.price * line.quantity);
  }
  total -= roundKop(discount);
  delta << kTotalKey + QStringLiteral("\t%1").arg(total);
  return delta;
}

// Adds each delta line into the counter lines, matching on the key and a tab. Counters
// "d1\t1\t0\t0\t0" and "total_amount\t100" with delta "d1\t1\t0\t0\t50" give "d1\t2\t0\t0\t50"; a
// delta "d3\t1\t0\t0\t50" matches nothing and is inserted before the total line.
void addCountDelta(QStringList& counters, const QStringList& delta) {
  for (const QString& d : delta) {
    const QStringList add = d.split(QLatin1Char('\t'));
    const QString prefix = add[0] + QLatin1Char('\t');
    bool found = false;
    for (QString& line : counters) {
      if (!line.startsWith(prefix)) continue;
      // Missing fields are padded with "0" up to the delta's length; fields beyond the delta's
      // length are kept unchanged.
      QStringList fields = line.split(QLatin1Char('\t'));
      while (fields.size() < add.size()) fields << QStringLiteral("0");
      // A field that is not a number counts as 0, as getCounter reads it.
      for (int i = 1; i < add.size(); ++i)
        fields[i] = QString::number(fields[i].trimmed().toLongLong() + add[i].toLongLong());
      line = fields.join(QLatin1Char('\t'));
      found = true;
      break;
    }
    if (found) continue;
    // A new line goes before the last total line, or at the end when there is none; a new total
    // line always goes at the end.
    qsizetype at = counters.size();
    for (qsizetype i = 0; i < counters.size(); ++i)
      if (counters[i].startsWith(kTotalKey + QLatin1Char('\t'))) at = i;
    counters.insert(add[0] == kTotalKey ? counters.size() : at, d);
  }
}

// The journal is written from the callback with the numbers that addAll passes, and only when the
// sale has a delta.
void recordSale(TLogThread& events, std::vector<TLogRecord> records, const QStringList& delta) {
  const QString folder = events.dataFolder();
  events.addAll(std::move(records), [&](const std::vector<quint32>& numbers) {
    if (!delta.isEmpty()) writeJournal(folder, numbers, delta);
  });
}

// Called once the counters hold the sale; without it, the next start would treat the sale as
// interrupted.
void saleCounted(const QString& dataFolder) {
  QFile::remove(journalPath(dataFolder));
}

void finishInterruptedSale(const QString& dataFolder,
                           const std::function<void(const QString&)>& log) {
  auto say = [&](const QString& text) {
    if (log) log(QStringLiteral("Sale record: ") + text);
  };
  QFile f(journalPath(dataFolder));
  // No journal means no sale was cut off: nothing to do.
  if (!f.exists()) return;
  // An unreadable journal stays in place for a later start.
  if (!f.open(QIODevice::ReadOnly)) {
    say(QStringLiteral("cannot open the journal of an interrupted sale. ") + f.errorString());
    return;
  }
  const QByteArray bytes = f.readAll();
  f.close();
  TJournal journal;
  try {
    journal = parseJournal(bytes);
  } catch (const Exception& e) {
    say(e.message());
    saleCounted(dataFolder);
    return;
  }
  // Staged events are queued whether or not the counters get the delta.
  const std::vector<quint32> adopted = TLogThread::adoptStaged(dataFolder, journal.events);
  if (!adopted.empty())
    say(QStringLiteral("%1 events of an interrupted sale queued").arg(adopted.size()));
  // A different digest means the counters file is not the one the delta was written against, so
  // the delta is skipped and the journal dropped.
  if (countersDigest(dataFolder) == journal.countersDigest) {
    const auto current = countersFileBytes(dataFolder);
    // With no counters file, the delta builds the counter lines from nothing.
    QStringList lines = current ? counterLinesOf(*current) : QStringList();
    addCountDelta(lines, journal.delta);
    try {
      saveCounterLines(dataFolder, lines);
    } catch (const Exception& e) {
      say(e.message());
    }
    // Unchanged means the main file's write failed: the journal stays for the
    // next start.
    if (countersDigest(dataFolder) == journal.countersDigest) {
      say(QStringLiteral("the counters could not take an interrupted sale"));
      return;
    }
    say(QStringLiteral("an interrupted sale counted"));
  }
  // Reached after a counted sale, a counted sale with a failed check skipped above, or a digest
  // mismatch.
  saleCounted(dataFolder);
}
