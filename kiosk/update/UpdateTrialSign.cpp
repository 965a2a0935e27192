#include "kiosk/update/UpdateTrialSign.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "kiosk/update/UpdateWatch.h"
#include "platform/Clock.h"

namespace {

std::atomic<int> g_sign{-1};
std::atomic<bool> g_taken{false};
std::atomic<bool> g_forTrial{false};

// Ends the trial this program was started for, once.
void endTrialStartedFor(const QString& program) {
  if (g_forTrial && endOwnUpdateTrial(program)) g_forTrial = false;
}

}  // namespace

void takeUpdateTrialSign(const QString& program, bool afterUpdate) {
  g_forTrial = afterUpdate && programOnTrial(program);
  const QByteArray text = qgetenv(kTrialSignVariable);
  ::unsetenv(kTrialSignVariable);
  bool ok = false;
  const int fd = text.toInt(&ok);
  if (!ok || fd < 0) return;
  // It must be a socket handed to this program: an inherited number that
  // names something else is left alone.
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_sign = fd;
  g_taken = true;
  // The first word, at once: the watcher puts back a program that says
  // nothing within its silence, whatever the build.
  sendUpdateTrialSign(kTrialTaken);
}

bool updateTrialWatched() {
  return g_sign.load() >= 0;
}

bool updateTrialSignTaken() {
  return g_taken.load();
}

void sendUpdateTrialSign(char sign) {
  const int fd = g_sign.load();
  if (fd < 0) return;
  const ssize_t n = ::send(fd, &sign, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A full socket only means the watcher is behind; anything else means it
  // is gone, and the trial with it.
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    int expected = fd;
    if (g_sign.compare_exchange_strong(expected, -1)) ::close(fd);
  }
}

void updateTrialOver() {
  g_forTrial = false;
}

void updateTrialHomeScreenShown(const QString& program) {
  if (!updateTrialSignTaken()) endTrialStartedFor(program);
}

TUpdateTrialSign::TUpdateTrialSign(QObject* parent, QString program)
    : QObject(parent), timer_(new QTimer(this)), program_(std::move(program)) {
  if (!updateTrialSignTaken()) return;
  sendUpdateTrialSign(kTrialShown);
  answeringSince_ = lastAnswer_ = plat::clock().nowMs();
  timer_->setInterval(kTrialAnswerMs);
  connect(timer_, &QTimer::timeout, this, &TUpdateTrialSign::answer);
  timer_->start();
}

void TUpdateTrialSign::answer() {
  // Once the watcher is gone, and with it the judge, the program keeps its
  // own count of the trial. A loop that stood still as long as the watcher's
  // silence starts it again.
  const int64_t now = plat::clock().nowMs();
  if (now - lastAnswer_ >= kUpdateSilenceMs) answeringSince_ = now;
  lastAnswer_ = now;
  if (updateTrialWatched()) {
    sendUpdateTrialSign(kTrialAnswering);
    return;
  }
  if (now - answeringSince_ < updateTrialLengthMs()) return;
  timer_->stop();
  endTrialStartedFor(program_);
}
