#pragma once

// A page store in memory, for the tests of the client, the driver and the binding: it
// records every call it takes, and fails a chosen call on cue with the errno a full disk or
// a lost file would give, so the error paths of a page file run without touching a disk.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "store/pagestore.h"

namespace vellix {

class MemoryPageStore : public PageStore {
 public:
  // The calls that can be made to fail, and what `touched()` names them by.
  enum class Call { Create, OpenWrite, Write, Truncate, Place, OpenRead };

  // The `nth` call of kind `call` (from 1) to a file whose path ends in `suffix` fails
  // with `errnum`, and so does every such call after it: a disk that filled up stays full.
  // A failing write writes nothing of its bytes.
  void failOn(Call call, const std::string& suffix, int nth, int errnum) {
    std::lock_guard<std::mutex> g(lock_);
    faults_.push_back({call, suffix, nth, errnum, 0});
  }

  // The file's bytes, or nothing when there is no such file.
  std::optional<std::string> file(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return *it->second;
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> g(lock_);
    files_[path] = std::make_shared<std::string>(std::move(bytes));
  }
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    files_.erase(path);
  }

  // Every call taken, in order, as "<call> <path>" (a write with its length too).
  std::vector<std::string> touched() const {
    std::lock_guard<std::mutex> g(lock_);
    return touched_;
  }

  Error create(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = take(Call::Create, path, "create " + path)) return pathError("open", path, e);
    // Emptied in place, as O_TRUNC empties a file that other names share.
    auto [it, made] = files_.try_emplace(path, std::make_shared<std::string>());
    if (!made) it->second->clear();
    return {};
  }

  Result<std::unique_ptr<PageWriter>> openForWrite(const std::string& path,
                                                   bool truncate) override {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = take(Call::OpenWrite, path, "open-write " + path)) {
      return pathError("open", path, e);
    }
    auto it = files_.find(path);
    if (it == files_.end()) return pathError("open", path, ENOENT);
    if (truncate) it->second->clear();
    return std::unique_ptr<PageWriter>(std::make_unique<Writer>(*this, path, it->second));
  }

  Error truncate(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = take(Call::Truncate, path, "truncate " + path)) {
      return pathError("truncate", path, e);
    }
    auto it = files_.find(path);
    if (it == files_.end()) return pathError("truncate", path, ENOENT);
    it->second->clear();
    return {};
  }

  // A "link": both names share the bytes, as a hard link's do.
  Error placeEarlier(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = take(Call::Place, to, "place " + from + " " + to)) return pathError("open", to, e);
    files_.erase(to);
    auto it = files_.find(from);
    if (it == files_.end()) return pathError("open", from, ENOENT);
    files_[to] = it->second;
    return {};
  }

  Result<std::unique_ptr<PageReader>> openForRead(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = take(Call::OpenRead, path, "open-read " + path)) return pathError("open", path, e);
    auto it = files_.find(path);
    if (it == files_.end()) return pathError("open", path, ENOENT);
    return std::unique_ptr<PageReader>(std::make_unique<Reader>(*this, path, it->second));
  }

 private:
  struct Fault {
    Call call;
    std::string suffix;
    int nth;
    int errnum;
    int seen;
  };

  // Records the call; the errno it fails with, or 0. Called with lock_ held.
  int take(Call call, const std::string& path, std::string entry) {
    touched_.push_back(std::move(entry));
    for (Fault& f : faults_) {
      const bool matches = f.call == call && path.size() >= f.suffix.size() &&
                           path.compare(path.size() - f.suffix.size(), f.suffix.size(),
                                        f.suffix) == 0;
      if (matches && ++f.seen >= f.nth) return f.errnum;
    }
    return 0;
  }

  class Writer : public PageWriter {
   public:
    Writer(MemoryPageStore& store, std::string path, std::shared_ptr<std::string> bytes)
        : store_(store), path_(std::move(path)), bytes_(std::move(bytes)) {}
    Error write(const char* data, std::size_t len) override {
      std::lock_guard<std::mutex> g(store_.lock_);
      if (int e = store_.take(Call::Write, path_,
                              "write " + path_ + " " + std::to_string(len))) {
        return pathError("write", path_, e);
      }
      if (closed_) return pathError("write", path_, EBADF);
      bytes_->append(data, len);
      return {};
    }
    Error close() override {
      closed_ = true;
      return {};
    }

   private:
    MemoryPageStore& store_;
    std::string path_;
    std::shared_ptr<std::string> bytes_;
    bool closed_ = false;
  };

  class Reader : public PageReader {
   public:
    Reader(MemoryPageStore& store, std::string path, std::shared_ptr<std::string> bytes)
        : store_(store), path_(std::move(path)), bytes_(std::move(bytes)) {}
    long read(std::uint8_t* buf, std::size_t n) override {
      std::lock_guard<std::mutex> g(store_.lock_);
      const std::size_t k = std::min(n, bytes_->size() - std::min(pos_, bytes_->size()));
      std::memcpy(buf, bytes_->data() + pos_, k);
      pos_ += k;
      return static_cast<long>(k);
    }
    Result<std::uint64_t> size() override {
      std::lock_guard<std::mutex> g(store_.lock_);
      return static_cast<std::uint64_t>(bytes_->size());
    }
    CopyEnd copyFromStart(std::uint64_t size, std::span<char> buf,
                          const CopySink& sink) override {
      std::string bytes;
      {
        std::lock_guard<std::mutex> g(store_.lock_);
        bytes = *bytes_;
      }
      for (std::uint64_t done = 0; done < size;) {
        if (done >= bytes.size()) return {CopyEnd::Side::Read, 0};
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({size - done, buf.size(), bytes.size() - done}));
        std::memcpy(buf.data(), bytes.data() + done, n);
        if (int e = sink(buf.data(), n)) return {CopyEnd::Side::Write, e};
        done += n;
      }
      return {};
    }

   private:
    MemoryPageStore& store_;
    std::string path_;
    std::shared_ptr<std::string> bytes_;
    std::size_t pos_ = 0;
  };

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<std::string>> files_;
  std::vector<Fault> faults_;
  std::vector<std::string> touched_;
};

}  // namespace vellix
