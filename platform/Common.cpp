/*
 * Printf-style formatting with the kiosk's regional number style, plus hex, Base64, password
 * storage, version text, file load and save, weekday and month names, MAC lookup and
 * variant-to-text conversion. TextFormatter reads its pattern once, keeping a read position and a
 * cursor into the argument list; the number helpers take digits from Qt's locale-free
 * QString::number and then put in the regional separators. SafeFormat adds type letters to bare
 * "%" signs before handing the pattern to FormatText and never raises. Byte text passes through
 * plat::fromAnsi/toAnsi, and SaveTextToFile replaces files through writeFileAtomic.
 */
#include "platform/Common.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/NetAdapters.h"
#include "platform/TextCodec.h"

#ifndef VEKTA_VERSION
// Used only when the build defines no version; GetAppVersion then gives "0.0".
#define VEKTA_VERSION "0.0"
#endif

namespace {

// The Russian regional format of the kiosk's home system.
constexpr QChar kDecimalSep = u',';
// A no-break space, so a grouped number is never split across lines.
constexpr QChar kThousandSep = u'\u00A0';
const char16_t kCurrency[] = u"\u20BD";

enum class ArgKind { Integer, Float, Text, Other };

// QMetaType::Char is not listed, so a char argument counts as text and is rejected by %d.
bool isIntegerType(int id) {
  switch (id) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return true;
    default:
      return false;
  }
}

ArgKind argKind(const QVariant& v) {
  const int id = v.typeId();
  if (isIntegerType(id)) return ArgKind::Integer;
  if (id == QMetaType::Double || id == QMetaType::Float) return ArgKind::Float;
  // Booleans and pointers get a kind of their own, so %d, %f and %s all reject them; only %p takes
  // a pointer.
  if (id == QMetaType::Bool || id == QMetaType::VoidStar || id == QMetaType::QObjectStar)
    return ArgKind::Other;
  // Strings, characters and anything else a variant can hold format as text.
  return ArgKind::Text;
}

[[noreturn]] void badFormat(const QString& pattern) {
  throw EConvertError(
      QStringLiteral("Format '%1' invalid or incompatible with argument").arg(pattern));
}

[[noreturn]] void noArgument(const QString& pattern) {
  throw EConvertError(QStringLiteral("No argument for format '%1'").arg(pattern));
}

// Significant digits of |v| rounded to `precision` digits, and the decimal
// exponent of the first one (v = d.ddd x 10^exp). Uses Qt's locale-free
// shortest-exact conversion, never the C library's locale.
struct DecimalDigits {
  QString digits;
  int exp = 0;
};

DecimalDigits toDigits(double v, int precision) {
  // With 'e' and precision - 1 decimals Qt gives exactly precision significant digits: 1234.5 at
  // precision 3 gives "1.23e+03", so digits "123" and exp 3.
  const QString e = QString::number(std::fabs(v), 'e', std::max(precision, 1) - 1);
  const qsizetype ePos = e.indexOf(u'e');
  DecimalDigits d;
  d.digits = e.left(ePos).remove(u'.');
  d.exp = e.mid(ePos + 1).toInt();
  return d;
}

// Puts a separator before every digit whose count of remaining digits is a multiple of three:
// "1234567" has 7 digits, giving "1 234 567".
QString groupThousands(const QString& intPart) {
  QString out;
  const qsizetype n = intPart.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += kThousandSep;
    out += intPart[i];
  }
  return out;
}

QString nonFinite(double v) {
  if (std::isnan(v)) return QStringLiteral("NAN");
  return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
}

QString fixedText(double v, int decimals, bool thousands) {
  if (!std::isfinite(v)) return nonFinite(v);
  QString t = QString::number(std::fabs(v), 'f', decimals);
  const qsizetype dot = t.indexOf(u'.');
  QString intPart = dot < 0 ? t : t.left(dot);
  QString frac = dot < 0 ? QString() : t.mid(dot + 1);
  if (thousands) intPart = groupThousands(intPart);
  QString out = intPart;
  if (!frac.isEmpty()) out += kDecimalSep + frac;
  // The sign is decided from the rounded text, not from v: -0.001 with two decimals is "0.00", so
  // it prints "0,00" with no minus.
  const bool zero =
      std::none_of(t.cbegin(), t.cend(), [](QChar c) { return c >= u'1' && c <= u'9'; });
  return (v < 0 && !zero) ? QLatin1Char('-') + out : out;
}

