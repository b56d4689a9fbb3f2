// The progress display, driven by a fake clock, console width and output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_writer.hpp"
#include "console/progress.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every write that the display's writer thread makes; the clock only
// moves when a test moves it. The console width and the failing writes are
// changed only once the writer has written everything (writes() waits for
// that), so each drawing sees the console as the test set it.
struct FakeConsole {
  Clock::time_point now = Clock::time_point{} + 1000h;
  int width = 80;
  std::function<bool(const std::string&)> fails = [](const std::string&) { return false; };
  std::vector<std::string> written;
  ConsoleWriter writer{[this](std::string_view bytes) {
    written.emplace_back(bytes);
    return fails(written.back()) ? Error("write stderr: Input/output error") : Error();
  }};

  ProgressIo io() {
    ProgressIo io;
    io.now = [this] { return now; };
    io.consoleWidth = [this] { return width; };
    io.writer = &writer;
    io.backgroundRedraw = false;
    return io;
  }

  // Everything drawn so far, once the writer has written it.
  const std::vector<std::string>& writes() {
    writer.flush();
    return written;
  }
};

std::string blanks(std::size_t n) { return std::string(n, ' '); }

std::string cells(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2588";
  return out;
}

std::string clearing(std::size_t n) {
  std::string out = "\r";
  out += blanks(n);
  out += '\r';
  return out;
}

