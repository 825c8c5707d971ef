#include "vellix/logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/syserror.h"

namespace vellix {

namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  // A write error drops the rest of the line: there is nowhere left to report it.
  void write(std::string_view bytes) override {
    (void)writeAll(fd_, bytes.data(), bytes.size());
  }

 private:
  int fd_;
};

class DiscardWriter final : public Writer {
 public:
  void write(std::string_view) override {}
};

// "YYYY/MM/DD hh:mm:ss " in the zone TZ names now; tzset() picks up a changed TZ,
// which localtime_r alone need not do.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  ::tzset();
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return "0000/00/00 00:00:00 ";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::shared_ptr<Writer> fdWriter(int fd) {
  return std::make_shared<FdWriter>(fd);
}

std::shared_ptr<Writer> discardWriter() {
  return std::make_shared<DiscardWriter>();
}

LineLogger::LineLogger(std::string prefix, std::shared_ptr<Writer> out)
    : prefix_(std::move(prefix)),
      out_(out ? std::move(out) : discardWriter()),
      lock_(std::make_shared<std::mutex>()) {}

void LineLogger::print(std::string_view message) const {
  std::lock_guard<std::mutex> guard(*lock_);
  std::string line = prefix_;
  line += timestamp();
  line += message;
  if (line.back() != '\n') line += '\n';
  out_->write(line);
}

Logger initLogger(std::shared_ptr<Writer> traceHandle, std::shared_ptr<Writer> infoHandle,
                  std::shared_ptr<Writer> warningHandle, std::shared_ptr<Writer> errorHandle) {
  return Logger{LineLogger("TRACE: ", std::move(traceHandle)),
                LineLogger("INFO: ", std::move(infoHandle)),
                LineLogger("WARNING: ", std::move(warningHandle)),
                LineLogger("ERROR: ", std::move(errorHandle))};
}

}  // namespace vellix
