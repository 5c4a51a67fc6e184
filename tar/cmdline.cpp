// tessel_getopt: the command-line parser. Besides "-x -v -f a.tar" and
// "-xvf a.tar" it takes the old form whose first word is a bundle of letters
// without a '-' ("xvf a.tar", the letters' arguments following in order),
// long options with unique abbreviations ("--form=pax"), and -W NAME[=VALUE]
// as a spelling of --NAME[=VALUE].
#include "err.h"
#include "getopt.h"
#include "tessel.h"

namespace {

constexpr const char kShortOptions[] = "Bb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

// Table order matters: it decides which two names an ambiguity names.
constexpr cvfe_long_option kLongOptions[] = {
    {"absolute-paths", false, 'P'},
    {"append", false, 'r'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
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
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"threads", true, OPTION_THREADS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
};

// What tessel_getopt reads next: the program name, the letters of an
// old-style bundle, or words for the shared engine.
enum class State { start, old_bundle, engine };

// Parser state, kept across calls for one command line.
State state = State::start;
const char *bundle = "";  // the letters of the old-style bundle not yet returned
cvfe_getopt parser{kShortOptions, kLongOptions};

cvfe_words words_of(tessel *t) { return {&t->argc, &t->argv, &t->optarg}; }

}  // namespace

void tessel_getopt_reset(void) {
  state = State::start;
  bundle = "";
  cvfe_getopt_reset(&parser);
}

int tessel_getopt(tessel *t) {
  t->optarg = nullptr;
  cvfe_words words = words_of(t);

  if (state == State::start) {
    if (words.left()) words.take();  // the program name
    if (!words.left()) {
      state = State::engine;
      return -1;
    }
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
      if (entry == nullptr) return '?';
      if (entry[1] == ':') {
        if (!words.left()) {
          cvfe_warnc(0, "Option %c requires an argument", letter);
          return '?';
        }
        t->optarg = words.take();
      }
      return letter;
    }
  }

  return cvfe_getopt_next(&parser, words);
}
