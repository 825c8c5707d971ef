#pragma once

#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// The book ID in the form the site's addresses use ("bbb/0003"), from what a user
// types or pastes: the ID itself, with blanks and slashes around it dropped, or the
// https address of a page of the book on the library's own host (`baseUrl`), whose
// last two non-empty path parts are the ID. Anything else is an error that says what
// an ID looks like.
Result<std::string> normalizeBookId(std::string_view given, std::string_view baseUrl);

}  // namespace vellix
