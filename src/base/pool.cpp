/*
 * Runs tasks on worker threads in submission order, holding each task back until every earlier
 * task whose claims meet it has finished. submit numbers the task, earlierMeeting turns its claims
 * into the ids to wait for, and the task then enters a queue no longer than the number of threads.
 * work pops tasks, runs them unlocked and marks them in finished_. One mutex and one condition
 * variable carry every change, and wait and the destructor watch unfinished_.
 */
#include "base/pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

OrderedPool::OrderedPool(unsigned workers) {
  // With zero or one worker no thread starts, and submit runs each task itself.
  if (workers <= 1) return;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, tasks run on the caller's thread
    }
  }
}

OrderedPool::~OrderedPool() {
  // Waiting first lets queued tasks run, since a worker leaves only once the queue is empty and
  // stopping_ is set.
  wait();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

unsigned OrderedPool::workers() const {
  // With no threads, tasks run as worker 0, so 1 keeps that number below workers().
  return threads_.empty() ? 1 : static_cast<unsigned>(threads_.size());
}

bool OrderedPool::done(std::int64_t id) const { return finished_[static_cast<std::size_t>(id)]; }

// An exclusive claim waits for the last exclusive claimant and every shared one since, then takes
// its place. A shared claim waits only for the last exclusive one. Example on one name: A
// exclusive (0), B and C shared (1, 2), D exclusive (3): B and C wait for 0, and D for 0, 1 and 2.
std::vector<std::int64_t> OrderedPool::earlierMeeting(const Claims& claims, std::int64_t id) {
  std::vector<std::int64_t> earlier;
  for (const std::string& name : claims.exclusive) {
    Claim& claim = claims_[name];
    if (claim.lastExclusive >= 0) earlier.push_back(claim.lastExclusive);
    earlier.insert(earlier.end(), claim.sharedSince.begin(), claim.sharedSince.end());
    claim.lastExclusive = id;
    claim.sharedSince.clear();
  }
  for (const std::string& name : claims.shared) {
    Claim& claim = claims_[name];
    if (claim.lastExclusive >= 0) earlier.push_back(claim.lastExclusive);
    // A folder that many files share would otherwise collect them all.
    if (claim.sharedSince.size() >= 64) {
      // Workers write finished_ under lock_; pruning drops only finished ids, which no task needs
      // to wait for.
      std::lock_guard<std::mutex> guard(lock_);
      std::erase_if(claim.sharedSince, [this](std::int64_t other) { return done(other); });
    }
    claim.sharedSince.push_back(id);
  }
  return earlier;
}

void OrderedPool::submit(const Claims& claims, Task task) {
  if (threads_.empty()) {
    task(0);
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Ids count up from 0 and index finished_, which workers write concurrently, hence the lock.
  const auto id = static_cast<std::int64_t>(finished_.size());
  finished_.push_back(false);
  // earlierMeeting takes lock_ itself when pruning, and std::mutex cannot be locked twice.
  guard.unlock();
  const std::vector<std::int64_t> earlier = earlierMeeting(claims, id);
  guard.lock();
  // The queue limit makes submit block, so tasks start in submission order.
  changed_.wait(guard, [&] {
    return queue_.size() < threads_.size() &&
           std::all_of(earlier.begin(), earlier.end(), [this](std::int64_t other) { return done(other); });
  });
  queue_.emplace_back(id, std::move(task));
  ++unfinished_;
  changed_.notify_all();
}

void OrderedPool::wait() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return unfinished_ == 0; });
}

void OrderedPool::work(unsigned worker) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    // The queue is empty here only when stopping_ is set, so queued tasks drain before exit.
    if (queue_.empty()) return;
    auto [id, task] = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();  // a place in the queue is free
    guard.unlock();
    task(worker);
    guard.lock();
    // Marking after the task, under the lock, releases submitters waiting on this id.
    finished_[static_cast<std::size_t>(id)] = true;
    --unfinished_;
    changed_.notify_all();
  }
}
