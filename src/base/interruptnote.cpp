#include "base/interruptnote.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vellix {

namespace {

// Two buffers: the one the handler may read stays untouched while the other is
// written, then `shown` turns to it. A line is set by one thread at a time.
constexpr std::size_t kMaxNote = 512;
char notes[2][kMaxNote];
std::size_t lengths[2];
std::atomic<int> shown{-1};  // -1: no line
bool installed = false;
struct sigaction previous {};

extern "C" void writeNoteAndReraise(int sig) {
  const int saved = errno;
  const int i = shown.load();
  if (i >= 0) {
    // A short write to a terminal is not retried: the process is ending.
    ssize_t n = ::write(STDERR_FILENO, notes[i], lengths[i]);
    (void)n;
  }
  ::sigaction(sig, &previous, nullptr);
  // Blocked while the handler runs: taken again, with the action from before (by
  // default, ending the process), as soon as it returns.
  ::raise(sig);
  errno = saved;
}

void install() {
  struct sigaction sa {};
  sa.sa_handler = writeNoteAndReraise;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, nullptr, &previous) != 0) return;
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return;
  installed = ::sigaction(SIGINT, &sa, nullptr) == 0;
}

}  // namespace

void setInterruptNote(std::string_view line) {
  if (!installed) install();
  const int next = shown.load() == 0 ? 1 : 0;
  const std::size_t n = std::min(line.size(), kMaxNote);
  std::memcpy(notes[next], line.data(), n);
  lengths[next] = n;
  shown.store(next);
}

void clearInterruptNote() {
  shown.store(-1);
}

}  // namespace vellix
