// The program update: the file swap on a temporary folder, the download from
// the stand-in back office, and the pause after a failed attempt.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "backoffice/JClient.h"
#include "backoffice/WireCodec.h"
#include "kiosk/forms/Expectation.h"
#include "kiosk/main/Main.h"
#include "kiosk/update/ProgramCheck.h"
#include "kiosk/update/RefusedUpdates.h"
#include "kiosk/update/SoftwareUpdate.h"
#include "kiosk/update/UpdateTrialSign.h"
#include "kiosk/update/UpdateWatch.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "platform/Common.h"
#include "platform/Exception.h"
#include "testbed/ProtocolServer.h"
#include "testbed/SimHandlers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FastClock.h"
#include "tests/support/KioskHooksStub.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

void writeAll(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using testkit::waitUntil;

// A stand-in program: a program of this machine that runs the shell script
// body (UpdateStandIn.cpp).
QByteArray standIn(const char* body) {
  static const QByteArray program = readAll(QStringLiteral(VEKTA_UPDATE_STANDIN));
  return program + "\n#stand-in script\n" + body;
}

// A program of this machine, whole, that is nothing more: the swap takes it,
// and nothing runs it.
QByteArray programFile(const char* text) {
  return standIn("exit 1\n") + text;
}

// A shared library of this machine: the stand-in bank library.
QByteArray sharedLibrary() {
  return readAll(QStringLiteral(VEKTA_BANK_LIBRARY));
}

// The C library this test runs with, which has an entry point of its own.
QByteArray cLibrary() {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) && info.dli_fname
             ? readAll(QFile::decodeName(info.dli_fname))
             : QByteArray();
}

// program with its ELF header changed by change.
QByteArray withHeader(QByteArray program, const std::function<void(Elf64_Ehdr&)>& change) {
  Elf64_Ehdr h;
  memcpy(&h, program.constData(), sizeof h);
  change(h);
  memcpy(program.data(), &h, sizeof h);
  return program;
}

// program with each of its program headers of the type given changed by
// change.
QByteArray withSegments(QByteArray program, Elf64_Word type,
                        const std::function<void(Elf64_Phdr&)>& change) {
  Elf64_Ehdr h;
  memcpy(&h, program.constData(), sizeof h);
  for (int i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph;
    const qsizetype at = qsizetype(h.e_phoff) + i * h.e_phentsize;
    memcpy(&ph, program.constData() + at, sizeof ph);
    if (ph.p_type == type) change(ph);
    memcpy(program.data() + at, &ph, sizeof ph);
  }
  return program;
}

// program with its interpreter's program header made PT_NULL, as a static
// position-independent program has none.
QByteArray withoutInterpreter(const QByteArray& program) {
  return withSegments(program, PT_INTERP, [](Elf64_Phdr& ph) { ph.p_type = PT_NULL; });
}

// A program of this machine that is not whole, or whose header's numbers
// make no sense, and why it is refused. Built from program, a real one.
struct MalformedProgram {
  const char* name;
  QByteArray file;
  const char* reason;
};
std::vector<MalformedProgram> malformedPrograms(const QByteArray& program) {
  const qint64 size = program.size();
  const auto fixedAddress = [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; };
  return {
      {"a position-independent program cut at 1 KiB", program.left(1024),
       "сегмент PT_LOAD за концом файла"},
      {"a fixed-address program cut to its header",
       withHeader(program, fixedAddress).left(sizeof(Elf64_Ehdr)),
       "заголовки сегментов за концом файла"},
      {"a fixed-address program cut at 1 KiB", withHeader(program, fixedAddress).left(1024),
       "сегмент PT_LOAD за концом файла"},
      {"program headers 2^40 bytes in",
       withHeader(program, [](Elf64_Ehdr& h) { h.e_phoff = Elf64_Off(1) << 40; }),
       "заголовки сегментов за концом файла"},
      {"program headers at the end of the numbers",
       withHeader(program, [](Elf64_Ehdr& h) { h.e_phoff = ~Elf64_Off(0) - 8; }),
       "заголовки сегментов за концом файла"},
      {"65535 program headers", withHeader(program, [](Elf64_Ehdr& h) { h.e_phnum = PN_XNUM; }),
       "заголовков сегментов 65535"},
      {"no program headers", withHeader(program, [](Elf64_Ehdr& h) { h.e_phnum = 0; }),
       "заголовков сегментов 0"},
      {"program headers of one byte", withHeader(program, [](Elf64_Ehdr& h) { h.e_phentsize = 1; }),
       "заголовок сегмента в 1 байт"},
      {"its dynamic section past the end",
       withSegments(program, PT_DYNAMIC, [&](Elf64_Phdr& ph) { ph.p_offset = Elf64_Off(size); }),
       "сегмент PT_DYNAMIC за концом файла"},
      {"a loaded segment past the end",
       withSegments(program, PT_LOAD, [&](Elf64_Phdr& ph) { ph.p_filesz += Elf64_Xword(size); }),
       "сегмент PT_LOAD за концом файла"},
      {"a loaded segment whose end wraps around",
       withSegments(program, PT_LOAD, [](Elf64_Phdr& ph) { ph.p_offset = ~Elf64_Off(0) - 8; }),
       "сегмент PT_LOAD за концом файла"},
      {"no loaded segment",
       withSegments(program, PT_LOAD, [](Elf64_Phdr& ph) { ph.p_type = PT_NULL; }),
       "нет загружаемых сегментов"},
  };
}

// file with its bytes from offset on replaced by bytes.
QByteArray patched(QByteArray file, qsizetype offset, const QByteArray& bytes) {
  return file.replace(offset, bytes.size(), bytes);
}

// A program of this machine made one for another (x86-64 and AArch64 trade
// places in its header's machine field).
QByteArray forAnotherMachine(const QByteArray& program) {
  const qsizetype machine = offsetof(Elf64_Ehdr, e_machine);
  return patched(
      program, machine,
      program[machine] == char(EM_X86_64) ? QByteArray("\xb7\x00", 2) : QByteArray("\x3e\x00", 2));
}

// Answers the version question as a program of this system does.
const QByteArray kGoodProgram = standIn("[ \"$1\" = --version ] && echo vekta 9.9\n");

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A program "vekta" at work in a temporary folder, and its downloaded successor.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(program, "old program");
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner | QFileDevice::ReadOther);
  }
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("vekta"));
  const QString fresh = program + QStringLiteral(".new");
  const QString backup = program + QStringLiteral(".tmp");
};

using SwapTest = ProgramFolder;

// What a step of the swap does in a case: its work, a refusal, or the swap
// cut off just before or just after it (an exception, as a kill or a power
// cut leaves the files).
enum class StepFate { Runs, Refused, CutBefore, CutAfter };
struct SwapCut {};

// The old program keeps its name at every step of the swap: the backup is a
// second name of it, or a copy where the hard link is refused (a program
// that the kiosk's user does not own), and the new one takes the name in
// one rename. A swap refused or cut off at any step leaves a program that
// runs where the kiosk is started from, and a program on trial has the old
// one to go back to.
TEST_F(SwapTest, EachFailingOrCutStepLeavesAProgramThatRunsWhereItStarts) {
  const QByteArray oldProgram = standIn("[ \"$1\" = --version ] && echo vekta 1.0\n");
  const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                     QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ExeOther;
  using S = TInstallStep;
  using F = StepFate;
  struct Case {
    const char* name;
    bool linkRefused;
    TInstallStep step;  // the step whose fate the case gives; the others run
    StepFate fate;
    const char* inPlace;  // the version in place after it
  } cases[] = {
      {"no failure", false, S::Rename, F::Runs, "9.9"},
      {"new file cannot take its place", false, S::Rename, F::Refused, "1.0"},
      {"cut before the link", false, S::Link, F::CutBefore, "1.0"},
      {"cut after the link", false, S::Link, F::CutAfter, "1.0"},
      {"cut before the rename", false, S::Rename, F::CutBefore, "1.0"},
      {"cut after the rename", false, S::Rename, F::CutAfter, "9.9"},
      {"no link, no failure", true, S::Rename, F::Runs, "9.9"},
      {"no link, and the copy refused", true, S::Copy, F::Refused, "1.0"},
      {"no link, and the new file cannot take its place", true, S::Rename, F::Refused, "1.0"},
      {"no link, cut before the copy", true, S::Copy, F::CutBefore, "1.0"},
      {"no link, cut after the copy", true, S::Copy, F::CutAfter, "1.0"},
      {"no link, cut before the rename", true, S::Rename, F::CutBefore, "1.0"},
      {"no link, cut after the rename", true, S::Rename, F::CutAfter, "9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(program, oldProgram);
    ASSERT_TRUE(QFile::setPermissions(program, perms));
    writeAll(fresh, kGoodProgram);
    writeAll(backup, "stale backup");
    auto step = [&](TInstallStep s, const QString& from, const QString& to) {
      EXPECT_TRUE(QFileInfo(program).isExecutable()) << "no program in place before a step";
      if (s == S::Link && c.linkRefused) return false;
      if (s == c.step && c.fate == F::Refused) return false;
      if (s == c.step && c.fate == F::CutBefore) throw SwapCut();
      const bool done = runInstallStep(s, from, to);
      if (s == c.step && c.fate == F::CutAfter) throw SwapCut();
      return done;
    };
    QString error;
    bool installed = false, cut = false;
    try {
      installed = installProgramUpdate(program, &error, step);
    } catch (const SwapCut&) {
      cut = true;
    }
    EXPECT_EQ(cut, c.fate == F::CutBefore || c.fate == F::CutAfter);
    const TProgramCheck inPlace = checkProgramRuns(program, {});
    EXPECT_TRUE(inPlace.runs) << inPlace.reason.toStdString();
    EXPECT_EQ(inPlace.version, QString::fromLatin1(c.inPlace));
    if (c.fate == F::Runs) {
      EXPECT_TRUE(installed) << error.toStdString();
      EXPECT_EQ(readAll(program), kGoodProgram);
      EXPECT_TRUE(programOnTrial(program));
      EXPECT_FALSE(QFileInfo::exists(fresh));
      EXPECT_TRUE(error.isEmpty());
    } else if (c.fate == F::Refused) {
      EXPECT_FALSE(installed);
      EXPECT_FALSE(error.isEmpty());
      // Back where it was, the old program is not on trial.
      EXPECT_FALSE(programOnTrial(program));
      EXPECT_FALSE(QFileInfo::exists(backup));
    }
    // A new program on trial has the old one to go back to, as it was.
    if (programOnTrial(program) && *c.inPlace == '9') {
      EXPECT_EQ(readAll(backup), oldProgram);
      struct stat mode {};
      EXPECT_EQ(::stat(QFile::encodeName(backup).constData(), &mode), 0);
      EXPECT_EQ(mode.st_mode & 07777, 0751u);
      EXPECT_TRUE(checkProgramRuns(backup, {}).runs);
    }
    for (const QString& f : {fresh, backup, updateTrialPath(program)}) QFile::remove(f);
  }
}

// Until the program in place has shown that it runs, the backup is the last
// program known to run, and no update may take its place.
TEST_F(SwapTest, TheGoodCopySurvivesASecondUpdate) {
  writeAll(fresh, programFile("first update"));
  ASSERT_TRUE(installProgramUpdate(program));
  writeAll(fresh, programFile("second update"));
  QString error;
  ASSERT_TRUE(installProgramUpdate(program, &error)) << error.toStdString();
  EXPECT_EQ(readAll(program), programFile("second update"));
  EXPECT_EQ(readAll(backup), "old program");
  EXPECT_FALSE(QFileInfo::exists(fresh));
  EXPECT_TRUE(programOnTrial(program));

  // Once its watcher found that it runs, it is the good copy of the next swap.
  ASSERT_TRUE(QFile::remove(updateTrialPath(program)));
  writeAll(fresh, programFile("third update"));
  ASSERT_TRUE(installProgramUpdate(program));
  EXPECT_EQ(readAll(program), programFile("third update"));
  EXPECT_EQ(readAll(backup), programFile("second update"));
}

TEST_F(SwapTest, NothingMovesWithoutACompleteDownload) {
  for (const bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "empty download" : "no download");
    QFile::remove(fresh);
    if (emptyFile) writeAll(fresh, QByteArray());
    int steps = 0;
    EXPECT_FALSE(
        installProgramUpdate(program, nullptr, [&](TInstallStep, const QString&, const QString&) {
          ++steps;
          return true;
        }));
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(readAll(program), "old program");
  }
}

