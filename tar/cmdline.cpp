// tessel_getopt: the command-line parser. Besides "-x -v -f a.tar" and
// "-xvf a.tar" it takes the old form whose first word is a bundle of letters
// without a '-' ("xvf a.tar", the letters' arguments following in order),
// long options with unique abbreviations ("--form=pax"), and -W NAME[=VALUE]
// as a spelling of --NAME[=VALUE].
#include <cstring>

#include "err.h"
#include "tessel.h"

namespace {

constexpr const char kShortOptions[] = "Bb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

struct LongOption {
  const char *name;
  bool required_argument;
  int code;
};

// Table order matters: it decides which two names an ambiguity names.
constexpr LongOption kLongOptions[] = {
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

enum class State { start, old_bundle, next_word, short_word, long_option };

// Parser state, kept across calls for one command line.
State state = State::start;
const char *option_word = "";  // the rest of the word being parsed
bool options_ended = false;    // "--" was consumed: every later word is an operand

bool words_left(const tessel *t) { return t->argc > 0 && t->argv[0] != nullptr; }

const char *take_word(tessel *t) {
  --t->argc;
  return *t->argv++;
}

// The option-string entry of `letter`, or null when it is no option letter.
const char *short_option(char letter) {
  if (letter == ':' || letter == '\0') return nullptr;
  return std::strchr(kShortOptions, letter);
}

// Parses `text` ("name" or "name=value") as a long option.
int parse_long_option(tessel *t, const char *prefix, const char *text) {
  const char *equals = std::strchr(text, '=');
  size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
  if (equals != nullptr) t->optarg = equals + 1;

  const LongOption *match = nullptr;
  const LongOption *second = nullptr;
  for (const LongOption &row : kLongOptions) {
    if (row.name[0] != text[0]) continue;
    if (std::strncmp(text, row.name, length) != 0) continue;
    second = match;
    match = &row;
    if (std::strlen(row.name) == length) {
      second = nullptr;  // an exact name always wins
      break;
    }
  }
  if (match == nullptr) {
    cvfe_warnc(0, "Option %s%s is not supported", prefix, text);
    return '?';
  }
  if (second != nullptr) {
    cvfe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, text, match->name,
               second->name);
    return '?';
  }
  if (match->required_argument) {
    if (t->optarg == nullptr) {
      if (!words_left(t)) {
        cvfe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
        return '?';
      }
      t->optarg = take_word(t);
    }
  } else if (t->optarg != nullptr) {
    cvfe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
    return '?';
  }
  return match->code;
}

}  // namespace

void tessel_getopt_reset(void) {
  state = State::start;
  option_word = "";
  options_ended = false;
}

int tessel_getopt(tessel *t) {
  t->optarg = nullptr;

  if (state == State::start) {
    if (words_left(t)) take_word(t);  // the program name
    if (!words_left(t)) {
      state = State::next_word;
      return -1;
    }
    if (t->argv[0][0] == '-') {
      state = State::next_word;
    } else {
      option_word = take_word(t);
      state = State::old_bundle;
    }
  }

  if (state == State::old_bundle) {
    char letter = *option_word;
    if (letter == '\0') {
      state = State::next_word;
    } else {
      ++option_word;
      const char *entry = short_option(letter);
      if (entry == nullptr) return '?';
      if (entry[1] == ':') {
        if (!words_left(t)) {
          cvfe_warnc(0, "Option %c requires an argument", letter);
          return '?';
        }
        t->optarg = take_word(t);
      }
      return letter;
    }
  }

  for (;;) {
    if (state == State::next_word) {
      if (options_ended || !words_left(t) || t->argv[0][0] != '-') return -1;
      if (std::strcmp(t->argv[0], "--") == 0) {
        take_word(t);
        options_ended = true;
        return -1;
      }
      option_word = take_word(t);
      if (option_word[1] == '-') {
        option_word += 2;
        state = State::long_option;
      } else {
        option_word += 1;
        state = State::short_word;
      }
    }

    if (state == State::long_option) {
      state = State::next_word;
      return parse_long_option(t, "--", option_word);
    }

    // Inside a word of short options.
    char letter = *option_word;
    if (letter == '\0') {
      state = State::next_word;
      continue;
    }
    ++option_word;
    const char *entry = short_option(letter);
    if (entry == nullptr) return '?';
    if (entry[1] != ':') return letter;  // the next call goes on in this word

    const char *argument;
    if (*option_word != '\0') {
      argument = option_word;
    } else if (words_left(t)) {
      argument = take_word(t);
    } else {
      cvfe_warnc(0, "Option -%c requires an argument", letter);
      return '?';
    }
    option_word = "";
    state = State::next_word;
    if (letter == 'W') return parse_long_option(t, "-W ", argument);
    t->optarg = argument;
    return letter;
  }
}
