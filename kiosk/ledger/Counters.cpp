/*
 * Picks, parses, updates and writes the counters files. countersFileBytes reads "counters" and
 * "counters~" and keeps the copy that trust rates highest, and counterLinesOf turns it into lines.
 * A copy rates highest when it carries a mark line whose checksum (the first 8 hex digits of a
 * SHA-1 of the other lines) still holds. saleCountDelta turns a sale into delta lines, using
 * roundKop and discountShares. addCountDelta merges such lines into file lines, and
 * saveCounterLines writes both copies in one atomic step.
 */
#include "kiosk/ledger/Counters.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/TextCodec.h"

namespace {

QString countersPath(const QString& folder, bool backup) {
  return folder + (backup ? QStringLiteral("/counters~") : QStringLiteral("/counters"));
}

// Raises when the file cannot be read, so that the backup is taken whole.
QByteArray readBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
  const QByteArray bytes = f.readAll();
  if (f.error() != QFileDevice::NoError)
    throw EFileError(QStringLiteral("Cannot read file \"%1\". %2").arg(path, f.errorString()));
  return bytes;
}

}  // namespace

qint64 roundKop(double roubles) {
  const double kop = std::nearbyint(roubles * 100);
  // Out-of-range values would be undefined behaviour in the conversion.
  if (!std::isfinite(kop) || std::fabs(kop) >= 9.2e18) return 0;
  return qint64(kop);
}

// Example: a discount of 0.01 on three lines of 1 × 1 rouble gives sum 3, and each truncated share
// is 0. The target is then 1, so the first line gets 1 kopeck.
std::vector<qint64> discountShares(const std::vector<TCounterLine>& lines, double discount) {
  std::vector<qint64> shares(lines.size(), 0);
  if (lines.empty() || !std::isfinite(discount)) return shares;
  double sum = 0;
  for (const auto& l : lines) sum += l.quantity * l.price;
  qint64 total = 0;
  // When sum is 0 or less, every share stays 0 and the loop below hands out the whole target.
  if (sum > 0) {
    for (size_t i = 0; i < lines.size(); ++i) {
      // Same order of operations as the audit's reference figures.
      const double share = std::trunc(discount * lines[i].quantity * lines[i].price / sum * 100);
      shares[i] = std::isfinite(share) && std::fabs(share) < 9.2e18 ? qint64(share) : 0;
      total += shares[i];
    }
  }
  const qint64 target = roundKop(discount);
  // The missing kopecks go one at a time from the first line on, wrapping around. A target at or
  // below the truncated total adds nothing, and no kopecks are ever taken away.
  while (total < target) {
    for (size_t i = 0; i < shares.size() && total < target; ++i) {
      ++shares[i];
      ++total;
    }
  }
  return shares;
}

namespace {

QString markChecksum(const QStringList& lines) {
  return QString::fromLatin1(
      QCryptographicHash::hash(lines.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha1)
          .toHex()
          .left(8));
}

// A counter's line: a key, then whole numbers.
bool isCounterLine(const QString& l) {
  const QStringList f = l.split(QLatin1Char('\t'));
  if (f.size() < 2 || f[0].isEmpty()) return false;
  for (const QChar c : f[0])
    if (c.unicode() < 0x21 || c.unicode() > 0x7E) return false;
  for (qsizetype i = 1; i < f.size(); ++i) {
    bool ok = false;
    f[i].trimmed().toLongLong(&ok);
    if (!ok) return false;
  }
  return true;
}

// How far a copy's bytes can be trusted: 2 its mark holds, 1 it reads whole,
// 0 it reads.
int trust(const QByteArray& bytes) {
  if (bytes.isEmpty() || !bytes.endsWith('\n')) return 0;
  // Any line with the mark's key is removed here, even one whose checksum fails. Its checksum
  // field need not be a number, so left in place it would fail isCounterLine.
  QStringList lines = counterLinesOf(bytes);
  const bool marked = takeCountedMark(lines).has_value();
  if (!std::all_of(lines.begin(), lines.end(), isCounterLine)) return 0;
  return marked ? 2 : 1;
}

}  // namespace

QString countedMark(const QStringList& lines, quint32 lastSale) {
  return QStringLiteral("%1\t%2\t%3")
      .arg(QLatin1String(kCountedMarkKey))
      .arg(lastSale)
      .arg(markChecksum(lines));
}

