// tessel's name services: -s rules, per-entry name editing (rules,
// --strip-components, leading '/' and drive letters, -P), -C composition,
// the escaping printer, the -w prompt, path comparison, number text and the
// long listing line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive_entry.h"
#include "err.h"
#include "tessel.h"

using namespace std::literals;

namespace {

// An option record that frees its rules.
struct Record {
  // Zeroed, so a test states only the fields it needs: no rules, nothing to strip, no -P and no
  // warning given yet.
  tessel t{};
  Record() = default;
  // Rules are kept in the order given, which matters because apply_substitution works through them
  // in sequence.
  explicit Record(std::initializer_list<const char *> rules) {
    for (const char *rule : rules) add_substitution(&t, rule);
  }
  // Runs on every way out of a test, also when an ASSERT returns early.
  ~Record() { cleanup_substitution(&t); }
};

// Entries come from archive_entry_new and must go back through archive_entry_free, not delete.
struct EntryDeleter {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// Builds an entry with a name and, if given, a link target. The file type is set only for a
// symbolic link; tests that depend on another type set it themselves. The copy calls duplicate the
// text, so the arguments need not outlive the call.
Entry make_entry(const char *path, const char *hardlink = nullptr, const char *symlink = nullptr) {
  Entry e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path);
  if (hardlink != nullptr) archive_entry_copy_hardlink(e.get(), hardlink);
  if (symlink != nullptr) {
    archive_entry_set_filetype(e.get(), AE_IFLNK);
    archive_entry_copy_symlink(e.get(), symlink);
  }
  return e;
}

// Makes a null comparable: a std::string may not be built from a null pointer, and the "(null)"
// text keeps a missing value apart from an empty one.
std::string or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// What a call printed on a stdio stream, read back through a memory stream.
class MemoryStream {
 public:
  MemoryStream() : stream_(open_memstream(&data_, &size_)) {}
  // The order matters: closing can still write to the buffer, and the buffer belongs to the
  // caller, who frees it after that.
  ~MemoryStream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  FILE *get() { return stream_; }
  // The buffer pointer and size are up to date only after a flush or a close. Flushing leaves the
  // stream open, so more can be printed and read later.
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  // Must stay the last member. Members are initialised in the order of declaration, so the
  // defaults of data_ and size_ are in place before open_memstream stores into them; declared
  // earlier, its results would be overwritten.
  FILE *stream_;
};

// ---- -s rules ---------------------------------------------------------------

struct RewriteCase {
  std::vector<const char *> rules;
  const char *name;
  // 1 when a rule rewrote the name, 0 when none matched, -1 when the replacement names a group
  // that the pattern lacks.
  int want_status;
  std::string want;  // the result when want_status is 1
  bool symlink_only = false;
};

// The g flag hands the rest of the name to the next rule; it does not repeat the same rule. For
// "aaa" with "/a/A/g" and "/a/C/g", the first rule turns one a into A, the second turns one a of
// the remaining "aa" into C, and the last a is copied: "ACa".
const RewriteCase kRewrites[] = {
    {{",^,x/,"}, "a", 1, "x/a"},
    {{"/a/b/"}, "aaa", 1, "baa"},  // one replacement without g
    {{"/\\(o*\\)$/<\\1>/"}, "foo", 1, "f<oo>"},
    {{"/o/~~/"}, "foo", 1, "fooo"},     // ~ is the matched text
    {{"/o/\\~/"}, "foo", 1, "f~o"},     // \~ is a literal tilde
    {{"/o/\\\\/"}, "foo", 1, "f\\o"},   // \\ is one backslash
    {{"/o/\\x/"}, "foo", 1, "f\\xo"},   // any other escape is kept whole
    {{"/x/\\2/"}, "axb", -1, ""},       // no second group in the pattern
    {{"/\\(a\\)/\\2/"}, "a", -1, ""},
    {{"/\\(a\\)\\|b/[\\1]/"}, "b", 1, "[]"},  // a group that took no part inserts nothing
    {{"/z/y/"}, "abc", 0, ""},
    {{"/^a/A/", "/^b/B/"}, "ab", 1, "Ab"},    // without g the first match ends the rewrite
    {{"/^a/A/g", "/b/B/"}, "abab", 1, "ABab"},  // g: the next rule works on the rest
    {{"/a/A/g", "/a/C/g"}, "aaa", 1, "ACa"},    // each rule applies once per name
    {{"/z/Z/", "/a/A/"}, "ab", 1, "Ab"},        // rules that do not match are passed over
    {{"|/usr|/opt|"}, "/usr/lib", 1, "/opt/lib"},  // any delimiter
    {{"/a/A/", "/b/B/s"}, "ab", 1, "aB", true},  // links: only rules with s
    {{"/a/A/"}, "ab", 0, "", true},
    {{"/.*//"}, "abc", 1, ""},
};

TEST(Substitution, RewritesNamesByTheRules) {
  for (const RewriteCase &c : kRewrites) {
    Record r;
    for (const char *rule : c.rules) add_substitution(&r.t, rule);
    // Starts with old text, so a status of 0 or -1 also proves that the result was cleared.
    std::string result = "stale";
    int status = apply_substitution(&r.t, c.name, result, c.symlink_only);
    SCOPED_TRACE(std::string(c.rules[0]) + " on " + c.name);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(result, c.want_status == 1 ? c.want : "");
  }
}

// The case where no rule was ever added: it must report "no match" and not fail.
TEST(Substitution, WithoutRulesNothingMatches) {
  Record r;
  std::string result;
  EXPECT_EQ(apply_substitution(&r.t, "abc", result, 0), 0);
}

TEST(Substitution, PrintFlagShowsTheRewriteOnStandardError) {
  Record r({"/a/b/p"});
  std::string result;
  testing::internal::CaptureStderr();
  // The log line shows both names escaped, so a newline in a name cannot break it in two. The
  // result itself keeps the real newline.
  EXPECT_EQ(apply_substitution(&r.t, "a\nx", result, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a\\nx >> b\\nx\n");
  EXPECT_EQ(result, "b\nx");
}

struct BadRuleCase {
  const char *rule;
  const char *message;
};
// Flags are read from left to right and the first bad one is named: in "gx" the g is accepted and
// x is reported.
const BadRuleCase kBadRules[] = {
    {"", "tessel: Empty replacement string\n"},
    {"/abc", "tessel: Invalid replacement string\n"},
    {"/a/b", "tessel: Invalid replacement string\n"},
    {"/a/b/q", "tessel: Invalid replacement flag q\n"},
    {"/a/b/gx", "tessel: Invalid replacement flag x\n"},
};

TEST(SubstitutionDeathTest, SyntaxErrorsAreFatal) {
  cvfe_progname = "tessel";
  for (const BadRuleCase &c : kBadRules) {
    SCOPED_TRACE(c.rule);
    // The messages hold no regex operators, so they serve as expressions without escaping. A row
    // whose text has a dot or a bracket would need it.
    EXPECT_EXIT(
        {
          tessel t{};
          add_substitution(&t, c.rule);
        },
        testing::ExitedWithCode(1), std::string("^") + c.message + "$");
  }
  // The pattern opens a group and never closes it. The reason after the colon comes from the regex
  // library and differs between systems, so any text is accepted.
  EXPECT_EXIT(
      {
        tessel t{};
        add_substitution(&t, "/a\\(/b/");
      },
      testing::ExitedWithCode(1), "^tessel: Invalid regular expression: .+\n$");
}

// ---- edit_pathname ----------------------------------------------------------

struct EditCase {
  // Members have defaults so that a row can stop after the last value it cares about.
  const char *name;
  int strip = 0;
  bool absolute = false;
  std::vector<const char *> rules = {};
  // The test compares only zero against nonzero, so a 1 or a -1 in a row tells the reader which
  // kind of skip is meant but is not checked.
  int want_status = 0;  // 0 keep, else skip
  // Required when the name is kept, as it is compared with a std::string and a null there would be
  // undefined behaviour.
  const char *want = nullptr;  // name when kept
  const char *warning = "";    // what standard error shows
};

// The order of the edits shows in the last rows. With strip 1, "a/b" first becomes "pre/a/b" by
// the rule and then "a/b" by stripping. "x" becomes "/abs" by its rule, and then the leading '/'
// goes, with the warning.
const EditCase kEdits[] = {
    {"a/b/c", 2, false, {}, 0, "c"},
    {"a/b", 2, false, {}, 1},
    {"a/b/", 2, false, {}, 1},
    {"a//b/c", 2, false, {}, 0, "b/c"},
    {"/a/b", 1, false, {}, 0, "a/b"},  // the leading '/' ends an empty first element
    {"a", 1, false, {}, 1},
    {"a/b", 0, false, {}, 0, "a/b"},
    {"/etc/passwd", 0, false, {}, 0, "etc/passwd", "tessel: Removing leading '/' from member names\n"},
    {"//x", 0, false, {}, 0, "x", "tessel: Removing leading '/' from member names\n"},
    {"/", 0, false, {}, 0, ".", "tessel: Removing leading '/' from member names\n"},
    {"\\x", 0, false, {}, 0, "x", "tessel: Removing leading '\\' from member names\n"},
    {"C:\\temp\\x", 0, false, {}, 0, "temp\\x",
     "tessel: Removing leading drive letter from member names\n"},
    {"/../x", 0, false, {}, 0, "x", "tessel: Removing leading drive letter from member names\n"},
    {"//./pipe/x", 0, false, {}, 0, "pipe/x",
     "tessel: Removing leading drive letter from member names\n"},
    {"//?/UNC/host/x", 0, false, {}, 0, "host/x",
     "tessel: Removing leading drive letter from member names\n"},
    {"//?/c:/x", 0, false, {}, 0, "x", "tessel: Removing leading drive letter from member names\n"},
    {"../x", 0, false, {}, 0, "../x"},  // left for the disk writer to refuse
    {"a/../b", 0, false, {}, 0, "a/../b"},
    {"///abs", 0, true, {}, 0, "/abs"},  // -P: one leading '/' stays
    {"/../x", 0, true, {}, 0, "/../x"},
    {"rel", 0, true, {}, 0, "rel"},
    {"a", 0, false, {",^,x/,"}, 0, "x/a"},
    {"gone", 0, false, {"/gone//"}, -1},  // empty result: skipped silently
    {"axb", 0, false, {"/x/\\2/"}, 1, nullptr, "tessel: Invalid substitution, skipping entry\n"},
    {"a/b", 1, false, {",^,pre/,"}, 0, "a/b"},  // rules run before stripping
    {"x", 0, false, {"|x|/abs|"}, 0, "abs",
     "tessel: Removing leading '/' from member names\n"},  // and before the leading '/' check
};

TEST(EditPathname, EditsAndSkipsNames) {
  cvfe_progname = "tessel";
  for (const EditCase &c : kEdits) {
    SCOPED_TRACE(c.name);
    // A new record for each row: the leading-character warning is given once per record, so a
    // shared one would leave later rows without their expected text.
    Record r;
    for (const char *rule : c.rules) add_substitution(&r.t, rule);
    r.t.strip_count = c.strip;
    r.t.absolute_paths = c.absolute;
    Entry e = make_entry(c.name);
    testing::internal::CaptureStderr();
    int status = edit_pathname(&r.t, e.get());
    // The capture ends here, before anything else runs, so that later output does not get into the
    // compared text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // After a skip the name in the entry is not looked at; only the status counts.
    if (c.want_status == 0) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(or_null(archive_entry_pathname(e.get())), c.want);
    } else {
      EXPECT_NE(status, 0);
    }
  }
}

TEST(EditPathname, FileNamedOnlySlashesIsSkipped) {
  // An ar archive's GNU string table is a regular file named "//": made
  // relative it would be the extraction directory itself.
  cvfe_progname = "tessel";
  Record r;
  Entry e = make_entry("//");
  // The type makes the difference in this test: the same all-slash name is refused for a regular
  // file and turned into "." for a directory.
  archive_entry_set_filetype(e.get(), AE_IFREG);
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&r.t, e.get()), 1);
  // Only ends the capture. The wording of the warning is checked in other tests.
  testing::internal::GetCapturedStderr();
  Entry dir = make_entry("/");
  archive_entry_set_filetype(dir.get(), AE_IFDIR);
  EXPECT_EQ(edit_pathname(&r.t, dir.get()), 0);
  EXPECT_STREQ(archive_entry_pathname(dir.get()), ".");
}

