#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Exception.h"

namespace plat {

namespace {

QString systemReason(int error) {
  return QString::fromLocal8Bit(::strerror(error));
}

// Syncs a folder, so that a rename or a new name in it survives a power cut.
// Returns 0 or the errno. A file system that cannot sync a folder at all
// (EINVAL) has nothing more to give.
int syncFolder(const QByteArray& folder) {
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
  ::close(fd);
  return error;
}

// The temporary files of one process differ by a counter; O_EXCL keeps them
// apart from those of another process or of an earlier run.
std::atomic<unsigned> tmpCounter{0};

// The folders that one-copy guards of this process hold (holdFolder), as
// clean absolute paths.
std::mutex heldMutex;
QStringList heldFolders;

QString cleanAbsolute(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isHeld(const QString& cleanPath) {
  std::lock_guard lock(heldMutex);
  return heldFolders.contains(cleanPath);
}

}  // namespace

void makeFolderPath(const QString& folder, FileAccess access) {
  const QString path = cleanAbsolute(folder);
  if (QFileInfo(path).isDir()) return;
  // The missing ones, innermost first.
  QStringList missing;
  for (QString p = path; !QFileInfo::exists(p); p = QFileInfo(p).path()) {
    missing.prepend(p);
    if (QFileInfo(p).path() == p) break;
  }
  const auto cannot = [](const QString& p, int error) {
    return EFileError(
        QStringLiteral("Cannot create folder \"%1\". %2").arg(p, systemReason(error)));
  };
  for (const QString& p : missing) {
    if (isHeld(p)) throw cannot(p, ENOENT);
    const QByteArray name = QFile::encodeName(p);
    const mode_t mode = access == FileAccess::OwnerOnly ? 0700 : 0777;
    if (::mkdir(name.constData(), mode) != 0) {
      if (errno == EEXIST && QFileInfo(p).isDir()) continue;  // another writer made it
      throw cannot(p, errno);
    }
    // Without its parent's sync a new folder can vanish at a power cut with
    // every file in it, however well each file itself was synced.
    if (const int error = syncFolder(QFile::encodeName(QFileInfo(p).path())))
      throw cannot(p, error);
  }
  if (!QFileInfo(path).isDir())
    throw EFileError(QStringLiteral("Cannot create folder \"%1\".").arg(path));
}

bool tryMakeFolderPath(const QString& folder, FileAccess access) noexcept {
  try {
    makeFolderPath(folder, access);
    return true;
  } catch (...) {
    return false;
  }
}

void holdFolder(const QString& folder) {
  std::lock_guard lock(heldMutex);
  heldFolders.append(cleanAbsolute(folder));
}

void releaseFolder(const QString& folder) {
  std::lock_guard lock(heldMutex);
  heldFolders.removeOne(cleanAbsolute(folder));
}

namespace {

// The writer's temporary names: "." + file name + "." + process id + "-" +
// counter + ".tmp". The process id, or 0 for any other name.
qint64 temporaryOwner(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^\\..+\\.(\\d+)-\\d+\\.tmp$"));
  const QRegularExpressionMatch m = pattern.match(name);
  return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

bool otherProcessRunning(qint64 pid) {
  if (pid <= 0 || pid == qint64(::getpid()) || pid > std::numeric_limits<pid_t>::max())
    return false;
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

int removeStaleTemporaries(const QString& folder) {
  int removed = 0;
  const QFileInfoList entries = QDir(folder).entryInfoList(
      {QStringLiteral(".*.tmp")}, QDir::Files | QDir::AllDirs | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    if (entry.isDir()) {
      removed += removeStaleTemporaries(entry.filePath());
      continue;
    }
    const qint64 owner = temporaryOwner(entry.fileName());
    if (owner <= 0 || otherProcessRunning(owner)) continue;
    if (::unlink(QFile::encodeName(entry.filePath()).constData()) == 0) ++removed;
  }
  return removed;
}

AtomicFile::AtomicFile(const QString& path, FileAccess access) : path_(path) {
  // A symlinked file stays a symlink: its target is what is replaced.
  QString target = path;
  const QFileInfo link(path);
  if (link.isSymLink()) target = link.symLinkTarget();
  const QFileInfo info(target);
  makeFolderPath(info.absolutePath(), access);
  const QByteArray final = QFile::encodeName(info.absoluteFilePath());
  // Hidden, so that no listing of the folder (the event queue, the audits)
  // takes a temporary file for one of its own.
  const QByteArray stem =
      QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName());
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  for (int attempt = 0; fd_ < 0; ++attempt) {
    const QByteArray name = stem + '.' + QByteArray::number(qint64(::getpid())) + '-' +
                            QByteArray::number(tmpCounter.fetch_add(1)) + ".tmp";
    fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      tmp_ = name;
    } else if (errno != EEXIST || attempt > 100) {
      throw EFileError(
          QStringLiteral("Cannot create file \"%1\". %2").arg(path_, systemReason(errno)));
    }
  }
  finalName_ = final;
  // The replacement keeps the mode of the file it replaces; a secret is
  // narrowed to the owner before a byte of it is written.
  struct stat old {};
  if (access == FileAccess::OwnerOnly) {
    if (::fchmod(fd_, 0600) != 0) fail(QStringLiteral("create"), errno);
  } else if (::stat(final.constData(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd_, old.st_mode & 07777) != 0) fail(QStringLiteral("create"), errno);
  }
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.isEmpty()) ::unlink(tmp_.constData());
  tmp_.clear();
}

void AtomicFile::fail(const QString& step, int error) {
  discard();
  throw EFileError(QStringLiteral("Cannot %1 file \"%2\". %3")
                       .arg(step, path_, error ? systemReason(error) : QString()));
}

void AtomicFile::write(const char* data, qint64 size) {
  if (fd_ < 0) fail(QStringLiteral("write"), EBADF);
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size_t(size));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing and says nothing is a full disk all the same.
    if (n <= 0) fail(QStringLiteral("write"), n < 0 ? errno : ENOSPC);
    data += n;
    size -= n;
  }
}

