// tessel's command line: the option parser, the option record it fills, and
// the fatal checks (run as death tests, since they end the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "err.h"
#include "getopt_test_support.h"
#include "matching.h"
#include "tessel.h"

namespace {

// Runs one word list through tessel_getopt alone, without tessel_parse_command_line, so each table
// row sees the raw option stream before any mode check or default is applied.
GetoptResult run_getopt(std::initializer_list<const char *> words) {
  Argv args(words);
  tessel t{};
  t.argc = args.argc();
  t.argv = args.argv();
  // The parser keeps its position outside the record, so a zeroed record is not enough: without
  // the reset, one row could carry on from where the previous row stopped.
  tessel_getopt_reset();
  // The full parse takes the program name from argv[0], but here the parser is called directly,
  // and the expected messages all begin with "tessel: ".
  cvfe_progname = "tessel";
  // The lambda captures t by reference because tessel_getopt consumes words from it. Once it has
  // returned -1, t.argc and t.argv describe just the operands, which is what the loop below walks.
  GetoptResult r =
      collect_options(args, t.argc, t.argv, t.optarg, [&t] { return tessel_getopt(&t); }, true);
  // The markers of -C and -T show as "<C>" and "<T>", so that a name "-C"
  // (after "--") stays distinguishable from the option.
  for (int i = 0; i < t.argc; ++i) {
    // The comparison is by address, not by text. For "-c a -C d" the parser leaves its own marker
    // word, shown as "<C>"; for "-c -- -C d" the operand is the user's own word and stays "-C".
    // Comparing the characters would merge the two cases.
    if (t.argv[i] == tessel_chdir_word) r.operands[static_cast<size_t>(i)] = "<C>";
    // -T, --files and -I leave the same marker, so "-Ilist2" appears as "<T>" followed by "list2"
    // even though the option returned is 'I'.
    if (t.argv[i] == tessel_files_word) r.operands[static_cast<size_t>(i)] = "<T>";
  }
  return r;
}

// One row: the words given and everything the parser must produce from them. The initializer_list
// is a view of an array that lives as long as the row it initialises, so rows belong in a named
// array and must not be filled in from a temporary list.
struct GetoptCase {
  std::initializer_list<const char *> words;
  // Options in the order returned, each with its argument. kNone stands for no argument, while
  // "--exclude=" must give an empty string. An error comes back as '?' and still carries the text
  // after '=', so "--nosuch=3" wants "3".
  std::vector<Got> want;
  // The words left after the end of options, including the markers of -C and -T, each followed by
  // its argument.
  std::vector<std::string> operands;
  // Everything printed, compared as a whole; an empty string means that nothing may be printed.
  // The usage text is absent here because it comes from the full parse, not from tessel_getopt.
  std::string message;
};

// Abbreviations are judged by the option they lead to, not by the number of spellings. "--bzi" is
// accepted because its matches all mean 'j', while "--same" fails because it fits two different
// options. "--file" is also a prefix of "--files-from" but wins as an exact name, whereas "--fil"
// is ambiguous. The two names in an ambiguity message have a fixed order, so reordering the
// parser's option list can break these rows.
const GetoptCase kGetoptCases[] = {
    {{"tessel"}, {}, {}, ""},
    {{"tessel", "-xvf", "a.tar", "p"}, {{'x', kNone}, {'v', kNone}, {'f', "a.tar"}}, {"p"}, ""},
    {{"tessel", "-fa.tar", "-x"}, {{'f', "a.tar"}, {'x', kNone}}, {}, ""},  // argument in the word
    // Old-style bundle: arguments come from the following words in order.
    {{"tessel", "cvfb", "archive.tar", "20", "dir"},
     {{'c', kNone}, {'v', kNone}, {'f', "archive.tar"}, {'b', "20"}},
     {"dir"},
     ""},
    {{"tessel", "cvf", "a.tar", "-z", "d"}, {{'c', kNone}, {'v', kNone}, {'f', "a.tar"}, {'z', kNone}}, {"d"}, ""},
    {{"tessel", "tQ"}, {{'t', kNone}, {'?', kNone}}, {}, "tessel: Option Q is not supported\n"},
    {{"tessel", "cf"}, {{'c', kNone}, {'?', kNone}}, {}, "tessel: Option f requires an argument\n"},
    // Options and operands mix; "--" ends the options; "-" is an operand.
    {{"tessel", "-cf", "a.tar", "dir", "-v"}, {{'c', kNone}, {'f', "a.tar"}, {'v', kNone}}, {"dir"}, ""},
    {{"tessel", "-c", "--", "-v"}, {{'c', kNone}}, {"-v"}, ""},
    {{"tessel", "-c", "a", "--", "-v", "--", "b"}, {{'c', kNone}}, {"a", "-v", "--", "b"}, ""},
    {{"tessel", "-c", "dir", "-f", "x.tar"}, {{'c', kNone}, {'f', "x.tar"}}, {"dir"}, ""},
    {{"tessel", "-cf", "x.tar", "dir", "--exclude", "*.o", "-v"},
     {{'c', kNone}, {'f', "x.tar"}, {OPTION_EXCLUDE, "*.o"}, {'v', kNone}},
     {"dir"},
     ""},
    {{"tessel", "-c", "-", "-f", "x"}, {{'c', kNone}, {'f', "x"}}, {"-"}, ""},
    {{"tessel", "cvf", "a.tar", "d", "-z"}, {{'c', kNone}, {'v', kNone}, {'f', "a.tar"}, {'z', kNone}}, {"d"}, ""},
    // -C and -T keep their places among the names, in every spelling.
    {{"tessel", "-c", "a", "-C", "d", "b", "-Ce", "c", "--directory=f", "g"},
     {{'c', kNone}, {'C', "d"}, {'C', "e"}, {'C', "f"}},
     {"a", "<C>", "d", "b", "<C>", "e", "c", "<C>", "f", "g"},
     ""},
    {{"tessel", "-C", "d", "-c", "a", "-T", "list", "b", "-Ilist2"},
     {{'C', "d"}, {'c', kNone}, {'T', "list"}, {'I', "list2"}},
     {"<C>", "d", "a", "<T>", "list", "b", "<T>", "list2"},
     ""},
    {{"tessel", "cCf", "d", "x.tar", "a"}, {{'c', kNone}, {'C', "d"}, {'f', "x.tar"}}, {"<C>", "d", "a"}, ""},
    {{"tessel", "-c", "--", "-C", "d"}, {{'c', kNone}}, {"-C", "d"}, ""},  // names after "--"
    {{"tessel", "-c", "a", "-C"}, {{'c', kNone}, {'?', kNone}}, {"a"}, "tessel: Option -C requires an argument\n"},
    // Optional arguments: only with '='.
    {{"tessel", "--checkpoint", "5"}, {{OPTION_CHECKPOINT, kNone}}, {"5"}, ""},
    {{"tessel", "--checkpoint=5", "--one-top-level"}, {{OPTION_CHECKPOINT, "5"}, {OPTION_ONE_TOP_LEVEL, kNone}}, {}, ""},
    {{"tessel", "-W", "-N", "date", "-A", "-d"}, {{'W', kNone}, {'N', "date"}, {'A', kNone}, {'d', kNone}}, {}, ""},
    {{"tessel", "--xform=s/a/b/", "--delete"}, {{OPTION_TRANSFORM, "s/a/b/"}, {OPTION_DELETE, kNone}}, {}, ""},
    {{"tessel", "-c", "-Q"}, {{'c', kNone}, {'?', kNone}}, {}, "tessel: Option -Q is not supported\n"},
    {{"tessel", "-c:"}, {{'c', kNone}, {'?', kNone}}, {}, "tessel: Option -: is not supported\n"},  // ':' is no letter
    {{"tessel", "-cf"}, {{'c', kNone}, {'?', kNone}}, {}, "tessel: Option -f requires an argument\n"},
    // Long options: '=' or the next word; abbreviations; exact names win.
    {{"tessel", "--format=pax", "--file", "x", "--files", "y"},
     {{OPTION_FORMAT, "pax"}, {'f', "x"}, {'T', "y"}},
     {"<T>", "y"},
     ""},
    {{"tessel", "--form=pax"}, {{OPTION_FORMAT, "pax"}}, {}, ""},
    {{"tessel", "--bzip"}, {{'j', kNone}}, {}, ""},
    // A prefix shared only by spellings of one option is that option.
    {{"tessel", "--bzi"}, {{'j', kNone}}, {}, ""},
    {{"tessel", "--absolute"}, {{'P', kNone}}, {}, ""},
    {{"tessel", "--blocking=4"}, {{'b', "4"}}, {}, ""},
    {{"tessel", "--tou"}, {{'m', kNone}}, {}, ""},
    {{"tessel", "--newer", "1 day ago"}, {{'N', "1 day ago"}}, {}, ""},
    {{"tessel", "--exclude="}, {{OPTION_EXCLUDE, ""}}, {}, ""},  // an empty value is a value
    {{"tessel", "--same"},
     {{'?', kNone}},
     {},
     "tessel: Ambiguous option --same (matches --same-permissions and --same-owner)\n"},
    {{"tessel", "--new=x"},
     {{'?', "x"}},
     {},
     "tessel: Ambiguous option --new=x (matches --newer-than and --newer-mtime-than)\n"},
    {{"tessel", "--verbose=1"}, {{'?', "1"}}, {}, "tessel: Option --verbose does not allow an argument\n"},
    {{"tessel", "--file"}, {{'?', kNone}}, {}, "tessel: Option --file requires an argument\n"},
    {{"tessel", "--fil"}, {{'?', kNone}}, {}, "tessel: Ambiguous option --fil (matches --files-from and --file)\n"},
    {{"tessel", "--nosuch=3"}, {{'?', "3"}}, {}, "tessel: Option --nosuch=3 is not supported\n"},
    {{"tessel", "--=3"}, {{'?', "3"}}, {}, "tessel: Option --=3 is not supported\n"},
};

}  // namespace