TEST(EditPathname, LeadingWarningIsGivenOncePerRun) {
  cvfe_progname = "tessel";
  Record r;
  Entry first = make_entry("/a");
  Entry second = make_entry("C:/b");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&r.t, first.get()), 0);
  EXPECT_EQ(edit_pathname(&r.t, second.get()), 0);
  // Both kinds of leading part share one flag in the record, so the drive letter in the second
  // name is removed without a message of its own.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tessel: Removing leading '/' from member names\n");
  EXPECT_STREQ(archive_entry_pathname(second.get()), "b");
}

// A row has at most one link target, and the entry name serves to show that name and target are
// judged separately.
struct LinkCase {
  const char *name;
  const char *hardlink;
  const char *symlink;
  std::vector<const char *> rules;
  int strip;
  int want_status;
  const char *want_hardlink;
  const char *want_symlink;
};

// Stripping one element turns the target "top/b" into "b". The target "b" has nothing left after
// that, so the whole entry is skipped although its name "top/a" alone would have been kept.
const LinkCase kLinks[] = {
    // Only rules with the s flag touch link targets.
    {"a", "old/t", nullptr, {"/old/new/"}, 0, 0, "old/t", nullptr},
    {"a", "old/t", nullptr, {"/old/new/s"}, 0, 0, "new/t", nullptr},
    {"a", nullptr, "old/t", {"/old/new/S"}, 0, 0, nullptr, "new/t"},
    {"a", "old", nullptr, {"/old/\\3/s"}, 0, 1, nullptr, nullptr},
    // Stripping applies to a hard-link target, not to a symbolic link's.
    {"top/a", "top/b", nullptr, {}, 1, 0, "b", nullptr},
    {"top/a", "b", nullptr, {}, 1, 1, nullptr, nullptr},
    {"top/a", nullptr, "top/b", {}, 1, 0, nullptr, "top/b"},
    // A hard-link target is made relative like the name; a symbolic link's
    // target is stored as written.
    {"a", "/etc/passwd", nullptr, {}, 0, 0, "etc/passwd", nullptr},
    {"a", nullptr, "/etc/passwd", {}, 0, 0, nullptr, "/etc/passwd"},
};

