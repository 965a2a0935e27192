/*
 * Typed access to the kiosk's settings store, one TSettingKey at a time. Every reader goes through
 * stored(), which treats an invalid, null or empty-string value as missing. A missing value then
 * falls back to the key's defaultText, which is parsed as its type. Writers turn each value into
 * its stored text, or into a bool, and put it under the key's section and name.
 */
#include "kiosk/config/SettingsKeys.h"

#include "kiosk/config/SettingsStorage.h"
#include "platform/Common.h"
#include "platform/Exception.h"

namespace {

// The store is addressed by a section path; each key has a single section.
QStringList sectionOf(const TSettingKey& key) {
  return {QString::fromLatin1(key.section)};
}

// The stored value, with an empty one taken as missing (the file cannot hold
// an empty value, so the store behaves the same before and after a reload).
QVariant stored(const TSettingsStorage& ss, const TSettingKey& key) {
  const QVariant v = ss.Get(sectionOf(key), QString::fromLatin1(key.name));
  if (!v.isValid() || v.isNull()) return QVariant();
  if (v.typeId() == QMetaType::QString && v.toString().isEmpty()) return QVariant();
  return v;
}

}  // namespace

QString readText(const TSettingsStorage& ss, const TSettingKey& key) {
  const QVariant v = stored(ss, key);
  return v.isValid() ? VariantToText(v) : QString::fromUtf8(key.defaultText);
}

int readInt(const TSettingsStorage& ss, const TSettingKey& key) {
  const QVariant v = stored(ss, key);
  // The text is trimmed before parsing: " 42 " reads as 42, while "4x" raises EConvertError
  // quoting the untrimmed text.
  const QString text = v.isValid() ? VariantToText(v) : QString::fromLatin1(key.defaultText);
  bool ok = false;
  const int n = text.trimmed().toInt(&ok);
  if (!ok) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
  return n;
}

bool readBool(const TSettingsStorage& ss, const TSettingKey& key) {
  const QVariant v = stored(ss, key);
  // The default is compared with exactly "True", but stored text matches "True" in any case.
  // Otherwise a number decides: "0" is false, "-3" is true, and "yes" is false.
  if (!v.isValid()) return QLatin1String(key.defaultText) == QLatin1String("True");
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString text = v.toString().trimmed();
  if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) return true;
  bool ok = false;
  const qint64 n = text.toLongLong(&ok);
  return ok && n != 0;
}

QString readPassword(const TSettingsStorage& ss, const TSettingKey& key, const QString& fallback) {
  const QVariant v = stored(ss, key);
  // A missing value returns fallback without decoding; otherwise the same fallback is passed to
  // the decoder.
  if (!v.isValid()) return fallback;
  return decodeStoredPassword(v.toString(), fallback);
}

QDateTime readDateTime(const TSettingsStorage& ss, const TSettingKey& key) {
  const QVariant v = stored(ss, key);
  if (!v.isValid()) return QDateTime();
  if (v.typeId() == QMetaType::QDateTime) return v.toDateTime();
  try {
    return StrToDateTimeRegional(v.toString());
  } catch (const Exception&) {
    return QDateTime();
  }
}

void writeText(TSettingsStorage& ss, const TSettingKey& key, const QString& value) {
  ss.Put(sectionOf(key), QString::fromLatin1(key.name), value);
}

void writeInt(TSettingsStorage& ss, const TSettingKey& key, qint64 value) {
  ss.Put(sectionOf(key), QString::fromLatin1(key.name), QString::number(value));
}

void writeBool(TSettingsStorage& ss, const TSettingKey& key, bool value) {
  // Stored as a QVariant bool, which readBool accepts either as a Bool or as text.
  ss.Put(sectionOf(key), QString::fromLatin1(key.name), value);
}

void writePassword(TSettingsStorage& ss, const TSettingKey& key, const QString& clear) {
  ss.Put(sectionOf(key), QString::fromLatin1(key.name), encodeStoredPassword(clear));
}

void writeDateTime(TSettingsStorage& ss, const TSettingKey& key, const QDateTime& value) {
  // An invalid value is stored as an empty string, which stored() reads back as missing, giving an
  // invalid QDateTime.
  ss.Put(sectionOf(key), QString::fromLatin1(key.name),
         value.isValid() ? DateTimeToStrRegional(value) : QString());
}
