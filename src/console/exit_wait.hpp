#pragma once

// A console window that the launcher has to itself (a double-clicked
// launcher.exe) closes the moment the launcher exits, and takes the lines that
// say what happened with it. So a run that ends without handing over to
// another process asks for Enter before it exits, when the player can see the
// question and answer it.

#include <string_view>

#include "platform/platform.hpp"

// The question, on a line of its own.
inline constexpr std::string_view enterPrompt = "Press Enter to close this window.\n";

// Says that the run has handed the player over to another process (the game
// client, or the launcher started again with elevated rights): its window
// may close at exit.
void markHandedOver();

// Whether the end of the run waits for Enter: only on a console window that
// closes with its last process, that the launcher alone is attached to, that
// shows the launcher's lines, and whose keys the launcher can read; never
// after a hand-over.
bool shouldWaitForEnter(const platform::ConsoleFacts& facts, bool handedOver);

// The end of a run (main's end, the fatal path): writes what is queued for
// the console and, when shouldWaitForEnter says so, asks for Enter and waits
// for it.
void waitForEnterBeforeExit();
