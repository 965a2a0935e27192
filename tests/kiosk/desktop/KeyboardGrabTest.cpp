// The keyboard lock and bring-to-front against a real window manager: on a
// virtual X display with openbox and its stock bindings, what the window
// manager's key and mouse bindings do to the kiosk's window, with the lock
// on and off. Skipped where Xvfb, openbox or xdotool is not installed.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QFileInfo>
#include <QThread>
#include <cstdlib>

#include "tests/support/XSession.h"

namespace {

using testkit::waitFor;
using testkit::XChild;

// Another X client that holds an active grab of the pointer until it lets
// go, as a window manager does in the middle of a drag or a menu.
class PointerHolder {
 public:
  explicit PointerHolder(const QString& display)
      : c_(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {}
  ~PointerHolder() { xcb_disconnect(c_); }
  PointerHolder(const PointerHolder&) = delete;
  PointerHolder& operator=(const PointerHolder&) = delete;

  bool grab() {
    if (xcb_connection_has_error(c_)) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const auto cookie =
        xcb_grab_pointer(c_, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    xcb_grab_pointer_reply_t* r = xcb_grab_pointer_reply(c_, cookie, nullptr);
    const bool held = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return held;
  }

  void letGo() {
    xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    // A round trip, so the server has let go before the test goes on.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

class LockWindow : public testkit::XSession {
 protected:
  void SetUp() override {
    XSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window = testProgram("keyboard-lock-window");
    ASSERT_TRUE(QFileInfo::exists(window)) << window.toStdString();
  }

  // Starts a window; the id of its window in front once that has the focus,
  // empty when it never did.
  QString openWindow(XChild& child, const QStringList& args) {
    if (!child.p.start(window, args, testkit::ChildProcess::Output::Capture, env)) return QString();
    const QString line = child.lineStartingWith(QStringLiteral("ready "), 15000);
    return line.mid(6);
  }

  // Alt + wheel down with the pointer over the window, which openbox takes
  // for "the next desktop" unless another client holds the pointer.
  void altWheelDownOver(const QString& id) {
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), id,
                         QStringLiteral("100"), QStringLiteral("100")})
                    .has_value());
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt"), QStringLiteral("click"),
                         QStringLiteral("5"), QStringLiteral("keyup"), QStringLiteral("alt")})
                    .has_value());
  }

  QString window;
};

TEST_F(LockWindow, AltTabLeavesTheKioskOnlyWithoutTheLock) {
  XChild other;
  const QString otherId = openWindow(other, {});
  ASSERT_FALSE(otherId.isEmpty());

  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "lock on" : "lock off");
    XChild kiosk;
    const QString kioskId =
        openWindow(kiosk, lock ? QStringList{QStringLiteral("--lock")} : QStringList());
    ASSERT_FALSE(kioskId.isEmpty()) << "the kiosk window never had the focus";
    ASSERT_TRUE(waitFor([&] { return activeWindow() == kioskId; }, 5000));

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("alt+Tab")}).has_value());
    if (lock) {
      // The combination came to the kiosk, not to the window manager, and
      // the kiosk stays in front.
      EXPECT_FALSE(kiosk.lineStartingWith(QStringLiteral("Alt+Tab"), 5000).isEmpty());
      QThread::msleep(300);
      EXPECT_EQ(activeWindow(), kioskId);
    } else {
      // A loaded machine's window manager may take seconds to switch.
      EXPECT_TRUE(waitFor([&] { return activeWindow() == otherId; }, 20000))
          << "the window manager did not switch; active: " << activeWindow().toStdString();
    }
  }
}

// openbox switches to the next desktop on Alt + wheel down, over a window as
// over the desktop. The lock holds the pointer too, so the binding never
// fires, while a tap still reaches the kiosk's modal screen.
TEST_F(LockWindow, AltWheelLeavesTheKioskOnlyWithoutTheLock) {
  for (bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "lock on" : "lock off");
    ASSERT_TRUE(xdotool({QStringLiteral("set_desktop"), QStringLiteral("0")}).has_value());
    ASSERT_TRUE(waitFor([&] { return desktop() == 0; }, 5000));
    XChild kiosk;
    QStringList args{QStringLiteral("--modal")};
    if (lock) args << QStringLiteral("--lock");
    const QString kioskId = openWindow(kiosk, args);
    ASSERT_FALSE(kioskId.isEmpty()) << "the kiosk window never had the focus";
    ASSERT_NO_FATAL_FAILURE(altWheelDownOver(kioskId));
    if (lock) {
      QThread::msleep(500);
      EXPECT_EQ(desktop(), 0);
      EXPECT_EQ(activeWindow(), kioskId);
      ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}).has_value());
      EXPECT_FALSE(kiosk.lineStartingWith(QStringLiteral("tap modal"), 5000).isEmpty())
          << "a tap did not reach the kiosk's modal screen";
    } else {
      EXPECT_TRUE(waitFor([&] { return desktop() == 1; }, 5000))
          << "the window manager did not switch; desktop: " << desktop().value_or(-1);
    }
  }
}