// Console columns of a drawing: code points other than carriage returns.
std::size_t columnsOf(const std::string& line) {
  std::size_t n = 0;
  for (char c : line) {
    if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool isClearing(const std::string& text) {
  return text.size() >= 2 && text.front() == '\r' && text.back() == '\r' &&
         text.find_first_not_of(' ', 1) == text.size() - 1;
}

// ---------------------------------------------------------------------------
// Units and durations
// ---------------------------------------------------------------------------

TEST(ProgressUnits, ByteAmounts) {
  struct Case {
    std::int64_t bytes;
    const char* value;
    const char* unit;
  };
  const Case cases[] = {
      {0, " 0", " B"},
      {9, " 9", " B"},
      {10, "10", " B"},
      {999, "999", " B"},
      {1000, "1.0", " kB"},
      {1449, "1.4", " kB"},
      {1450, "1.5", " kB"},
      {12450, "12", " kB"},  // r = 12.5, an exact half: to the even 12
      {12500, "12", " kB"},
      {12550, "13", " kB"},  // r = 12.6
      {13500, "14", " kB"},
      {512000, "512", " kB"},
      {999449, "999", " kB"},
      {999950, "1000", " kB"},
      {1000000, "1.0", " MB"},
      {2800000, "2.8", " MB"},
      {28000000, "28", " MB"},
      {999999999, "1000", " MB"},
      {1000000000000000000, "1.0", " EB"},
      {9223372036854775807, "9.2", " EB"},
  };
  for (const Case& c : cases) {
    const UnitText text = unitText(c.bytes);
    EXPECT_EQ(text.value, c.value) << c.bytes;
    EXPECT_EQ(text.unit, c.unit) << c.bytes;
  }
}

TEST(ProgressUnits, Rates) {
  struct Case {
    double bytesPerSecond;
    const char* value;
    const char* unit;
  };
  const Case cases[] = {
      {0.0, " 0", " B"},   {0.5, " 0", " B"},   {1.5, " 2", " B"},       {2.5, " 2", " B"},
      {3.5, " 4", " B"},   {9.4, " 9", " B"},   {9.5, "10", " B"},       {1500.0, "1.5", " kB"},
      {12500.0, "12", " kB"}, {13500.0, "14", " kB"}, {2.8e9, "2.8", " GB"}, {1e21, "1000", " EB"},
  };
  for (const Case& c : cases) {
    const UnitText text = unitText(c.bytesPerSecond);
    EXPECT_EQ(text.value, c.value) << c.bytesPerSecond;
    EXPECT_EQ(text.unit, c.unit) << c.bytesPerSecond;
  }
}

TEST(ProgressUnits, Durations) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {{0, "0s"},      {45, "45s"},     {59, "59s"},       {60, "1m0s"},
                        {65, "1m5s"},   {3599, "59m59s"}, {3600, "1h0m0s"}, {7203, "2h0m3s"},
                        {-3, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

// ---------------------------------------------------------------------------
// Bar mode
// ---------------------------------------------------------------------------

TEST(ProgressBar, TotalZeroFinishesAtCreation) {
  FakeConsole console;
  auto display = ProgressDisplay::create(0, "Extracing", console.io());
  // 80 - 9 (description) - 14 - 9 ("( 0/ 0 B)") - 2 - 2 = 44 empty cells.
  ASSERT_EQ(console.writes().size(), 2u);
  EXPECT_EQ(console.writes()[0], "\rExtracing   0% |" + blanks(44) + "| ( 0/ 0 B) [0s:0s]");
  EXPECT_EQ(console.writes()[1], "\n");
  EXPECT_TRUE(display->finished());

  console.now += 1s;
  const Error error = display->write("x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "max must be greater than 0");
  EXPECT_EQ(console.writes().size(), 2u);
}

TEST(ProgressBar, CreationShowsEmptyBarWithoutRate) {
  FakeConsole console;
  auto display = ProgressDisplay::create(28000000, "downloading game", console.io());
  // 80 - 16 - 14 - 12 ("( 0 B/28 MB)") - 2 - 2 = 34 empty cells.
  ASSERT_EQ(console.writes().size(), 1u);
  EXPECT_EQ(console.writes()[0],
            "\rdownloading game   0% |" + blanks(34) + "| ( 0 B/28 MB) [0s:0s]");
  EXPECT_EQ(columnsOf(console.writes()[0]), 79u);
  EXPECT_FALSE(display->finished());
}

TEST(ProgressBar, WriteReachingTheTotalIsDrawnAtOnceAsTheFinalLine) {
  FakeConsole console;
  auto display = ProgressDisplay::create(28000000, "downloading game", console.io());
  console.now += 10ms;
  EXPECT_FALSE(display->write(std::string(28000000, 'x')));
  // Overall rate 28 MB / 0.01 s = 2.8 GB/s. Bar: 80 - 16 - 14 - 20 - 2 - 2 = 26 cells, all full;
  // the final line has no times.
  ASSERT_EQ(console.writes().size(), 4u);
  EXPECT_EQ(console.writes()[1], clearing(79));
  EXPECT_EQ(console.writes()[2], "\rdownloading game 100% |" + cells(26) + "| (28/28 MB, 2.8 GB/s)");
  EXPECT_EQ(console.writes()[3], "\n");
  EXPECT_TRUE(display->finished());

  // Finished for good: more writes are taken but never drawn.
  console.now += 1s;
  EXPECT_FALSE(display->write(""));
  display->finish();
  EXPECT_EQ(console.writes().size(), 4u);
}

TEST(ProgressBar, PartialDrawingWithPercentAmountsRateAndTimes) {
  FakeConsole console;
  auto display = ProgressDisplay::create(100, "x", console.io());
  console.now += 100ms;
  EXPECT_FALSE(display->write(std::string(45, 'x')));
  // Overall rate 45 B / 0.1 s = 450 B/s; remaining 55 / 450 s cuts to 0s.
  // Bar: 80 - 1 - 14 - 19 - 2 - 2 = 42, filled 45% of it = 18.
  ASSERT_EQ(console.writes().size(), 3u);
  EXPECT_EQ(console.writes()[1], clearing(79));
  EXPECT_EQ(console.writes()[2],
            "\rx  45% |" + cells(18) + blanks(24) + "| (45/100 B, 450 B/s) [0s:0s]");
  EXPECT_EQ(columnsOf(console.writes()[2]), 79u);
}

TEST(ProgressBar, ElapsedAndRemainingTimes) {
  FakeConsole console;
  auto display = ProgressDisplay::create(1001, "t", console.io());
  console.now += 65s;
  EXPECT_FALSE(display->write(std::string(100, 'x')));
  // Rate 100 B / 65 s = 1.54 B/s, shown as " 2 B/s"; remaining 901 / (100/65) = 585.65 s.
  ASSERT_EQ(console.writes().size(), 3u);
  const std::string& line = console.writes()[2];
  EXPECT_NE(line.find("   9% |"), std::string::npos) << line;
  EXPECT_NE(line.find("| (100 B/1.0 kB,  2 B/s) [1m5s:9m45s]"), std::string::npos) << line;
  EXPECT_EQ(columnsOf(line), 79u);
}

TEST(ProgressBar, BarWidthFollowsTheConsoleWidth) {
  struct Case {
    int width;
    std::string bar;
  };
  // Description 16, details "( 0 B/28 MB)" 12, times 2 + 2: the bar takes W - 46.
  const Case cases[] = {
      {120, "|" + blanks(74) + "|"},
      {47, "| |"},
      {46, "||"},
      {30, "||"},
      {1, "||"},
  };
  for (const Case& c : cases) {
    FakeConsole console;
    console.width = c.width;
    auto display = ProgressDisplay::create(28000000, "downloading game", console.io());
    ASSERT_EQ(console.writes().size(), 1u);
    EXPECT_EQ(console.writes()[0], "\rdownloading game   0% " + c.bar + " ( 0 B/28 MB) [0s:0s]")
        << c.width;
  }
}

TEST(ProgressBar, WidthIsReadAgainAtEveryDrawingAndClearingCoversTheWidestLine) {
  FakeConsole console;
  auto display = ProgressDisplay::create(1000000, "d", console.io());
  ASSERT_EQ(columnsOf(console.writes().back()), 79u);

  console.width = 60;
  console.now += 100ms;
  EXPECT_FALSE(display->write(std::string(1000, 'x')));
  ASSERT_EQ(console.writes().size(), 3u);
  EXPECT_EQ(console.writes()[1], clearing(79));
  EXPECT_EQ(columnsOf(console.writes()[2]), 59u);

  // A narrower line never shrinks the clearing.
  console.width = 100;
  console.now += 100ms;
  EXPECT_FALSE(display->write(std::string(1000, 'x')));
  ASSERT_EQ(console.writes().size(), 5u);
  EXPECT_EQ(console.writes()[3], clearing(79));
  EXPECT_EQ(columnsOf(console.writes()[4]), 99u);

  console.width = 40;
  console.now += 100ms;
  EXPECT_FALSE(display->write(std::string(1000, 'x')));
  ASSERT_EQ(console.writes().size(), 7u);
  EXPECT_EQ(console.writes()[5], clearing(99));
}

TEST(ProgressBar, DrawingsAreThrottledTo65Milliseconds) {
  FakeConsole console;
  auto display = ProgressDisplay::create(1000, "t", console.io());
  struct Step {
    std::chrono::milliseconds at;  // since creation
    std::size_t writesAfter;       // a drawing adds a clearing and a line
  };
  const Step steps[] = {
      {30ms, 1},   // 30 ms after the first drawing
      {64ms, 1},   // still below 65 ms
      {65ms, 3},   // drawn
      {100ms, 3},  // 35 ms after the last drawing
      {129ms, 3},
      {130ms, 5},
  };
  const Clock::time_point created = console.now;
  for (const Step& step : steps) {
    console.now = created + step.at;
    EXPECT_FALSE(display->write(std::string(100, 'x')));
    EXPECT_EQ(console.writes().size(), step.writesAfter) << step.at.count() << " ms";
  }
  // The held-back bytes still count: the drawing at 130 ms shows all 600 of them.
  EXPECT_NE(console.writes().back().find("  60% |"), std::string::npos) << console.writes().back();
}

TEST(ProgressBar, WritePastTheTotalFailsAndIsNotDrawn) {
  FakeConsole console;
  auto display = ProgressDisplay::create(10, "t", console.io());
  console.now += 1s;
  Error error = display->write(std::string(11, 'x'));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "current number exceeds max");
  EXPECT_EQ(console.writes().size(), 1u);
  EXPECT_FALSE(display->finished());

  console.now += 1s;
  error = display->write("x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "current number exceeds max");
  EXPECT_EQ(console.writes().size(), 1u);
}

TEST(ProgressBar, RateIsTheMeanOfTheLastTenSamples) {
  FakeConsole console;
  auto display = ProgressDisplay::create(100000000, "d", console.io());
  const Clock::time_point created = console.now;
  EXPECT_FALSE(display->write(""));  // opens the first sample window
  // Twelve windows of 0.6 s: two at 10 MB/s, then ten at 1 MB/s. Only the last
  // ten are held, so the rate is 1.0 MB/s (all twelve, or the overall rate,
  // would give 2.5 MB/s).
  for (int k = 1; k <= 12; ++k) {
    console.now = created + k * 600ms;
    EXPECT_FALSE(display->write(std::string(k <= 2 ? 6000000 : 600000, 'x')));
  }
  const std::string& line = console.writes().back();
  // Remaining (100 - 18) MB at 1 MB/s = 82 s; elapsed 7.2 s.
  EXPECT_NE(line.find("  18% |"), std::string::npos) << line;
  EXPECT_NE(line.find("| (18/100 MB, 1.0 MB/s) [7s:1m22s]"), std::string::npos) << line;
}

TEST(ProgressBar, NoSampleBeforeHalfASecond) {
  FakeConsole console;
  auto display = ProgressDisplay::create(100000000, "d", console.io());
  const Clock::time_point created = console.now;
  console.now = created + 1000ms;
  EXPECT_FALSE(display->write(std::string(1000000, 'x')));  // opens the window
  console.now = created + 1500ms;
  EXPECT_FALSE(display->write(std::string(1000000, 'x')));  // exactly 0.5 s: no sample yet
  // Overall: 2 MB / 1.5 s = 1.3 MB/s.
  EXPECT_NE(console.writes().back().find("(2.0/100 MB, 1.3 MB/s)"), std::string::npos)
      << console.writes().back();
  console.now = created + 1600ms;
  EXPECT_FALSE(display->write(std::string(1000000, 'x')));  // 0.6 s: sample 3 MB / 0.6 s
  EXPECT_NE(console.writes().back().find("(3.0/100 MB, 5.0 MB/s)"), std::string::npos)
      << console.writes().back();
}

TEST(ProgressBar, FinishDrawsTheFinalState) {
  FakeConsole console;
  auto display = ProgressDisplay::create(1000, "t", console.io());
  console.now += 10ms;
  EXPECT_FALSE(display->write(std::string(500, 'x')));  // held back
  console.now += 10ms;
  display->finish();
  // 1000 B over 0.02 s = 50 kB/s; bar 80 - 1 - 14 - 21 - 2 - 2 = 40.
  ASSERT_EQ(console.writes().size(), 4u);
  EXPECT_EQ(console.writes()[1], clearing(79));
  EXPECT_EQ(console.writes()[2], "\rt 100% |" + cells(40) + "| (1.0/1.0 kB, 50 kB/s)");
  EXPECT_EQ(console.writes()[3], "\n");
  EXPECT_TRUE(display->finished());
}

// Totals too large for count * 100 in 64 bits still finish at exactly 100%.
TEST(ProgressBar, FinishShowsAHundredPercentForHugeTotals) {
  const std::int64_t totals[] = {92233720368547759, 4445812262740079284, 9223372036854775807};
  for (const std::int64_t total : totals) {
    FakeConsole console;
    auto display = ProgressDisplay::create(total, "t", console.io());
    console.now += 1s;
    display->finish();
    ASSERT_EQ(console.writes().size(), 4u) << total;
    const std::string& line = console.writes()[2];
    EXPECT_EQ(line.rfind("\rt 100% |", 0), 0u) << line;
    EXPECT_EQ(line.find('['), std::string::npos) << line;
    EXPECT_EQ(console.writes()[3], "\n");
  }
}

// The console answers a drawing on the writer's thread, so a refused drawing
// fails the write that queued it when the answer is already in, and otherwise
// the display's next write: once either way.
TEST(ProgressBar, WriteFailures) {
  const std::string failure = "write stderr: Input/output error";
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> fails;
    std::int64_t bytes;  // of a total of 100
    bool writeFails;
  };
  const Case cases[] = {
      {"a line", [](const std::string& s) { return !isClearing(s); }, 50, true},
      {"a clearing", [](const std::string& s) { return isClearing(s); }, 50, true},
      {"the final line and line feed", [](const std::string& s) { return !isClearing(s); }, 100,
       false},
      {"the clearing before the final line", [](const std::string& s) { return isClearing(s); },
       100, true},
  };
  for (const Case& c : cases) {
    FakeConsole console;
    auto display = ProgressDisplay::create(100, "t", console.io());
    ASSERT_EQ(console.writes().size(), 1u) << c.what;
    console.fails = c.fails;
    console.now += 1s;
    const Error queued = display->write(std::string(static_cast<std::size_t>(c.bytes), 'x'));
    EXPECT_GE(console.writes().size(), 3u) << c.what;
    const Error next = display->write("");
    EXPECT_FALSE(queued && next) << c.what;
    const Error& error = queued ? queued : next;
    EXPECT_EQ(static_cast<bool>(error), c.writeFails) << c.what;
    if (error) {
      EXPECT_EQ(error.message(), failure) << c.what;
    }
    // Reported once.
    EXPECT_FALSE(display->write("")) << c.what;
  }
}

TEST(ProgressBar, FailureAtCreationIsIgnored) {
  FakeConsole console;
  console.fails = [](const std::string&) { return true; };
  auto display = ProgressDisplay::create(0, "t", console.io());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(console.writes().size(), 2u);  // the final line and the line feed were both tried
  EXPECT_TRUE(display->finished());
}

// A writer whose thread has ended (or never started) draws at once, on the
// thread that writes to the display, which then reports a refused drawing
// itself.
TEST(ProgressBar, AWriterWithoutItsThreadDrawsAtOnce) {
  FakeConsole console;
  console.writer.finish();
  auto display = ProgressDisplay::create(100, "t", console.io());
  EXPECT_EQ(console.written.size(), 1u);
  console.fails = [](const std::string& s) { return !isClearing(s); };
  console.now += 1s;
  const Error error = display->write(std::string(50, 'x'));
  EXPECT_EQ(console.written.size(), 3u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "write stderr: Input/output error");
  EXPECT_FALSE(display->write(""));
  console.now += 1s;
  EXPECT_FALSE(display->write(std::string(50, 'x')));
  ASSERT_EQ(console.written.size(), 6u);
  EXPECT_EQ(console.written.back(), "\n");
}

// ---------------------------------------------------------------------------
// Spinner mode
// ---------------------------------------------------------------------------

TEST(ProgressSpinner, FirstFrame) {
  FakeConsole console;
  auto display = ProgressDisplay::create(-1, "downloading game", console.io());
  ASSERT_EQ(console.writes().size(), 1u);
  EXPECT_EQ(console.writes()[0], "\r\u280b downloading game ( 0 B) [0s] ");
}

TEST(ProgressSpinner, TurnsEvery100MillisecondsWithoutBytes) {
  const char* frames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                          "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
  FakeConsole console;
  auto display = ProgressDisplay::create(-1, "d", console.io());
  for (int step = 1; step <= 12; ++step) {
    console.now += 100ms;
    EXPECT_TRUE(display->redrawInBackground());
    ASSERT_EQ(console.writes().size(), 1u + 2u * step);
    // "⠋ d ( 0 B) [0s] " is 16 columns wide; so are all later ones.
    EXPECT_EQ(console.writes()[console.writes().size() - 2], clearing(16));
    const std::string elapsed = step >= 10 ? "1s" : "0s";
    EXPECT_EQ(console.writes().back(),
              std::string("\r") + frames[step % 10] + " d ( 0 B) [" + elapsed + "] ")
        << step;
  }
}

TEST(ProgressSpinner, BytesRateAndFinish) {
  FakeConsole console;
  auto display = ProgressDisplay::create(-1, "downloading game", console.io());
  const Clock::time_point created = console.now;

  console.now = created + 100ms;
  EXPECT_TRUE(display->redrawInBackground());

  console.now = created + 250ms;
  EXPECT_FALSE(display->write(std::string(2800000, 'x')));
  // 2.8 MB over 0.25 s = 11.2 MB/s, shown as 11.
  ASSERT_EQ(console.writes().size(), 5u);
  EXPECT_EQ(console.writes()[3], clearing(31));
  EXPECT_EQ(console.writes()[4], "\r\u2839 downloading game (2.8 MB, 11 MB/s) [0s] ");

  // Finishing is drawn at once even 50 ms after the last drawing: the final line
  // has the overall rate, 2.8 MB over 0.3 s = 9.3 MB/s.
  console.now = created + 300ms;
  display->finish();
  ASSERT_EQ(console.writes().size(), 8u);
  EXPECT_EQ(console.writes()[5], clearing(42));
  EXPECT_EQ(console.writes()[6], "\r\u2838 downloading game (2.8 MB, 9.3 MB/s) [0s] ");
  EXPECT_EQ(console.writes()[7], "\n");
  EXPECT_TRUE(display->finished());

  // The background redraw stops for good and later writes are not drawn.
  console.now = created + 1s;
  EXPECT_FALSE(display->redrawInBackground());
  EXPECT_FALSE(display->write("more"));
  EXPECT_EQ(console.writes().size(), 8u);
}

TEST(ProgressSpinner, WritesAreThrottledToo) {
  FakeConsole console;
  auto display = ProgressDisplay::create(-1, "d", console.io());
  console.now += 30ms;
  EXPECT_FALSE(display->write("abc"));
  EXPECT_EQ(console.writes().size(), 1u);
  console.now += 40ms;
  EXPECT_FALSE(display->write("abc"));
  EXPECT_EQ(console.writes().size(), 3u);
}

// The real background thread: it redraws on its own until the display is
// finished, and the destructor stops it whether or not it was.
TEST(ProgressSpinner, BackgroundThreadRedrawsUntilFinished) {
  std::mutex lock;
  std::vector<std::string> writes;
  ConsoleWriter writer([&](std::string_view bytes) {
    std::lock_guard<std::mutex> guard(lock);
    writes.emplace_back(bytes);
    return Error();
  });
  ProgressIo io;
  io.now = [] { return Clock::now(); };
  io.consoleWidth = [] { return 80; };
  io.writer = &writer;
  const auto writeCount = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return writes.size();
  };

  auto display = ProgressDisplay::create(-1, "d", io);
  // Wait, at most a generous while, for three background drawings.
  const auto deadline = Clock::now() + 30s;
  while (writeCount() < 7 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(writeCount(), 7u);

  display->finish();
  writer.flush();
  const std::size_t afterFinish = writeCount();
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(writes.back(), "\n");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(writeCount(), afterFinish);
  display.reset();

  // A display dropped unfinished stops turning too.
  auto unfinished = ProgressDisplay::create(-1, "d", io);
  unfinished.reset();
  writer.flush();
  const std::size_t afterDrop = writeCount();
  EXPECT_EQ(afterDrop, afterFinish + 1);  // its first drawing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(writeCount(), afterDrop);
}

}  // namespace

namespace {

// The extraction's workers all write to one display: every byte counts once,
// and the final line is drawn once, at the end.
TEST(ProgressBar, WritesFromSeveralThreadsAllCount) {
  FakeConsole console;
  ProgressIo io = console.io();
  io.now = [&console] { return console.now += 1ms; };  // called under the display's lock
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  const std::string block(1000, 'x');
  auto display = ProgressDisplay::create(std::int64_t{kThreads} * kBlocks * 1000, "Extracing", io);
  std::vector<std::thread> threads;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBlocks; ++i) {
        if (Error error = display->write(block)) {
          std::lock_guard<std::mutex> guard(failuresLock);
          failures.push_back(error.message());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(display->finished());
  ASSERT_GE(console.writes().size(), 2u);
  EXPECT_EQ(console.writes().back(), "\n");
  EXPECT_NE(console.writes()[console.writes().size() - 2].find("Extracing 100% |"), std::string::npos);
  EXPECT_EQ(std::count(console.writes().begin(), console.writes().end(), "\n"), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawn by the writer's thread
// ---------------------------------------------------------------------------

namespace {

// One write as the display's lock ordered it: the time it read and its length.
struct Event {
  Clock::time_point at;
  std::size_t bytes;
};

// The copy's threads write while the writer's thread draws; the drawings are
// those of the same writes made one at a time, each drawn before the next
// (the single-threaded tests above pin those down).
TEST(ProgressOnTheWriterThread, ConcurrentWritesGiveTheDrawingsOfTheSameEvents) {
  struct Case {
    const char* what;
    int threads;
    int blocks;  // per thread
  };
  const Case cases[] = {{"a transfer", 1, 400}, {"four extraction workers", 4, 100}};
  for (const Case& c : cases) {
    FakeConsole live;
    std::vector<Event> events;
    thread_local std::size_t blockSize = 0;
    ProgressIo io = live.io();
    // Called under the display's lock, once per write (and once at creation).
    io.now = [&] {
      live.now += 3ms;
      events.push_back({live.now, blockSize});
      return live.now;
    };
    const auto sizeOf = [](int thread) { return std::size_t{1000} + 100 * static_cast<std::size_t>(thread); };
    std::int64_t total = 0;
    for (int t = 0; t < c.threads; ++t) total += static_cast<std::int64_t>(sizeOf(t)) * c.blocks;

    auto display = ProgressDisplay::create(total, "Extracing", io);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        blockSize = sizeOf(t);
        const std::string block(blockSize, 'x');
        for (int i = 0; i < c.blocks; ++i) {
          if (display->write(block)) ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0) << c.what;
    EXPECT_TRUE(display->finished()) << c.what;
    const std::vector<std::string> drawn = live.writes();

    FakeConsole replay;
    ProgressIo replayIo = replay.io();
    replayIo.now = [&replay] { return replay.now; };
    ASSERT_EQ(events.size(), 1u + static_cast<std::size_t>(c.threads * c.blocks)) << c.what;
    replay.now = events[0].at;
    auto sequential = ProgressDisplay::create(total, "Extracing", replayIo);
    for (std::size_t i = 1; i < events.size(); ++i) {
      replay.now = events[i].at;
      EXPECT_FALSE(sequential->write(std::string(events[i].bytes, 'x'))) << c.what;
      (void)replay.writes();  // each drawing made before the next write
    }
    // Fewer drawings than the writer lets wait, so that none could have been
    // replaced, and enough to tell a lost or moved one.
    ASSERT_LT(replay.writes().size(), ConsoleWriter::kWaitingLimit) << c.what;
    ASSERT_GT(replay.writes().size(), 20u) << c.what;
    EXPECT_EQ(drawn, replay.writes()) << c.what;
    EXPECT_EQ(drawn.back(), "\n") << c.what;
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), "\n"), 1) << c.what;
  }
}

// A console that takes no write (a selection in its window) stands still
// while the copy goes on: every write returns, and once the console takes
// writes again the display catches up and ends with its final line.
TEST(ProgressOnTheWriterThread, AHeldConsoleDoesNotHoldTheCopy) {
  std::mutex lock;
  std::condition_variable changed;
  bool held = true;
  int entered = 0;
  std::vector<std::string> writes;
  ConsoleWriter writer([&](std::string_view bytes) {
    std::unique_lock<std::mutex> guard(lock);
    ++entered;
    changed.notify_all();
    changed.wait(guard, [&] { return !held; });
    writes.emplace_back(bytes);
    return Error();
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> guard(lock);
    held = false;
    changed.notify_all();
  };
  Clock::time_point now = Clock::time_point{} + 1000h;
  ProgressIo io;
  io.now = [&now] { return now += 10ms; };  // called under the display's lock
  io.consoleWidth = [] { return 80; };
  io.writer = &writer;
  io.backgroundRedraw = false;

  // The copy: four workers on one display, 20 s of its clock, in which about
  // 300 drawings fall due.
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  const std::string block(4096, 'x');
  std::atomic<int> returned{0};
  std::atomic<int> failures{0};
  std::unique_ptr<ProgressDisplay> display;
  std::thread copy([&] {
    display = ProgressDisplay::create(std::int64_t{kThreads} * kBlocks * 4096, "Extracing", io);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < kBlocks; ++i) {
          if (display->write(block)) ++failures;
          ++returned;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  });
  // Every write returns while the console holds its first drawing; a copy
  // that waited on the console would still be waiting at the deadline.
  const auto deadline = Clock::now() + 30s;
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_until(guard, deadline, [&] { return entered > 0; });
  }
  while (returned < kThreads * kBlocks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const int returnedWhileHeld = returned;
  int enteredWhileHeld = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    enteredWhileHeld = entered;
  }
  const std::size_t waitingWhileHeld = writer.waiting();
  release();
  copy.join();

  EXPECT_EQ(returnedWhileHeld, kThreads * kBlocks);
  EXPECT_EQ(enteredWhileHeld, 1);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(display->finished());
  EXPECT_LE(waitingWhileHeld, ConsoleWriter::kWaitingLimit + 1);

  // Then the display catches up and ends with its final line.
  writer.flush();
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0].rfind("\rExtracing   0% |", 0), 0u) << writes[0];
  EXPECT_EQ(writes[writes.size() - 2].rfind("\rExtracing 100% |", 0), 0u) << writes[writes.size() - 2];
  EXPECT_EQ(writes.back(), "\n");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "\n"), 1);
  EXPECT_LE(writes.size(), 2 * (ConsoleWriter::kWaitingLimit + 2));
}

}  // namespace
