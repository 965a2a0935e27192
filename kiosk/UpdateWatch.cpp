#include "kiosk/UpdateWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "kiosk/CloseBudget.h"
#include "kiosk/RefusedUpdates.h"
#include "kiosk/SoftwareUpdate.h"
#include "kiosk/UpdateTrialSign.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"

extern char** environ;

namespace {

constexpr int kPollMs = 250;
// A killed program is gone at once; this only bounds a kernel that is slow about it.
constexpr int64_t kKillWaitMs = 5'000;
// A watcher that ends leaves the lock at once; a second one waits this much
// longer than the hand-over for the first to see its program close.
constexpr int64_t kWatcherLockMarginMs = 10'000;

// True while the process exists and has not ended (a zombie has).
bool running(qint64 pid) {
  if (pid <= 0) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray s = stat.readAll();
  const qsizetype close = s.lastIndexOf(')');
  return close > 0 && close + 2 < s.size() && s[close + 2] != 'Z' && s[close + 2] != 'X';
}

bool writeNote(const QString& path, const QByteArray& bytes) {
  try {
    plat::writeFileAtomic(path, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

QString watcherLockPath(const QString& program) {
  return program + QStringLiteral(".watch");
}

// The lock every watcher of this program holds while it works. It goes with
// the watcher's process, whatever ends it.
class WatcherLock {
 public:
  explicit WatcherLock(const QString& program) {
    fd_ = ::open(QFile::encodeName(watcherLockPath(program)).constData(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~WatcherLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool tryLock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_ = -1;
};

// Signals that a program never sends itself by a fault: someone outside
// asked it to end, or ended it.
bool endedFromOutside(int status) {
  if (!WIFSIGNALED(status)) return false;
  const int sig = WTERMSIG(status);
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGKILL;
}

QString endText(int status) {
  if (WIFSIGNALED(status))
    return QStringLiteral("завершилась аварийно (сигнал %1)").arg(WTERMSIG(status));
  return QStringLiteral("завершилась сама (код %1)").arg(WEXITSTATUS(status));
}

// Starts program with the after-update argument as a child that gets sign
// as its trial socket; its pid, or -1.
pid_t startWatched(const QString& program, int sign) {
  const QByteArray path = QFile::encodeName(program);
  QByteArray arg(kAfterUpdateArgument);
  char* argv[] = {const_cast<char*>(path.constData()), arg.data(), nullptr};
  // The socket keeps its number in the child; only that one is inherited.
  const QByteArray variable = QByteArray(kTrialSignVariable) + '=' + QByteArray::number(sign);
  std::vector<char*> env;
  const QByteArray prefix = QByteArray(kTrialSignVariable) + '=';
  for (char** e = environ; *e; ++e)
    if (!QByteArray(*e).startsWith(prefix)) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.constData()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Default signal handling and an empty mask, whatever the watcher set for
  // itself: the program must close on the shop's shutdown as usual.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.constData(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The child's end of the socket without close-on-exec, at a number the
// child keeps; the parent's own descriptors all close on exec.
int inheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0 ? fd : -1;
}

std::atomic<bool> g_watchStop{false};

void onWatchSignal(int) {
  g_watchStop = true;
}

}  // namespace

QString updateTrialPath(const QString& program) {
  return program + QStringLiteral(".trial");
}

QString updateRefusedPath(const QString& program) {
  return program + QStringLiteral(".refused");
}

QByteArray fileDigest(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&f)) return {};
  return hash.result().toHex();
}

bool programOnTrial(const QString& program) {
  return QFileInfo::exists(updateTrialPath(program));
}

bool markProgramOnTrial(const QString& program) {
  // The mark must be on the disk before the swap it guards.
  return writeNote(updateTrialPath(program), QByteArray());
}

bool updateWatcherAlive(const QString& program) {
  if (!QFileInfo::exists(watcherLockPath(program))) return false;
  WatcherLock probe(program);
  return !probe.tryLock();
}

TTrialOutcome watchUpdatedProgram(const TUpdateWatch& watch) {
  const QString program = watch.program;
  plat::Clock& clock = plat::clock();
  const auto stopRequested = [&] { return watch.stopRequested && watch.stopRequested(); };

  // One watcher at a time. One that is still seeing its program close (a
  // restart into a later update) lets go within a poll of that.
  WatcherLock lock(program);
  for (const int64_t until = clock.nowMs() + watch.handOverMs + kWatcherLockMarginMs;
       !lock.tryLock();) {
    if (clock.nowMs() >= until || stopRequested()) return TTrialOutcome::Interrupted;
    clock.sleepMs(kPollMs);
  }
  const QStringList afterUpdate{QLatin1String(kAfterUpdateArgument)};
  if (!programOnTrial(program)) {
    // Nothing left to judge: the program only needs starting.
    QProcess::startDetached(program, afterUpdate);
    return TTrialOutcome::Kept;
  }

  QString failure;
  int fds[2];
  pid_t pid = -1;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    if (inheritable(fds[1]) >= 0) pid = startWatched(program, fds[1]);
    ::close(fds[1]);
  } else {
    fds[0] = -1;
  }
  if (pid < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    failure = QStringLiteral("не запустилась");
  } else {
    const int64_t startedAt = clock.nowMs();
    int64_t lastHeard = -1;         // the last thing the program said
    int64_t quietFrom = startedAt;  // silence counts from here at the earliest
    int64_t shownAt = -1;
    char said = 0;  // the last word on how it closes
    bool handedOver = false;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0) {
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
          for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == kTrialShown && shownAt < 0) shownAt = clock.nowMs();
            if (c == kTrialClosing || c == kTrialOtherCopy) said = c;
            lastHeard = clock.nowMs();
          }
        }
      }
      int status = 0;
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        ::close(fds[0]);
        if (said == kTrialClosing || said == kTrialOtherCopy || endedFromOutside(status))
          return TTrialOutcome::Interrupted;
        failure = endText(status);
        break;
      }
      if (stopRequested()) {
        // The shop's shutdown: the program closes on its own signal, and the
        // trial goes on at the next start.
        ::close(fds[0]);
        return TTrialOutcome::Interrupted;
      }
      const int64_t now = clock.nowMs();
      if (!handedOver) {
        // No silence counts while the predecessor may still hold the lock.
        handedOver = !running(watch.predecessor) || now - startedAt >= watch.handOverMs;
        quietFrom = now;
      }
      if (shownAt >= 0 && lastHeard - shownAt >= watch.trialMs) {
        ::close(fds[0]);
        QFile::remove(updateTrialPath(program));
        plat::syncFolderOf(program);
        return TTrialOutcome::Kept;
      }
      const int64_t lastSign = std::max(lastHeard, quietFrom);
      if (now - lastSign >= watch.silenceMs) {
        failure = shownAt < 0
                      ? QStringLiteral("не показала окно за %1 с").arg(watch.silenceMs / 1000)
                      : QStringLiteral("перестала отвечать на %1 с").arg(watch.silenceMs / 1000);
        ::kill(pid, SIGKILL);
        for (const int64_t until = clock.nowMs() + kKillWaitMs;
             ::waitpid(pid, nullptr, WNOHANG) == 0 && clock.nowMs() < until;)
          clock.sleepMs(kPollMs / 5);
        ::close(fds[0]);
        break;
      }
    }
  }

  const QString backup = updateBackupPath(program);
  const QByteArray digest = fileDigest(program);
  const TUpdateOffer offer = updateOfferOf(program);
  QString report = QStringLiteral(
                       "Обновление программы (%1 байт, SHA-256 %2) отменено: новая "
                       "программа %3.")
                       .arg(QFileInfo(program).size())
                       .arg(QString::fromLatin1(digest), failure);
  // std::rename replaces the file in place in one step.
  const bool restored =
      QFileInfo::exists(backup) && std::rename(QFile::encodeName(backup).constData(),
                                               QFile::encodeName(program).constData()) == 0;
  report += restored ? QStringLiteral(" Возвращена прежняя программа.")
                     : QStringLiteral(" Не удалось вернуть прежнюю программу из %1.").arg(backup);
  TRefusedUpdates refused(updateRefusedPath(program));
  refused.add(digest, offer, QDateTime::currentDateTimeUtc());
  refused.setReport(report);
  if (restored) {
    plat::syncFolderOf(program);
    QFile::remove(updateTrialPath(program));
    plat::syncFolderOf(program);
    QProcess::startDetached(program, afterUpdate);
  }
  return TTrialOutcome::PutBack;
}

