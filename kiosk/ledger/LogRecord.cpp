#include "kiosk/ledger/LogRecord.h"

#include <QStringDecoder>
#include <QStringList>
#include <algorithm>

#include "platform/Common.h"
#include "platform/Exception.h"
#include "platform/TextCodec.h"

namespace {

constexpr int kLines = 12;  // with discount
const char kUtf8Mark[] = "\xEF\xBB\xBF";
constexpr int kOldLines = 11;  // files written before discount had a line

// would shift every line after it.
QString oneLine(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

QVariant oneLine(const QVariant& v) {
  if (v.isNull() || v.typeId() != QMetaType::QString) return v;
  return oneLine(v.toString());
}

}  // namespace

// Ten digits that fit the 32-bit record number.

bool TLogRecord::isFileName(const QString& name) {
  if (name.size() != 10) return false;
  for (QChar c : name)
    if (c < u'0' || c > u'9') return false;
  return name.toULongLong() <= 0xFFFFFFFFull;
}

namespace {

QString valueText(const QVariant& v) {
  if (v.isNull() || !v.isValid()) return QString();
  if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
    return FloatToStrRegional(v.toDouble());
  return oneLine(v.toString());
}

// Two digits at text[at], or -1.
int twoDigits(const QString& text, qsizetype at) {
  const QChar a = text[at], b = text[at + 1];
  if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return -1;
  return (a.unicode() - u'0') * 10 + (b.unicode() - u'0');
}

// The time as the record files write it, "dd.MM.yyyy hh:mm:ss", read without
// the general parser, which costs more than the rest of a record's load.
// Anything else, or a value that is no date, is left to the general parser.
QDateTime recordTime(const QString& text) {
  if (text.size() == 19 && text[2] == u'.' && text[5] == u'.' && text[10] == u' ' &&
      text[13] == u':' && text[16] == u':') {
    const int day = twoDigits(text, 0), month = twoDigits(text, 3);
    const int century = twoDigits(text, 6), year = twoDigits(text, 8);
    const int hour = twoDigits(text, 11), minute = twoDigits(text, 14);
    const int second = twoDigits(text, 17);
    if (std::min({day, month, century, year, hour, minute, second}) >= 0) {
      const QDate date(century * 100 + year, month, day);
      const QTime time(hour, minute, second);
      if (date.isValid() && time.isValid()) {
        QDateTime dt(date, time);
        if (dt.isValid()) return dt;
      }
    }
  }
  return StrToDateTimeRegional(text);
}

[[noreturn]] void badLine(const QString& file, int line, const QString& text) {
  throw EConvertError(QStringLiteral("Event record %1: line %2 \"%3\" is not valid.")
                          .arg(file)
                          .arg(line)
                          .arg(text));
}

QVariant intLine(const QString& file, int line, const QString& text) {
  if (text.isEmpty()) return QVariant();
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  if (!ok) badLine(file, line, text);
  return v;
}

// The number as written in the regional format; "." is taken too.
QVariant numberLine(const QString& file, int line, const QString& text) {
  if (text.isEmpty()) return QVariant();
  bool ok = false;
  const double v =
      QString(text).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  if (!ok) badLine(file, line, text);
  return v;
}

QVariant textLine(const QString& text) {
  return text.isEmpty() ? QVariant() : QVariant(text);
}

}  // namespace

QString TLogRecord::fileNameOf(quint32 no) {
  return QStringLiteral("%1").arg(no, 10, 10, QLatin1Char('0'));
}

QByteArray TLogRecord::toFileBytes() const {
  const QStringList lines{DateTimeToStrRegional(dt),
                          QString::number(event_id),
                          oneLine(descr),
                          valueText(amount),
                          valueText(cell),
                          valueText(nomenclature_id),
                          valueText(creditSource_id),
                          valueText(cardProject_id),
                          valueText(card_no),
                          valueText(loyaltySystem_id),
                          valueText(loayalty_card_no),
                          valueText(discount)};
  const QString text = lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n");
  // windows-1251 keeps the files as earlier versions wrote and read them; a
  // text it cannot carry ("₽" of a discounted price) goes as UTF-8 behind its
  // byte-order mark, which no record in windows-1251 starts with.
  QByteArray bytes = plat::toAnsi(text);
  if (plat::fromAnsi(bytes) != text) bytes = QByteArray(kUtf8Mark) + text.toUtf8();
  return bytes;
}

TLogRecord TLogRecord::fromFileBytes(const QString& fileName, const QByteArray& bytes) {
  if (!isFileName(fileName))
    throw EConvertError(QStringLiteral("Event record %1: not a record number.").arg(fileName));
  QString text;
  if (bytes.startsWith(kUtf8Mark)) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    text = utf8(QByteArrayView(bytes).sliced(qsizetype(sizeof kUtf8Mark) - 1));
    if (utf8.hasError())
      throw EConvertError(QStringLiteral("Event record %1: not valid UTF-8.").arg(fileName));
  } else {
    text = plat::fromAnsi(bytes);
  }
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  // Every writer ends each of the eleven lines at least: a file with fewer
  // line ends was cut short, and what is left of its last line is not its value.
  if (text.count(QLatin1Char('\n')) < kOldLines)
    throw EConvertError(QStringLiteral("Event record %1: cut short.").arg(fileName));
  QStringList lines = text.split(QLatin1Char('\n'));
  // Trailing empty lines carry nothing; anything else past the last line
  // means the lines are shifted and no value can be trusted.
  while (lines.size() > kOldLines && lines.last().isEmpty()) lines.removeLast();
  if (lines.size() > kLines)
    throw EConvertError(QStringLiteral("Event record %1: too many lines.").arg(fileName));
  while (lines.size() < kLines) lines << QString();

