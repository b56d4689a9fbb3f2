// libFuzzer target for the progress display and its unit rule, driven like
// the unit tests drive it: a fake clock that moves only when the input says
// so, a console width the input picks before every step (from 1 to 65535
// columns, as a console can have), and writes that the input may make fail.
// Built by the LAUNCHER_FUZZ option of the top CMakeLists.txt; scripts/fuzz
// builds and runs it.
//
// It stops when
//  - a byte amount's text is not the amount in the largest unit that keeps it
//    at 1 or more (value " 0" to " 9" in B below 10, one decimal below 10 in a
//    larger unit, a whole number otherwise, at most 1000), within its rounding;
//    or a duration's text is not the whole seconds as h, m and s;
//  - the display writes anything but a drawing, a clearing of the widest line
//    drawn so far, or the line feed after its final line, or anything after
//    that line feed;
//  - a bar line does not show the count and total it has, shows a percent
//    above 100 or lower than the one before, fills a share of the bar other
//    than its percent, or does not end one column short of the console's
//    right edge when it has its times and the console leaves room for a bar;
//  - a drawing other than the first and the final one follows the one before
//    within 65 ms, a write that reaches the total does not draw the final
//    line at once, finish does not end the display, or an error comes back
//    other than the documented ones (a refused drawing of a write reported
//    by the next write);
// and for crashes, leaks and undefined behaviour.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "console/console_writer.hpp"
#include "console/progress.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB", " EB"};
const char* const kFrames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                               "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
const std::string_view kCell = "\u2588";
const std::string kFailure = "write stderr: Input/output error";