// Scientific "d.ddd E+ddd": `precision` significant digits, at least three exponent digits.
QString exponentText(double v, int precision) {
  if (!std::isfinite(v)) return nonFinite(v);
  const DecimalDigits d = toDigits(v, precision);
  QString out = d.digits.left(1);
  if (d.digits.size() > 1) out += kDecimalSep + d.digits.mid(1);
  // The exponent is zero-padded to at least three digits: 1234.5 at precision 15 gives
  // "1,23450000000000E+003".
  out += QLatin1String(d.exp < 0 ? "E-" : "E+") +
         QStringLiteral("%1").arg(std::abs(d.exp), 3, 10, QLatin1Char('0'));
  return (v < 0 ? QStringLiteral("-") : QString()) + out;
}

// Shortest of fixed and scientific with `precision` significant digits,
// trailing zeros removed: fixed while the integer part has at most
// `precision` digits and the value is at least 0.00001.
QString generalText(double v, int precision) {
  if (!std::isfinite(v)) return nonFinite(v);
  if (v == 0) return QStringLiteral("0");
  DecimalDigits d = toDigits(v, precision);
  while (d.digits.size() > 1 && d.digits.endsWith(u'0')) d.digits.chop(1);
  QString out;
  // Examples at precision 15: 1234.5 has exp 3 and gives "1234,5"; 0.000123 has exp -4 and gives
  // "0,000123"; 0.000001 has exp -6 and gives "1E-6".
  if (d.exp >= precision || d.exp < -5) {
    out = d.digits.left(1);
    if (d.digits.size() > 1) out += kDecimalSep + d.digits.mid(1);
    out += QLatin1Char('E') + QString::number(d.exp);
  } else if (d.exp >= 0) {
    QString digits = d.digits;
    while (digits.size() < d.exp + 1) digits += u'0';
    out = digits.left(d.exp + 1);
    if (digits.size() > d.exp + 1) out += kDecimalSep + digits.mid(d.exp + 1);
  } else {
    out = QStringLiteral("0") + kDecimalSep + QString(-d.exp - 1, u'0') + d.digits;
  }
  return (v < 0 ? QStringLiteral("-") : QString()) + out;
}

QString integerText(const QVariant& v, int precision) {
  const bool unsignedType = v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong;
  QString digits;
  bool negative = false;
  if (unsignedType) {
    digits = QString::number(v.toULongLong());
  } else {
    const qlonglong n = v.toLongLong();
    negative = n < 0;
    // Negating through the unsigned type keeps the most negative value exact, where negating n
    // itself would overflow.
    digits = negative ? QString::number(0 - qulonglong(n)) : QString::number(n);
  }
  // Zero padding goes before the sign is added: -5 with precision 3 gives "-005".
  if (precision > digits.size()) digits = QString(precision - digits.size(), u'0') + digits;
  return negative ? QLatin1Char('-') + digits : digits;
}

// Two's complement of the argument at its own width, as %u and %x show it.
qulonglong unsignedValue(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
      return v.toULongLong();
    default:
      return quint32(v.toLongLong());
  }
}

// One run of the format function over its pattern: where it reads, and the
// argument the next specifier takes.
class TextFormatter {
 public:
  TextFormatter(const QString& pattern, const QVariantList& args)
      : pattern_(pattern), args_(args), n_(pattern.size()) {}

  // Any EConvertError leaves the run unfinished; nothing is returned for part of a pattern.
  QString run() {
    QString out;
    while (i_ < n_) {
      const QChar c = pattern_[i_++];
      if (c != u'%') {
        out += c;
        continue;
      }
      // A "%" at the very end of the pattern has no type and raises.
      if (i_ >= n_) badFormat(pattern_);
      if (pattern_[i_] == u'%') {
        out += u'%';
        ++i_;
        continue;
      }
      const Spec spec = readSpec();
      out += padded(formatArgument(spec.type, spec.precision), spec.width, spec.left);
    }
    return out;
  }

 private:
  struct Spec {
    bool left = false;
    int width = -1;
    int precision = -1;
    QChar type;
  };

  // Raises when the specifiers ask for more arguments than were passed; extra arguments are
  // ignored.
  const QVariant& takeArg() {
    if (next_ >= args_.size()) noArgument(pattern_);
    return args_[next_++];
  }

