/*
 * Checks how a resume journal carries finished pages from one run to the next and when it refuses
 * to believe them. The first tests take single lines and paths; the later ones write real page
 * files and a journal under a fresh temporary tree, then reopen it as the next run would. An open
 * journal is locked, even against the same process, so a run is kept in a block or a temporary
 * that ends before the next open of that journal. Append, remove, flush and forget return an error
 * that is false on success, hence the FALSE checks around them.
 */
#include "store/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sha256.h"
#include "test_files.h"

namespace fs = std::filesystem;
using vellix::BookKey;
using vellix::formatJournalLine;
using vellix::Journal;
using vellix::JournalEntry;
using vellix::JournalFile;
using vellix::JournalTrust;
using vellix::parseJournalLine;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of the statement, so the data is flushed and the file
// closed before the caller goes on to read it.
void spit(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << data;
}

// A line with a correct check over whatever body it is given.
std::string checked(const std::string& body) {
  // The check is the first 16 hex digits of the body's SHA-256, without the tab in between. With
  // the check correct, a line can be refused only for its fields.
  return body + "\t" + vellix::sha256Hex(body).substr(0, 16);
}

// Gives each test a tree of its own. Only the working directory is created, named vellix plus nine
// digits directly in the temporary location, the one form a journal accepts. The state directory
// is left to JournalFile::open, whose way of making it is tested too.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vellix-journal-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    state = root + "/state/vellix";
    temp = root + "/tmp";
    work = temp + "/vellix123456789";
    fs::create_directories(work);
  }
  void TearDown() override { fs::remove_all(root); }

  JournalTrust trust() const { return {::geteuid(), temp}; }

  // A page file of the working directory holding a tiny JPEG tagged `tag`, and its entry.
  JournalEntry page(std::size_t index, const std::string& tag, std::string etag = "\"e\"") {
    return pageOf(index, testfiles::tinyJpeg(tag), std::move(etag));
  }
  // The same with the file's bytes as given.
  JournalEntry pageOf(std::size_t index, const std::string& data, std::string etag = "\"e\"") {
    JournalEntry e;
    e.index = index;
    e.url = "https://library.example/img/b/" + std::to_string(index + 1) + "/medium";
    // Pads the index to six digits: 41 becomes 000041. An index of seven digits would wrap the
    // unsigned count and make the string constructor throw.
    e.path = work + "/" + std::string(6 - std::to_string(index).size(), '0') +
             std::to_string(index) + ".jpg";
    spit(e.path, data);
    e.length = data.size();
    e.sha256 = vellix::sha256Hex(data);
    e.etag = std::move(etag);
    e.lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
    return e;
  }

  std::string root, state, temp, work;
  BookKey key{"https://library.example", "bbb/0003", "medium"};
};

}  // namespace

TEST(JournalLine, RoundTripsEveryField) {
  // The fields hold the characters the format needs for itself: tab, line feed and percent. The
  // literal %20 must come back as %20 and not as a space, so percent signs need escaping too, and
  // the empty last field must survive.
  JournalEntry e{41,
                 "https://h/img/1/a\tb%20c\n/medium",
                 "/tmp/vellix000000001/000041.jpg",
                 123456789,
                 std::string(64, 'a'),
                 "W/\"x\ty%\"",
                 ""};
  const std::string line = formatJournalLine(e);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the fields hold";
  auto back = parseJournalLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, e.index);
  EXPECT_EQ(back->url, e.url);
  EXPECT_EQ(back->path, e.path);
  EXPECT_EQ(back->length, e.length);
  EXPECT_EQ(back->sha256, e.sha256);
  EXPECT_EQ(back->etag, e.etag);
  EXPECT_EQ(back->lastModified, e.lastModified);
}

