#pragma once

#include <string_view>

namespace vellix {

// A line for standard error when Ctrl-C (SIGINT) ends the process: what the run keeps.
// The process still ends by the signal, as it always does; the line is written first,
// from the handler, so it is set beforehand and changed as the run goes on.

// Sets the line (longer ones are cut to a few hundred bytes), and the first time
// installs the handler, unless the process ignores SIGINT. Not for use from a handler.
void setInterruptNote(std::string_view line);
// No line any more: Ctrl-C ends the process without a word.
void clearInterruptNote();

}  // namespace vellix
