#pragma once
// The receipt's QR code as a picture in the data folder ("qr.bmp", "sbp.bmp"),
// a copy for whoever looks into the folder.

#include <QImage>
#include <QString>

// Replaces path with the picture as a BMP file: the old picture stays whole
// when the new one cannot be written in full. Raises EFileError.
void saveReceiptPicture(const QImage& picture, const QString& path);
