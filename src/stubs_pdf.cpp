/*
 * Answers every ImgsToPdf call with a "not implemented" error.
 */
#include "vellix/pdf.h"

namespace vellix {
Error ImgsToPdf(const std::string&, const std::string&) {
  return Error("not implemented");
}
}  // namespace vellix
