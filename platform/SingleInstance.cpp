#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "platform/AtomicFile.h"
#include "platform/Exception.h"

namespace plat {

QString runtimeFolder() {
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QDir(xdg).exists()) return xdg;
  return QStringLiteral("/tmp");
}

namespace {

QString cannotLock(const QString& folder, int error) {
  return QStringLiteral("Cannot lock the data folder \"%1\". %2")
      .arg(folder, QString::fromLocal8Bit(::strerror(error)));
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const QString& folder) : folder_(folder) {}

SingleInstanceLock::~SingleInstanceLock() {
  unlock();
}

bool SingleInstanceLock::tryLock() {
  if (fd_ >= 0) return true;
  // The folder holds the settings with the back office's password: one made
  // here is its own alone, as the kiosk makes it later anyway.
  makeFolderPath(folder_, FileAccess::OwnerOnly);
  // Opening a folder for reading asks for no space and leaves nothing
  // behind. Read access is what any copy that shares the files needs anyway;
  // one without it is told so and learns nothing about another copy.
  // Close-on-exec: a child program must not carry the lock past our end.
  const int fd = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw EFileError(cannotLock(folder_, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    holdFolder(folder_);
    return true;
  }
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  throw EFileError(cannotLock(folder_, error));
}

void SingleInstanceLock::unlock() {
  if (fd_ < 0) return;
  releaseFolder(folder_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool SingleInstanceLock::namesLockedFolder() const {
  if (fd_ < 0) return true;
  struct stat held {};
  if (::fstat(fd_, &held) != 0) return true;
  struct stat named {};
  if (::stat(QFile::encodeName(folder_).constData(), &named) != 0)
    return errno != ENOENT && errno != ENOTDIR;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

QString SingleInstanceLock::lockedFolderPath() const {
  return fd_ < 0 ? QString() : QStringLiteral("/proc/self/fd/%1").arg(fd_);
}

bool lockHeld(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace plat
