#pragma once
// The worker that loads the configuration from the back office. A load waits
// on the network (a connect, a greeting, every statement), which may take
// minutes while the server hangs; the main thread must go on answering
// touches and scans meanwhile. So the load runs here, on a client of its own,
// and hands each step that reads or changes the kiosk's state (counters,
// settings, products, the tables the screens use) to the main thread.
//
// One load runs at a time. Its steps on the main thread run only while its
// gate allows (the home screen in front, say), so a new assortment never
// lands under an open sale; a waiter in front (the service menu's button)
// opens the gate. The close stops the load at once: a socket wait in flight
// is broken off and a step not yet taken by the main thread is refused.

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kiosk/main/ClientInterrupt.h"

class QObject;
class TJClient;

// Runs a step on the main thread and waits for it; raises what the step
// raised, and ETerminated when the load was stopped before the step ran.
using TMainStep = std::function<void(const std::function<void()>&)>;

class TConfigLoadThread {
 public:
  // What one load does, on the worker, with the worker's own client.
  using Job = std::function<void(TJClient& client, const TMainStep& onMain)>;
  // Main thread, when the load has ended: null when it succeeded, else what
  // it raised. Not called when the load was stopped.
  using Done = std::function<void(std::exception_ptr error)>;

  // How often a step held back by its gate asks again.
  static constexpr int kGatePollMs = 100;

  // copySettings: main thread, before each load; the main client's settings
  // into the load's own client (TJClient::Assign, progress off).
  explicit TConfigLoadThread(std::function<void(TJClient&)> copySettings);
  // Stops the load in flight and waits for it.
  ~TConfigLoadThread();
  TConfigLoadThread(const TConfigLoadThread&) = delete;
  TConfigLoadThread& operator=(const TConfigLoadThread&) = delete;

  // Main thread. Starts a load unless one runs or the worker was stopped;
  // mayApply (main thread; null: always) says when its steps may run.
  bool start(Job job, std::function<bool()> mayApply, Done done);
  // Main thread: a load runs (its Done not yet called).
  bool busy() const { return busy_; }
  // Main thread: the running load's steps run from now on whatever its gate
  // says; for a waiter that stands in front.
  void applyNow() { applyNow_ = true; }
  // Main thread: waits, turning the event loop, until no load runs; false
  // when the worker was stopped first.
  bool waitIdle();
  // Any thread: asks the load to end without waiting.
  void terminate();
  bool terminated() const { return terminated_.load(); }
  // Main thread: terminate, then wait for the worker.
  void stop();

 private:
  struct Load;
  void run(std::unique_ptr<TJClient> client, std::shared_ptr<Load> load);
  void onMain(const Load& load, const std::function<void()>& step);
  bool pause(int ms);

  std::function<void(TJClient&)> copySettings_;
  std::unique_ptr<QObject> receiver_;  // the Done's way to the main thread
  bool busy_ = false;
  std::atomic<bool> applyNow_{false};
  std::atomic<bool> terminated_{false};
  TClientInterrupt stop_;
  std::mutex m_;
  std::condition_variable wake_;
  std::thread worker_;
};