std::optional<quint32> takeCountedMark(QStringList& lines) {
  const QString prefix = QLatin1String(kCountedMarkKey) + QLatin1Char('\t');
  QStringList marks;
  // Walking backwards keeps takeAt from shifting lines not yet visited. Two or more mark lines
  // mean no mark.
  for (qsizetype i = lines.size() - 1; i >= 0; --i)
    if (lines[i].startsWith(prefix)) marks << lines.takeAt(i);
  if (marks.size() != 1) return std::nullopt;
  const QStringList f = marks[0].split(QLatin1Char('\t'));
  bool ok = false;
  const quint32 last = f.value(1).toUInt(&ok);
  // The checksum is taken over the lines left after the mark was removed, the same lines
  // countedMark is given.
  if (!ok || f.size() != 3 || f[2] != markChecksum(lines)) return std::nullopt;
  return last;
}

std::optional<QByteArray> countersFileBytes(const QString& dataFolder) {
  std::optional<QByteArray> best;
  int bestTrust = -1;
  // The main copy is read first, and the comparison is strictly greater, so on equal trust the
  // main copy wins. A copy that cannot be read is skipped.
  for (bool backup : {false, true}) {
    try {
      const QByteArray bytes = readBytes(countersPath(dataFolder, backup));
      if (const int t = trust(bytes); t > bestTrust) {
        best = bytes;
        bestTrust = t;
      }
    } catch (const Exception&) {
    }
  }
  return best;
}

QStringList counterLinesOf(const QByteArray& bytes) {
  QString text = plat::fromAnsi(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
  // The final line end leaves one empty element, which is dropped. Any other empty lines stay.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

void loadCounters(TCountersState& state) {
  state.counters.clear();
  if (const auto bytes = countersFileBytes(state.dataFolder))
    state.counters = counterLinesOf(*bytes);
}

qint64 getCounter(const TCountersState& state, const QString& key, TCounterKind kind) {
  const QString prefix = key + QLatin1Char('\t');
  for (const QString& line : state.counters) {
    if (!line.startsWith(prefix)) continue;
    const QStringList fields = line.split(QLatin1Char('\t'));
    // Field 0 is the key, so ckCard reads field 1 and ckDiscountKop reads field 4.
    const int index = int(kind) + 1;
    if (index >= fields.size()) return 0;
    bool ok = false;
    const qint64 value = fields[index].trimmed().toLongLong(&ok);
    return ok ? value : 0;
  }
  throw Exception(QStringLiteral("Counter \"%1\" not found.").arg(key));
}

void saveCounterLines(const QString& dataFolder, const QStringList& lines) {
  const QByteArray bytes =
      plat::toAnsi(lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
  // One step: both copies written and synced, both renamed, the folder
  // synced once. A copy that cannot be written keeps its old bytes and does
  // not cost the other its update.
  plat::writeFilesAtomic(
      {{countersPath(dataFolder, false), bytes}, {countersPath(dataFolder, true), bytes}});
}

namespace {

const QString kTotalKey = QStringLiteral("total_amount");

}  // namespace

QStringList saleCountDelta(const std::vector<TCounterLine>& lines, TCounterKind kind,
                           double discount) {
  QStringList delta;
  if (lines.empty()) return delta;
  const std::vector<qint64> shares = discountShares(lines, discount);
  qint64 total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TCounterLine& line = lines[i];
    qint64 units[3] = {0, 0, 0};
    // Only the three payment kinds count units. ckDiscountKop leaves all three unit columns at 0
    // but still records the discount shares.
    if (kind == ckCard || kind == ckSBP || kind == ckYandexBadge) units[kind] = line.quantity;
    delta << QStringLiteral("%1%2\t%3\t%4\t%5\t%6")
                 .arg(line.isSnack ? QLatin1Char('s') : QLatin1Char('d'))
                 .arg(line.cell)
                 .arg(units[0])
                 .arg(units[1])
                 .arg(units[2])
                 .arg(shares[i]);
    // The total rounds each line and the discount separately. Example: two units at 99.50 give
    // 19900 kopecks, and a discount of 1 rouble makes it 19800.
    total += roundKop(line.price * line.quantity);
  }
  total -= roundKop(discount);
  delta << kTotalKey + QStringLiteral("\t%1").arg(total);
  return delta;
}

void addCountDelta(QStringList& counters, const QStringList& delta) {
  for (const QString& d : delta) {
    const QStringList add = d.split(QLatin1Char('\t'));
    const QString prefix = add[0] + QLatin1Char('\t');
    bool found = false;
    for (QString& line : counters) {
      if (!line.startsWith(prefix)) continue;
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
    // A new key goes before the last "total_amount" line, or at the end when there is none. A new
    // total line itself is always appended last.
    qsizetype at = counters.size();
    for (qsizetype i = 0; i < counters.size(); ++i)
      if (counters[i].startsWith(kTotalKey + QLatin1Char('\t'))) at = i;
    counters.insert(add[0] == kTotalKey ? counters.size() : at, d);
  }
}
