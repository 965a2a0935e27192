#include "kiosk/desktop/KeyboardLock.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

bool keyboardLockSwallows(int key, Qt::KeyboardModifiers modifiers) {
  const bool alt = modifiers.testFlag(Qt::AltModifier);
  const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
  switch (key) {
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:  // Tab with Shift held
      return alt;
    case Qt::Key_Escape:
      return alt || ctrl;
    case Qt::Key_F4:
      return alt;
    default:
      return false;
  }
}

namespace {

// A grab that failed (the window manager holding the keyboard for a moment,
// a window not yet mapped) is tried again this often.
constexpr int kGrabRetryMs = 200;

// Why the grab stands aside; kept while no lock is installed, so a lock
// installed later respects them.
bool oskShown = false;
enum class ProgramAway { none, starting, inFront };
ProgramAway programAway = ProgramAway::none;

class TKeyboardLock : public QObject {
 public:
  TKeyboardLock() {
    // Only an X server lets a client grab the keyboard; elsewhere the filter
    // is all there is.
    grabbing_ = QGuiApplication::platformName() == QLatin1String("xcb");
    retry_.setInterval(kGrabRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] { update(); });
    programWait_.setSingleShot(true);
    programWait_.setInterval(kProgramWaitMs);
    connect(&programWait_, &QTimer::timeout, this, [this] {
      programAway = ProgramAway::none;
      update();
    });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      connect(app, &QGuiApplication::focusWindowChanged, this,
              [this](QWindow* w) { focusChanged(w); });
  }

  ~TKeyboardLock() override { release(); }

  bool grabbed() const { return held_ && grabbed_; }

  // Takes the grab for the window in front, moves it when another window
  // came in front, or lets it go when nothing of the kiosk is in front or
  // something asked it to stand aside.
  void update() {
    if (!grabbing_) return;
    QWindow* want = wanted();
    if (!want) {
      release();
    } else if (want != grabbed_.data() || !held_) {
      // A grab this client holds moves to the new window with the new grab,
      // so no key slips through between the two.
      grabbed_ = want;
      mayHold_ = true;
      held_ = want->setKeyboardGrabEnabled(true);
      held_ = grabPointer(want) && held_;
    }
    if (want && !held_) {
      if (!retry_.isActive()) retry_.start();
    } else {
      retry_.stop();
    }
  }

  void programStarting() {
    programAway = ProgramAway::starting;
    programWait_.start();
    update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      // Shortcuts are matched before the key press is delivered.
      case QEvent::ShortcutOverride: {
        const auto* k = static_cast<QKeyEvent*>(event);
        if (keyboardLockSwallows(k->key(), k->modifiers())) return true;
        break;
      }
      case QEvent::Hide: {
        // A drop-down list grabs the keyboard for itself while open and lets
        // the whole grab go when it closes: take it back.
        auto* w = qobject_cast<QWidget*>(watched);
        if (grabbing_ && w && w->windowType() == Qt::Popup) {
          held_ = false;  // the pointer's grab went with it
          QTimer::singleShot(0, this, [this] { update(); });
        }
        break;
      }
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // The window manager binds the pointer as well (openbox switches desktops
  // on Alt + wheel, moves and lowers windows on Alt + a button): while the
  // kiosk holds the pointer, none of these fire. Taps and clicks still come
  // to the kiosk, as the window in front is the one that holds it. A grab
  // the server refuses is tried again, as the keyboard's is.
  //
  // Qt reports its own pointer grab as taken whatever the server answered,
  // so a grab that another client held at that moment (the window manager in
  // a drag or a menu) counted as the kiosk's and was never tried again; once
  // the other let go, the window manager's bindings fired. So the grab is
  // asked of the server here and its answer read: "already grabbed" and
  // "frozen" are not held. Input over any of the kiosk's windows still goes
  // to the window under the pointer, a drop-down list's among them.
  static bool grabPointer(QWindow* w) {
    xcb_connection_t* c = x11Connection();
    if (!c) return false;
    const auto cookie = xcb_grab_pointer(
        c, 1, xcb_window_t(w->winId()),
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW |
            XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_POINTER_MOTION,
        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    xcb_grab_pointer_reply_t* r = xcb_grab_pointer_reply(c, cookie, nullptr);
    const bool held = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return held;
  }

  static void ungrabPointer() {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  static xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
  }

  QWindow* wanted() const {
    if (oskShown || programAway != ProgramAway::none) return nullptr;
    QWindow* focus = QGuiApplication::focusWindow();
    if (!focus) return nullptr;
    // The grab goes to the modal screen on top, the one window that takes
    // input. Under a window manager the X server reports the focus on a
    // screen under it as well while a grab moves; a grab that followed those
    // reports swung between the two screens without end, and a tap landed
    // on whichever held the pointer at that moment.
    QWindow* modal = QGuiApplication::modalWindow();
    return modal ? modal : focus;
  }

  void focusChanged(QWindow* w) {
    if (!w && programAway == ProgramAway::starting) {
      // The program took the focus; the kiosk grabs again when it gets it back.
      programAway = ProgramAway::inFront;
    } else if (w && programAway == ProgramAway::inFront) {
      programAway = ProgramAway::none;
      programWait_.stop();
    }
    update();
  }

  void release() {
    // The ungrab is the whole client's, so any window of the kiosk lets go
    // of a grab that a failed move may have left on the previous one.
    if (mayHold_) {
      QWindow* any = grabbed_ ? grabbed_.data() : QGuiApplication::focusWindow();
      if (!any) {
        const auto windows = QGuiApplication::topLevelWindows();
        for (QWindow* w : windows)
          if (w->handle()) any = w;
      }
      if (any) any->setKeyboardGrabEnabled(false);
      ungrabPointer();
    }
    grabbed_ = nullptr;
    held_ = false;
    mayHold_ = false;
  }

  bool grabbing_ = false;
  QPointer<QWindow> grabbed_;
  bool held_ = false;     // the last grab for grabbed_ succeeded
  bool mayHold_ = false;  // some grab was taken since the last release
  QTimer retry_;
  QTimer programWait_;
};

QPointer<TKeyboardLock> lock;

}  // namespace

bool Hook(bool install) {
  auto* app = QCoreApplication::instance();
  if (install) {
    if (!lock && app) {
      lock = new TKeyboardLock;
      lock->setParent(app);
      app->installEventFilter(lock);
      lock->update();
    }
  } else if (lock) {
    if (app) app->removeEventFilter(lock);
    delete lock.data();
  }
  return !lock.isNull();
}

bool keyboardLockInstalled() {
  return !lock.isNull();
}

bool keyboardLockGrabbed() {
  return lock && lock->grabbed();
}

void keyboardGrabForOnScreenKeyboard(bool shown) {
  oskShown = shown;
  if (lock) lock->update();
}

void releaseKeyboardGrabForProgram() {
  if (lock) lock->programStarting();
}
