/* A disk whose every sync is slow, as on a worn flash card: preloaded into a
 * program (LD_PRELOAD), it holds each fsync, fdatasync, syncfs and sync for
 * VEKTA_SLOW_SYNC_MS milliseconds (100 when unset) before doing it, and, when
 * VEKTA_SYNC_LOG names a file, appends one line per sync to it:
 *
 *   sync <pid> <thread id> <call> <path of the descriptor>
 *
 * A test reads the lines to see which thread paid for which sync. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int delayMs(void) {
  static int ms = -1;
  if (ms < 0) {
    const char* s = getenv("VEKTA_SLOW_SYNC_MS");
    ms = s && *s ? atoi(s) : 100;
    if (ms < 0) ms = 0;
  }
  return ms;
}

static int logFd(void) {
  static int fd = -2;
  if (fd == -2) {
    const char* path = getenv("VEKTA_SYNC_LOG");
    fd = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }
  return fd;
}

static void note(const char* call, int fd) {
  const int saved = errno;
  const int out = logFd();
  if (out >= 0) {
    char path[512] = "-";
    if (fd >= 0) {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(link, path, sizeof path - 1);
      path[n > 0 ? n : 0] = '\0';
    }
    char line[700];
    const int len = snprintf(line, sizeof line, "sync %d %ld %s %s\n", (int)getpid(),
                             (long)syscall(SYS_gettid), call, path);
    if (len > 0) {
      /* One write per line: O_APPEND keeps the lines of threads apart. */
      ssize_t ignored =
          write(out, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
      (void)ignored;
    }
  }
  const int ms = delayMs();
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note("fsync", fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  note("fdatasync", fd);
  return real(fd);
}

int syncfs(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  note("syncfs", fd);
  return real(fd);
}

void sync(void) {
  static void (*real)(void);
  if (!real) real = (void (*)(void))dlsym(RTLD_NEXT, "sync");
  note("sync", -1);
  real();
}
