// The console writer: one thread writes what every other thread queues, in
// the order it was queued, and a console that holds its writes holds nobody
// else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_writer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A console that records what it is given and, while it is held, keeps the
// writer's thread inside the write, as a console with a selection in its
// window does.
class HeldConsole {
 public:
  Error write(std::string_view bytes) {
    std::unique_lock<std::mutex> guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !held_; });
    writes_.emplace_back(bytes);
    return {};
  }

  void hold() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits, a generous while at most, until the writer is inside a write.
  bool waitUntilEntered(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return entered_ >= count; });
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> writes_;
};

ConsoleWriter::Drawing drawingOf(const void* source, std::string text, bool replaceable) {
  ConsoleWriter::Drawing drawing;
  drawing.source = source;
  drawing.replaceable = replaceable;
  drawing.draw = [text = std::move(text)](const ConsoleWriter::Write& write) { (void)write(text); };
  return drawing;
}

TEST(ConsoleWriter, WritesTextAndDrawingsInTheOrderTheyWereQueued) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  const int display = 0;
  writer.print("a\n");
  writer.draw(drawingOf(&display, "\rframe 1", false));
  writer.print("b\n");
  writer.draw(drawingOf(&display, "\rframe 2", true));
  writer.draw(drawingOf(&display, "\rframe 3", true));
  writer.print("c\n");
  writer.flush();
  EXPECT_EQ(console.writes(),
            (std::vector<std::string>{"a\n", "\rframe 1", "b\n", "\rframe 2", "\rframe 3", "c\n"}));
}

// Each thread's lines keep their order, and no line is lost or cut.
TEST(ConsoleWriter, LinesFromSeveralThreadsAllArriveWholeAndInEachThreadsOrder) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) writer.print(std::to_string(t) + ":" + std::to_string(i) + "\n");
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.flush();
  const std::vector<std::string> writes = console.writes();
  ASSERT_EQ(writes.size(), std::size_t{kThreads} * kLines);
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : writes) {
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

// Behind a held console, text waits in full while drawings of one display
// beyond the limit give way to the newest; the callers never wait.
TEST(ConsoleWriter, AHeldConsoleHoldsNoCallerAndKeepsTheQueueBounded) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  const int display = 0;
  console.hold();

  constexpr int kDrawings = 1000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    writer.print("first\n");
    if (!console.waitUntilEntered(1)) return;
    for (int i = 1; i <= kDrawings; ++i) {
      writer.draw(drawingOf(&display, "\rframe " + std::to_string(i), true));
      if (i % 100 == 0) writer.print("line " + std::to_string(i) + "\n");
    }
    writer.draw(drawingOf(&display, "\rfinal", false));
    done = true;
  });
  // Every call returns while the first write is still held; callers that
  // waited on the console would still be waiting at the deadline.
  const auto deadline = Clock::now() + 30s;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool doneWhileHeld = done;
  const bool nothingWritten = console.writes().empty();
  const std::size_t waiting = writer.waiting();
  console.release();
  producer.join();
  EXPECT_TRUE(doneWhileHeld);
  EXPECT_TRUE(nothingWritten);
  // Past the limit, a line and the one drawing after it are all that is added.
  const std::size_t lines = kDrawings / 100;
  EXPECT_LE(waiting, ConsoleWriter::kWaitingLimit + 2 * lines + 1);

  writer.flush();
  const std::vector<std::string> writes = console.writes();
  ASSERT_GE(writes.size(), 2u + lines);
  EXPECT_EQ(writes.front(), "first\n");
  EXPECT_EQ(writes.back(), "\rfinal");
  EXPECT_LE(writes.size(), ConsoleWriter::kWaitingLimit + 2 * lines + 2);
  // Every line, in order; the drawings between them only ever move forward.
  std::size_t line = 0;
  int lastFrame = 0;
  for (const std::string& w : writes) {
    if (w.rfind("line ", 0) == 0) {
      ++line;
      EXPECT_EQ(w, "line " + std::to_string(line * 100) + "\n");
    } else if (w.rfind("\rframe ", 0) == 0) {
      const int frame = std::stoi(w.substr(7));
      EXPECT_GT(frame, lastFrame);
      lastFrame = frame;
    }
  }
  EXPECT_EQ(line, lines);
  EXPECT_EQ(lastFrame, kDrawings);  // the newest drawing is never the one dropped
}

// First and final drawings, and drawings of another display, are never
// replaced.
TEST(ConsoleWriter, OnlyADisplaysOwnIntermediateDrawingsAreReplaced) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  const int one = 0;
  const int other = 0;
  console.hold();
  writer.print("held\n");
  ASSERT_TRUE(console.waitUntilEntered(1));
  for (std::size_t i = 0; i < ConsoleWriter::kWaitingLimit; ++i) {
    writer.draw(drawingOf(&one, "\rone " + std::to_string(i), true));
  }
  writer.draw(drawingOf(&other, "\rother", true));    // another display: queued
  writer.draw(drawingOf(&other, "\rother 2", true));  // replaces "other"
  writer.draw(drawingOf(&other, "\rother end", false));
  writer.draw(drawingOf(&other, "\rother after", true));  // the one before is final: queued
  console.release();
  writer.flush();
  std::vector<std::string> tail = console.writes();
  tail.erase(tail.begin(), tail.end() - 3);
  EXPECT_EQ(tail, (std::vector<std::string>{"\rother 2", "\rother end", "\rother after"}));
  EXPECT_EQ(console.writes().size(), 1 + ConsoleWriter::kWaitingLimit + 3);
}

TEST(ConsoleWriter, RepeatsTicksFromItsThreadUntilTheTickSaysStop) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  std::atomic<int> ticks{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> onCallerThread{false};
  writer.repeat(1ms, [&] {
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    writer.print("tick\n");
    return ++ticks < 5;
  });
  const auto deadline = Clock::now() + 30s;
  while (ticks < 5 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ticks, 5);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 5);  // stopped for good
  EXPECT_FALSE(onCallerThread);
  writer.flush();
  EXPECT_EQ(console.writes(), std::vector<std::string>(5, "tick\n"));
}

// What is queued when the writer finishes is written; what comes after is
// written at once by whoever queues it.
TEST(ConsoleWriter, FinishWritesWhatIsQueuedAndLaterTextDirectly) {
  HeldConsole console;
  ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
  console.hold();
  writer.print("1\n");
  ASSERT_TRUE(console.waitUntilEntered(1));
  writer.print("2\n");
  writer.print("3\n");
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    console.release();
  });
  writer.finish();
  releaser.join();
  EXPECT_EQ(console.writes(), (std::vector<std::string>{"1\n", "2\n", "3\n"}));
  writer.print("4\n");
  EXPECT_EQ(console.writes().back(), "4\n");
  writer.flush();  // returns at once
  writer.finish();  // a second finish changes nothing
}

// A writer that is dropped writes what it still holds first.
TEST(ConsoleWriter, DestructionWritesWhatIsQueued) {
  HeldConsole console;
  {
    ConsoleWriter writer([&](std::string_view bytes) { return console.write(bytes); });
    for (int i = 0; i < 100; ++i) writer.print(std::to_string(i) + "\n");
  }
  const std::vector<std::string> writes = console.writes();
  ASSERT_EQ(writes.size(), 100u);
  EXPECT_EQ(writes.back(), "99\n");
}

}  // namespace
