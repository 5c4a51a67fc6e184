// cpio_getopt: pellin's command-line parser ("-ivd", "-C 5120", "-C5120",
// long options with unique abbreviations such as "--make", and -W NAME[=VALUE]
// as a spelling of --NAME[=VALUE]); and owner_parse for -R.
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cpio.h"
#include "err.h"

namespace {

constexpr const char kShortOptions[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

struct LongOption {
  const char *name;
  bool required_argument;
  int code;
};

// Table order matters: it decides which two names an ambiguity names.
constexpr LongOption kLongOptions[] = {
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
};

enum class State { start, next_word, short_word, long_option };

// Parser state, kept across calls for one command line.
State state = State::start;
const char *option_word = "";  // the rest of the word being parsed
bool options_ended = false;    // "--" was consumed: every later word is an operand

bool words_left(const cpio *c) { return c->argc > 0 && c->argv[0] != nullptr; }

const char *take_word(cpio *c) {
  --c->argc;
  return *c->argv++;
}

// The option-string entry of `letter`, or null when it is no option letter.
const char *short_option(char letter) {
  if (letter == ':' || letter == '\0') return nullptr;
  return std::strchr(kShortOptions, letter);
}

// Parses `text` ("name" or "name=value") as a long option.
int parse_long_option(cpio *c, const char *prefix, const char *text) {
  const char *equals = std::strchr(text, '=');
  size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
  if (equals != nullptr) c->argument = equals + 1;

  const LongOption *match = nullptr;
  const LongOption *second = nullptr;
  for (const LongOption &row : kLongOptions) {
    if (row.name[0] != text[0]) continue;
    if (std::strncmp(text, row.name, length) != 0) continue;
    second = match;
    match = &row;
    if (std::strlen(row.name) == length) {
      second = nullptr;  // an exact name always wins ("--list" beside "--link")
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
    if (c->argument == nullptr) {
      if (!words_left(c)) {
        cvfe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
        return '?';
      }
      c->argument = take_word(c);
    }
  } else if (c->argument != nullptr) {
    cvfe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
    return '?';
  }
  return match->code;
}

// ---- owner_parse ------------------------------------------------------------

char owner_message[128];

// Unsigned decimal id made of digits only, small enough for the int fields
// that hold it (-1 stays free to mean "not given").
bool parse_id(const std::string &text, int *id) {
  if (text.empty()) return false;
  long long value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
    if (value > INT_MAX) return false;
  }
  *id = static_cast<int>(value);
  return true;
}

// Runs a reentrant database lookup, growing its scratch buffer while the
// system asks for more room. Returns the lookup's error number (0 when the
// lookup ran; `*found` is then null when there is no such entry).
template <typename Record, typename Lookup>
int database_lookup(Lookup lookup, Record *record, Record **found) {
  size_t size = 1024;
  for (;;) {
    std::vector<char> scratch(size);
    int error = lookup(record, scratch.data(), scratch.size(), found);
    if (error != ERANGE) {
      // The record's strings point into the scratch buffer; only the ids are
      // used, and they are copied before it goes.
      return error;
    }
    if (size > (1U << 24)) return ERANGE;
    size *= 2;
  }
}

bool lookup_user(const std::string &name, int *uid, int *gid) {
  struct passwd record;
  struct passwd *found = nullptr;
  int error = database_lookup<struct passwd>(
      [&](struct passwd *r, char *b, size_t n, struct passwd **f) {
        return getpwnam_r(name.c_str(), r, b, n, f);
      },
      &record, &found);
  if (error != 0 || found == nullptr) return false;
  *uid = static_cast<int>(found->pw_uid);
  *gid = static_cast<int>(found->pw_gid);
  return true;
}

bool lookup_group(const std::string &name, int *gid) {
  struct group record;
  struct group *found = nullptr;
  int error = database_lookup<struct group>(
      [&](struct group *r, char *b, size_t n, struct group **f) {
        return getgrnam_r(name.c_str(), r, b, n, f);
      },
      &record, &found);
  if (error != 0 || found == nullptr) return false;
  *gid = static_cast<int>(found->gr_gid);
  return true;
}

const char *owner_parse_parts(const char *spec, int *uid, int *gid) {
  *uid = -1;
  *gid = -1;
  if (spec[0] == '\0') return "Invalid empty user/group spec";

  const char *group_part;
  if (spec[0] == ':' || spec[0] == '.') {
    group_part = spec + 1;
  } else {
    size_t user_length = std::strcspn(spec, ":.");
    bool separator = spec[user_length] != '\0';
    group_part = spec + user_length + (separator ? 1 : 0);
    std::string user(spec, user_length);
    int user_uid, user_gid;
    if (lookup_user(user, &user_uid, &user_gid)) {
      *uid = user_uid;
      if (separator) *gid = user_gid;
    } else if (!parse_id(user, uid)) {
      *uid = -1;
      std::snprintf(owner_message, sizeof owner_message, "Couldn't lookup user ``%s''",
                    user.c_str());
      return owner_message;
    }
  }
  if (group_part[0] != '\0') {
    std::string group(group_part);
    if (!lookup_group(group, gid) && !parse_id(group, gid)) {
      *gid = -1;
      std::snprintf(owner_message, sizeof owner_message, "Couldn't lookup group ``%s''",
                    group.c_str());
      return owner_message;
    }
  }
  return nullptr;
}

}  // namespace

const char *owner_parse(const char *spec, int *uid, int *gid) {
  try {
    return owner_parse_parts(spec, uid, gid);
  } catch (const std::bad_alloc &) {
    return "Couldn't allocate memory";
  }
}

void cpio_getopt_reset(void) {
  state = State::start;
  option_word = "";
  options_ended = false;
}

int cpio_getopt(cpio *c) {
  c->argument = nullptr;

  if (state == State::start) {
    if (words_left(c)) take_word(c);  // the program name
    state = State::next_word;
  }

  for (;;) {
    if (state == State::next_word) {
      if (options_ended || !words_left(c) || c->argv[0][0] != '-') return -1;
      if (std::strcmp(c->argv[0], "--") == 0) {
        take_word(c);
        options_ended = true;
        return -1;
      }
      option_word = take_word(c);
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
      return parse_long_option(c, "--", option_word);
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
    } else if (words_left(c)) {
      argument = take_word(c);
    } else {
      cvfe_warnc(0, "Option -%c requires an argument", letter);
      return '?';
    }
    option_word = "";
    state = State::next_word;
    if (letter == 'W') return parse_long_option(c, "-W ", argument);
    c->argument = argument;
    return letter;
  }
}
