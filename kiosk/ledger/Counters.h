#pragma once
// Sales counters: units sold per product and payment kind, the discount given
// per product, and the cashless total. The audit reports them cumulatively, so
// they live in the product records and in the files "counters" and
// "counters~" of the data folder, which are rewritten after every paid sale.
//
// The counting works over any product type with the fields isSnack, cell,
// counter, sbp_counter, yandexBadge_counter and discount_kop, so the main
// form's product lists are updated in place and tests can use a small struct.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <exception>
#include <optional>
#include <vector>

enum TCounterKind { ckCard, ckSBP, ckYandexBadge, ckDiscountKop };

// One cart line as far as the counters are concerned.
struct TCounterLine {
  bool isSnack = false;
  int cell = 0;
  int quantity = 0;
  double price = 0;  // roubles per unit
};

// Rounding of roubles to kopecks wherever the counters round: nearest, ties to even.
qint64 roundKop(double roubles);

// The discount (roubles) spread over the lines in whole kopecks: each line's
// share of the value truncated, then the kopecks still missing to the rounded
// discount given one at a time from the first line on. Empty for no lines.
std::vector<qint64> discountShares(const std::vector<TCounterLine>& lines, double discount);

// The counters file state of the main form.
struct TCountersState {
  QString dataFolder;    // where "counters" and "counters~" live
  QStringList counters;  // lines of the file as last loaded
  qint64 total_cashless_amount_kop = 0;
};

// The counters file's line that names the last sale the file counts (the
// ledger's journal's): the key, the sale's first event number, and a checksum
// of the file's other lines. A build that does not know it keeps the line as
// it is while it changes the others, so a line whose checksum fails names
// nothing.
inline constexpr const char* kCountedMarkKey = "ledger_sale";
// The mark's line for lines that count every sale up to lastSale.
QString countedMark(const QStringList& lines, quint32 lastSale);
// Takes the mark's lines out of lines; the sale it names when it holds.
std::optional<quint32> takeCountedMark(QStringList& lines);

// counters := the lines of "counters", or of "counters~" when that cannot be
// read; empty when neither can.
void loadCounters(TCountersState& state);
// The bytes loadCounters reads; none when neither file can be read. A copy
// whose mark holds is taken first; then one that reads whole (every line a
// counter's, ending in a line end, no mark or one that fails: a hand edit or
// a build that knows no mark); then whatever reads. So a bit flipped, a cut
// or zeros in one copy cost nothing while the other is whole; a hand edit
// must be made in both copies alike.
std::optional<QByteArray> countersFileBytes(const QString& dataFolder);
// The lines of a counters file's bytes.
QStringList counterLinesOf(const QByteArray& bytes);

// One column of the first line that begins with key + tab. Missing columns and
// columns that are not numbers give 0. Raises Exception "Counter \"key\" not
// found." when there is no such line. The total is read with "total_amount"
// and ckCard. Values are 64-bit: the total passes 2^31 kopecks in the field.
qint64 getCounter(const TCountersState& state, const QString& key, TCounterKind kind);

// The file line of one product ("d12\t3\t0\t1\t150") and of the total.
template <class Product>
QString counterLine(const QString& prefix, const Product& p) {
  return QStringLiteral("%1%2\t%3\t%4\t%5\t%6")
      .arg(prefix)
      .arg(p.cell)
      .arg(qint64(p.counter))
      .arg(qint64(p.sbp_counter))
      .arg(qint64(p.yandexBadge_counter))
      .arg(qint64(p.discount_kop));
}

