#pragma once
// A program whose terminal hung up while it held a message it could not save stays running, its
// engine holding the mail folder, until the server takes the message. It says so by holding a
// record lock on a file in the data directory until it quits or someone at the window keeps
// writing: a new start that finds the folder held can then tell the user why, and the lock goes
// with the process however it ends, so it never outlives the wait.
#include <optional>
#include <string>

#include "base/error_text.hpp"

namespace velmora::desktop {

inline constexpr const char* kSavingBeforeQuitName = "saving-before-quit.lock";

// Takes the lock on the file in `dataDir` (a private directory that exists).
Done markSavingBeforeQuit(const std::string& dataDir);
// Gives the lock up again: someone at the window chose to keep writing, so the program no longer
// quits once the message is saved and a new start must not be told that it will.
void unmarkSavingBeforeQuit();
// Whether another process holds that lock now.
bool earlierProgramSavingBeforeQuit(const std::string& dataDir);

}  // namespace velmora::desktop