// The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it; the
// bracketed words identify the row and make empty arguments visible.
TEST(TesselGetopt, Table) {
  for (const GetoptCase &c : kGetoptCases) {
    std::string words;
    for (const char *w : c.words) words += std::string(" [") + w + "]";
    GetoptResult r = run_getopt(c.words);
    EXPECT_EQ(r.options, c.want) << words;
    EXPECT_EQ(r.operands, c.operands) << words;
    EXPECT_EQ(r.messages, c.message) << words;
  }
}

TEST(TesselGetopt, PosixlyCorrectKeepsTheStrictOrder) {
  // The first operand ends the options; a later "-C DIR" still changes
  // directory, as it did before options could follow names.
  setenv("POSIXLY_CORRECT", "1", 1);
  // After "-cf x" the operand "a" ends the options, so "-v" stays a plain word and no 'C' is
  // returned. Both -C spellings are still rewritten to markers, and "-Ce" is split in two: the
  // seven words from "a" onwards become eight operands.
  GetoptResult r = run_getopt({"tessel", "-cf", "x", "a", "-v", "-C", "d", "-Ce", "b", "-"});
  // A lone "-" counts as the first operand too, so the "-v" after it is not read as an option.
  GetoptResult bundle = run_getopt({"tessel", "cf", "x", "-", "-v"});
  // The variable is removed as soon as both runs are done, because other tests in this process
  // expect options and operands to mix.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(r.options, (std::vector<Got>{{'c', kNone}, {'f', "x"}}));
  EXPECT_EQ(r.operands, (std::vector<std::string>{"a", "-v", "<C>", "d", "<C>", "e", "b", "-"}));
  EXPECT_EQ(bundle.operands, (std::vector<std::string>{"-", "-v"}));
}