  // A number of the specifier or "*" (taken from the arguments); -1 when absent.
  int readNumber() {
    if (i_ < n_ && pattern_[i_] == u'*') {
      ++i_;
      const QVariant& a = takeArg();
      if (argKind(a) != ArgKind::Integer) badFormat(pattern_);
      // A "*" takes the next argument as the number, so "%*d" uses two arguments, width first.
      return int(a.toLongLong());
    }
    if (i_ >= n_ || !pattern_[i_].isDigit()) return -1;
    qlonglong value = 0;
    while (i_ < n_ && pattern_[i_].isDigit()) {
      value = value * 10 + pattern_[i_].digitValue();
      // Literal numbers above 100000 raise, which keeps the width or precision well within an int.
      if (value > 100000) badFormat(pattern_);
      ++i_;
    }
    return int(value);
  }

  // "%" [index ":"] ["-"] [width] ["." precision] type, read after the "%".
  Spec readSpec() {
    Spec spec;
    int number = readNumber();
    // A number followed by ":" is an argument index: "%1:s" moves the cursor to argument 1
    // (0-based), and later specifiers without an index carry on from there.
    if (i_ < n_ && pattern_[i_] == u':') {
      ++i_;
      if (number < 0) badFormat(pattern_);
      next_ = number;
      number = -1;
    }
    spec.width = number;
    // "-" is allowed only when no width number came first, so "%-5d" pads on the right while
    // "%5-d" reads "-" as the type and raises.
    if (spec.width < 0) {
      if (i_ < n_ && pattern_[i_] == u'-') {
        spec.left = true;
        ++i_;
      }
      spec.width = readNumber();
    }
    if (i_ < n_ && pattern_[i_] == u'.') {
      ++i_;
      spec.precision = readNumber();
      // A "." with no number after it means precision 0.
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i_ >= n_) badFormat(pattern_);
    // Type letters are case-insensitive: "%D" is read as "%d".
    spec.type = pattern_[i_++].toLower();
    return spec;
  }

  QString formatArgument(QChar type, int precision) {
    if (type == u'd' || type == u'u' || type == u'x') return integerArgument(type, precision);
    if (type == u'e' || type == u'f' || type == u'g' || type == u'n' || type == u'm')
      return floatArgument(type, precision);
    if (type == u's') return textArgument(precision);
    if (type == u'p') return pointerArgument();
    // badFormat never returns, so this function needs no return at the end.
    badFormat(pattern_);
  }

  QString integerArgument(QChar type, int precision) {
    const QVariant& a = takeArg();
    if (argKind(a) != ArgKind::Integer) badFormat(pattern_);
    if (type == u'd') return integerText(a, precision);
    QString text = type == u'u' ? QString::number(unsignedValue(a))
                                : QString::number(unsignedValue(a), 16).toUpper();
    if (precision > text.size()) text = QString(precision - text.size(), u'0') + text;
    return text;
  }

  QString floatArgument(QChar type, int precision) {
    const QVariant& a = takeArg();
    if (argKind(a) != ArgKind::Float) badFormat(pattern_);
    const double v = a.toDouble();
    if (type == u'e')
      return exponentText(v, precision < 0 || precision > 18 ? 15 : std::max(precision, 1));
    if (type == u'g')
      return generalText(v, precision < 0 || precision > 18 ? 15 : std::max(precision, 1));
    if (type == u'f' || type == u'n')
      return fixedText(v, precision < 0 ? 2 : std::min(precision, 18), type == u'n');
    // Russian money: "-1 234,56 ₽" (the sign only when something non-zero shows).
    return fixedText(v, precision < 0 ? 2 : std::min(precision, 18), true) + QLatin1Char(' ') +
           QString::fromUtf16(kCurrency);
  }

  QString textArgument(int precision) {
    const QVariant& a = takeArg();
    if (argKind(a) != ArgKind::Text) badFormat(pattern_);
    QString text =
        a.typeId() == QMetaType::QByteArray ? plat::fromAnsi(a.toByteArray()) : VariantToText(a);
    // For %s the precision is a maximum length: "%.3s" of "abcdef" gives "abc".
    if (precision >= 0 && precision < text.size()) text.truncate(precision);
    return text;
  }

