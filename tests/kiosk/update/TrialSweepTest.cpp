// The update swept: every kind of new program, installed with a kill at
// every step of the install (with the hard link and without it), then
// started as the kiosk starts, with its display lost at each moment of the
// trial. Each case must end with a whole program at the kiosk's path that
// runs, and a verdict within its bound: the new program kept, or the old one
// back in place with the report for the back office.
//
// The watcher runs in this process on a clock that moves only after the
// program on trial said a word (or, once it hangs, after a round of the
// watcher), so that what the watcher hears never depends on the machine's
// pace: a verdict is reached in a second or two whatever the bounds are.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "kiosk/update/ProgramCheck.h"
#include "kiosk/update/RefusedUpdates.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/update/UpdateWatch.h"
#include "platform/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"

namespace {

using testkit::waitUntil;

void writeAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program of this machine that runs the shell script body (UpdateStandIn.cpp).
QByteArray standIn(const QByteArray& body) {
  static const QByteArray program = readAll(QStringLiteral(VEKTA_UPDATE_STANDIN));
  return program + "\n#stand-in script\n" + body;
}

// What every stand-in shares: it answers the check, and says its words on
// the trial's socket as the kiosk's main thread does, each also counted in a
// file for the sweep's clock. As Qt does, it ends at its next word once its
// display is gone.
const char kPrelude[] =
    "say() { [ -e \"$0.display\" ] || kill -ABRT $$; printf \"$1\" >&\"$VEKTA_UPDATE_TRIAL_FD\"; "
    "printf x >> \"$0.said\"; }\n"
    "answer() { while :; do say H; sleep 0.02; done; }\n"
    "[ \"$1\" = --version ] && { echo vekta 9.9; exit 0; }\n";

// The old program. Asked to watch, it notes how, and the sweep runs the
// watcher in its place; started for a trial (its own, when a cut left it on
// trial in place) it runs as a good program does; started after a put-back,
// it notes that it runs.
QByteArray oldProgram() {
  return standIn(QByteArray(kPrelude) +
                 "case \"$1\" in\n"
                 "--watch-update) echo \"$*\" > \"$0.asked\";;\n"
                 "--after-update) if [ -e \"$0.trial\" ]; then echo $$ > \"$0.pid\"; say T; "
                 "say S; answer; fi; echo \"$*\" >> \"$0.started\";;\n"
                 "esac\n");
}

// How far the clock moves after each word, and after each round of the
// watcher once the program hangs.
constexpr int64_t kWordStepMs = 20'000;
constexpr int64_t kHungStepMs = 100'000;
// A verdict may come late by two steps: the clock passes a bound by up to a
// step, and the watcher hears a word, or looks, a step later.
constexpr int64_t kLateMs = 2 * kWordStepMs;
constexpr int64_t kHungLateMs = 2 * kHungStepMs;
// How long a lost display stays away.
constexpr int64_t kOutageMs = 60'000;

struct TKind {
  const char* name;
  const char* afterUpdate;  // what it does once started for its trial
  bool kept;
  const char* reason;  // when put back
  // Its verdict's bound, of its start or of its display's return: the
  // kiosk's own, with the sweep's steps.
  int64_t verdictWithinMs;
};

const TKind kKinds[] = {
    {"ends its trial", "say T; say S; answer", true, "",
     kUpdateTrialMs + 2 * kWordStepMs + kLateMs},
    {"crashes at start", "kill -SEGV $$", false, "завершилась аварийно (сигнал 11)",
     kUpdateDisplayGraceMs + kLateMs},
    {"crashes after its window", "say T; say S; say H; kill -SEGV $$", false,
     "завершилась аварийно (сигнал 11)", kUpdateDisplayGraceMs + 3 * kWordStepMs + kLateMs},
    {"exits 0 at once", "exit 0", false, "завершилась сама (код 0)",
     kUpdateDisplayGraceMs + kLateMs},
    {"hangs silent before any word", "touch \"$0.hung\"; exec sleep 600", false,
     "не показала окно за 300 с", kUpdateSilenceMs + kHungLateMs},
    {"hangs after its window", "say T; say S; say H; touch \"$0.hung\"; exec sleep 600", false,
     "перестала отвечать на 300 с", kUpdateSilenceMs + 3 * kWordStepMs + kHungLateMs},
    // It answers while it starts (a file appears once twice the silence has
    // passed), then shows its window.
    {"starts slower than the silence, speaking",
     "say T; while [ ! -e \"$0.late\" ]; do say H; sleep 0.02; done; say S; answer", true, "",
     2 * kUpdateSilenceMs + kUpdateTrialMs + 3 * kWordStepMs + kLateMs},
};

QByteArray newProgram(const TKind& kind) {
  return standIn(QByteArray(kPrelude) +
                 "[ \"$1\" = --after-update ] || exit 0\necho $$ > \"$0.pid\"\n" +
                 kind.afterUpdate + "\n");
}

struct TLinkMode {
  const char* name;
  bool noLink;
};

const TLinkMode kLinkModes[] = {
    {"with a hard link", false},
    {"where the hard link is refused", true},
};

struct TDisplayMoment {
  const char* name;
  int64_t lostAfterMs;  // of the first watcher's start; -1: never
  // Back at the next look (a display manager restarts it), the program
  // ended with it, as Qt ends it; otherwise away for kOutageMs, and the
  // program ends at its next word.
  bool restarted = false;
};

const TDisplayMoment kMoments[] = {
    {"display there throughout", -1},
    {"display gone as the trial would start", 0},
    {"display lost after the first word", 1},
    {"display lost a minute in", 60'000},
    {"display lost near the silence bound", 250'000},
    {"display restarted a minute in", 60'000, true},
};

// A manual clock that counts its reads from other threads (the watcher's).
class SweepClock : public plat::ManualClock {
 public:
  int64_t nowMs() const override {
    if (std::this_thread::get_id() != owner_) ++reads_;
    return plat::ManualClock::nowMs();
  }
  int reads() const { return reads_; }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<int> reads_{0};
};

// The program's display: a file that the stand-ins look at, there or not as
// the clock says when the watcher looks.
class SweepDisplay {
 public:
  SweepDisplay(const QString& program, SweepClock& clock)
      : program_(program), file_(program + QStringLiteral(".display")), clock_(clock) {
    writeAll(file_, "");
  }
  void loseAt(int64_t atMs, bool restarted) {
    lossAt_ = atMs;
    outageMs_ = restarted ? 0 : kOutageMs;
  }
  bool look();
  // Whether it was seen gone since the last time this was asked.
  bool lostSinceAsked() { return lostSinceAsked_.exchange(false); }
  // When the display is there for good.
  int64_t backAt() const { return lossAt_ < 0 ? 0 : lossAt_ + outageMs_; }

 private:
  const QString program_;
  const QString file_;
  SweepClock& clock_;
  std::atomic<int64_t> lossAt_{-1};
  int64_t outageMs_ = 0;
  bool restartSeen_ = false;
  std::atomic<bool> lostSinceAsked_{false};
};

bool SweepDisplay::look() {
  const int64_t now = clock_.plat::ManualClock::nowMs();
  bool there = lossAt_ < 0 || now < lossAt_ || now >= lossAt_ + outageMs_;
  if (outageMs_ == 0 && lossAt_ >= 0 && now >= lossAt_ && !restartSeen_) {
    // Gone for this one look: the program on trial goes with it.
    restartSeen_ = true;
    there = false;
    bool ok = false;
    const qint64 pid = readAll(program_ + QStringLiteral(".pid")).trimmed().toLongLong(&ok);
    if (ok && pid > 0) ::kill(pid_t(pid), SIGABRT);
  }
  if (!there) lostSinceAsked_ = true;
  if (there && !QFileInfo::exists(file_)) writeAll(file_, "");
  if (!there) QFile::remove(file_);
  return there;
}

// The files of the install, and any temporaries beside them.
QString folderState(const QString& program) {
  QStringList parts;
  for (const char* suffix : {"", ".new", ".tmp", ".trial"}) {
    const QFileInfo f(program + QLatin1String(suffix));
    parts << QLatin1String(suffix) + u'=' +
                 (f.exists()
                      ? QString::fromLatin1(QCryptographicHash::hash(readAll(f.filePath()),
                                                                     QCryptographicHash::Sha1)
                                                .toHex()) +
                            (f.isExecutable() ? u'x' : u'-')
                      : QStringLiteral("none"));
  }
  const QStringList temporaries =
      QDir(QFileInfo(program).absolutePath())
          .entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
  parts << QString::number(temporaries.size());
  return parts.join(u' ');
}

// The program on trial runs (it is no zombie either): a hung one killed by
// its watcher moves the clock no further.
bool running(const QString& program) {
  const QByteArray pid = readAll(program + QStringLiteral(".pid")).trimmed();
  const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(QLatin1String(pid)));
  const qsizetype close = stat.lastIndexOf(')');
  return !pid.isEmpty() && close > 0 && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One kind of new program, and one way of linking, each in a process and
// under a time-out of its own.
class TrialSweep : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  static const TKind& kind() { return kKinds[std::get<0>(GetParam())]; }
  static const TLinkMode& link() { return kLinkModes[std::get<1>(GetParam())]; }

  void SetUp() override { plat::setClock(&clock_); }
  void TearDown() override { plat::setClock(nullptr); }

  // A folder with the old program in place and the new one downloaded
  // beside it, installed with a kill before the cutAt-th step (never, past
  // the last); true when it was cut.
  bool install(const QString& program, int cutAt) {
    writeAll(program, old_);
    QFile::setPermissions(program,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeAll(updateDownloadPath(program), fresh_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEKTA_CUT_AT"), QString::number(cutAt));
    if (link().noLink) env.insert(QStringLiteral("VEKTA_NO_LINK"), QStringLiteral("1"));
    testkit::ChildProcess probe;
    if (!probe.start(QStringLiteral(VEKTA_UPDATE_INSTALL_CUT), {program},
                     testkit::ChildProcess::Output::Capture, env) ||
        !probe.waitFinished(30'000)) {
      ADD_FAILURE() << "the install did not run";
      return false;
    }
    return !probe.normalExit();
  }

  QStringList runCase(int cutAt, const TDisplayMoment& moment);
  QString startOnce(const QString& program, SweepDisplay& display, bool* done);
  QString judgeRound(const QString& program, TTrialOutcome outcome, bool newOnTrial,
                     int64_t startedAt, SweepDisplay& display);
  TTrialOutcome watchRound(const QString& program, SweepDisplay& display);

  SweepClock clock_;
  const QByteArray old_ = oldProgram();
  const QByteArray fresh_ = newProgram(kind());
};

// One watcher's run, in place of the old program asked to watch, with the
// clock moving as the program speaks or, once it hangs, as the watcher
// works.
TTrialOutcome TrialSweep::watchRound(const QString& program, SweepDisplay& display) {
  for (const char* stale : {".pid", ".late", ".hung"})
    QFile::remove(program + QLatin1String(stale));
  const int64_t from = clock_.plat::ManualClock::nowMs();
  const auto realFrom = std::chrono::steady_clock::now();
  TUpdateWatch w;
  w.program = program;
  w.displayThere = [&display] { return display.look(); };
  // Bounds the run whatever the watcher does: the shop's shutdown.
  w.stopRequested = [&, from, realFrom] {
    return clock_.plat::ManualClock::nowMs() - from > 4 * (kUpdateSilenceMs + kUpdateTrialMs) ||
           std::chrono::steady_clock::now() - realFrom > std::chrono::seconds(60);
  };
  auto outcome = std::async(std::launch::async, [w] { return watchUpdatedProgram(w); });
  qint64 said = QFileInfo(program + QStringLiteral(".said")).size();
  int reads = clock_.reads();
  while (outcome.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    const qint64 now = QFileInfo(program + QStringLiteral(".said")).size();
    if (now > said) {
      said = now;
      clock_.advance(kWordStepMs);
    } else if (QFileInfo::exists(program + QStringLiteral(".hung")) && clock_.reads() > reads &&
               running(program)) {
      reads = clock_.reads();
      clock_.advance(kHungStepMs);
    }
    if (clock_.plat::ManualClock::nowMs() - from >= 2 * kUpdateSilenceMs)
      writeAll(program + QStringLiteral(".late"), "");
  }
  return outcome.get();
}

// What a verdict must show; empty when it does.
QString TrialSweep::judgeRound(const QString& program, TTrialOutcome outcome, bool newOnTrial,
                               int64_t startedAt, SweepDisplay& display) {
  const bool lost = display.lostSinceAsked();
  if (outcome == TTrialOutcome::Interrupted)
    return lost ? QString() : QStringLiteral("left on trial, its display there");
  const int64_t took = clock_.plat::ManualClock::nowMs() - std::max(startedAt, display.backAt());
  // The old program, left on trial in its own place, is a good one.
  if (took > (newOnTrial ? kind().verdictWithinMs : kUpdateTrialMs + 2 * kWordStepMs + kLateMs))
    return QStringLiteral("a verdict %1 s after the start").arg(took / 1000);
  const bool kept = outcome == TTrialOutcome::Kept;
  if (kept != (!newOnTrial || kind().kept))
    return kept ? QStringLiteral("kept") : QStringLiteral("put back");
  if (programOnTrial(program)) return QStringLiteral("the mark stays after the verdict");
  if (kept)
    return readAll(program) == (newOnTrial ? fresh_ : old_) ? QString()
                                                            : QStringLiteral("kept another");
  if (readAll(program) != old_) return QStringLiteral("put back, and the old program not in place");
  const QString report = TRefusedUpdates(updateRefusedPath(program)).takeReport();
  if (!report.contains(QString::fromUtf8(kind().reason)) ||
      !report.contains(QStringLiteral("Возвращена прежняя программа")))
    return QStringLiteral("reported: ") + report;
  if (!waitUntil([&] { return QFileInfo::exists(program + QStringLiteral(".started")); }))
    return QStringLiteral("the old program was not started again");
  return {};
}

// One start of the kiosk from its path, as at the machine's start: a fault,
// or nothing; done once it went on with no trial left.
QString TrialSweep::startOnce(const QString& program, SweepDisplay& display, bool* done) {
  const QByteArray inPlace = readAll(program);
  if ((inPlace != old_ && inPlace != fresh_) || !QFileInfo(program).isExecutable())
    return QStringLiteral("no whole program at the kiosk's path");
  const bool newOnTrial = inPlace == fresh_ && programOnTrial(program);
  if (!resumeUpdateTrial(program, false)) {
    *done = true;
    if (programOnTrial(program)) return QStringLiteral("on trial with no watcher");
    const TProgramCheck check = checkProgramRuns(program, {});
    return check.runs ? QString() : QStringLiteral("does not run: ") + check.reason;
  }
  const QString asked = updateBackupPath(program) + QStringLiteral(".asked");
  if (!waitUntil([&] { return QFileInfo::exists(asked); }))
    return QStringLiteral("no watcher started");
  QFile::remove(asked);
  const int64_t startedAt = clock_.plat::ManualClock::nowMs();
  const TTrialOutcome outcome = watchRound(program, display);
  *done = outcome != TTrialOutcome::Interrupted;
  return judgeRound(program, outcome, newOnTrial, startedAt, display);
}

QStringList TrialSweep::runCase(int cutAt, const TDisplayMoment& moment) {
  QTemporaryDir dir;
  const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
  SweepDisplay display(program, clock_);
  install(program, cutAt);
  if (moment.lostAfterMs >= 0)
    display.loseAt(clock_.plat::ManualClock::nowMs() + moment.lostAfterMs, moment.restarted);
  QStringList faults;
  bool done = false;
  for (int start = 1; !done && faults.isEmpty(); ++start) {
    if (start > 3) {
      faults << QStringLiteral("no verdict after three starts");
      break;
    }
    const QString fault = startOnce(program, display, &done);
    if (!fault.isEmpty()) faults << QStringLiteral("start %1: %2").arg(start).arg(fault);
  }
  bool ok = false;
  const qint64 pid = readAll(program + QStringLiteral(".pid")).trimmed().toLongLong(&ok);
  if (ok && pid > 0) ::kill(pid_t(pid), SIGKILL);
  return faults;
}

TEST_P(TrialSweep, EveryCaseEndsWithAProgramThatRunsAndAVerdictWithinItsBound) {
  QStringList states;
  // Each step at which a kill leaves the folder in a state not seen yet, up
  // to the install that ran to its end.
  for (int cutAt = 1;; ++cutAt) {
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("vekta"));
    const bool cut = install(program, cutAt);
    const QString state = folderState(program);
    if (!states.contains(state)) {
      states << state;
      const bool newInPlace = readAll(program) == fresh_;
      const int count = int(std::size(kMoments));
      for (int m = 0; m < count; ++m) {
        // Where the new program never runs, the moment matters little: one
        // each, in turn.
        if (!newInPlace && m != (std::get<0>(GetParam()) + int(states.size())) % count) continue;
        const QString name = QStringLiteral("%1, killed before step %2%3, %4")
                                 .arg(QLatin1String(link().name))
                                 .arg(cutAt)
                                 .arg(cut ? QString() : QStringLiteral(" (none: installed)"))
                                 .arg(QLatin1String(kMoments[m].name));
        const QStringList faults = runCase(cutAt, kMoments[m]);
        EXPECT_TRUE(faults.isEmpty())
            << name.toStdString() << ": " << faults.join(u';').toStdString();
      }
    }
    if (!cut) break;
  }
}

// "ends its trial" where the link is refused is named "EndsItsTrial_NoLink".
std::string caseName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  std::string name;
  bool upper = true;
  for (const char* p = kKinds[std::get<0>(info.param)].name; *p; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch)) name += char(upper ? std::toupper(ch) : ch);
    upper = !std::isalnum(ch);
  }
  return name + (kLinkModes[std::get<1>(info.param)].noLink ? "_NoLink" : "_Link");
}

INSTANTIATE_TEST_SUITE_P(Cases, TrialSweep,
                         ::testing::Combine(::testing::Range(0, int(std::size(kKinds))),
                                            ::testing::Range(0, int(std::size(kLinkModes)))),
                         caseName);

}  // namespace
