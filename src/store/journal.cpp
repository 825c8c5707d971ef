#include "store/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/ascii.h"
#include "base/fileio.h"
#include "store/pagearrival.h"
#include "base/pathjoin.h"
#include "base/sha256.h"
#include "base/syserror.h"
#include "store/workdir.h"

namespace vellix {
namespace {

constexpr std::string_view kMagic = "vellix-journal";
// Each line ends in the first hex digits of its SHA-256, which tell a line torn or
// garbled by a crash from a whole one: 16 digits, 64 bits, make a damaged line that
// passes a one in 2^64 chance, and cost 17 bytes a line.
constexpr std::size_t kCheckDigits = 16;
// A line is under 1 KiB even with long addresses and validators (about 250 bytes on the
// library's pages), and a book is rarely over a few thousand pages, each journaled a few
// times across its runs: 64 MiB is far above any real journal and still harmless to read
// whole; a larger file is no journal of ours.
constexpr off_t kMaxJournalBytes = 64 << 20;

std::string escapeField(std::string_view s) {
  return percentEncode(s, [](unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescapeField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

template <typename T>
std::optional<T> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lineCheck(std::string_view body) {
  return sha256Hex(body).substr(0, kCheckDigits);
}

std::string headerLine(const BookKey& key) {
  return std::string(kMagic) + "\t" + std::to_string(kJournalVersion) + "\t" +
         escapeField(key.baseUrl) + "\t" + escapeField(key.id) + "\t" + escapeField(key.size) +
         "\n";
}

// Why a file or directory of the journal is not to be believed, or "".
std::string distrust(const struct stat& st, uid_t owner) {
  if (st.st_uid != owner) return "it belongs to another user";
  if (st.st_mode & 022) return "others may write to it";
  return "";
}

// What may stand in a request header's value: tabs, but no other control bytes, so no
// line breaks.
bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

enum class Lock { Taken, HeldElsewhere, Failed };

// An exclusive lock on the whole open file, without waiting. flock rather than fcntl:
// its lock belongs to this open file, not to the process, so no other descriptor of
// the file that the process closes can drop it; macOS and Linux both have it.
Lock lockFile(int fd, int& err) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Lock::HeldElsewhere;
    err = errno;
    return Lock::Failed;
  }
  return Lock::Taken;
}

// True when `path` still names the file open at `fd`.
bool stillAtPath(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool hasValidator(const JournalEntry& e) {
  return isStrongEtag(e.etag) || !e.lastModified.empty();
}

}  // namespace

bool isStrongEtag(std::string_view etag) {
  return !etag.empty() && !etag.starts_with("W/");
}

Result<std::string> journalDirectory() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/') {
    return slashJoin({x, "vellix"});
  }
  if (const char* h = std::getenv("HOME"); h && *h) {
    return slashJoin({h, ".local/state/vellix"});
  }
  return Error("neither XDG_STATE_HOME nor HOME is set");
}

std::string journalFileName(const BookKey& key) {
  return sha256Hex(key.baseUrl + "\n" + key.id + "\n" + key.size).substr(0, 32) + ".journal";
}

std::string formatJournalLine(const JournalEntry& e) {
  std::string body = std::to_string(e.index) + "\t" + escapeField(e.url) + "\t" +
                     escapeField(e.path) + "\t" + std::to_string(e.length) + "\t" + e.sha256 +
                     "\t" + escapeField(e.etag) + "\t" + escapeField(e.lastModified);
  return body + "\t" + lineCheck(body) + "\n";
}

std::optional<JournalEntry> parseJournalLine(std::string_view line) {
  auto lastTab = line.rfind('\t');
  if (lastTab == std::string_view::npos) return std::nullopt;
  std::string_view body = line.substr(0, lastTab);
  if (line.substr(lastTab + 1) != lineCheck(body)) return std::nullopt;
  auto f = splitTabs(body);
  if (f.size() != 7) return std::nullopt;
  JournalEntry e;
  auto index = parseNumber<std::size_t>(f[0]);
  auto url = unescapeField(f[1]);
  auto path = unescapeField(f[2]);
  auto length = parseNumber<std::uint64_t>(f[3]);
  auto etag = unescapeField(f[5]);
  auto lastModified = unescapeField(f[6]);
  if (!index || !url || url->empty() || !path || path->empty() || !length || !isHexDigest(f[4]) ||
      !etag || !lastModified || !headerSafe(*etag) || !headerSafe(*lastModified)) {
    return std::nullopt;
  }
  e.index = *index;
  e.url = std::move(*url);
  e.path = std::move(*path);
  e.length = *length;
  e.sha256 = std::string(f[4]);
  e.etag = std::move(*etag);
  e.lastModified = std::move(*lastModified);
  return e;
}

bool namesWorkDirPage(const JournalEntry& e, const std::string& tempRoot) {
  return isWorkDirPage(e.path, e.index, tempRoot);
}

bool pageFileMatches(const JournalEntry& e, uid_t owner) {
  struct stat st {};
  const std::string dir = e.path.substr(0, e.path.rfind('/'));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) return false;
  if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      static_cast<std::uint64_t>(st.st_size) != e.length) {
    return false;
  }
  // The structure check in the same pass as the digest: a file rewritten together with its
  // line (a half JPEG, say) matches the line and is still no page.
  Result<PageFileCheck> c = checkPageFile(e.path);
  return !c.err && c.value.digest.length == e.length && c.value.digest.sha256 == e.sha256 &&
         c.value.problem.empty();
}

