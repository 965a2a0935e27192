/*
 * Builds the product catalogue from the assortment table, with each product's counters, and
 * answers lookups by cell and by barcode. Barcode text is normalised to " code code ".
 * rebuildIndex splits that text into single codes and maps each one to a list position, so a
 * digit-only scan is one hash lookup. Any change to the lists goes through setProducts, which
 * rebuilds the index. matchesCardMask is a separate star-pattern match for card numbers.
 */
#include "kiosk/config/Products.h"

#include <QVariant>

#include "kiosk/ledger/Counters.h"
#include "kiosk/ledger/EventSink.h"
#include "platform/Exception.h"
#include "platform/MemTable.h"
#include "platform/TextCodec.h"

// Example: "a12;;345b". The "a" is dropped, "12" is copied, the first ";" adds a blank, the second
// ";" is skipped, "345" is copied, and "b" adds a blank that is then chopped. The result is " 12
// 345 ".
QString normalizeBarcodes(const QString& text) {
  QString out;
  // The extra 2 is for the wrapping blanks.
  out.reserve(text.size() + 2);
  bool blank = true;  // collapses runs and drops leading separators
  for (const QChar c : text) {
    if (c >= u'0' && c <= u'9') {
      out += c;
      blank = false;
    } else if (!blank) {
      out += u' ';
      blank = true;
    }
  }
  if (out.endsWith(u' ')) out.chop(1);
  if (out.isEmpty()) return out;
  return u' ' + out + u' ';
}

QString shortenedBarcode(const QString& code) {
  // A 25-character code becomes 13 characters: 5, then "...", then 5.
  if (code.size() <= 20) return code;
  return code.left(5) + QStringLiteral("...") + code.right(5);
}

namespace {

// The barcode column comes as a blob (the query casts it) holding the back
// office's ANSI text; older caches or other servers may send it as text.
QString barcodeText(const plat::Field& f) {
  const QVariant& v = f.Value();
  // A null value gives an empty text, so the product gets no barcodes and is not indexed.
  if (v.isNull() || !v.isValid()) return {};
  if (v.typeId() == QMetaType::QByteArray) return plat::fromAnsi(v.toByteArray());
  return f.AsString();
}

}  // namespace

void TProductCatalog::loadProducts(plat::MemTable& table, const TCountersState& counters) {
  // The new lists are built apart and swapped in only at the end, so an exception here leaves the
  // old catalogue in place.
  if (!table.Active() || table.IsEmpty())
    throw Exception(QStringLiteral("Необходимо ввести ассортимент и цены товаров."));

  plat::Field* fCell = table.FieldByName(QStringLiteral("cell"));
  plat::Field* fIsSnack = table.FieldByName(QStringLiteral("isSnack"));
  plat::Field* fPrice = table.FieldByName(QStringLiteral("price"));
  plat::Field* fNomId = table.FieldByName(QStringLiteral("nomenclature_id"));
  plat::Field* fName = table.FieldByName(QStringLiteral("nomenclature"));
  plat::Field* fBarcode = table.FieldByName(QStringLiteral("barcode"));

  std::vector<TProduct> newDrinks, newSnacks;
  // The loop moves the cursor, so the caller's position is restored afterwards when it is still
  // valid.
  const plat::Bookmark was = table.GetBookmark();
  for (table.First(); !table.Eof(); table.Next()) {
    TProduct p;
    p.cell = fCell->AsInteger();
    p.name = fName->AsString();
    p.nomenclature_id = fNomId->AsInteger();
    p.barCodes = normalizeBarcodes(barcodeText(*fBarcode));
    p.isSnack = fIsSnack->AsInteger() != 0;
    p.price = fPrice->AsFloat();
    // A product without a counter line (new in the assortment) starts at zero.
    const QString key =
        (p.isSnack ? QStringLiteral("s") : QStringLiteral("d")) + QString::number(p.cell);
    // The counters file is keyed like "s5" for snack cell 5 or "d12" for drink cell 12. If any one
    // of the four reads fails, all four are zeroed, including the ones already read.
    try {
      p.counter = quint32(getCounter(counters, key, ckCard));
      p.sbp_counter = quint32(getCounter(counters, key, ckSBP));
      p.yandexBadge_counter = quint32(getCounter(counters, key, ckYandexBadge));
      p.discount_kop = quint32(getCounter(counters, key, ckDiscountKop));
    } catch (const std::exception&) {
      p.counter = p.sbp_counter = p.yandexBadge_counter = p.discount_kop = 0;
    }
    (p.isSnack ? newSnacks : newDrinks).push_back(std::move(p));
  }
  if (table.BookmarkValid(was)) table.GotoBookmark(was);
  setProducts(std::move(newDrinks), std::move(newSnacks));
}

