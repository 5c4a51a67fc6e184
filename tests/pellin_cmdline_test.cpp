// pellin's command line: the option parser, the -R owner parser, the option
// record the start-up fills, and the path check of extraction. The fatal
// messages and the modes are exercised from outside by test_pellin.py.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "cpio.h"
#include "err.h"
#include "getopt_test_support.h"
#include "matching.h"

namespace {

// One parser run. The words include the program name, as argv does; want lists the options in the
// order the parser returns them, with kNone for one without an argument; operands is what remains
// after the options. An initializer_list only points at its array, so build rows in place with
// braces: a row copied elsewhere would still refer to the first row's words.
struct GetoptCase {
  std::initializer_list<std::string> words;
  std::vector<Got> want;
  std::vector<std::string> operands;
  std::string message;  // standard error, exactly
};

// A long option yields the letter of its short form, so --make gives 'd' and --file gives 'F';
// those without a letter give an OPTION_ constant. In -oC5120, 'o' takes no argument, so scanning
// goes on in the same word and 'C' takes the remaining 5120. A refused option comes back as '?',
// still carrying what followed '=' (--quiet=1 gives "1"), while a refused -W bogus carries
// nothing.
const GetoptCase kGetoptCases[] = {
    {{"pellin", "-ivd"}, {{'i', kNone}, {'v', kNone}, {'d', kNone}}, {}, ""},
    {{"pellin", "-C", "5120", "-o"}, {{'C', "5120"}, {'o', kNone}}, {}, ""},
    {{"pellin", "-oC5120"}, {{'o', kNone}, {'C', "5120"}}, {}, ""},
    {{"pellin", "--make"}, {{'d', kNone}}, {}, ""},
    {{"pellin", "--file=a.cpio"}, {{'F', "a.cpio"}}, {}, ""},
    {{"pellin", "--file", "a.cpio", "x"}, {{'F', "a.cpio"}}, {"x"}, ""},
    {{"pellin", "-Wformat=newc"}, {{'H', "newc"}}, {}, ""},
    {{"pellin", "-W", "owner=0:0"}, {{'R', "0:0"}}, {}, ""},
    {{"pellin", "--insecure", "--lzma", "--no-preserve-owner", "--preserve-owner", "--quiet",
      "--version"},
     {{OPTION_INSECURE, kNone},
      {OPTION_LZMA, kNone},
      {OPTION_NO_PRESERVE_OWNER, kNone},
      {OPTION_PRESERVE_OWNER, kNone},
      {OPTION_QUIET, kNone},
      {OPTION_VERSION, kNone}},
     {},
     ""},
    // Abbreviations: unique ones resolve, shared ones name the last two rows
    // that matched, in table order.
    {{"pellin", "--lin", "--lis", "--no"}, {{'l', kNone}, {'t', kNone}, {OPTION_NO_PRESERVE_OWNER, kNone}}, {}, ""},
    {{"pellin", "--li"}, {{'?', kNone}}, {}, "pellin: Ambiguous option --li (matches --list and --link)\n"},
    {{"pellin", "--n"},
     {{'?', kNone}},
     {},
     "pellin: Ambiguous option --n (matches --numeric-uid-gid and --null)\n"},
    {{"pellin", "--pre"},
     {{'?', kNone}},
     {},
     "pellin: Ambiguous option --pre (matches --preserve-owner and --preserve-modification-time)\n"},
    {{"pellin", "--quiet=1"}, {{'?', "1"}}, {}, "pellin: Option --quiet does not allow an argument\n"},
    {{"pellin", "--owner"}, {{'?', kNone}}, {}, "pellin: Option --owner requires an argument\n"},
    {{"pellin", "-F"}, {{'?', kNone}}, {}, "pellin: Option -F requires an argument\n"},
    {{"pellin", "-X"}, {{'?', kNone}}, {}, "pellin: Option -X is not supported\n"},
    {{"pellin", "--bogus=3"}, {{'?', "3"}}, {}, "pellin: Option --bogus=3 is not supported\n"},
    {{"pellin", "-W", "bogus"}, {{'?', kNone}}, {}, "pellin: Option -W bogus is not supported\n"},
    // No old-style bundle: a first word without '-' is an operand.
    {{"pellin", "it"}, {}, {"it"}, ""},
    // Options end at the first operand, or after "--".
    {{"pellin", "-i", "pat", "-v"}, {{'i', kNone}}, {"pat", "-v"}, ""},
    {{"pellin", "-i", "--", "-v"}, {{'i', kNone}}, {"-v"}, ""},
};

TEST(CpioGetopt, Table) {
  for (const GetoptCase &tc : kGetoptCases) {
    Argv args(tc.words);
    cpio c{};
    c.argc = args.argc();
    c.argv = args.argv();
    // The reset takes no record, so the scan position it clears is not part of c. Each row needs
    // it before its first cpio_getopt call.
    cpio_getopt_reset();
    // This is the name in front of the expected messages.
    cvfe_progname = "pellin";
    // The lambda captures c by reference, so successive calls advance one and the same record.
    GetoptResult r =
        collect_options(args, c.argc, c.argv, c.argument, [&c] { return cpio_getopt(&c); });
    // Rows have no label, so the joined words identify the failing one.
    std::string line;
    for (const std::string &w : tc.words) line += w + " ";
    EXPECT_EQ(r.options, tc.want) << line;
    EXPECT_EQ(r.messages, tc.message) << line;
    EXPECT_EQ(r.operands, tc.operands) << line;
  }
}

// ---- owner_parse ------------------------------------------------------------

// A user of the system whose uid and primary gid differ, so that a result
// shows which of the two it came from; else the current user.
struct passwd_copy {
  // A copy, because the passwd entry lives in storage that later database calls may overwrite.
  std::string name;
  int uid, gid;
};
// Takes the first suitable entry of the user database, else the entry of the real uid. If neither
// is found, uid stays -1, which the caller must check before using the name.
passwd_copy some_user() {
  passwd_copy chosen{"", -1, -1};
  setpwent();
  while (struct passwd *pw = getpwent()) {
    // A name containing ':' or '.' would be split by owner_parse, which takes either as the
    // separator. Root with 0 and 0 is passed over, as equal ids could not show whether a gid came
    // from the wrong field. The fallback below checks none of this.
    if (pw->pw_uid != pw->pw_gid && pw->pw_uid < 100000 && pw->pw_gid < 100000 &&
        std::string(pw->pw_name).find_first_of(":.") == std::string::npos) {
      chosen = {pw->pw_name, static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid)};
      break;
    }
  }
  endpwent();
  if (chosen.uid < 0) {
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr) chosen = {pw->pw_name, static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid)};
  }
  return chosen;
}

