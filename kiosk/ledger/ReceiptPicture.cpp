#include "kiosk/ledger/ReceiptPicture.h"

#include <QBuffer>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"

void saveReceiptPicture(const QImage& picture, const QString& path) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "BMP"))
    throw EFileError(
        QStringLiteral("Cannot write file \"%1\". The picture cannot be encoded.").arg(path));
  buffer.close();
  // Whole or not at all, but not synced: the picture is shown at once and
  // made again for every sale, so a power cut costs nothing worth a sync,
  // and the main thread that writes it must not wait for the disk.
  plat::writeFileWhole(path, bytes);
}
