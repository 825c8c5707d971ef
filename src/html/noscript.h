#pragma once

#include <gumbo.h>

#include <chrono>
#include <string>

#include "html/gumboarena.h"

namespace vellix {

struct NoscriptParse {
  GumboOutput* output = nullptr;  // nullptr: abandoned, see tooManyRounds and the arena
  bool tooManyRounds = false;     // no page a browser shows needs this many parses
};

// Parses `source` into `arena` as a browser does, with scripting on: the content of a
// noscript element is text up to its end tag, while gumbo (scripting off) parses it as
// markup. That text is removed from `source`, which the tree then points into; a few
// parses settle which "<noscript" tags are elements. Bounded like one parse by
// `cpuDeadline` (threadCpuTime) and the arena's memory bound, over all parses together.
NoscriptParse parseWithNoscriptText(GumboArena& arena, std::string& source,
                                    std::chrono::nanoseconds cpuDeadline);

}  // namespace vellix