// Console columns as the display counts them: code points, carriage returns
// taking none.
std::size_t columnsOf(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool starts(std::string_view text, std::string_view prefix, std::size_t& pos) {
  if (text.substr(pos, prefix.size()) != prefix) return false;
  pos += prefix.size();
  return true;
}

// The unit rule for an exact amount: the shown value times the unit is the
// amount, cut to what the text can show.
void checkUnitText(const UnitText& text, long double amount) {
  int e = -1;
  for (int i = 0; i < 7; ++i) {
    if (text.unit == kUnits[i]) e = i;
  }
  CHECK(e >= 0);
  long double scale = 1;
  for (int i = 0; i < e; ++i) scale *= 1000;
  if (amount < 0) amount = 0;
  const std::string& v = text.value;
  if (e == 0 && amount < 10) {
    // Right-aligned in two columns; a rate of 9.5 or more rounds to 10.
    CHECK(v == " 0" || v == " 1" || v == " 2" || v == " 3" || v == " 4" || v == " 5" || v == " 6" ||
          v == " 7" || v == " 8" || v == " 9" || v == "10");
    CHECK(std::fabs(std::stold(v) - amount) <= 0.5L);
    return;
  }
  // The unit is the largest one that keeps the amount at 1 or more.
  CHECK(amount >= scale * (e == 0 ? 10 : 1) * (1 - 1e-12L));
  if (e < 6) CHECK(amount < scale * 1000 * (1 + 1e-12L));
  long double shown = 0;
  const std::size_t dot = v.find('.');
  if (dot == std::string::npos) {
    CHECK(!v.empty() && v.size() <= 4 && v[0] != '0' && v.find_first_not_of("0123456789") == std::string::npos);
    shown = std::stold(v);
    CHECK(shown >= 10 && shown <= 1000);
    // A whole number: rounded from the amount cut to tenths.
    CHECK(std::fabs(shown - amount / scale) <= 0.55L + 1e-9L * amount / scale);
  } else {
    CHECK(dot == 1 && v.size() == 3 && v[0] >= '1' && v[0] <= '9' && v[2] >= '0' && v[2] <= '9');
    shown = std::stold(v);
    CHECK(std::fabs(shown - amount / scale) <= 0.05L + 1e-9L * amount / scale);
  }
}

void checkDuration(std::int64_t seconds) {
  const std::string text = durationText(seconds);
  std::int64_t total = 0;
  std::size_t pos = 0;
  char last = 0;
  for (const char unit : {'h', 'm', 's'}) {
    const std::size_t end = text.find(unit, pos);
    if (end == std::string::npos) {
      CHECK(unit != 's' && last == 0);
      continue;
    }
    std::int64_t part = -1;
    const auto [ptr, error] = std::from_chars(text.data() + pos, text.data() + end, part);
    CHECK(error == std::errc() && ptr == text.data() + end && part >= 0);
    if (last != 0) CHECK(part < 60);
    total = total * 60 + part;
    pos = end + 1;
    last = unit;
  }
  CHECK(pos == text.size());
  CHECK(total == std::max<std::int64_t>(seconds, 0));
}

struct Console;

// One writer thread serves every input (a thread per input would cost more
// than most inputs do); it writes to the console of the input being run.
Console* current = nullptr;
ConsoleWriter& writer();

struct Console {
  Clock::time_point now = Clock::time_point{} + 1000h;
  int width = 80;
  bool failing = false;
  std::vector<std::string> writes;
  std::vector<Clock::time_point> times;
  std::vector<int> widths;

  // The display draws on the writer's thread; the fuzzer changes the clock,
  // the width and the failing writes only once it has written everything.
  Console() { current = this; }
  ~Console() {
    writer().flush();
    current = nullptr;
  }

  Error write(std::string_view bytes) {
    writes.emplace_back(bytes);
    times.push_back(now);
    widths.push_back(width);
    return failing ? Error(kFailure) : Error();
  }

  ProgressIo io() {
    ProgressIo io;
    io.now = [this] { return now; };
    io.consoleWidth = [this] { return width; };
    io.writer = &writer();
    io.backgroundRedraw = false;
    return io;
  }
};

ConsoleWriter& writer() {
  static ConsoleWriter shared([](std::string_view bytes) { return current->write(bytes); });
  return shared;
}

// What the fuzzer knows of the display, and the checks of each new write.
struct Model {
  bool spinner = false;
  std::int64_t total = 0;
  std::string description;
  std::int64_t count = 0;
  std::int64_t lastPercent = 0;
  std::size_t widest = 0;
  std::size_t checked = 0;  // writes already looked at
  bool lineFed = false;
  // A drawing of a write was refused, and the refusal is still to be
  // reported: for certain, or perhaps (when it may have come back already).
  bool failureToReport = false;
  bool failureMayBeReported = false;
  std::optional<Clock::time_point> lastDrawing;

  // The amounts in "(done[ unit]/total unit[, rate unit/s])".
  void checkDetails(std::string_view line, std::size_t& pos) const {
    CHECK(starts(line, "(", pos));
    const UnitText done = unitText(count);
    CHECK(starts(line, done.value, pos));
    if (spinner) {
      CHECK(starts(line, done.unit, pos));
    } else {
      const UnitText all = unitText(total);
      if (done.unit != all.unit) CHECK(starts(line, done.unit, pos));
      CHECK(starts(line, "/" + all.value + all.unit, pos));
    }
    if (starts(line, ", ", pos)) {
      const std::size_t end = line.find("/s)", pos);
      CHECK(end != std::string_view::npos);
      const std::string_view rate = line.substr(pos, end - pos);
      const std::size_t blank = rate.rfind(' ');
      CHECK(blank != std::string_view::npos);
      const std::string_view unit = rate.substr(blank);
      CHECK(std::find(std::begin(kUnits), std::end(kUnits), unit) != std::end(kUnits));
      pos = end + 2;
    }
    CHECK(starts(line, ")", pos));
  }

  void checkBar(std::string_view line, int width, bool final) {
    std::size_t pos = 1;
    CHECK(starts(line, description, pos));
    std::int64_t percent = -1;
    const std::string_view field = line.substr(pos, 4);
    const std::size_t digits = field.find_first_not_of(' ');
    CHECK(digits != std::string_view::npos);
    const auto [end, error] = std::from_chars(field.data() + digits, field.data() + field.size(), percent);
    CHECK(error == std::errc() && end == field.data() + field.size());
    CHECK(percent >= lastPercent && percent <= 100);
    if (total > 0) CHECK(percent == (count >= total ? 100 : count * 100 / total));
    lastPercent = percent;
    pos += 4;
    CHECK(starts(line, "% |", pos));
    std::int64_t filled = 0;
    while (starts(line, kCell, pos)) ++filled;
    std::int64_t empty = 0;
    while (starts(line, " ", pos)) ++empty;
    CHECK(starts(line, "| ", pos));
    const std::int64_t bar = filled + empty;
    CHECK(filled == percent * bar / 100);
    checkDetails(line, pos);
    const bool times = pos < line.size();
    CHECK(times == (percent < 100));
    if (times) {
      CHECK(starts(line, " [", pos));
      const std::size_t colon = line.find(':', pos);
      CHECK(colon != std::string_view::npos && line.back() == ']');
      pos = line.size();
    }
    // The bar fills what the rest leaves, so a line with times ends one column
    // short of the right edge; without room there is no bar at all.
    const auto columns = static_cast<std::int64_t>(columnsOf(line));
    if (times && bar > 0) CHECK(columns == width - 1);
    if (times && bar == 0) CHECK(columns >= width - 1);
    if (!times && !final) CHECK(false);
  }

  void checkSpinner(std::string_view line, Clock::time_point start, Clock::time_point at) const {
    std::size_t pos = 1;
    const auto steps = std::max<std::int64_t>((at - start) / 100ms, 0);
    CHECK(starts(line, kFrames[steps % 10], pos));
    CHECK(starts(line, " ", pos));
    CHECK(starts(line, description, pos));
    CHECK(starts(line, " ", pos));
    checkDetails(line, pos);
    CHECK(starts(line, " [", pos));
    CHECK(line.size() >= pos + 2 && line.substr(line.size() - 2) == "] ");
  }

  // Looks at every write since the last call, once the writer has made
  // them; returns how many drawings (lines) they held.
  int checkNewWrites(Console& console, Clock::time_point start) {
    writer().flush();
    int drawings = 0;
    while (checked < console.writes.size()) {
      const std::string& w = console.writes[checked];
      const Clock::time_point at = console.times[checked];
      const int width = console.widths[checked];
      ++checked;
      CHECK(!lineFed);
      if (w == "\n") {
        // Only right after the final line.
        CHECK(checked >= 2 && console.writes[checked - 2].front() == '\r' &&
              console.writes[checked - 2].back() != '\r');
        lineFed = true;
        continue;
      }
      CHECK(w.size() >= 2 && w.front() == '\r');
      if (w.back() == '\r' && w.find_first_not_of(' ', 1) == w.size() - 1) {
        // A clearing covers the widest line so far, and comes only before a
        // drawing.
        CHECK(widest > 0 && w.size() == widest + 2);
        CHECK(checked < console.writes.size() && console.writes[checked].front() == '\r' &&
              console.writes[checked].back() != '\r');
        continue;
      }
      if (checked >= 2 && widest > 0) {
        // Every drawing after the first comes after a clearing.
        const std::string& before = console.writes[checked - 2];
        CHECK(before.back() == '\r');
      }
      const bool final = checked < console.writes.size() && console.writes[checked] == "\n";
      if (spinner) {
        checkSpinner(w, start, at);
      } else {
        checkBar(w, width, final);
      }
      if (lastDrawing && !final) CHECK(at - *lastDrawing >= 65ms);
      lastDrawing = at;
      if (!final) widest = std::max(widest, columnsOf(w));
      ++drawings;
    }
    return drawings;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  // The unit rule and the durations on their own, over their whole range.
  const auto amount = in.ConsumeIntegral<std::int64_t>();
  checkUnitText(unitText(amount), static_cast<long double>(amount));
  const double rate = in.ConsumeFloatingPointInRange<double>(0, 1e21);
  checkUnitText(unitText(rate), rate);
  checkDuration(in.ConsumeIntegral<std::int64_t>());

  static const std::string block(1 << 20, 'x');
  Console console;
  Model model;
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: model.total = -1; break;
    case 1: model.total = 0; break;
    case 2: model.total = in.ConsumeIntegralInRange<std::int64_t>(1, 4 << 20); break;
    case 3: model.total = in.ConsumeIntegralInRange<std::int64_t>(1, std::numeric_limits<std::int64_t>::max()); break;
    default: model.total = in.ConsumeIntegralInRange<std::int64_t>(1, 1000); break;
  }
  model.spinner = model.total < 0;
  model.description = in.ConsumeRandomLengthString(40);
  const auto pickWidth = [&] {
    // Mostly common widths: a line as wide as the widest console is slow to check.
    return in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange(1, 200)
                                                : in.ConsumeIntegralInRange(1, 65535);
  };
  console.width = pickWidth();

  const Clock::time_point start = console.now;
  auto display = ProgressDisplay::create(model.total, model.description, console.io());
  model.checkNewWrites(console, start);
  CHECK(display->finished() == (model.total == 0));

  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 3);
    if (in.ConsumeBool()) console.now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 200));
    if (in.ConsumeIntegralInRange(0, 7) == 0) console.now += std::chrono::seconds(in.ConsumeIntegralInRange(0, 1 << 24));
    if (in.ConsumeIntegralInRange(0, 3) == 0) console.width = pickWidth();
    console.failing = in.ConsumeIntegralInRange(0, 7) == 0;
    const bool wasFinished = display->finished();
    const std::size_t writesBefore = console.writes.size();

    if (op <= 1) {
      const std::size_t n = op == 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 1000)
                                    : in.ConsumeIntegralInRange<std::size_t>(0, block.size());
      if (model.spinner || model.count < model.total) model.count += static_cast<std::int64_t>(n);
      const Error error = display->write(std::string_view(block.data(), n));
      const int drawings = model.checkNewWrites(console, start);
      if (model.total == 0) {
        CHECK(error && error.message() == "max must be greater than 0" && drawings == 0);
      } else if (!model.spinner && model.count > model.total) {
        CHECK(error && error.message() == "current number exceeds max" && drawings == 0);
      } else {
        // A write to the console that failed comes back once, from the
        // display's write that queued it when the writer's thread answered in
        // time, otherwise from the next one; except for the final line and
        // its line feed. Nothing else fails.
        bool refused = false;
        for (std::size_t i = writesBefore; i < console.writes.size(); ++i) {
          const std::string& w = console.writes[i];
          const bool finalLine = i + 1 < console.writes.size() && console.writes[i + 1] == "\n";
          if (w != "\n" && !finalLine && console.failing) refused = true;
        }
        const bool earlier = model.failureToReport || model.failureMayBeReported;
        if (model.failureToReport) CHECK(error);
        CHECK(!error || earlier || refused);
        if (error) CHECK(error.message() == kFailure);
        // Whether this write's refusal is still to come: for certain when
        // nothing was reported; perhaps when an earlier one was.
        model.failureToReport = refused && !error;
        model.failureMayBeReported = refused && error && earlier;
      }
      if (!model.spinner && model.total > 0 && model.count == model.total) CHECK(display->finished());
    } else if (op == 2) {
      display->finish();
      if (!model.spinner) model.count = model.total;
      model.checkNewWrites(console, start);
      CHECK(display->finished());
    } else if (model.spinner) {
      // The background redraw's tick, which only spinner mode has.
      const bool going = display->redrawInBackground();
      model.checkNewWrites(console, start);
      CHECK(going == !display->finished());
    }
    if (wasFinished) CHECK(console.writes.size() == writesBefore);
    CHECK(display->finished() == model.lineFed);
  }
  return 0;
}
