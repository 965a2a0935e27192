#include "kiosk/desktop/OnScreenKeyboard.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <csignal>

#include "kiosk/desktop/KeyboardLock.h"

namespace {

// The keyboard runs in a process group of its own, so that whatever it opens
// in turn (its preferences, and what those launch) ends with it.
void signalGroup(qint64 pid, int sig) {
  if (pid > 0) ::kill(-pid_t(pid), sig);
}

}  // namespace

TOnScreenKeyboard& TOnScreenKeyboard::instance() {
  static QPointer<TOnScreenKeyboard> keyboard;
  if (!keyboard) keyboard = new TOnScreenKeyboard(QCoreApplication::instance());
  return *keyboard;
}

TOnScreenKeyboard::TOnScreenKeyboard(QObject* parent)
    : QObject(parent), pendingStop_(new QTimer(this)), killTimer_(new QTimer(this)) {
  pendingStop_->setSingleShot(true);
  pendingStop_->setInterval(0);
  connect(pendingStop_, &QTimer::timeout, this, [this] { stop(); });
  killTimer_->setSingleShot(true);
  killTimer_->setInterval(kEndWaitMs);
  connect(killTimer_, &QTimer::timeout, this, [this] {
    signalGroup(group_, SIGKILL);
    if (process_) process_->kill();
  });
}

TOnScreenKeyboard::~TOnScreenKeyboard() {
  if (!process_) return;
  // The program ends with the kiosk: a keyboard left behind would stand over
  // whatever the screen shows next.
  process_->disconnect(this);
  signalGroup(group_, SIGTERM);
  if (!process_->waitForFinished(kEndWaitMs)) {
    signalGroup(group_, SIGKILL);
    process_->kill();
    process_->waitForFinished(kEndWaitMs);
  }
  keyboardGrabForOnScreenKeyboard(false);
}

bool TOnScreenKeyboard::running() const {
  return process_ != nullptr;
}

bool TOnScreenKeyboard::show(const QString& program, const QStringList& args) {
  pendingStop_->stop();
  if (process_) {
    // Asked to end already: it goes, and a new copy comes.
    if (!killTimer_->isActive()) return true;
    process_->disconnect(this);
    signalGroup(group_, SIGKILL);
    process_->kill();
    process_->waitForFinished(kEndWaitMs);
    process_->deleteLater();
    process_ = nullptr;
    killTimer_->stop();
  }
  auto* p = new QProcess(this);
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setStandardErrorFile(QProcess::nullDevice());
  p->setChildProcessModifier([] { ::setpgid(0, 0); });
  p->start(program, args);
  if (!p->waitForStarted()) {
    delete p;
    return false;
  }
  process_ = p;
  group_ = p->processId();
  connect(p, &QProcess::finished, this, [this] { ended(); });
  // Only now is there a keyboard that types through the X server.
  keyboardGrabForOnScreenKeyboard(true);
  return true;
}

void TOnScreenKeyboard::hide() {
  if (process_) pendingStop_->start();
}

void TOnScreenKeyboard::stop() {
  if (!process_ || killTimer_->isActive()) return;
  signalGroup(group_, SIGTERM);
  process_->terminate();
  killTimer_->start();
  // The keyboard is on its way out: the kiosk takes the keyboard back now.
  keyboardGrabForOnScreenKeyboard(false);
}

void TOnScreenKeyboard::ended() {
  killTimer_->stop();
  // What the keyboard opened does not outlive it.
  signalGroup(group_, SIGTERM);
  group_ = 0;
  if (process_) process_->deleteLater();
  process_ = nullptr;
  keyboardGrabForOnScreenKeyboard(false);
}
