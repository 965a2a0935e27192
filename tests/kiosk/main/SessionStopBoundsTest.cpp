// The installed session's stop and the kiosk's close are two halves of one
// wait: the session waits for the kiosk's longest close before its X server
// may go, and systemd waits for the session's stop before it signals the
// rest. A wait shorter than what it covers takes the display from a kiosk
// that is still closing.

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QString>

#include "kiosk/main/CloseBudget.h"

namespace {

// The first number the pattern's group catches in the file; -1 without.
qint64 numberIn(const QString& file, const QString& pattern) {
  QFile f(QStringLiteral(VEKTA_SOURCE_DIR "/docs/install/") + file);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const auto m = QRegularExpression(pattern, QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(f.readAll()));
  return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

}  // namespace

TEST(SessionStop, EachWaitCoversTheCloseBeneathIt) {
  const qint64 closeWaitS =
      numberIn(QStringLiteral("vekta-session"), QStringLiteral("^close_wait=(\\d+)$"));
  const qint64 stopMarginS = numberIn(QStringLiteral("vekta-session"),
                                      QStringLiteral("\\$\\(\\(close_wait \\+ (\\d+)\\)\\)"));
  const qint64 unitTimeoutS =
      numberIn(QStringLiteral("vekta-kiosk.service"), QStringLiteral("^TimeoutStopSec=(\\d+)$"));
  ASSERT_GT(closeWaitS, 0) << "the session's wait for the kiosk";
  ASSERT_GE(stopMarginS, 0) << "the stop's wait for the session";
  ASSERT_GT(unitTimeoutS, 0) << "the unit's TimeoutStopSec (systemd's default is 90 s)";
  EXPECT_GE(closeWaitS * 1000, TCloseBudget{}.worstCloseMs());
  EXPECT_GT(unitTimeoutS, closeWaitS + stopMarginS);
}
