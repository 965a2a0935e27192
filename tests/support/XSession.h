#pragma once
// A virtual X display with openbox and its stock bindings, as a kiosk
// session runs it, for tests of what the window manager does to the kiosk's
// windows. Programs under test are started on it and driven with xdotool.
// Skipped where Xvfb, openbox or xdotool is not installed.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <optional>

#include "tests/support/ChildProcess.h"

namespace testkit {

inline bool waitFor(const std::function<bool()>& pred, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.hasExpired(limitMs)) return false;
    QThread::msleep(20);
  }
  return true;
}

// A child process that ends with the test: SIGTERM first, so that the X
// server removes its display's files.
struct XChild {
  ChildProcess p;
  ~XChild() { p.stop(3000); }
  // The next line of its output that starts with prefix; empty after limitMs.
  QString lineStartingWith(const QString& prefix, int limitMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      const int left = limitMs - int(t.elapsed());
      if (left <= 0) return QString();
      const QByteArray raw = p.readLine(left);
      if (raw.isEmpty()) return QString();
      const QString line = QString::fromUtf8(raw).trimmed();
      if (line.startsWith(prefix)) return line;
    }
  }
};

class XSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool"})
      if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
        GTEST_SKIP() << tool << " is not installed";

    // The server picks a free display itself and tells it on descriptor 3.
    ASSERT_TRUE(
        xvfb.p.start(QStringLiteral("sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp "
                                     "3>&1 1>/dev/null 2>/dev/null")},
                     ChildProcess::Output::Capture));
    const QString display = xvfb.lineStartingWith(QString(), 10000);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb told no display";

    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // openbox's own defaults, not a user's configuration.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

    // The desktop number is there once the window manager runs. On a loaded
    // machine openbox has been seen to end at once, finding no display that
    // Xvfb had just announced; it is started again then.
    bool wmUp = false;
    for (int attempt = 0; attempt < 3 && !wmUp; ++attempt) {
      if (attempt > 0) QThread::msleep(500);
      ASSERT_TRUE(wm.p.start(QStringLiteral("openbox"), {}, ChildProcess::Output::Inherit, env));
      waitFor(
          [&] {
            wmUp = desktop().has_value();
            return wmUp || !wm.p.running();
          },
          10000);
    }
    ASSERT_TRUE(wmUp) << "openbox did not come up";
  }

  // A program of the build, found beside the tests.
  static QString testProgram(const char* name) {
    return QDir(qEnvironmentVariable("VEKTA_TEST_BIN_DIR")).filePath(QLatin1String(name));
  }

  // xdotool's output, trimmed; none when it failed.
  std::optional<QString> xdotool(const QStringList& args) {
    ChildProcess p;
    if (!p.start(QStringLiteral("xdotool"), args, ChildProcess::Output::Capture, env))
      return std::nullopt;
    const QByteArray out = p.readAll(5000);
    if (!p.waitFinished(5000) || !p.normalExit() || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(out).trimmed();
  }
  QString activeWindow() {
    return xdotool({QStringLiteral("getactivewindow")}).value_or(QString());
  }
  // The desktop shown; none before the window manager runs.
  std::optional<int> desktop() {
    const std::optional<QString> d = xdotool({QStringLiteral("get_desktop")});
    bool ok = false;
    const int n = d ? d->toInt(&ok) : -1;
    return ok ? std::optional<int>(n) : std::nullopt;
  }

  QTemporaryDir home;
  QProcessEnvironment env;
  XChild xvfb, wm;
};

}  // namespace testkit
