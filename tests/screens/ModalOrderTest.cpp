// Which screen is in front after an identity card was refused, on a virtual
// X display with openbox: the identity-card screen that waits for the next
// card, never the payment-method dialog under it, which takes no taps while
// the screen above it waits. Skipped where Xvfb, openbox or xdotool is not
// installed.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QThread>

#include "tests/support/XSession.h"

namespace {

using testkit::waitFor;
using testkit::XChild;

class IdentityCardWindow : public testkit::XSession {
 protected:
  void SetUp() override {
    XSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program = testProgram("identity-card-window");
    ASSERT_TRUE(QFileInfo::exists(program)) << program.toStdString();
  }

  // The window id after "<what> " in the program's output.
  static QString idAfter(XChild& c, const char* what) {
    const QString prefix = QLatin1String(what) + QLatin1Char(' ');
    return c.lineStartingWith(prefix, 15000).mid(prefix.size());
  }

  QString program;
};

// The customer scans a card that is refused, the message closes, and the
// identity-card screen is in front and takes the next tap: its close button.
TEST_F(IdentityCardWindow, TheRefusedCardsScreenIsInFrontAfterTheMessage) {
  const struct {
    const char* name;
    QStringList args;
  } cases[] = {
      {"the kiosk's stacking alone", {}},
      {"with bring-to-front on", {QStringLiteral("--front")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XChild kiosk;
    ASSERT_TRUE(kiosk.p.start(program, c.args, testkit::ChildProcess::Output::Capture, env));
    const QString method = idAfter(kiosk, "method");
    const QString identity = idAfter(kiosk, "identity");
    ASSERT_FALSE(identity.isEmpty()) << "the identity-card screen never had the focus";
    ASSERT_TRUE(waitFor([&] { return activeWindow() == identity; }, 5000));

    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("999")}).has_value());
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}).has_value());
    const QString message = idAfter(kiosk, "message");
    ASSERT_FALSE(message.isEmpty()) << "no refusal shown";
    ASSERT_TRUE(waitFor([&] { return activeWindow() == message; }, 5000));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}).has_value());

    // The message is gone; what the window manager gives the focus to next
    // settles within a moment.
    ASSERT_TRUE(waitFor([&] { return activeWindow() != message; }, 5000));
    QThread::msleep(1000);
    EXPECT_EQ(activeWindow(), identity) << "the payment-method dialog is " << method.toStdString();

    // The close button at the screen's top right answers a tap.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), identity,
                         QStringLiteral("1000"), QStringLiteral("30"), QStringLiteral("click"),
                         QStringLiteral("1")})
                    .has_value());
    EXPECT_FALSE(kiosk.lineStartingWith(QStringLiteral("identity closed"), 5000).isEmpty())
        << "the identity-card screen took no tap";
  }
}

}  // namespace
