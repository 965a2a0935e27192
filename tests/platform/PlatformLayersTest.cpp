#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/SingleInstance.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FullDisk.h"

namespace {

QString u(const char* utf8) {
  return QString::fromUtf8(utf8);
}

TEST(AppPaths, ProgramAndDataFolders) {
  EXPECT_EQ(plat::programBaseName(), u("test_platform"));
  EXPECT_TRUE(QFileInfo(plat::programFolder() + u("/test_platform")).isExecutable());
  const QByteArray old = qgetenv("VEKTA_DATA_DIR");
  qputenv("VEKTA_DATA_DIR", "/srv/x");
  EXPECT_EQ(plat::dataFolder(), u("/srv/x"));
  qputenv("VEKTA_DATA_DIR", "");
  EXPECT_EQ(plat::dataFolder(), u("/var/lib/vekta"));
  if (old.isNull())
    qunsetenv("VEKTA_DATA_DIR");
  else
    qputenv("VEKTA_DATA_DIR", old);
}

TEST(AtomicFile, ReplacesWholeAndCreatesFolders) {
  QTemporaryDir dir;
  const QString path = dir.filePath(u("a/b/vekta.ini"));
  plat::writeFileAtomic(path, "first");
  plat::writeFileAtomic(path, "second");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("second"));
  // No temporary file is left beside it.
  EXPECT_EQ(QDir(dir.filePath(u("a/b"))).entryList(QDir::Files), QStringList{u("vekta.ini")});
}

TEST(AtomicFile, FailureRaisesWithTheReason) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath(u("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // A folder cannot be made where a file stands, nor a file where a folder stands.
  EXPECT_THROW(plat::writeFileAtomic(dir.filePath(u("file/x.ini")), "x"), EFileError);
  try {
    plat::writeFileAtomic(dir.path(), "x");
    FAIL();
  } catch (const EFileError& e) {
    EXPECT_TRUE(e.message().contains(dir.path()));
  }
}

// A replacement on a disk that is really full: whether it is written at
// once or piece by piece (a download), and whether it fails at the first
// byte or part-way, the old file keeps its bytes, the folder holds nothing
// else, and the caller gets the system's reason.
TEST(AtomicFile, OnAFullDiskTheOldFileStaysWhole) {
  const struct {
    const char* name;
    qint64 freeAfterFill;  // bytes left free before the write
    int pieces;
    qint64 pieceSize;
  } cases[] = {
      {"a small file at once", 0, 1, 100},
      {"a download in pieces, full from the start", 0, 16, 64 * 1024},
      {"a download in pieces that fills the disk part-way", 128 * 1024, 16, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FullDisk disk;
    if (!disk.available()) {
      GTEST_SKIP() << disk.reason().toStdString();
    }
    const QString path = disk.path() + u("/kept");
    plat::writeFileAtomic(path, QByteArray(3000, 'o'));
    // Room for part of the new file only, when the case asks for it.
    QFile reserve(disk.path() + u("/reserve"));
    if (c.freeAfterFill > 0) {
      ASSERT_TRUE(reserve.open(QIODevice::WriteOnly));
      ASSERT_EQ(reserve.write(QByteArray(int(c.freeAfterFill), 'r')), c.freeAfterFill);
      ASSERT_TRUE(reserve.flush());
      reserve.close();
    }
    ASSERT_TRUE(disk.fill());
    if (c.freeAfterFill > 0) {
      ASSERT_TRUE(reserve.remove());
    }
    try {
      plat::AtomicFile file(path);
      for (int i = 0; i < c.pieces; ++i) file.write(QByteArray(int(c.pieceSize), 'n'));
      file.commit();
      ADD_FAILURE() << "a write on a full disk reported success";
    } catch (const EFileError& e) {
      EXPECT_EQ(e.message(), u("Cannot write file \"%1\". No space left on device").arg(path));
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(3000, 'o'));
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({u(".filler0"), u("kept")}));
  }
}

int modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Each file decides who may read it: the settings are the owner's alone,
// every other file keeps the mode it had, or the usual one when new.
TEST(AtomicFile, OwnerOnlyNarrowsTheFileAndTheFoldersItMakes) {
  const mode_t mask = ::umask(022);
  const struct {
    const char* name;
    plat::FileAccess access;
    int replaced;  // a 644 file after it was replaced
    int made;      // a new file
    int folder;    // a folder made for it
  } cases[] = {
      {"owner only", plat::FileAccess::OwnerOnly, 0600, 0600, 0700},
      {"usual", plat::FileAccess::Usual, 0644, 0644, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString old = dir.filePath(u("old"));
    {
      QFile f(old);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0644), 0);
    plat::writeFileAtomic(old, "secret", c.access);
    EXPECT_EQ(modeOf(old), c.replaced);
    const QString made = dir.filePath(u("a/b/new"));
    plat::writeFileAtomic(made, "secret", c.access);
    EXPECT_EQ(modeOf(made), c.made);
    EXPECT_EQ(modeOf(dir.filePath(u("a/b"))), c.folder);
    EXPECT_EQ(modeOf(dir.filePath(u("a"))), c.folder);
  }
  ::umask(mask);
}

// A copy of the kiosk in a process of its own: a forked child that takes the
// guard of a data folder, with its own runtime folder in its environment, and
// then waits to be killed.
class GuardHolder {
 public:
  GuardHolder(const QString& data, const QByteArray& runtime) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = std::make_unique<testkit::ForkedChild>([&] {
      ::close(fds[0]);
      ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
      plat::SingleInstanceLock lock(data);
      char ok = 'e';
      try {
        ok = lock.tryLock() ? '1' : '0';
      } catch (...) {
      }
      if (::write(fds[1], &ok, 1) != 1) _exit(2);
      for (;;) ::pause();
    });
    ::close(fds[1]);
    if (::read(fds[0], &report_, 1) != 1) report_ = 0;
    ::close(fds[0]);
  }
  // '1': it holds the guard; '0': another holder had it; 'e': an error.
  char report() const { return report_; }
  // As kill -9 or a power cut ends it: no unlock, no close.
  void kill() {
    if (child_) child_->kill();
  }

 private:
  std::unique_ptr<testkit::ForkedChild> child_;
  char report_ = 0;
};