TEST(EditPathname, LinkTargets) {
  cvfe_progname = "tessel";
  for (const LinkCase &c : kLinks) {
    SCOPED_TRACE(std::string(c.name) + " " + or_null(c.hardlink) + " " + or_null(c.symlink));
    Record r;
    for (const char *rule : c.rules) add_substitution(&r.t, rule);
    r.t.strip_count = c.strip;
    // Pretends that the warning was already given, since this table is about the stored targets
    // and not the messages.
    r.t.warned_leading = 1;
    Entry e = make_entry(c.name, c.hardlink, c.symlink);
    testing::internal::CaptureStderr();
    int status = edit_pathname(&r.t, e.get());
    testing::internal::GetCapturedStderr();
    if (c.want_status == 0) {
      EXPECT_EQ(status, 0);
      // Both sides go through or_null, so an expected null is met only by a missing target.
      EXPECT_EQ(or_null(archive_entry_hardlink(e.get())), or_null(c.want_hardlink));
      EXPECT_EQ(or_null(archive_entry_symlink(e.get())), or_null(c.want_symlink));
    } else {
      EXPECT_NE(status, 0);
    }
  }
}

// ---- -C ---------------------------------------------------------------------

struct ChdirCase {
  // Directories in the order in which the -C options would give them.
  std::vector<const char *> dirs;
  const char *want;
};
const ChdirCase kChdirs[] = {
    {{"a"}, "a"},
    {{"/a", "b"}, "/a/b"},
    {{"/a/", "b"}, "/a/b"},  // one trailing '/' is dropped before joining
    {{"a", "b", "c"}, "a/b/c"},
    {{"a", "/b"}, "/b"},  // an absolute directory starts over
};