TEST(TesselGetopt, EndIsSticky) {
  // Calls after the end keep returning -1 without moving past the operands,
  // also for a command line that has only the program name, or none at all.
  Argv args({"tessel", "-x", "op"});
  tessel t{};
  t.argc = args.argc();
  t.argv = args.argv();
  tessel_getopt_reset();
  EXPECT_EQ(tessel_getopt(&t), 'x');
  // The first -1 has already dropped the program name and "-x", taking argc from 3 to 1. The
  // second call must not drop another word, or "op" would be lost.
  EXPECT_EQ(tessel_getopt(&t), -1);
  EXPECT_EQ(tessel_getopt(&t), -1);
  ASSERT_EQ(t.argc, 1);
  EXPECT_STREQ(t.argv[0], "op");

  Argv dashes({"tessel", "-x", "--", "-v"});
  t.argc = dashes.argc();
  t.argv = dashes.argv();
  // The same record is used again, so the reset and the new argc and argv are what separate this
  // command line from the last.
  tessel_getopt_reset();
  EXPECT_EQ(tessel_getopt(&t), 'x');
  EXPECT_EQ(tessel_getopt(&t), -1);
  // The parser has to remember that it passed "--". If it looked at the remaining words afresh,
  // "-v" would come back as 'v'.
  EXPECT_EQ(tessel_getopt(&t), -1) << "a word after -- was taken as an option";
  ASSERT_EQ(t.argc, 1);
  EXPECT_STREQ(t.argv[0], "-v");

  // With argc 0 there is no program name to step over. Skipping one regardless would make argc
  // negative and move argv past its terminating null.
  char *empty[] = {nullptr};
  t.argc = 0;
  t.argv = empty;
  tessel_getopt_reset();
  EXPECT_EQ(tessel_getopt(&t), -1);
  EXPECT_EQ(tessel_getopt(&t), -1);
  EXPECT_EQ(t.argc, 0);
  EXPECT_EQ(t.argv[0], nullptr);
}

