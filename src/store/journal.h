#pragma once

// The resume journal: one file per book (base URL, ID, size) in the user's state
// directory, one line per page that arrived whole, so that a later run of the same
// book can ask the site whether each earlier page is still current instead of
// downloading it again.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vellix/error.h"

namespace vellix {

constexpr int kJournalVersion = 1;

struct BookKey {
  std::string baseUrl, id, size;
};

struct JournalEntry {
  std::size_t index = 0;  // page index, from 0
  std::string url;        // the image address it came from
  std::string path;       // the page file
  std::uint64_t length = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string etag;
  std::string lastModified;
};

// True for an ETag that vouches for the same bytes: a weak one ("W/...") promises
// equivalent content only, so an earlier copy is never taken on its word.
bool isStrongEtag(std::string_view etag);

// $XDG_STATE_HOME/vellix when that is an absolute path, else $HOME/.local/state/vellix.
Result<std::string> journalDirectory();

// The journal's file name within that directory; the same book always gets the same.
std::string journalFileName(const BookKey& key);

// One entry as a line, line feed included. Fields are tab-separated, with "%", tabs
// and control bytes percent-encoded, and end in a check of the line's own bytes, so a
// line cut short or garbled by a crash is recognised.
std::string formatJournalLine(const JournalEntry& entry);
// The entry of one line (without its line feed); nothing for a torn or foreign line.
std::optional<JournalEntry> parseJournalLine(std::string_view line);

// What an entry must satisfy to be believed: its file is a page file, named for its
// index, directly inside a "vellix" + nine digits working directory of `tempRoot`.
bool namesWorkDirPage(const JournalEntry& entry, const std::string& tempRoot);

// The entry's file is still what the entry says: a regular file (not a symbolic link)
// of `owner`, of the recorded length and SHA-256; and it holds a whole JPEG that the
// binder embeds, as a page that arrives now must.
bool pageFileMatches(const JournalEntry& entry, uid_t owner);

struct JournalTrust {
  uid_t owner;           // files of other users are not believed
  std::string tempRoot;  // where the working directories live
};

// The journal file of one book, opened for reading and appending.
class JournalFile {
 public:
  // Opens, or creates, `dir`/journalFileName(key) and locks it for this run, so that
  // two runs of one book never write one journal: the lock is the system's, so it
  // ends with the process however the process ends. Never fails: when another run
  // holds the lock, usable() is false and heldElsewhere() true, and nothing was read
  // or written; when the journal cannot be used, usable() is false and warning() says
  // why; a corrupt journal of this user is started afresh (usable, with a warning and
  // no entries).
  static JournalFile open(const std::string& dir, const BookKey& key, const JournalTrust& trust);

  JournalFile(JournalFile&& other) noexcept;
  JournalFile& operator=(JournalFile&&) = delete;
  ~JournalFile();

  bool usable() const { return fd_ >= 0; }
  bool heldElsewhere() const { return heldElsewhere_; }
  const std::string& warning() const { return warning_; }
  const std::string& path() const { return path_; }
  // The entries read, in file order (later lines are newer).
  const std::vector<JournalEntry>& entries() const { return entries_; }

  // Appends the entry's line with a single write. After a failure the journal is no
  // longer written and the error is returned once.
  Error append(const JournalEntry& entry);
  // The entries' lines, in order, with a single write.
  Error append(const std::vector<JournalEntry>& entries);
  // Deletes the journal file, then lets go of it: the book is done.
  Error remove();

 private:
  JournalFile() = default;
  Error start(const BookKey& key);  // empties the file and writes the header line

  // What a step of open() found: go on, or use no journal (why), or start one afresh
  // (Fresh: an empty file; Restart: why the old content is dropped), or another run holds it.
  struct OpenStep {
    enum Kind { Go, NotUsed, Fresh, Restart, Held } kind = Go;
    std::string why;
  };
  OpenStep take(const std::string& dir, const JournalTrust& trust);  // opens and locks it
  OpenStep read(const BookKey& key, const JournalTrust& trust);      // reads its entries
  static OpenStep readHeader(std::string_view& rest, const BookKey& key);
  void notUsed(const std::string& why);
  void closeFile();

  int fd_ = -1;
  std::string path_;
  std::string warning_;
  std::vector<JournalEntry> entries_;
  bool tornTail_ = false;
  bool heldElsewhere_ = false;
};

// The journal as the download uses it. A worker thread checks the earlier page
// files (each read once, while the page views are still being read) and hashes and
// journals each finished page, so that neither holds up the network loop.
class Journal {
 public:
  explicit Journal(JournalFile file, uid_t owner);
  ~Journal();  // waits for the worker
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool usable() const { return file_.usable(); }
  const std::string& warning() const { return file_.warning(); }
  // No earlier run left a page in it.
  bool startedEmpty() const { return file_.entries().empty(); }
  // The pages it holds for a later run to ask the site about: those earlier runs left
  // with a validator, and those recorded since.
  std::size_t pagesKept() const { return kept_.size(); }

  // The working directories of earlier runs that this journal names, each once: this
  // book's own, kept for resuming it.
  std::vector<std::string> earlierWorkDirs() const;

  // The newest entry for page `index` from `url` whose file is still as recorded and
  // that carries a validator; waits until the worker has checked that page.
  std::optional<JournalEntry> reusable(std::size_t index, const std::string& url);

  // Queues the finished page for journaling; an entry without sha256 is hashed first.
  void record(JournalEntry entry);
  // Waits until every queued page is journaled; the first write failure, if any.
  Error flush();
  // flush(), then deletes the journal.
  Error forget();

 private:
  void work();
  void checkNext(std::unique_lock<std::mutex>& lk);     // the next earlier page file
  void appendQueued(std::unique_lock<std::mutex>& lk);  // every queued page, one write

  JournalFile file_;
  uid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Per page index, the newest entry that checked out (or nothing), once checked.
  std::map<std::size_t, std::optional<JournalEntry>> checked_;
  std::vector<std::size_t> toCheck_;  // ascending page indices
  std::size_t nextCheck_ = 0;
  std::deque<JournalEntry> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  Error writeError_;
  std::thread worker_;
  std::set<std::size_t> kept_;  // page indices; the caller's thread only
};

}  // namespace vellix