  QString pointerArgument() {
    const QVariant& a = takeArg();
    if (a.typeId() != QMetaType::VoidStar && a.typeId() != QMetaType::QObjectStar)
      badFormat(pattern_);
    const auto value =
        quintptr(a.typeId() == QMetaType::VoidStar ? a.value<void*>() : a.value<QObject*>());
    // Always zero-padded to two hex digits per pointer byte, so 16 digits where pointers are 8
    // bytes.
    return QStringLiteral("%1")
        .arg(qulonglong(value), int(sizeof(void*) * 2), 16, QLatin1Char('0'))
        .toUpper();
  }

  static QString padded(const QString& text, int width, bool left) {
    // Width is a minimum; longer text is never cut.
    if (width <= text.size()) return text;
    const QString fill(width - text.size(), u' ');
    return left ? text + fill : fill + text;
  }

  const QString& pattern_;
  const QVariantList& args_;
  const qsizetype n_;
  qsizetype i_ = 0;
  // Starts at 0 and moves forward one per argument taken, or jumps to an index given with ":".
  qsizetype next_ = 0;  // the argument the next specifier takes
};

}  // namespace

QString Translate(const QString& text) {
  return text;
}

QString FormatText(const QString& pattern, const QVariantList& args) {
  return TextFormatter(pattern, args).run();
}

QString SafeFormat(const QString& pattern, const QVariantList& args) {
  // A "%" followed by one of these characters is taken to have its own spec and is left unchanged.
  static const QString kSpecStart = QStringLiteral("*0123456789defgmnpsux");
  QString patched = Translate(pattern);
  qsizetype counter = 0;
  for (qsizetype i = 0; i < patched.size(); ++i) {
    if (patched[i] != u'%') continue;
    if (i + 1 < patched.size() && kSpecStart.contains(patched[i + 1])) continue;
    // The counter-th argument chooses the letter put in after a bare "%": "Sum % of %" with (5,
    // "x") becomes "Sum %d of %s".
    if (counter < args.size()) {
      switch (argKind(args[counter])) {
        case ArgKind::Integer:
          patched.insert(i + 1, u'd');
          ++i;
          break;
        case ArgKind::Float:
          patched.insert(i + 1, u'f');
          ++i;
          break;
        case ArgKind::Text:
          patched.insert(i + 1, u's');
          ++i;
          break;
        // No letter is put in for a boolean or pointer argument, but the counter still moves past
        // it.
        case ArgKind::Other:
          break;
      }
    }
    ++counter;
  }
  try {
    return FormatText(patched, args);
  } catch (const Exception&) {
    return patched;
  }
}

void RaiseError(const QString& message) {
  throw Exception(Translate(message));
}

void RaiseErrorFmt(const QString& pattern, const QVariantList& args) {
  throw Exception(SafeFormat(pattern, args));
}

QString BytesToHex(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex().toUpper());
}

QByteArray HexToBytes(const QString& hex) {
  // Odd-length input gets a leading zero: "ABC" is read as "0ABC", giving bytes 0x0A, 0xBC.
  const QString text = hex.size() % 2 ? QLatin1Char('0') + hex : hex;
  auto digit = [](QChar c) -> int {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
  };
  QByteArray out;
  out.reserve(text.size() / 2);
  for (qsizetype i = 0; i < text.size(); i += 2) {
    // Raises on the first pair with a non-hex character, naming that pair.
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError(
          QStringLiteral("'%1' is not a valid hexadecimal value").arg(text.mid(i, 2)));
    out.append(char(hi * 16 + lo));
  }
  return out;
}

QString Base64EncodeGroup(const QByteArray& group) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only groups of one to three bytes are accepted; Base64Encode slices its input into such
  // groups.
  if (group.isEmpty() || group.size() > 3)
    throw EConvertError(QStringLiteral("Base64 group of %1 bytes").arg(group.size()));
  const auto b = [&](int i) { return i < group.size() ? quint8(group[i]) : 0u; };
  const quint32 v = (b(0) << 16) | (b(1) << 8) | b(2);
  QString out(4, u'=');
  out[0] = QLatin1Char(kAlphabet[(v >> 18) & 63]);
  out[1] = QLatin1Char(kAlphabet[(v >> 12) & 63]);
  // A short group keeps "=" in the unused places: one byte gives two characters and "==", two give
  // three and "=".
  if (group.size() > 1) out[2] = QLatin1Char(kAlphabet[(v >> 6) & 63]);
  if (group.size() > 2) out[3] = QLatin1Char(kAlphabet[v & 63]);
  return out;
}

QString Base64Encode(const QByteArray& bytes) {
  QString out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (qsizetype i = 0; i < bytes.size(); i += 3) out += Base64EncodeGroup(bytes.mid(i, 3));
  return out;
}

