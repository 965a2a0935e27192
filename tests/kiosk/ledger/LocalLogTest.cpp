// The local log on a kiosk left offline for a long time: a fault that lasts
// repeats its message with every retry, and nothing may fill the disk.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <vector>

#include "kiosk/ledger/LocalLog.h"
#include "platform/Clock.h"
#include "tests/support/FastClock.h"

namespace {

QStringList textsOf(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList texts;
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    if (line.isEmpty()) continue;
    texts << line.section(QLatin1Char('\t'), 1);
  }
  return texts;
}

qint64 sizeOf(const QString& path) {
  return QFileInfo(path).size();
}

}  // namespace

// Written past its bound, the log keeps it: the older half is kept once as
// vekta.log.1, and nothing between the two halves is lost.
TEST(LocalLog, StaysWithinItsBoundKeepingTheNewerLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("vekta.log"));
  constexpr qint64 kBound = 4096;
  constexpr int kLines = 600;  // about 30 KB, seven times the bound
  {
    TLocalLog log(path, {kBound, TLocalLog::kRepeatWindowMs});
    for (int i = 0; i < kLines; ++i) log.write(QStringLiteral("строка %1").arg(i));
  }
  EXPECT_LE(sizeOf(path), kBound / 2);
  EXPECT_LE(sizeOf(path + QStringLiteral(".1")), kBound / 2);
  EXPECT_GT(sizeOf(path) + sizeOf(path + QStringLiteral(".1")), kBound / 4);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

  const QStringList texts = textsOf(path + QStringLiteral(".1")) + textsOf(path);
  ASSERT_FALSE(texts.isEmpty());
  EXPECT_EQ(texts.last(), QStringLiteral("строка %1").arg(kLines - 1));
  const int first = texts.first().section(QLatin1Char(' '), 1).toInt();
  for (int i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], QStringLiteral("строка %1").arg(first + i));
}

// A back office out of reach: the load's error and the cache's error after
// it, every 0.8 s, for an hour. Each message is written once, then its count
// once per window; no occurrence goes uncounted, however the messages take
// turns.
TEST(LocalLog, RepeatedMessagesAreWrittenOnceWithTheirCount) {
  const QString load =
      QStringLiteral("Ошибка загрузки конфигурации: Cannot connect to 127.0.0.1:1");
  const QString cache = QStringLiteral("Кэш конфигурации не загружен: Не удалось загрузить");
  const QString other = QStringLiteral("TLogThread: Cannot connect to 127.0.0.1:1 (1)");
  struct Case {
    const char* name;
    std::vector<QString> cycle;  // the messages of one retry, in turn
  } cases[] = {
      {"one message", {load}},
      {"two taking turns", {load, cache}},
      {"three taking turns, one of them twice", {load, cache, other, cache}},
  };
  constexpr int64_t kRetryMs = 800;
  constexpr int64_t kHourMs = 3600 * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vekta.log"));
    plat::ManualClock clock;
    testkit::ClockScope scope(&clock);
    std::map<QString, int> sent;
    {
      TLocalLog log(path);
      for (int64_t t = 0; t < kHourMs; t += kRetryMs) {
        for (const QString& text : c.cycle) {
          log.write(text);
          ++sent[text];
        }
        clock.advance(kRetryMs);
        // Within the first window each message is in the log once.
        if (t == TLocalLog::kRepeatWindowMs / 2) {
          EXPECT_EQ(size_t(textsOf(path).size()), sent.size());
        }
      }
    }
    const QStringList texts = textsOf(path);
    const int windows = int(kHourMs / TLocalLog::kRepeatWindowMs);
    EXPECT_LE(texts.size(), int(sent.size()) * 2 * (windows + 1));
    // Every occurrence is in the log: as a line of its own or in a count.
    static const QRegularExpression count(
        QStringLiteral("^(.*) \\[ещё повторов: (\\d+), последний \\d\\d\\.\\d\\d\\.\\d{4} "
                       "\\d\\d:\\d\\d:\\d\\d(; больше не повторялось)?\\]$"));
    std::map<QString, int> logged;
    for (const QString& text : texts) {
      const QRegularExpressionMatch m = count.match(text);
      if (m.hasMatch())
        logged[m.captured(1)] += m.captured(2).toInt();
      else
        ++logged[text];
    }
    EXPECT_EQ(logged, sent);
  }
}

