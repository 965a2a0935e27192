#include "kiosk/ledger/EventNumbering.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "backoffice/WireValue.h"
#include "kiosk/ledger/LogRecord.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace {

quint32 plus(quint32 a, quint32 b) {
  return a > TEventNumbering::kTop - b ? TEventNumbering::kTop : a + b;
}

// Whole numbers separated by blanks or line ends; none when the text holds
// anything else.
std::optional<std::vector<qint64>> numbersIn(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  std::vector<qint64> values;
  for (const QString& part :
       QString::fromLatin1(f.read(4096))
           .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    bool ok = false;
    const qint64 v = part.toLongLong(&ok);
    if (!ok || v < 0) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

// An earlier version moved the queue's files up by renaming them, and wrote
// the move into the floor's file first ("floor from to by"); a crash in the
// middle left some names to move. Highest first, so a target name is free.
void finishOldMove(const QString& logDir, quint32 from, quint32 to, quint32 by) {
  std::vector<quint32> nos;
  for (const QString& name : QDir(logDir).entryList(QDir::Files | QDir::NoDotAndDotDot))
    if (TLogRecord::isFileName(name) && name.toUInt() >= from && name.toUInt() <= to)
      nos.push_back(name.toUInt());
  std::sort(nos.rbegin(), nos.rend());
  for (quint32 no : nos)
    std::rename(QFile::encodeName(logDir + u'/' + TLogRecord::fileNameOf(no)).constData(),
                QFile::encodeName(logDir + u'/' + TLogRecord::fileNameOf(no + by)).constData());
  if (!nos.empty()) plat::syncFolderAt(logDir);
}

}  // namespace

TEventNumbering::TEventNumbering(QString dataFolder)
    : floorPath_(dataFolder + QLatin1String("/rec_no")),
      offsetsPath_(dataFolder + QLatin1String("/rec_no.offset")) {}

namespace {

// The offsets of a file's lines; none when it cannot be read whole (an empty
// file is damaged: it is never written without a line).
std::optional<std::map<quint32, qint64>> offsetsIn(const QString& path) {
  const auto v = numbersIn(path);
  if (!v || v->empty() || v->size() % 2 != 0) return std::nullopt;
  std::map<quint32, qint64> out;
  for (size_t i = 0; i + 1 < v->size(); i += 2) {
    if ((*v)[i] > TEventNumbering::kTop || (*v)[i + 1] > TEventNumbering::kTop)
      return std::nullopt;
    out[quint32((*v)[i])] = (*v)[i + 1];
  }
  return out;
}

}  // namespace

void TEventNumbering::load(const QString& logDir) {
  std::lock_guard lock(m_);
  floor_ = 0;
  if (const auto v = numbersIn(floorPath_); v && !v->empty() && (*v)[0] <= kTop) {
    floor_ = quint32((*v)[0]);
    if (v->size() == 4 && (*v)[1] <= (*v)[2] && (*v)[2] <= kTop && (*v)[3] > 0 &&
        (*v)[2] + (*v)[3] <= kTop) {
      finishOldMove(logDir, quint32((*v)[1]), quint32((*v)[2]), quint32((*v)[3]));
      floor_ = std::max(floor_, quint32((*v)[2] + (*v)[3]));
      try {
        writeFloor(floor_);
      } catch (const Exception&) {
        // Left in the file, the move finds nothing more to rename.
      }
    }
  }
  // Its copy stands in for a file that went or reads damaged; with neither,
  // a file that is there says offsets were given, and which is not known.
  offsets_.clear();
  offsetsLost_ = false;
  const QString backup = offsetsPath_ + QLatin1Char('~');
  if (const auto o = offsetsIn(offsetsPath_))
    offsets_ = *o;
  else if (const auto b = offsetsIn(backup))
    offsets_ = *b;
  else
    offsetsLost_ = QFile::exists(offsetsPath_) || QFile::exists(backup);
}

QString TEventNumbering::offsetsLost() const {
  std::lock_guard lock(m_);
  if (!offsetsLost_) return {};
  return QStringLiteral(
      "файл «rec_no.offset» повреждён: номера, под которыми события уходят на сервер, "
      "неизвестны; события не отправляются, пока файл не восстановлен");
}

QString TEventNumbering::restore(quint32 highestKnown) {
  std::lock_guard lock(m_);
  last_ = restored_ = std::max(highestKnown, floor_);
  try {
    writeFloor(plus(last_, kReserve));
    floor_ = plus(last_, kReserve);
  } catch (const Exception& e) {
    return e.message();
  }
  return {};
}

std::optional<quint32> TEventNumbering::next() {
  std::lock_guard lock(m_);
  if (last_ == kTop) return std::nullopt;
  settled_ = false;
  return ++last_;
}

quint32 TEventNumbering::last() const {
  std::lock_guard lock(m_);
  return last_;
}

quint32 TEventNumbering::restored() const {
  std::lock_guard lock(m_);
  return restored_;
}

bool TEventNumbering::floorDue() const {
  std::lock_guard lock(m_);
  // Put back by a close, it stays so until a number is given again.
  return !settled_ && plus(last_, kReserve / 2) > floor_;
}

QString TEventNumbering::renewFloor() {
  quint32 target;
  {
    std::lock_guard lock(m_);
    if (settled_ || plus(last_, kReserve / 2) <= floor_) return {};
    target = plus(last_, kReserve);
  }
  // The file without the lock: next() must not wait for a sync.
  try {
    writeFloor(target);
  } catch (const Exception& e) {
    return e.message();
  }
  std::lock_guard lock(m_);
  floor_ = std::max(floor_, target);
  return {};
}

void TEventNumbering::settle() {
  std::lock_guard lock(m_);
  if (settled_ && floor_ == last_) return;
  try {
    writeFloor(last_);
    floor_ = last_;
    settled_ = true;
  } catch (const Exception&) {
  }
}

void TEventNumbering::writeFloor(quint32 floor) {
  plat::writeFileAtomic(floorPath_, QByteArray::number(floor));
}

qint64 TEventNumbering::offsetOf(quint32 no) const {
  auto it = offsets_.upper_bound(no);
  if (it == offsets_.begin()) return 0;
  return std::prev(it)->second;
}

std::optional<quint32> TEventNumbering::wire(quint32 no) const {
  std::lock_guard lock(m_);
  const qint64 n = qint64(no) + offsetOf(no);
  if (n > qint64(kTop)) return std::nullopt;
  return quint32(n);
}

bool TEventNumbering::checked() const {
  std::lock_guard lock(m_);
  return checked_;
}

void TEventNumbering::skipCheck() {
  std::lock_guard lock(m_);
  checked_ = true;
}

TEventNumbering::TCheck TEventNumbering::takeHighest(const WireValue& answer) {
  TCheck c;
  if (answer.isNullOrEmpty()) {
    skipCheck();
    c.taken = true;
    return c;
  }
  // A number the kiosk can go on above: a whole number of 32 bits with room
  // above it. Anything else is asked again, since going on without it could
  // give the back office's own numbers to new events.
  const QString text = answer.toString().trimmed();
  std::optional<qulonglong> h;
  if (answer.isIntegral()) {
    if (answer.toInt64() >= 0) h = qulonglong(answer.toInt64());
  } else if (answer.isText()) {
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (ok) h = v;
  }
  if (!h)
    c.refusal = QStringLiteral("не число");
  else if (*h > kTop)
    c.refusal = QStringLiteral("больше %1").arg(kTop);
  else if (*h > kTop - kRoom)
    c.refusal = QStringLiteral("выше него нет места для номеров (до %1)").arg(kTop);
  if (!c.refusal.isEmpty()) {
    c.refusal = QStringLiteral(
                    "сервер назвал наибольшим номером события терминала «%1»: %2; "
                    "события не отправляются, пока он не назовёт другой")
                    .arg(text.left(40), c.refusal);
    return c;
  }

  c.taken = true;
  quint32 restored, from;
  qint64 offset;
  std::map<quint32, qint64> updated;
  {
    std::lock_guard lock(m_);
    restored = restored_;
    const qint64 wireOfRestored = restored == 0 ? 0 : qint64(restored) + offsetOf(restored);
    if (qint64(*h) <= wireOfRestored) {
      checked_ = true;
      return c;
    }
    // Numbers of this run, given before the answer came or after, all go out
    // above the back office's; nothing that was given is renamed.
    from = restored + 1;
    offset = qint64(*h) - restored;
    updated = offsets_;
    // Offsets for numbers above the folder's last belong to numbers that the
    // folder no longer remembers: this one takes their place.
    updated.erase(updated.lower_bound(from), updated.end());
    updated[from] = offset;
  }
  // Only this thread changes the offsets; the sync goes without the lock,
  // which next() takes for every event.
  QByteArray lines;
  for (const auto& [f, o] : updated)
    lines += QByteArray::number(f) + ' ' + QByteArray::number(o) + '\n';
  // With its copy, in one step: the records it renumbers are sent under
  // numbers the back office holds for other events if both go.
  plat::writeFilesAtomic({{offsetsPath_, lines}, {offsetsPath_ + QLatin1Char('~'), lines}});
  {
    std::lock_guard lock(m_);
    offsets_ = std::move(updated);
    checked_ = true;
  }
  c.line = QStringLiteral(
               "сервер знает номера событий до %1, а здесь были известны только до %2: "
               "события с № %3 уходят на сервер под номерами с %4")
               .arg(*h)
               .arg(restored)
               .arg(from)
               .arg(qint64(from) + offset);
  return c;
}
