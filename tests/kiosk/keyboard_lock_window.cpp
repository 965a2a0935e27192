// keyboard-lock-window: a window on an X display, for the tests of the
// keyboard lock and of bring-to-front against a real window manager.
//   --lock    the kiosk's keyboard lock is on;
//   --modal   a modal screen, as the kiosk's screens are, covers the window;
//   --front   the kiosk's bring-to-front runs every 250 ms;
//   --prompt  the window in front is the service password prompt, with its
//             keypad;
//   --osk     the on-screen keyboard is asked for first.
// It prints "ready <window id>" once the window in front (the modal screen or
// the prompt when there is one) has the focus and, locked, the grab;
// "Alt+Tab" whenever Tab with Alt reaches it; and "tap <name>" when a button
// of the window ("window") or of the modal screen ("modal") is pressed.

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <memory>

#include "kiosk/BackgroundThreads.h"
#include "kiosk/Common.h"
#include "kiosk/KeyboardLock.h"
#include "kiosk/ServicePassword.h"

namespace {

// Installed after the lock, so it sees the keys before the lock drops them.
class KeyWatch : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && watched->isWindowType()) {
      const auto* k = static_cast<QKeyEvent*>(event);
      if (k->key() == Qt::Key_Tab && k->modifiers().testFlag(Qt::AltModifier)) {
        std::printf("Alt+Tab\n");
        std::fflush(stdout);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// A button that fills its window and tells when it is pressed.
void addTapButton(QWidget* w, const char* name) {
  auto* layout = new QVBoxLayout(w);
  auto* b = new QPushButton(QString::fromLatin1(name), w);
  b->setMinimumSize(200, 150);
  layout->addWidget(b);
  QObject::connect(b, &QPushButton::pressed, [name] {
    std::printf("tap %s\n", name);
    std::fflush(stdout);
  });
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const bool lock = args.contains(QStringLiteral("--lock"));
  QWidget window;
  window.setWindowTitle(lock ? QStringLiteral("kiosk") : QStringLiteral("other"));
  addTapButton(&window, "window");
  window.resize(400, 300);
  window.show();

  QDialog modal(&window);
  if (args.contains(QStringLiteral("--modal"))) {
    modal.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    addTapButton(&modal, "modal");
    modal.setGeometry(window.geometry());
    modal.open();
  }
  QWidget* front = modal.isVisible() ? static_cast<QWidget*>(&modal) : &window;

  if (lock) Hook(true);
  KeyWatch watch;
  app.installEventFilter(&watch);
  if (args.contains(QStringLiteral("--osk"))) ShowOnScreenKeyboard();
  std::unique_ptr<TfmServicePassword> prompt;
  if (args.contains(QStringLiteral("--prompt"))) {
    prompt = std::make_unique<TfmServicePassword>(QStringLiteral("5817"), true);
    prompt->show();
    front = prompt.get();
  }

  QTimer bringToFront;
  bringToFront.setInterval(250);
  QObject::connect(&bringToFront, &QTimer::timeout, [] { tmBringToFrontTimer(); });
  if (args.contains(QStringLiteral("--front"))) bringToFront.start();

  QTimer ready;
  ready.setInterval(20);
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (QGuiApplication::focusWindow() != front->windowHandle()) return;
    if (lock && !keyboardLockGrabbed()) return;
    ready.stop();
    std::printf("ready %llu\n", static_cast<unsigned long long>(front->winId()));
    std::fflush(stdout);
  });
  ready.start();
  return QApplication::exec();
}
