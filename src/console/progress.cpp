#include "console/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include "console/console_writer.hpp"
#include "platform/platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMinimumDrawingInterval = 65ms;
constexpr auto kSpinnerStep = 100ms;
constexpr auto kRateWindow = 0.5;  // seconds
constexpr std::size_t kRateSamples = 10;
constexpr const char* kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
constexpr const char* kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kFilledCell = "█";

// Console columns: one per code point; carriage returns take none.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string rightAligned(long long value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%*lld", width, value);
  return buffer;
}

double roundHalfToEven(double v) {
  const double whole = std::floor(v);
  const double fraction = v - whole;
  if (fraction > 0.5) return whole + 1;
  if (fraction < 0.5) return whole;
  return std::fmod(whole, 2.0) == 0 ? whole : whole + 1;
}

// r = tenths / 10, already cut to one decimal. Below 10 it keeps its decimal;
// from 10 on it is brought to a whole number, an exact half to the even one.
std::string tenthsText(long long tenths) {
  if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  long long whole = tenths / 10;
  const long long tenth = tenths % 10;
  if (tenth > 5 || (tenth == 5 && whole % 2 == 1)) ++whole;
  return std::to_string(whole);
}

std::chrono::duration<double> secondsBetween(Clock::time_point from, Clock::time_point to) {
  return to - from;
}

}  // namespace

UnitText unitText(std::int64_t bytes) {
  if (bytes < 10) return {rightAligned(std::max<std::int64_t>(bytes, 0), 2), kUnits[0]};
  // Exact integer arithmetic, so that amounts on a boundary are not pushed
  // across it by floating point.
  const auto v = static_cast<std::uint64_t>(bytes);
  int e = 0;
  std::uint64_t scale = 1;
  while (e < 6 && scale * 1000 <= v) {
    scale *= 1000;
    ++e;
  }
  // tenths = floor(v / scale * 10 + 0.5)
  const std::uint64_t q = v / scale;
  const std::uint64_t t = (v % scale) * 10;
  const std::uint64_t tenths = q * 10 + t / scale + (2 * (t % scale) >= scale ? 1 : 0);
  return {tenthsText(static_cast<long long>(tenths)), kUnits[e]};
}

UnitText unitText(double bytes) {
  if (!(bytes >= 0)) bytes = 0;
  if (bytes < 10) return {rightAligned(static_cast<long long>(roundHalfToEven(bytes)), 2), kUnits[0]};
  int e = 0;
  double scale = 1;
  while (e < 6 && scale * 1000 <= bytes) {
    scale *= 1000;
    ++e;
  }
  const double tenths = std::min(std::floor(bytes / scale * 10 + 0.5), 1e17);
  return {tenthsText(static_cast<long long>(tenths)), kUnits[e]};
}