TEST(JournalLine, RejectsTornAndForeignLines) {
  JournalEntry e{3,
                 "https://h/i",
                 "/tmp/vellix000000001/000003.jpg",
                 10,
                 std::string(64, 'b'),
                 "\"t\"",
                 "Tue, 14 Nov 2023 22:13:20 GMT"};
  std::string good = formatJournalLine(e);
  good.pop_back();
  const std::string hash(64, 'c');
  // The rows cut or altered from the good line no longer fit their check. Those built with
  // checked() carry a correct one, so they have to be refused by the rules for the fields
  // themselves.
  struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 5)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"one byte changed",
       [&] {
         std::string s = good;
         // Turns the p of https into q, which still makes a well-formed line, so the check has to
         // catch it.
         s[5] ^= 1;
         return s;
       }()},
      {"NUL bytes of a power cut", std::string(40, '\0')},
      {"hash field too short", checked("3\thttps://h/i\t/p\t10\t" + hash.substr(1) + "\t\"t\"\t")},
      {"hash field upper case",
       checked("3\thttps://h/i\t/p\t10\t" + std::string(64, 'C') + "\t\"t\"\t")},
      {"index not a number", checked("x3\thttps://h/i\t/p\t10\t" + hash + "\t\"t\"\t")},
      {"negative length", checked("3\thttps://h/i\t/p\t-10\t" + hash + "\t\"t\"\t")},
      {"a field missing", checked("3\thttps://h/i\t/p\t10\t" + hash + "\t\"t\"")},
      {"a field too many", checked("3\thttps://h/i\t/p\t10\t" + hash + "\t\"t\"\t\tx")},
      {"empty address", checked("3\t\t/p\t10\t" + hash + "\t\"t\"\t")},
      {"broken escape", checked("3\thttps://h/%G1\t/p\t10\t" + hash + "\t\"t\"\t")},
      {"escape cut off", checked("3\thttps://h/%4\t/p\t10\t" + hash + "\t\"t\"\t")},
      {"raw control byte", checked("3\thttps://h/\x01\t/p\t10\t" + hash + "\t\"t\"\t")},
      // A validator goes back to the site as a request header: no line break may ride in it.
      {"line break in the ETag",
       checked("3\thttps://h/i\t/p\t10\t" + hash + "\t\"t\"%0D%0AX-Y: z\t")},
      {"control byte in Last-Modified", checked("3\thttps://h/i\t/p\t10\t" + hash + "\t\t%01")},
  };
  // Both starting forms must parse, or a refusal below could have some cause other than the change
  // its row makes.
  ASSERT_TRUE(parseJournalLine(good));
  ASSERT_TRUE(parseJournalLine(checked("3\thttps://h/i\t/p\t10\t" + hash + "\t\"t\"\t")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseJournalLine(c.line));
  }
}