// Only a program for this machine takes the program's place, whatever the
// program in place is: its header says so, and nothing of it is run.
TEST_F(SwapTest, OnlyAProgramForThisMachineIsPutInPlace) {
  const QByteArray good = programFile("new program");
  const qsizetype type = offsetof(Elf64_Ehdr, e_type);
  struct Case {
    const char* name;
    QByteArray file;
    const char* fault;  // empty: it is one
  };
  std::vector<Case> cases = {
      {"a program of this machine", good, ""},
      {"a shell script", "#!/bin/sh\ntouch ran\n", "нет заголовка ELF"},
      {"a Windows program", "MZ a Windows program", "нет заголовка ELF"},
      {"a header cut short", good.left(40), "заголовок ELF неполон"},
      {"another class", patched(good, EI_CLASS, QByteArray(1, ELFCLASS32)), "на 32 бит"},
      {"another byte order", patched(good, EI_DATA, QByteArray(1, ELFDATA2MSB)),
       "другой порядок байт"},
      {"another machine", forAnotherMachine(good), "для машины"},
      {"an object file", patched(good, type, QByteArray("\x01\x00", 2)), "типа 1"},
      {"a core dump", patched(good, type, QByteArray("\x04\x00", 2)), "типа 4"},
      {"a shared library", sharedLibrary(), "разделяемая библиотека"},
      {"the C library, which runs too", cLibrary(), "разделяемая библиотека"},
      {"a static position-independent program", withoutInterpreter(standIn("")), ""},
      {"a fixed-address program", withHeader(good, [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }), ""},
  };
  for (const MalformedProgram& m : malformedPrograms(good))
    cases.push_back({m.name, m.file, m.reason});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(program, "old program");
    writeAll(fresh, c.file);
    const QString fault = programFileFault(fresh);
    EXPECT_TRUE(fault.contains(QString::fromUtf8(c.fault))) << fault.toStdString();
    EXPECT_EQ(fault.isEmpty(), *c.fault == 0) << fault.toStdString();
    QString error;
    int steps = 0;
    const bool installed = installProgramUpdate(
        program, &error, [&](TInstallStep step, const QString& from, const QString& to) {
          ++steps;
          return runInstallStep(step, from, to);
        });
    EXPECT_EQ(installed, *c.fault == 0) << error.toStdString();
    if (!installed) {
      EXPECT_TRUE(
          error.contains(QStringLiteral("не является программой для этой системы (") + fault))
          << error.toStdString();
      EXPECT_EQ(steps, 0);
      EXPECT_EQ(readAll(program), "old program");
      EXPECT_FALSE(QFileInfo(fresh).isExecutable());
      EXPECT_FALSE(programOnTrial(program));
    }
    for (const QString& f : {fresh, backup, updateTrialPath(program)}) QFile::remove(f);
  }
}

// The worker against a scripted download on a clock that moves only when told.
class UpdateWorker : public ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    plat::setClock(&clock);
  }
  void TearDown() override {
    thread.reset();
    plat::setClock(nullptr);
  }
  // The download writes the whole file; what it offered is looked at after.
  void startWorker(std::function<bool(const QString& target)> download) {
    startWorkerWith([download](const QString& target, const Offered& offered) {
      if (!download(target)) return false;
      QFile f(target);
      if (f.open(QIODevice::ReadOnly)) offered(f.size(), f.read(kUpdateHeadBytes));
      return true;
    });
  }
  using Offered = std::function<void(int64_t size, const QByteArray& head)>;
  using Download = std::function<bool(const QString& target, const Offered&)>;
  // A download of file that shows the offer first, as the transfer does;
  // whole counts the times it came whole.
  static Download offering(const QByteArray& file, std::atomic<int>& whole) {
    return [file, &whole](const QString& target, const Offered& offered) {
      offered(file.size(), file.left(kUpdateHeadBytes));
      writeAll(target, file);
      ++whole;
      return true;
    };
  }
  // The refusal list's line for file, fetched whole at dateMs and failed once.
  static QByteArray refusalLine(const QByteArray& file, qint64 dateMs) {
    const TUpdateOffer offer = updateOfferOf(file.size(), file.left(kUpdateHeadBytes));
    return sha256(file) + ' ' + QByteArray::number(offer.size) + ' ' + offer.head + ' ' +
           QByteArray::number(dateMs) + " 1\n";
  }
  void startWorkerWith(std::function<bool(const QString& target, const Offered&)> download) {
    TSoftwareUpdateContext ctx;
    ctx.programPath = program;
    ctx.download = [download](TJClient&, const QString& target, const std::function<bool()>&,
                              const Offered& offered) { return download(target, offered); };
    ctx.installed = [this] { installed = true; };
    ctx.log = [this](const QString& text) {
      std::lock_guard lock(mutex);
      logLines << text;
    };
    ctx.report = [this](const QString& text) {
      std::lock_guard lock(mutex);
      events << text;
    };
    thread = std::make_unique<TSoftwareUpdateThread>(std::move(ctx));
    thread->start();
  }
  qsizetype logCount() {
    std::lock_guard lock(mutex);
    return logLines.size();
  }
  QStringList reported() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Moves the clock once the worker waits on it: a deadline that the worker
  // arms after the move would lie past a clock that never moves again.
  void advance(int64_t ms) {
    clock.waitForAWaiter();
    clock.advance(ms);
  }

  testkit::WatchedClock clock;
  std::unique_ptr<TSoftwareUpdateThread> thread;
  std::atomic<bool> installed{false};
  std::mutex mutex;
  QStringList logLines;
  QStringList events;  // event 1 for the back office
};

TEST_F(UpdateWorker, BrokenDownloadIsRetriedAfterTenMinutesFromAFreshFile) {
  writeAll(fresh, "left from an earlier run");
  std::vector<int64_t> calls;  // clock at each download
  std::vector<bool> targetExisted;
  startWorker([&](const QString& target) {
    calls.push_back(clock.nowMs());
    targetExisted.push_back(QFileInfo::exists(target));
    if (calls.size() == 1) {
      writeAll(target, "half a pro");
      throw Exception(QStringLiteral("Connection lost."));
    }
    writeAll(target, kGoodProgram);
    return true;
  });

  ASSERT_TRUE(waitUntil([&] { return logCount() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(logLines[0].contains(QStringLiteral("Connection lost.")));
  }
  // The broken file is gone and the running program untouched.
  EXPECT_FALSE(QFileInfo::exists(fresh));
  EXPECT_EQ(readAll(program), "old program");

  advance(TSoftwareUpdateThread::kRetryPauseMs - 1);
  QThread::msleep(100);
  EXPECT_EQ(thread->attempts(), 1);

  advance(1);
  ASSERT_TRUE(waitUntil([&] { return thread->finished() && installed; }));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1] - calls[0], TSoftwareUpdateThread::kRetryPauseMs);
  EXPECT_EQ(targetExisted, (std::vector<bool>{false, false}));
  EXPECT_EQ(readAll(program), kGoodProgram);
  EXPECT_EQ(readAll(backup), "old program");
}

TEST_F(UpdateWorker, NoOfferMeansNoFurtherQuestion) {
  startWorker([](const QString&) { return false; });
  ASSERT_TRUE(waitUntil([&] { return thread->attempts() == 1; }));
  for (int i = 0; i < 5; ++i) {
    clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
    QThread::msleep(20);
  }
  EXPECT_EQ(thread->attempts(), 1);
  EXPECT_FALSE(thread->finished());
  EXPECT_EQ(readAll(program), "old program");
  // Closing the home screen ends the idle worker promptly.
  thread.reset();
}

// A clock that counts how often it is read.
class CountingClock : public plat::ManualClock {
 public:
  int64_t nowMs() const override {
    ++reads;
    return ManualClock::nowMs();
  }
  mutable std::atomic<int> reads{0};
};

TEST_F(UpdateWorker, AWorkerWithNothingOnOfferSleepsUntilTheEnd) {
  CountingClock counting;
  plat::setClock(&counting);
  startWorker([](const QString&) { return false; });
  ASSERT_TRUE(waitUntil([&] { return thread->attempts() == 1; }));
  QThread::msleep(50);  // into its wait
  const int before = counting.reads;
  QThread::msleep(200);
  // Nothing wakes it: not the clock, which could never reach its deadline.
  EXPECT_EQ(counting.reads - before, 0);
  QElapsedTimer closing;
  closing.start();
  thread.reset();
  EXPECT_LT(closing.elapsed(), 5000);
}

