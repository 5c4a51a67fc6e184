// The mtree reader: the text syntax (continuations, comments, escapes, /set
// and /unset), keywords and their messages, relative and full names, data
// and attributes taken from the files on disk, and the guards that keep a
// hostile text from blocking on a FIFO or following a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

struct Got {
  int status;
  std::string path;
  mode_t type;
  int64_t uid;
  int64_t size;
  std::string message;  // for statuses other than OK
  std::string data;
  std::string hardlink;
  struct archive_entry *entry_copy = nullptr;
};

struct Result {
  std::vector<Got> entries;
  int last;  // the status that ended the walk (EOF or an error)
  std::string last_message;
};

// A fresh working directory per test, so the files a text names are ours.
class MtreeRead : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }

  static Result read_text(std::string_view text, bool all_formats = false) {
    Result res;
    struct archive *a = archive_read_new();
    if (all_formats)
      archive_read_support_format_all(a);
    else
      archive_read_support_format_mtree(a);
    EXPECT_EQ(archive_read_open_memory(a, text.data(), text.size()), ARCHIVE_OK);
    struct archive_entry *e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN ||
           r == ARCHIVE_FAILED) {
      Got g{r,
            archive_entry_pathname(e) ? archive_entry_pathname(e) : "",
            archive_entry_filetype(e),
            static_cast<int64_t>(archive_entry_uid(e)),
            archive_entry_size(e),
            r == ARCHIVE_OK ? "" : archive_error_string(a),
            "",
            archive_entry_hardlink(e) ? archive_entry_hardlink(e) : ""};
      g.entry_copy = archive_entry_clone(e);
      if (r != ARCHIVE_FAILED) {
        char buf[1000];
        ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) g.data.append(buf, n);
      }
      res.entries.push_back(g);
      EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_MTREE);
    }
    res.last = r;
    res.last_message = archive_error_string(a);
    archive_read_finish(a);
    return res;
  }
  void TearDownEntries(Result &r) {
    for (Got &g : r.entries) archive_entry_free(g.entry_copy);
  }

  writer_test::ScratchDir dir_{"mtree-read"};  // removed after TearDown
  fs::path old_;
};

std::vector<std::string> paths(const Result &r) {
  std::vector<std::string> p;
  for (const Got &g : r.entries) p.push_back(g.path);
  return p;
}

TEST_F(MtreeRead, RecognisedOnlyByItsSignature) {
  Result r = read_text("#mtree\nf type=file\n", true);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "f");
  TearDownEntries(r);

  struct archive *a = archive_read_new();
  archive_read_support_format_mtree(a);
  const char other[] = "# some other text\nf type=file\n";
  ASSERT_EQ(archive_read_open_memory(a, other, sizeof other - 1), ARCHIVE_OK);
  struct archive_entry *e;
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
  archive_read_finish(a);
}

// Names: relative names build on the current directory, directories
// descend, ".." climbs, names with '/' or "." stand for themselves.
struct NameCase {
  const char *what;
  std::string_view text;
  std::vector<std::string> want;
};
const NameCase kNames[] = {
    {"dir descends, .. climbs", "#mtree\ndir type=dir\nf type=file\n..\ng type=file\n",
     {"dir", "dir/f", "g"}},
    {"nested", "#mtree\na type=dir\nb type=dir\nc type=file\n..\n..\nd type=file\n",
     {"a", "a/b", "a/b/c", "d"}},
    {"full names", "#mtree\n./x/y type=file\n. type=dir\nz type=file\n", {"./x/y", ".", "z"}},
    {"escapes", "#mtree\na\\040b type=file\nc\\sd type=file\ne\\012f type=file\n"
                "t\\tu type=file\nback\\\\x type=file\nnul\\0 type=file\n",
     {"a b", "c d", "e\nf", "t\tu", "back\\\\x", "nul"}},
    {"comments, blanks and CR lines", "#mtree\n  # c\n\n\t\r\n   f type=file\n", {"f"}},
    {"continuation", "#mtree\nf \\\n type=file\n# not \\\ng type=file\n", {"f", "g"}},
    {"last line without newline dropped", "#mtree\nf type=file\ng type=file", {"f"}},
};

