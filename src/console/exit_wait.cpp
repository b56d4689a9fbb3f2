/*
 * Decides at the end of a run whether to ask for Enter and wait, keeping a process-wide flag that
 * markHandedOver sets once.
 */
#include "console/exit_wait.hpp"

#include <atomic>
#include <string>

#include "console/console_writer.hpp"

namespace {

std::atomic<bool> handedOver{false};

}  // namespace

void markHandedOver() { handedOver = true; }

bool shouldWaitForEnter(const platform::ConsoleFacts& facts, bool handedOver) {
  return facts.windowClosesWithLastProcess && facts.processesOnConsole == 1 && facts.inputIsConsole &&
         facts.errorIsConsole && !handedOver;
}

void waitForEnterBeforeExit() {
  ConsoleWriter& console = consoleWriter();
  if (shouldWaitForEnter(platform::consoleFacts(), handedOver)) {
    console.print(std::string(enterPrompt));
    // The flush comes before the blocking read, so the prompt and every earlier line are on the
    // console while the player is asked.
    console.flush();
    platform::waitForEnter();
  } else {
    console.flush();
  }
}
