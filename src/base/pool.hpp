#pragma once

// A fixed pool of worker threads for work that touches named things (paths):
// tasks are started in the order they are submitted, and two tasks whose
// claims meet never run at the same time, the earlier one finishing first. So
// wherever two tasks touch the same thing, the outcome is that of running
// them one after another in their order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// What a task touches. Two tasks meet when one claims a name exclusively that
// the other claims at all; shared claims of the same name do not meet.
struct Claims {
  std::vector<std::string> exclusive;
  std::vector<std::string> shared;
};

class OrderedPool {
 public:
  // The task gets the number of the worker that runs it, below workers(), so
  // that it can use what belongs to that worker alone.
  using Task = std::function<void(unsigned worker)>;

  // With one worker (or when no thread can be started) every task runs on the
  // caller's thread, inside submit.
  explicit OrderedPool(unsigned workers);
  // Waits for every submitted task and joins the workers.
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  unsigned workers() const;
  // Blocks until every earlier task that the claims meet has finished and a
  // place in the queue is free; a task that meets an unfinished one therefore
  // holds back the tasks submitted after it.
  void submit(const Claims& claims, Task task);
  // Blocks until every submitted task has finished.
  void wait();

 private:
  struct Claim {
    std::int64_t lastExclusive = -1;
    std::vector<std::int64_t> sharedSince;  // shared claims after lastExclusive
  };

  void work(unsigned worker);
  std::vector<std::int64_t> earlierMeeting(const Claims& claims, std::int64_t id);
  bool done(std::int64_t id) const;  // under lock_

  std::vector<std::thread> threads_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<std::int64_t, Task>> queue_;
  std::vector<bool> finished_;  // by task id
  std::int64_t unfinished_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::string, Claim> claims_;  // only the submitting thread uses it
};
