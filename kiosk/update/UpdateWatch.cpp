#include "kiosk/update/UpdateWatch.h"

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
#include <QList>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "kiosk/main/CloseBudget.h"
#include "kiosk/update/ProgramCheck.h"
#include "kiosk/update/RefusedUpdates.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/update/UpdateTrialSign.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/DisplayPresence.h"

extern char** environ;

namespace {

constexpr int kPollMs = 250;
// A killed program is gone at once; this only bounds a kernel that is slow about it.
constexpr int64_t kKillWaitMs = 5'000;
// A watcher that ends leaves the lock at once; a second one waits this much
// longer than the hand-over for the first to see its program close.
constexpr int64_t kWatcherLockMarginMs = 10'000;
// How often a watcher that waits for the program's display looks for it.
constexpr int64_t kDisplayLookMs = 1'000;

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

// The process's start in clock ticks after boot, which tells it from a
// later one with the same pid; 0 when it is gone.
quint64 startTimeOf(qint64 pid) {
  if (pid <= 0) return 0;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray s = stat.readAll();
  // The fields after the name, from the state (the third field) on.
  const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

// Waits for the one watcher lock. One that is still seeing its program
// close (a restart into a later update) lets go within a poll of that.
bool takeWatcherLock(WatcherLock& lock, const TUpdateWatch& watch) {
  plat::Clock& clock = plat::clock();
  for (const int64_t until = clock.nowMs() + watch.handOverMs + kWatcherLockMarginMs;
       !lock.tryLock();) {
    if (clock.nowMs() >= until || (watch.stopRequested && watch.stopRequested())) return false;
    clock.sleepMs(kPollMs);
  }
  return true;
}

// The program's size and digest from one reading, so that a report never
// mixes two files.
struct TFileIdentity {
  qint64 size = 0;
  QByteArray digest;
};

TFileIdentity identify(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&f)) return {f.size(), {}};
  return {f.size(), hash.result().toHex()};
}

void removeTrialMark(const QString& program) {
  QFile::remove(updateTrialPath(program));
  plat::syncFolderOf(program);
}

// A look at the program's display: Qt ends a program whose display is not
// there (it aborts, or exits with a code), and that names the display, not
// the program.
bool displayThere(const TUpdateWatch& watch) {
  return watch.displayThere ? watch.displayThere() : plat::displayReachable();
}

// No trial starts before the program's display answers (a service that
// starts the kiosk before its display manager); false when the watcher is
// asked to end first.
bool awaitDisplay(const TUpdateWatch& watch) {
  while (!displayThere(watch)) {
    if (watch.stopRequested && watch.stopRequested()) return false;
    plat::clock().sleepMs(kDisplayLookMs);
  }
  return true;
}

// One program on trial, started as the watcher's child, and what is known
// about it. Each round listens for a poll's time, then looks at the
// program, its predecessor and its display; an outcome comes once there is
// evidence for one.
class TTrialRun {
 public:
  explicit TTrialRun(const TUpdateWatch& watch)
      : watch_(watch), clock_(plat::clock()), predecessorStart_(startTimeOf(watch.predecessor)) {}
  ~TTrialRun() {
    if (fd_ >= 0) ::close(fd_);
  }
  TTrialRun(const TTrialRun&) = delete;
  TTrialRun& operator=(const TTrialRun&) = delete;

  // False when it could not be started.
  bool start();
  std::optional<TTrialOutcome> round();
  // Why it is put back, once round() said so.
  const QString& failure() const { return failure_; }

 private:
  // Listens up to waitMs for what the program says.
  void hear(int waitMs = kPollMs);
  void endHungPredecessor(int64_t now);
  void lookAtDisplay(int64_t now);
  bool displayWentWithEnd();
  std::optional<TTrialOutcome> judgeEnd(int status);
  std::optional<TTrialOutcome> judgeSilence(int64_t now);
  void kill();

  const TUpdateWatch& watch_;
  plat::Clock& clock_;
  const quint64 predecessorStart_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int64_t startedAt_ = 0;
  int64_t lastHeard_ = -1;  // the last thing the program said; -1: nothing yet
  int64_t quietFrom_ = 0;   // silence counts from here at the earliest
  int64_t shownAt_ = -1;
  int64_t lostAt_ = -1;  // the last look that found the display gone; -1: none
  char said_ = 0;        // the last word on how it closes
  bool silent_ = false;  // nothing more can come
  bool handedOver_ = false;
  int64_t predecessorAskedAt_ = -1;  // when it was asked to end
  int64_t predecessorKilledAt_ = -1;
  QString failure_;
};

bool TTrialRun::start() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fd_ = fds[0];
  if (inheritable(fds[1]) >= 0) pid_ = startWatched(watch_.program, fds[1]);
  ::close(fds[1]);
  startedAt_ = quietFrom_ = clock_.nowMs();
  return pid_ >= 0;
}

