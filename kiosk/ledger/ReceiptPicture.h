#pragma once
// The receipt's QR code as a picture in the data folder ("qr.bmp", "sbp.bmp"),
// a copy for whoever looks into the folder.

#include <QImage>
#include <QString>

// Replaces path with the picture as a BMP file, durably (written, synced,
// renamed, the folder synced), on a thread of its own: the screen that shows
// the code never waits for the disk, and a power cut leaves the old picture
// or the new one whole. Raises EFileError when the picture cannot be encoded;
// a write the disk refuses leaves the old picture and is not told.
void saveReceiptPicture(const QImage& picture, const QString& path);

// The same on the calling thread: returns once the picture is on the disk.
// Raises EFileError, the old picture left whole.
void writeReceiptPicture(const QImage& picture, const QString& path);

// Waits until every picture handed over is written: the close calls it
// before the data folder's lock goes.
void flushReceiptPictures();