// For a row with a message only the text is compared; its uid and gid are not looked at.
struct OwnerCase {
  std::string spec;
  int uid, gid;
  const char *message;  // null: success
};

TEST(OwnerParse, NamesNumbersAndErrors) {
  passwd_copy user = some_user();
  if (user.uid < 0) GTEST_SKIP() << "no user database entry to test with";
  // The group must have an entry, because one row looks it up by name and expects the same gid
  // back.
  struct group *gr = getgrgid(static_cast<gid_t>(user.gid));
  if (gr == nullptr) GTEST_SKIP() << "the user's primary group has no entry";
  // Copied before owner_parse runs, since its own lookups may overwrite the entry gr points to.
  std::string group_name = gr->gr_name;

  // An id of -1 means the spec did not name it. A trailing colon fills in the group only for a
  // user name: "1000:" leaves the gid at -1, while the name with ':' gives the primary gid. Digits
  // that do not fit, as in 99999999999, end as a failed name lookup, not as a truncated id.
  const std::vector<OwnerCase> cases = {
      {"", -1, -1, "Invalid empty user/group spec"},
      {"1000:100", 1000, 100, nullptr},
      {"1000.100", 1000, 100, nullptr},
      {"1000", 1000, -1, nullptr},
      {"1000:", 1000, -1, nullptr},  // a number has no primary group
      {":100", -1, 100, nullptr},
      {".100", -1, 100, nullptr},
      {user.name, user.uid, -1, nullptr},
      {user.name + ":", user.uid, user.gid, nullptr},  // the user's primary group
      {user.name + ":7", user.uid, 7, nullptr},
      {":" + group_name, -1, user.gid, nullptr},
      {"nosuchuser", -1, -1, "Couldn't lookup user ``nosuchuser''"},
      {"12a", -1, -1, "Couldn't lookup user ``12a''"},
      {"-1", -1, -1, "Couldn't lookup user ``-1''"},  // no signs
      {"99999999999", -1, -1, "Couldn't lookup user ``99999999999''"},
      {"0:nosuchgroup", 0, -1, "Couldn't lookup group ``nosuchgroup''"},
  };
  for (const OwnerCase &tc : cases) {
    // 42 is neither -1 nor an id from the fixed rows, so an output that owner_parse leaves
    // unwritten shows up, even where -1 is expected.
    int uid = 42, gid = 42;
    const char *message = owner_parse(tc.spec.c_str(), &uid, &gid);
    if (tc.message == nullptr) {
      // The message is streamed only if this check fails, and then it is not null.
      EXPECT_EQ(message, nullptr) << tc.spec << ": " << message;
      EXPECT_EQ(uid, tc.uid) << tc.spec;
      EXPECT_EQ(gid, tc.gid) << tc.spec;
    } else {
      ASSERT_NE(message, nullptr) << tc.spec;
      EXPECT_STREQ(message, tc.message) << tc.spec;
    }
  }
}

