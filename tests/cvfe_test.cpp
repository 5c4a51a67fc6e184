// Front-end common library: diagnostics, the line reader and the inclusion
// and exclusion lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "line_reader.h"
#include "matching.h"

using namespace std::literals;

namespace {

// A file in a private temporary directory, removed with the fixture.
class TempFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in the buffer it is given, so the pattern is a local array
  // and not a pointer to a literal.
  void SetUp() override {
    char pattern[] = "/tmp/cvfe_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files recorded by write_file must go first.
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // The number of files so far gives the name: the first call writes f0, the next f1, so one test
  // can hold several files at once.
  std::string write_file(std::string_view bytes) {
    std::string path = dir_ + "/f" + std::to_string(files_.size());
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before a reader opens the path. The explicit length keeps embedded NULs.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Each line is copied before the next call, so the result does not depend on how long the reader
// keeps its buffer. Copying from a char pointer stops at the first NUL.
std::vector<std::string> read_all(const std::string &path, int null_separated) {
  std::vector<std::string> lines;
  struct cvfe_line_reader *r = cvfe_line_reader(path.c_str(), null_separated);
  while (const char *line = cvfe_line_reader_next(r)) lines.emplace_back(line);
  cvfe_line_reader_free(r);
  return lines;
}

using Lines = std::vector<std::string>;

struct LineCase {
  std::string_view bytes;
  int null_separated;
  Lines want;
};

// A NUL ends a name and does not merely separate two: "\0" gives one empty name while empty input
// gives none. Line mode differs in that it drops empty lines.
const LineCase kLineCases[] = {
    {""sv, 0, {}},
    {"\n\n\r\n"sv, 0, {}},                       // only line ends: nothing
    {"a\r\nb"sv, 0, {"a", "b"}},                 // CR LF, and a last line without a line end
    {"a\n\nb\n"sv, 0, {"a", "b"}},               // blank lines are skipped
    {"a\rb\r"sv, 0, {"a", "b"}},                 // a lone CR ends a line
    {"one two\n  indented \n"sv, 0, {"one two", "  indented "}},
    {"a\0b\n"sv, 0, {"a\0b"s.substr(0, 1)}},     // line mode: a NUL ends the text of a line
    {"a\0\0b"sv, 1, {"a", "", "b"}},             // two NULs: an empty name between
    {"a\0b"sv, 1, {"a", "b"}},                   // no final NUL
    {"a\nb\0c\0"sv, 1, {"a\nb", "c"}},           // null mode keeps line ends inside names
    {""sv, 1, {}},
    {"\0"sv, 1, {""}},
};

}  // namespace

TEST_F(TempFiles, LineReaderSplitsLinesAndNames) {
  for (const LineCase &c : kLineCases) {
    std::string path = write_file(c.bytes);
    EXPECT_EQ(read_all(path, c.null_separated), c.want)
        << "input " << ::testing::PrintToString(std::string(c.bytes)) << " null=" << c.null_separated;
  }
}

TEST_F(TempFiles, LineReaderReturnsLongLinesWhole) {
  // Lines around and well beyond the first buffer, which must double several
  // times, with a short line after each to catch a lost tail.
  for (size_t length : {8190u, 8191u, 8192u, 8193u, 100000u}) {
    std::string longline(length, 'x');
    // Distinct first and last characters show a shifted or clipped line, which a run of equal
    // characters would hide.
    longline[0] = 'A';
    longline[length - 1] = 'Z';
    std::string path = write_file(std::string("short\n") + longline + "\nend");
    EXPECT_EQ(read_all(path, 0), (Lines{"short", longline, "end"})) << length;
    // The sv literals keep the NUL inside the text; a std::string built from the plain literal
    // would stop before it and join the names.
    std::string path0 = write_file(std::string("short\0"sv) + longline + std::string("\0end"sv));
    EXPECT_EQ(read_all(path0, 1), (Lines{"short", longline, "end"})) << length;
  }
}

TEST_F(TempFiles, LineReaderKeepsLinesAcrossBufferRefills) {
  // Many short lines: each refill moves a partial line to the front.
  std::string bytes;
  Lines want;
  // The input comes to 50557 bytes, several times the 8192 around which the long-line test probes.
  // Every third line ends in CR LF, which varies where lines fall in the buffer.
  for (int i = 0; i < 5000; ++i) {
    want.push_back("line-" + std::to_string(i));
    bytes += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  EXPECT_EQ(read_all(write_file(bytes), 0), want);
}

TEST(LineReader, DashReadsStandardInputAndLeavesItOpen) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The real standard input is kept under another descriptor, because the dup2 below replaces
  // descriptor 0 for the whole process.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipefd[0], 0), 0);
  close(pipefd[0]);
  const char text[] = "from\nstdin\n";
  ASSERT_EQ(write(pipefd[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  // With the write end still open, the reader would wait for more bytes after "stdin" and not see
  // the end of input.
  close(pipefd[1]);
  clearerr(stdin);

  Lines got;
  struct cvfe_line_reader *r = cvfe_line_reader("-", 0);
  while (const char *line = cvfe_line_reader_next(r)) got.emplace_back(line);
  cvfe_line_reader_free(r);
  EXPECT_EQ(got, (Lines{"from", "stdin"}));
  // F_GETFD fails with -1 on a closed descriptor, so this tells whether freeing the reader closed
  // descriptor 0.
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";

  // Putting the saved descriptor back also closes the read end of the pipe, which descriptor 0 was
  // the last to hold.
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

TEST(LineReaderDeathTest, MissingFileIsFatal) {
  cvfe_progname = "tessel";
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // anchored pattern allows no other output on standard error.
  EXPECT_EXIT(cvfe_line_reader("/nonexistent/names", 0), ::testing::ExitedWithCode(1),
              "^tessel: Couldn't open /nonexistent/names: No such file or directory\n$");
}

// The directory can be opened, so the exit has to come from cvfe_line_reader_next, with the
// message for reading and not the one for opening.
TEST(LineReaderDeathTest, ReadErrorIsFatal) {
  // Reading a directory fails at the first read (EISDIR).
  EXPECT_EXIT(
      {
        struct cvfe_line_reader *r = cvfe_line_reader("/", 0);
        cvfe_line_reader_next(r);
      },
      ::testing::ExitedWithCode(1), "^tessel: Can't read /: Is a directory\n$");
}

TEST(DiagnosticsDeathTest, OneLineWithOptionalSystemError) {
  cvfe_progname = "prog";
  // cvfe_warnc returns to its caller, so its output can be captured in this process; cvfe_errc
  // exits and needs the death-test form further down.
  testing::internal::CaptureStderr();
  cvfe_warnc(0, "plain %d", 7);
  cvfe_warnc(ENOENT, "with errno %s", "x");
  // 2000 characters show that a long message is written whole and still gets its line end.
  std::string long_text(2000, 'y');
  cvfe_warnc(0, "%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: plain 7\nprog: with errno x: No such file or directory\nprog: " + long_text + "\n");
  EXPECT_EXIT(cvfe_errc(1, EACCES, "denied %s", "f"), ::testing::ExitedWithCode(1),
              "^prog: denied f: Permission denied\n$");
  // The first argument alone sets the exit status: 3 here, although the error number is 0.
  EXPECT_EXIT(cvfe_errc(3, 0, "status is the caller's"), ::testing::ExitedWithCode(3), "");
  // The program name is a global, and other tests expect the prefix "tessel:" without setting it.
  cvfe_progname = "tessel";
}

// The fuzz targets run the programs in their own process: every early end
// must reach the hook, with its status and after its message.
TEST(DiagnosticsDeathTest, ExitHookReceivesTheStatus) {
  struct Ended {
    int status;
  };
  cvfe_progname = "prog";
  cvfe_exit_hook = [](int status) { throw Ended{status}; };
  testing::internal::CaptureStderr();
  int seen = -1;
  try {
    cvfe_errc(4, 0, "fatal %s", "here");
  } catch (const Ended &e) {
    seen = e.status;
  }
  EXPECT_EQ(4, seen);
  EXPECT_EQ("prog: fatal here\n", testing::internal::GetCapturedStderr());
  seen = -1;
  try {
    cvfe_exit(0);
  } catch (const Ended &e) {
    seen = e.status;
  }
  EXPECT_EQ(0, seen);
  cvfe_exit_hook = nullptr;
  cvfe_progname = "tessel";
  EXPECT_EXIT(cvfe_exit(5), ::testing::ExitedWithCode(5), "");
}

// ---- inclusion and exclusion lists ---------------------------------------

namespace {

struct ExcludeCase {
  const char *pattern;
  const char *name;
  bool excluded;
};

// A pattern has to cover whole path elements: "b" matches the middle of "a/b/c" but neither "ab"
// nor "a/bc". A leading '^' ties it to the start of the name, so "^b" misses "a/b".
const ExcludeCase kExclusions[] = {
    {"*.o", "a/b/c.o", true},
    {"*.o", "c.o", true},
    {"*.o", "c.oo", false},
    {"b", "a/b/c", true},   // any element, and everything below it
    {"b", "b", true},
    {"b", "ab", false},
    {"b", "a/bc", false},
    {"^b", "b/c", true},
    {"^b", "a/b", false},
    {"/tmp", "/tmp", true},
    {"/tmp", "/tmp/x/y", true},
    {"/tmp", "/tmpx", false},
    {"/tmp", "tmp", false},  // an absolute pattern never matches a relative name
    {"dir/", "dir/file", true},  // one trailing '/' is dropped when stored
    {"dir//", "dir/file", true},
    {"a/b", "x/a/b/c", true},
};

}  // namespace

TEST(Matching, ExclusionsMatchAnyElementAndWhatIsBelow) {
  for (const ExcludeCase &c : kExclusions) {
    struct cvfe_matching *m = nullptr;
    // The record starts as null and is made by the first pattern added. A new one per row keeps
    // earlier patterns from deciding later rows.
    ASSERT_EQ(cvfe_exclude(&m, c.pattern), 0);
    EXPECT_EQ(cvfe_excluded(m, c.name), c.excluded ? 1 : 0) << c.pattern << " vs " << c.name;
    cvfe_cleanup_exclusions(&m);
    EXPECT_EQ(m, nullptr);
  }
}

namespace {
struct IncludeCase {
  const char *pattern;
  const char *name;
  bool kept;
};
// Unlike an exclusion, "a/b" does not match inside "x/a/b". It does keep what lies below, as in
// "./a/b/c", unless a final '$' ends the match there.
const IncludeCase kInclusions[] = {
    {"a/b", "a/b", true},      {"a/b", "a/b/", true},   {"a/b", "./a/b/c", true},
    {"a/b", "x/a/b", false},   {"a/b$", "a/b", true},   {"a/b$", "a/b/", true},
    {"a/b$", "a/b/c", false},  {"a", "ab", false},      {"a*", "ab/c", true},
};
}  // namespace

TEST(Matching, InclusionsAreAnchoredAtTheStart) {
  for (const IncludeCase &c : kInclusions) {
    struct cvfe_matching *m = nullptr;
    ASSERT_EQ(cvfe_include(&m, c.pattern), 0);
    // Once there is an inclusion, a name that matches none is excluded, so the expected result is
    // the reverse of kept.
    EXPECT_EQ(cvfe_excluded(m, c.name), c.kept ? 0 : 1) << c.pattern << " vs " << c.name;
    EXPECT_EQ(cvfe_unmatched_inclusions(m), c.kept ? 0 : 1);
    cvfe_cleanup_exclusions(&m);
  }
}

TEST(Matching, NullRecordExcludesNothing) {
  EXPECT_EQ(cvfe_excluded(nullptr, "anything"), 0);
  EXPECT_EQ(cvfe_unmatched_inclusions(nullptr), 0);
  EXPECT_EQ(cvfe_unmatched_inclusions_warn(nullptr, "x"), 0);
  struct cvfe_matching *m = nullptr;
  cvfe_cleanup_exclusions(&m);  // nothing to free
  EXPECT_EQ(m, nullptr);
}

TEST(Matching, ExclusionWinsOverInclusion) {
  struct cvfe_matching *m = nullptr;
  cvfe_include(&m, "src");
  cvfe_exclude(&m, "*.o");
  EXPECT_EQ(cvfe_excluded(m, "src/a.c"), 0);
  EXPECT_EQ(cvfe_excluded(m, "src/a.o"), 1);
  // No exclusion matches "doc/a.c"; it is left out because the only inclusion is "src".
  EXPECT_EQ(cvfe_excluded(m, "doc/a.c"), 1);
  cvfe_cleanup_exclusions(&m);
}

TEST(Matching, EachNameTakesUpTheNewestUnmatchedInclusion) {
  struct cvfe_matching *m = nullptr;
  cvfe_include(&m, "x");
  cvfe_include(&m, "y");
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 2);
  EXPECT_EQ(cvfe_excluded(m, "x"), 0);
  EXPECT_EQ(cvfe_excluded(m, "x"), 0);  // counts again on x
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 1);
  // Index 0 is the first pattern added, "x". The second "x" raised its count and did not take up
  // "y", which does not match.
  EXPECT_EQ(m->inclusions[0].matches, 2);
  cvfe_progname = "tessel";
  testing::internal::CaptureStderr();
  EXPECT_EQ(cvfe_unmatched_inclusions_warn(m, "Not found in archive"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tessel: y: Not found in archive\n");
  cvfe_cleanup_exclusions(&m);
}

TEST(Matching, OverlappingInclusionsAreEachTakenUpOnce) {
  // Both "a*" and "a/b" match "a/b"; two such names satisfy both, newest first.
  struct cvfe_matching *m = nullptr;
  cvfe_include(&m, "a*");
  cvfe_include(&m, "a/b");
  // Index 1, "a/b", was added last and is taken first; the next equal name goes to "a*", which had
  // no match yet.
  EXPECT_EQ(cvfe_excluded(m, "a/b"), 0);
  EXPECT_EQ(m->inclusions[1].matches, 1);
  EXPECT_EQ(m->inclusions[0].matches, 0);
  EXPECT_EQ(cvfe_excluded(m, "a/b"), 0);
  EXPECT_EQ(m->inclusions[0].matches, 1);
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 0);
  // Later names count on the oldest matching inclusion.
  EXPECT_EQ(cvfe_excluded(m, "a/b"), 0);
  EXPECT_EQ(m->inclusions[0].matches, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cvfe_unmatched_inclusions_warn(m, "Not found"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  cvfe_cleanup_exclusions(&m);
}

TEST_F(TempFiles, PatternFiles) {
  struct cvfe_matching *m = nullptr;
  // Exclusion files are always read by lines, even when names are null-separated.
  ASSERT_EQ(cvfe_exclude_from_file(&m, write_file("*.o\r\n\ntmp/\n"sv).c_str()), 0);
  // The blank line adds no pattern, leaving "*.o" without its CR and "tmp/".
  EXPECT_EQ(m->exclusions_count, 2);
  EXPECT_EQ(cvfe_excluded(m, "x/y.o"), 1);
  EXPECT_EQ(cvfe_excluded(m, "a/tmp/b"), 1);
  EXPECT_EQ(cvfe_excluded(m, "a/b"), 0);

  ASSERT_EQ(cvfe_include_from_file(&m, write_file("one\0two words\0"sv).c_str(), 1), 0);
  EXPECT_EQ(m->inclusions_count, 2);
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 2);
  EXPECT_EQ(cvfe_excluded(m, "two words"), 0);
  EXPECT_EQ(cvfe_excluded(m, "three"), 1);
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 1);

  ASSERT_EQ(cvfe_include_from_file(&m, write_file("three\nfour"sv).c_str(), 0), 0);
  // The second file adds to the first: "one", "three" and "four" are unmatched. The earlier lookup
  // of "three" does not count, since its pattern was not there yet.
  EXPECT_EQ(cvfe_unmatched_inclusions(m), 3);
  cvfe_cleanup_exclusions(&m);
}

TEST(MatchingDeathTest, MissingPatternFileIsFatal) {
  struct cvfe_matching *m = nullptr;
  EXPECT_EXIT(cvfe_exclude_from_file(&m, "/nonexistent/x"), ::testing::ExitedWithCode(1),
              "^tessel: Couldn't open /nonexistent/x: No such file or directory\n$");
}