// A count written when its text has stopped coming says so: read alone, a
// count stamped ten minutes after a freed disk looked like the disk full
// again. A text that still comes, alone or taking turns with another, is
// counted as going on, also by the count the log's end writes: a back
// office still out of reach at a stop has not come back.
TEST(LocalLog, ACountSaysWhetherItsTextHasStoppedComing) {
  const QString a = QStringLiteral("TLogThread: Cannot write file. No space left on device");
  const QString b = QStringLiteral("Ошибка загрузки конфигурации: Connection refused.");
  const QString goesOn = QStringLiteral(" [ещё повторов: %1, последний D]");
  const QString stopped = QStringLiteral(" [ещё повторов: %1, последний D; больше не повторялось]");
  struct Said {
    int minute;
    QStringList texts;
  };
  struct Case {
    const char* name;
    std::vector<Said> said;
    QStringList lines;  // the date in a count as D
  } cases[] = {
      {"a fault that stopped, and other lines after it",
       {{0, {a}}, {1, {a}}, {2, {a}}, {11, {b}}, {13, {b}}, {24, {}}},
       {a, b, a + stopped.arg(2), b + stopped.arg(1)}},
      {"a fault that goes on",
       {{0, {a}}, {4, {a}}, {9, {a}}, {10, {a}}, {15, {a}}, {20, {a}}, {21, {a}}},
       {a, a + goesOn.arg(2), a, a + goesOn.arg(1), a, a + goesOn.arg(1)}},
      {"two that take turns",
       {{0, {a, b}}, {5, {a, b}}, {9, {a, b}}, {10, {a, b}}},
       {a, b, a + goesOn.arg(2), a, b + goesOn.arg(2), b}},
  };
  static const QRegularExpression date(
      QStringLiteral("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vekta.log"));
    plat::ManualClock clock;
    testkit::ClockScope scope(&clock);
    {
      TLocalLog log(path);
      int64_t at = 0;
      for (const Said& s : c.said) {
        clock.advance(s.minute * 60'000 - at);
        at = s.minute * 60'000;
        for (const QString& text : s.texts) log.write(text);
      }
    }
    QStringList lines = textsOf(path);
    for (QString& line : lines) line.replace(date, QStringLiteral("D"));
    EXPECT_EQ(lines, c.lines);
  }
}

namespace {

// One line given to the log: a recovery line goes through writeRecovery.
struct Said {
  int minute;
  QString text;
  bool recovery = false;
};

QStringList linesOf(const std::vector<Said>& said) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("vekta.log"));
  plat::ManualClock clock;
  testkit::ClockScope scope(&clock);
  {
    TLocalLog log(path);
    int64_t at = 0;
    for (const Said& s : said) {
      clock.advance(s.minute * 60'000 - at);
      at = s.minute * 60'000;
      if (s.recovery)
        log.writeRecovery(s.text);
      else
        log.write(s.text);
    }
  }
  static const QRegularExpression date(
      QStringLiteral("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d"));
  QStringList lines = textsOf(path);
  for (QString& line : lines) line.replace(date, QStringLiteral("D"));
  return lines;
}

const QString kLost = QStringLiteral("Нет связи с сервером 10.0.0.1:7");
const QString kBack = QStringLiteral("Связь с сервером 10.0.0.1:7 восстановлена");

}  // namespace

// A link lost again soon after it came back is told at once: held back, the
// log's last word would stay "restored" while the link is down. What was
// held back before the recovery is counted there, claiming no end for a text
// that may go on.
TEST(LocalLog, ARecoveryEndsTheWindowsBeforeIt) {
  const QString other = QStringLiteral("Ошибка загрузки конфигурации: Connection refused.");
  const QString goesOn = QStringLiteral(" [ещё повторов: %1, последний D]");
  struct Case {
    const char* name;
    std::vector<Said> said;
    QStringList lines;  // the date in a count as D
  } cases[] = {
      {"lost again within the window",
       {{0, kLost}, {1, kBack, true}, {2, kLost}},
       {kLost, kBack, kLost}},
      {"lost repeating, then back, then lost again",
       {{0, kLost}, {1, kLost}, {2, kLost}, {3, kBack, true}, {4, kLost}},
       {kLost, kLost + goesOn.arg(2), kBack, kLost}},
      {"an unrelated text repeating meanwhile",
       {{0, other}, {1, other}, {2, kLost}, {3, kBack, true}, {4, other}, {5, kLost}},
       {other, kLost, other + goesOn.arg(1), kBack, other, kLost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linesOf(c.said), c.lines);
  }
}

// A link that flaps every minute for an hour: the recovery line keeps its
// window, so the log gets a few lines per window, every occurrence counted,
// and a loss after a recovery that was written is never held back.
TEST(LocalLog, AFlappingLinkGivesBoundedLines) {
  constexpr int kMinutes = 60;
  std::vector<Said> said;
  for (int m = 0; m < kMinutes; m += 2) {
    said.push_back({m, kLost});
    said.push_back({m + 1, kBack, true});
  }
  const QStringList lines = linesOf(said);
  const int windows = int(kMinutes * 60'000 / TLocalLog::kRepeatWindowMs);
  EXPECT_LE(lines.size(), 6 * (windows + 1));
  static const QRegularExpression count(
      QStringLiteral("^(.*) \\[ещё повторов: (\\d+), последний D(; больше не повторялось)?\\]$"));
  std::map<QString, int> logged;
  for (int i = 0; i < lines.size(); ++i) {
    const QRegularExpressionMatch m = count.match(lines[i]);
    if (m.hasMatch()) {
      logged[m.captured(1)] += m.captured(2).toInt();
      continue;
    }
    ++logged[lines[i]];
    if (lines[i] == kBack && i + 1 < lines.size() && !count.match(lines[i + 1]).hasMatch()) {
      EXPECT_EQ(lines[i + 1], kLost) << "after line " << i;
    }
  }
  EXPECT_EQ(logged[kLost], kMinutes / 2);
  EXPECT_EQ(logged[kBack], kMinutes / 2);
}