// set_chdir only joins names and enters nothing, so these directories need not exist.
TEST(Chdir, PendingDirectoriesCompose) {
  for (const ChdirCase &c : kChdirs) {
    tessel t{};
    for (const char *dir : c.dirs) set_chdir(&t, dir);
    // Stops the test before the optional is dereferenced, which would be undefined if it were
    // empty.
    ASSERT_TRUE(t.pending_dir.has_value());
    EXPECT_EQ(*t.pending_dir, c.want);
  }
}

TEST(Chdir, DoChdirEntersOnceAndForgets) {
  char templ[] = "/tmp/tessel_chdir_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string top = templ;
  ASSERT_EQ(mkdir((top + "/b").c_str(), 0700), 0);
  // The working directory belongs to the whole process, so the old one is remembered and restored
  // at the end.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);

  tessel t{};
  set_chdir(&t, top.c_str());
  set_chdir(&t, "b");
  // Enters the joined path in one step. Between the two set_chdir calls nothing had moved, and
  // afterwards the pending value is gone.
  do_chdir(&t);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), top + "/b");
  EXPECT_FALSE(t.pending_dir.has_value());
  do_chdir(&t);  // nothing pending: stays
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), top + "/b");

  // Leaves the directory before removing it. The inner one goes first, because rmdir takes only
  // empty directories.
  ASSERT_EQ(chdir(saved), 0);
  rmdir((top + "/b").c_str());
  rmdir(top.c_str());
}

