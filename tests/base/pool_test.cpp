/*
 * Tests OrderedPool, which runs submitted tasks on numbered workers and orders tasks whose Claims
 * name the same resource. Each test records what its tasks observe in atomics or a mutex-guarded
 * vector, then calls wait() before checking, so every task has finished before the assertions read
 * that state.
 */
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough never to run out on a busy machine; a pool that works never
// waits for it.
constexpr auto kPatience = 20s;

// One task waits here for another to start: it only gets the signal when the
// two run at the same time.
struct Signal {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  void give() { promise.set_value(); }
  bool await() { return future.wait_for(kPatience) == std::future_status::ready; }
};

// Claims is built from two lists: exclusive names go in the first, shared names in the second.
Claims exclusive(std::string name) { return Claims{{std::move(name)}, {}}; }
Claims shared(std::string name) { return Claims{{}, {std::move(name)}}; }

TEST(OrderedPool, OneWorkerRunsEachTaskOnTheCallersThreadInsideSubmit) {
  OrderedPool pool(1);
  EXPECT_EQ(pool.workers(), 1u);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    pool.submit(exclusive("same"), [&, i](unsigned worker) {
      EXPECT_EQ(worker, 0u);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    });
    // Checking the size right after submit returns shows the task ran synchronously rather than
    // being queued.
    EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1)) << "ran inside submit";
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(OrderedPool, TasksWithoutCommonClaimsRunAtOnce) {
  OrderedPool pool(2);
  ASSERT_EQ(pool.workers(), 2u);
  Signal secondStarted;
  std::atomic<bool> sawSecond{false};
  // The first task blocks until the second starts. If the pool ran them one after the other, await
  // would time out after kPatience and leave sawSecond false.
  pool.submit(exclusive("a"), [&](unsigned) { sawSecond = secondStarted.await(); });
  pool.submit(exclusive("b"), [&](unsigned) { secondStarted.give(); });
  pool.wait();
  EXPECT_TRUE(sawSecond) << "the second task never ran beside the first";
}

TEST(OrderedPool, TasksMeetingOnAClaimNeverOverlapAndKeepTheirOrder) {
  // Other work in between gives idle workers every chance to start a task
  // too early.
  for (const Claims& later : {exclusive("file"), shared("file")}) {
    OrderedPool pool(4);
    std::mutex lock;
    std::vector<int> starts;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
      // Every third task claims "file": even i takes an exclusive claim and odd i takes later. For
      // example, 0 is exclusive, 3 is later, 6 is exclusive and 9 is later. Because shared claims
      // are always separated by an exclusive one, none may overlap even when later is shared.
      const bool meets = i % 3 == 0;
      const Claims claims = !meets ? exclusive("other" + std::to_string(i))
                                   : (i % 2 == 0 ? exclusive("file") : later);
      pool.submit(claims, [&, i, meets](unsigned) {
        if (!meets) return;
        // inside counts the "file" tasks running at once, so a value above 1 means two of them
        // overlapped.
        if (++inside > 1) overlapped = true;
        {
          std::lock_guard<std::mutex> guard(lock);
          starts.push_back(i);
        }
        std::this_thread::yield();
        --inside;
      });
    }
    pool.wait();
    std::vector<int> expected;
    for (int i = 0; i < 200; i += 3) expected.push_back(i);
    EXPECT_EQ(starts, expected);
    EXPECT_FALSE(overlapped);
  }
}

TEST(OrderedPool, SharedClaimsOverlapAndAnExclusiveOneWaitsForAllOfThem) {
  OrderedPool pool(3);
  ASSERT_EQ(pool.workers(), 3u);
  Signal secondStarted;
  std::atomic<bool> sawSecond{false};
  std::atomic<int> sharedDone{0};
  std::atomic<int> doneWhenExclusiveStarted{-1};
  pool.submit(shared("folder"), [&](unsigned) {
    sawSecond = secondStarted.await();
    ++sharedDone;
  });
  pool.submit(shared("folder"), [&](unsigned) {
    secondStarted.give();
    std::this_thread::sleep_for(10ms);
    ++sharedDone;
  });
  // The exclusive task is submitted after both shared ones, so it must see sharedDone at 2. The
  // 10ms sleep makes an early start likely to be caught.
  pool.submit(exclusive("folder"), [&](unsigned) { doneWhenExclusiveStarted = sharedDone.load(); });
  pool.wait();
  EXPECT_TRUE(sawSecond) << "two folder claims did not run at once";
  EXPECT_EQ(doneWhenExclusiveStarted.load(), 2);
}

TEST(OrderedPool, EachWorkerNumberIsUsedByOneTaskAtATime) {
  OrderedPool pool(4);
  const unsigned workers = pool.workers();
  // Holds one counter per worker number. A count above 1 means two tasks held the same number at
  // once.
  std::vector<std::atomic<int>> users(workers);
  std::atomic<bool> shared{false};
  for (int i = 0; i < 400; ++i) {
    pool.submit(exclusive(std::to_string(i)), [&](unsigned worker) {
      ASSERT_LT(worker, workers);
      if (++users[worker] != 1) shared = true;
      std::this_thread::yield();
      --users[worker];
    });
  }
  pool.wait();
  EXPECT_FALSE(shared);
}

}  // namespace
