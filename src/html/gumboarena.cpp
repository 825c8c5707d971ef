#include "html/gumboarena.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/platform.h"

#if VELLIX_GLIBC
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VELLIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLIX_ASAN 1
#endif
#endif
#ifndef VELLIX_ASAN
#define VELLIX_ASAN 0
#endif
// Under AddressSanitizer every block is malloc's, so that it can check gumbo's
// accesses; with VELLIX_ASAN_ARENA the arena keeps its own blocks and marks for it
// instead what gumbo may not touch: free blocks, size words, unused chunk space.
#if VELLIX_ASAN && defined(VELLIX_ASAN_ARENA)
#define VELLIX_ARENA_POISON 1
#include <sanitizer/asan_interface.h>
#else
#define VELLIX_ARENA_POISON 0
#endif

namespace vellix {

namespace {

constexpr std::size_t kWord = sizeof(std::size_t);

// A tree this large (a long book's thumbnails page) is worth handing back to the
// system at once: left in the heap's free lists, its pages would count towards the
// run's peak memory for the rest of the run, on top of the downloads'.
constexpr std::size_t kLargeTree = std::size_t{1} << 20;

void returnFreedMemory() {
#if VELLIX_GLIBC
  malloc_trim(0);
#endif
}

void poison(const void* p, std::size_t n) {
#if VELLIX_ARENA_POISON
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

void unpoison(const void* p, std::size_t n) {
#if VELLIX_ARENA_POISON
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

// A block handed back that is free already: gumbo's fault, which AddressSanitizer
// cannot see inside a chunk. Trapped rather than aborted, as an abort inside a parse
// only abandons the parse.
void checkNotFree(const void* payload) {
#if VELLIX_ARENA_POISON
  if (__asan_address_is_poisoned(payload)) {
    std::fputs("gumbo arena: a block freed twice\n", stderr);
    __builtin_trap();
  }
#else
  (void)payload;
#endif
}

std::size_t readSizeWord(const void* payload) {
  const char* word = static_cast<const char*>(payload) - kWord;
  unpoison(word, kWord);
  const std::size_t size = *reinterpret_cast<const std::size_t*>(word);
  poison(word, kWord);
  return size;
}

void writeSizeWord(void* payload, std::size_t size) {
  char* word = static_cast<char*>(payload) - kWord;
  unpoison(word, kWord);
  *reinterpret_cast<std::size_t*>(word) = size;
  poison(word, kWord);
}

// --- The guard against gumbo's assertions ---
//
// Debian and Homebrew build gumbo with its assertions on, and some malformed pages trip
// them: a page from the site would abort the whole run. While a parse runs, a SIGABRT
// handler turns an abort on the parsing thread into the end of that parse. abort()
// raises the signal on the thread that calls it, so another thread's abort, and a
// SIGABRT sent by another process, go where they went before.

thread_local GumboArena* parsingArena = nullptr;  // the parse running on this thread

std::mutex guardMutex;
int guardUsers = 0;               // parses running, on all threads
struct sigaction previousAbort{};  // the disposition to restore when none runs

bool sentByAnotherProcess(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_USER && info->si_pid != 0 &&
         info->si_pid != getpid();
}

void onAbort(int sig, siginfo_t* info, void* context) {
  if (!sentByAnotherProcess(info)) GumboArena::abandonParseOnThisThread();
  // Not a parser's: as though this handler were not there.
  if (previousAbort.sa_flags & SA_SIGINFO) {
    previousAbort.sa_sigaction(sig, info, context);
  } else if (previousAbort.sa_handler == SIG_DFL) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    raise(SIGABRT);  // taken with the default action as this handler returns
  } else if (previousAbort.sa_handler != SIG_IGN) {
    previousAbort.sa_handler(sig);
  }
}

void enterGuard() {
  std::lock_guard<std::mutex> lock(guardMutex);
  if (guardUsers++ > 0) return;
  struct sigaction act{};
  act.sa_sigaction = onAbort;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  sigaction(SIGABRT, &act, &previousAbort);
}

void leaveGuard() {
  std::lock_guard<std::mutex> lock(guardMutex);
  if (--guardUsers == 0) sigaction(SIGABRT, &previousAbort, nullptr);
}

}  // namespace

// Every block is malloc's where AddressSanitizer is to check gumbo's accesses itself.
const std::size_t GumboArena::kSmallMax = VELLIX_ASAN && !VELLIX_ARENA_POISON ? 0 : kSmallLimit;

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

GumboArena::GumboArena(std::size_t maxBytes) : maxBytes_(maxBytes) {
  big_.prev = big_.next = &big_;
}

GumboArena::~GumboArena() { releaseAll(); }

void GumboArena::abandonParseOnThisThread() {
  if (GumboArena* arena = parsingArena) arena->fail(Failure::kParserFault);
}

void GumboArena::fail(Failure f) {
  failure_ = f;
  siglongjmp(abortPoint_, 1);
}

// Kept free of objects with destructors: a bound or an assertion jumps back here.
GumboOutput* GumboArena::parse(const char* data, std::size_t size,
                               std::chrono::nanoseconds cpuDeadline) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboArena::allocate;
  options.deallocator = &GumboArena::deallocate;
  options.userdata = this;
  // Parse errors are of no use here, and recording them costs memory per error.
  options.max_errors = 0;
  cpuDeadline_ = cpuDeadline;
  failure_ = Failure::kNone;
  // The signal mask is saved too: an abort leaves SIGABRT blocked in its handler.
  if (sigsetjmp(abortPoint_, 1) != 0) {
    parsingArena = nullptr;
    leaveGuard();
    return nullptr;
  }
  enterGuard();
  parsingArena = this;
  GumboOutput* output = gumbo_parse_with_options(&options, data, size);
  parsingArena = nullptr;
  leaveGuard();
  return output;
}

void GumboArena::releaseAll() {
  const bool large = liveBytes_ > kLargeTree;
  for (Big* b = big_.next; b != &big_;) {
    unpoison(b, sizeof(Big));
    Big* next = b->next;
    std::free(b);
    b = next;
  }
  big_.prev = big_.next = &big_;
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    unpoison(chunks_, kChunkBytes);
    std::free(chunks_);
    chunks_ = next;
  }
  cursor_ = end_ = nullptr;
  for (auto& list : free_) list = nullptr;
  liveBytes_ = 0;
  if (large) returnFreedMemory();
}