// The path is accepted when it is set; the failure appears only when do_chdir tries to enter it.
// That ends the process, so the whole sequence runs in the child.
TEST(ChdirDeathTest, FailureIsOneLine) {
  cvfe_progname = "tessel";
  EXPECT_EXIT(
      {
        tessel t{};
        set_chdir(&t, "/nonexistent/dir");
        do_chdir(&t);
      },
      testing::ExitedWithCode(1), "^tessel: could not chdir to '/nonexistent/dir'\n$");
}

// ---- safe_fprintf -------------------------------------------------------------

struct EscapeCase {
  std::string_view text;
  std::string_view want;
};
// Bytes without a letter escape are written as a backslash and three octal digits: 0x7f is 177,
// 0x1b is 033, and 0xc3 0xa9 become 303 and 251.
const EscapeCase kEscapesC[] = {
    {"plain name", "plain name"},
    {"a\nb", "a\\nb"},
    {"\x01", "\\001"},
    {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
    {"back\\slash", "back\\\\slash"},
    {"\x7f", "\\177"},
    {"caf\xc3\xa9", "caf\\303\\251"},  // not characters in the C locale
    {"\x1b[31mred", "\\033[31mred"},   // terminal escapes are defused
};

// Takes a pointer and a count so that file-level and local tables can both be used. Which bytes
// count as printable depends on the locale, so the caller must set it first.
void expect_escapes(const EscapeCase *cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    MemoryStream out;
    safe_fprintf(out.get(), "%s", std::string(cases[i].text).c_str());
    EXPECT_EQ(out.text(), cases[i].want) << "input " << testing::PrintToString(std::string(cases[i].text));
  }
}

