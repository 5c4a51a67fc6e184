// tessel_getopt: the command-line parser. Besides "-x -v -f a.tar" and
// "-xvf a.tar" it takes the old form whose first word is a bundle of letters
// without a '-' ("xvf a.tar", the letters' arguments following in order) and
// long options with unique abbreviations ("--form=pax"). Options and operands
// may be mixed ("-cf x.tar dir -v"): the operands are gathered in order into
// one list, where -C and -T keep their place. "--" ends the options; with
// POSIXLY_CORRECT in the environment the first operand does too.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err.h"
#include "getopt.h"
#include "tessel.h"

namespace {

constexpr const char kShortOptions[] = "aABb:C:cdf:HhI:JjkLlmN:nOoPpqrSs:T:tUuvWwX:xyZz";

// Table order matters: it decides which two names an ambiguity names.
constexpr cvfe_long_option kLongOptions[] = {
    {"absolute-names", false, 'P'},
    {"absolute-paths", false, 'P'},
    {"acls", false, OPTION_ACLS},
    {"after-date", true, 'N'},
    {"append", false, 'r'},
    {"auto-compress", false, 'a'},
    {"block-size", true, 'b'},
    {"blocking-factor", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"catenate", false, 'A'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"checkpoint", false, OPTION_CHECKPOINT, true},
    {"checkpoint-action", true, OPTION_CHECKPOINT_ACTION},
    {"chroot", false, OPTION_CHROOT},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"compare", false, 'd'},
    {"compress", false, 'Z'},
    {"concatenate", false, 'A'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"delete", false, OPTION_DELETE},
    {"dereference", false, 'L'},
    {"diff", false, 'd'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-caches", false, OPTION_EXCLUDE_CACHES},
    {"exclude-caches-all", false, OPTION_EXCLUDE_CACHES_ALL},
    {"exclude-caches-under", false, OPTION_EXCLUDE_CACHES_UNDER},
    {"exclude-from", true, 'X'},
    {"exclude-vcs", false, OPTION_EXCLUDE_VCS},
    {"exclude-vcs-ignores", false, OPTION_EXCLUDE_VCS_IGNORES},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"group", true, OPTION_GROUP},
    {"options", true, OPTION_OPTIONS},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzip", false, OPTION_LZIP},
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"mtime", true, OPTION_MTIME},
    {"newer", true, 'N'},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"no-acls", false, OPTION_NO_ACLS},
    {"no-fflags", false, OPTION_NO_FFLAGS},
    {"no-selinux", false, OPTION_NO_SELINUX},
    {"no-xattrs", false, OPTION_NO_XATTRS},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"no-wildcards", false, OPTION_NO_WILDCARDS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"owner", true, OPTION_OWNER},
    {"pax-option", true, OPTION_PAX_OPTION},
    {"one-top-level", false, OPTION_ONE_TOP_LEVEL, true},
    {"overwrite", false, OPTION_OVERWRITE},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"selinux", false, OPTION_SELINUX},
    {"sort", true, OPTION_SORT},
    {"sparse", false, 'S'},
    {"skip-old-files", false, OPTION_SKIP_OLD_FILES},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"threads", true, OPTION_THREADS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"touch", false, 'm'},
    {"transform", true, OPTION_TRANSFORM},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"verify", false, 'W'},
    {"version", false, OPTION_VERSION},
    {"xattrs", false, OPTION_XATTRS},
    {"xattrs-exclude", true, OPTION_XATTRS_EXCLUDE},
    {"xattrs-include", true, OPTION_XATTRS_INCLUDE},
    {"wildcards", false, OPTION_WILDCARDS},
    {"xform", true, OPTION_TRANSFORM},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};

// What tessel_getopt reads next: the program name, the letters of an
// old-style bundle, or words for the shared engine; `done` once the operand
// list is complete.
enum class State { start, old_bundle, engine, done };

// Parser state, kept across calls for one command line.
State state = State::start;
const char *bundle = "";  // the letters of the old-style bundle not yet returned
cvfe_getopt parser{kShortOptions, kLongOptions};
bool strict_order = false;  // POSIXLY_CORRECT: the first operand ends the options

