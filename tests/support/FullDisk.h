#pragma once
// A file system that is really full: a tmpfs of a few pages mounted for one
// test, then filled by a filler file until no byte is free. Writes on it fail
// as they do on a kiosk whose disk another program filled: creating a file
// still works, and the first byte that needs a page fails with ENOSPC (often
// only at a flush or at the close).
//
// Mounting needs root (as CI runs); elsewhere, or where mount is refused,
// available() is false and the test skips with reason():
//
//   testkit::FullDisk disk;
//   if (!disk.available()) {
//     GTEST_SKIP() << disk.reason().toStdString();
//   }
//   ... put the old files into disk.path() ...
//   disk.fill();
//   ... each write must fail, and leave the old files as they were ...
//   disk.release();  // room again, for a restart
//
// With a limit of inodes, fillInodes() takes every free inode instead and
// leaves the blocks free: no file or folder can be made, while files that
// exist can still grow and be renamed.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <vector>

namespace testkit {

class FullDisk {
 public:
  explicit FullDisk(qint64 bytes = 512 * 1024, qint64 inodes = 0) {
    if (::geteuid() != 0) {
      reason_ = QStringLiteral("a full file system needs a tmpfs mount, and only root may mount");
      return;
    }
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/vekta-fulldisk-XXXXXX";
    if (!::mkdtemp(templ.data())) {
      reason_ = QStringLiteral("mkdtemp: ") + QString::fromLocal8Bit(::strerror(errno));
      return;
    }
    mountPoint_ = templ;
    QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (inodes > 0) options += ",nr_inodes=" + QByteArray::number(inodes);
    if (::mount("tmpfs", mountPoint_.constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
      reason_ = QStringLiteral("mount -t tmpfs was refused: ") +
                QString::fromLocal8Bit(::strerror(errno));
      ::rmdir(mountPoint_.constData());
      mountPoint_.clear();
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(mountPoint_.constData(), MNT_DETACH);
    if (!mountPoint_.isEmpty()) ::rmdir(mountPoint_.constData());
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool available() const { return mounted_; }
  QString reason() const { return reason_; }
  // The root of the small file system.
  QString path() const { return QFile::decodeName(mountPoint_); }

  // Takes every free byte: page-sized writes until one fails, then single
  // bytes for the rest of the last page. True when not a block is left.
  bool fill() {
    const QByteArray name = mountPoint_ + "/.filler" + QByteArray::number(fillers_.size());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fillers_.push_back(name);
    const std::vector<char> page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, page.data(), 1) > 0) {
    }
    ::close(fd);
    return freeBytes() == 0;
  }
  // Takes every free inode: empty files until one cannot be made. True when
  // the last one failed for want of room.
  bool fillInodes() {
    for (;;) {
      const QByteArray name = mountPoint_ + "/.inode" + QByteArray::number(fillers_.size());
      const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
      fillers_.push_back(name);
    }
  }
  // Room again: the fillers go.
  void release() {
    for (const QByteArray& name : fillers_) ::unlink(name.constData());
    fillers_.clear();
  }
  qint64 freeBytes() const {
    struct statvfs st {};
    if (::statvfs(mountPoint_.constData(), &st) != 0) return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
  }

 private:
  QByteArray mountPoint_;
  bool mounted_ = false;
  QString reason_;
  std::vector<QByteArray> fillers_;
};

}  // namespace testkit