// Sets XDG_RUNTIME_DIR for a scope and puts the old value back.
class RuntimeFolderScope {
 public:
  explicit RuntimeFolderScope(const QByteArray& value) : old_(qgetenv("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", value);
  }
  ~RuntimeFolderScope() {
    if (old_.isNull())
      qunsetenv("XDG_RUNTIME_DIR");
    else
      qputenv("XDG_RUNTIME_DIR", old_);
  }

 private:
  QByteArray old_;
};

// Copies that share a data folder exclude each other, whatever runtime
// folders they were started with: a technician's session beside the
// autostarted one, or one whose runtime folder cannot hold a file. A copy
// that is killed leaves nothing that stops the next.
TEST(SingleInstance, OneCopyPerDataFolderWhateverTheRuntimeFolders) {
  QTemporaryDir a, b, blocked;
  // A folder stands where a lock file of that runtime folder would go.
  ASSERT_TRUE(QDir(blocked.path()).mkdir(u("54646dfgbdbsLL5.lock")));
  const QByteArray missing = a.filePath(u("no/such/folder")).toLocal8Bit();
  const struct {
    const char* name;
    QByteArray first, second;
  } cases[] = {
      {"two sessions' runtime folders", a.path().toLocal8Bit(), b.path().toLocal8Bit()},
      {"the first's cannot hold a file", blocked.path().toLocal8Bit(), a.path().toLocal8Bit()},
      {"the second's cannot hold a file", a.path().toLocal8Bit(), blocked.path().toLocal8Bit()},
      {"the second has none", a.path().toLocal8Bit(), missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir data, otherData;
    GuardHolder first(data.path(), c.first);
    ASSERT_EQ(first.report(), '1');

    RuntimeFolderScope runtime(c.second);
    plat::SingleInstanceLock second(data.path());
    EXPECT_FALSE(second.tryLock());
    EXPECT_FALSE(second.isLocked());
    // A copy on other data is no second copy.
    plat::SingleInstanceLock other(otherData.path());
    EXPECT_TRUE(other.tryLock());

    first.kill();
    EXPECT_TRUE(second.tryLock());
    EXPECT_TRUE(second.tryLock());  // holding it already counts as success
    GuardHolder third(data.path(), c.first);
    EXPECT_EQ(third.report(), '0');
    second.unlock();
    plat::SingleInstanceLock fourth(data.path());
    EXPECT_TRUE(fourth.tryLock());
  }
}

// A data folder that cannot be made or opened says nothing about another
// copy: an error of its own, naming the folder, never "another copy holds
// it". A missing one is made, for its owner alone.
TEST(SingleInstance, AGuardThatCannotBeMadeNamesTheFolder) {
  QTemporaryDir dir;
  QFile file(dir.filePath(u("file")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString underAFile = dir.filePath(u("file/data"));
  plat::SingleInstanceLock lock(underAFile);
  try {
    lock.tryLock();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_TRUE(e.message().contains(underAFile)) << e.message().toStdString();
  }
  EXPECT_FALSE(lock.isLocked());

  const QString made = dir.filePath(u("lib/vekta"));
  plat::SingleInstanceLock fresh(made);
  EXPECT_TRUE(fresh.tryLock());
  EXPECT_EQ(modeOf(made), 0700);
}

// A tiny file system of the test's own (mounting needs root).
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const char* options) {
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, options) != 0) {
      why_ = std::string("tmpfs not mounted: ") + ::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// A kiosk whose data folder is full still starts: the guard asks for no free
// block and no free inode.
TEST(SingleInstance, AFullDataFolderStillTakesTheGuard) {
  TinyFileSystem fs("size=64k,nr_inodes=16,mode=0700");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const QByteArray root = QFile::encodeName(fs.path());
  // Every inode, then every block.
  int files = 0;
  for (;; ++files) {
    const QByteArray name = root + "/f" + QByteArray::number(files);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  ASSERT_GT(files, 0);
  const int fd = ::open((root + "/f0").constData(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const QByteArray block(4096, 'x');
  while (::write(fd, block.constData(), size_t(block.size())) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);

  plat::SingleInstanceLock guard(fs.path());
  EXPECT_TRUE(guard.tryLock());
  GuardHolder second(fs.path(), qgetenv("XDG_RUNTIME_DIR"));
  EXPECT_EQ(second.report(), '0');
}

// What a copy started by an update asks of the guard file of a predecessor
// that keeps it elsewhere: never made, held only while a holder has it.
TEST(SingleInstance, ALockHeldIsToldWithoutMakingAFile) {
  QTemporaryDir dir;
  const QString file = dir.filePath(u("54646dfgbdbsLL5.lock"));
  EXPECT_FALSE(plat::lockHeld(file));
  EXPECT_FALSE(QFileInfo::exists(file));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  EXPECT_FALSE(plat::lockHeld(file));
  testkit::FlockHolder holder(QFile::encodeName(file), O_RDWR);
  ASSERT_TRUE(holder.holds());
  EXPECT_TRUE(plat::lockHeld(file));
  holder.kill();
  EXPECT_FALSE(plat::lockHeld(file));

  // A data folder's guard is seen the same way.
  plat::SingleInstanceLock guard(dir.path());
  ASSERT_TRUE(guard.tryLock());
  EXPECT_TRUE(plat::lockHeld(dir.path()));
  guard.unlock();
  EXPECT_FALSE(plat::lockHeld(dir.path()));
}

}  // namespace
