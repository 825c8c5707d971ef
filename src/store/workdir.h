#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// A run's working directory and its page files. Made and recognised in one place, so
// that what the journal believes is exactly what a run makes.

// Creates a fresh "vellix" + nine random digits directory under TMPDIR (or /tmp),
// private to the user.
Result<std::string> makeWorkDir();

// Removes the working directory `dir` with the files in it, once its pages are bound.
// Symbolic links and hard links are removed, never followed: a resumed page linked in
// from an earlier run's directory stays there. A directory of another user is refused.
// The first failure is returned and the rest is left as it is.
Error removeWorkDir(const std::string& dir);

// True for a working directory's own name: "vellix" and nine digits.
bool isWorkDirName(std::string_view name);

// The page file of the page at `index` (from 0): at least six digits, so that name
// order is page order for any book of fewer than a million pages.
std::string pageFileName(std::size_t index);

// True when `path`, in clean form, is the page file of `index` directly inside a
// working directory of `tempRoot`.
bool isWorkDirPage(const std::string& path, std::size_t index, const std::string& tempRoot);

}  // namespace vellix
