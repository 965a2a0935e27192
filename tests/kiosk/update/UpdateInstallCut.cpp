// The install of an update cut short, for the trial sweep: installs
// "<program>.new" in place of the program named by its one argument, as the
// update worker does, and kills itself (SIGKILL) just before its
// VEKTA_CUT_AT-th call that changes the folder or puts something on the
// disk, which is what a kill at that step leaves. With VEKTA_NO_LINK set, a
// hard link is refused (EPERM), as where the kiosk's user may not link the
// program it runs (protected hard links). Once done, it prints how many such
// calls it made, and ends with 0 when the update is in place.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kiosk/update/SoftwareUpdate.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_calls{0};
int g_cutAt = 0;

// Counts the call and ends the process before it, when it is the one to cut.
[[maybe_unused]] void step() {
  if (!g_armed) return;
  if (++g_calls == g_cutAt) ::raise(SIGKILL);
}

template <class Fn>
[[maybe_unused]] Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// ThreadSanitizer's runtime calls these before it can take a dlsym of its
// own: a program built with it keeps the real ones and is never cut, and the
// sweep sees the whole install alone (it runs cut in the other builds).
#ifndef __SANITIZE_THREAD__
extern "C" {

int rename(const char* from, const char* to) {
  step();
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  step();
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  step();
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  step();
  if (std::getenv("VEKTA_NO_LINK")) {
    errno = EPERM;
    return -1;
  }
  static const auto next = real<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  step();
  if (std::getenv("VEKTA_NO_LINK")) {
    errno = EPERM;
    return -1;
  }
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  step();
  static const auto next = real<int (*)(const char*)>("unlink");
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  step();
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return next(dir, path, flags);
}

int chmod(const char* path, mode_t mode) {
  step();
  static const auto next = real<int (*)(const char*, mode_t)>("chmod");
  return next(path, mode);
}

int fchmod(int fd, mode_t mode) {
  step();
  static const auto next = real<int (*)(int, mode_t)>("fchmod");
  return next(fd, mode);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  step();
  static const auto next = real<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return next(dir, path, mode, flags);
}

int fsync(int fd) {
  step();
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

int fdatasync(int fd) {
  step();
  static const auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}

}  // extern "C"
#endif  // __SANITIZE_THREAD__

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (const char* at = std::getenv("VEKTA_CUT_AT")) g_cutAt = std::atoi(at);
  g_armed = true;
  const bool installed = installProgramUpdate(QString::fromLocal8Bit(argv[1]));
  g_armed = false;
  std::printf("%d\n", g_calls.load());
  return installed ? 0 : 1;
}