// The counters a rebuild of the products starts from, to be taken in the
// same main-thread step as the rebuild: the live values of every product
// listed now (by snack flag and cell), then the file's lines as loaded into
// state for products that nothing lists yet. The total is the live one once
// products are listed, else the file's ("total_amount"; none keeps the live
// one). A sale counted since the file was read is in the live values, so a
// reading taken before it never takes its units back.
template <class DrinkList, class SnackList>
TCountersState countersForRebuild(const TCountersState& state, const DrinkList& drinks,
                                  const SnackList& snacks) {
  TCountersState out = state;
  QStringList live;
  for (const auto& p : drinks) live << counterLine(QStringLiteral("d"), p);
  for (const auto& p : snacks) live << counterLine(QStringLiteral("s"), p);
  if (live.isEmpty()) {
    try {
      out.total_cashless_amount_kop = getCounter(state, QStringLiteral("total_amount"), ckCard);
    } catch (const std::exception&) {
      // No total line yet: the total stays as it is.
    }
  }
  // getCounter takes the first line of a key: the live one where there is one.
  out.counters = live + state.counters;
  return out;
}

// Writes the lines to "counters" and "counters~" as one step: both copies
// written and synced, renamed, and the folder synced once; a copy that cannot
// be written keeps its old bytes. Raises the first EFileError after both were
// tried, so the caller keeps what still proves the sale (the sale journal);
// the live values stay and the next sale writes again.
void saveCounterLines(const QString& dataFolder, const QStringList& lines);

// What a sale adds to the counters file, as lines of the file's own shape:
// one per cart line ("d12\t2\t0\t0\t150": units by kind, discount share in
// kopecks) and the total ("total_amount\t19800"). Empty for no lines. The one
// place a sale's count is made: the ledger and the live values take it.
QStringList saleCountDelta(const std::vector<TCounterLine>& lines, TCounterKind kind,
                           double discount);

// Adds a sale's count (saleCountDelta) to the live values and returns the
// counters file's lines made from them (drinks, snacks, total); empty for an
// empty count. Lines whose product is no longer listed change no product but
// count in the total.
template <class DrinkList, class SnackList>
QStringList countSaleDelta(TCountersState& state, DrinkList& drinks, SnackList& snacks,
                           const QStringList& delta) {
  if (delta.isEmpty()) return {};
  for (const QString& d : delta) {
    const QStringList f = d.split(QLatin1Char('\t'));
    auto column = [&](int i) { return f.value(i).toLongLong(); };
    if (f[0] == QLatin1String("total_amount")) {
      state.total_cashless_amount_kop += column(1);
      continue;
    }
    const bool snack = f[0].startsWith(QLatin1Char('s'));
    const int cell = f[0].mid(1).toInt();
    auto apply = [&](auto& list) {
      for (auto& p : list) {
        if (bool(p.isSnack) != snack || int(p.cell) != cell) continue;
        p.counter += column(1);
        p.sbp_counter += column(2);
        p.yandexBadge_counter += column(3);
        p.discount_kop += column(4);
        return;
      }
    };
    if (snack)
      apply(snacks);
    else
      apply(drinks);
  }
  QStringList file;
  for (const auto& p : drinks) file << counterLine(QStringLiteral("d"), p);
  for (const auto& p : snacks) file << counterLine(QStringLiteral("s"), p);
  file << QStringLiteral("total_amount\t%1").arg(state.total_cashless_amount_kop);
  return file;
}

// Counts one paid sale in the live values (countSaleDelta of its count).
template <class DrinkList, class SnackList>
QStringList countSale(TCountersState& state, DrinkList& drinks, SnackList& snacks,
                      const std::vector<TCounterLine>& lines, TCounterKind kind, double discount) {
  return countSaleDelta(state, drinks, snacks, saleCountDelta(lines, kind, discount));
}

// Counts one paid sale (countSale), then rewrites both files from the live
// values. Raises as saveCounterLines does, after the live values are counted.
template <class DrinkList, class SnackList>
void updateCounters(TCountersState& state, DrinkList& drinks, SnackList& snacks,
                    const std::vector<TCounterLine>& lines, TCounterKind kind, double discount) {
  const QStringList file = countSale(state, drinks, snacks, lines, kind, discount);
  if (!file.isEmpty()) saveCounterLines(state.dataFolder, file);
}

// Adds delta lines to counters file lines: column by column to the line of
// the same key, or as a new line before the total (which stays last).
void addCountDelta(QStringList& counters, const QStringList& delta);
