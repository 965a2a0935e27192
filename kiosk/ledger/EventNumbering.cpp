#include "kiosk/ledger/EventNumbering.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>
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

constexpr qsizetype kMaxOffsetsBytes = 64 * 1024;

// "from offset" pairs of whole numbers of 32 bits; none when the text holds
// anything else.
std::optional<std::map<quint32, qint64>> pairsIn(const QByteArray& text) {
  std::map<quint32, qint64> out;
  const QByteArray simple = text.simplified();
  if (simple.isEmpty()) return out;
  const QList<QByteArray> parts = simple.split(' ');
  if (parts.size() % 2 != 0) return std::nullopt;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    bool okFrom = false, okOffset = false;
    const qulonglong from = parts[i].toULongLong(&okFrom);
    const qulonglong offset = parts[i + 1].toULongLong(&okOffset);
    if (!okFrom || !okOffset || from > TEventNumbering::kTop || offset > TEventNumbering::kTop)
      return std::nullopt;
    out[quint32(from)] = qint64(offset);
  }
  return out;
}

// The last line of an offsets file: the pair no event number can use, with
// the checksum of the lines before it.
QByteArray sumLine(const QByteArray& lines) {
  const QByteArray hash = QCryptographicHash::hash(lines, QCryptographicHash::Sha1);
  return QByteArray::number(TEventNumbering::kTop) + ' ' +
         QByteArray::number(qFromBigEndian<quint32>(hash.constData())) + '\n';
}

QByteArray offsetsFileBytes(const std::map<quint32, qint64>& offsets) {
  QByteArray lines;
  for (const auto& [from, offset] : offsets)
    lines += QByteArray::number(from) + ' ' + QByteArray::number(offset) + '\n';
  return lines + sumLine(lines);
}

enum class TRead { absent, damaged, unchecked, checked };

struct TOffsetsFile {
  TRead read = TRead::absent;
  std::map<quint32, qint64> offsets;
};

TOffsetsFile readOffsets(const QString& path) {
  QFile f(path);
  if (!f.exists()) return {};
  TOffsetsFile out{TRead::damaged, {}};
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QByteArray bytes = f.read(kMaxOffsetsBytes + 1);
  if (bytes.size() > kMaxOffsetsBytes) return out;
  const QByteArray key = QByteArray::number(TEventNumbering::kTop) + ' ';
  qsizetype at = bytes.startsWith(key) ? 0 : bytes.lastIndexOf('\n' + key);
  if (at > 0) ++at;
  // The build before wrote no checksum; an empty file was never written.
  const QByteArray lines = at < 0 ? bytes : bytes.left(at);
  const auto pairs = pairsIn(lines);
  if (!pairs || (at < 0 && pairs->empty()) || (at >= 0 && bytes.mid(at) != sumLine(lines)))
    return out;
  return {at < 0 ? TRead::unchecked : TRead::checked, *pairs};
}

}  // namespace

void TEventNumbering::load(const QString& logDir) {
  std::lock_guard lock(m_);
  floor_ = 0;
  bool marked = false;
  if (const auto v = numbersIn(floorPath_); v && !v->empty() && (*v)[0] <= kTop) {
    floor_ = quint32((*v)[0]);
    marked = v->size() == 2 && (*v)[1] == 1;
    if (v->size() == 4 && (*v)[1] <= (*v)[2] && (*v)[2] <= kTop && (*v)[3] > 0 &&
        (*v)[2] + (*v)[3] <= kTop) {
      finishOldMove(logDir, quint32((*v)[1]), quint32((*v)[2]), quint32((*v)[3]));
      floor_ = std::max(floor_, quint32((*v)[2] + (*v)[3]));
      try {
        writeFloor(floor_, false);
      } catch (const Exception&) {
        // Left in the file, the move finds nothing more to rename.
      }
    }
  }
  markOnDisk_ = marked;
  loadOffsets(marked);
}

void TEventNumbering::loadOffsets(bool marked) {
  const TOffsetsFile a = readOffsets(offsetsPath_);
  const TOffsetsFile b = readOffsets(offsetsPath_ + QLatin1Char('~'));
  offsets_.clear();
  lostReason_.clear();
  offsetsGiven_ = marked || a.read != TRead::absent || b.read != TRead::absent;
  std::optional<std::map<quint32, qint64>> known;
  if (a.read == TRead::checked && b.read == TRead::checked) {
    if (a.offsets == b.offsets) known = a.offsets;
  } else if (a.read == TRead::checked || b.read == TRead::checked) {
    known = a.read == TRead::checked ? a.offsets : b.offsets;
  } else if (a.read == TRead::unchecked && b.read == TRead::unchecked) {
    if (a.offsets == b.offsets) known = a.offsets;
  } else if (a.read == TRead::absent && b.read == TRead::absent && !marked) {
    known.emplace();
  }
  if (known)
    offsets_ = *known;
  else if (a.read == TRead::absent && b.read == TRead::absent)
    lostReason_ = QStringLiteral("файл «rec_no.offset» и его копия удалены");
  else
    lostReason_ = QStringLiteral("файл «rec_no.offset» и его копия повреждены или расходятся");
}

QString TEventNumbering::offsetsLost() const {
  std::lock_guard lock(m_);
  return lostReason_;
}

