#pragma once
// Records the file-system calls that decide what a power cut leaves: mkdir,
// rename and fsync, each with its path (an fsync's is the path of the file or
// folder synced), in the order the program made them, from every thread and
// every library, Qt's included. Only while a FileCallRecorder lives.
//
// The recorder stands in for the C library's mkdir, rename and fsync in the
// whole test program and passes every call on to the real one. The stand-ins
// are weak, so several source files of one program may include this header.
//
//   testkit::FileCallRecorder calls;
//   plat::writeFileAtomic(dir + "/Log/1", "x");
//   for (const QString& folder : calls.madeFolders())
//     EXPECT_TRUE(calls.parentSyncedAfterMade(folder));

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace testkit {

struct FileCall {
  enum Kind { Mkdir, Rename, Fsync } kind;
  QString path;  // a rename's source
  QString to;    // a rename's target
};

namespace detail {
inline std::mutex recorderMutex;
inline std::vector<FileCall>* recorderCalls = nullptr;
// Runs on the syncing thread before each fsync is passed on, while a
// recorder lives and one is set (FileCallRecorder::beforeFsync).
inline std::function<void()> beforeFsync;

inline bool recording() {
  std::lock_guard lock(recorderMutex);
  return recorderCalls != nullptr;
}

inline void record(FileCall call) {
  std::lock_guard lock(recorderMutex);
  if (recorderCalls) recorderCalls->push_back(std::move(call));
}

// Symlinks resolved, as the fsync's path read back from /proc is. The
// folder's alone for a name that is gone (a rename's source).
inline QString canonical(const char* path) {
  const QFileInfo info(QFile::decodeName(path));
  return QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName();
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace detail

class FileCallRecorder {
 public:
#ifdef __SANITIZE_THREAD__
  static constexpr bool kAvailable = false;
#else
  static constexpr bool kAvailable = true;
#endif
  FileCallRecorder() {
    std::lock_guard lock(detail::recorderMutex);
    detail::recorderCalls = &calls_;
  }
  ~FileCallRecorder() {
    std::lock_guard lock(detail::recorderMutex);
    detail::recorderCalls = nullptr;
    detail::beforeFsync = nullptr;
  }
  // Runs on the syncing thread before each fsync while this recorder lives:
  // a test looks at what the syncing thread holds (a lock), or holds it back.
  void beforeFsync(std::function<void()> fn) {
    std::lock_guard lock(detail::recorderMutex);
    detail::beforeFsync = std::move(fn);
  }
  FileCallRecorder(const FileCallRecorder&) = delete;
  FileCallRecorder& operator=(const FileCallRecorder&) = delete;

  std::vector<FileCall> calls() const {
    std::lock_guard lock(detail::recorderMutex);
    return calls_;
  }
  // The folders made, in order.
  QStringList madeFolders() const {
    QStringList made;
    for (const FileCall& c : calls())
      if (c.kind == FileCall::Mkdir) made << c.path;
    return made;
  }
  // Whether folder's parent was synced after folder was made: only then does
  // the new folder, with what is in it, survive a power cut.
  bool parentSyncedAfterMade(const QString& folder) const {
    const QString parent = QFileInfo(folder).absolutePath();
    bool made = false;
    for (const FileCall& c : calls()) {
      if (c.kind == FileCall::Mkdir && c.path == folder) made = true;
      if (made && c.kind == FileCall::Fsync && c.path == parent) return true;
    }
    return false;
  }

 private:
  std::vector<FileCall> calls_;
};

}  // namespace testkit

// ThreadSanitizer's runtime calls these before it can take a dlsym of its
// own, so a program built with it keeps the real ones and its tests of the
// order of file calls skip (they run in the other builds).
#ifndef __SANITIZE_THREAD__
// Made successfully only: a folder that was there already is not new.
extern "C" __attribute__((weak)) int mkdir(const char* path, mode_t mode) {
  static const auto next = testkit::detail::real<int (*)(const char*, mode_t)>("mkdir");
  const int r = next(path, mode);
  if (r == 0 && testkit::detail::recording())
    testkit::detail::record({testkit::FileCall::Mkdir, testkit::detail::canonical(path), {}});
  return r;
}

extern "C" __attribute__((weak)) int rename(const char* from, const char* to) {
  static const auto next = testkit::detail::real<int (*)(const char*, const char*)>("rename");
  const int r = next(from, to);
  if (r == 0 && testkit::detail::recording())
    testkit::detail::record({testkit::FileCall::Rename, testkit::detail::canonical(from),
                             testkit::detail::canonical(to)});
  return r;
}

extern "C" __attribute__((weak)) int fsync(int fd) {
  static const auto next = testkit::detail::real<int (*)(int)>("fsync");
  std::function<void()> before;
  {
    std::lock_guard lock(testkit::detail::recorderMutex);
    if (testkit::detail::recorderCalls) before = testkit::detail::beforeFsync;
  }
  if (before) before();
  const int r = next(fd);
  if (r == 0 && testkit::detail::recording()) {
    char link[64];
    char target[PATH_MAX];
    ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      testkit::detail::record({testkit::FileCall::Fsync, QFile::decodeName(target), {}});
    }
  }
  return r;
}
#endif  // __SANITIZE_THREAD__
