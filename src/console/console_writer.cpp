/*
 * Queues log text and display drawings for one background thread, which writes them in order
 * through the given write function; the thread starts with the first item or repeat. enqueue
 * appends under lock_, and run pops each item and writes it with the lock released. Each write
 * adds to written_, so flush can wait for the queued_ count it saw. Repeats are ticked on the same
 * thread when due. Once finish has ended the thread, or no thread could be made, direct_ sends
 * every later item to the caller's thread under directLock_.
 */
#include "console/console_writer.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace {
using Clock = std::chrono::steady_clock;
}

ConsoleWriter::ConsoleWriter(Write write) : write_(std::move(write)) {}

ConsoleWriter::~ConsoleWriter() { finish(); }

void ConsoleWriter::print(std::string text) {
  Item item;
  item.text = std::move(text);
  enqueue(std::move(item));
}

void ConsoleWriter::draw(Drawing drawing) {
  Item item;
  item.drawing = std::move(drawing);
  enqueue(std::move(item));
}

// Called with lock_ held. started_ is set even when the thread cannot be made; direct_ then keeps
// any later call from trying again.
bool ConsoleWriter::startLocked() {
  started_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread of its own, everything is written on the caller's.
    direct_ = true;
    return false;
  }
  return true;
}

void ConsoleWriter::enqueue(Item item) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!direct_ && (started_ || startLocked())) {
      if (item.drawing.draw && item.drawing.replaceable && queue_.size() >= kWaitingLimit) {
        // Behind a console that takes nothing, only a display's newest
        // drawing matters: it takes the place of the one before it.
        Item& last = queue_.back();
        // Only the back of the queue is checked: if a log line or another display's drawing is
        // last, the new drawing is appended even past the limit. A replacement leaves queued_
        // unchanged, since the slot is still written once.
        if (last.drawing.draw && last.drawing.replaceable && last.drawing.source == item.drawing.source) {
          last = std::move(item);
          return;
        }
      }
      queue_.push_back(std::move(item));
      ++queued_;
      wake_.notify_one();
      return;
    }
  }
  // Direct writes skip queued_, so flush never waits for them; directLock_ keeps two callers'
  // writes from interleaving.
  std::lock_guard<std::mutex> guard(directLock_);
  writeItem(item);
}

void ConsoleWriter::writeItem(Item& item) {
  if (item.drawing.draw) {
    item.drawing.draw(write_);
  } else {
    (void)write_(item.text);  // a log line whose write fails is lost, and the run goes on
  }
}

void ConsoleWriter::repeat(std::chrono::milliseconds period, std::function<bool()> tick) {
  std::lock_guard<std::mutex> guard(lock_);
  // Without a thread the tick is never called at all.
  if (direct_ || (!started_ && !startLocked())) return;  // nothing turns without the thread
  repeats_.push_back({Clock::now() + period, period, std::move(tick)});
  wake_.notify_one();
}

void ConsoleWriter::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      // The write runs unlocked, so enqueue and repeat never block behind a console that holds its
      // writes.
      guard.unlock();
      writeItem(item);
      guard.lock();
      ++written_;
      writtenChanged_.notify_all();
      continue;
    }
    // stopping_ is looked at only once the queue is empty, so everything queued before finish is
    // still written. exited_ releases any flush that is waiting.
    if (stopping_) {
      exited_ = true;
      direct_ = true;
      writtenChanged_.notify_all();
      return;
    }
    if (repeats_.empty()) {
      wake_.wait(guard);
      continue;
    }
    const auto earliest = std::min_element(repeats_.begin(), repeats_.end(),
                                           [](const Repeat& a, const Repeat& b) { return a.next < b.next; });
    const Clock::time_point now = Clock::now();
    if (now < earliest->next) {
      wake_.wait_until(guard, earliest->next);
      continue;
    }
    // The ticks run without the lock: they take their display's lock and
    // queue drawings.
    std::vector<Repeat> due;
    // Not-due repeats stay in front; the due ones are moved out, so a tick can call repeat without
    // the lock being held.
    const auto rest = std::stable_partition(repeats_.begin(), repeats_.end(),
                                            [now](const Repeat& r) { return now < r.next; });
    std::move(rest, repeats_.end(), std::back_inserter(due));
    repeats_.erase(rest, repeats_.end());
    guard.unlock();
    std::vector<Repeat> going;
    for (Repeat& r : due) {
      if (r.tick()) going.push_back(std::move(r));
    }
    guard.lock();
    for (Repeat& r : going) {
      // Ticks missed while the console held this thread are not made up.
      r.next += r.period;
      // With a period of 100 ms, next at 1000 and now at 1350, next becomes 1100, which is not
      // after now, so it is set to 1450.
      if (r.next <= now) r.next = now + r.period;
      repeats_.push_back(std::move(r));
    }
  }
}

void ConsoleWriter::flush() {
  std::unique_lock<std::mutex> guard(lock_);
  // With the thread never started, queued_ and written_ are both 0 and this returns at once.
  const std::uint64_t target = queued_;
  writtenChanged_.wait(guard, [&] { return written_ >= target || exited_; });
}

void ConsoleWriter::finish() {
  std::lock_guard<std::mutex> once(finishLock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // No joinable thread means it was never started or a finish already joined it. finishLock_
    // makes a second caller wait here until the first join is done.
    if (!thread_.joinable()) {
      direct_ = true;
      return;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::size_t ConsoleWriter::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

ConsoleWriter& consoleWriter() {
  static ConsoleWriter writer([](std::string_view bytes) { return platform::writeStderr(bytes); });
  return writer;
}
