// The keyboard lock and bring-to-front against a real window manager: on a
// virtual X display with openbox and its stock bindings, what the window
// manager's key and mouse bindings do to the kiosk's window, with the lock
// on and off. Skipped where Xvfb, openbox or xdotool is not installed.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QThread>

#include "tests/support/XSession.h"

namespace {

using testkit::waitFor;
using testkit::XChild;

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
      EXPECT_TRUE(waitFor([&] { return activeWindow() == otherId; }, 5000))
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
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), kioskId,
                         QStringLiteral("100"), QStringLiteral("100")})
                    .has_value());

    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt"), QStringLiteral("click"),
                         QStringLiteral("5"), QStringLiteral("keyup"), QStringLiteral("alt")})
                    .has_value());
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