JournalFile::JournalFile(JournalFile&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      warning_(std::move(o.warning_)),
      entries_(std::move(o.entries_)),
      tornTail_(o.tornTail_),
      heldElsewhere_(o.heldElsewhere_) {
  o.fd_ = -1;
}

JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error JournalFile::start(const BookKey& key) {
  entries_.clear();
  tornTail_ = false;
  if (::ftruncate(fd_, 0) != 0) return pathError("truncate", path_, errno);
  const std::string header = headerLine(key);
  if (int e = writeAll(fd_, header.data(), header.size())) return pathError("write", path_, e);
  return {};
}

JournalFile JournalFile::open(const std::string& dir, const BookKey& key,
                              const JournalTrust& trust) {
  JournalFile j;
  j.path_ = slashJoin({dir, journalFileName(key)});
  OpenStep step = j.take(dir, trust);
  if (step.kind == OpenStep::Go) step = j.read(key, trust);
  switch (step.kind) {
    case OpenStep::Go:
      break;
    case OpenStep::Held:
      j.heldElsewhere_ = true;
      j.closeFile();
      break;
    case OpenStep::NotUsed:
      j.notUsed(step.why);
      break;
    case OpenStep::Fresh:
    case OpenStep::Restart:
      if (Error err = j.start(key)) {
        j.notUsed(err.message());
      } else if (step.kind == OpenStep::Restart) {
        j.warning_ = "resume journal " + j.path_ + " not used: " + step.why + "; starting a new one";
      }
      break;
  }
  return j;
}

void JournalFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void JournalFile::notUsed(const std::string& why) {
  warning_ = "resume journal " + path_ + " not used: " + why;
  closeFile();
  entries_.clear();
}

JournalFile::OpenStep JournalFile::take(const std::string& dir, const JournalTrust& trust) {
  auto notUsed = [](std::string why) { return OpenStep{OpenStep::NotUsed, std::move(why)}; };
  if (Error err = makeDirAll(dir, 0700)) return notUsed(err.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return notUsed(pathError("lstat", dir, errno).message());
  if (!S_ISDIR(st.st_mode)) return notUsed(dir + " is not a directory");
  if (std::string why = distrust(st, trust.owner); !why.empty()) {
    return notUsed("state directory " + dir + ": " + why);
  }
  for (int attempt = 1;; ++attempt) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (noFollowErrno(errno) == ELOOP) return notUsed("it is a symbolic link");
      return notUsed(pathError("open", path_, errno).message());
    }
    int err = 0;
    const Lock lock = lockFile(fd_, err);
    if (lock == Lock::HeldElsewhere) return {OpenStep::Held, {}};
    if (lock == Lock::Failed) return notUsed(pathError("lock", path_, err).message());
    // A run that finished between this open and this lock removed the file it held:
    // that one is no journal any more, the file now at the path is.
    if (stillAtPath(fd_, path_)) break;
    closeFile();
    if (attempt == 10) return notUsed("it is replaced again and again");
  }
  if (::fstat(fd_, &st) != 0) return notUsed(pathError("stat", path_, errno).message());
  if (!S_ISREG(st.st_mode)) return notUsed("it is not a regular file");
  if (std::string why = distrust(st, trust.owner); !why.empty()) return notUsed(why);
  return {};
}

JournalFile::OpenStep JournalFile::read(const BookKey& key, const JournalTrust& trust) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {OpenStep::NotUsed, pathError("stat", path_, errno).message()};
  if (st.st_size == 0) return {OpenStep::Fresh, {}};
  if (st.st_size > kMaxJournalBytes) return {OpenStep::Restart, "it is too large"};
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(fd_, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {OpenStep::NotUsed, pathError("read", path_, errno).message()};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);

  std::string_view rest = content;
  if (OpenStep head = readHeader(rest, key); head.kind != OpenStep::Go) return head;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      tornTail_ = true;  // cut short by a crash; the next line must start afresh
      break;
    }
    if (auto e = parseJournalLine(rest.substr(0, nl))) {
      if (!namesWorkDirPage(*e, trust.tempRoot)) {
        return {OpenStep::Restart, "it names a file outside the working directories"};
      }
      entries_.push_back(std::move(*e));
    }
    rest.remove_prefix(nl + 1);
  }
  return {};
}