namespace {

// The key byte for position i (1-based), shared by both directions.
quint8 scrambleKeyByte(const QByteArray& key, qsizetype length, qsizetype i) {
  // Picks the key byte from the end of the text length, so the same position picks a different key
  // byte when the text length changes.
  if (key.isEmpty()) return quint8(i);
  const qsizetype k = key.size();
  // 1-based position ((3L - 2i) mod K) + 1; 3L - 2i >= L > 0 since i <= L.
  return quint8(key[(3 * length - 2 * i) % k]);
}

quint8 keySum(const QByteArray& key) {
  quint8 s = 0;
  // Sums key bytes modulo 256; the wraparound comes from the 8-bit type.
  for (char c : key) s = quint8(s + quint8(c));
  return s;
}

}  // namespace

QByteArray ScrambleText(const QByteArray& text, const QByteArray& key) {
  const qsizetype L = text.size();
  const quint8 S = keySum(key);
  quint8 prev = 18;
  QByteArray out(L, '\0');
  for (qsizetype i = 1; i <= L; ++i) {
    const quint8 k = scrambleKeyByte(key, L, i);
    // Each output byte depends on the byte before it, the text length, the position, the key sum
    // and one key byte; prev chains the outputs together, so a change in one input byte changes
    // every byte after it.
    const quint8 o = quint8(quint8(quint8(text[i - 1]) - prev - quint8(L)) ^ quint8(9 * i) ^ S ^ k);
    out[i - 1] = char(o);
    prev = o;
  }
  return out;
}

QByteArray UnscrambleText(const QByteArray& scrambled, const QByteArray& key) {
  const qsizetype L = scrambled.size();
  const quint8 S = keySum(key);
  quint8 prev = 18;
  QByteArray out(L, '\0');
  for (qsizetype i = 1; i <= L; ++i) {
    const quint8 k = scrambleKeyByte(key, L, i);
    const quint8 s = quint8(scrambled[i - 1]);
    // Undoes the steps of ScrambleText in reverse: XOR away the position, key sum and key byte,
    // then add back prev and the length. prev is the scrambled byte here too, so both directions
    // follow the same chain.
    out[i - 1] = char(quint8((s ^ quint8(9 * i) ^ S ^ k) + prev + quint8(L)));
    prev = s;
  }
  return out;
}

namespace {
// Encode and decode must use the same key, or stored passwords can no longer be read.
const QByteArray kPasswordKey = QByteArrayLiteral("tumobre");
}

QString encodeStoredPassword(const QString& password) {
  // Scrambles the byte-encoded password and stores it as uppercase hex.
  return BytesToHex(ScrambleText(plat::toAnsi(password), kPasswordKey));
}

QString decodeStoredPassword(const QString& hex, const QString& fallback) {
  try {
    const QString clear = plat::fromAnsi(UnscrambleText(HexToBytes(hex), kPasswordKey));
    // Bad hex or an empty result gives fallback instead of raising.
    return clear.isEmpty() ? fallback : clear;
  } catch (const Exception&) {
    return fallback;
  }
}

QString CutVersionText(const QString& version) {
  const qsizetype first = version.indexOf(u'.');
  if (first < 0) return version;
  const qsizetype second = version.indexOf(u'.', first + 1);
  return second < 0 ? version : version.left(second);
}

QString GetFileVersionText(const QString& path) {
  // Only our own programs carry a version (the build's); nothing else has one.
  const QFileInfo file(path);
  if (!file.exists()) return QString();
  const QString own = QFileInfo(plat::programFilePath()).canonicalFilePath();
  // Compares canonical paths, so a symlink to the running program still gets the build version;
  // any other file gets empty text.
  if (own.isEmpty() || file.canonicalFilePath() != own) return QString();
  return CutVersionText(QStringLiteral(VEKTA_VERSION));
}

QString GetAppVersion() {
  return CutVersionText(QStringLiteral(VEKTA_VERSION));
}

QString LoadTextFromFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
  const QByteArray bytes = f.readAll();
  // A read error after a successful open raises too, so a partly read file is never returned as
  // text.
  if (f.error() != QFileDevice::NoError)
    throw EFileError(QStringLiteral("Cannot read file \"%1\". %2").arg(path, f.errorString()));
  return plat::fromAnsi(bytes);
}

