/*
 * Hands out a default-constructed Progress, whatever the argument.
 */
#include "vellix/progress.h"

namespace vellix {
std::unique_ptr<Progress> makeTerminalProgress(int) {
  return std::make_unique<Progress>();
}
}  // namespace vellix
