#include "syserror.h"

#include <cctype>
#include <cstring>

namespace vellix {

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The C library capitalises its messages; error texts here are lower case.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // A capital second letter marks an abbreviation, which stays as it is.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(errnum);
  return Error(std::move(m));
}

}  // namespace vellix