QString TEventNumbering::restore(quint32 highestKnown) {
  std::lock_guard lock(m_);
  last_ = restored_ = std::max(highestKnown, floor_);
  try {
    writeFloor(plus(last_, kReserve), offsetsGiven_);
    floor_ = plus(last_, kReserve);
    markOnDisk_ = offsetsGiven_;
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
  return (!settled_ && plus(last_, kReserve / 2) > floor_) || offsetsGiven_ != markOnDisk_;
}

QString TEventNumbering::renewFloor() {
  quint32 target;
  bool mark;
  {
    std::lock_guard lock(m_);
    const bool reserveDue = !settled_ && plus(last_, kReserve / 2) > floor_;
    mark = offsetsGiven_;
    if (!reserveDue && mark == markOnDisk_) return {};
    target = reserveDue ? plus(last_, kReserve) : floor_;
  }
  // The file without the lock: next() must not wait for a sync.
  try {
    writeFloor(target, mark);
  } catch (const Exception& e) {
    return e.message();
  }
  std::lock_guard lock(m_);
  floor_ = std::max(floor_, target);
  markOnDisk_ = mark;
  return {};
}

void TEventNumbering::settle() {
  std::lock_guard lock(m_);
  if (settled_ && floor_ == last_ && markOnDisk_ == offsetsGiven_) return;
  try {
    writeFloor(last_, offsetsGiven_);
    floor_ = last_;
    markOnDisk_ = offsetsGiven_;
    settled_ = true;
  } catch (const Exception&) {
  }
}

void TEventNumbering::writeFloor(quint32 floor, bool mark) {
  // A second number: a build before this one reads the first alone.
  plat::writeFileAtomic(floorPath_, QByteArray::number(floor) + (mark ? " 1" : ""));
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

namespace {

// A number the kiosk can go on above: a whole number of 32 bits with room
// above it. Anything else is asked again, since going on without it could
// give the back office's own numbers to new events. "None" is 0.
std::optional<quint32> highestIn(const WireValue& answer, QString& refusal) {
  if (answer.isNullOrEmpty()) return 0;
  const QString text = answer.toString().trimmed();
  std::optional<qulonglong> h;
  if (answer.isIntegral()) {
    if (answer.toInt64() >= 0) h = qulonglong(answer.toInt64());
  } else if (answer.isText()) {
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (ok) h = v;
  }
  const quint32 top = TEventNumbering::kTop;
  if (!h)
    refusal = QStringLiteral("не число");
  else if (*h > top)
    refusal = QStringLiteral("больше %1").arg(top);
  else if (*h > top - TEventNumbering::kRoom)
    refusal = QStringLiteral("выше него нет места для номеров (до %1)").arg(top);
  if (refusal.isEmpty()) return quint32(*h);
  refusal = QStringLiteral(
                "сервер назвал наибольшим номером события терминала «%1»: %2; "
                "события не отправляются, пока он не назовёт другой")
                .arg(text.left(40), refusal);
  return std::nullopt;
}

}  // namespace

TEventNumbering::TCheck TEventNumbering::takeHighest(const WireValue& answer,
                                                     quint32 oldestUnsent) {
  TCheck c;
  if (answer.isNullOrEmpty() && offsetsLost().isEmpty()) {
    skipCheck();
    c.taken = true;
    return c;
  }
  const std::optional<quint32> h = highestIn(answer, c.refusal);
  if (!h) return c;
  c.taken = true;
  quint32 restored, from;
  qint64 offset;
  std::map<quint32, qint64> updated;
  QString lost;
  {
    std::lock_guard lock(m_);
    restored = restored_;
    lost = lostReason_;
    if (lost.isEmpty()) {
      const qint64 wireOfRestored = restored == 0 ? 0 : qint64(restored) + offsetOf(restored);
      if (qint64(*h) <= wireOfRestored) {
        checked_ = true;
        return c;
      }
      // Numbers of this run, given before the answer came or after, all go
      // out above the back office's; nothing that was given is renamed.
      // Offsets for numbers above the folder's last belong to numbers that
      // the folder no longer remembers: this one takes their place.
      from = plus(restored, 1);
      updated = offsets_;
      updated.erase(updated.lower_bound(from), updated.end());
    } else {
      // Under which numbers what waits went out before, if it did, is not
      // known: all of it goes above the back office's.
      from = std::min(oldestUnsent, plus(restored, 1));
    }
    offset = std::max<qint64>(0, qint64(*h) + 1 - from);
    updated[from] = offset;
  }
  // Only this thread changes the offsets; the sync goes without the lock,
  // which next() takes for every event.
  const QByteArray bytes = offsetsFileBytes(updated);
  // With its copy, in one step: the records it renumbers are sent under
  // numbers the back office holds for other events if both go.
  plat::writeFilesAtomic({{offsetsPath_, bytes}, {offsetsPath_ + QLatin1Char('~'), bytes}});
  {
    std::lock_guard lock(m_);
    offsets_ = std::move(updated);
    lostReason_.clear();
    offsetsGiven_ = true;
    checked_ = true;
  }
  const QString moved = QStringLiteral("события с № %1 уходят на сервер под номерами с %2")
                            .arg(from)
                            .arg(qint64(from) + offset);
  if (lost.isEmpty()) {
    c.line =
        QStringLiteral("сервер знает номера событий до %1, а здесь были известны только до %2: ")
            .arg(*h)
            .arg(restored) +
        moved;
    return c;
  }
  c.tell = true;
  c.line = lost +
           QStringLiteral(
               ": под какими номерами события уходили на сервер, неизвестно; "
               "сервер знает номера событий до %1: ")
               .arg(*h) +
           moved;
  if (offset > 0)
    c.line += QStringLiteral(", и те из них, что сервер уже получил, придут повторно");
  return c;
}