// ---- the option record ------------------------------------------------------

namespace {

// Runs the complete command-line parse and returns the record by value. The copy still points into
// the kept words, so its strings and argv stay valid until the process ends. Fatal input does not
// return from here, which is why those cases run as death tests.
tessel parse(std::initializer_list<const char *> words) {
  static std::deque<Argv> keep;  // the record points into the words; a deque never moves them
  keep.emplace_back(words);
  tessel t{};
  tessel_parse_command_line(&t, keep.back().argc(), keep.back().argv());
  return t;
}

// What extraction starts from for an ordinary user. Options then edit this set: -m takes TIME out,
// and -P takes out both SECURE flags.
constexpr int kDefaultFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
// Root additionally starts with the owner flag that --same-owner sets and the four permission
// flags that -p sets.
constexpr int kRootFlags = kDefaultFlags | ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM |
                           ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS;

}  // namespace

TEST(TesselOptions, Defaults) {
  // TAPE supplies the default archive name, so a value inherited from the caller's environment
  // would break the "/dev/tape" check below.
  unsetenv("TAPE");
  tessel t = parse({"/usr/local/bin/mytar", "-t"});
  EXPECT_STREQ(cvfe_progname, "mytar");
  EXPECT_STREQ(t.archive_name, "/dev/tape");
  EXPECT_EQ(t.extract_flags, geteuid() == 0 ? kRootFlags : kDefaultFlags);
  // The parse has to set this explicitly: the record starts zeroed, and 0 is a valid descriptor,
  // standard input.
  EXPECT_EQ(t.archive_fd, -1);
  EXPECT_EQ(t.verbose, 1);  // -t lists names
  EXPECT_EQ(t.argc, 0);

  setenv("TAPE", "/tmp/tape.tar", 1);
  EXPECT_STREQ(parse({"tessel", "-x"}).archive_name, "/tmp/tape.tar");
  // TAPE is still set here, so this also shows that -f takes precedence over it. The name "-" is
  // stored as null, meaning standard input or output.
  EXPECT_EQ(parse({"tessel", "-x", "-f", "-"}).archive_name, nullptr);
  unsetenv("TAPE");
}