TEST_F(MtreeRead, Names) {
  for (const NameCase &c : kNames) {
    Result r = read_text(c.text);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << c.what << ": " << r.last_message;
    EXPECT_EQ(paths(r), c.want) << c.what;
    TearDownEntries(r);
  }
}

TEST_F(MtreeRead, SetUnsetAndRepeatedKeywords) {
  Result r = read_text(
      "#mtree\n/set type=file uid=0\na size=3\nb uid=5\n/unset uid\nc\n/set uid=9 uid=8\nd\n"
      "/unset all\ne type=file\n");
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].type, AE_IFREG);
  EXPECT_EQ(r.entries[0].uid, 0);
  EXPECT_EQ(r.entries[1].type, AE_IFREG);
  EXPECT_EQ(r.entries[1].uid, 5);
  EXPECT_EQ(r.entries[2].uid, 0);  // never set after /unset uid
  EXPECT_EQ(r.entries[3].uid, 8);  // the last of a key wins
  EXPECT_EQ(r.entries[4].status, ARCHIVE_OK);
  TearDownEntries(r);

  // Two lines of one full name make one entry; the later line wins.
  r = read_text("#mtree\n./f type=file uid=1\n./g type=file\n./f uid=2\n");
  EXPECT_EQ(paths(r), (std::vector<std::string>{"./f", "./g"}));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].uid, 2);
  TearDownEntries(r);
}

TEST_F(MtreeRead, Keywords) {
  Result r = read_text(
      "#mtree\n"
      "f type=file mode=0640 uid=7 gid=8 uname=u gname=g nlink=3 time=1000.5 flags=nodump "
      "sha256=ab cksum=1 ignore tags=x\n"
      "c type=char device=native,8,1\n"
      "b type=block device=native,0x10,010\n"
      "l type=link link=target\n"
      "big type=file uid=99999999999999999999 time=-5\n");
  ASSERT_EQ(r.last, ARCHIVE_EOF) << r.last_message;
  ASSERT_EQ(r.entries.size(), 5u);
  for (const Got &g : r.entries) EXPECT_EQ(g.status, ARCHIVE_OK) << g.path << g.message;
  struct archive_entry *f = r.entries[0].entry_copy;
  EXPECT_EQ(archive_entry_mode(f) & 07777, 0640u);
  EXPECT_EQ(archive_entry_gid(f), 8u);
  EXPECT_STREQ(archive_entry_uname(f), "u");
  EXPECT_STREQ(archive_entry_gname(f), "g");
  EXPECT_EQ(archive_entry_nlink(f), 3u);
  EXPECT_EQ(archive_entry_mtime(f), 1000);
  EXPECT_EQ(archive_entry_mtime_nsec(f), 5);  // the digits after the point count nanoseconds
  EXPECT_STREQ(archive_entry_fflags_text(f), "nodump");
  EXPECT_EQ(archive_entry_rdevmajor(r.entries[1].entry_copy), 8u);
  EXPECT_EQ(archive_entry_rdevminor(r.entries[1].entry_copy), 1u);
  EXPECT_EQ(archive_entry_rdevmajor(r.entries[2].entry_copy), 16u);
  EXPECT_EQ(archive_entry_rdevminor(r.entries[2].entry_copy), 8u);
  EXPECT_EQ(r.entries[3].type, AE_IFLNK);
  EXPECT_STREQ(archive_entry_symlink(r.entries[3].entry_copy), "target");
  EXPECT_EQ(archive_entry_mtime(r.entries[4].entry_copy), -5);
  TearDownEntries(r);
}

// Problems with one line are warnings on that entry; the walk goes on.
struct WarnCase {
  std::string_view line;
  const char *message;
};
const WarnCase kWarnings[] = {
    {"f type=file mode=u+x\n", "Symbolic mode \"u+x\" unsupported"},
    {"f type=char device=native,8\n", "Malformed device attribute"},
    {"f type=socket\n", "Unrecognized file type \"socket\""},
    {"f type=file colour=red\n", "Unrecognized key colour=red"},
    {"f type=file bogus\n", "Malformed attribute \"bogus\" (98)"},
    {"f uid=3\n", "Missing type keyword in mtree specification"},
};

