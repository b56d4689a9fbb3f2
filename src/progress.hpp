#pragma once

// The byte-count progress display on standard error: a bar when the total is
// known, a spinner when it is not.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

// Where a display gets its time and console width and where its drawings go.
// The program uses the real ones; tests drive a display with fakes.
struct ProgressIo {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> consoleWidth;  // 80 when it cannot be read
  std::function<Error(std::string_view)> write;
  // Spinner mode redraws on a thread of its own every 100 ms unless this is
  // false; tests turn it off and call redrawInBackground themselves.
  bool backgroundRedraw = true;
};

// steady_clock, the console width of standard output, standard error.
ProgressIo realProgressIo();

// A byte amount (or rate) in decimal units: value " 9", unit " B"; value
// "2.8", unit " MB"; value "1000", unit " kB".
struct UnitText {
  std::string value;
  std::string unit;
};
UnitText unitText(std::int64_t bytes);
UnitText unitText(double bytes);

// Whole seconds as 0s, 45s, 1m5s, 2h0m3s.
std::string durationText(std::int64_t seconds);

class ProgressDisplay {
 public:
  // total is a byte count of 0 or more (bar mode), or -1 (spinner mode). The
  // display is drawn at once.
  static std::unique_ptr<ProgressDisplay> create(std::int64_t total, std::string description,
                                                 ProgressIo io = realProgressIo());
  // Stops and joins the background redraw; the console is left as it is.
  ~ProgressDisplay();

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Counts the block's length and redraws. The returned error is empty on
  // success; the whole block is always taken.
  Error write(std::string_view block);
  // Draws the final state and ends the line.
  void finish();
  bool finished() const;

  // One tick of the spinner's background redraw. False once the display is
  // finished: from then on the redraw has stopped for good.
  bool redrawInBackground();

 private:
  ProgressDisplay(std::int64_t total, std::string description, ProgressIo io);
  void startBackgroundRedraw();
  struct State;
  std::unique_ptr<State> state_;
};
