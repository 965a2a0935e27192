#pragma once
// The kiosk replaces its own program file with a newer one that the back
// office offers. A worker downloads the file beside the running program,
// reads its header, and only for a program of this machine has it show
// that it runs here (ProgramCheck.h), then swaps the two files;
// the kiosk then restarts into the new program at a moment when no sale is
// under way, through a watcher that puts the old program back when the new
// one does not show that it runs (UpdateWatch.h).
//
// The main form starts the worker at its first configuration tick, not the
// home screen: a program kept by its trial whose start stops before the
// home screen (no configuration, no means of payment) must still take the
// fix that the back office offers. The worker itself waits for the trial's
// end before it asks.
//
// The file swap and the waiting for the single-instance lock are plain
// functions, so tests drive them on a temporary folder.

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kiosk/main/ClientInterrupt.h"
#include "kiosk/update/RefusedUpdates.h"
#include "platform/Exception.h"

class IKioskHooks;
class TJClient;

// The name under which the back office offers the kiosk program.
inline constexpr const char* kSoftwareUpdateRemoteName = "vekta_64.exe";
// Given to the restarted program: its predecessor may still be shutting down
// and holding the single-instance lock for a while.
inline constexpr const char* kAfterUpdateArgument = "--after-update";
// How long the restarted program waits for its predecessor to let the lock
// go comes from the close's budget (TCloseBudget::handOverWaitMs), which
// bounds the predecessor's close.

// The download target and the old program's file after the swap.
QString updateDownloadPath(const QString& program);  // program + ".new"
QString updateBackupPath(const QString& program);    // program + ".tmp"
// The record of the whole fetches of the programs put in place
// (RefusedUpdates.h).
QString updateFetchedPath(const QString& program);  // program + ".fetched"

// The steps of the swap that give the program's file its names. Each is
// false when it failed. Tests replace them to refuse a step, or to cut the
// swap off there with an exception, as a kill or a power cut would.
enum class TInstallStep {
  Link,    // to becomes a second name of from (a hard link)
  Copy,    // to becomes a copy of from, on the disk with its folder's entry
  Rename,  // from takes the name to in one step, an existing to replaced
};
using TInstallFileStep =
    std::function<bool(TInstallStep step, const QString& from, const QString& to)>;
// The steps themselves.
bool runInstallStep(TInstallStep step, const QString& from, const QString& to);

// Gives file the executable bits, with the rest of program's permissions.
bool makeExecutableLike(const QString& program, const QString& file);

// Puts the downloaded program (program + ".new") in place of program, the
// old one kept as program + ".tmp", and marks the new one on trial
// (UpdateWatch.h). The new file must exist, be a program for this machine
// by its header (programFileFault), get the executable bits and be on the
// disk, its folder's entry with it, before anything is moved; the rename is
// put on the disk after. The program keeps its name at every step: the
// backup is a second name of it, or a copy where a hard link is refused,
// and the new file takes the name in one rename. While the program in place
// is still on trial, the backup is the last good program: it stays, and the
// new file replaces the one on trial. True only when the new program is in
// place; otherwise error (when given) says why. Empty steps: runInstallStep.
bool installProgramUpdate(const QString& program, QString* error = nullptr,
                          const TInstallFileStep& step = {});

// The restart after an installed update: starts the old program, now
// program + ".tmp" beside the file the running program was started from
// (plat::programFilePath()), as the watcher of the new one, which it starts
// with kAfterUpdateArgument. False when it could not be started.
bool startInstalledProgram(IKioskHooks& hooks);

// The program's answers to the arguments of the update, before any window:
// its version (ProgramCheck.h) and the watcher's run. Any other start takes
// the trial's socket when a watcher gave one (UpdateTrialSign.h), and a
// start of a program on trial with no watcher hands over to one
// (resumeUpdateTrial); nothing when the start goes on as usual.
std::optional<int> runUpdateCommand(int argc, char** argv);

// Calls tryLock every 250 ms of plat::clock() until it succeeds or waitMs
// passed; true when it succeeded.
bool waitForInstanceLock(const std::function<bool()>& tryLock, int64_t waitMs);