TEST_F(UpdateWorker, AFailedSwapEndsTheWorkerWithoutARestart) {
  // A backup that cannot be removed stops the swap before anything moves.
  QDir().mkpath(backup + QStringLiteral("/busy"));
  startWorker([&](const QString& target) {
    writeAll(target, kGoodProgram);
    return true;
  });
  ASSERT_TRUE(waitUntil([&] { return thread->finished(); }));
  EXPECT_FALSE(installed);
  EXPECT_EQ(thread->attempts(), 1);
  EXPECT_EQ(readAll(program), "old program");
  EXPECT_FALSE(QFileInfo::exists(fresh));
}

QByteArray kioskProgram() {
  return readAll(QStringLiteral(VEKTA_KIOSK_PROGRAM));
}

// A file that came whole but cannot run here never takes the program's
// place: the back office hears once which file and why, and the worker asks
// again after its pause.
TEST_F(UpdateWorker, AProgramThatDoesNotRunIsRefusedOnceAndAskedForAgainLater) {
  const QByteArray kiosk = kioskProgram();
  ASSERT_GT(kiosk.size(), 4096);
  struct Case {
    const char* name;
    QByteArray file;
    const char* reason;
    bool hangs;
  } cases[] = {
      // Its header tells, before it is run.
      {"the kiosk program cut short", kiosk.left(4096), "сегмент PT_LOAD за концом файла", false},
      {"ends at once with an error",
       standIn("echo 'error while loading shared libraries: libQt6Core.so.6' >&2; exit 127\n"),
       "завершилась с кодом 127: error while loading shared libraries", false},
      {"crashes", standIn("kill -SEGV $$\n"), "завершилась аварийно", false},
      {"answers something else", standIn("echo hello\n"), "не ответила своей версией: hello",
       false},
      {"never answers", standIn("touch \"$0.started\"; exec sleep 600\n"), "не ответила за 20 с",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    std::atomic<int> downloads{0};
    startWorker([&](const QString& target) {
      // The same file twice, then one that runs.
      writeAll(target, ++downloads <= 2 ? c.file : kGoodProgram);
      return true;
    });
    if (c.hangs) {
      ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(fresh + QStringLiteral(".started")); }));
      clock.advance(kProgramCheckMs);
    }
    ASSERT_TRUE(waitUntil([&] { return thread->failures() == 1; }));
    EXPECT_EQ(readAll(program), "old program");
    EXPECT_FALSE(QFileInfo::exists(fresh));
    EXPECT_FALSE(QFileInfo::exists(backup));
    QStringList told = reported();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(QStringLiteral("vekta_64.exe"))) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(QString::fromLatin1(sha256(c.file)))) << told[0].toStdString();
    const QStringList reasons = QString::fromUtf8(c.reason).split(u'|');
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const QString& r) {
      return told[0].contains(r);
    })) << told[0].toStdString();

    // As after a failed download: nothing before the pause is over.
    advance(TSoftwareUpdateThread::kRetryPauseMs - 1);
    QThread::msleep(50);
    EXPECT_EQ(thread->attempts(), 1);
    advance(1);
    // The same file: known by its first piece, and not told about again.
    ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
    EXPECT_EQ(thread->failures(), 1);
    EXPECT_EQ(reported().size(), 1);

    clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
    ASSERT_TRUE(waitUntil([&] { return thread->finished(); }));
    EXPECT_TRUE(installed);
    EXPECT_EQ(readAll(program), kGoodProgram);
    EXPECT_EQ(reported().size(), 1);

    thread.reset();
    installed = false;
    writeAll(program, "old program");
    for (const QString& f : {backup, updateTrialPath(program), updateRefusedPath(program),
                             fresh + QStringLiteral(".started")})
      QFile::remove(f);
  }
}

// Whoever poses as the back office chooses the file on offer. One that is
// not a program for this machine is refused by its header: it never runs,
// and the back office hears why.
TEST_F(UpdateWorker, AFileThatIsNotAProgramForThisMachineIsNeverRun) {
  // Each records its start beside itself, and would pass the version check.
  const char* records = "touch \"$0.ran\"; echo vekta 9.9\n";
  struct Case {
    const char* name;
    QByteArray file;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a shell script", QByteArray("#!/bin/sh\n") + records, "нет заголовка ELF"},
      {"a program for another machine", forAnotherMachine(standIn(records)), "для машины"},
      // It would crash at once, or print something.
      {"a shared library", sharedLibrary(), "разделяемая библиотека"},
  };
  for (const MalformedProgram& m : malformedPrograms(standIn(records)))
    cases.push_back({m.name, m.file, m.reason});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    startWorker([&](const QString& target) {
      writeAll(target, c.file);
      return true;
    });
    ASSERT_TRUE(waitUntil([&] { return thread->failures() == 1; }));
    EXPECT_FALSE(QFileInfo::exists(fresh + QStringLiteral(".ran")));
    EXPECT_EQ(readAll(program), "old program");
    EXPECT_FALSE(QFileInfo::exists(fresh));
    const QStringList told = reported();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(QStringLiteral("не является программой для этой системы (")))
        << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(QString::fromUtf8(c.reason))) << told[0].toStdString();
    thread.reset();
    for (const QString& f : {fresh + QStringLiteral(".ran"), updateRefusedPath(program)})
      QFile::remove(f);
  }
}

// The real kiosk program answers the check before it opens any window.
TEST(ProgramCheck, TheKioskProgramAnswersWithItsVersion) {
  const TProgramCheck check = checkProgramRuns(QStringLiteral(VEKTA_KIOSK_PROGRAM), {});
  EXPECT_TRUE(check.runs) << check.reason.toStdString();
  EXPECT_EQ(check.version, GetAppVersion());
}

// The kiosk program started for a trial without its display ends with a
// code of its own, not with Qt's abort: a watcher of the build before looks
// at the display only for ends that are not signals, and so leaves the trial
// for the next start instead of putting the old program back.
TEST(ProgramCheck, TheKioskProgramStartedForATrialWithoutItsDisplayEndsWithACode) {
  QTemporaryDir data, runtime;
  int display = 7000;  // one that nothing serves
  while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))) ++display;
  int sign[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sign), 0);
  std::vector<QByteArray> env;
  for (char** e = environ; *e; ++e) {
    const QByteArray entry(*e), name = entry.left(entry.indexOf('='));
    if (name != "QT_QPA_PLATFORM" && name != "DISPLAY" && name != "WAYLAND_DISPLAY")
      env.push_back(*e);
  }
  env.push_back("DISPLAY=:" + QByteArray::number(display));
  env.push_back(QByteArray(kTrialSignVariable) + '=' + QByteArray::number(sign[1]));
  env.push_back("VEKTA_DATA_DIR=" + QFile::encodeName(data.path()));
  env.push_back("XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path()));
  std::vector<char*> envp;
  for (QByteArray& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  QByteArray path(VEKTA_KIOSK_PROGRAM), after(kAfterUpdateArgument);
  char* argv[] = {path.data(), after.data(), nullptr};
  testkit::ForkedChild kiosk([&] {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  });
  ::close(sign[1]);
  int status = 0;
  ASSERT_TRUE(
      waitUntil([&] { return ::waitpid(kiosk.pid(), &status, WNOHANG) == kiosk.pid(); }, 30000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  // It took the socket, and showed no window.
  char said[16] = {};
  const ssize_t n = ::recv(sign[0], said, sizeof said, MSG_DONTWAIT);
  ::close(sign[0]);
  EXPECT_EQ(QByteArray(said, int(std::max<ssize_t>(n, 0))), QByteArray(1, kTrialTaken));
}

// The answer is read from the standard output alone: a loader's warning or
// a preloaded library's message on standard error does not refuse a program
// that runs, and an answer on standard error is none.
TEST(ProgramCheck, TheAnswerIsReadFromTheStandardOutputAlone) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    const char* body;
    bool runs;
    const char* reason;
  } cases[] = {
      {"a preload warning first",
       "echo \"ERROR: ld.so: object 'libhook.so' from LD_PRELOAD cannot be preloaded: "
       "ignored.\" >&2\necho vekta 9.9\n",
       true, ""},
      {"warnings around the answer", "echo 'warning: one' >&2; echo vekta 9.9; echo two >&2\n",
       true, ""},
      {"the answer on standard error only", "echo vekta 9.9 >&2\n", false,
       "не ответила своей версией: vekta 9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = dir.filePath(QString::fromUtf8(c.name).replace(u' ', u'-'));
    writeAll(file, standIn(c.body));
    ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const TProgramCheck check = checkProgramRuns(file, {});
    EXPECT_EQ(check.runs, c.runs) << check.reason.toStdString();
    if (c.runs) {
      EXPECT_EQ(check.version, QStringLiteral("9.9"));
    }
    EXPECT_TRUE(check.reason.contains(QString::fromUtf8(c.reason))) << check.reason.toStdString();
  }
}

// A refused file that stays on offer is fetched whole at most once a day:
// every other look reads its first piece and breaks off, also after the
// kiosk's restart. Each refusal is told once: the first, and the second a
// day later, which is for good. A new file on offer is taken at the next
// look.
TEST_F(UpdateWorker, ARefusedFileOnOfferIsFetchedWholeAtMostOnceADay) {
  // Larger than the first piece, as every program is.
  const QByteArray refusedFile = standIn("echo hello\n") + QByteArray(3 * kUpdateHeadBytes, '#');
  std::atomic<int> whole{0};
  std::atomic<bool> newOnOffer{false};
  const auto download = [&](const QString& target, const Offered& offered) {
    const QByteArray file = newOnOffer ? kGoodProgram : refusedFile;
    // As the transfer does once the first piece has come.
    offered(file.size(), file.left(kUpdateHeadBytes));
    writeAll(target, file);
    if (!newOnOffer) ++whole;
    return true;
  };
  startWorkerWith(download);
  ASSERT_TRUE(waitUntil([&] { return thread->failures() == 1; }));
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(reported().size(), 1);

  // A look after every pause, through the day that follows the whole fetch.
  const int64_t looksADay =
      TRefusedUpdates::kWholeFetchPauseMs / TSoftwareUpdateThread::kRetryPauseMs;
  for (int look = 1; look < looksADay; ++look) {
    clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
    ASSERT_TRUE(waitUntil([&] { return thread->declined() == look; })) << look;
  }
  EXPECT_EQ(whole, 1);
  EXPECT_FALSE(QFileInfo::exists(fresh));

  // A day after it came whole, it comes whole once more, is judged again
  // and refused for good.
  clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->failures() == 2; }));
  EXPECT_EQ(whole, 2);
  ASSERT_EQ(reported().size(), 2);
  EXPECT_TRUE(reported()[1].contains(QStringLiteral("больше не принимается")))
      << reported()[1].toStdString();

  // The kiosk starts again within that day: the stored refusal holds.
  thread.reset();
  startWorkerWith(download);
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(reported().size(), 2);

  // Another file on offer is taken at the next look.
  newOnOffer = true;
  clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->finished(); }));
  EXPECT_TRUE(installed);
  EXPECT_EQ(readAll(program), kGoodProgram);
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(reported().size(), 2);
}