// The operand list of the command line being parsed; the record's argv
// points into it once the parse ends.
std::vector<char *> operands;

cvfe_words words_of(tessel *t) { return {&t->argc, &t->argv, &t->optarg}; }

void add_operand(char *word) { operands.push_back(word); }

// -C and -T keep their place among the operands: a marker word, then the
// argument.
void add_directive(int code, const char *argument) {
  add_operand(code == 'C' ? tessel_chdir_word : tessel_files_word);
  add_operand(const_cast<char *>(argument));
}

// The words after the options end. In strict order, a "-C DIR" or "-CDIR"
// among them still changes directory, as it always has; after "--" every
// word is a name. Returns '?' after an error, else -1.
int add_remaining_words(tessel *t, bool after_dashes) {
  cvfe_words words = words_of(t);
  while (words.left()) {
    char *word = const_cast<char *>(words.take());
    if (!after_dashes && word[0] == '-' && word[1] == 'C') {
      if (word[2] != '\0') {
        add_directive('C', word + 2);
      } else if (words.left()) {
        add_directive('C', words.take());
      } else {
        cvfe_warnc(0, "Option -C requires an argument");
        return '?';
      }
      continue;
    }
    add_operand(word);
  }
  return -1;
}

// Ends the parse: the cursor moves to the operand list.
int finish(tessel *t) {
  t->argc = static_cast<int>(operands.size());
  operands.push_back(nullptr);
  t->argv = operands.data();
  state = State::done;
  return -1;
}

// Records -C and -T (and its spelling -I) in the operand list as they pass.
int note(int code, const char *argument) {
  if (code == 'C' || code == 'T' || code == 'I') add_directive(code == 'C' ? 'C' : 'T', argument);
  return code;
}

}  // namespace

char tessel_chdir_word[] = "-C";
char tessel_files_word[] = "-T";

void tessel_getopt_reset(void) {
  state = State::start;
  bundle = "";
  cvfe_getopt_reset(&parser);
  operands.clear();
  strict_order = std::getenv("POSIXLY_CORRECT") != nullptr;
}

int tessel_getopt(tessel *t) {
  t->optarg = nullptr;
  if (state == State::done) return -1;
  cvfe_words words = words_of(t);

  if (state == State::start) {
    if (words.left()) words.take();  // the program name
    if (!words.left()) return finish(t);
    if (t->argv[0][0] == '-') {
      state = State::engine;
    } else {
      bundle = words.take();
      state = State::old_bundle;
    }
  }

  if (state == State::old_bundle) {
    char letter = *bundle;
    if (letter == '\0') {
      state = State::engine;
    } else {
      ++bundle;
      const char *entry = cvfe_getopt_short_option(&parser, letter);
      if (entry == nullptr) {
        cvfe_warnc(0, "Option %c is not supported", letter);
        return '?';
      }
      if (entry[1] == ':') {
        if (!words.left()) {
          cvfe_warnc(0, "Option %c requires an argument", letter);
          return '?';
        }
        t->optarg = words.take();
      }
      return note(letter, t->optarg);
    }
  }

  for (;;) {
    // A lone "-" is an operand (standard input or output where a name is
    // expected), never an empty bundle of letters.
    const bool at_word_start =
        parser.state == cvfe_getopt::State::next_word ||
        (parser.state == cvfe_getopt::State::short_word && *parser.option_word == '\0');
    if (at_word_start && !parser.options_ended && words.left() && std::strcmp(t->argv[0], "-") == 0) {
      parser.state = cvfe_getopt::State::next_word;
      if (strict_order) break;
      add_operand(const_cast<char *>(words.take()));
      continue;
    }
    const int code = cvfe_getopt_next(&parser, words);
    if (code != -1) return note(code, t->optarg);
    if (parser.options_ended || !words.left()) break;
    // The engine stopped at an operand.
    if (strict_order) break;
    add_operand(const_cast<char *>(words.take()));
  }
  if (add_remaining_words(t, parser.options_ended) == '?') {
    t->argc = 0;
    return '?';
  }
  return finish(t);
}
