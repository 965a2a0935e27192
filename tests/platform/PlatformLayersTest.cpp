#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/DisplayPresence.h"
#include "platform/Exception.h"
#include "platform/SingleInstance.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileCallRecorder.h"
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

// A file counts as written only once the folders down to it are there for
// good: each folder made on the way is in its parent's entries on the disk
// (the parent synced) before the call returns, or a power cut takes the
// folder with every synced file in it.
TEST(AtomicFile, EveryFolderMadeIsDurableBeforeTheCallReturns) {
  if (!testkit::FileCallRecorder::kAvailable) GTEST_SKIP() << "no file call recorder under ThreadSanitizer";
  const struct {
    const char* name;
    std::function<void(const QString& root)> act;
    QStringList made;  // below root, in order
  } cases[] = {
      {"a record in a new folder",
       [](const QString& root) { plat::writeFileAtomic(root + u("/Log/00000001"), "r"); },
       {u("Log")}},
      {"a mark in new nested folders",
       [](const QString& root) { plat::writeFileAtomic(root + u("/Audit/.sent/a.dts"), "1"); },
       {u("Audit"), u("Audit/.sent")}},
      {"a secret in a new folder",
       [](const QString& root) {
         plat::writeFileAtomic(root + u("/conf/vekta.ini"), "p", plat::FileAccess::OwnerOnly);
       },
       {u("conf")}},
      {"folders made for downloads to come",
       [](const QString& root) { plat::makeFolderPath(root + u("/Wallpaper/Tmp")); },
       {u("Wallpaper"), u("Wallpaper/Tmp")}},
      {"the same without an error to raise",
       [](const QString& root) { EXPECT_TRUE(plat::tryMakeFolderPath(root + u("/Tables"))); },
       {u("Tables")}},
      {"a file in a folder that is there",
       [](const QString& root) { plat::writeFileAtomic(root + u("/old/vekta.ini"), "x"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(u("old")));
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    QStringList expected;
    for (const QString& folder : c.made) expected << root + u("/") + folder;
    testkit::FileCallRecorder calls;
    c.act(root);
    EXPECT_EQ(calls.madeFolders(), expected);
    for (const QString& folder : calls.madeFolders())
      EXPECT_TRUE(calls.parentSyncedAfterMade(folder)) << folder.toStdString();
  }
}

// A writer of its own process, killed (kill -9, a crash, a power cut) in the
// middle of a replacement, or still writing until the test ends.
class WriterInFlight {
 public:
  explicit WriterInFlight(const QString& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = std::make_unique<testkit::ForkedChild>([&] {
      ::close(fds[0]);
      char ok = 'e';
      try {
        plat::AtomicFile file(path);
        file.write(QByteArray(1000, 'n'));
        ok = '1';
        if (::write(fds[1], &ok, 1) != 1) _exit(2);
        for (;;) ::pause();
      } catch (...) {
      }
      if (::write(fds[1], &ok, 1) != 1) _exit(2);
    });
    ::close(fds[1]);
    if (::read(fds[0], &report_, 1) != 1) report_ = 0;
    ::close(fds[0]);
  }
  bool writing() const { return report_ == '1'; }
  void kill() {
    if (child_) child_->kill();
  }

 private:
  std::unique_ptr<testkit::ForkedChild> child_;
  char report_ = 0;
};

QStringList filesBelow(const QString& root) {
  QStringList names;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) names << QDir(root).relativeFilePath(it.next());
  names.sort();
  return names;
}

// What writers killed in the middle of a replacement left is removed at the
// next start, in every folder below the data folder; the write in flight of
// a writer that still runs (the update's watcher) stays, and so does every
// file that is no temporary of the writer.
TEST(AtomicFile, TemporariesOfWritersNoLongerRunningAreRemoved) {
  QTemporaryDir dir;
  const QString root = dir.path();
  WriterInFlight settings(root + u("/vekta.ini"));
  WriterInFlight mark(root + u("/Audit/.sent/a.dts"));
  WriterInFlight live(root + u("/Log/00000002"));
  ASSERT_TRUE(settings.writing() && mark.writing() && live.writing());
  settings.kill();
  mark.kill();
  // Under this process's own number: a number comes back after a restart.
  const QString own = u("/Log/.00000001.%1-0.tmp").arg(::getpid());
  for (const QString& name :
       {u("/Log/00000001"), own, u("/.hidden.tmp"), u("/Audit/a.dts"), u("/x.1-2.tmp")}) {
    QFile f(root + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QStringList before = filesBelow(root);
  ASSERT_EQ(before.size(), 8) << before.join(u(" ")).toStdString();

  EXPECT_EQ(plat::removeStaleTemporaries(root), 3);
  const QStringList after = filesBelow(root);
  EXPECT_EQ(after.filter(u(".tmp")).size(), 3) << after.join(u(" ")).toStdString();
  EXPECT_EQ(after.filter(u("Log/.00000002.")).size(), 1) << "the live writer's stays";
  EXPECT_TRUE(after.contains(u(".hidden.tmp")));
  EXPECT_TRUE(after.contains(u("x.1-2.tmp")));
  EXPECT_TRUE(after.contains(u("Log/00000001")));
  EXPECT_TRUE(after.contains(u("Audit/a.dts")));
  EXPECT_FALSE(after.contains(own.mid(1)));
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

// The data folder replaced under a running copy (a restore from a backup, a
// symlink put in its place, a removal): the copy learns that its path no
// longer names the folder it locked, and no writer of the copy makes a folder
// at that path again, where a second copy could lock it and both would write.
// What the copy still has to say reaches the folder it locked, wherever that
// went.
TEST(SingleInstance, AFolderReplacedUnderTheGuardIsToldAndNeverMadeAgain) {
  const auto encoded = [](const QString& p) { return QFile::encodeName(p); };
  const struct {
    const char* name;
    std::function<void(const QString& data, const QString& aside)> act;
    bool stillNamed;
  } cases[] = {
      {"left alone", [](const QString&, const QString&) {}, true},
      {"renamed aside",
       [&](const QString& data, const QString& aside) {
         ASSERT_EQ(::rename(encoded(data).constData(), encoded(aside).constData()), 0);
       },
       false},
      {"renamed aside and made again",
       [&](const QString& data, const QString& aside) {
         ASSERT_EQ(::rename(encoded(data).constData(), encoded(aside).constData()), 0);
         ASSERT_TRUE(QDir().mkdir(data));
       },
       false},
      {"removed", [](const QString& data, const QString&) { ASSERT_TRUE(QDir().rmdir(data)); },
       false},
      {"a symlink to another folder in its place",
       [&](const QString& data, const QString& aside) {
         ASSERT_EQ(::rename(encoded(data).constData(), encoded(aside).constData()), 0);
         ASSERT_TRUE(QDir().mkdir(aside + u("-other")));
         ASSERT_TRUE(QFile::link(aside + u("-other"), data));
       },
       false},
      {"a symlink to the same folder in its place",
       [&](const QString& data, const QString& aside) {
         ASSERT_EQ(::rename(encoded(data).constData(), encoded(aside).constData()), 0);
         ASSERT_TRUE(QFile::link(aside, data));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString data = dir.filePath(u("data")), aside = dir.filePath(u("data-aside"));
    plat::SingleInstanceLock guard(data);
    ASSERT_TRUE(guard.tryLock());
    c.act(data, aside);
    EXPECT_EQ(guard.namesLockedFolder(), c.stillNamed);
    if (!QFileInfo::exists(data)) {
      EXPECT_THROW(plat::writeFileAtomic(data + u("/Log/00000001"), "r"), EFileError);
      EXPECT_FALSE(plat::tryMakeFolderPath(data));
      EXPECT_FALSE(QFileInfo::exists(data)) << "made again";
    }
    if (QFileInfo(aside).isDir()) {
      plat::writeFileAtomic(guard.lockedFolderPath() + u("/vekta.ini"), "kept");
      EXPECT_TRUE(QFileInfo::exists(aside + u("/vekta.ini")));
    }
    // Once the guard is gone, the folder is made as any other.
    guard.unlock();
    EXPECT_TRUE(guard.namesLockedFolder());
    if (!QFileInfo::exists(data)) {
      plat::writeFileAtomic(data + u("/Log/00000001"), "r");
      EXPECT_TRUE(QFileInfo(data).isDir());
    }
  }
}

// The display that a watcher looks at: a local one is there while its
// socket takes a connection; one this layer cannot judge, or that the
// program does not use, counts as there.
TEST(DisplayPresence, ALocalDisplayIsThereWhileItsSocketAnswers) {
  QTemporaryDir dir;
  const QString wayland = dir.filePath(u("wayland-9"));
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(wayland);
  ASSERT_LT(size_t(path.size()), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // No X server on display 139 here (the virtual displays of the tests use
  // others).
  ASSERT_FALSE(QFileInfo::exists(u("/tmp/.X11-unix/X139")));

  const struct {
    const char* name;
    QStringList env;
    bool there;
  } cases[] = {
      {"none named", {}, true},
      {"a Wayland display that answers", {u("WAYLAND_DISPLAY=") + wayland}, true},
      {"one that answers by its name in the runtime folder",
       {u("WAYLAND_DISPLAY=wayland-9"), u("XDG_RUNTIME_DIR=") + dir.path()},
       true},
      {"a Wayland display gone", {u("WAYLAND_DISPLAY=") + wayland + u("-gone")}, false},
      {"an X display gone", {u("DISPLAY=:139")}, false},
      {"an X display gone, by its screen", {u("DISPLAY=unix:139.0")}, false},
      {"an X display on another host", {u("DISPLAY=kiosk-7:0")}, true},
      {"an X display the platform does not use",
       {u("DISPLAY=:139"), u("QT_QPA_PLATFORM=offscreen")},
       true},
      {"the Wayland display the platform uses",
       {u("DISPLAY=:139"), u("WAYLAND_DISPLAY=") + wayland, u("QT_QPA_PLATFORM=wayland")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env;
    for (const QString& v : c.env) env.insert(v.section(u'=', 0, 0), v.section(u'=', 1));
    EXPECT_EQ(plat::displayReachable(env), c.there);
  }
  ::close(server);
  QProcessEnvironment env;
  env.insert(u("WAYLAND_DISPLAY"), wayland);
  EXPECT_FALSE(plat::displayReachable(env)) << "a display whose server ended";
}

}  // namespace