// The program in place, left on offer after a rollout (the back office keeps
// it there until every kiosk has it), is no update: known by its file, with
// the time of its last whole fetch, every look breaks off after the first
// piece for a day. But size and first piece name no file: a build stamped
// or signed after linking keeps both. So a day after the whole fetch the
// offer comes whole again, and a new program is taken within a day of its
// coming on offer.
TEST_F(UpdateWorker, AProgramSharingSizeAndFirstPieceWithTheOneInPlaceIsTakenWithinADay) {
  const QByteArray inPlace = kGoodProgram + "#" + QByteArray(3 * kUpdateHeadBytes, '#');
  const int64_t looksADay =
      TRefusedUpdates::kWholeFetchPauseMs / TSoftwareUpdateThread::kRetryPauseMs;
  struct Case {
    const char* name;
    QByteArray offered;   // on offer after the first look
    int64_t takenAtLook;  // 0: never
  } cases[] = {
      {"the program in place again", inPlace, 0},
      // One letter 167 bytes before the end, as a stamp after linking.
      {"the same size and first piece", patched(inPlace, inPlace.size() - 167, "*"), looksADay},
      // Unused bytes of the ELF header, as a build identifier would differ.
      {"another first piece of the same size", patched(inPlace, EI_PAD, "*"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(program, inPlace);
    std::atomic<int> whole{0};
    std::atomic<bool> next{false};
    startWorkerWith([&](const QString& target, const Offered& offered) {
      // As the transfer does: the first piece on the disk, then the offer.
      const QByteArray file = next ? c.offered : inPlace;
      writeAll(target, file.left(kUpdateHeadBytes));
      offered(file.size(), file.left(kUpdateHeadBytes));
      writeAll(target, file);
      ++whole;
      return true;
    });
    // Just put in place: the first look breaks off.
    ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
    EXPECT_EQ(whole, 0);
    next = true;
    int64_t takenAt = 0;
    for (int64_t look = 1; look <= looksADay + 1 && takenAt == 0; ++look) {
      clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
      ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1 + look || thread->finished(); }))
          << look;
      if (thread->finished()) takenAt = look;
    }
    EXPECT_EQ(takenAt, c.takenAtLook);
    EXPECT_EQ(installed, c.takenAtLook != 0);
    EXPECT_EQ(readAll(program), c.offered);
    // Whole once: the next file, or the program in place the next day.
    EXPECT_EQ(whole, 1);
    EXPECT_TRUE(reported().isEmpty());
    thread.reset();
    installed = false;
    for (const QString& f : {fresh, backup, updateTrialPath(program), updateRefusedPath(program)})
      QFile::remove(f);
  }
}

// A stored date in the future (the clock was set back since) proves nothing:
// the day's hold starts again, so a file that failed once is judged again
// only a day later, and is never refused for good before it was held off
// for a day.
TEST_F(UpdateWorker, AStoredDateInTheFutureStartsTheHoldAgain) {
  const QByteArray refusedFile = standIn("echo hello\n") + QByteArray(3 * kUpdateHeadBytes, '#');
  const qint64 tenDaysOn =
      QDateTime::currentMSecsSinceEpoch() + 10 * TRefusedUpdates::kWholeFetchPauseMs;
  writeAll(updateRefusedPath(program), refusalLine(refusedFile, tenDaysOn));
  std::atomic<int> whole{0};
  startWorkerWith(offering(refusedFile, whole));
  const int64_t looksADay =
      TRefusedUpdates::kWholeFetchPauseMs / TSoftwareUpdateThread::kRetryPauseMs;
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
  clock.advance((looksADay - 1) * TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 2; }));
  EXPECT_EQ(whole, 0);
  EXPECT_TRUE(reported().isEmpty());
  // A day on it is judged again, and its second failure is for good.
  clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->failures() == 1; }));
  EXPECT_EQ(whole, 1);
  ASSERT_EQ(reported().size(), 1);
  EXPECT_TRUE(reported()[0].contains(QStringLiteral("больше не принимается")))
      << reported()[0].toStdString();
}

// The program in place stays on offer while the kiosk starts again and
// again (nightly, or in a loop): it is known from its file, and its last
// whole fetch from the fetch record beside it, which the kiosk writes
// itself, so no start fetches it whole to learn it, and the starts of one
// day fetch it whole once at most, whoever owns the program's file: the
// kiosk never touches it. A build before kept that fetch as the file's
// time, which counts while no record names the program. A date in the
// future is due, and written back as now.
TEST_F(UpdateWorker, ThreeStartsWithTheProgramInPlaceOnOfferFetchItWholeAtMostOnce) {
  const QByteArray inPlace = kGoodProgram + "#" + QByteArray(3 * kUpdateHeadBytes, '#');
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const qint64 day = TRefusedUpdates::kWholeFetchPauseMs;
  const QString record = updateFetchedPath(program);
  struct Case {
    const char* name;
    qint64 fileTime;    // of the program's file
    qint64 recordDate;  // of the program's line in the fetch record; 0: none
    bool unwritable;    // the fetch record cannot be written
    int whole;          // fetched whole over the three starts
  } cases[] = {
      {"put in place by a build before just now", now, 0, false, 0},
      {"put in place by a build before two days ago", now - 2 * day, 0, false, 1},
      {"put in place by a build before a year ahead", now + 365 * day, 0, false, 1},
      {"fetched whole just now, its file two days old", now - 2 * day, now, false, 0},
      {"fetched whole two days ago, its file just now", now, now - 2 * day, false, 1},
      {"fetched whole a year ahead", now - 2 * day, now + 365 * day, false, 1},
      {"its date damaged, before any clock", now, std::numeric_limits<qint64>::min() + 1, false, 1},
      {"its fetch record cannot be written", now - 2 * day, 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logLines.clear();
    writeAll(program, inPlace);
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(c.fileTime),
                                 QFileDevice::FileModificationTime));
    file.close();
    if (c.recordDate) writeAll(record, sha256(inPlace) + ' ' + QByteArray::number(c.recordDate));
    if (c.unwritable) {
      ASSERT_TRUE(QDir().mkpath(record + QStringLiteral("/busy")));
    }
    std::atomic<int> whole{0};
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      startWorkerWith(offering(inPlace, whole));
      ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
      thread.reset();
    }
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(QFileInfo(program).lastModified().toMSecsSinceEpoch(), c.fileTime);
    const QList<QByteArray> words = readAll(record).trimmed().split(' ');
    if (c.whole > 0 && !c.unwritable) {
      ASSERT_EQ(words.size(), 2);
      EXPECT_EQ(words[0], sha256(inPlace));
      EXPECT_GE(words[1].toLongLong(), now);
      EXPECT_LE(words[1].toLongLong(), QDateTime::currentMSecsSinceEpoch());
    }
    // Once a start.
    EXPECT_EQ(logLines.count(QStringLiteral("Не удалось записать файл %1.").arg(record)),
              c.unwritable ? 3 : 0);
    EXPECT_EQ(readAll(program), inPlace);
    EXPECT_FALSE(installed);
    EXPECT_TRUE(reported().isEmpty());
    QDir(record).removeRecursively();
    QFile::remove(record);
  }
}

// A program put back after its trial was fetched whole for its install,
// and the put-back counts as that fetch: offered on, it is not fetched whole
// again within the day, though it shares its size and first piece with the
// old program back in place, whose last whole fetch is older.
TEST_F(UpdateWorker, AProgramPutBackIsNotFetchedWholeAgainWithinTheDay) {
  const QByteArray old = kGoodProgram + "#" + QByteArray(3 * kUpdateHeadBytes, '#');
  const QByteArray putBack = patched(old, old.size() - 167, "*");
  const qint64 day = TRefusedUpdates::kWholeFetchPauseMs;
  writeAll(program, old);
  QFile file(program);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.setFileTime(
      QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() - 2 * day),
      QFileDevice::FileModificationTime));
  file.close();
  // As the watcher notes it.
  TRefusedUpdates(updateRefusedPath(program))
      .add(sha256(putBack), updateOfferOf(putBack.size(), putBack.left(kUpdateHeadBytes)));

  std::atomic<int> whole{0};
  startWorkerWith(offering(putBack, whole));
  const int64_t looksADay = day / TSoftwareUpdateThread::kRetryPauseMs;
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
  clock.advance((looksADay - 1) * TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 2; }));
  EXPECT_EQ(whole, 0);
  // A day on it comes whole, and is judged again.
  clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->finished(); }));
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(readAll(program), putBack);
}

// Every date of the refusal list moved back by ms, as ms of the wall clock
// passing while the kiosk is off.
void ageRefusals(const QString& path, qint64 ms) {
  QList<QByteArray> lines = readAll(path).split('\n');
  for (QByteArray& line : lines) {
    QList<QByteArray> words = line.split(' ');
    if (words.size() < 4) continue;
    words[3] = QByteArray::number(words[3].toLongLong() - ms);
    line = words.join(' ');
  }
  writeAll(path, lines.join('\n'));
}

// A refusal dated while the clock ran ahead (set right since) holds the file
// for one day, not until that date, when the kiosk starts again every night:
// the date in the future goes back to the file as now, once.
TEST_F(UpdateWorker, ARefusalDatedAYearAheadHoldsOneDayAcrossNightlyRestarts) {
  const QByteArray refusedFile = standIn("echo hello\n") + QByteArray(3 * kUpdateHeadBytes, '#');
  const qint64 aYearOn =
      QDateTime::currentMSecsSinceEpoch() + 365 * TRefusedUpdates::kWholeFetchPauseMs;
  const QString path = updateRefusedPath(program);
  writeAll(path, refusalLine(refusedFile, aYearOn));
  std::atomic<int> whole{0};
  // A start every twelve hours: held at the first two, judged at the third.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    startWorkerWith(offering(refusedFile, whole));
    ASSERT_TRUE(waitUntil([&] { return thread->declined() + thread->failures() == 1; }));
    EXPECT_EQ(whole, start == 3 ? 1 : 0);
    thread.reset();
    ageRefusals(path, TRefusedUpdates::kWholeFetchPauseMs / 2);
  }
  ASSERT_EQ(reported().size(), 1);
  EXPECT_TRUE(reported()[0].contains(QStringLiteral("больше не принимается")))
      << reported()[0].toStdString();
}