struct TSoftwareUpdateContext {
  // The running program's file; empty: plat::programFilePath().
  QString programPath;
  // Runs on the main thread before every attempt: copies the main client's
  // connection settings into the worker's client (TJClient::Assign).
  std::function<void(TJClient& client)> synchronize;
  // Asks the server for the update into target; true when a complete file
  // came, false when none is offered, raises on failure. Empty: request 78
  // for kSoftwareUpdateRemoteName with a 30-second time-out. abort() is true
  // once the worker is asked to end. offered(size, first bytes) is called
  // once the first kUpdateHeadBytes (RefusedUpdates.h) have come, before the
  // rest, and raises EUpdateDeclined for a known file that must not be
  // fetched whole again yet; the download passes that on.
  std::function<bool(TJClient& client, const QString& target, const std::function<bool()>& abort,
                     const std::function<void(int64_t size, const QByteArray& head)>& offered)>
      download;
  // Runs on the main thread once the new program is in place.
  std::function<void()> installed;
  std::function<void(const QString&)> log;  // the local text log, any thread
  // Queues event 1 with the text for the back office: a refused update, an
  // update put back. Required; any thread.
  std::function<void(const QString&)> report;
};

// The offer can only be a known file (refused, or the program in place)
// that was fetched whole less than a day ago.
VEKTA_EXCEPTION_CLASS(EUpdateDeclined, Exception)

class TSoftwareUpdateThread {
 public:
  // After a failed attempt the next one comes this much later.
  static constexpr int64_t kRetryPauseMs = 600'000;
  // While the program in place is on trial, the worker looks this often
  // whether the trial is over before it asks for another update.
  static constexpr int64_t kTrialLookMs = 5'000;

  explicit TSoftwareUpdateThread(TSoftwareUpdateContext context);
  // Stops the worker and waits for it; a download in flight is broken off.
  ~TSoftwareUpdateThread();
  TSoftwareUpdateThread(const TSoftwareUpdateThread&) = delete;
  TSoftwareUpdateThread& operator=(const TSoftwareUpdateThread&) = delete;

  void start();
  bool started() const { return worker_.joinable(); }
  // Asks the worker to end without waiting; a download or a wait for the
  // server in flight is broken off.
  void terminate();

  // Attempts made (downloads asked for); tests wait on it.
  int attempts() const { return attempts_.load(); }
  // Attempts that ended in the pause after a failure; tests wait on it.
  int failures() const { return failures_.load(); }
  // Offers of a known file not taken without a failure of their own: broken
  // off after their first piece, or the program in place fetched whole.
  int declined() const { return declined_.load(); }
  // The worker has ended on its own: an update installed, or its swap failed.
  bool finished() const { return finished_.load(); }

 private:
  // How one look at the back office ended.
  enum class TLook {
    Ended,     // asked to end, an update installed, or its swap failed
    NoOffer,   // nothing on offer: no further question in this run
    Declined,  // a known file, not taken: asked again after the pause
    Failed,    // a failure or a refused file: asked again after the pause
  };
  void run();
  // The steps of the run, in their order.
  bool waitForTrialEnd();
  void tellPutBack();
  TLook lookOnce(TJClient& client);
  bool fetch(TJClient& client, TUpdateOffer& offer);
  // What to do with the file that came whole; nothing: take it.
  std::optional<TLook> judge(const TUpdateOffer& offer);
  // Why the file that came cannot take the program's place; empty: it can.
  QString fault();
  void install();

  // Waits on plat::clock() until untilMs; false when asked to end meanwhile.
  bool waitUntil(int64_t untilMs);
  void log(const QString& text) const;
  // The program in place, known from its file before the first look.
  void knowInPlace();
  // Logs, once a run for each file, that file could not be written (not ok).
  void wrote(bool ok, const QString& file);

  TSoftwareUpdateContext ctx_;
  std::atomic<bool> terminated_{false};
  TClientInterrupt stop_;
  std::atomic<bool> finished_{false};
  std::atomic<int> attempts_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> declined_{0};
  // The files refused here or put back after their trial, and the program
  // in place.
  TRefusedUpdates refused_;
  const QString target_;      // the download's target
  QByteArray inPlaceDigest_;  // empty: the program's file cannot be read
  bool declineLogged_ = false;
  QStringList unwritable_;  // files said once to be unwritable
  std::mutex m_;
  std::condition_variable wake_;
  std::thread worker_;
};
