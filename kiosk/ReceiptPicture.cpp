/*
 * Encodes the picture as BMP in memory and only then writes the bytes with one atomic file write,
 * so an encoding failure throws EFileError before the file at path is touched.
 */
#include "kiosk/ReceiptPicture.h"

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
  plat::writeFileAtomic(path, bytes);
}