TEST(SafeFprintf, EscapesInTheCLocale) {
  std::setlocale(LC_ALL, "C");
  expect_escapes(kEscapesC, std::size(kEscapesC));
}

TEST(SafeFprintf, KeepsPrintableCharactersOfUtf8) {
  // Not every system has this locale; without it the test is skipped, because the expected
  // characters would not be printable.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  const EscapeCase cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"\xc2\x85", "\\302\\205"},  // NEL converts but does not print
      // After a byte that is no character, every byte is shown singly, even
      // the valid character behind it.
      {"\xff\xc3\xa9", "\\377\\303\\251"},
      {"a\\b", "a\\\\b"},
  };
  expect_escapes(cases, std::size(cases));
  // The locale is shared by the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

TEST(SafeFprintf, LongTextIsWholeAndEscaped) {
  std::setlocale(LC_ALL, "C");
  std::string name;
  std::string want;
  // Every seventh character is a newline, starting with the first: 43 of the 300. Each grows to
  // two characters, so 343 come out between the brackets, which shows that nothing is cut when the
  // text gets longer.
  for (int i = 0; i < 300; ++i) {
    name += (i % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    want += (i % 7 == 0) ? "\\n" : std::string(1, static_cast<char>('a' + i % 26));
  }
  MemoryStream out;
  safe_fprintf(out.get(), "<%s>", name.c_str());
  EXPECT_EQ(out.text(), "<" + want + ">");
}

// ---- yes --------------------------------------------------------------------

struct AnswerCase {
  const char *answer;  // null: the other end is closed without an answer
  int want;
};
// The first character after blanks and tabs decides: "  \t y" is a yes, "x y" is not. An empty
// line, blanks alone and a closed connection all count as no.
const AnswerCase kAnswers[] = {
    {"y\n", 1}, {"Y\n", 1}, {"yes\n", 1}, {"  \t y", 1}, {"n\n", 0},
    {"\n", 0},  {"   ", 0}, {"x y\n", 0}, {nullptr, 0},
};

// yes both asks and reads through descriptor 2, so one end of a socket pair takes its place while
// the other end plays the user. A pipe would not do, as text has to go both ways.
TEST(Yes, ReadsTheAnswerFromDescriptorTwo) {
  for (const AnswerCase &c : kAnswers) {
    SCOPED_TRACE(c.answer != nullptr ? c.answer : "(closed)");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Empties what earlier code left in the stderr buffer; otherwise it would land in the socket
    // ahead of the question.
    std::fflush(stderr);
    int saved = dup(2);
    ASSERT_EQ(dup2(pair[0], 2), 2);
    // The answer is sent before the question is asked and waits in the socket, so one thread is
    // enough. With no answer just the sending side is shut down: yes then reads an end of file,
    // while the question can still be read back.
    if (c.answer != nullptr)
      ASSERT_EQ(write(pair[1], c.answer, std::strlen(c.answer)),
                static_cast<ssize_t>(std::strlen(c.answer)));
    else
      shutdown(pair[1], SHUT_WR);
    int got = yes("extract '%s'", "a\tb");
    // The question must leave the buffer while descriptor 2 is still the socket.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // With descriptor 2 restored, this was the last copy of that end. The read below therefore
    // meets an end of file, and does not wait, if nothing was written.
    close(pair[0]);
    char question[128] = {};
    ssize_t n = read(pair[1], question, sizeof question - 1);
    close(pair[1]);
    EXPECT_EQ(got, c.want);
    // A failed read gives -1, which must not be turned into a huge unsigned length. The tab in the
    // argument comes out as "\t", so the prompt escapes names as the listing does.
    EXPECT_EQ(std::string(question, n > 0 ? static_cast<size_t>(n) : 0), "extract 'a\\tb' (y/N)? ");
  }
}

// ---- pathcmp, tar_i64toa ----------------------------------------------------

struct PathcmpCase {
  const char *a;
  const char *b;
  // Only the sign is compared, since a comparison function may return any positive or negative
  // number.
  int want_sign;
};
// One trailing '/' is ignored but not two, so "dir//" sorts after "dir". In the last row 0xff is
// 255 and greater than 1; as a signed char it would be -1 and the order would turn round.
const PathcmpCase kPathcmps[] = {
    {"a/b", "a/b", 0}, {"./a", "a", 0},  {"a", "./a", 0}, {"dir/", "dir", 0},
    {"dir", "dir/", 0}, {"./", "./", 0}, {"./", "", 1},   // "./" alone is not stripped
    {"a", "b", -1},     {"b", "a", 1},   {"dir//", "dir", 1},
    {"a\xff", "a\x01", 1},  // unsigned bytes
};

// Reduces any integer to 1, 0 or -1 without a branch: 5 gives 1 - 0 and -5 gives 0 - 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Pathcmp, ComparesPaths) {
  for (const PathcmpCase &c : kPathcmps) EXPECT_EQ(sign(pathcmp(c.a, c.b)), c.want_sign) << c.a << " vs " << c.b;
}

