/*
 * Checks the layout of log lines and the descriptor writer beneath them, first through an
 * in-memory writer and then through real pipes. Captured lines are cut at fixed offsets: prefix,
 * 19-character stamp, one space, message. The pipe tests cover what memory cannot show: whole
 * lines from several threads, immediate delivery and completion of short writes. Where a thread
 * drains the pipe, the write end must be closed before the join, because that thread reads until
 * end of file.
 */
#include "vellix/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records each write() call separately, so one line == one call can be checked.
class CaptureWriter : public vellix::Writer {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard<std::mutex> g(m_);
    // The view is copied into a string of its own, so the record outlives the caller's buffer.
    writes.emplace_back(bytes);
  }
  std::vector<std::string> writes;

 private:
  std::mutex m_;
};

// Sets TZ for the scope of a test and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An empty old_ stands for a variable that was not set, so it is removed rather than set to an
    // empty string.
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

std::string stampOf(const std::string& line, std::size_t prefixLen) {
  // 19 is the stamp without its trailing space: 10 for the date, 1 for the gap, 8 for the time.
  return line.substr(prefixLen, 19);
}

TEST(Logger, ChannelsPrefixesAndLayout) {
  auto t = std::make_shared<CaptureWriter>();
  auto i = std::make_shared<CaptureWriter>();
  auto w = std::make_shared<CaptureWriter>();
  auto e = std::make_shared<CaptureWriter>();
  const vellix::Logger log = vellix::initLogger(t, i, w, e);
  log.Trace.print("t msg");
  log.Info.print("finding pages...");
  log.Warning.print("w msg");
  log.Error.print("SIZE must be one of: small, medium, large, max");

  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // These strings are regex patterns, hence the escaped dots. The raw pointers stay valid because
  // the shared pointers above live to the end of the test.
  const std::vector<std::pair<CaptureWriter*, std::string>> want = {
      {t.get(), "TRACE: " + stamp + "t msg\n"},
      {i.get(), "INFO: " + stamp + "finding pages\\.\\.\\.\n"},
      {w.get(), "WARNING: " + stamp + "w msg\n"},
      {e.get(), "ERROR: " + stamp + "SIZE must be one of: small, medium, large, max\n"},
  };
  for (const auto& [writer, pattern] : want) {
    ASSERT_EQ(writer->writes.size(), 1u) << pattern;
    EXPECT_TRUE(std::regex_match(writer->writes[0], std::regex(pattern))) << writer->writes[0];
  }
}

TEST(Logger, LineFeedOnlyWhenMissing) {
  // Each pair is a message and what must follow the stamp. Only the last character decides: "a\nb"
  // still gains a line feed, while "a\n\n" keeps both of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "a\n"}, {"a\n", "a\n"},     {"", "\n"},
      {"\n", "\n"}, {"a\nb", "a\nb\n"}, {"a\n\n", "a\n\n"},
  };
  auto out = std::make_shared<CaptureWriter>();
  const vellix::LineLogger log("P: ", out);
  for (const auto& [msg, tail] : cases) log.print(msg);
  ASSERT_EQ(out->writes.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string& line = out->writes[k];
    // 3 for "P: " and 20 for the stamp with its space. A shorter line would make the substr calls
    // below throw.
    ASSERT_GE(line.size(), 3u + 20u);
    EXPECT_EQ(line.substr(0, 3), "P: ");
    EXPECT_EQ(line.substr(3 + 20), cases[k].second) << "message " << k;
  }
}