TEST(OwnerParse, LongNameIsCutInTheMessage) {
  std::string name(300, 'q');
  int uid, gid;
  const char *message = owner_parse(name.c_str(), &uid, &gid);
  ASSERT_NE(message, nullptr);
  // The opening text is 23 characters long, so 104 of the 300 letters fit into 127 and the closing
  // quotes are lost. With the terminating NUL that makes 128 bytes.
  std::string want = ("Couldn't lookup user ``" + name).substr(0, 127);
  EXPECT_EQ(std::string(message), want);
}

// ---- the option record ----------------------------------------------------------

constexpr int kDefaultFlags = ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_ACL;

// The flags are differences from the defaults, so a row names only the bits its options change.
struct RecordCase {
  std::initializer_list<std::string> words;
  char mode;
  int flags_set;
  int flags_cleared;
};

// The two owner rows show that the later option wins. Without root, ARCHIVE_EXTRACT_OWNER is not
// among the defaults, so clearing it changes nothing there. With -p only the '..' check is
// dropped; the symlink check stays.
const RecordCase kRecordCases[] = {
    {{"pellin", "-i"}, 'i', 0, 0},
    {{"pellin", "-t"}, 'i', 0, 0},  // -t alone means -it
    {{"pellin", "-id"}, 'i', 0, ARCHIVE_EXTRACT_NO_AUTODIR},
    {{"pellin", "-iu"}, 'i', 0, ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER},
    {{"pellin", "-im"}, 'i', ARCHIVE_EXTRACT_TIME, 0},
    {{"pellin", "-i", "--insecure"}, 'i', 0,
     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT},
    {{"pellin", "-i", "--no-preserve-owner"}, 'i', 0, ARCHIVE_EXTRACT_OWNER},
    {{"pellin", "-i", "--no-preserve-owner", "--preserve-owner"}, 'i', ARCHIVE_EXTRACT_OWNER, 0},
    {{"pellin", "-p", "dst"}, 'p', 0, ARCHIVE_EXTRACT_SECURE_NODOTDOT},
    {{"pellin", "-o"}, 'o', 0, 0},
};