TEST_F(MtreeRead, KeywordProblemsWarnAndGoOn) {
  for (const WarnCase &c : kWarnings) {
    Result r = read_text("#mtree\n"s + std::string(c.line) + "next type=file\n");
    ASSERT_EQ(r.entries.size(), 2u) << c.line;
    EXPECT_EQ(r.entries[0].status, ARCHIVE_WARN) << c.line;
    EXPECT_EQ(r.entries[0].message, c.message);
    EXPECT_EQ(r.entries[0].path, "f");
    EXPECT_EQ(r.entries[1].status, ARCHIVE_OK) << c.line;
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    TearDownEntries(r);
  }
}

// Damage to the text itself stops the reader on the first header call.
struct FatalCase {
  std::string text;
  const char *message;
};

TEST_F(MtreeRead, DamagedTextIsFatal) {
  const FatalCase cases[] = {
      {"#mtree\n/unset uid=3\n", "/unset shall not contain `='"},
      {"#mtree\nf type=file\n/other x\n", "Can't parse line 3"},
      {"#mtree\n/set\n", "Can't parse line 2"},
      // The globals in force are bounded, whatever keys a text invents.
      {"#mtree\n/set" + [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += " k" + std::to_string(i) + "=1";
         return s;
       }() + "\n",
       "Too many keywords in /set"},
      {"#mtree\n" + std::string(70000, 'a') + "\n", "Line too long"},
      {"#mtree\n" + std::string(70000, 'a'), "Line too long"},  // no newline at all
      // Continuations join physical lines into one logical line, which is bounded too.
      {"#mtree\nf" + std::string(3000, ' ') + [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += std::string(3000, ' ') + "\\\n";
         return s;
       }() + "\n",
       "Line too long"},
  };
  for (const FatalCase &c : cases) {
    Result r = read_text(c.text);
    EXPECT_TRUE(r.entries.empty()) << c.message;
    EXPECT_EQ(r.last, ARCHIVE_FATAL) << c.message;
    EXPECT_EQ(r.last_message, c.message);
    TearDownEntries(r);
  }
  // Just under the bound is a line like any other.
  Result r = read_text("#mtree\nf type=file" + std::string(65000, ' ') + "\n");
  EXPECT_EQ(paths(r), std::vector<std::string>{"f"});
  TearDownEntries(r);
}