TEST(Logger, StampIsCurrentLocalTimeInTheZoneTzNames) {
  auto out = std::make_shared<CaptureWriter>();
  const vellix::LineLogger log("", out);
  auto format = [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // Zones without any tz database files: UTC, five and a half hours east, ten west.
  std::vector<std::string> hours;
  // POSIX offsets count westward, so XYZ-5:30 is ahead of UTC and ABC10 is behind it.
  for (const char* tz : {"UTC0", "XYZ-5:30", "ABC10"}) {
    ScopedTz scoped(tz);
    // The clock may tick during print, so a stamp matching any second from before to after is
    // accepted.
    const std::time_t before = std::time(nullptr);
    log.print("x");
    const std::time_t after = std::time(nullptr);
    const std::string got = stampOf(out->writes.back(), 0);
    bool match = false;
    for (std::time_t s = before; s <= after; ++s) match = match || got == format(s);
    EXPECT_TRUE(match) << tz << ": " << got << " not in [" << format(before) << ", "
                       << format(after) << "]";
    hours.push_back(got.substr(11, 2));
  }
  // The loop alone would pass if TZ had no effect, as both sides would then agree. At 12:00 UTC
  // the other zones show 17 and 02, and no time of day makes either hour equal to the UTC one.
  EXPECT_NE(hours[0], hours[1]);
  EXPECT_NE(hours[0], hours[2]);
}

// Reads a pipe to its end on a thread of its own, so writers never block for long.
class PipeDrain {
 public:
  PipeDrain() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    readFd_ = fds[0];
    writeFd = fds[1];
    // Started in the constructor body, when all members exist, including data, which is declared
    // after the thread.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(readFd_, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    });
  }
  // Call exactly once, after the writers are done. Closing the write end lets read return 0 and
  // the thread end; data needs no lock because it is read after the join.
  std::string finish() {
    ::close(writeFd);
    reader_.join();
    ::close(readFd_);
    return data;
  }
  int writeFd = -1;

 private:
  int readFd_ = -1;
  std::thread reader_;
  std::string data;
};

TEST(Logger, ConcurrentLongLinesNeverInterleave) {
  PipeDrain pipe;
  const vellix::LineLogger log("INFO: ", vellix::fdWriter(pipe.writeFd));
  constexpr int kThreads = 8;
  constexpr int kLines = 60;
  // Each line is 6 + 20 + 20000 + 1 = 20027 bytes, so 480 lines make about 9.6 MB, far more than a
  // pipe normally holds.
  constexpr std::size_t kLen = 20000;  // well above PIPE_BUF, so the kernel may split writes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      const std::string body(kLen, static_cast<char>('a' + t));
      for (int k = 0; k < kLines; ++k) log.print(body);
    });
  for (auto& th : threads) th.join();
  const std::string all = pipe.finish();

  std::map<char, int> perThread;
  std::size_t pos = 0;
  int lines = 0;
  const std::regex head(R"(INFO: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
    // 26 is "INFO: " plus the stamp and its space. Two lines run together would fail here.
    ASSERT_EQ(line.size(), 26 + kLen) << "line " << lines;
    ASSERT_TRUE(std::regex_match(line.substr(0, 26), head)) << line.substr(0, 40);
    const char c = line[26];
    ASSERT_EQ(line.find_first_not_of(c, 26), std::string::npos) << "mixed line " << lines;
    ++perThread[c];
  }
  EXPECT_EQ(lines, kThreads * kLines);
  // Threads that wrote nothing have no entry here, but 480 lines at 60 per letter can only come
  // from 8 letters.
  for (const auto& [c, count] : perThread) EXPECT_EQ(count, kLines) << c;
}

TEST(FdWriter, ReachesTheStreamAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const vellix::LineLogger log("WARNING: ", vellix::fdWriter(fds[1]));
  log.print("one");
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);  // would fail with EAGAIN if held back
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(std::string(buf, static_cast<size_t>(n)),
                               std::regex(R"(WARNING: [0-9/]{10} [0-9:]{8} one\n)")));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FdWriter, CompletesShortWritesOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string payload(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 1000-byte reads or common block
  // sizes, so a lost or repeated block shifts what follows.
  for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(k * 31 % 251);
  std::string got;
  // Small reads with a yield between them keep the pipe near full, so the writer meets short
  // counts and refusals.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::yield();
    }
  });
  vellix::fdWriter(fds[1])->write(payload);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), payload.size());
  // Compared as a bool so that a failure does not print a megabyte of bytes.
  EXPECT_TRUE(got == payload);
}

}  // namespace
