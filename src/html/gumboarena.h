#pragma once

#include <gumbo.h>
#include <setjmp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellix {

// Processor time used so far by the calling thread: what a parse's time bound counts,
// so that a busy machine does not make a page fail.
std::chrono::nanoseconds threadCpuTime();

// Every allocation of one parse, so that the whole tree can be released without
// walking it: gumbo's own teardown recurses once per nesting level and overflows the
// stack on deeply nested pages. The arena also bounds what a hostile page may cost:
// gumbo's tree builder scans the stack of open elements on most tags, so parsing time
// grows with the square of the nesting depth, and a page can ask for far more memory
// than its size suggests. When a bound is crossed, or gumbo fails one of its own
// assertions, the parse is abandoned by a jump back to `parse`; gumbo keeps no state
// outside the memory it got from here, so freeing it all cleans up completely.
class GumboArena {
 public:
  enum class Failure { kNone, kTooLarge, kTooSlow, kOutOfMemory, kParserFault };

  explicit GumboArena(std::size_t maxBytes);
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena();

  // Parses `data` into a tree held by the arena, until `releaseAll`. Abandons the parse
  // when the arena would hold more than maxBytes, when the thread's processor time
  // (threadCpuTime) passes `cpuDeadline`, or on a parser assertion; then returns
  // nullptr and `failure()` says why. One parse at a time per arena.
  GumboOutput* parse(const char* data, std::size_t size, std::chrono::nanoseconds cpuDeadline);

  // Frees every block at once, the tree included.
  void releaseAll();

  Failure failure() const { return failure_; }

  // Abandons the parse running on the calling thread, if any, as a parser fault; for
  // the C library's assertion hook. Returns only when no parse runs on this thread.
  static void abandonParseOnThisThread();

 private:
  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
  };
  struct alignas(std::max_align_t) Big {
    Big* prev;
    Big* next;
    std::size_t bytes;  // as asked for
    std::size_t size;   // the block's size word: always above the small blocks' sizes
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  static void* allocate(void* self, std::size_t size);
  static void deallocate(void* self, void* ptr);
  void* allocate(std::size_t size);
  void* allocateBig(std::size_t size);
  void newChunk();
  void deallocate(void* ptr);
  [[noreturn]] void fail(Failure f);

  static constexpr std::size_t kStep = 16;
  // The largest block carved from chunks, size word included. Above it malloc's own
  // cost per block (a size word, rounding to 16 bytes: what a chunk's block pays too)
  // is a couple of per cent of the block at most, so a chunk gains nothing there.
  static constexpr std::size_t kSmallLimit = 1024;
  // 64 of the largest small blocks: the end of a chunk that the next block does not fit
  // is at most 1/64 of it, and one malloc serves many of gumbo's blocks. Below
  // glibc's mmap threshold (128 KiB), so chunks come from the heap, not a mapping each.
  static constexpr std::size_t kChunkBytes = 64 * kSmallLimit;
  // kSmallLimit, or 0 where every block is malloc's (gumboarena.cpp).
  static const std::size_t kSmallMax;

  Big big_{};  // the list's head
  Chunk* chunks_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  FreeBlock* free_[kSmallLimit / kStep + 1] = {};
  std::size_t maxBytes_;
  std::size_t liveBytes_ = 0;
  std::chrono::nanoseconds cpuDeadline_{};
  std::uint64_t calls_ = 0;
  Failure failure_ = Failure::kNone;
  sigjmp_buf abortPoint_{};
};

}  // namespace vellix