void TTrialRun::hear(int waitMs) {
  // A socket closed by the program stays readable; the round still takes
  // its time.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, silent_ ? 0 : 1, waitMs) <= 0) return;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd_, buf, sizeof buf)) != 0) {
    if (n < 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == kTrialShown && shownAt_ < 0) shownAt_ = clock_.nowMs();
      if (c == kTrialClosing || c == kTrialOtherCopy) said_ = c;
      lastHeard_ = clock_.nowMs();
    }
  }
  silent_ = true;  // the program's end of the socket is closed
}

void TTrialRun::endHungPredecessor(int64_t now) {
  if (handedOver_) return;
  if (predecessorStart_ == 0 || startTimeOf(watch_.predecessor) != predecessorStart_ ||
      !running(watch_.predecessor)) {
    handedOver_ = true;
    return;
  }
  // No silence counts while the predecessor may still hold the lock.
  quietFrom_ = now;
  if (now - startedAt_ < watch_.handOverMs) return;
  // Its close took longer than any close may: it hangs, and the shop has a
  // frozen screen until it goes. The start time above made sure that the
  // pid is still the predecessor's.
  if (predecessorAskedAt_ < 0) {
    predecessorAskedAt_ = now;
    ::kill(pid_t(watch_.predecessor), SIGTERM);
    return;
  }
  if (now - predecessorAskedAt_ < watch_.predecessorCloseMs) return;
  if (predecessorKilledAt_ < 0) {
    predecessorKilledAt_ = now;
    ::kill(pid_t(watch_.predecessor), SIGKILL);
    return;
  }
  // Not even killed (not this user's to kill): it holds nothing up now.
  if (now - predecessorKilledAt_ >= kKillWaitMs) handedOver_ = true;
}

void TTrialRun::lookAtDisplay(int64_t now) {
  // Silence counts only while the display is there to show the window.
  if (displayThere(watch_)) return;
  lostAt_ = quietFrom_ = now;
}

// The program's end and its display's loss reach the watcher in either
// order. The display went first when it was seen gone after the program's
// last word, or a moment before it (a word is heard a round late); or it
// goes a moment after the end (a server closes its clients before its
// socket).
bool TTrialRun::displayWentWithEnd() {
  if (lostAt_ >= 0 && lostAt_ + watch_.displayGraceMs >= lastHeard_) return true;
  for (const int64_t until = clock_.nowMs() + watch_.displayGraceMs;;) {
    if (!displayThere(watch_)) return true;
    if (clock_.nowMs() >= until) return false;
    clock_.sleepMs(kPollMs);
  }
}

std::optional<TTrialOutcome> TTrialRun::judgeEnd(int status) {
  // What it said last may have come after this round listened.
  hear(0);
  if (said_ == kTrialClosing || said_ == kTrialOtherCopy || endedFromOutside(status))
    return TTrialOutcome::Interrupted;
  // It may have ended its trial itself just before it ended.
  if (!programOnTrial(watch_.program)) return TTrialOutcome::Kept;
  // Any end, a signal too, with its display's loss names the display: the
  // next start, on a display again, resumes the trial.
  if (displayWentWithEnd()) return TTrialOutcome::Interrupted;
  failure_ = endText(status);
  return TTrialOutcome::PutBack;
}

std::optional<TTrialOutcome> TTrialRun::judgeSilence(int64_t now) {
  // Counted from the start, whether the program ever speaks or not: a build
  // that says nothing ends its trial itself at its home screen, and one
  // that hangs in its start must not leave the kiosk dark.
  if (now - std::max(lastHeard_, quietFrom_) < watch_.silenceMs) return std::nullopt;
  failure_ = shownAt_ < 0
                 ? QStringLiteral("не показала окно за %1 с").arg(watch_.silenceMs / 1000)
                 : QStringLiteral("перестала отвечать на %1 с").arg(watch_.silenceMs / 1000);
  kill();
  return TTrialOutcome::PutBack;
}

void TTrialRun::kill() {
  ::kill(pid_, SIGKILL);
  for (const int64_t until = clock_.nowMs() + kKillWaitMs;
       ::waitpid(pid_, nullptr, WNOHANG) == 0 && clock_.nowMs() < until;)
    clock_.sleepMs(kPollMs / 5);
}

std::optional<TTrialOutcome> TTrialRun::round() {
  hear();
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return judgeEnd(status);
  // The shop's shutdown: the program closes on its own signal, and the
  // trial goes on at the next start.
  if (watch_.stopRequested && watch_.stopRequested()) return TTrialOutcome::Interrupted;
  // A program of a build before the sign ended the trial itself.
  if (!programOnTrial(watch_.program)) return TTrialOutcome::Kept;
  const int64_t now = clock_.nowMs();
  endHungPredecessor(now);
  lookAtDisplay(now);
  if (shownAt_ >= 0 && lastHeard_ - shownAt_ >= watch_.trialMs) {
    removeTrialMark(watch_.program);
    return TTrialOutcome::Kept;
  }
  return judgeSilence(now);
}