// A refusal is not for ever on one event: the display that went away during
// the trial, or a machine short of memory, is no fault of the file. A file
// put back once is judged again a day later, and only a second failure
// refuses it for good.
TEST_F(UpdateWorker, AFilePutBackOnceIsTriedAgainAfterADayAndRefusedForGoodAfterASecond) {
  const QByteArray update = kGoodProgram + "#" + QByteArray(3 * kUpdateHeadBytes, '#');
  std::atomic<int> whole{0};
  const auto download = [&](const QString& target, const Offered& offered) {
    offered(update.size(), update.left(kUpdateHeadBytes));
    writeAll(target, update);
    ++whole;
    return true;
  };
  // What the watcher does when the trial fails: the old program back in
  // place, and the file noted.
  const auto putBack = [&] {
    writeAll(program, "old program");
    QFile::remove(backup);
    QFile::remove(updateTrialPath(program));
    TRefusedUpdates refused(updateRefusedPath(program));
    refused.add(sha256(update), updateOfferOf(update.size(), update.left(kUpdateHeadBytes)));
  };
  const int64_t looksADay =
      TRefusedUpdates::kWholeFetchPauseMs / TSoftwareUpdateThread::kRetryPauseMs;
  // The looks through the day after the failure read only the first piece:
  // the first, and the last before the day is over.
  const auto declinedForADay = [&] {
    if (!waitUntil([&] { return thread->declined() == 1; })) return false;
    clock.advance((looksADay - 1) * TSoftwareUpdateThread::kRetryPauseMs);
    return waitUntil([&] { return thread->declined() == 2; }) && whole == 0;
  };

  putBack();
  startWorkerWith(download);
  ASSERT_TRUE(declinedForADay());
  // A day on it is judged again, passes its check and goes on trial.
  clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
  ASSERT_TRUE(waitUntil([&] { return thread->finished(); }));
  EXPECT_TRUE(installed);
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(readAll(program), update);
  EXPECT_TRUE(programOnTrial(program));
  thread.reset();

  // It fails its trial again: from now on it is refused, day after day.
  putBack();
  EXPECT_TRUE(TRefusedUpdates(updateRefusedPath(program)).refusedForGood(sha256(update)));
  installed = false;
  whole = 0;
  startWorkerWith(download);
  ASSERT_TRUE(declinedForADay());
  for (int day = 1; day <= 2; ++day) {
    SCOPED_TRACE(day);
    clock.advance(TSoftwareUpdateThread::kRetryPauseMs);
    ASSERT_TRUE(waitUntil([&] { return thread->failures() == day; }));
    EXPECT_EQ(whole, day);
    EXPECT_FALSE(installed);
    EXPECT_EQ(readAll(program), "old program");
    EXPECT_FALSE(QFileInfo::exists(fresh));
    // Till the next day only the first piece is read.
    clock.advance((looksADay - 1) * TSoftwareUpdateThread::kRetryPauseMs);
    ASSERT_TRUE(waitUntil([&] { return thread->declined() == 2 + day; }));
    EXPECT_EQ(whole, day);
  }
  EXPECT_FALSE(installed);
}

// The refusal list as earlier builds left it: their lines count one failure
// each, so what they refused for ever is judged again after a day; the
// report of a program put back stays apart.
TEST(RefusedUpdates, LinesOfEarlierBuildsCountOneFailure) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("vekta.refused"));
  const QByteArray digest(64, 'a'), head(64, 'b');
  const TUpdateOffer offer{5000, head};
  struct Case {
    const char* name;
    QByteArray line;
    int failures;
  } cases[] = {
      {"a digest alone", digest, 1},
      {"size, first piece and date", digest + " 5000 " + head + " 1700000000000", 1},
      {"with the count of failures", digest + " 5000 " + head + " 1700000000000 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(path, c.line + "\nОбновление программы отменено.\n");
    TRefusedUpdates refused(path);
    EXPECT_EQ(refused.failures(digest), c.failures);
    EXPECT_EQ(refused.refusedForGood(digest), c.failures >= 2);
    EXPECT_EQ(refused.takeReport(), QStringLiteral("Обновление программы отменено."));
    // One failure more, and the next start reads it back.
    ASSERT_TRUE(refused.add(digest, offer));
    TRefusedUpdates again(path);
    EXPECT_EQ(again.failures(digest), c.failures + 1);
    EXPECT_TRUE(again.refusedForGood(digest));
    EXPECT_TRUE(again.takeReport().isEmpty());
  }
}

