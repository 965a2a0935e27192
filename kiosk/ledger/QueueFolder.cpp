/*
 * Manages the queue folder's files with direct system calls where speed or durability matter.
 * write stages each record in an AtomicFile, syncs them all, renames them all, then syncs the
 * folder once, reporting per-record results instead of throwing. list, highestName and holdsWhole
 * scan the folder and its "bad" and refused subfolders, mapping set-aside names back through
 * TSetAsidePolicy::originalName. holdNumber creates empty placeholder files that need no data
 * blocks. readWhole is the shared low-cost reader used by record checks.
 */
#include "kiosk/ledger/QueueFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kiosk/ledger/SetAsidePolicy.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace {

// The plain files of a folder, unsorted: the queue can hold thousands, and a
// pass needs only the oldest hundred in order. Hidden names (the writers'
// temporary files) are left out.
QStringList listFiles(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
}

// A file counts only if it opens, is non-empty and parses without an Exception, so an empty
// placeholder from holdNumber reads as not whole.
bool readsAsRecord(const QString& path, const QString& name) {
  QByteArray bytes;
  if (!TQueueFolder::readWhole(path, bytes) || bytes.isEmpty()) return false;
  try {
    TLogRecord::fromFileBytes(name, bytes);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

TQueueFolder::TQueueFolder(const QString& dataFolder)
    : dir_(dataFolder + QLatin1String("/Log")),
      lastSentPath_(dataFolder + QLatin1String("/lsln")) {}

QString TQueueFolder::pathOf(quint32 no) const {
  return dir_ + QLatin1Char('/') + TLogRecord::fileNameOf(no);
}

QString TQueueFolder::refusedDir() const {
  return dir_ + QLatin1Char('/') + QLatin1String(TSetAsidePolicy::kFolder);
}

void TQueueFolder::prepare() {
  plat::tryMakeFolderPath(dir_);
  QDir(dir_ + QLatin1String("/.tmp")).removeRecursively();
}

TQueueFolder::TWritten TQueueFolder::write(const std::vector<TLogRecord>& records) {
  TWritten out;
  // Sized to records before the empty check so indices always match the input.
  out.written.assign(records.size(), false);
  if (records.empty()) return out;
  // Write all, sync all, rename all, sync the folder once.
  std::vector<std::unique_ptr<plat::AtomicFile>> files(records.size());
  // A record whose temporary file fails to write or sync stays null and is reported, and the rest
  // still proceed.
  for (size_t i = 0; i < records.size(); ++i) {
    try {
      auto f = std::make_unique<plat::AtomicFile>(pathOf(records[i].no));
      f->write(records[i].toFileBytes());
      f->sync();
      files[i] = std::move(f);
    } catch (const Exception& e) {
      out.failures << e.message();
    }
  }
  bool any = false;
  // Renames start only after every sync, so a final name always points at bytes already on the
  // disk.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!files[i]) continue;
    try {
      files[i]->replace();
      out.written[i] = any = true;
    } catch (const Exception& e) {
      out.failures << e.message();
    }
  }
  // The written flags stay true when the folder sync fails; durable false says the new entries may
  // not survive a power cut.
  if (any && !plat::syncFolderAt(dir_)) {
    out.durable = false;
    out.failures << QStringLiteral("Cannot write file \"%1\".").arg(dir_);
  }
  return out;
}

std::vector<quint32> TQueueFolder::list(const std::function<void(const QString&)>& log) {
  std::vector<quint32> nos;
  for (const QString& name : listFiles(dir_)) {
    if (TLogRecord::isFileName(name))
      nos.push_back(name.toUInt());
    else if (!moveAside(name) && log)
      log(QStringLiteral("cannot move %1 aside").arg(name));
  }
  // Sorting here because the listing is unsorted.
  std::sort(nos.begin(), nos.end());
  return nos;
}

quint32 TQueueFolder::highestName() const {
  quint32 highest = 0;
  for (const QString& name : listFiles(dir_))
    if (TLogRecord::isFileName(name)) highest = std::max(highest, name.toUInt());
  // Set-aside and bad files are counted too, so numbers they carry are not handed out again.
  for (const QString& dir : {QStringLiteral("bad"), QString::fromLatin1(TSetAsidePolicy::kFolder)})
    for (const QString& file : listFiles(dir_ + QLatin1Char('/') + dir)) {
      const QString name = TSetAsidePolicy::originalName(file);
      if (TLogRecord::isFileName(name)) highest = std::max(highest, name.toUInt());
    }
  return highest;
}

bool TQueueFolder::holdsWhole(quint32 no) const {
  const QString name = TLogRecord::fileNameOf(no);
  if (readsAsRecord(pathOf(no), name)) return true;
  // Refused may hold several copies with numeric suffixes; any one that reads whole counts.
  for (const QString& file : listFiles(refusedDir()))
    if (TSetAsidePolicy::originalName(file) == name &&
        readsAsRecord(refusedDir() + QLatin1Char('/') + file, name))
      return true;
  return false;
}

bool TQueueFolder::moveAside(const QString& name) {
  return TSetAsidePolicy::moveInto(dir_ + QLatin1Char('/') + name, dir_ + QLatin1String("/bad"));
}

void TQueueFolder::remove(const std::vector<quint32>& numbers) {
  // unlink results are ignored, so an already missing file is not an error.
  for (quint32 no : numbers) ::unlink(QFile::encodeName(pathOf(no)).constData());
}

bool TQueueFolder::writeAside(const TLogRecord& r) {
  const QString dir = refusedDir();
  const QString name = TLogRecord::fileNameOf(r.no);
  QString to = QDir(dir).filePath(name);
  // Tries name, then name.1 up to name.999; when all exist the loop ends on name.999 and the
  // atomic write replaces it.
  for (int i = 1; QFileInfo::exists(to) && i < 1000; ++i)
    to = QDir(dir).filePath(name + QLatin1Char('.') + QString::number(i));
  try {
    plat::writeFileAtomic(to, r.toFileBytes());
    return true;
  } catch (const Exception&) {
    return false;
  }
}

QString TQueueFolder::holdNumber(quint32 no) {
  const QString path = pathOf(no);
  // O_EXCL with EEXIST accepted: an existing file under the number, whole or empty, is left
  // untouched and still holds it.
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST)
    return QStringLiteral("пустой файл номера %1 не создан: %2")
        .arg(no)
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
  if (fd >= 0) ::close(fd);
  // Only a synced folder keeps the entry through a power cut.
  if (!plat::syncFolderAt(dir_))
    return QStringLiteral("пустой файл номера %1 не записан на диск").arg(no);
  return {};
}

quint32 TQueueFolder::lastSent() const {
  QFile f(lastSentPath_);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  // Unreadable or non-numeric content yields 0 from toUInt, the same as a missing file.
  return QString::fromLatin1(f.readAll()).trimmed().toUInt();
}

void TQueueFolder::writeLastSent(quint32 no) {
  plat::writeFileAtomic(lastSentPath_, QByteArray::number(no));
}

bool TQueueFolder::readWhole(const QString& path, QByteArray& out) {
  // Plain system calls: a long queue reads thousands of these, and a QFile
  // costs several times the read itself.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  out.clear();
  // Reserving the fstat size, clamped at 0, lets the appends below usually avoid reallocation.
  if (ok) out.reserve(qsizetype(std::max<off_t>(st.st_size, 0)) + 1);
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried; any other error ends the loop, returning false with out
      // partly filled.
      ok = errno == EINTR;
      continue;
    }
    out.append(chunk, qsizetype(n));
  }
  ::close(fd);
  return ok;
}
