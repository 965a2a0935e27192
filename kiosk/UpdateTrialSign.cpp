#include "kiosk/UpdateTrialSign.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<int> g_sign{-1};

}  // namespace

void takeUpdateTrialSign() {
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
}

bool updateTrialWatched() {
  return g_sign.load() >= 0;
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

TUpdateTrialSign::TUpdateTrialSign(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
  if (!updateTrialWatched()) return;
  sendUpdateTrialSign(kTrialShown);
  timer_->setInterval(kTrialAnswerMs);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (!updateTrialWatched()) {
      timer_->stop();
      return;
    }
    sendUpdateTrialSign(kTrialAnswering);
  });
  timer_->start();
}
