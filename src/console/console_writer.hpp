#pragma once

// Standard error belongs to one thread of its own. Log lines and progress
// drawings are queued and written in order there, so that the threads that
// move archive bytes never wait on the console: a console whose window has a
// selection in it holds every write until the selection ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

class ConsoleWriter {
 public:
  using Write = std::function<Error(std::string_view)>;

  // A drawing that the writer makes when its turn comes, through the write
  // it is given.
  struct Drawing {
    std::function<void(const Write&)> draw;
    // The display it belongs to.
    const void* source = nullptr;
    // A drawing that a newer one of the same display may replace while both
    // wait (every one but a display's first and final drawings).
    bool replaceable = false;
  };

  // Waiting drawings beyond this many are replaced by newer ones of their
  // display instead of queueing up behind a console that does not take them.
  static constexpr std::size_t kWaitingLimit = 64;

  // `write` takes the bytes to standard error (or, in tests, anywhere). The
  // thread starts with the first item queued.
  explicit ConsoleWriter(Write write);
  // Writes what is still queued, then ends the thread.
  ~ConsoleWriter();

  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues text to be written as it is.
  void print(std::string text);
  // Queues a drawing.
  void draw(Drawing drawing);
  // Calls `tick` on the writer's thread every `period` from now on, until it
  // returns false; the drawings it queues take their turn like any other.
  void repeat(std::chrono::milliseconds period, std::function<bool()> tick);
  // Returns once everything queued before the call has been written.
  void flush();
  // Writes what is queued and ends the thread; anything queued afterwards is
  // written at once, on the caller's thread.
  void finish();

  // Items waiting to be written (not counting one being written).
  std::size_t waiting() const;

 private:
  struct Item {
    std::string text;
    Drawing drawing;  // when drawing.draw is set
  };
  struct Repeat {
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds period;
    std::function<bool()> tick;
  };

  void enqueue(Item item);
  void run();
  void writeItem(Item& item);
  bool startLocked();

  Write write_;
  mutable std::mutex lock_;
  std::condition_variable wake_;            // the thread: an item, a tick, the end
  std::condition_variable writtenChanged_;  // flush: more has been written
  std::deque<Item> queue_;
  std::vector<Repeat> repeats_;
  std::uint64_t queued_ = 0;   // items ever queued (a replaced drawing keeps its place)
  std::uint64_t written_ = 0;  // of those, the ones written
  bool started_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  bool direct_ = false;  // no thread (it has ended, or none could be made)
  std::mutex directLock_;
  std::mutex finishLock_;
  std::thread thread_;
};

// The process's writer, on standard error: made at first use, and finished
// at exit, whichever way the process ends through exit.
ConsoleWriter& consoleWriter();