// The watcher, in this process, over stand-in programs: the old one records
// how it was started; the new one passed the check and then behaves as each
// case says once it is started after the update, saying what the kiosk's
// main thread says on the trial's socket (UpdateTrialSign.h).
class Trial : public ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    plat::setClock(&clock);
  }
  void TearDown() override {
    // A stand-in that is still running (one that was kept) ends here.
    bool ok = false;
    const qint64 pid = readAll(program + QStringLiteral(".pid")).trimmed().toLongLong(&ok);
    if (ok && pid > 0) ::kill(pid_t(pid), SIGKILL);
    plat::setClock(nullptr);
  }
  // Installs a new program that runs afterUpdate once started by its watcher,
  // with its display there.
  QByteArray install(const char* afterUpdate) {
    writeAll(display(), "");
    writeAll(program, oldProgram);
    QFile::setPermissions(program,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray newProgram =
        standIn((QByteArray("say() { printf \"$1\" >&\"$VEKTA_UPDATE_TRIAL_FD\"; }\n"
                            "case \"$1\" in --version) echo vekta 9.9;;\n"
                            "--after-update) echo $$ > \"$0.pid\"; ") +
                 afterUpdate + ";;\nesac\n")
                    .constData());
    writeAll(fresh, newProgram);
    EXPECT_TRUE(makeExecutableLike(program, fresh));
    const TProgramCheck check = checkProgramRuns(fresh, {});
    EXPECT_TRUE(check.runs) << check.reason.toStdString();
    EXPECT_TRUE(installProgramUpdate(program));
    return newProgram;
  }
  // Runs the watcher; with takesTime, the clock moves on by 2 s every 20 ms
  // once the program has started, so minutes pass for it in seconds. The
  // program's display is there while display() exists: a stand-in can end
  // it.
  TTrialOutcome watch(bool takesTime, TUpdateWatch w = {}) {
    w.program = program;
    if (!w.displayThere) w.displayThere = [path = display()] { return QFileInfo::exists(path); };
    auto outcome = std::async(std::launch::async, [w] { return watchUpdatedProgram(w); });
    QElapsedTimer real;
    real.start();
    while (outcome.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           real.elapsed() < 60'000)
      if (takesTime && QFileInfo::exists(program + QStringLiteral(".pid"))) clock.advance(2'000);
    return outcome.get();
  }

  plat::ManualClock clock;
  const QByteArray oldProgram = standIn("echo \"old $*\" >> \"$0.log\"\n");
  QString started() const { return program + QStringLiteral(".log"); }
  QString display() const { return program + QStringLiteral(".display"); }
};

// Only evidence that names the program puts the old one back: it ended by
// itself, crashed or stopped answering. A program that waits for its
// terminal or back office answers all the same and is kept; a close asked
// from outside leaves the update on trial for the next start.
struct TrialCase {
  const char* name;
  const char* afterUpdate;  // what the new program does once started
  TTrialOutcome outcome;
  const char* reason;  // when put back
  bool takesTime;
};

const TrialCase kTrialCases[] = {
    // Its window shows and its loop answers while it waits for its card
    // terminal, longer than the whole trial.
    {"waits for its devices past the trial", "say S; while :; do say H; sleep 0.02; done",
     TTrialOutcome::Kept, "", true},
    {"ends by itself", "say S; say H; exit 3", TTrialOutcome::PutBack, "завершилась сама (код 3)",
     false},
    {"crashes", "say S; kill -SEGV $$", TTrialOutcome::PutBack, "завершилась аварийно (сигнал 11)",
     false},
    {"stops answering", "say S; exec sleep 600", TTrialOutcome::PutBack,
     "перестала отвечать на 300 с", true},
    {"never shows its window", "say T; exec sleep 600", TTrialOutcome::PutBack,
     "не показала окно за 300 с", true},
    // A build before the sign takes no socket and ends the trial itself at
    // its home screen, after a while of saying nothing at all; one that says
    // nothing and never gets there is judged by the same silence.
    {"of an earlier build, ends the trial at its home screen",
     "sleep 0.1; rm \"$0.trial\"; exec sleep 600", TTrialOutcome::Kept, "", true},
    {"hangs before its first word", "exec sleep 600", TTrialOutcome::PutBack,
     "не показала окно за 300 с", true},
    {"of an earlier build, ends by itself", "sleep 0.1; exit 3", TTrialOutcome::PutBack,
     "завершилась сама (код 3)", false},
    // A logout or a crashed X server ends the kiosk with its display: Qt
    // ends it with a code, or aborts.
    {"ends as its display goes away", "say T; say S; say H; rm \"$0.display\"; exit 1",
     TTrialOutcome::Interrupted, "", false},
    {"aborts as its display goes away", "say T; say S; rm \"$0.display\"; kill -ABRT $$",
     TTrialOutcome::Interrupted, "", false},
    {"stops answering as its display goes away", "say T; say S; rm \"$0.display\"; exec sleep 600",
     TTrialOutcome::Interrupted, "", true},
    // The shop's nightly shutdown: the kiosk closes on its signal, says so,
    // and ends well; or the signal comes before its handler is in place.
    {"closes when asked", "say S; say Q; exit 0", TTrialOutcome::Interrupted, "", false},
    {"ended by SIGTERM", "say S; kill -TERM $$", TTrialOutcome::Interrupted, "", false},
    {"finds another copy running", "say B; exit 0", TTrialOutcome::Interrupted, "", false},
};

void PrintTo(const TrialCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case in a process and under a time-out of its own: the table takes
// a minute under ASan on a loaded machine.
class TrialOutcome : public Trial, public ::testing::WithParamInterface<TrialCase> {};

TEST_P(TrialOutcome, OnlyEvidenceThatNamesTheProgramPutsTheOldOneBack) {
  const TrialCase& c = GetParam();
  const QByteArray newProgram = install(c.afterUpdate);
  if (c.takesTime) {
    // Not judged for twice the silence: the shop's shutdown ends the watch.
    TUpdateWatch w;
    const int64_t from = clock.nowMs();
    w.stopRequested = [&, from] { return clock.nowMs() - from > 2 * kUpdateSilenceMs; };
    EXPECT_EQ(watch(true, w), c.outcome);
  } else {
    EXPECT_EQ(watch(false), c.outcome);
  }
  switch (c.outcome) {
    case TTrialOutcome::Kept:
      EXPECT_FALSE(programOnTrial(program));
      EXPECT_EQ(readAll(program), newProgram);
      EXPECT_EQ(readAll(backup), oldProgram);
      break;
    case TTrialOutcome::Interrupted:
      // Nothing moved: the next start takes the trial up again.
      EXPECT_TRUE(programOnTrial(program));
      EXPECT_EQ(readAll(program), newProgram);
      EXPECT_EQ(readAll(backup), oldProgram);
      EXPECT_FALSE(QFileInfo::exists(started()));
      break;
    case TTrialOutcome::PutBack: {
      EXPECT_FALSE(programOnTrial(program));
      EXPECT_EQ(readAll(program), oldProgram);
      EXPECT_FALSE(QFileInfo::exists(backup));
      // The old program is started as after an update.
      ASSERT_TRUE(waitUntil([&] { return !readAll(started()).isEmpty(); }));
      EXPECT_EQ(readAll(started()), "old --after-update\n");
      // Its home screen tells the back office once, and the file is known.
      TRefusedUpdates refused(updateRefusedPath(program));
      EXPECT_TRUE(refused.refused(sha256(newProgram)));
      const QString report = refused.takeReport();
      EXPECT_TRUE(report.contains(QString::fromUtf8(c.reason))) << report.toStdString();
      EXPECT_TRUE(report.contains(QStringLiteral("Возвращена прежняя программа")));
      EXPECT_TRUE(TRefusedUpdates(updateRefusedPath(program)).takeReport().isEmpty());
      break;
    }
  }
}

// "ends by itself" is named "EndsByItself".
std::string caseName(const ::testing::TestParamInfo<TrialCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* p = info.param.name; *p; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch)) name += char(upper ? std::toupper(ch) : ch);
    upper = !std::isalnum(ch);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrialOutcome, ::testing::ValuesIn(kTrialCases), caseName);

// A start during a trial before the program's display runs (a service that
// starts the kiosk before the display manager, or restarts it while the
// display manager restarts), where Qt would abort the program: no trial
// starts until the display answers. Asked to end before, the watcher leaves
// the new program and its trial for the next start; once the display
// answers, the program runs and is kept.
TEST_F(Trial, NoTrialStartsBeforeTheDisplayAnswers) {
  for (const bool displayComes : {true, false}) {
    SCOPED_TRACE(displayComes ? "the display comes" : "the watcher is asked to end first");
    const QByteArray newProgram = install(
        "[ -e \"$0.display\" ] || kill -ABRT $$; say S; while :; do say H; sleep 0.02; done");
    ASSERT_TRUE(QFile::remove(display()));
    std::atomic<bool> stop{false};
    auto later = std::async(std::launch::async, [&] {
      QThread::msleep(300);
      if (displayComes)
        writeAll(display(), "");
      else
        stop = true;
    });
    TUpdateWatch w;
    w.stopRequested = [&] { return stop.load(); };
    EXPECT_EQ(watch(true, w), displayComes ? TTrialOutcome::Kept : TTrialOutcome::Interrupted);
    EXPECT_EQ(readAll(program), newProgram);
    EXPECT_EQ(readAll(backup), oldProgram);
    EXPECT_EQ(programOnTrial(program), !displayComes);
    EXPECT_EQ(QFileInfo::exists(program + QStringLiteral(".pid")), displayComes);
    EXPECT_FALSE(QFileInfo::exists(started()));
    EXPECT_FALSE(QFileInfo::exists(updateRefusedPath(program)));
    TearDown();
    for (const QString& f : {program + QStringLiteral(".pid"), updateTrialPath(program), backup})
      QFile::remove(f);
    SetUp();
  }
}

// Qt ends a program with its display, and the watcher may learn of the two
// in either order: the end first and the display gone a look later (a server
// closes its clients before its socket), or the display seen gone and back
// again (a display manager that restarts it) before the end. Either way the
// display is named, not the program: the update stays on trial.
TEST_F(Trial, AnEndWithItsDisplaysLossNamesTheDisplayInEitherOrder) {
  struct Case {
    const char* name;
    const char* afterUpdate;
    bool endFirst;
  } cases[] = {
      {"the end seen first", "say T; say S; say H; kill -ABRT $$", true},
      // It waits (boundedly) for the watcher to see the display gone; the
      // display then comes back, and the program aborts.
      {"the loss seen first, the display back before the end",
       "say T; say S; say H; rm \"$0.display\"; i=0; "
       "while [ ! -e \"$0.seen-gone\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
       ": > \"$0.display\"; kill -ABRT $$",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray newProgram = install(c.afterUpdate);
    const QString pidFile = program + QStringLiteral(".pid");
    // The watcher has taken the program's end once its pid is gone.
    const auto reaped = [pidFile] {
      bool ok = false;
      const qint64 pid = readAll(pidFile).trimmed().toLongLong(&ok);
      return ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    };
    int looksAfterEnd = 0;
    TUpdateWatch w;
    w.displayThere = [&] {
      if (c.endFirst) return !(reaped() && looksAfterEnd++ >= 1);
      if (QFileInfo::exists(display())) return true;
      writeAll(program + QStringLiteral(".seen-gone"), "");
      return false;
    };
    EXPECT_EQ(watch(false, w), TTrialOutcome::Interrupted);
    EXPECT_TRUE(programOnTrial(program));
    EXPECT_EQ(readAll(program), newProgram);
    EXPECT_EQ(readAll(backup), oldProgram);
    EXPECT_FALSE(QFileInfo::exists(updateRefusedPath(program)));
    EXPECT_FALSE(QFileInfo::exists(started()));
    TearDown();
    for (const QString& f :
         {pidFile, program + QStringLiteral(".seen-gone"), updateTrialPath(program), backup})
      QFile::remove(f);
    SetUp();
  }
}

// A program that is ended from outside at every start (the kernel, short
// of memory, kills it), or that closes itself as if asked, never reaches a
// verdict of its own: the trial has a bounded number of starts, and then
// the old program is put back and reported, without a further start.
TEST_F(Trial, ATrialEndedFromOutsideAtEveryStartIsPutBackAfterItsStarts) {
  for (const char* afterUpdate : {"say T; say S; kill -KILL $$", "say T; say S; say Q; exit 0"}) {
    SCOPED_TRACE(afterUpdate);
    install(afterUpdate);
    for (int start = 1; start <= kUpdateTrialStarts; ++start)
      ASSERT_EQ(watch(false), TTrialOutcome::Interrupted) << start;
    QFile::remove(program + QStringLiteral(".pid"));
    EXPECT_EQ(watch(false), TTrialOutcome::PutBack);
    EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral(".pid")));
    EXPECT_EQ(readAll(program), oldProgram);
    EXPECT_FALSE(programOnTrial(program));
    EXPECT_TRUE(TRefusedUpdates(updateRefusedPath(program))
                    .takeReport()
                    .contains(QStringLiteral("прерывалась %1 раз подряд").arg(kUpdateTrialStarts)));
    EXPECT_TRUE(waitUntil([&] { return readAll(started()).contains("old --after-update"); }));
    QFile::remove(started());
  }
}

// The watcher itself asked to end (the shop's shutdown reaches it too)
// leaves the program running and on trial.
TEST_F(Trial, AWatcherAskedToEndLeavesTheTrialForTheNextStart) {
  const QByteArray newProgram = install("say S; while :; do say H; sleep 0.02; done");
  std::atomic<bool> stop{false};
  TUpdateWatch w;
  w.stopRequested = [&] { return stop.load(); };
  w.program = program;
  auto outcome = std::async(std::launch::async, [w] { return watchUpdatedProgram(w); });
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(program + QStringLiteral(".pid")); }));
  stop = true;
  EXPECT_EQ(outcome.get(), TTrialOutcome::Interrupted);
  EXPECT_TRUE(programOnTrial(program));
  EXPECT_EQ(readAll(program), newProgram);
  EXPECT_EQ(readAll(backup), oldProgram);
}