// The header line, taken off the front of `rest`.
JournalFile::OpenStep JournalFile::readHeader(std::string_view& rest, const BookKey& key) {
  const OpenStep unreadable{OpenStep::Restart, "unreadable content"};
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return unreadable;
  auto head = splitTabs(rest.substr(0, nl));
  rest.remove_prefix(nl + 1);
  if (head.empty() || head[0] != kMagic || head.size() < 2) return unreadable;
  auto version = parseNumber<int>(head[1]);
  if (!version) return unreadable;
  if (*version > kJournalVersion) {
    return {OpenStep::NotUsed, "written by a newer version of vellix (journal version " +
                                   std::to_string(*version) + ")"};
  }
  if (*version != kJournalVersion || head.size() != 5 || unescapeField(head[2]) != key.baseUrl ||
      unescapeField(head[3]) != key.id || unescapeField(head[4]) != key.size) {
    return unreadable;
  }
  return {};
}

Error JournalFile::append(const JournalEntry& entry) {
  return append(std::vector<JournalEntry>{entry});
}

Error JournalFile::append(const std::vector<JournalEntry>& entries) {
  if (fd_ < 0 || entries.empty()) return {};
  std::string line;
  if (tornTail_) line = "\n";
  for (const JournalEntry& entry : entries) line += formatJournalLine(entry);
  if (int e = writeAll(fd_, line.data(), line.size())) {
    Error err = pathError("write", path_, e);
    ::close(fd_);
    fd_ = -1;
    return err;
  }
  tornTail_ = false;
  return {};
}

Error JournalFile::remove() {
  if (fd_ < 0) return {};
  // Removed while still locked: a run that locks the name afterwards finds a new file,
  // never this one on its way out.
  Error err;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = pathError("remove", path_, errno);
  ::close(fd_);
  fd_ = -1;
  return err;
}

Journal::Journal(JournalFile file, uid_t owner) : file_(std::move(file)), owner_(owner) {
  if (!file_.usable()) return;
  for (const JournalEntry& e : file_.entries()) {
    if (hasValidator(e)) toCheck_.push_back(e.index);
  }
  std::sort(toCheck_.begin(), toCheck_.end());
  toCheck_.erase(std::unique(toCheck_.begin(), toCheck_.end()), toCheck_.end());
  // What a rerun may take without downloading: the pages that carry a validator.
  kept_.insert(toCheck_.begin(), toCheck_.end());
  worker_ = std::thread([this] { work(); });
}

Journal::~Journal() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Journal::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!stopping_ && nextCheck_ < toCheck_.size()) {
      checkNext(lk);
    } else if (!queue_.empty()) {
      appendQueued(lk);
    } else if (stopping_) {
      return;
    } else {
      cv_.wait(lk);
    }
  }
}

void Journal::checkNext(std::unique_lock<std::mutex>& lk) {
  const std::size_t index = toCheck_[nextCheck_];
  lk.unlock();
  std::optional<JournalEntry> found;
  const auto& entries = file_.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->index == index && hasValidator(*it) && pageFileMatches(*it, owner_)) {
      found = *it;
      break;
    }
  }
  lk.lock();
  checked_[index] = std::move(found);
  ++nextCheck_;
  cv_.notify_all();
}

// Every page queued so far goes in with one write: the pages end in bursts, and a write
// (and a wake-up) per page cost more than the lines. Each line still follows its page
// file's close, so a page the journal names is on the file system.
void Journal::appendQueued(std::unique_lock<std::mutex>& lk) {
  std::deque<JournalEntry> batch;
  batch.swap(queue_);
  busy_ = true;
  lk.unlock();
  std::vector<JournalEntry> lines;
  lines.reserve(batch.size());
  for (JournalEntry& e : batch) {
    if (e.sha256.empty()) {
      Result<FileDigest> d = digestFile(e.path);
      if (d.err) continue;
      e.length = d.value.length;
      e.sha256 = d.value.sha256;
    }
    lines.push_back(std::move(e));
  }
  Error err = file_.append(lines);
  lk.lock();
  busy_ = false;
  if (err && !writeError_) writeError_ = err;
  cv_.notify_all();
}

std::optional<JournalEntry> Journal::reusable(std::size_t index, const std::string& url) {
  if (!worker_.joinable() || !std::binary_search(toCheck_.begin(), toCheck_.end(), index)) {
    return std::nullopt;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return checked_.count(index) > 0; });
  const std::optional<JournalEntry>& e = checked_[index];
  if (e && e->url == url) return e;
  return std::nullopt;
}

void Journal::record(JournalEntry entry) {
  if (!worker_.joinable()) return;
  kept_.insert(entry.index);
  bool wasEmpty = false;
  {
    std::lock_guard lk(mu_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(entry));
  }
  // Only a queue that was empty can have the worker asleep on it: a page more in a queue
  // it has yet to take costs no wake-up.
  if (wasEmpty) cv_.notify_all();
}

Error Journal::flush() {
  if (!worker_.joinable()) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  Error err = writeError_;
  writeError_ = Error();
  return err;
}

std::vector<std::string> Journal::earlierWorkDirs() const {
  std::set<std::string> dirs;
  for (const JournalEntry& e : file_.entries()) dirs.insert(e.path.substr(0, e.path.rfind('/')));
  return {dirs.begin(), dirs.end()};
}

Error Journal::forget() {
  Error err = flush();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (Error rm = file_.remove(); rm && !err) err = rm;
  return err;
}

}  // namespace vellix