TEST(TarI64toa, FormatsEveryRange) {
  // INT64_MIN is the hard case: its magnitude does not fit in an int64_t, so simply negating the
  // value would overflow.
  const std::pair<int64_t, const char *> cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {1234567890123LL, "1234567890123"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto &[value, want] : cases) EXPECT_STREQ(tar_i64toa(value), want);
}

// ---- long listing -----------------------------------------------------------

// Entries for the listing, all in UTC so the dates are fixed.
class ListItem : public testing::Test {
 protected:
  // tzset makes the C library take up the changed TZ. The C locale fixes the month names that
  // strftime writes and the set of printable characters.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::setlocale(LC_ALL, "C");
  }

  // Everything but the arguments is fixed: mode 0644, uid 1000, gid 100 and one link. A null user
  // or group leaves the name unset, so the listing has to fall back on the ids.
  static Entry file(const char *name, const char *user, const char *group, int64_t size, time_t mtime) {
    Entry e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), name);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_uid(e.get(), 1000);
    archive_entry_set_gid(e.get(), 100);
    if (user != nullptr) archive_entry_copy_uname(e.get(), user);
    if (group != nullptr) archive_entry_copy_gname(e.get(), group);
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), mtime, 0);
    archive_entry_set_nlink(e.get(), 1);
    return e;
  }

  // The record is taken by reference because list_item_verbose stores the column widths in it;
  // with a copy, every line would start from the narrow columns again.
  std::string line(tessel &t, archive_entry *e) {
    MemoryStream out;
    list_item_verbose(&t, out.get(), e);
    return out.text();
  }
};

