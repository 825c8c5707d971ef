/*
 * Builds four loggers, each with its own prefix, writer and mutex. print() outputs nothing, and
 * both writer factories return null, so a caller must not dereference what they give.
 */
#include "vellix/logger.h"

namespace vellix {
LineLogger::LineLogger(std::string prefix, std::shared_ptr<Writer> out)
    : prefix_(std::move(prefix)), out_(std::move(out)), lock_(std::make_shared<std::mutex>()) {}
void LineLogger::print(std::string_view) const {}
Logger initLogger(std::shared_ptr<Writer> t, std::shared_ptr<Writer> i, std::shared_ptr<Writer> w,
                  std::shared_ptr<Writer> e) {
  return Logger{LineLogger("TRACE: ", t), LineLogger("INFO: ", i), LineLogger("WARNING: ", w),
                LineLogger("ERROR: ", e)};
}
std::shared_ptr<Writer> fdWriter(int) {
  return nullptr;
}
std::shared_ptr<Writer> discardWriter() {
  return nullptr;
}
}  // namespace vellix
