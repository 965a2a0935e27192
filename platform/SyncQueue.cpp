/*
 * Runs posted jobs in order on one worker thread. post appends a job under the mutex and bumps
 * posted_, run takes each job, runs it unlocked and then bumps done_, and flush waits until done_
 * catches up with posted_ as it stood at its call.
 */
#include "platform/SyncQueue.h"

namespace plat {

SyncQueue::SyncQueue() : thread_([this] { run(); }) {}

SyncQueue::~SyncQueue() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SyncQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    ++posted_;
  }
  cv_.notify_all();
}

void SyncQueue::flush() {
  std::unique_lock lock(m_);
  // Jobs posted after this point do not lengthen the wait.
  const unsigned long long target = posted_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

bool SyncQueue::onQueueThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void SyncQueue::run() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      // A job that throws still counts as done, so flush is not left waiting on it.
      job();
    } catch (...) {
    }
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

}  // namespace plat
