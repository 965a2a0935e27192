#pragma once
// Helpers shared by the file transfers of TJTransport (declared there) and
// the stand-in server's side of them, and the update download that shows
// its offer first.

#include <QString>

// The first free variant of path: "a.jpg" itself when it does not exist,
// else "a_1.jpg", "a_2.jpg" and so on (the extension keeps its dot).
QString fitUniqueFileName(const QString& path);

#include <QByteArray>
#include <cstdint>
#include <functional>

#include "backoffice/JTransport.h"

// What an update download offers: the size the server announced and the
// first bytes (kUpdateOfferHead, or the whole file when shorter), once they
// have come and before the rest. It may raise to break the download off:
// the exception is passed on, with the connection dropped.
using TUpdateOfferProc = std::function<void(int64_t total, const QByteArray& head)>;
inline constexpr int kUpdateOfferHead = 4096;

// TJTransport::getSoftwareUpdateII that shows the offer to offered first, so
// that a caller can refuse a file it knows without fetching it whole.
bool getSoftwareUpdateOffered(TJTransport& t, const QString& destFileName,
                              const QString& sourceFileName, const TProgressProc& progress,
                              int timeout, const TUpdateOfferProc& offered);