void* GumboArena::allocate(void* self, std::size_t size) {
  return static_cast<GumboArena*>(self)->allocate(size);
}

void GumboArena::deallocate(void* self, void* ptr) {
  static_cast<GumboArena*>(self)->deallocate(ptr);
}

// Gumbo makes tens of allocations per element, most of a few dozen bytes, so a header
// and malloc's own overhead on each would double the tree. Small blocks are carved from
// chunks instead, behind an 8-byte size, in 16-byte steps (payloads stay 16-byte
// aligned), and a freed one waits on the free list of its size for reuse. Large blocks
// get malloc and a list of their own.
void* GumboArena::allocate(std::size_t size) {
  if (size > maxBytes_ || liveBytes_ > maxBytes_ - size || size > SIZE_MAX - sizeof(Big)) {
    fail(Failure::kTooLarge);
  }
  // Reading the clock costs a system call; every few dozen allocations is often
  // enough, as gumbo allocates for every token.
  if ((++calls_ & 63) == 0 && threadCpuTime() > cpuDeadline_) fail(Failure::kTooSlow);
  const std::size_t block = (size + kWord + kStep - 1) / kStep * kStep;
  if (block > kSmallMax) return allocateBig(size);
  // The bound counts what gumbo may use of a block, as it did with malloc.
  liveBytes_ += block - kWord;
  FreeBlock*& list = free_[block / kStep];
  if (list != nullptr) {
    void* payload = list;
    unpoison(payload, sizeof(FreeBlock));
    list = list->next;
    poison(payload, sizeof(FreeBlock));
    unpoison(payload, size > 0 ? size : 1);
    return payload;
  }
  if (static_cast<std::size_t>(end_ - cursor_) < block) newChunk();
  void* payload = cursor_ + kWord;
  cursor_ += block;
  writeSizeWord(payload, block);
  unpoison(payload, size > 0 ? size : 1);
  return payload;
}

void* GumboArena::allocateBig(std::size_t size) {
  auto* b = static_cast<Big*>(std::malloc(sizeof(Big) + size));
  if (b == nullptr) fail(Failure::kOutOfMemory);
  b->bytes = size;
  b->size = size + sizeof(Big);
  b->prev = big_.prev;
  b->next = &big_;
  if (big_.prev != &big_) unpoison(big_.prev, sizeof(Big));
  big_.prev->next = b;
  if (big_.prev != &big_) poison(big_.prev, sizeof(Big));
  big_.prev = b;
  poison(b, sizeof(Big));
  liveBytes_ += size;
  return b + 1;
}

void GumboArena::newChunk() {
  auto* c = static_cast<Chunk*>(std::malloc(kChunkBytes));
  if (c == nullptr) fail(Failure::kOutOfMemory);
  c->next = chunks_;
  chunks_ = c;
  poison(c + 1, kChunkBytes - sizeof(Chunk));
  // The first size word sits just before a 16-byte boundary.
  cursor_ = reinterpret_cast<char*>(c) + sizeof(Chunk) + kStep - kWord;
  end_ = reinterpret_cast<char*>(c) + kChunkBytes;
}

void GumboArena::deallocate(void* ptr) {
  if (ptr == nullptr) return;
  const std::size_t block = readSizeWord(ptr);
  if (block > kSmallMax) {
    Big* b = static_cast<Big*>(ptr) - 1;
    unpoison(b, sizeof(Big));
    liveBytes_ -= b->bytes;
    for (Big* neighbour : {b->prev, b->next}) {
      if (neighbour != &big_) unpoison(neighbour, sizeof(Big));
    }
    b->prev->next = b->next;
    b->next->prev = b->prev;
    for (Big* neighbour : {b->prev, b->next}) {
      if (neighbour != &big_) poison(neighbour, sizeof(Big));
    }
    std::free(b);
    return;
  }
  checkNotFree(ptr);
  liveBytes_ -= block - kWord;
  unpoison(ptr, sizeof(FreeBlock));
  auto* f = static_cast<FreeBlock*>(ptr);
  f->next = free_[block / kStep];
  free_[block / kStep] = f;
  poison(ptr, block - kWord);
}

}  // namespace vellix

#if VELLIX_GLIBC
// Keeps an assertion inside a parse quiet where the C library lets the program supply
// this function (glibc looks it up in the program first): the parse is abandoned
// before anything is printed; every other assertion behaves as glibc's does.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept {
  vellix::GumboArena::abandonParseOnThisThread();
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               file, line, function ? function : "?", assertion);
  std::abort();
}
#endif