TEST(TesselOptions, FieldsSetByOptions) {
  // The bundle's arguments are taken in letter order: f gets "a.tar" and b gets "20", giving 20 *
  // 512 = 10240 bytes. The v in the bundle and the two later -v make 3, and the "-v" after "--" is
  // an operand.
  tessel t = parse({"tessel", "cvfb", "a.tar", "20", "-v", "dir", "-v", "--", "-v"});
  EXPECT_EQ(t.mode, 'c');
  EXPECT_EQ(t.verbose, 3);
  EXPECT_STREQ(t.archive_name, "a.tar");
  EXPECT_EQ(t.bytes_per_block, 20 * 512);
  ASSERT_EQ(t.argc, 2);
  EXPECT_STREQ(t.argv[0], "dir");
  EXPECT_STREQ(t.argv[1], "-v");

  // 8192 is the largest accepted count: 8192 * 512 = 4194304 bytes. The next value, 8193, is a
  // fatal error in kFatal.
  EXPECT_EQ(parse({"tessel", "-c", "-b", "8192"}).bytes_per_block, 4 * 1024 * 1024);
  EXPECT_EQ(parse({"tessel", "-c", "-b", "1"}).bytes_per_block, 512);
  // Repeating the same mode is harmless, unlike repeating a compression option: "-z -z" is fatal.
  EXPECT_EQ(parse({"tessel", "-c", "-c"}).mode, 'c');
  EXPECT_EQ(parse({"tessel", "-tvv"}).verbose, 3);
  EXPECT_EQ(parse({"tessel", "-xz"}).compression, 'z');
  EXPECT_EQ(parse({"tessel", "-c", "--lzma"}).compression, OPTION_LZMA);
  EXPECT_STREQ(parse({"tessel", "-c", "--form=pax"}).format_name, "pax");
  EXPECT_STREQ(parse({"tessel", "-c", "--posix"}).format_name, "pax");
  // The meaning of -o depends on the mode: it selects ustar here, drops the owner with -x, and is
  // refused with -t and -r.
  EXPECT_STREQ(parse({"tessel", "-co"}).format_name, "ustar");  // -o in create: old format
  EXPECT_EQ(parse({"tessel", "-x", "--strip-components", "3"}).strip_count, 3);
  EXPECT_EQ(parse({"tessel", "-c", "--null", "--null", "--totals"}).null_separated, 2);
  EXPECT_EQ(parse({"tessel", "-c", "-T", "list"}).names_file, std::string("list"));
  // The x belongs to f as the archive name, so this is create mode and not a clash between -c and
  // -x.
  EXPECT_EQ(parse({"tessel", "-cfx", "-W", "d"}).verify, 1);
  EXPECT_EQ(parse({"tessel", "-x", "--skip-old-files"}).skip_old_files, 1);
  // A bare --one-top-level must leave an empty string, which later code can tell apart from a
  // given name such as "top".
  EXPECT_EQ(parse({"tessel", "-x", "--one-top-level"}).one_top_level, std::string());
  EXPECT_EQ(parse({"tessel", "-x", "--one-top-level=top"}).one_top_level, std::string("top"));
  EXPECT_EQ(parse({"tessel", "-c", "--exclude-caches-under", "d"}).exclude_caches, OPTION_EXCLUDE_CACHES_UNDER);
  EXPECT_EQ(parse({"tessel", "-t", "--checkpoint"}).checkpoint, 10);
  EXPECT_EQ(parse({"tessel", "-t", "--checkpoint=3", "--checkpoint-action=dot"}).checkpoint_action, 'd');
  // One day after the epoch is 86400 seconds. The expression names UTC so that the result does not
  // depend on the local time zone.
  EXPECT_EQ(parse({"tessel", "-x", "-N", "1970-01-02 00:00:00 UTC"}).newer_ctime_sec, 86400);
  EXPECT_EQ(parse({"tessel", "-x", "--after-date", "1970-01-02 00:00:00 UTC"}).newer_ctime_sec, 86400);
  EXPECT_GT(parse({"tessel", "-x", "-N", "/"}).newer_ctime_sec, 86400);  // the root's mtime
  EXPECT_EQ(parse({"tessel", "--delete", "-f", "a"}).mode, kModeDelete);

  // Read modes take every -C at once, composed; the write modes keep them in
  // the operand list.
  tessel x1 = parse({"tessel", "-x", "-C", "a", "p", "-C", "b"});
  // The second directory is relative to the first, giving "a/b", and it applies even though "p"
  // stands between the two options.
  EXPECT_EQ(x1.pending_dir, std::string("a/b"));
  ASSERT_EQ(x1.argc, 1);
  EXPECT_STREQ(x1.argv[0], "p");
  tessel c1 = parse({"tessel", "-c", "p", "-C", "b", "q"});
  // The four operands are "p", the marker, "b" and "q". The position of the marker matters: "p" is
  // taken before the directory change and "q" after it.
  ASSERT_EQ(c1.argc, 4);
  EXPECT_EQ(c1.argv[1], tessel_chdir_word);
  EXPECT_FALSE(c1.pending_dir);
  EXPECT_EQ(parse({"tessel", "-cL"}).symlink_mode, 'L');
  EXPECT_EQ(parse({"tessel", "-cH"}).symlink_mode, 'H');
  EXPECT_STREQ(parse({"tessel", "-x", "--use-compress-program", "gzip -d"}).compress_program, "gzip -d");
  EXPECT_STREQ(parse({"tessel", "-x", "--options", "a=b"}).options, "a=b");

  tessel x = parse({"tessel", "-x", "-q", "-O", "-U", "-S", "-k", "-m", "-w", "--chroot", "--numeric-owner"});
  EXPECT_EQ(x.fast_read, 1);
  EXPECT_EQ(x.to_stdout, 1);
  EXPECT_EQ(x.unlink_first, 1);
  EXPECT_EQ(x.interactive, 1);
  EXPECT_EQ(x.do_chroot, 1);
  EXPECT_EQ(x.numeric_owner, 1);
  EXPECT_TRUE(x.extract_flags & ARCHIVE_EXTRACT_UNLINK);
  EXPECT_TRUE(x.extract_flags & ARCHIVE_EXTRACT_SPARSE);
  EXPECT_TRUE(x.extract_flags & ARCHIVE_EXTRACT_NO_OVERWRITE);
  // TIME is part of the default flags for every user, so its absence shows that -m removed it.
  EXPECT_FALSE(x.extract_flags & ARCHIVE_EXTRACT_TIME);
}

