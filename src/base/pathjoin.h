#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vellix {

// Lexical clean-up of a slash-separated path: runs of slashes become one, "."
// elements go, "x/.." pairs go, ".." right after a leading "/" goes, a trailing
// slash goes unless the path is "/", and an empty result is ".". Leading ".."
// of a relative path stay. The file system is never consulted.
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result as cleanPath does.
std::string slashJoin(std::initializer_list<std::string_view> parts);

// Where temporary files and working directories go: TMPDIR, or /tmp when that is
// empty or unset.
std::string tempLocation();

}  // namespace vellix