std::string durationText(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = seconds % 3600 / 60;
  const std::int64_t s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

ProgressIo realProgressIo() {
  ProgressIo io;
  io.now = [] { return Clock::now(); };
  io.consoleWidth = [] { return platform::consoleWidth(); };
  io.writer = &consoleWriter();
  io.backgroundRedraw = true;
  return io;
}

namespace {

// What one drawing shows, taken when it is due.
struct Frame {
  Clock::time_point at;
  std::int64_t count = 0;
  std::int64_t percent = 0;
  double rate = 0;     // bytes per second
  bool final = false;  // ends the display
  bool reportsFailure = false;  // a refused write comes back from the display's next write
};

}  // namespace

// The threads that write to the display count bytes and decide when a
// drawing is due, under the lock; the writer's thread makes the drawings.
struct ProgressDisplay::State {
  // Fixed at creation.
  ProgressIo io;
  bool spinner = false;
  std::int64_t total = 0;
  std::string description;
  UnitText totalText;
  Clock::time_point start;

  // The counts, under the lock.
  mutable std::mutex lock;
  std::int64_t count = 0;
  std::int64_t percent = 0;
  Clock::time_point lastDrawing;
  std::deque<double> samples;
  std::optional<Clock::time_point> windowStart;
  std::int64_t windowBytes = 0;
  bool finishCalled = false;  // spinner mode ends only through finish
  bool finished = false;
  bool dropped = false;  // the display is gone: the background redraw stops

  // A drawing the console refused, for the next write to report. A lock of
  // its own: a writer with no thread draws under the display's lock.
  std::mutex failureLock;
  Error drawingFailure;

  // Only the writer's thread draws, so only it knows what the console shows.
  std::size_t widest = 0;

  bool atEnd() const { return spinner ? finishCalled : count >= total; }

  void takeRateSample(std::int64_t n, Clock::time_point now) {
    if (!windowStart) windowStart = now;
    windowBytes += n;
    const double seconds = secondsBetween(*windowStart, now).count();
    if (seconds > kRateWindow) {
      samples.push_back(static_cast<double>(windowBytes) / seconds);
      if (samples.size() > kRateSamples) samples.pop_front();
      windowStart = now;
      windowBytes = 0;
    }
  }

  // Exact in 128 bits: in floating point a count near a huge total can come
  // out as 99% at the end, or 100% before it.
  void updatePercent() {
    if (total <= 0) return;
    __extension__ using Wide = unsigned __int128;
    percent = static_cast<std::int64_t>(static_cast<Wide>(count) * 100 / static_cast<Wide>(total));
  }

  // Bytes per second: the mean of the recent samples while the copy runs,
  // the overall rate when there are none yet and on the final line.
  double rate(Clock::time_point now) const {
    if (!finished && !samples.empty()) {
      return std::accumulate(samples.begin(), samples.end(), 0.0) /
             static_cast<double>(samples.size());
    }
    const double seconds = secondsBetween(start, now).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(count) / seconds;
  }

  // Decides, under the lock, whether a drawing is due, and queues it.
  void drawIfDue(Clock::time_point now, bool first, bool reportsFailure,
                 const std::shared_ptr<State>& self) {
    // The drawing that ends the display is never held back, so the final
    // state always reaches the console.
    if (!first && !atEnd() && now - lastDrawing < kMinimumDrawingInterval) return;
    if (finished) return;
    Frame frame;
    frame.at = now;
    frame.reportsFailure = reportsFailure;
    if (atEnd()) {
      finished = true;
      frame.final = true;
    } else {
      lastDrawing = now;
    }
    frame.count = count;
    frame.percent = percent;
    frame.rate = rate(now);
    ConsoleWriter::Drawing drawing;
    drawing.source = this;
    drawing.replaceable = !first && !frame.final;
    drawing.draw = [self, frame](const ConsoleWriter::Write& write) { self->draw(frame, write); };
    io.writer->draw(std::move(drawing));
  }

  // ---- the writer's side ----

  std::string details(const Frame& frame) const {
    const UnitText done = unitText(frame.count);
    std::string text = "(" + done.value;
    if (spinner) {
      text += done.unit;
    } else if (done.unit == totalText.unit) {
      text += "/" + totalText.value + totalText.unit;
    } else {
      text += done.unit + "/" + totalText.value + totalText.unit;
    }
    if (frame.rate > 0 && std::isfinite(frame.rate)) {
      const UnitText r = unitText(frame.rate);
      text += ", " + r.value + r.unit + "/s";
    }
    return text + ")";
  }

  std::int64_t elapsedSeconds(Clock::time_point at) const {
    return std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(at - start).count(), 0);
  }

  std::int64_t remainingSeconds(const Frame& frame) const {
    if (!(frame.rate > 0) || !std::isfinite(frame.rate)) return 0;
    const double seconds = static_cast<double>(total - frame.count) / frame.rate;
    if (!(seconds > 0)) return 0;
    return static_cast<std::int64_t>(std::min(seconds, 1e15));
  }

  std::string barLine(const Frame& frame) const {
    const std::string detailText = details(frame);
    const std::string elapsed = durationText(elapsedSeconds(frame.at));
    const std::string remaining = durationText(remainingSeconds(frame));
    // The bar takes what the other pieces leave of the console, so that a
    // line with its times ends one column short of the right edge.
    const std::int64_t width = io.consoleWidth();
    const std::int64_t barWidth = width - static_cast<std::int64_t>(columns(description)) - 14 -
                                  static_cast<std::int64_t>(detailText.size()) -
                                  static_cast<std::int64_t>(elapsed.size()) -
                                  static_cast<std::int64_t>(remaining.size());
    const std::int64_t filled = barWidth > 0 ? frame.percent * barWidth / 100 : 0;
    const std::int64_t empty = barWidth > filled ? barWidth - filled : 0;

    std::string line = "\r" + description + rightAligned(frame.percent, 4) + "% |";
    for (std::int64_t i = 0; i < filled; ++i) line += kFilledCell;
    line.append(static_cast<std::size_t>(empty), ' ');
    line += "| " + detailText;
    if (frame.percent < 100) line += " [" + elapsed + ":" + remaining + "]";
    return line;
  }

  std::string spinnerLine(const Frame& frame) const {
    const auto steps = std::max<std::int64_t>((frame.at - start) / kSpinnerStep, 0);
    return std::string("\r") + kSpinnerFrames[steps % 10] + " " + description + " " +
           details(frame) + " [" + durationText(elapsedSeconds(frame.at)) + "] ";
  }

  // Clears what the console shows of the display and draws the frame; the
  // final frame also ends the line.
  void draw(const Frame& frame, const ConsoleWriter::Write& write) {
    Error failure;
    if (widest > 0) {
      std::string clearing(widest + 2, ' ');
      clearing.front() = '\r';
      clearing.back() = '\r';
      failure = write(clearing);
    }
    const std::string text = spinner ? spinnerLine(frame) : barLine(frame);
    if (frame.final) {
      (void)write(text);
      (void)write("\n");
    } else {
      Error lineFailure = write(text);
      widest = std::max(widest, columns(text));
      if (!failure) failure = std::move(lineFailure);
    }
    if (failure && frame.reportsFailure) {
      std::lock_guard<std::mutex> guard(failureLock);
      if (!drawingFailure) drawingFailure = std::move(failure);
    }
  }
};