TEST(TesselOptions, ExtractFlagEdits) {
  // A row lists flag bits that must all be present and bits that must all be absent; 0 in either
  // field checks nothing on that side.
  struct Row {
    std::initializer_list<const char *> words;
    int set;
    int cleared;
  };
  const int perms = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR |
                    ARCHIVE_EXTRACT_FFLAGS;
  // The negative rows first turn the flags on, as in "--same-owner --no-same-owner". For an
  // ordinary user the owner flag is off by default, so without the first option the row would pass
  // even if the second did nothing.
  const Row rows[] = {
      {{"tessel", "-xp"}, perms, 0},
      {{"tessel", "-xp", "--no-same-permissions"}, 0, perms},
      {{"tessel", "-x", "--same-owner"}, ARCHIVE_EXTRACT_OWNER, 0},
      {{"tessel", "-x", "--same-owner", "--no-same-owner"}, 0, ARCHIVE_EXTRACT_OWNER},
      {{"tessel", "-x", "--same-owner", "-o"}, 0, ARCHIVE_EXTRACT_OWNER},  // -o in extract
      {{"tessel", "-xP"}, 0, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT},
      {{"tessel", "-x", "--keep-newer-files"}, ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 0},
  };
  for (const Row &r : rows) {
    tessel t = parse(r.words);
    // Comparing with r.set demands every listed bit; a plain truth test would pass with just one
    // of the four permission bits. The label is the word after the program name, so each row needs
    // at least two words.
    EXPECT_EQ(t.extract_flags & r.set, r.set) << *(r.words.begin() + 1);
    EXPECT_EQ(t.extract_flags & r.cleared, 0) << *(r.words.begin() + 1);
  }
  EXPECT_EQ(parse({"tessel", "-x", "-o"}).no_owner, 1);
  EXPECT_EQ(parse({"tessel", "-xP"}).absolute_paths, 1);
}

// Both --exclude spellings and --include feed one matching record. An exclusion beats an
// inclusion: "src/a.o" lies under the included "src" but is still rejected by "*.o", while
// "src/a.c" meets no exclusion.
TEST(TesselOptions, PatternsGoToTheMatchingRecord) {
  tessel t = parse({"tessel", "-c", "--exclude", "*.o", "--include", "src", "--exclude=tmp/"});
  ASSERT_NE(t.matching, nullptr);
  EXPECT_EQ(t.matching->exclusions_count, 2);
  EXPECT_EQ(t.matching->inclusions_count, 1);
  EXPECT_EQ(cvfe_excluded(t.matching, "src/a.o"), 1);
  EXPECT_EQ(cvfe_excluded(t.matching, "src/tmp/a"), 1);
  EXPECT_EQ(cvfe_excluded(t.matching, "src/a.c"), 0);
  // The returned record has no cleanup of its own for the patterns, so the test releases them
  // here.
  cvfe_cleanup_exclusions(&t.matching);
}

