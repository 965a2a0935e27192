/*
 * Keeps the numbering floor in a small text file. load parses either one number or four, the last
 * three being a pending move. Each write replaces the whole file atomically and only then updates
 * the in-memory floor and move. floor_ stays 0 until load reads a floor, and due, reserve and
 * settle all compare against it.
 */
#include "kiosk/ledger/NumberFloor.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <limits>

#include "platform/AtomicFile.h"

namespace {

constexpr quint32 kLast = std::numeric_limits<quint32>::max();

quint32 plus(quint32 a, quint32 b) {
  // Saturates instead of wrapping: plus(kLast - 10, 1000) gives kLast, so a last number near the
  // top never yields a floor below it.
  return a > kLast - b ? kLast : a + b;
}

}  // namespace

TNumberFloor::TNumberFloor(QString path) : path_(std::move(path)) {}

quint32 TNumberFloor::load() {
  floor_ = 0;
  shift_ = {};
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QStringList parts =
      QString::fromLatin1(f.read(256)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  std::vector<quint32> values;
  for (const QString& part : parts) {
    bool ok = false;
    const quint32 v = part.trimmed().toUInt(&ok);
    if (!ok) return 0;
    values.push_back(v);
  }
  // Any token that is not an unsigned number, or a count other than 1 or 4, reads as no floor (0);
  // a move whose from exceeds to is dropped while its floor is kept.
  if (values.size() != 1 && values.size() != 4) return 0;
  floor_ = values[0];
  if (values.size() == 4 && values[1] <= values[2]) shift_ = {values[1], values[2], values[3]};
  return floor_;
}

bool TNumberFloor::due(quint32 last) const {
  // With floor 1500, last 999 gives 1499 and is not due; last 1001 gives 1501 and is due.
  return plus(last, kReserve / 2) > floor_;
}

void TNumberFloor::reserve(quint32 last) {
  write(std::max(floor_, plus(last, kReserve)), shift_);
}

void TNumberFloor::settle(quint32 last) {
  // A pending move keeps the file as it is so the next start still finishes it.
  if (shift_.pending() || last == floor_) return;
  write(last, shift_);
}

void TNumberFloor::write(quint32 floor, const TNumberShift& shift) {
  QByteArray text = QByteArray::number(floor);
  if (shift.pending())
    text += ' ' + QByteArray::number(shift.from) + ' ' + QByteArray::number(shift.to) + ' ' +
            QByteArray::number(shift.by);
  plat::writeFileAtomic(path_, text);
  // Memory follows the file only after the write succeeds; a throw leaves floor_ and shift_
  // unchanged.
  floor_ = floor;
  shift_ = shift;
}