// The old program back in place of the one that failed its trial, noted
// among the refused files with the report for the back office. Whatever
// program is in place then is started, for a kiosk must not be left with
// none running; the mark goes with the trial, as nothing else is left to go
// back to.
void putBack(const QString& program, const QString& failure) {
  const QString backup = updateBackupPath(program);
  const TFileIdentity failed = identify(program);
  const TUpdateOffer offer = updateOfferOf(program);
  QString report = QStringLiteral(
                       "Обновление программы (%1 байт, SHA-256 %2) отменено: новая "
                       "программа %3.")
                       .arg(failed.size)
                       .arg(QString::fromLatin1(failed.digest), failure);
  // std::rename replaces the file in place in one step.
  const bool restored =
      QFileInfo::exists(backup) && std::rename(QFile::encodeName(backup).constData(),
                                               QFile::encodeName(program).constData()) == 0;
  report += restored ? QStringLiteral(" Возвращена прежняя программа.")
                     : QStringLiteral(" Не удалось вернуть прежнюю программу из %1.").arg(backup);
  TRefusedUpdates refused(updateRefusedPath(program));
  refused.add(failed.digest, offer);
  refused.setReport(report);
  if (restored) plat::syncFolderOf(program);
  removeTrialMark(program);
  QProcess::startDetached(program, {QLatin1String(kAfterUpdateArgument)});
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

QByteArray fileDigest(const QString& path, const std::function<bool()>& abort) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  while (!f.atEnd()) {
    const QByteArray piece = f.read(1 << 20);
    if (piece.isEmpty() || (abort && abort())) return {};
    hash.addData(piece);
  }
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

bool endOwnUpdateTrial(const QString& program) {
  if (!programOnTrial(program)) return true;
  if (updateWatcherAlive(program)) return false;
  removeTrialMark(program);
  return !programOnTrial(program);
}

int64_t updateTrialLengthMs() {
  bool shorter = false;
  const int64_t trialMs = qEnvironmentVariableIntValue(kTrialLengthVariable, &shorter);
  return shorter && trialMs > 0 ? trialMs : kUpdateTrialMs;
}

TTrialOutcome watchUpdatedProgram(const TUpdateWatch& watch) {
  WatcherLock lock(watch.program);
  if (!takeWatcherLock(lock, watch) || !awaitDisplay(watch)) return TTrialOutcome::Interrupted;
  if (!programOnTrial(watch.program)) {
    // Nothing left to judge: the program only needs starting.
    QProcess::startDetached(watch.program, {QLatin1String(kAfterUpdateArgument)});
    return TTrialOutcome::Kept;
  }
  const QString mark = updateTrialPath(watch.program);
  QFile counted(mark);
  const int starts = counted.open(QIODevice::ReadOnly) ? counted.read(16).trimmed().toInt() : 0;
  if (starts >= kUpdateTrialStarts) {
    putBack(watch.program,
            QStringLiteral("прерывалась %1 раз подряд, не пройдя проверку").arg(starts));
    return TTrialOutcome::PutBack;
  }
  writeNote(mark, QByteArray::number(starts + 1));
  TTrialRun run(watch);
  QString failure = QStringLiteral("не запустилась");
  if (run.start()) {
    std::optional<TTrialOutcome> outcome;
    while (!(outcome = run.round())) {
    }
    if (*outcome != TTrialOutcome::PutBack) return *outcome;
    failure = run.failure();
  }
  putBack(watch.program, failure);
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
  watch.predecessorCloseMs = closeBudget().worstCloseMs();
  watch.trialMs = updateTrialLengthMs();
  // A trial shortened for a test or a demo shortens this wait too.
  watch.displayGraceMs = std::min(kUpdateDisplayGraceMs, watch.trialMs);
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

std::optional<int> resumeUpdateTrial(const QString& program, bool afterUpdate) {
  // A start after an update has its watcher already, perhaps one of an
  // earlier build that holds no watcher lock and gives no socket: a second
  // one would start this program again, and again.
  if (afterUpdate || updateTrialWatched() || !programOnTrial(program) ||
      updateWatcherAlive(program))
    return std::nullopt;
  // The watcher starts this program again, once this start has ended. A
  // backup that does not run (damaged, or its libraries gone) is nothing to
  // go back to, and a watcher that never runs would leave the mark for
  // good: every start handing over to nothing, no update ever asked for.
  // The program in place is all there is.
  const QString backup = updateBackupPath(program);
  const TProgramCheck check = checkProgramRuns(backup, {});
  if (check.runs && QProcess::startDetached(backup, watchArguments(program, ::getpid()))) return 0;
  std::fprintf(
      stderr, "vekta: the previous program %s does not run (%s); the update's trial ends\n",
      qPrintable(backup), qPrintable(check.runs ? QStringLiteral("not started") : check.reason));
  removeTrialMark(program);
  return std::nullopt;
}
