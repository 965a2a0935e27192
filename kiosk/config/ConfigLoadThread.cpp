/*
 * Runs one configuration load at a time on a worker thread, with a client of its own, and carries
 * each of the load's main-thread steps and its final report across to the main thread. start, on
 * the main thread, builds the client, marks the worker busy and hands the client and a shared Load
 * to run. run drives the job, sending each step through onMain, which holds the step back while
 * the gate is closed. It then closes the client and, unless the worker was terminated, posts the
 * Done back to the main thread, where busy_ is cleared. terminate sets a flag that, once set, is
 * never cleared, interrupts the client and wakes any pause; stop then joins.
 */
#include "kiosk/config/ConfigLoadThread.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <chrono>

#include "backoffice/JClient.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

// Shared between the worker and the posted Done lambda, so the gate and Done stay alive until the
// main thread has run them.
struct TConfigLoadThread::Load {
  Job job;
  std::function<bool()> mayApply;
  Done done;
};

TConfigLoadThread::TConfigLoadThread(std::function<void(TJClient&)> copySettings)
    : copySettings_(std::move(copySettings)), receiver_(std::make_unique<QObject>()) {}

TConfigLoadThread::~TConfigLoadThread() {
  stop();
}

bool TConfigLoadThread::start(Job job, std::function<bool()> mayApply, Done done) {
  // terminated_ is never reset, so once terminate has run, every later start returns false.
  if (busy_ || terminated_) return false;
  // The last load has posted its end and let its client go: only the
  // thread's return is left.
  if (worker_.joinable()) worker_.join();
  auto client = std::make_unique<TJClient>();
  if (copySettings_) copySettings_(*client);
  client->setShowProgress(false);
  // Cleared so that a waiter's override from the last load does not open this load's gate.
  applyNow_ = false;
  busy_ = true;
  auto load = std::make_shared<Load>(Load{std::move(job), std::move(mayApply), std::move(done)});
  // From here the client is the worker's alone.
  worker_ = std::thread(
      [this, client = std::move(client), load]() mutable { run(std::move(client), load); });
  return true;
}

void TConfigLoadThread::run(std::unique_ptr<TJClient> client, std::shared_ptr<Load> load) {
  std::exception_ptr error;
  {
    // Ties stop_ to this client for the job's run; the scope closes before the client is
    // destroyed.
    TClientInterrupt::Scope interruptible(stop_, client.get());
    try {
      load->job(*client, [this, &load](const std::function<void()>& step) { onMain(*load, step); });
    } catch (...) {
      // Kept rather than allowed to leave the thread, where an uncaught exception would call
      // std::terminate.
      error = std::current_exception();
    }
  }
  // The connection is closed by the thread that used it.
  client.reset();
  // A stopped load reports nothing: nobody waits for it any more.
  if (terminated_) return;
  // busy_ and Done are touched only on the main thread; on success error is null.
  plat::postTo(receiver_.get(), [this, load = std::move(load), error] {
    busy_ = false;
    if (load->done) load->done(error);
  });
}

void TConfigLoadThread::onMain(const Load& load, const std::function<void()>& step) {
  for (;;) {
    bool ran = false;
    std::exception_ptr error;
    const bool reached = plat::runOnMain(
        [&] {
          // Runs on the main thread. A closed gate leaves ran false, so the worker tries again.
          if (!applyNow_ && load.mayApply && !load.mayApply()) return;
          ran = true;
          try {
            step();
          } catch (...) {
            error = std::current_exception();
          }
        },
        &terminated_);
    if (ran) {
      // The step's exception is raised again on the worker, as though the job's own call had
      // thrown it.
      if (error) std::rethrow_exception(error);
      return;
    }
    // With the gate closed, the worker sleeps 100 ms and asks again; a terminate during the sleep,
    // or runOnMain reporting that it did not reach the main thread, ends the load with
    // ETerminated.
    if (!reached || !pause(kGatePollMs))
      throw ETerminated(QStringLiteral("Operation was terminated."));
  }
}

// True when the whole interval passed; false as soon as terminated_ is seen. The predicate is
// checked under m_, the same mutex terminate holds when it sets the flag, so a wake cannot be
// missed.
bool TConfigLoadThread::pause(int ms) {
  std::unique_lock lock(m_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms),
                         [this] { return terminated_.load(); });
}

// Turns a nested event loop, checking every 20 ms. busy_ is cleared by the posted Done lambda,
// which this loop itself runs.
bool TConfigLoadThread::waitIdle() {
  if (!busy_) return true;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (!busy_ || terminated_) loop.quit();
  });
  poll.start();
  // An exit of the application's loops (the close) ends this one too.
  loop.exec();
  return !busy_;
}

void TConfigLoadThread::terminate() {
  {
    std::lock_guard lock(m_);
    // The flag is set under m_ before the notify, so a pause that has just checked the predicate
    // is still woken.
    terminated_ = true;
  }
  stop_.interrupt();
  wake_.notify_all();
}

void TConfigLoadThread::stop() {
  terminate();
  // run returns early once terminated_ is set, so Done is never called after stop.
  if (worker_.joinable()) worker_.join();
}
