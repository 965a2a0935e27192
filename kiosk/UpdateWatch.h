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
// The old program is put back only on evidence that names the new one: it
// ended by itself, it crashed, or it stopped answering for kUpdateSilenceMs.
// A close asked from outside (a signal to the program or to the watcher, the
// service menu, the restart into a later update) is no failure: the mark
// stays, and the next start resumes the trial. A start that finds the mark
// and no watcher (after a power cut, or with the watcher killed) hands over
// to a new watcher at once (resumeUpdateTrial), so the trial survives a
// restart of the machine.
//
// A program put back is noted among the refused files beside the program
// (RefusedUpdates.h): the worker of its home screen tells the back office
// once, and the file is never taken again.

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
// Holds a shorter trial in ms for the watcher (tests, the demo).
inline constexpr const char* kTrialLengthVariable = "VEKTA_UPDATE_TRIAL_MS";
// A silence this long means the program stopped answering. Until the
// start's configuration runs off the main thread, each of its back-office
// calls may hold the main thread for its 30-s time-out, several in a row
// against a slow office; this is ten of them.
inline constexpr int64_t kUpdateSilenceMs = 300'000;

QString updateTrialPath(const QString& program);    // program + ".trial"
QString updateRefusedPath(const QString& program);  // program + ".refused" (RefusedUpdates.h)

// The file's SHA-256 in hex; empty when it cannot be read.
QByteArray fileDigest(const QString& path);

// The program in place has not yet shown that it runs.
bool programOnTrial(const QString& program);
// Writes the mark, on the disk with its folder's entry; false when it could not.
bool markProgramOnTrial(const QString& program);
// A watcher is at work on program's trial.
bool updateWatcherAlive(const QString& program);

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
  // for the one-copy lock. No silence counts before it is over.
  int64_t handOverMs = 0;
  int64_t trialMs = kUpdateTrialMs;
  int64_t silenceMs = kUpdateSilenceMs;
  // True once the watcher itself is asked to end (a signal).
  std::function<bool()> stopRequested;
};

// Starts the new program with the after-update argument as a child and
// watches it (plat::clock()).
TTrialOutcome watchUpdatedProgram(const TUpdateWatch& watch);

// The arguments the old program gives its watcher.
QStringList watchArguments(const QString& program, qint64 predecessor);
// The watcher's whole run, from those arguments (after the first); its exit
// code: 0 kept, 1 put back, 3 interrupted, 2 bad arguments.
int runUpdateWatch(const QStringList& arguments);

// At the start of the program in place, before anything else: when it is on
// trial and no watcher is at work, starts the watcher from the backup and
// gives the exit code this start ends with (the watcher starts the program
// again). Nothing when the start goes on as usual.
std::optional<int> resumeUpdateTrial(const QString& program);