TEST_F(MtreeRead, DataAndAttributesComeFromDisk) {
  writer_test::write_file_bytes("data", "hello, world");
  ASSERT_EQ(chmod("data", 0604), 0);
  struct stat st;
  ASSERT_EQ(stat("data", &st), 0);
  Result r = read_text(
      "#mtree\n"
      "data type=file size=1\n"             // size always from disk
      "other type=file mode=0600 contents=d\\141ta uid=42\n"
      "absent type=file size=5\n"           // no file: no data, not zeros
      "gone type=file optional\n"           // optional and absent: no entry
      "./data type=dir\n"                   // wrong type on disk
      "data type=file optional nlink=9\n"); // same name again: an entry of its own
  ASSERT_EQ(r.last, ARCHIVE_EOF) << r.last_message;
  std::vector<std::string> want = {"data", "other", "absent", "./data", "data"};
  ASSERT_EQ(paths(r), want);
  EXPECT_EQ(r.entries[0].status, ARCHIVE_OK);
  EXPECT_EQ(r.entries[0].data, "hello, world");
  EXPECT_EQ(r.entries[0].size, 12);
  EXPECT_EQ(archive_entry_mode(r.entries[0].entry_copy) & 07777, 0604u);
  EXPECT_EQ(archive_entry_mtime(r.entries[0].entry_copy), st.st_mtim.tv_sec);
  EXPECT_EQ(archive_entry_ino64(r.entries[0].entry_copy), static_cast<int64_t>(st.st_ino));

  EXPECT_EQ(r.entries[1].data, "hello, world");
  EXPECT_EQ(archive_entry_mode(r.entries[1].entry_copy) & 07777, 0600u);  // the keyword wins
  EXPECT_EQ(r.entries[1].uid, 42);
  // The second name of the same file on disk is a hard link to the first.
  EXPECT_EQ(r.entries[1].hardlink, "");

  EXPECT_EQ(r.entries[2].status, ARCHIVE_OK);
  EXPECT_EQ(r.entries[2].size, 0);
  EXPECT_EQ(r.entries[2].data, "");

  EXPECT_EQ(r.entries[3].status, ARCHIVE_WARN);
  EXPECT_EQ(r.entries[3].message, "mtree specification has different type for ./data");
  EXPECT_EQ(r.entries[3].data, "");
  EXPECT_EQ(r.entries[4].status, ARCHIVE_OK);
  TearDownEntries(r);

  // Without "optional", a missing file is still an entry, with no data.
  r = read_text("#mtree\nmissing type=file\nd type=dir optional\n");
  ASSERT_EQ(paths(r), std::vector<std::string>{"missing"});
  EXPECT_EQ(r.entries[0].status, ARCHIVE_OK);
  TearDownEntries(r);

  // A missing contents file is reported; the entry has no data.
  r = read_text("#mtree\nx type=file contents=nowhere\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, ARCHIVE_WARN);
  EXPECT_EQ(r.entries[0].message, "Can't open nowhere");
  TearDownEntries(r);
}

TEST_F(MtreeRead, LaterNamesOfOneFileAreHardLinks) {
  writer_test::write_file_bytes("a", "abc");
  ASSERT_EQ(link("a", "b"), 0);
  Result r = read_text("#mtree\na type=file\nb type=file\n");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].hardlink, "");
  EXPECT_EQ(r.entries[1].hardlink, "a");
  EXPECT_EQ(r.entries[1].data, "abc");  // mtree links keep their data
  TearDownEntries(r);
}

// A text from elsewhere must not make the reader block on a FIFO, open a
// device or read through a symbolic link.
TEST_F(MtreeRead, OpensOnlyRegularFilesAndDirectories) {
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  writer_test::write_file_bytes("secret", "do not read");
  ASSERT_EQ(symlink("secret", "link"), 0);
  alarm(20);  // a blocked open would otherwise hang the test
  Result r = read_text(
      "#mtree\n"
      "fifo type=file\n"
      "x type=file contents=fifo\n"
      "link type=file\n"
      "y type=file contents=link\n"
      "z type=file contents=/dev/zero\n"
      "fifo type=fifo\n");
  alarm(0);
  ASSERT_EQ(r.last, ARCHIVE_EOF) << r.last_message;
  ASSERT_EQ(r.entries.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.entries[i].status, ARCHIVE_WARN) << r.entries[i].path;
    EXPECT_NE(r.entries[i].message.find("different type"), std::string::npos)
        << r.entries[i].message;
    EXPECT_EQ(r.entries[i].data, "") << r.entries[i].path;
  }
  EXPECT_EQ(r.entries[5].status, ARCHIVE_OK);
  EXPECT_EQ(r.entries[5].type, AE_IFIFO);
  TearDownEntries(r);
}

TEST_F(MtreeRead, DeepRelativeNamesAreBounded) {
  std::string text = "#mtree\n";
  for (int i = 0; i < 3000; ++i) text += "dddddddddd type=dir\n";
  text += "f type=file\n";
  for (int i = 0; i < 3000; ++i) text += "..\n";
  text += "top type=file\n";
  Result r = read_text(text);
  ASSERT_EQ(r.last, ARCHIVE_EOF);
  ASSERT_FALSE(r.entries.empty());
  EXPECT_EQ(r.entries.back().path, "top");  // the levels past the bound still count for ".."
  EXPECT_EQ(r.entries[2000].status, ARCHIVE_FAILED);
  EXPECT_EQ(r.entries[2000].message, "Pathname too long in mtree specification");
  TearDownEntries(r);
}

}  // namespace