// Only index and path are filled in, so the verdict rests on them. The row with .. leads back to
// the accepted file and is refused all the same, since paths are not tidied before they are
// judged. A trailing slash on the temporary location must make no difference.
TEST(JournalLine, OnlyPageFilesOfWorkingDirectoriesAreBelieved) {
  struct {
    std::string path;
    std::size_t index;
    bool ok;
  } cases[] = {
      {"/tmp/vellix123456789/000007.jpg", 7, true},
      {"/tmp/vellix123456789/000008.jpg", 7, false},      // not this page's name
      {"/tmp/vellix12345678/000007.jpg", 7, false},       // eight digits
      {"/tmp/vellix12345678x/000007.jpg", 7, false},      // not digits
      {"/tmp/other123456789/000007.jpg", 7, false},       // not a vellix directory
      {"/var/tmp/vellix123456789/000007.jpg", 7, false},  // another temporary location
      {"/tmp/x/vellix123456789/000007.jpg", 7, false},    // deeper
      {"/tmp/vellix123456789/../vellix123456789/000007.jpg", 7, false},
      {"/tmp//vellix123456789/000007.jpg", 7, false},  // not in clean form
      {"/etc/passwd", 0, false},
      {"000007.jpg", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    JournalEntry e;
    e.index = c.index;
    e.path = c.path;
    EXPECT_EQ(vellix::namesWorkDirPage(e, "/tmp"), c.ok);
    EXPECT_EQ(vellix::namesWorkDirPage(e, "/tmp/"), c.ok);
  }
}

TEST_F(JournalTest, PageFileMustStillBeWhatTheEntrySays) {
  const std::string jpeg = testfiles::tinyJpeg("abcdefgh");
  JournalEntry e = pageOf(0, jpeg);
  EXPECT_TRUE(vellix::pageFileMatches(e, ::geteuid()));
  EXPECT_FALSE(vellix::pageFileMatches(e, ::geteuid() + 1)) << "another user's file";
  spit(e.path, testfiles::tinyJpeg("abcdefgX"));
  EXPECT_FALSE(vellix::pageFileMatches(e, ::geteuid())) << "same length, other bytes";
  spit(e.path, jpeg.substr(0, 10));
  EXPECT_FALSE(vellix::pageFileMatches(e, ::geteuid())) << "cut short";
  // The target holds the exact bytes the entry describes, so the link itself is the only ground
  // for refusal.
  spit(root + "/elsewhere", jpeg);
  fs::remove(e.path);
  fs::create_symlink(root + "/elsewhere", e.path);
  EXPECT_FALSE(vellix::pageFileMatches(e, ::geteuid())) << "a link, however right its target";
  fs::remove(e.path);
  EXPECT_FALSE(vellix::pageFileMatches(e, ::geteuid())) << "gone";
}

// A file rewritten together with its line: the line vouches for it, the bytes do not.
TEST_F(JournalTest, PageFileMustHoldAPageTheBinderEmbeds) {
  const std::string jpeg = testfiles::tinyJpeg("a page");
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
  } rows[] = {
      {"a whole JPEG", jpeg, true},
      {"half of it", jpeg.substr(0, jpeg.size() / 2), false},
      {"without its end-of-image marker", jpeg.substr(0, jpeg.size() - 2), false},
      {"an arithmetic-coded JPEG", testfiles::tinyJpeg("a page", 0xC9), false},
      {"not a JPEG", "<html>Not Found</html>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // pageOf takes length and hash from the row's own bytes, so those agree in every row and the
    // JPEG structure has to decide. Cutting 2 bytes removes just the end-of-image marker, and 0xC9
    // is the frame marker for arithmetic coding.
    EXPECT_EQ(vellix::pageFileMatches(pageOf(0, row.bytes), ::geteuid()), row.ok);
  }
}

TEST_F(JournalTest, NewJournalIsPrivateAndReadsBackWhatWasAppended) {
  JournalEntry a = page(0, "first"), b = page(1, "second");
  {
    // This block is the first run. Its end releases the lock, and the open after it reads what the
    // run left on disk.
    JournalFile j = JournalFile::open(state, key, trust());
    ASSERT_TRUE(j.usable()) << j.warning();
    EXPECT_EQ(j.warning(), "");
    EXPECT_TRUE(j.entries().empty());
    EXPECT_FALSE(j.append(a));
    EXPECT_FALSE(j.append(b));
    struct stat st {};
    ASSERT_EQ(::stat(j.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(j.path()).parent_path(), state);
  }
  JournalFile j = JournalFile::open(state, key, trust());
  ASSERT_TRUE(j.usable());
  ASSERT_EQ(j.entries().size(), 2u);
  EXPECT_EQ(j.entries()[0].sha256, a.sha256);
  EXPECT_EQ(j.entries()[1].path, b.path);
  JournalFile other = JournalFile::open(state, BookKey{key.baseUrl, key.id, "large"}, trust());
  EXPECT_NE(other.path(), j.path()) << "every size of a book has a journal of its own";
  EXPECT_TRUE(other.entries().empty());
}

TEST_F(JournalTest, TornLastLineIsIgnoredAndTheNextLineStandsAlone) {
  JournalEntry a = page(0, "first"), b = page(1, "second"), c = page(2, "third");
  std::string path;
  {
    JournalFile j = JournalFile::open(state, key, trust());
    path = j.path();
    ASSERT_FALSE(j.append(a));
  }
  const std::string torn = formatJournalLine(b);
  spit(path, torn.substr(0, torn.size() / 2), true);  // a kill in the middle of a write
  {
    JournalFile j = JournalFile::open(state, key, trust());
    ASSERT_TRUE(j.usable());
    EXPECT_EQ(j.warning(), "");
    ASSERT_EQ(j.entries().size(), 1u);
    // The torn half of b has no line feed. Added straight after it, c's line would run together
    // with it and fail the check, so this append must begin a new line. Pages 0 and 2 are then
    // read back and page 1 is dropped.
    ASSERT_FALSE(j.append(c));
  }
  JournalFile j = JournalFile::open(state, key, trust());
  ASSERT_EQ(j.entries().size(), 2u);
  EXPECT_EQ(j.entries()[1].index, 2u);
}

TEST_F(JournalTest, UnusableJournalsSayWhy) {
  const JournalEntry a = page(0, "first");
  // The temporary ends with this statement and releases the lock; kept alive, it would make the
  // later opens find the journal held elsewhere.
  std::string path = JournalFile::open(state, key, trust()).path();
  auto header = [&] { return slurp(path).substr(0, slurp(path).find('\n') + 1); };
  const std::string good = header();
  ASSERT_EQ(good, "vellix-journal\t1\thttps://library.example\tbbb/0003\tmedium\n");
  JournalEntry outside = a;
  outside.path = "/etc/passwd";
  // There are two outcomes. Content that cannot be read or believed is replaced by a new journal,
  // while a file from a newer version, or one with the wrong owner, mode or type, is left alone
  // and the run goes without a journal.
  struct {
    const char* name;
    std::function<void()> spoil;
    // When left empty, the fixture's own trust() is used.
    std::function<JournalTrust()> trustIt;
    bool usable;     // written by this run (afresh)
    bool untouched;  // the file is left as it was
    std::string reason;
  } cases[] = {
      {"corrupt",
       [&] {
         spit(path,
              "\x7f"
              "ELF garbage\n");
       },
       {},
       true,
       false,
       "unreadable content; starting a new one"},
      {"no line feed at all",
       [&] { spit(path, "vellix-journal"); },
       {},
       true,
       false,
       "unreadable content; starting a new one"},
      {"older version",
       [&] { spit(path, "vellix-journal\t0\tx\n"); },
       {},
       true,
       false,
       "unreadable content; starting a new one"},
      {"another book's header",
       [&] { spit(path, "vellix-journal\t1\thttps://library.example\tbbb/0004\tmedium\n"); },
       {},
       true,
       false,
       "unreadable content; starting a new one"},
      {"newer version",
       [&] { spit(path, "vellix-journal\t2\tnew things\n" + formatJournalLine(a)); },
       {},
       false,
       true,
       "written by a newer version of vellix (journal version 2)"},
      {"names a file outside",
       [&] { spit(path, good + formatJournalLine(outside)); },
       {},
       true,
       false,
       "it names a file outside the working directories; starting a new one"},
      {"another temporary location", [&] { spit(path, good + formatJournalLine(a)); },
       [&] {
         return JournalTrust{::geteuid(), root + "/other"};
       },
       true, false, "it names a file outside the working directories; starting a new one"},
      {"another user's state directory", [&] { spit(path, good); },
       [&] {
         return JournalTrust{::geteuid() + 1, temp};
       },
       false, true, "state directory " + state + ": it belongs to another user"},
      {"writable by others",
       [&] {
         spit(path, good);
         ::chmod(path.c_str(), 0622);
       },
       {},
       false,
       true,
       "others may write to it"},
      {"a symbolic link",
       [&] {
         fs::remove(path);
         spit(root + "/target", good);
         fs::create_symlink(root + "/target", path);
       },
       {},
       false,
       true,
       "it is a symbolic link"},
      {"a directory",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       {},
       false,
       true,
       "open " + path + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    // state and key have not changed, so this is the same path already built into the reasons
    // above. The open writes a fresh header and releases its lock before the row spoils the file.
    path = JournalFile::open(state, key, trust()).path();
    c.spoil();
    // is_regular_file follows links, so in the symbolic link row the contents compared are those
    // of the target. A directory has no contents to compare.
    const std::string before = fs::is_regular_file(path) ? slurp(path) : "";
    JournalFile j = JournalFile::open(state, key, c.trustIt ? c.trustIt() : trust());
    EXPECT_EQ(j.warning(), "resume journal " + path + " not used: " + c.reason);
    EXPECT_EQ(j.usable(), c.usable);
    EXPECT_TRUE(j.entries().empty());
    if (c.untouched && fs::is_regular_file(path)) {
      EXPECT_EQ(slurp(path), before);
    }
    if (c.usable) {
      EXPECT_EQ(slurp(path), good) << "started afresh";
    }
  }
  // The state directory cannot be made: a path element is a file.
  spit(root + "/file", "");
  // The warning still gives the full journal path, while the error names the element at which
  // mkdir stopped.
  JournalFile j = JournalFile::open(root + "/file/vellix", key, trust());
  EXPECT_FALSE(j.usable());
  EXPECT_EQ(j.warning(), "resume journal " + root + "/file/vellix/" + vellix::journalFileName(key) +
                             " not used: mkdir " + root + "/file: not a directory");
}

TEST_F(JournalTest, ReusableIsTheNewestEntryThatStillHoldsAndHasAValidator) {
  // Both calls write the same file, so the old entry's hash no longer fits what is on disk and
  // only the later entry can hold.
  JournalEntry old0 = page(0, "zero, old");
  JournalEntry new0 = page(0, "zero, new");  // the same file, rewritten by a later run
  JournalEntry p1 = page(1, "one", "");      // no ETag, but Last-Modified
  JournalEntry p2 = page(2, "two", "W/\"weak\"");
  p2.lastModified.clear();  // a weak ETag alone does not vouch for the bytes
  JournalEntry p3 = page(3, "three");
  JournalEntry p4 = page(4, "four");
  {
    JournalFile f = JournalFile::open(state, key, trust());
    for (const auto& e : {old0, new0, p1, p2, p3, p4}) ASSERT_FALSE(f.append(e));
  }
  spit(p4.path, "FOUR");  // altered since
  Journal j(JournalFile::open(state, key, trust()), ::geteuid());
  ASSERT_TRUE(j.usable());
  auto r0 = j.reusable(0, new0.url);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->sha256, new0.sha256);
  ASSERT_TRUE(j.reusable(1, p1.url));
  EXPECT_FALSE(j.reusable(2, p2.url));
  EXPECT_FALSE(j.reusable(3, p3.url + "?other")) << "the page view now names another image";
  EXPECT_TRUE(j.reusable(3, p3.url));
  EXPECT_FALSE(j.reusable(4, p4.url));
  EXPECT_FALSE(j.reusable(5, p3.url)) << "never journaled";
  // Pages 0, 1, 3 and 4 carry a validator: a rerun asks the site about them.
  EXPECT_EQ(j.pagesKept(), 4u);
  // Page 4 was counted above although its file had changed, so the count goes by entries and not
  // by bytes. Page 5 now raises it from 4 to 5, and page 1, journaled before, adds nothing.
  j.record(page(5, "five"));
  j.record(page(1, "one", ""));
  EXPECT_EQ(j.pagesKept(), 5u) << "each page once";
}

TEST_F(JournalTest, RecordHashesTheFinishedPageAndForgetRemovesTheJournal) {
  JournalEntry p = page(0, "a finished page");
  std::string path;
  {
    Journal j(JournalFile::open(state, key, trust()), ::geteuid());
    // With length and hash blanked, the right values can only come from the file at the entry's
    // path, which shows that the journal read it.
    JournalEntry unhashed = p;
    unhashed.length = 0;
    unhashed.sha256.clear();
    j.record(unhashed);
    EXPECT_FALSE(j.flush());
    // Read behind the journal's back: the run holds it, so it cannot be opened again.
    path = state + "/" + vellix::journalFileName(key);
    const std::string text = slurp(path);
    // Skips the header. One page was recorded, so the rest is a single line, whose line feed is
    // cut off before parsing.
    const std::string line = text.substr(text.find('\n') + 1);
    ASSERT_FALSE(line.empty());
    std::optional<JournalEntry> e = parseJournalLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->sha256, p.sha256);
    EXPECT_EQ(e->length, p.length);
    // The journal is still open when it is forgotten; the check after the block shows that closing
    // it does not bring the file back.
    EXPECT_FALSE(j.forget());
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path)) << "nothing is written after forget";
}