QStringList watchArguments(const QString& program, qint64 predecessor) {
  return {QLatin1String(kWatchUpdateArgument), program, QString::number(predecessor)};
}

int runUpdateWatch(const QStringList& arguments) {
  if (arguments.size() < 2) return 2;
  // The shop's shutdown ends the watcher too; it leaves the trial as it is.
  struct sigaction sa {};
  sa.sa_handler = onWatchSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  TUpdateWatch watch;
  watch.program = arguments[0];
  watch.predecessor = arguments[1].toLongLong();
  watch.handOverMs = closeBudget().handOverWaitMs();
  // A shorter trial for the tests and the demo of a whole update.
  bool shorter = false;
  const int64_t trialMs = qEnvironmentVariableIntValue(kTrialLengthVariable, &shorter);
  if (shorter && trialMs > 0) watch.trialMs = trialMs;
  watch.stopRequested = [] { return g_watchStop.load(); };
  switch (watchUpdatedProgram(watch)) {
    case TTrialOutcome::Kept:
      return 0;
    case TTrialOutcome::PutBack:
      return 1;
    case TTrialOutcome::Interrupted:
      break;
  }
  return 3;
}

std::optional<int> resumeUpdateTrial(const QString& program) {
  if (updateTrialWatched() || !programOnTrial(program) || updateWatcherAlive(program))
    return std::nullopt;
  const QString backup = updateBackupPath(program);
  if (!QFileInfo(backup).isExecutable()) {
    // Nothing to go back to: the program in place is all there is.
    QFile::remove(updateTrialPath(program));
    plat::syncFolderOf(program);
    return std::nullopt;
  }
  // The watcher starts this program again, once this start has ended.
  if (!QProcess::startDetached(backup, watchArguments(program, ::getpid()))) return std::nullopt;
  return 0;
}
