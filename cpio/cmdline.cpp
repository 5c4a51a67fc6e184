// cpio_getopt: pellin's command-line parser ("-ivd", "-C 5120", "-C5120",
// long options with unique abbreviations such as "--make", and -W NAME[=VALUE]
// as a spelling of --NAME[=VALUE]); and owner_parse for -R.
#include <grp.h>
#include <pwd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cpio.h"
#include "err.h"
#include "getopt.h"

namespace {

// A ':' after a letter means it takes an argument, so "C:" accepts both "-C 5120" and "-C5120".
// The "W:" entry is what turns on -W NAME as a spelling of --NAME. A letter added here also needs
// a case in apply_option, whose default prints the usage and exits.
constexpr const char kShortOptions[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// Table order matters: it decides which two names an ambiguity names.
constexpr cvfe_long_option kLongOptions[] = {
    {"auto-compress", false, OPTION_AUTO_COMPRESS},
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzip", false, OPTION_LZIP},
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
    {"threads", true, OPTION_THREADS},
    {"unconditional", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};

// Parser state, kept across calls for one command line.
bool at_program_name = true;  // the next call skips the program name first
// Holds the position inside a bundle such as "-ivd" between calls, so only one command line can be
// parsed at a time.
cvfe_getopt parser{kShortOptions, kLongOptions};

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
    // Checking after each digit keeps `value` far below the long long limit however long the text
    // is: "2147483648" passes 214748364, then fails on its last digit. `*id` is written only on
    // success.
    if (value > INT_MAX) return false;
  }
  *id = static_cast<int>(value);
  return true;
}

// Also yields the user's login group, which owner_parse_parts needs for a spec such as "daemon:".
bool lookup_user(const std::string &name, int *uid, int *gid) {
  bool known = false;
  int error = database_lookup<struct passwd>(
      [&](struct passwd *r, char *b, size_t n, struct passwd **f) {
        return getpwnam_r(name.c_str(), r, b, n, f);
      },
      [&](const struct passwd &found) {
        known = true;
        *uid = static_cast<int>(found.pw_uid);
        *gid = static_cast<int>(found.pw_gid);
      });
  // A lookup can succeed without finding a record; `known`, set only by the callback, tells the
  // two apart.
  return error == 0 && known;
}

bool lookup_group(const std::string &name, int *gid) {
  bool known = false;
  int error = database_lookup<struct group>(
      [&](struct group *r, char *b, size_t n, struct group **f) {
        return getgrnam_r(name.c_str(), r, b, n, f);
      },
      [&](const struct group &found) {
        known = true;
        *gid = static_cast<int>(found.gr_gid);
      });
  return error == 0 && known;
}

// Splits the spec at its first ':' or '.' and returns null on success or a message. "daemon" sets
// only the uid, "daemon:" adds the login group, "daemon:wheel" ends with wheel's gid, and ":wheel"
// leaves the uid at -1. When the group part fails, `*uid` may already be set, so the ids count
// only after a null return.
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
      // Provisional: a group named after the separator replaces it below. A user given as a bare
      // number has no record here, so "1234:" leaves the gid at -1.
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
    // The name is tried first, so digits count as an id only when no group bears them as its name.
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
  // The std::string copies can throw; callers get a message instead of an exception.
  try {
    return owner_parse_parts(spec, uid, gid);
  } catch (const std::bad_alloc &) {
    return "Couldn't allocate memory";
  }
}

// Both parts of the state must restart together, or the next command line's program name would be
// parsed as an operand.
void cpio_getopt_reset(void) {
  at_program_name = true;
  cvfe_getopt_reset(&parser);
}

int cpio_getopt(cpio *c) {
  // Points into the caller's record, so each step updates c->argc, c->argv and c->argument
  // directly.
  cvfe_words words{&c->argc, &c->argv, &c->argument};
  if (at_program_name) {
    // An empty argument vector has no program name to skip.
    if (words.left()) words.take();
    at_program_name = false;
  }
  return cvfe_getopt_next(&parser, words);
}
