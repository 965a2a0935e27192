#pragma once
// The last good program stays until the new one has shown that it runs.
//
// The swap leaves a trial mark beside the program. A watcher, the old
// program started from its backup with kWatchUpdateArgument, starts the new
// program as its own child and judges it by what the program itself
// controls, never by the shop: it started, its main window shows, and its
// event loop keeps answering (the trial sign, UpdateTrialSign.h). A program
// that waits for its card terminal, its back office or its first
// configuration answers all the same and is kept after kUpdateTrialMs.
//
// The watcher and the new program may come from different builds. A program
// that takes no socket (a build before the sign) ends the trial itself when
// its home screen shows, as that build did; the watcher takes the mark gone
// as a pass. Silence counts from the start all the same, whatever the
// build: a program that neither speaks nor ends its trial within
// kUpdateSilenceMs of its start hangs in it, and is put back. A program
// started with the after-update argument never hands over to another
// watcher, whatever the build that started it.
//
// The old program is put back only on evidence that names the new one: it
// crashed, ended by itself, never spoke or stopped answering, while its
// display was there. Qt ends a program whose display is not there, with an
// abort or a code, so the watcher waits for the display before the trial
// starts, looks at it at every round (silence counts only while it is
// there), and takes an end as the display's when the display was seen gone
// since the program's last word, or goes within kUpdateDisplayGraceMs of
// the end, whichever the watcher sees first. A close asked
// from outside (a signal to the program or to the watcher, the service
// menu, the restart into a later update) is no failure, nor is an end of
// any kind with the display's loss: the mark stays, and the next
// start resumes the trial. A program of this build started for a trial
// without a display ends with a code of its own, which a watcher of the
// build before takes as the display's fault too. A start that
// finds the mark and no watcher (after a power cut, or with the watcher
// killed) hands over to a new watcher at once (resumeUpdateTrial), so the
// trial survives a restart of the machine.
//
// The old program, still closing while the new one starts, has the
// hand-over time to let the one-copy lock go; one that still runs then is
// ended by the watcher, so that the new one can start.
//
// A program put back is noted among the refused files beside the program
// (RefusedUpdates.h): the worker of its home screen tells the back office
// once, and the file is not taken again.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

// Given to the old program started as the watcher, with the program's path
// and the pid of the old program that is closing (0: none).
inline constexpr const char* kWatchUpdateArgument = "--watch-update";
// How long a new program must keep answering once its main window showed.
inline constexpr int64_t kUpdateTrialMs = 120'000;
// Holds a shorter trial in ms for the watcher and the program (tests, the demo).
inline constexpr const char* kTrialLengthVariable = "VEKTA_UPDATE_TRIAL_MS";
// kUpdateTrialMs, or the shorter trial of kTrialLengthVariable.
int64_t updateTrialLengthMs();
// A silence this long means the program stopped answering. Until the
// start's configuration runs off the main thread, each of its back-office
// calls may hold the main thread for its 30-s time-out, several in a row
// against a slow office; this is ten of them.
inline constexpr int64_t kUpdateSilenceMs = 300'000;
// An end this close to its display's loss is the display's: a server that
// ends closes its clients a moment before its socket, and the watcher may
// hear of either first.
inline constexpr int64_t kUpdateDisplayGraceMs = 5'000;
// A trial started this many times without a verdict (each start ended from
// outside, or with its display) puts the old program back before a further
// start: a program that the system keeps ending (the kernel, short of
// memory, kills it) or that closes itself as if asked would otherwise start
// again for ever. The mark counts the starts.
inline constexpr int kUpdateTrialStarts = 5;

QString updateTrialPath(const QString& program);    // program + ".trial"
QString updateRefusedPath(const QString& program);  // program + ".refused" (RefusedUpdates.h)

// The file's SHA-256 in hex; empty when it cannot be read, or once abort()
// says so (a program of tens of megabytes must not hold up a close).
QByteArray fileDigest(const QString& path, const std::function<bool()>& abort = {});

// The program in place has not yet shown that it runs.
bool programOnTrial(const QString& program);
// Writes the mark, on the disk with its folder's entry; false when it could not.
bool markProgramOnTrial(const QString& program);
// A watcher is at work on program's trial.
bool updateWatcherAlive(const QString& program);
// The program in place ends its own trial: the mark goes, unless a watcher
// is at work on it. True when no trial is left.
bool endOwnUpdateTrial(const QString& program);

enum class TTrialOutcome {
  Kept,         // the new program showed that it runs; the mark is gone
  PutBack,      // the old program is back in place and started
  Interrupted,  // a close was asked from outside, or another watcher is at
                // work: the mark stays for the next start
};

struct TUpdateWatch {
  QString program;
  qint64 predecessor = 0;  // the old program, still closing; 0: none
  // The longest the predecessor may take to end: the new program's own wait
  // for the one-copy lock. No silence counts before the predecessor is gone.
  // One that still runs then is asked to end (SIGTERM), and killed
  // predecessorCloseMs later; the new program waits for that too
  // (TCloseBudget::watchedHandOverWaitMs).
  int64_t handOverMs = 0;
  int64_t predecessorCloseMs = 0;
  int64_t trialMs = kUpdateTrialMs;
  int64_t silenceMs = kUpdateSilenceMs;
  int64_t displayGraceMs = kUpdateDisplayGraceMs;
  // True once the watcher itself is asked to end (a signal).
  std::function<bool()> stopRequested;
  // True while the program's display is there; empty: plat::displayReachable().
  // Looked at before the program starts, at every round and after its end.
  std::function<bool()> displayThere;
};

// Once the program's display answers, starts the new program with the
// after-update argument as a child and watches it (plat::clock()).
TTrialOutcome watchUpdatedProgram(const TUpdateWatch& watch);

// The arguments the old program gives its watcher.
QStringList watchArguments(const QString& program, qint64 predecessor);
// The watcher's whole run, from those arguments (after the first); its exit
// code: 0 kept, 1 put back, 3 interrupted, 2 bad arguments.
int runUpdateWatch(const QStringList& arguments);

// At the start of the program in place, before anything else: when it is on
// trial and no watcher is at work, starts the watcher from the backup and
// gives the exit code this start ends with (the watcher starts the program
// again). A backup that does not answer its version (ProgramCheck.h) ends
// the trial instead: the program in place is kept, said on standard error.
// Nothing when the start goes on as usual, and always nothing for a
// start with the after-update argument: a watcher started it, of this build
// or of one that gives no socket.
std::optional<int> resumeUpdateTrial(const QString& program, bool afterUpdate);