TEST_F(ListItem, ColumnsWidenAndStayWide) {
  // One record for all lines of the test, since the point is how each line changes the width of
  // the next ones.
  tessel t{};
  time_t now = std::time(nullptr);
  // 1 day ago, in the current year's format: "%b %e %H:%M".
  time_t recent = now - 86400;
  char date[64];
  struct tm tm;
  gmtime_r(&recent, &tm);
  strftime(date, sizeof date, "%b %e %H:%M", &tm);
  std::string d = date;

  Entry a = file("a", "root", "wheel", 5, recent);
  // Group and size share 13 columns: "wheel" takes 5, the size "5" takes 1, and 7 blanks fill the
  // space between. The owner column is 6 wide, so "root" gets two blanks and a separator.
  EXPECT_EQ(line(t, a.get()), "-rw-r--r--  1 root   wheel       5 " + d + " a");
  EXPECT_EQ(t.user_width, 6u);
  EXPECT_EQ(t.size_width, 13u);

  // A long user name widens the owner column for this and later lines.
  Entry b = file("b", "longusername", "g", 123, recent);
  // The name has 12 characters and sets the owner column to that width. In the next line "u" is
  // padded to 12 as well.
  EXPECT_EQ(line(t, b.get()), "-rw-r--r--  1 longusername g         123 " + d + " b");
  Entry c = file("c", "u", "g", 1, recent);
  EXPECT_EQ(line(t, c.get()), "-rw-r--r--  1 u            g           1 " + d + " c");

  // Missing names show the ids; the owner id carries an extra space.
  Entry n = file("n", nullptr, "", 1, recent);
  // An empty group name counts as missing, just like a null user name.
  EXPECT_EQ(line(t, n.get()), "-rw-r--r--  1 1000         100         1 " + d + " n");

  // Group and size that overflow their 13 columns widen them by one more.
  Entry big = file("big", "u", "averyverylonggroup", 1234567890, recent);
  EXPECT_EQ(line(t, big.get()), "-rw-r--r--  1 u            averyverylonggroup 1234567890 " + d + " big");
  // 18 characters of group plus 10 digits make 28, and one more for the blank between them gives
  // 29. The next line shows the width staying: "g", 27 blanks and "1" are 29 again.
  EXPECT_EQ(t.size_width, 29u);
  Entry after = file("s", "u", "g", 1, recent);
  EXPECT_EQ(line(t, after.get()), "-rw-r--r--  1 u            g" + std::string(27, ' ') + "1 " + d + " s");
}

TEST_F(ListItem, HalfYearRuleAndSpecialEntries) {
  tessel t{};
  time_t now = std::time(nullptr);
  auto format = [](time_t when, const char *fmt) {
    char text[64];
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(text, sizeof text, fmt, &tm);
    return std::string(text);
  };
  // Half of 365 days in seconds: 182.5 * 86400.
  const time_t half_year = 15768000;
  // Each date lies a minute to one side of the limit, past and future. The minute leaves room for
  // the clock moving on between reading it here and printing the line.
  const std::pair<time_t, const char *> dates[] = {
      {now - half_year + 60, "%b %e %H:%M"},
      {now + half_year - 60, "%b %e %H:%M"},
      {now - half_year - 60, "%b %e  %Y"},
      {now + half_year + 60, "%b %e  %Y"},
  };
  for (const auto &[when, fmt] : dates) {
    Entry e = file("f", "u", "g", 0, when);
    std::string got = line(t, e.get());
    // The blanks on both sides and the name behind the date make sure that the whole date column
    // is matched, not a part of a longer one.
    EXPECT_NE(got.find(" " + format(when, fmt) + " f"), std::string::npos) << got;
  }

  Entry dev = file("dev/sda", "root", "disk", 0, now);
  // Changes the type only; the mode 0644 from file stays, so the line begins with "brw-r--r--".
  archive_entry_set_filetype(dev.get(), AE_IFBLK);
  archive_entry_set_rdevmajor(dev.get(), 8);
  archive_entry_set_rdevminor(dev.get(), 1);
  std::string got = line(t, dev.get());
  // A device shows its major and minor numbers in place of the size, right-aligned in the same 13
  // columns: "disk", 6 blanks and "8,1".
  EXPECT_TRUE(got.starts_with("brw-r--r--  1 root   disk      8,1 ")) << got;

  Entry hard = file("h", "u", "g", 0, now);
  archive_entry_copy_hardlink(hard.get(), "target");
  got = line(t, hard.get());
  EXPECT_TRUE(got.ends_with(" h link to target")) << got;

  // This entry has no owner, size or time, so only the end of the line is checked. The link target
  // goes through the same escaping as a name.
  Entry sym = make_entry("l", nullptr, "t\nx");
  got = line(t, sym.get());
  EXPECT_TRUE(got.ends_with(" l -> t\\nx")) << got;
}

}  // namespace
