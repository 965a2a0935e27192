#include "kiosk/ledger/Counters.h"

#include <QFile>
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

std::vector<qint64> discountShares(const std::vector<TCounterLine>& lines, double discount) {
  std::vector<qint64> shares(lines.size(), 0);
  if (lines.empty() || !std::isfinite(discount)) return shares;
  double sum = 0;
  for (const auto& l : lines) sum += l.quantity * l.price;
  qint64 total = 0;
  if (sum > 0) {
    for (size_t i = 0; i < lines.size(); ++i) {
      // Same order of operations as the audit's reference figures.
      const double share = std::trunc(discount * lines[i].quantity * lines[i].price / sum * 100);
      shares[i] = std::isfinite(share) && std::fabs(share) < 9.2e18 ? qint64(share) : 0;
      total += shares[i];
    }
  }
  const qint64 target = roundKop(discount);
  while (total < target) {
    for (size_t i = 0; i < shares.size() && total < target; ++i) {
      ++shares[i];
      ++total;
    }
  }
  return shares;
}

std::optional<QByteArray> countersFileBytes(const QString& dataFolder) {
  for (bool backup : {false, true}) {
    try {
      return readBytes(countersPath(dataFolder, backup));
    } catch (const Exception&) {
    }
  }
  return std::nullopt;
}

QStringList counterLinesOf(const QByteArray& bytes) {
  QString text = plat::fromAnsi(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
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
    if (kind == ckCard || kind == ckSBP || kind == ckYandexBadge) units[kind] = line.quantity;
    delta << QStringLiteral("%1%2\t%3\t%4\t%5\t%6")
                 .arg(line.isSnack ? QLatin1Char('s') : QLatin1Char('d'))
                 .arg(line.cell)
                 .arg(units[0])
                 .arg(units[1])
                 .arg(units[2])
                 .arg(shares[i]);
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
    qsizetype at = counters.size();
    for (qsizetype i = 0; i < counters.size(); ++i)
      if (counters[i].startsWith(kTotalKey + QLatin1Char('\t'))) at = i;
    counters.insert(add[0] == kTotalKey ? counters.size() : at, d);
  }
}