TEST(ParseCommandLine, ModesAndExtractFlags) {
  // Restoring owners is a default only for effective uid 0, so the expected value depends on who
  // runs the test.
  const int defaults = kDefaultFlags | (geteuid() == 0 ? ARCHIVE_EXTRACT_OWNER : 0);
  for (const RecordCase &tc : kRecordCases) {
    Argv args(tc.words);
    cpio c{};
    pellin_parse_command_line(&c, args.argc(), args.argv());
    std::string line;
    for (const std::string &w : tc.words) line += w + " ";
    EXPECT_EQ(c.mode, tc.mode) << line;
    // Bits are added first and cleared last, so a bit named in both columns would end up cleared.
    EXPECT_EQ(c.extract_flags, (defaults | tc.flags_set) & ~tc.flags_cleared) << line;
    EXPECT_EQ(c.bytes_per_block, 512) << line;
    EXPECT_EQ(c.buff_size, 16384u) << line;
    EXPECT_EQ(c.buff.size(), 16384u) << line;
    EXPECT_EQ(c.uid_override, -1) << line;
    EXPECT_EQ(c.gid_override, -1) << line;
    cvfe_cleanup_exclusions(&c.matching);
  }
}

TEST(ParseCommandLine, BlockSizesFormatOwnerAndCounts) {
  struct Case {
    std::initializer_list<std::string> words;
    int bytes_per_block;
    const char *format;
    int uid, gid, verbose;
    const char *filename;
  };
  // The last row ends with 12 and 56: ":56" parses to uid -1, which must not overwrite the earlier
  // 12. Its -F and -I set the same filename, and the later one stays.
  const Case cases[] = {
      {{"pellin", "-oB"}, 5120, nullptr, -1, -1, 0, nullptr},
      {{"pellin", "-o", "-C", "1024"}, 1024, nullptr, -1, -1, 0, nullptr},
      {{"pellin", "-oc"}, 512, "odc", -1, -1, 0, nullptr},
      {{"pellin", "-o", "--format", "newc", "-vv"}, 512, "newc", -1, -1, 2, nullptr},
      {{"pellin", "-o", "-R", "12:34", "-O", "out.cpio"}, 512, nullptr, 12, 34, 0, "out.cpio"},
      // A later -R changes only the ids it names.
      {{"pellin", "-o", "-R", "12:34", "-R", ":56", "-F", "a", "-I", "b"}, 512, nullptr, 12, 56, 0, "b"},
  };
  for (const Case &tc : cases) {
    Argv args(tc.words);
    cpio c{};
    pellin_parse_command_line(&c, args.argc(), args.argv());
    std::string line;
    for (const std::string &w : tc.words) line += w + " ";
    EXPECT_EQ(c.bytes_per_block, tc.bytes_per_block) << line;
    // EXPECT_STREQ accepts two null pointers as equal, so a null column checks that the option
    // left the field unset.
    EXPECT_STREQ(c.format, tc.format) << line;
    EXPECT_EQ(c.uid_override, tc.uid) << line;
    EXPECT_EQ(c.gid_override, tc.gid) << line;
    EXPECT_EQ(c.verbose, tc.verbose) << line;
    EXPECT_STREQ(c.filename, tc.filename) << line;
  }
}

// -0 applies to -E files named after it, not to those before it.
TEST(ParseCommandLine, NullOptionAppliesToLaterPatternFiles) {
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/pellin_patternsXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The length is explicit because the data contains NULs: two patterns of two characters, each
  // with its terminator, make 6 bytes.
  ASSERT_EQ(write(fd, "a*\0b*\0", 6), 6);
  close(fd);
  struct Case {
    std::initializer_list<std::string> words;
    int inclusions;
  };
  const Case cases[] = {
      {{"pellin", "-i", "-0", "-E", path}, 2},
      {{"pellin", "-i", "-E", path, "-0"}, 1},  // one line, cut at its first NUL
  };
  for (const Case &tc : cases) {
    Argv args(tc.words);
    cpio c{};
    pellin_parse_command_line(&c, args.argc(), args.argv());
    ASSERT_NE(c.matching, nullptr);
    EXPECT_EQ(c.matching->inclusions_count, tc.inclusions);
    // The flag ends up as 1 in both rows, so only the pattern count shows where -0 stood.
    EXPECT_EQ(c.option_null, 1);
    cvfe_cleanup_exclusions(&c.matching);
  }
  unlink(path);
}