TEST_F(JournalTest, OneRunAtATimeHoldsTheJournal) {
  const JournalEntry a = page(0, "first");
  std::string path;
  {
    JournalFile first = JournalFile::open(state, key, trust());
    ASSERT_TRUE(first.usable()) << first.warning();
    EXPECT_FALSE(first.heldElsewhere());
    path = first.path();
    ASSERT_FALSE(first.append(a));
    const std::string before = slurp(path);

    // Both opens are in one process, so the lock must tell apart two opens and not just two
    // processes. A held journal has a flag of its own, which is why the warning stays empty.
    JournalFile second = JournalFile::open(state, key, trust());
    EXPECT_TRUE(second.heldElsewhere());
    EXPECT_FALSE(second.usable());
    EXPECT_EQ(second.warning(), "");
    EXPECT_TRUE(second.entries().empty());
    EXPECT_EQ(second.path(), path);
    EXPECT_EQ(slurp(path), before) << "the refused run must not touch the journal";

    JournalFile otherSize = JournalFile::open(state, BookKey{key.baseUrl, key.id, "large"},
                                              trust());
    EXPECT_TRUE(otherSize.usable()) << "another size of the book has a journal of its own";
  }
  {
    JournalFile next = JournalFile::open(state, key, trust());
    ASSERT_TRUE(next.usable()) << "let go of when its run ends";
    ASSERT_EQ(next.entries().size(), 1u);
    EXPECT_FALSE(next.remove());
    // next is still alive here: with its file removed, its lock must not stand in the way of a new
    // journal at the same path.
    JournalFile after = JournalFile::open(state, key, trust());
    ASSERT_TRUE(after.usable()) << "a journal removed is a new one for the next run";
    EXPECT_TRUE(after.entries().empty());
  }
}

TEST_F(JournalTest, LockOfARunThatIsKilledIsGone) {
  // The pipe tells the parent when the child has opened the journal; without that wait the parent
  // could get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGKILL runs no destructors, so the system has to free the lock. The child sits in pause until
  // it is killed, and the _exit behind it keeps it from running on into the remaining tests.
  if (child == 0) {
    JournalFile held = JournalFile::open(state, key, trust());
    const char c = held.usable() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of an endless wait.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(JournalFile::open(state, key, trust()).heldElsewhere());
  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal. Waiting for the child makes sure the process has ended, and its
  // lock with it, before the journal is opened again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  JournalFile j = JournalFile::open(state, key, trust());
  EXPECT_TRUE(j.usable()) << j.warning();
  EXPECT_FALSE(j.heldElsewhere());
}
