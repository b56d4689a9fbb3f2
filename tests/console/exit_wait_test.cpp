// When the end of a run waits for Enter: only where the window would close
// with the launcher and take its lines along.

#include <gtest/gtest.h>

#include "console/exit_wait.hpp"

namespace {

TEST(ExitWait, WaitsOnlyInAWindowOfItsOwnThatWouldCloseWithIt) {
  struct Case {
    const char* what;
    platform::ConsoleFacts facts;
    bool handedOver;
    bool waits;
  };
  // windowClosesWithLastProcess, processesOnConsole, inputIsConsole, errorIsConsole
  const Case cases[] = {
      {"double-clicked: the launcher alone in its window", {true, 1, true, true}, false, true},
      {"double-clicked, the client started", {true, 1, true, true}, true, false},
      {"started from cmd or a terminal: the window is shared", {true, 2, true, true}, false, false},
      {"shared by many", {true, 7, true, true}, false, false},
      {"no console, or its process list unreadable", {true, 0, true, true}, false, false},
      {"input is a file or a pipe", {true, 1, false, true}, false, false},
      {"the lines go to a file, not to the window", {true, 1, true, false}, false, false},
      {"a terminal outlives the launcher (POSIX)", {false, 1, true, true}, false, false},
      {"POSIX, nothing known", {}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldWaitForEnter(c.facts, c.handedOver), c.waits) << c.what;
  }
}

}  // namespace
