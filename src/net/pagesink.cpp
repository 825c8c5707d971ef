#include "net/pagesink.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transfer.h"
#include "store/pagearrival.h"
#include "store/pagestore.h"

namespace vellix {
namespace {

// Gathered into larger writes: a write per network read costs a file-system call for
// every few kilobytes (bench/README.md, "The data path": 8590 → about 2300 write calls
// for 200 large pages); 64 KiB is about what one round of the loop reads per transfer.
constexpr std::size_t kPageWriteChunk = 64 * 1024;
// Pieces out at once, for all pages together: 256 KiB, which the worker digests and writes
// in well under a millisecond; the loop is never further ahead, and memory stays as it was.
constexpr int kPiecesOut = 4;

// A page's first bytes are worked on by the loop itself: handing a piece over and waiting
// for it at the page's end costs two thread wake-ups, more than the work on a medium page
// (about 80 KB) is worth. Past it, a large page (about 400 KB) goes to the worker.
constexpr std::uint64_t kInlineBytes = 96 * 1024;

// A refusal (the first bytes) is final; damage (the structure broke) may not be next time.
Abort judgeArrival(const PageArrival& arrival, std::string& cause) {
  cause = arrival.refusal();
  if (!cause.empty()) return Abort::NotImage;
  cause = arrival.damage();
  return cause.empty() ? Abort::None : Abort::Damaged;
}

// Digests and checks the bytes past `fed` and writes them all to the job's page file; the
// first failure becomes the job's verdict, and nothing is done after it.
void workOn(PageJob& job, const char* data, std::size_t len, std::size_t fed) {
  if (job.verdict != Abort::None) return;
  if (job.arrival && fed < len) {
    job.arrival->feed(data + fed, len - fed);
    if ((job.verdict = judgeArrival(*job.arrival, job.cause)) != Abort::None) {
      job.failed.store(true, std::memory_order_release);
      return;
    }
  }
  Error err;
  if (!job.writer) {
    // Opened only once bytes are written, so waiting transfers hold no descriptor.
    Result<std::unique_ptr<PageWriter>> opened = job.store->openForWrite(job.path, job.truncate);
    err = opened.err;
    job.writer = std::move(opened.value);
  }
  if (!err) err = job.writer->write(data, len);
  if (err) {
    job.verdict = Abort::FileFailed;
    job.cause = err.message();
    job.failed.store(true, std::memory_order_release);
  }
}

// One thread for the page bytes of every client of the process, so that a page's digest,
// structure check and write never wait on the network loop, nor the loop on them.
class PageWorker {
 public:
  static PageWorker& get() {
    static PageWorker worker;
    return worker;
  }
  ~PageWorker() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }

  // A buffer for the next piece: one handed back by the worker where there is one.
  std::string buffer() {
    std::lock_guard<std::mutex> g(mu_);
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void submit(PageJob& job, std::string&& bytes, std::size_t fed) {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return out_ < kPiecesOut; });
    ++out_;
    ++job.outstanding;
    queue_.push_back({&job, std::move(bytes), fed});
    lk.unlock();
    work_.notify_one();
  }

  void drain(PageJob& job) {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return job.outstanding == 0; });
  }

 private:
  struct Piece {
    PageJob* job;
    std::string bytes;
    std::size_t fed;  // leading bytes the loop fed to the arrival already
  };

  PageWorker() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      process(piece);
      piece.bytes.clear();
      lk.lock();
      spare_.push_back(std::move(piece.bytes));
      --piece.job->outstanding;
      --out_;
      done_.notify_all();
    }
  }

  static void process(Piece& piece) {
    workOn(*piece.job, piece.bytes.data(), piece.bytes.size(), piece.fed);
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Piece> queue_;
  std::vector<std::string> spare_;
  int out_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it runs on the members above
};

PageJob& jobOf(Transfer& t) {
  Attempt& a = t.at;
  if (!a.job) {
    a.job = std::make_unique<PageJob>();
    a.job->store = t.req.pageStore ? t.req.pageStore : &filePageStore();
    a.job->path = t.req.filePath;
    a.job->arrival = a.arrival.get();
  }
  return *a.job;
}

// The worker's verdict becomes the attempt's, once it has one.
bool adoptVerdict(Attempt& a, PageJob& job) {
  if (!job.failed.load(std::memory_order_acquire)) return true;
  if (a.abort == Abort::None) a.stop(job.verdict, job.cause);
  return false;
}

void handOver(Transfer& t, PageJob& job) {
  Attempt& a = t.at;
  if (a.pending.empty()) return;
  if (!job.started) {
    // The file is empty unless an earlier attempt left bytes in it: truncating an empty
    // file anyway makes ext4 write the file back on close, which costs CPU for nothing.
    job.truncate = t.fileDirty;
    job.started = true;
  }
  t.fileDirty = true;
  if (!job.handedOver) {
    workOn(job, a.pending.data(), a.pending.size(), a.pending.size());
    a.pending.clear();
    job.pendingFed = 0;
    return;
  }
  std::string next = PageWorker::get().buffer();
  PageWorker::get().submit(job, std::move(a.pending), job.pendingFed);
  a.pending = std::move(next);
  a.pending.clear();
  job.pendingFed = 0;
}

}  // namespace

PageJob::~PageJob() {
  if (outstanding > 0) PageWorker::get().drain(*this);
}

bool takePageBytes(Transfer& t, const char* data, std::size_t len) {
  Attempt& a = t.at;
  PageJob& job = jobOf(t);
  if (!adoptVerdict(a, job)) return false;
  if (a.arrival && !job.handedOver) {
    // The first bytes here, as they come: a body that can never be a page ends now.
    a.arrival->feed(data, len);
    std::string cause;
    if (Abort why = judgeArrival(*a.arrival, cause); why != Abort::None) {
      return a.stop(why, std::move(cause));
    }
    job.pendingFed = a.pending.size() + len;
    job.handedOver = a.arrival->decided() && a.arrival->length() >= kInlineBytes;
  }
  if (a.pending.capacity() < kPageWriteChunk) a.pending.reserve(kPageWriteChunk);
  a.pending.append(data, len);
  if (a.pending.size() >= kPageWriteChunk) handOver(t, job);
  return adoptVerdict(a, job);
}

bool flushPageBytes(Transfer& t) {
  Attempt& a = t.at;
  if (!a.job && (a.pending.empty() || a.abort != Abort::None)) return a.abort == Abort::None;
  PageJob& job = jobOf(t);
  if (a.abort == Abort::None) handOver(t, job);
  if (job.outstanding > 0) PageWorker::get().drain(job);
  return adoptVerdict(a, job) && a.abort == Abort::None;
}

void checkWholePage(Transfer& t, bool endedWhole) {
  Attempt& a = t.at;
  if (!endedWhole || a.status != 200 || !a.arrival || a.abort != Abort::None) return;
  if (std::string problem = a.arrival->problem(); !problem.empty()) {
    a.stop(Abort::Damaged, std::move(problem));
  }
}

void forgetEarlierBytes(Transfer& t) {
  PageStore* store = t.req.pageStore ? t.req.pageStore : &filePageStore();
  if (t.fileDirty && !store->truncate(t.req.filePath)) t.fileDirty = false;
}

void closePage(Transfer& t) {
  if (!t.at.job) return;
  PageJob& job = *t.at.job;
  if (job.outstanding > 0) PageWorker::get().drain(job);
  if (job.writer) (void)job.writer->close();
  t.at.job.reset();
}

}  // namespace vellix
