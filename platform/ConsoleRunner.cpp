#include "platform/ConsoleRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <vector>

#include "platform/Exception.h"
#include "platform/TextCodec.h"

extern char** environ;

namespace plat {
namespace {

// How long one wait on the pipe may block before the stop flag is looked at again.
constexpr int kPollMs = 20;
// Output beyond this is read and dropped, so a runaway child cannot exhaust memory.
constexpr qsizetype kMaxOutput = 64 * 1024 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void raiseStopped() {
  throw Exception(QStringLiteral("Операция прервана."));
}

// The pipes the child writes to: its standard output, and its standard error
// apart when the caller asked for the two apart.
struct ChildPipes {
  int outRead = -1, outWrite = -1;
  int errRead = -1, errWrite = -1;

  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes() {
    closeFd(outRead);
    closeFd(outWrite);
    closeFd(errRead);
    closeFd(errWrite);
  }

  // Both ends close on exec, so children that other threads start meanwhile
  // do not inherit a write end and keep our read from ever ending.
  bool open(bool separateErrors) {
    return openPipe(outRead, outWrite) && (!separateErrors || openPipe(errRead, errWrite));
  }

  // Once the child has its copies, only the child may hold the write ends,
  // or the reads would never end.
  void closeWriteEnds() {
    closeFd(outWrite);
    closeFd(errWrite);
  }

 private:
  static bool openPipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
  }
};

// How the child starts: input from /dev/null, output and error to the given
// pipes, in the working folder. Owns the spawn attributes so every exit path
// frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  QByteArray folder;

  SpawnSetup(int outFd, int errFd, const QString& workingFolder)
      : folder(QFile::encodeName(workingFolder)) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!workingFolder.isEmpty())
      posix_spawn_file_actions_addchdir_np(&actions, folder.constData());

    // Own process group, so a stop kills whatever the child started as well;
    // default signal handling and mask, whatever the caller changed for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts argv[0] (searched in PATH when it holds no "/") with the other
// entries as arguments; the child's pid, or -1 when it could not be started.
pid_t spawnChild(const QStringList& argv, const QString& workingFolder, int outFd, int errFd) {
  SpawnSetup s(outFd, errFd, workingFolder);
  std::vector<QByteArray> args;
  args.reserve(size_t(argv.size()));
  for (const QString& a : argv) args.push_back(QFile::encodeName(a));
  std::vector<char*> cargs;
  for (QByteArray& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t pid = -1;
  const bool bareName = !argv.first().contains(QLatin1Char('/'));
  const int rc = bareName ? posix_spawnp(&pid, cargs[0], &s.actions, &s.attr, cargs.data(), environ)
                          : posix_spawn(&pid, cargs[0], &s.actions, &s.attr, cargs.data(), environ);
  return rc == 0 ? pid : -1;
}

// Reads the child's output pipes, each into its own buffer. The output ends
// when every pipe the child writes to has ended.
class OutputPump {
 public:
  // fd is closed (and set to -1) here when its pipe ends.
  void add(int& fd, QByteArray& to) { streams_.push_back({&fd, &to}); }

  bool anyOpen() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const Stream& st) { return *st.fd >= 0; });
  }

  // Reads whatever waits, for up to waitMs, and closes the streams that
  // ended; true when something was there. A failing poll ends them all.
  bool pump(int waitMs) {
    std::vector<pollfd> p;
    for (const Stream& st : streams_)
      if (*st.fd >= 0) p.push_back({*st.fd, POLLIN, 0});
    const int pr = ::poll(p.data(), nfds_t(p.size()), waitMs);
    if (pr < 0) {
      if (errno != EINTR) closeAll();
      return false;
    }
    for (const pollfd& q : p) {
      if (!q.revents) continue;
      for (const Stream& st : streams_)
        if (*st.fd == q.fd && !readSome(*st.fd, *st.to)) closeFd(*st.fd);
    }
    return pr > 0;
  }

  void closeAll() {
    for (const Stream& st : streams_) closeFd(*st.fd);
  }

 private:
  struct Stream {
    int* fd;
    QByteArray* to;
  };

  // One read from fd into to; false at the end of that output (or a read failure).
  bool readSome(int fd, QByteArray& to) {
    for (;;) {
      const ssize_t n = ::read(fd, buf_.data(), buf_.size());
      if (n > 0) {
        if (to.size() < kMaxOutput) to.append(buf_.data(), qsizetype(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  std::vector<Stream> streams_;
  std::array<char, 65536> buf_;
};

// Reads the child's output to its end. A child that has already written
// everything and closed its output when the stop comes keeps its result:
// what is waiting is taken, and only a child still writing (or silent with
// its output open) is cut off, its group killed and reaped, and the run
// raises.
void readToEnd(OutputPump& pump, pid_t pid, const std::function<bool()>& stopped) {
  while (pump.anyOpen()) {
    if (stopped()) {
      while (pump.anyOpen() && pump.pump(0)) {
      }
      if (!pump.anyOpen()) break;
      ::kill(-pid, SIGKILL);
      pump.closeAll();
      reap(pid);
      raiseStopped();
    }
    pump.pump(kPollMs);
  }
  pump.closeAll();
}

// The output is complete; a child that closed it but lingers is waited for
// while the stop flag is honoured. Its wait status, or -1 when it was killed
// or could not be waited for.
int awaitExit(pid_t pid, const std::function<bool()>& stopped) {
  for (;;) {
    int ws = 0;
    const pid_t w = ::waitpid(pid, &ws, WNOHANG);
    if (w == pid) return ws;
    if (w < 0 && errno != EINTR) return -1;
    if (stopped()) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return -1;
    }
    ::usleep(kPollMs * 1000);
  }
}

}  // namespace

QByteArray runConsoleCommandRaw(const QStringList& argv, const std::atomic<bool>& stop,
                                const QString& workingFolder, bool* started) {
  return runConsoleCommandRaw(
      argv, [&stop] { return stop.load(); }, workingFolder, started, nullptr);
}

QByteArray runConsoleCommandRaw(const QStringList& argv, const std::function<bool()>& stopped,
                                const QString& workingFolder, bool* started, int* status,
                                QByteArray* errorOutput) {
  if (started) *started = false;
  if (status) *status = -1;
  if (errorOutput) errorOutput->clear();
  if (argv.isEmpty() || argv.first().isEmpty()) return {};
  if (stopped()) raiseStopped();

  ChildPipes pipes;
  if (!pipes.open(errorOutput != nullptr)) return {};
  const pid_t pid = spawnChild(argv, workingFolder, pipes.outWrite,
                               errorOutput ? pipes.errWrite : pipes.outWrite);
  pipes.closeWriteEnds();
  if (pid < 0) return {};
  if (started) *started = true;

  QByteArray out;
  OutputPump pump;
  pump.add(pipes.outRead, out);
  if (errorOutput) pump.add(pipes.errRead, *errorOutput);
  readToEnd(pump, pid, stopped);
  const int ws = awaitExit(pid, stopped);
  if (status) *status = ws;
  return out;
}

}  // namespace plat

QString RunConsoleCommand(const QStringList& argv, const std::atomic<bool>& stop,
                          const QString& workingFolder) {
  QByteArray out = plat::runConsoleCommandRaw(argv, stop, workingFolder);
  // Zero bytes end no text; drop them rather than cut the output short.
  out.removeIf([](char c) { return c == '\0'; });
  // Decoded once, from the whole output, so no character is split between reads.
  return plat::fromAnsi(out);
}
