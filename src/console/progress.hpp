#pragma once

// The byte-count progress display on standard error: a bar when the total is
// known, a spinner when it is not.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

class ConsoleWriter;

// Where a display gets its time and console width and where its drawings go.
// The program uses the real ones; tests drive a display with fakes.
struct ProgressIo {
  // Read by the threads that write to the display, when they count bytes.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Read by the writer's thread at each drawing; 80 when it cannot be read.
  std::function<int()> consoleWidth;
  // Draws the display in turn with the log lines; the copy's threads only
  // count bytes and never wait on the console.
  ConsoleWriter* writer = nullptr;
  // Spinner mode redraws every 100 ms from the writer's thread unless this
  // is false; tests turn it off and call redrawInBackground themselves.
  bool backgroundRedraw = true;
};

// steady_clock, the console width of standard output, the process's console writer.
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
  // Stops the background redraw; the console is left as it is, and drawings
  // already queued are still made.
  ~ProgressDisplay();

  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Counts the block's length and queues a drawing when one is due. The
  // returned error is empty on success; the whole block is always taken. A
  // drawing that the console refused is reported by the write after it.
  Error write(std::string_view block);
  // Draws the final state and ends the line.
  void finish();
  bool finished() const;

  // One tick of the spinner's background redraw. False once the display is
  // finished: from then on the redraw has stopped for good.
  bool redrawInBackground();

 private:
  ProgressDisplay(std::int64_t total, std::string description, ProgressIo io);
  struct State;
  std::shared_ptr<State> state_;  // shared with the drawings that wait in the writer
};