  TLogRecord r;
  r.no = fileName.toUInt();
  try {
    r.dt = recordTime(lines[0]);
  } catch (const Exception&) {
    badLine(fileName, 1, lines[0]);
  }
  bool ok = false;
  r.event_id = lines[1].trimmed().toInt(&ok);
  if (!ok) badLine(fileName, 2, lines[1]);
  r.descr = lines[2];
  r.amount = numberLine(fileName, 4, lines[3]);
  r.cell = intLine(fileName, 5, lines[4]);
  r.nomenclature_id = intLine(fileName, 6, lines[5]);
  r.creditSource_id = intLine(fileName, 7, lines[6]);
  r.cardProject_id = intLine(fileName, 8, lines[7]);
  r.card_no = textLine(lines[8]);
  r.loyaltySystem_id = intLine(fileName, 10, lines[9]);
  r.loayalty_card_no = textLine(lines[10]);
  r.discount = numberLine(fileName, 12, lines[11]);
  return r;
}

TLogRecord TLogRecord::create(int event_id, const QString& descr, const QVariant& creditSource_id,
                              const QVariant& amount, const QVariant& cell,
                              const QVariant& nomenclature_id, const QVariant& cardProject_id,
                              const QVariant& card_no, const QVariant& loyaltySystem_id,
                              const QVariant& loayalty_card_no, const QVariant& discount) {
  TLogRecord r;
  QDateTime now = QDateTime::currentDateTime();
  now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
  r.dt = now;
  r.event_id = event_id;
  r.descr = oneLine(descr);
  r.creditSource_id = creditSource_id;
  r.amount = amount;
  r.cell = cell;
  r.nomenclature_id = nomenclature_id;
  r.cardProject_id = cardProject_id;
  r.card_no = oneLine(card_no);
  r.loyaltySystem_id = loyaltySystem_id;
  r.loayalty_card_no = oneLine(loayalty_card_no);
  r.discount = discount;
  return r;
}

// --- TVmState -----------------------------------------------------------------

QString TVmState::getEvaErrorCodes(const TCarimaliEvaState* carimali) const {
  QString s;
  if (no_pos_terminal) s += QLatin1String("ZM1\r");
  if (!carimali && no_coffee_vm) s += QLatin1String("ZM2\r");
  if (coffee_vm_err_code > 0) s += QLatin1String("ZM3_") + QString::number(coffee_vm_err_code);
  if (carimali) {
    if (carimali->msSinceStart > 15'000 && carimali->msSinceLastExchange > 5'000)
      s += QLatin1String("ZM2\r");
    if (carimali->noWater) s += QLatin1String("ZM4\r");
    if (carimali->noCoffee) s += QLatin1String("ZM5\r");
    if (carimali->trayFull) s += QLatin1String("ZM6\r");
    if (carimali->bunkerErrorCode != 0)
      s += QLatin1String("ZM7_") + QString::number(carimali->bunkerErrorCode);
  }
  // Trim every control character and blank at both ends, as the server expects.
  qsizetype b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.mid(b, e - b);
}

// "1–3, 5, 7–20000": runs of consecutive numbers as ranges, so that a notice
// of thousands of numbers stays a line. numbers ascend.
QString eventNumberRanges(std::vector<quint32> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  QStringList parts;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    parts << (j == i ? QString::number(numbers[i])
                     : QString::number(numbers[i]) + QChar(0x2013) + QString::number(numbers[j]));
    i = j + 1;
  }
  return parts.join(QStringLiteral(", "));
}
