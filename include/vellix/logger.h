#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellix {

// Where a log channel writes. One call to write() is one write to the stream,
// so a line never mixes with another writer's line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Writes to a file descriptor, unbuffered, retrying short writes.
std::shared_ptr<Writer> fdWriter(int fd);
// Drops everything.
std::shared_ptr<Writer> discardWriter();

// One channel: "<prefix>YYYY/MM/DD hh:mm:ss <message>\n" in the local zone.
class LineLogger {
 public:
  LineLogger(std::string prefix, std::shared_ptr<Writer> out);
  // Adds the line feed only when the message lacks one; safe for concurrent use.
  void print(std::string_view message) const;

 private:
  std::string prefix_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<std::mutex> lock_;
};

struct Logger {
  LineLogger Trace;
  LineLogger Info;
  LineLogger Warning;
  LineLogger Error;
};

Logger initLogger(std::shared_ptr<Writer> traceHandle, std::shared_ptr<Writer> infoHandle,
                  std::shared_ptr<Writer> warningHandle, std::shared_ptr<Writer> errorHandle);

}  // namespace vellix