void SaveTextToFile(const QString& path, const QString& text) {
  // The old file stays whole if the write fails, since writeFileAtomic replaces it only after a
  // complete, synced copy exists.
  plat::writeFileAtomic(path, plat::toAnsi(text));
}

qint64 FileSizeOf(const QString& path) {
  QFile f(path);
  // The open makes a missing or unreadable file raise instead of giving a size of 0.
  if (!f.open(QIODevice::ReadOnly))
    throw EFileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
  return f.size();
}

QString MonthNameGenitive(int month) {
  static const char16_t* const kNames[] = {u"Января",   u"Февраля", u"Марта",  u"Апреля",
                                           u"Мая",      u"Июня",    u"Июля",   u"Августа",
                                           u"Сентября", u"Октября", u"Ноября", u"Декабря"};
  // Months run 1 to 12; any other number gives empty text.
  if (month < 1 || month > 12) return QString();
  // The genitive name is lowercased, as it appears after a day number.
  return Translate(QString::fromUtf16(kNames[month - 1]).toLower());
}

QString DayOfWeekName(int day) {
  static const char16_t* const kNames[] = {u"Понедельник", u"Вторник", u"Среда",      u"Четверг",
                                           u"Пятница",     u"Суббота", u"Воскресенье"};
  // Day 1 is Monday and 7 is Sunday; any other number gives empty text.
  if (day < 1 || day > 7) return QString();
  return Translate(QString::fromUtf16(kNames[day - 1]));
}

QString GetCommonDataFolder() {
  return plat::dataFolder();
}

// Appends to both lists in step without clearing them first, and always returns true.
bool ListNetworkAdapters(QStringList& descriptions, QStringList& macAddresses) {
  for (const plat::NetAdapter& a : plat::networkAdapters()) {
    descriptions << a.name;
    macAddresses << a.mac;
  }
  return true;
}

QString GetMacAddress() {
  QStringList names, macs;
  ListNetworkAdapters(names, macs);
  for (const QString& m : macs)
    if (!m.trimmed().isEmpty()) return m;
  return QStringLiteral("00-00-00-00-00-00");
}

QString FloatToStrRegional(double value) {
  return generalText(value, 15);
}

QString DateTimeToStrRegional(const QDateTime& value) {
  return value.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

QDateTime StrToDateTimeRegional(const QString& text) {
  const QString t = text.trimmed();
  // Formats are tried in order and the first valid parse wins: seconds with a two-digit hour, then
  // a one-digit hour, then the same without seconds, then a date alone.
  for (const char* format : {"dd.MM.yyyy hh:mm:ss", "dd.MM.yyyy h:mm:ss", "dd.MM.yyyy hh:mm",
                             "dd.MM.yyyy h:mm", "dd.MM.yyyy"}) {
    const QDateTime dt = QDateTime::fromString(t, QLatin1String(format));
    if (dt.isValid()) return dt;
  }
  throw EConvertError(QStringLiteral("'%1' is not a valid date and time").arg(text));
}

QString VariantToText(const QVariant& value) {
  if (!value.isValid() || value.isNull()) {
    // A null string is still text ("" either way); other nulls give empty text too.
    return QString();
  }
  const int id = value.typeId();
  // Unsigned 64-bit values are converted as unsigned, so large values never show up as negative.
  if (isIntegerType(id))
    return value.typeId() == QMetaType::ULongLong || id == QMetaType::ULong
               ? QString::number(value.toULongLong())
               : QString::number(value.toLongLong());
  switch (id) {
    case QMetaType::QString:
      return value.toString();
    case QMetaType::QChar:
      return QString(value.toChar());
    case QMetaType::Char:
      return plat::fromAnsi(QByteArray(1, value.value<char>()));
    case QMetaType::QByteArray:
      return plat::fromAnsi(value.toByteArray());
    case QMetaType::Bool:
      // Booleans are written as "True" and "False", not as numbers.
      return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float:
      return FloatToStrRegional(value.toDouble());
    case QMetaType::QDateTime:
      return DateTimeToStrRegional(value.toDateTime());
    case QMetaType::QDate:
      return value.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case QMetaType::QTime:
      return value.toTime().toString(QStringLiteral("hh:mm:ss"));
    default:
      break;
  }
  // Any type not handled above raises, naming the type that could not be converted.
  throw EConvertError(QStringLiteral("Could not convert variant of type (%1) into type (String)")
                          .arg(QString::fromLatin1(value.metaType().name())));
}