// Fatal combinations end the process with status 1 and one diagnostic.
TEST(ParseCommandLineDeathTest, CombinationErrors) {
  struct Case {
    std::initializer_list<std::string> words;
    const char *message;
  };
  // When two modes clash, the message names the newly met one first: -i then -o reports "-o and
  // -i". The -c row is reported as --format because -c is a way of setting the format. In the last
  // row -5 is taken as the argument of -C, although it starts with '-'.
  const Case cases[] = {
      {{"pellin"}, "Must specify at least one of -i, -o, or -p"},
      {{"pellin", "-i", "-i"}, "Cannot use both -i and -i"},
      {{"pellin", "-i", "-o"}, "Cannot use both -o and -i"},
      {{"pellin", "-ot"}, "Option -t requires -i"},
      {{"pellin", "-in"}, "Option -n requires -it"},
      {{"pellin", "-ic"}, "Option --format requires -o"},
      {{"pellin", "-ol"}, "Option -l requires -p"},
      {{"pellin", "-o", "-C", "0"}, "Invalid blocksize 0"},
      {{"pellin", "-o", "-C", "-5"}, "Invalid blocksize -5"},
  };
  for (const Case &tc : cases) {
    // The block runs in a child process, so its exit does not end the test program. The expected
    // text is used as a regular expression, so a new message with characters such as '(' or '*'
    // needs escaping.
    EXPECT_EXIT(
        {
          Argv args(tc.words);
          cpio c{};
          pellin_parse_command_line(&c, args.argc(), args.argv());
        },
        testing::ExitedWithCode(1), std::string("pellin: ") + tc.message + "\n");
  }
}

// ---- the extraction path check -----------------------------------------------------

TEST(UnsafePathReason, AbsoluteAndDotDot) {
  struct Case {
    const char *path;
    const char *reason;
  };
  // Only a whole component equal to '..' is refused, wherever it stands; "..a", "a.." and
  // "a/..b/c" pass. The path is not resolved first, so "a/.." is refused though it would stay
  // inside, and the empty component in "a//../b" hides nothing.
  const Case cases[] = {
      {"a/b", nullptr},
      {".", nullptr},
      {"./a", nullptr},
      {"..a", nullptr},
      {"a..", nullptr},
      {"a/..b/c", nullptr},
      {"a/b..", nullptr},
      {"/etc/passwd", "Path is absolute"},
      {"//x", "Path is absolute"},
      {"..", "Path contains '..'"},
      {"../x", "Path contains '..'"},
      {"a/../../x", "Path contains '..'"},
      {"a/..", "Path contains '..'"},
      {"a//../b", "Path contains '..'"},
  };
  for (const Case &tc : cases) {
    const char *got = unsafe_path_reason(tc.path);
    if (tc.reason == nullptr)
      EXPECT_EQ(got, nullptr) << tc.path;
    else
      EXPECT_STREQ(got, tc.reason) << tc.path;
  }
}

// INT64_MIN is the edge case: its magnitude is one more than INT64_MAX, so it cannot be negated
// within int64_t before its digits are produced.
TEST(CpioI64toa, SignedValues) {
  EXPECT_STREQ(cpio_i64toa(0), "0");
  EXPECT_STREQ(cpio_i64toa(-1), "-1");
  EXPECT_STREQ(cpio_i64toa(INT64_MAX), "9223372036854775807");
  EXPECT_STREQ(cpio_i64toa(INT64_MIN), "-9223372036854775808");
}

}  // namespace