TEST(TesselOptions, TimeCutoffsAre64Bit) {
  char dir[] = "/tmp/tessel_cmdline.XXXXXX";
  // mkdtemp writes the generated name over the X characters, so the template must be a writable
  // array and not a pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/ref";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A modification time past 2038-01-19 (2100-01-01) must survive intact.
  const int64_t y2100 = 4102444800;
  // The first entry is the access time and the second the modification time. Their nanoseconds
  // differ so that reading the wrong one is noticed.
  struct timespec times[2] = {{static_cast<time_t>(y2100), 250}, {static_cast<time_t>(y2100), 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  tessel t = parse({"tessel", "-c", "--newer-mtime-than", file.c_str()});
  // The value is above 2147483647, the 32-bit signed limit; squeezed into 32 bits it would turn
  // into -192522496.
  EXPECT_EQ(t.newer_mtime_sec, y2100);
  EXPECT_EQ(t.newer_mtime_nsec, 123456789);
  EXPECT_EQ(t.newer_ctime_sec, 0);

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The change time cannot be set by utimensat; the system stamps it with the current time. The
  // expected value is therefore read with stat, after the last change to the file, and it differs
  // from the 2100 modification time, so mixing up the two would show.
  tessel c = parse({"tessel", "-c", "--newer-than", file.c_str()});
  EXPECT_EQ(c.newer_ctime_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(c.newer_ctime_nsec, st.st_ctim.tv_nsec);

  // Date expressions go through the date parser; a far-future date keeps its
  // 64-bit value and an unparsable one gives -1 (no cutoff).
  tessel d = parse({"tessel", "-c", "--newer-mtime", "2100-01-01 00:00:00 UTC"});
  EXPECT_EQ(d.newer_mtime_sec, y2100);
  tessel bad = parse({"tessel", "-c", "--newer", "no such date"});
  EXPECT_EQ(bad.newer_ctime_sec, -1);

  unlink(file.c_str());
  rmdir(dir);
}

// raise returns after the handler has run in this thread, so the flag can be checked at once
// without waiting. The parse has to come first, since the default action of SIGUSR1 ends the
// process.
TEST(TesselOptions, NeedReportFollowsSigusr1) {
  parse({"tessel", "-t"});  // installs the handler
  EXPECT_EQ(need_report(), 0);
  raise(SIGUSR1);
  EXPECT_EQ(need_report(), 1);
  EXPECT_EQ(need_report(), 0);  // cleared by the first look
}

// ---- fatal command-line errors ---------------------------------------------

namespace {
// A command line that must end the process with status 1, paired with its diagnostic.
struct FatalCase {
  std::initializer_list<const char *> words;
  const char *message;  // the whole diagnostic line, without the newline
};
// In a clash the later option is named first: "-c -x" gives "-x and -c". Options are named by a
// fixed spelling, not the one typed, so "--gzip" is reported as -z and "-th" as -L. The 20-digit
// -b value does not fit in 64 bits and must be reported as out of range, not wrapped into an
// accepted number.
const FatalCase kFatal[] = {
    {{"tessel"}, "tessel: Must specify one of -A, -c, -d, -r, -t, -u, -x, --delete"},
    {{"tessel", "-v"}, "tessel: Must specify one of -A, -c, -d, -r, -t, -u, -x, --delete"},
    {{"tessel", "-x", "--delete"}, "tessel: Can't specify both --delete and -x"},
    {{"tessel", "-cWf", "-", "d"}, "tessel: Cannot verify stdin/stdout archive"},
    {{"tessel", "-czWf", "x", "d"}, "tessel: Cannot verify compressed archives"},
    {{"tessel", "-cWf", "x", "-C", "a", "d", "-C", "b", "e"},
     "tessel: --verify with more than one -C is not supported"},
    {{"tessel", "-xW"}, "tessel: Option --verify is not permitted in mode -x"},
    {{"tessel", "-Azf", "x", "y"}, "tessel: Cannot concatenate a compressed archive"},
    {{"tessel", "-Af", "-", "y"}, "tessel: Cannot concatenate an archive on standard input"},
    {{"tessel", "-t", "--checkpoint=0"}, "tessel: Invalid checkpoint count '0'"},
    {{"tessel", "-x", "-k", "--overwrite"}, "tessel: --overwrite cannot be used with --keep-old-files"},
    {{"tessel", "-x", "--overwrite", "--skip-old-files"},
     "tessel: --overwrite cannot be used with --skip-old-files"},
    {{"tessel", "-x", "--overwrite", "--keep-newer-files"},
     "tessel: --overwrite cannot be used with --keep-newer-files"},
    {{"tessel", "-x", "--transform=y/a/b/"}, "tessel: Invalid transform expression 'y/a/b/'"},
    {{"tessel", "-x", "--transform=s/a/b"}, "tessel: Invalid transform expression 's/a/b'"},
    {{"tessel", "-x", "--xform=s/a/b/x"}, "tessel: Transform flag 'x' is not supported"},
    {{"tessel", "-t", "--checkpoint=5x"}, "tessel: Invalid checkpoint count '5x'"},
    {{"tessel", "-t", "--checkpoint-action=bell"},
     "tessel: Checkpoint action 'bell' is not supported (only dot and echo are)"},
    {{"tessel", "-c", "--skip-old-files", "d"}, "tessel: Option --skip-old-files is not permitted in mode -c"},
    {{"tessel", "-t", "--one-top-level"}, "tessel: Option --one-top-level is not permitted in mode -t"},
    {{"tessel", "-x", "--exclude-caches"}, "tessel: Option --exclude-caches is not permitted in mode -x"},
    {{"tessel", "-c", "-x"}, "tessel: Can't specify both -x and -c"},
    {{"tessel", "-cx"}, "tessel: Can't specify both -x and -c"},
    {{"tessel", "tx"}, "tessel: Can't specify both -x and -t"},
    {{"tessel", "-z", "-z", "-x"}, "tessel: Can't specify both -z and -z"},
    {{"tessel", "-x", "-j", "--gzip"}, "tessel: Can't specify both -z and -j"},
    {{"tessel", "-c", "--lzma", "-J"}, "tessel: Can't specify both -J and --lzma"},
    {{"tessel", "-x", "-b", "0"}, "tessel: Argument to -b is out of range (1..8192)"},
    {{"tessel", "-x", "-b", "8193"}, "tessel: Argument to -b is out of range (1..8192)"},
    {{"tessel", "-x", "-b", "99999999999999999999"}, "tessel: Argument to -b is out of range (1..8192)"},
    {{"tessel", "-x", "-b", "-4"}, "tessel: Argument to -b is out of range (1..8192)"},
    {{"tessel", "-x", "--newer-than", "/nonexistent/ref"}, "tessel: Can't open file /nonexistent/ref"},
    {{"tessel", "-x", "-X", "/nonexistent/excl"},
     "tessel: Couldn't open /nonexistent/excl: No such file or directory"},
    // Mode legality, in the order of the checks, naming the checked option.
    {{"tessel", "-x", "--one-file-system"}, "tessel: Option --one-file-system is not permitted in mode -x"},
    {{"tessel", "-c", "-q"}, "tessel: Option --fast-read is not permitted in mode -c"},
    {{"tessel", "-t", "--nodump"}, "tessel: Option --nodump is not permitted in mode -t"},
    {{"tessel", "-t", "-o"}, "tessel: Option -o is not permitted in mode -t"},
    {{"tessel", "-r", "-o"}, "tessel: Option -o is not permitted in mode -r"},
    {{"tessel", "-x", "--norecurse"}, "tessel: Option -n is not permitted in mode -x"},
    {{"tessel", "-c", "-O"}, "tessel: Option -O is not permitted in mode -c"},
    {{"tessel", "-t", "-U"}, "tessel: Option -U is not permitted in mode -t"},
    {{"tessel", "-u", "-l"}, "tessel: Option --check-links is not permitted in mode -u"},
    {{"tessel", "-r", "-z"}, "tessel: Option -z is not permitted in mode -r"},
    {{"tessel", "-u", "--lzma"}, "tessel: Option --lzma is not permitted in mode -u"},
    {{"tessel", "-t", "--posix"}, "tessel: Option --format is not permitted in mode -t"},
    {{"tessel", "-th"}, "tessel: Option -L is not permitted in mode -t"},
    {{"tessel", "-x", "-H"}, "tessel: Option -H is not permitted in mode -x"},
    {{"tessel", "-c", "--strip-components=1"}, "tessel: Option --strip-components is not permitted in mode -c"},
    // Earlier checks come first: both -q and -n are wrong in mode c.
    {{"tessel", "-c", "-n", "-q"}, "tessel: Option --fast-read is not permitted in mode -c"},
    {{"tessel", "-t", "-o", "-n"}, "tessel: Option -o is not permitted in mode -t"},
};
}  // namespace

TEST(TesselOptionsDeathTest, FatalErrorsAreOneLineAndStatusOne) {
  for (const FatalCase &c : kFatal) {
    std::string words;
    for (const char *w : c.words) words += std::string(" ") + w;
    // The message holds regex characters ('.', '(', '+'): compare literally
    // by escaping the regex operators.
    std::string re = "^";
    // For example, "(1..8192)" becomes "\(1\.\.8192\)". Unescaped, the parentheses would form a
    // group and match no literal ones.
    for (char ch : std::string(c.message)) {
      if (std::strchr(".*+?()[]{}|\\^$", ch) != nullptr) re += '\\';
      re += ch;
    }
    // The anchors at both ends make this the entire error output, so a usage text or a second
    // diagnostic after the line fails the row.
    re += "\n$";
    // The parse runs in a child process, so its exit leaves the loop free to go on to the next
    // row.
    EXPECT_EXIT(parse(c.words), ::testing::ExitedWithCode(1), re) << words;
  }
}

// Errors found by tessel_getopt are followed by the usage text, unlike the single-line errors of
// the checks in kFatal.
TEST(TesselOptionsDeathTest, ParserErrorsPrintTheWarningThenUsage) {
  // This text is used as a regex, so the brackets and dots are escaped by hand, and the final "$"
  // allows nothing after the help line.
  const char *usage =
      "Usage:\n"
      "  List:    tessel -tf <archive-filename>\n"
      "  Extract: tessel -xf <archive-filename>\n"
      "  Create:  tessel -cf <archive-filename> \\[filenames\\.\\.\\.\\]\n"
      "  Help:    tessel --help\n$";
  EXPECT_EXIT(parse({"tessel", "-x", "--verbose=1"}), ::testing::ExitedWithCode(1),
              std::string("^tessel: Option --verbose does not allow an argument\n") + usage);
  EXPECT_EXIT(parse({"tessel", "-xQ"}), ::testing::ExitedWithCode(1), std::string("^tessel: Option -Q is not supported\n") + usage);
  // Options act as they are read: --version wins over a later bad word.
  EXPECT_EXIT(parse({"tessel", "--version", "--bogus"}), ::testing::ExitedWithCode(0), "^$");
  // Without a mode, -h ends with status 0, whereas after -t it is treated as -L. The pattern
  // covers standard error alone, so it shows that no diagnostic was printed and says nothing about
  // standard output.
  EXPECT_EXIT(parse({"tessel", "-h"}), ::testing::ExitedWithCode(0), "^$");
}