void TProductCatalog::setProducts(std::vector<TProduct> newDrinks,
                                  std::vector<TProduct> newSnacks) {
  drinks = std::move(newDrinks);
  snacks = std::move(newSnacks);
  rebuildIndex();
}

// Each code lies between two blanks. Starting at 1 skips the leading blank, and the trailing blank
// ends the last code. For " 12 345 ": 1 to 3 gives "12", 4 to 7 gives "345", and start 8 equals
// the size, so the loop stops.
void TProductCatalog::rebuildIndex() {
  index_.clear();
  index_.reserve(qsizetype(drinks.size() + snacks.size()) * 2);
  // Snacks first and first product first: insertion keeps the earlier entry,
  // which is the product an in-order search would have found.
  auto add = [this](const std::vector<TProduct>& list, bool isSnack) {
    for (int i = 0; i < int(list.size()); ++i) {
      const QString& codes = list[size_t(i)].barCodes;
      qsizetype start = 1;
      while (start < codes.size()) {
        const qsizetype end = codes.indexOf(u' ', start);
        if (end < 0) break;
        const QString code = codes.mid(start, end - start);
        // Snacks are added first, so a code shared by a snack and a drink maps to the snack.
        if (!index_.contains(code)) index_.insert(code, Where{isSnack, i});
        start = end + 1;
      }
    }
  };
  add(snacks, true);
  add(drinks, false);
}

const TProduct* TProductCatalog::findProduct(bool isSnack, int cell) const {
  for (const TProduct& p : isSnack ? snacks : drinks)
    if (p.cell == cell) return &p;
  return nullptr;
}

TProduct TProductCatalog::getProduct(bool isSnack, int cell) const {
  if (const TProduct* p = findProduct(isSnack, cell)) return *p;
  throw Exception(QStringLiteral("Продукт не найден (%1, %2).")
                      .arg(isSnack ? QStringLiteral("True") : QStringLiteral("False"))
                      .arg(cell));
}

const TProduct* TProductCatalog::findProductByBarcode(const QString& code) const {
  // An empty code takes the slow path. Its key is two blanks, which normalised text never holds,
  // so the result is null.
  bool digitsOnly = !code.isEmpty();
  for (const QChar c : code)
    if (c < u'0' || c > u'9') {
      digitsOnly = false;
      break;
    }
  if (digitsOnly) {
    auto it = index_.constFind(code);
    if (it == index_.constEnd()) return nullptr;
    const std::vector<TProduct>& list = it->isSnack ? snacks : drinks;
    // The position is checked against the current list size before it is used.
    return it->pos < int(list.size()) ? &list[size_t(it->pos)] : nullptr;
  }
  // A code with separators can still match several neighbouring codes of one
  // list as a substring; such codes are rare, so they take the slow path.
  const QString key = u' ' + code + u' ';
  for (const auto* list : {&snacks, &drinks})
    for (const TProduct& p : *list)
      if (p.barCodes.contains(key)) return &p;
  return nullptr;
}

TProduct TProductCatalog::getProductByBarcode(const QString& code, IEventSink* events) const {
  if (const TProduct* p = findProductByBarcode(code)) return *p;
  if (events) events->add(201, code.trimmed());
  throw Exception(QStringLiteral("Продукт с штрих-кодом ") + shortenedBarcode(code) +
                  QStringLiteral(" не найден."));
}

bool matchesCardMask(const QString& numberIn, const QString& maskIn) {
  const QString number = numberIn.toLower();
  const QString mask = maskIn.toLower();
  if (!mask.contains(u'*')) return number == mask;

  // A leading "*" leaves the first piece empty, so there is no prefix check; "**" gives empty
  // middle pieces, which are skipped.
  const QStringList pieces = mask.split(u'*');
  qsizetype pos = 0;
  if (!pieces.first().isEmpty()) {
    if (!number.startsWith(pieces.first())) return false;
    pos = pieces.first().size();
  }
  // Every piece between two stars, searched left to right.
  for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].isEmpty()) continue;
    const qsizetype found = number.indexOf(pieces[i], pos);
    if (found < 0) return false;
    pos = found + pieces[i].size();
  }
  const QString& last = pieces.last();
  if (last.isEmpty()) return true;  // the mask ends with "*"
  // The last piece must end the number without overlapping what matched.
  return number.size() - pos >= last.size() && number.endsWith(last);
}
