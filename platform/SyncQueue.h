#pragma once
// The disk's syncs, off the threads that must not wait for them.
//
// On an SD card one fsync takes 20 to 200 ms. A thread that answers the
// customer writes its files whole (they then survive a crash of the program)
// and posts what makes them durable here: the jobs run one after another, in
// the order posted, on a thread of their own, so a job may rely on every job
// posted before it having run. A step that must be on the disk before
// another is posted before it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace plat {

class SyncQueue {
 public:
  SyncQueue();
  // Runs what is still queued, then ends the thread.
  ~SyncQueue();
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // Queues a job. A job must not raise; it must not wait for a later one.
  void post(std::function<void()> job);
  // Waits until every job posted before the call has run. Not from a job.
  void flush();
  // True on the queue's own thread (a job that posts further work).
  bool onQueueThread() const;

 private:
  void run();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned long long posted_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once every field above exists
};

}  // namespace plat
