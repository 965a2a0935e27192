// keyboard-lock-window: a window on an X display, for the tests of the
// keyboard lock and of bring-to-front against a real window manager.
//   --lock    the kiosk's keyboard lock is on;
//   --modal   a modal screen, as the kiosk's screens are, covers the window;
//   --list    the modal screen holds a drop-down list as well;
//   --front   the kiosk's bring-to-front runs every 250 ms;
//   --prompt  the window in front is the service password prompt, with its
//             keypad;
//   --osk     the on-screen keyboard is asked for first.
// It prints "ready <window id>" once the window in front (the modal screen or
// the prompt when there is one) has the focus and, locked, the grab;
// "not held <window id>" once, when that window has the focus but the lock
// could not take its grab;
// "Alt+Tab" whenever Tab with Alt reaches it; "tap <name>" when a button
// of the window ("window") or of the modal screen ("modal") is pressed;
// with the list, "list <x> <y>" (its centre on the screen) after "ready",
// "opened list" when the list opens, and "chose <item>" when an item of it
// is chosen.

#include <QApplication>
#include <QComboBox>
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

#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/widgets/Common.h"
#include "kiosk/desktop/KeyboardLock.h"
#include "kiosk/forms/ServicePassword.h"

namespace {

// Installed after the lock, so it sees the keys before the lock drops them.
class KeyWatch : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The list is open for a tap once the server shows its window.
    if (event->type() == QEvent::Expose && watched->isWindowType()) {
      auto* w = static_cast<QWindow*>(watched);
      if (w->type() == Qt::Popup && w->isExposed()) {
        std::printf("opened list\n");
        std::fflush(stdout);
      }
    }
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
  QComboBox* list = nullptr;
  if (args.contains(QStringLiteral("--modal"))) {
    modal.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    addTapButton(&modal, "modal");
    if (args.contains(QStringLiteral("--list"))) {
      list = new QComboBox(&modal);
      list->addItems({QStringLiteral("one"), QStringLiteral("two")});
      modal.layout()->addWidget(list);
      QObject::connect(list, &QComboBox::textActivated, [](const QString& item) {
        std::printf("chose %s\n", qPrintable(item));
        std::fflush(stdout);
      });
    }
    modal.setGeometry(window.geometry());
    modal.open();
  }
  QWidget* front = modal.isVisible() ? static_cast<QWidget*>(&modal) : &window;

  if (lock) Hook(true);
  KeyWatch watch;
  app.installEventFilter(&watch);
  if (args.contains(QStringLiteral("--osk"))) ShowOnScreenKeyboard();
  // The prompt opens over a window that has the focus (and, locked, the
  // grab), as the kiosk's opens on a tap: shown with the window, it may lose
  // the window manager's focus to it.
  std::unique_ptr<TfmServicePassword> prompt;
  QTimer promptWait;
  if (args.contains(QStringLiteral("--prompt"))) {
    prompt = std::make_unique<TfmServicePassword>(QStringLiteral("5817"), true);
    front = prompt.get();
    promptWait.setInterval(20);
    QObject::connect(&promptWait, &QTimer::timeout, [&] {
      if (QGuiApplication::focusWindow() != window.windowHandle()) return;
      if (lock && !keyboardLockGrabbed()) return;
      promptWait.stop();
      prompt->show();
    });
    promptWait.start();
  }

  QTimer bringToFront;
  bringToFront.setInterval(250);
  QObject::connect(&bringToFront, &QTimer::timeout, [] { tmBringToFrontTimer(); });
  if (args.contains(QStringLiteral("--front"))) bringToFront.start();

  QTimer ready;
  ready.setInterval(20);
  bool toldNotHeld = false;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (QGuiApplication::focusWindow() != front->windowHandle()) return;
    if (lock && !keyboardLockGrabbed()) {
      if (!toldNotHeld) {
        toldNotHeld = true;
        std::printf("not held %llu\n", static_cast<unsigned long long>(front->winId()));
        std::fflush(stdout);
      }
      return;
    }
    ready.stop();
    std::printf("ready %llu\n", static_cast<unsigned long long>(front->winId()));
    if (list) {
      const QPoint centre = list->mapToGlobal(list->rect().center());
      std::printf("list %d %d\n", centre.x(), centre.y());
    }
    std::fflush(stdout);
  });
  ready.start();
  return QApplication::exec();
}