void AtomicFile::setPermissions(unsigned mode) {
  if (fd_ < 0) fail(QStringLiteral("write"), EBADF);
  if (::fchmod(fd_, mode_t(mode & 07777)) != 0) fail(QStringLiteral("write"), errno);
}

void AtomicFile::commit() {
  // Some file systems report a failed write-back only at fsync or close.
  sync();
  replace();
  const int slash = finalName_.lastIndexOf('/');
  if (const int error = syncFolder(slash > 0 ? finalName_.left(slash) : QByteArray("/")))
    fail(QStringLiteral("write"), error);
}

void writeFileAtomic(const QString& path, const QByteArray& bytes, FileAccess access) {
  AtomicFile file(path, access);
  file.write(bytes);
  file.commit();
}

void renameFileDurably(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(QFileInfo(to).absoluteFilePath());
  if (std::rename(source.constData(), target.constData()) != 0)
    throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(to, systemReason(errno)));
  const int slash = target.lastIndexOf('/');
  if (const int error = syncFolder(slash > 0 ? target.left(slash) : QByteArray("/")))
    throw EFileError(QStringLiteral("Cannot write file \"%1\". %2").arg(to, systemReason(error)));
}

bool syncFile(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool syncFolderOf(const QString& path) {
  return syncFolder(QFile::encodeName(QFileInfo(path).absolutePath())) == 0;
}

bool syncFolderAt(const QString& folder) {
  return syncFolder(QFile::encodeName(QFileInfo(folder).absoluteFilePath())) == 0;
}

void AtomicFile::sync() {
  if (fd_ < 0) fail(QStringLiteral("write"), EBADF);
  if (::fsync(fd_) != 0) fail(QStringLiteral("write"), errno);
}

void AtomicFile::replace() {
  if (fd_ < 0) fail(QStringLiteral("write"), EBADF);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(QStringLiteral("write"), errno);
  if (std::rename(tmp_.constData(), finalName_.constData()) != 0)
    fail(QStringLiteral("write"), errno);
  tmp_.clear();
}

void writeFileWhole(const QString& path, const QByteArray& bytes, FileAccess access) {
  AtomicFile file(path, access);
  file.write(bytes);
  file.replace();
}

void writeFilesAtomic(const std::vector<std::pair<QString, QByteArray>>& files, FileAccess access) {
  std::optional<EFileError> failure;
  std::vector<std::unique_ptr<AtomicFile>> ready;
  for (const auto& [path, bytes] : files) {
    try {
      auto file = std::make_unique<AtomicFile>(path, access);
      file->write(bytes);
      file->sync();
      ready.push_back(std::move(file));
    } catch (const EFileError& e) {
      if (!failure) failure = e;
    }
  }
  QStringList folders;
  for (auto& file : ready) {
    try {
      file->replace();
      const QString folder = QFileInfo(file->path()).absolutePath();
      if (!folders.contains(folder)) folders << folder;
    } catch (const EFileError& e) {
      if (!failure) failure = e;
    }
  }
  for (const QString& folder : folders)
    if (const int error = syncFolder(QFile::encodeName(folder)); error && !failure)
      failure = EFileError(
          QStringLiteral("Cannot write file \"%1\". %2").arg(folder, systemReason(error)));
  if (failure) throw *failure;
}

}  // namespace plat
