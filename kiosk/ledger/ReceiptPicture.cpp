/*
 * Encodes a QImage as BMP in memory and writes it with an atomic replace, either on the caller's
 * thread or through one shared background queue that flushReceiptPictures drains.
 */
#include "kiosk/ledger/ReceiptPicture.h"

#include <QBuffer>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/SyncQueue.h"

namespace {

plat::SyncQueue& pictureDisk() {
  // One process-wide queue, so posted writes run in order and a flush waits for all of them.
  static plat::SyncQueue disk;
  return disk;
}

QByteArray bmpBytes(const QImage& picture, const QString& path) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "BMP"))
    throw EFileError(
        QStringLiteral("Cannot write file \"%1\". The picture cannot be encoded.").arg(path));
  buffer.close();
  return bytes;
}

}  // namespace

void writeReceiptPicture(const QImage& picture, const QString& path) {
  plat::writeFileAtomic(path, bmpBytes(picture, path));
}

void saveReceiptPicture(const QImage& picture, const QString& path) {
  // Encoding runs on the caller's thread, so an encoding error raises there; only the path and
  // bytes go to the queue.
  pictureDisk().post([path, bytes = bmpBytes(picture, path)] {
    try {
      plat::writeFileAtomic(path, bytes);
    } catch (const Exception&) {
      // The picture is made again for the next sale; the old one stays whole.
    }
  });
}

void flushReceiptPictures() {
  pictureDisk().flush();
}