// The old copy still holds the one-copy lock when the hand-over time is
// over: it hangs. The watcher ends it, asking first, and the new copy, which
// waits for the lock, runs and is kept.
TEST_F(Trial, AHungPredecessorIsEndedAndTheNewCopyRuns) {
  const struct {
    const char* name;
    bool hearsTerm;  // its close still runs on a signal
    int endedBy;
  } cases[] = {
      {"closes when asked", true, SIGTERM},
      {"hangs", false, SIGKILL},
  };
  const QByteArray lock = QFile::encodeName(program + QStringLiteral(".lock"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install("say T; flock \"$0.lock\" true; say S; while :; do say H; sleep 0.02; done");
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    testkit::ForkedChild old([&] {
      if (!c.hearsTerm) ::signal(SIGTERM, SIG_IGN);
      const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      if (::write(held[1], &ok, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    });
    ::close(held[1]);
    char ok = 0;
    ASSERT_EQ(::read(held[0], &ok, 1), 1);
    ::close(held[0]);
    ASSERT_EQ(ok, '1');

    TUpdateWatch w;
    w.predecessor = old.pid();
    w.handOverMs = 20'000;
    w.predecessorCloseMs = 20'000;
    EXPECT_EQ(watch(true, w), TTrialOutcome::Kept);
    int status = 0;
    ASSERT_EQ(::waitpid(old.pid(), &status, WNOHANG), old.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
    EXPECT_FALSE(programOnTrial(program));
    TearDown();
    for (const QString& f : {program + QStringLiteral(".pid"), QFile::decodeName(lock)})
      QFile::remove(f);
    SetUp();
  }
}

// When the old program cannot be put back, the program in place is started
// all the same: a kiosk without a running program sells nothing.
TEST_F(Trial, AFailedPutBackStartsTheProgramInPlace) {
  install("echo run >> \"$0.runs\"; say T; say S; exit 3");
  ASSERT_TRUE(QFile::remove(backup));
  EXPECT_EQ(watch(false), TTrialOutcome::PutBack);
  ASSERT_TRUE(
      waitUntil([&] { return readAll(program + QStringLiteral(".runs")) == "run\nrun\n"; }));
  // Nothing is left to go back to: no trial either, so that its update
  // worker can take a fix.
  EXPECT_FALSE(programOnTrial(program));
  const QString report = TRefusedUpdates(updateRefusedPath(program)).takeReport();
  EXPECT_TRUE(report.contains(QStringLiteral("Не удалось вернуть прежнюю программу")))
      << report.toStdString();
}

// A program put back is reported by the worker of the old program, and the
// same file offered again is refused without a new report: within a day, and
// also when an earlier build noted it without saying when.
TEST_F(UpdateWorker, AProgramPutBackIsReportedOnceAndNotTakenAgainWithinADay) {
  const QByteArray refusedProgram = kGoodProgram + "# never shows its home screen\n";
  const QString report = QStringLiteral("Обновление программы отменено.");
  writeAll(updateRefusedPath(program), sha256(refusedProgram) + '\n' + report.toUtf8() + '\n');
  startWorker([&](const QString& target) {
    writeAll(target, refusedProgram);
    return true;
  });
  ASSERT_TRUE(waitUntil([&] { return thread->failures() == 1; }));
  EXPECT_EQ(reported(), QStringList{report});
  EXPECT_EQ(readAll(program), "old program");
  EXPECT_FALSE(QFileInfo::exists(fresh));
  thread.reset();

  // Not even after the kiosk starts again.
  startWorker([&](const QString& target) {
    writeAll(target, refusedProgram);
    return true;
  });
  // Known by its size and first piece, it is not even fetched whole again.
  ASSERT_TRUE(waitUntil([&] { return thread->declined() == 1; }));
  EXPECT_EQ(thread->failures(), 0);
  EXPECT_EQ(reported(), QStringList{report});
  EXPECT_EQ(readAll(program), "old program");
}

TEST(InstanceLockWait, TriesUntilThePredecessorIsGone) {
  plat::ManualClock clock;
  plat::setClock(&clock);
  int tries = 0;
  EXPECT_TRUE(waitForInstanceLock([&] { return ++tries == 5; }, 60000));
  EXPECT_EQ(tries, 5);
  tries = 0;
  const int64_t start = clock.nowMs();
  EXPECT_FALSE(waitForInstanceLock([&] { return ++tries < 0; }, 2000));
  EXPECT_GE(clock.nowMs() - start, 2000);
  EXPECT_EQ(tries, 9);
  plat::setClock(nullptr);
}

// A real swap by a running program: the stand-in "vekta" puts "vekta.new"
// in its own place and restarts as the kiosk does. The started file must be
// the new program, not the old one that now lies at "vekta.tmp", which is
// where the running program's /proc/self/exe points after the swap.
TEST(UpdateRestart, StartsTheNewProgramFromTheOriginalPath) {
  QTemporaryDir dir;
  const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
  QByteArray probe = readAll(QStringLiteral(VEKTA_UPDATE_PROBE));
  ASSERT_FALSE(probe.isEmpty());
  writeAll(program, probe);
  // Trailing bytes tell the successor apart; an ELF program runs all the same.
  const QByteArray successor = probe + QByteArray("new program");
  writeAll(program + QStringLiteral(".new"), successor);
  const auto exe = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  ASSERT_TRUE(QFile::setPermissions(program, exe));

  const QString report = dir.filePath(QStringLiteral("report"));
  testkit::ChildProcess old;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEKTA_PROBE_REPORT"), report);
  env.insert(QLatin1String(kTrialLengthVariable), QStringLiteral("300"));
  ASSERT_TRUE(old.start(program, {}, testkit::ChildProcess::Output::Inherit, env));
  ASSERT_TRUE(old.waitFinished(30000));
  // The restarted copy runs detached; it writes its report and ends.
  ASSERT_TRUE(waitUntil([&] { return !readAll(report).isEmpty(); }, 30000));

  EXPECT_EQ(QString::fromUtf8(readAll(report)).toStdString(), program.toStdString());
  EXPECT_EQ(readAll(program), successor);
  EXPECT_EQ(readAll(program + QStringLiteral(".tmp")), probe);
  // It answered through the trial, and its watcher kept it.
  EXPECT_FALSE(programOnTrial(program));
}

// The same restart when the new program ends at once: its watcher, the old
// program, puts itself back in place and starts again, and its home screen
// has the rollback to report. So too when the update was installed before
// the old program's home screen showed (an offer there at the start): a
// program started normally never ends a trial, and the update gets its own.
TEST(UpdateRestart, ANewProgramThatEndsAtOnceIsPutBackByTheOldOne) {
  const QByteArray probe = readAll(QStringLiteral(VEKTA_UPDATE_PROBE));
  ASSERT_FALSE(probe.isEmpty());
  for (const char* mode : {"", "home-after-install"}) {
    SCOPED_TRACE(*mode ? mode : "home screen before the install");
    QTemporaryDir dir;
    const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
    writeAll(program, probe);
    // It answers the check, then ends at once (UpdateRestartProbe.cpp).
    writeAll(program + QStringLiteral(".new"), probe + "\nends at once");
    ASSERT_TRUE(QFile::setPermissions(
        program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    const QString report = dir.filePath(QStringLiteral("report"));
    testkit::ChildProcess old;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEKTA_PROBE_REPORT"), report);
    env.insert(QStringLiteral("VEKTA_PROBE_MODE"), QLatin1String(mode));
    env.insert(QLatin1String(kTrialLengthVariable), QStringLiteral("300"));
    ASSERT_TRUE(old.start(program, {}, testkit::ChildProcess::Output::Inherit, env));
    ASSERT_TRUE(old.waitFinished(30000));
    ASSERT_TRUE(waitUntil([&] { return !readAll(report).isEmpty(); }, 30000));

    const QStringList lines = QString::fromUtf8(readAll(report)).split(u'\n');
    ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[0].toStdString(), program.toStdString());
    EXPECT_TRUE(lines[1].contains(QStringLiteral("завершилась сама (код 1)")))
        << lines[1].toStdString();
    EXPECT_EQ(readAll(program), probe);
    EXPECT_FALSE(programOnTrial(program));
  }
}

// A start that finds the trial mark with no watcher at work (the machine was
// switched off during the trial, or the watcher was killed) still ends with
// a program that runs: the new one when it shows that it does, the old one
// put back otherwise. An old one that no longer runs is no way back: the
// new one is kept as it is.
TEST(UpdateRestart, AStartOnTrialWithoutAWatcherEndsWithAWorkingProgram) {
  const QByteArray probe = readAll(QStringLiteral(VEKTA_UPDATE_PROBE));
  ASSERT_FALSE(probe.isEmpty());
  struct Case {
    const char* name;
    QByteArray newProgram;
    QByteArray backup;
    bool kept;
  } cases[] = {
      {"a good new program", probe + "new program", probe, true},
      // It answered the check, then ends at once (UpdateRestartProbe.cpp).
      {"a bad new program", probe + "\nends at once", probe, false},
      {"an old program that cannot be started", probe + "new program", "#!/nonexistent/sh\n", true},
      {"an old program that ends at every start", probe + "new program", "#!/bin/false\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
    const auto exe = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // As the swap left them: the new program in place, the old one beside it.
    writeAll(program, c.newProgram);
    writeAll(updateBackupPath(program), c.backup);
    ASSERT_TRUE(QFile::setPermissions(program, exe));
    ASSERT_TRUE(QFile::setPermissions(updateBackupPath(program), exe));
    ASSERT_TRUE(markProgramOnTrial(program));

    const QString report = dir.filePath(QStringLiteral("report"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEKTA_PROBE_REPORT"), report);
    env.insert(QStringLiteral("VEKTA_PROBE_MODE"), QStringLiteral("run"));
    env.insert(QLatin1String(kTrialLengthVariable), QStringLiteral("300"));
    // Started as at the machine's start, with no arguments.
    testkit::ChildProcess start;
    ASSERT_TRUE(start.start(program, {}, testkit::ChildProcess::Output::Inherit, env));
    ASSERT_TRUE(start.waitFinished(30000));
    ASSERT_TRUE(waitUntil([&] { return !readAll(report).isEmpty(); }, 30000));

    const QStringList lines = QString::fromUtf8(readAll(report)).split(u'\n');
    EXPECT_EQ(lines[0].toStdString(), program.toStdString());
    EXPECT_FALSE(programOnTrial(program));
    if (c.kept) {
      EXPECT_EQ(lines.size(), 1) << lines.join(u'|').toStdString();
      EXPECT_EQ(readAll(program), c.newProgram);
      EXPECT_EQ(readAll(updateBackupPath(program)), c.backup);
    } else {
      ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
      EXPECT_TRUE(lines[1].contains(QStringLiteral("Возвращена прежняя программа")))
          << lines[1].toStdString();
      EXPECT_EQ(readAll(program), probe);
    }
  }
}

// A program started after an update by a watcher that gives no socket (one
// of the build before the sign, which waits for the home screen to take the
// mark away) runs, ends its trial itself and starts no watcher of its own.
TEST(UpdateRestart, AStartAfterAnUpdateWithoutASocketEndsTheTrialItself) {
  const QByteArray probe = readAll(QStringLiteral(VEKTA_UPDATE_PROBE));
  ASSERT_FALSE(probe.isEmpty());
  QTemporaryDir dir;
  const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
  const QString backup = updateBackupPath(program);
  const auto exe = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  writeAll(program, probe + "new program");
  // The old program, here only a record of how it is started.
  writeAll(backup, standIn("echo \"$*\" >> \"$0.log\"\n"));
  ASSERT_TRUE(QFile::setPermissions(program, exe));
  ASSERT_TRUE(QFile::setPermissions(backup, exe));
  ASSERT_TRUE(markProgramOnTrial(program));

  const QString report = dir.filePath(QStringLiteral("report"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VEKTA_PROBE_REPORT"), report);
  testkit::ChildProcess start;
  ASSERT_TRUE(start.start(program, {QLatin1String(kAfterUpdateArgument)},
                          testkit::ChildProcess::Output::Inherit, env));
  ASSERT_TRUE(start.waitFinished(30000));
  EXPECT_EQ(QString::fromUtf8(readAll(report)).toStdString(), program.toStdString());
  EXPECT_FALSE(programOnTrial(program));
  EXPECT_FALSE(QFileInfo::exists(backup + QStringLiteral(".log")))
      << readAll(backup + QStringLiteral(".log")).toStdString();
}

// The watcher alone ended (a signal to it, 10 s into the trial): the program
// on trial goes on, and once it has answered for the trial's length after
// its window showed, it ends the trial itself.
TEST(UpdateRestart, AProgramWhoseWatcherIsGoneEndsItsTrialItself) {
  const QByteArray probe = readAll(QStringLiteral(VEKTA_UPDATE_PROBE));
  ASSERT_FALSE(probe.isEmpty());
  QTemporaryDir dir;
  const QString program = QDir(dir.path()).canonicalPath() + QStringLiteral("/vekta");
  writeAll(program, probe + "new program");
  writeAll(updateBackupPath(program), probe);
  ASSERT_TRUE(QFile::setPermissions(
      program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  ASSERT_TRUE(markProgramOnTrial(program));
  const QString report = dir.filePath(QStringLiteral("report"));
  // The program's own trial is short; the watcher's is the whole one.
  qputenv("VEKTA_PROBE_REPORT", report.toUtf8());
  qputenv(kTrialLengthVariable, "500");
  std::atomic<bool> stop{false};
  TUpdateWatch w;
  w.program = program;
  w.stopRequested = [&] { return stop.load(); };
  auto outcome = std::async(std::launch::async, [w] { return watchUpdatedProgram(w); });
  QThread::msleep(1000);
  stop = true;
  EXPECT_EQ(outcome.get(), TTrialOutcome::Interrupted);
  EXPECT_TRUE(waitUntil([&] { return !readAll(report).isEmpty(); }, 30000));
  qunsetenv("VEKTA_PROBE_REPORT");
  qunsetenv(kTrialLengthVariable);
  EXPECT_EQ(QString::fromUtf8(readAll(report)).toStdString(), program.toStdString());
  EXPECT_FALSE(programOnTrial(program));
  EXPECT_EQ(readAll(program), probe + "new program");
}

// The whole path against the stand-in back office: the update comes from its
// files folder through request 78 and lands as the program. The program in
// place on offer is broken off after its first piece, and nothing more is
// asked.
TEST(UpdateFromBackoffice, DownloadsAndInstallsTheOfferedProgram) {
  // A program that answers, larger than one piece, so the download runs its loop.
  const QByteArray update = kGoodProgram + "#" + QByteArray(10000, 'x') + '\n';
  struct Case {
    const char* name;
    QByteArray inPlace;
    bool installed;
  } cases[] = {
      {"a new program", "old program", true},
      {"the program in place", update, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    sim::BackofficeSim sim(dir.filePath(QStringLiteral("office.db")));
    sim.start();
    writeAll(sim.handlers().filesDir() + QStringLiteral("/vekta_64.exe"), update);
    const QString program = dir.filePath(QStringLiteral("bin/vekta"));
    writeAll(program, c.inPlace);

    std::atomic<bool> installed{false};
    std::atomic<bool> onMain{false};
    TSoftwareUpdateContext ctx;
    ctx.programPath = program;
    ctx.synchronize = [&](TJClient& client) {
      client.setHost(QStringLiteral("127.0.0.1"));
      client.setPort(sim.port());
      client.setServerType(QStringLiteral("DR"));
      client.setLogin(QStringLiteral("demo"));
      client.setPassword(QStringLiteral("demo"));
    };
    ctx.installed = [&] {
      onMain = QThread::currentThread() == qApp->thread();
      installed = true;
    };
    QStringList log;
    std::mutex m;
    ctx.log = [&](const QString& text) {
      std::lock_guard lock(m);
      log << text;
    };
    ctx.report = [&](const QString& text) {
      std::lock_guard lock(m);
      log << text;
    };
    {
      TSoftwareUpdateThread thread(std::move(ctx));
      thread.start();
      if (c.installed) {
        ASSERT_TRUE(waitUntil([&] { return thread.finished(); }, 60000))
            << log.join('\n').toStdString();
      } else {
        ASSERT_TRUE(waitUntil([&] { return thread.declined() == 1; }, 60000))
            << log.join('\n').toStdString();
        QThread::msleep(100);
        EXPECT_FALSE(thread.finished());
      }
      EXPECT_EQ(thread.attempts(), 1);
    }
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(readAll(program), update);
    if (c.installed) {
      EXPECT_TRUE(onMain);
      EXPECT_TRUE(QFileInfo(program).isExecutable());
      EXPECT_EQ(readAll(program + QStringLiteral(".tmp")), "old program");
    } else {
      EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral(".tmp")));
      EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral(".new")));
    }
    sim.stop();
  }
}

// The restart, on a kiosk of its own: it waits while anything is open above
// the home screen, and closes the kiosk without the service password only
// once the new program started.
class Restart : public ::testing::Test {
 protected:
  Restart() {
    qputenv("VEKTA_DATA_DIR", data.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("VEKTA_OSK_COMMAND", "true");
    main = std::make_unique<TfmMain>();
    main->show();
    main->tmConfig->stop();
  }
  ~Restart() override {
    main->check_password_on_exit = false;
    main->close();
    main.reset();
    qunsetenv("VEKTA_DATA_DIR");
  }
  QTemporaryDir data, runtime;
  testkit::StubKioskHooks hooks;
  std::unique_ptr<TfmMain> main;
};

void showModal(QDialog& d) {
  d.setWindowModality(Qt::ApplicationModal);
  d.show();
}

TEST_F(Restart, WaitsForTheHomeScreenThenClosesWithoutThePassword) {
  TfmExpectation home;
  showModal(home);
  home.tmReopenApplication->start();

  QDialog sale;
  showModal(sale);
  home.tmReopenApplicationTimer();
  EXPECT_TRUE(hooks.starts.empty());
  EXPECT_TRUE(home.tmReopenApplication->isActive());

  sale.close();
  ASSERT_EQ(QApplication::activeModalWidget(), &home);
  home.tmReopenApplicationTimer();
  ASSERT_EQ(hooks.starts.size(), 1u);
  // The old program, moved aside, watches the new one that it starts (with
  // the after-update argument: its predecessor may still hold the lock).
  const QString program = plat::programFilePath();
  EXPECT_EQ(hooks.starts[0].program, program + QStringLiteral(".tmp"));
  EXPECT_EQ(hooks.starts[0].arguments,
            (QStringList{QLatin1String(kWatchUpdateArgument), program,
                         QString::number(QCoreApplication::applicationPid())}));
  EXPECT_FALSE(home.tmReopenApplication->isActive());
  EXPECT_FALSE(main->check_password_on_exit);
  EXPECT_FALSE(home.isVisible());
}

TEST_F(Restart, AProgramThatDoesNotStartLeavesTheKioskRunning) {
  hooks.startSucceeds = false;
  TfmExpectation home;
  showModal(home);
  home.tmReopenApplication->start();
  home.tmReopenApplicationTimer();
  EXPECT_EQ(hooks.starts.size(), 1u);
  EXPECT_FALSE(home.tmReopenApplication->isActive());
  EXPECT_TRUE(main->check_password_on_exit);
  EXPECT_TRUE(home.isVisible());
  main->check_password_on_exit = false;
  home.close();
}

// Before the home screen nothing is sold: a kiosk whose start stops there
// restarts into an installed update from its main form once nothing is open
// above it; with the home screen up, the home screen chooses the moment.
TEST_F(Restart, WithoutAHomeScreenTheMainFormRestartsOnceNothingIsOpen) {
  {
    TfmExpectation home;
    showModal(home);
    main->tmReopenApplication->start();
    main->tmReopenApplicationTimer();
    EXPECT_TRUE(hooks.starts.empty());
    EXPECT_TRUE(home.tmReopenApplication->isActive());
    EXPECT_FALSE(main->tmReopenApplication->isActive());
    home.tmReopenApplication->stop();
  }

  QDialog settings;
  showModal(settings);
  main->tmReopenApplication->start();
  main->tmReopenApplicationTimer();
  EXPECT_TRUE(hooks.starts.empty());
  EXPECT_TRUE(main->tmReopenApplication->isActive());

  settings.close();
  main->tmReopenApplicationTimer();
  ASSERT_EQ(hooks.starts.size(), 1u);
  EXPECT_EQ(hooks.starts[0].program, plat::programFilePath() + QStringLiteral(".tmp"));
  EXPECT_FALSE(main->tmReopenApplication->isActive());
  EXPECT_FALSE(main->check_password_on_exit);
  EXPECT_FALSE(main->isVisible());
}

// A program kept by its trial whose start stops before the home screen (here
// no configuration comes) is still replaced from the back office: its update
// worker starts at the first configuration tick, waits out the trial, then
// asks.
TEST(UpdateChannel, AKioskWithoutAHomeScreenAsksOnceItsTrialIsKept) {
  plat::ManualClock clock;
  plat::setClock(&clock);
  QTemporaryDir data, runtime, bin;
  qputenv("VEKTA_DATA_DIR", data.path().toUtf8());
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  qputenv("VEKTA_OSK_COMMAND", "true");
  testkit::StubKioskHooks hooks;
  ProtocolServer server;
  server.setRequestHandler([](const ServerRequest& r, ServerReply& reply) {
    // Nothing on offer, and no configuration.
    if (r.code == 78)
      encodeValue(reply.dataBeforeReply, WireValue::int64(0));
    else
      reply.refuse(QStringLiteral("Нет доступа."));
  });
  server.start();
  writeAll(data.filePath(QStringLiteral("vekta.ini")),
           QStringLiteral("[Global]\r\nhost=127.0.0.1\r\nport=%1\r\nlogin=demo\r\n")
               .arg(server.port())
               .toLatin1());
  const QString program = bin.filePath(QStringLiteral("vekta"));
  writeAll(program, "the program kept by its trial");
  ASSERT_TRUE(markProgramOnTrial(program));
  TfmMain::updateProgramPath = program;
  const auto asked = [&] {
    const std::vector<ServerRequest> requests = server.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const ServerRequest& r) { return r.code == 78; });
  };
  {
    TfmMain main;
    main.show();
    // The configuration ticks; while the trial is on, nothing is asked.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().empty(); }, 10000));
    clock.advance(TSoftwareUpdateThread::kTrialLookMs);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(asked(), 0);

    // Its watcher keeps it: the mark goes, and the worker asks.
    ASSERT_TRUE(QFile::remove(updateTrialPath(program)));
    clock.advance(TSoftwareUpdateThread::kTrialLookMs);
    EXPECT_TRUE(waitUntil([&] { return asked() == 1; }, 10000));
    EXPECT_EQ(fmExpectation, nullptr);
    main.check_password_on_exit = false;
    main.close();
  }
  TfmMain::updateProgramPath.clear();
  server.stop();
  qunsetenv("VEKTA_DATA_DIR");
  plat::setClock(nullptr);
}

}  // namespace