// The lock takes its grab while another client holds the pointer. The
// server refuses the pointer's grab, so the lock does not count it as held
// and tries again until the other lets go; from then on it holds the
// pointer, and openbox's Alt + wheel does nothing.
TEST_F(LockWindow, ThePointerIsHeldOnlyOnceAnotherClientLetsGo) {
  ASSERT_TRUE(xdotool({QStringLiteral("set_desktop"), QStringLiteral("0")}).has_value());
  PointerHolder other(env.value(QStringLiteral("DISPLAY")));
  ASSERT_TRUE(other.grab()) << "the other client could not take the pointer";

  XChild kiosk;
  ASSERT_TRUE(kiosk.p.start(window, {QStringLiteral("--modal"), QStringLiteral("--lock")},
                            testkit::ChildProcess::Output::Capture, env));
  const QString first = kiosk.lineStartingWith(QString(), 15000);
  ASSERT_TRUE(first.startsWith(QStringLiteral("not held ")))
      << "the lock counted the pointer as held: " << first.toStdString();
  const QString kioskId = first.mid(9);
  // Several of the lock's tries later it still holds nothing.
  EXPECT_TRUE(kiosk.lineStartingWith(QStringLiteral("ready "), 1000).isEmpty())
      << "the lock took the pointer while the other client held it";

  other.letGo();
  EXPECT_EQ(kiosk.lineStartingWith(QStringLiteral("ready "), 5000),
            QStringLiteral("ready ") + kioskId)
      << "the lock did not take the pointer once the other let go";
  ASSERT_NO_FATAL_FAILURE(altWheelDownOver(kioskId));
  QThread::msleep(500);
  EXPECT_EQ(desktop(), 0);
  EXPECT_EQ(activeWindow(), kioskId);
}

// A drop-down list on the locked screen takes the keyboard and the pointer
// for itself while it is open and lets both go when it closes. Taps reach
// the list, and once it has closed the lock holds both again: openbox's
// bindings of the wheel and of the keys do nothing.
TEST_F(LockWindow, ADropDownListTakesTapsAndTheLockHoldsAgainAfterIt) {
  ASSERT_TRUE(xdotool({QStringLiteral("set_desktop"), QStringLiteral("0")}).has_value());
  XChild kiosk;
  const QString kioskId = openWindow(
      kiosk, {QStringLiteral("--modal"), QStringLiteral("--lock"), QStringLiteral("--list")});
  ASSERT_FALSE(kioskId.isEmpty()) << "the kiosk never held the keyboard in front";
  const QStringList centre = kiosk.lineStartingWith(QStringLiteral("list "), 5000).split(u' ');
  ASSERT_EQ(centre.size(), 3);

  // The first tap opens the list over itself, with the chosen item under the
  // finger; the next chooses that item. Qt ignores a release on the list
  // for a double-click's interval after it opens, and a busy machine may run
  // that timer late: a tap it ignored leaves the list open for the next.
  auto tap = [&] {
    return xdotool({QStringLiteral("mousemove"), centre[1], centre[2], QStringLiteral("click"),
                    QStringLiteral("1")})
        .has_value();
  };
  ASSERT_TRUE(tap());
  ASSERT_EQ(kiosk.lineStartingWith(QStringLiteral("opened list"), 5000), QStringLiteral("opened list"));
  QString chosen;
  for (int attempt = 0; attempt < 5 && chosen.isEmpty(); ++attempt) {
    QThread::msleep(500);
    ASSERT_TRUE(tap());
    chosen = kiosk.lineStartingWith(QStringLiteral("chose "), 2000);
  }
  EXPECT_EQ(chosen, QStringLiteral("chose one"));

  ASSERT_NO_FATAL_FAILURE(altWheelDownOver(kioskId));
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+Right")}).has_value());
  QThread::msleep(500);
  EXPECT_EQ(desktop(), 0);
  EXPECT_EQ(activeWindow(), kioskId);
}

// A desktop switch that did happen (the lock standing aside for another
// program): bring-to-front shows the kiosk's desktop again, as raising and
// activating a window on a desktop not shown does nothing under openbox.
TEST_F(LockWindow, BringToFrontShowsTheKiosksDesktopAgain) {
  XChild kiosk;
  const QString kioskId = openWindow(kiosk, {QStringLiteral("--modal"), QStringLiteral("--front")});
  ASSERT_FALSE(kioskId.isEmpty()) << "the kiosk window never had the focus";
  ASSERT_EQ(desktop(), 0);

  ASSERT_TRUE(xdotool({QStringLiteral("set_desktop"), QStringLiteral("1")}).has_value());
  EXPECT_TRUE(waitFor([&] { return desktop() == 0 && activeWindow() == kioskId; }, 5000))
      << "desktop " << desktop().value_or(-1) << ", active " << activeWindow().toStdString();
}

// With the service password prompt in front, or after an on-screen keyboard
// that never started, the lock holds the keyboard: openbox's bindings that
// switch desktops, send the window to another one or show the desktop do
// nothing, and the kiosk stays in front.
TEST_F(LockWindow, TheLockHoldsWithThePromptUp) {
  env.insert(QStringLiteral("VEKTA_OSK_COMMAND"), QStringLiteral("/nonexistent/keyboard"));
  for (const char* mode : {"--prompt", "--osk"}) {
    SCOPED_TRACE(mode);
    XChild kiosk;
    const QString id = openWindow(kiosk, {QStringLiteral("--lock"), QLatin1String(mode)});
    ASSERT_FALSE(id.isEmpty()) << "the kiosk never held the keyboard in front";
    const std::optional<QString> desktop = xdotool({QStringLiteral("get_desktop")});
    ASSERT_TRUE(desktop.has_value());
    for (const char* keys : {"ctrl+alt+Right", "super+F2", "super+d", "shift+alt+Right"}) {
      SCOPED_TRACE(keys);
      ASSERT_TRUE(xdotool({QStringLiteral("key"), QLatin1String(keys)}).has_value());
      QThread::msleep(300);
      EXPECT_EQ(xdotool({QStringLiteral("get_desktop")}), desktop);
      EXPECT_EQ(xdotool({QStringLiteral("get_desktop_for_window"), id}), desktop);
      EXPECT_EQ(activeWindow(), id);
    }
  }
}

}  // namespace