ProgressDisplay::ProgressDisplay(std::int64_t total, std::string description, ProgressIo io)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.io = std::move(io);
  s.spinner = total < 0;
  s.total = total;
  s.description = std::move(description);
  if (!s.spinner) s.totalText = unitText(total);
}

std::unique_ptr<ProgressDisplay> ProgressDisplay::create(std::int64_t total, std::string description,
                                                         ProgressIo io) {
  std::unique_ptr<ProgressDisplay> display(
      new ProgressDisplay(total, std::move(description), std::move(io)));
  const std::shared_ptr<State>& s = display->state_;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->start = s->io.now();
    s->lastDrawing = s->start;
    s->drawIfDue(s->start, true, false, s);
  }
  if (s->spinner && s->io.backgroundRedraw) {
    s->io.writer->repeat(kSpinnerStep, [s] {
      std::lock_guard<std::mutex> guard(s->lock);
      if (s->dropped || s->finished) return false;
      s->drawIfDue(s->io.now(), false, false, s);
      return !s->finished;
    });
  }
  return display;
}

ProgressDisplay::~ProgressDisplay() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->dropped = true;
}

Error ProgressDisplay::write(std::string_view block) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.total == 0) return Error("max must be greater than 0");
  const auto n = static_cast<std::int64_t>(block.size());
  if (s.spinner || s.count < s.total) s.count += n;
  const Clock::time_point now = s.io.now();
  s.takeRateSample(n, now);
  if (!s.spinner) {
    s.updatePercent();
    if (s.count > s.total) return Error("current number exceeds max");
  }
  s.drawIfDue(now, false, true, state_);
  std::lock_guard<std::mutex> failureGuard(s.failureLock);
  return std::exchange(s.drawingFailure, Error());
}

void ProgressDisplay::finish() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.finished) return;
  if (s.spinner) {
    s.finishCalled = true;
  } else {
    s.count = s.total;
    s.updatePercent();
  }
  s.drawIfDue(s.io.now(), false, false, state_);
}

bool ProgressDisplay::finished() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->finished;
}

bool ProgressDisplay::redrawInBackground() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.finished) return false;
  s.drawIfDue(s.io.now(), false, false, state_);
  return !s.finished;
}
