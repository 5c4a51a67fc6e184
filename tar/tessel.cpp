// tessel start-up: process set-up, applying the options to the record, the
// mode legality checks, dispatch to one mode, and the exit status.
#include "tessel.h"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>

#include "archive.h"
#include "compression.h"
#include "err.h"
#include "getdate.h"
#include "getopt.h"
#include "matching.h"
#include "text.h"
#include "tree.h"

namespace {

// Set from a signal handler, hence volatile sig_atomic_t. It is a flag and not a count: several
// SIGUSR1 signals arriving between two need_report calls yield one report.
volatile sig_atomic_t progress_requested = 0;

void siginfo_handler(int) { progress_requested = 1; }

// How messages show a stored compression choice: "-z", or the long option
// of a choice that has no letter.
std::string compression_text(char code) {
  switch (code) {
    case OPTION_LZMA: return "--lzma";
    case OPTION_ZSTD: return "--zstd";
    case OPTION_LZ4: return "--lz4";
    case OPTION_LZIP: return "--lzip";
    default: return std::string("-") + code;
  }
}

// The compression code for the suffix of `name` (-a).
char tessel_compression_for_name(const char *name) {
  switch (cvfe_compressor_for_name(name)) {
    case CVFE_COMPRESS_GZIP: return 'z';
    case CVFE_COMPRESS_BZIP2: return 'j';
    case CVFE_COMPRESS_XZ: return 'J';
    case CVFE_COMPRESS_LZMA: return OPTION_LZMA;
    case CVFE_COMPRESS_COMPRESS: return 'Z';
    case CVFE_COMPRESS_ZSTD: return OPTION_ZSTD;
    case CVFE_COMPRESS_LZ4: return OPTION_LZ4;
    case CVFE_COMPRESS_LZIP: return OPTION_LZIP;
    default: return 0;
  }
}

// How messages show a mode: "-x", or "--delete" for the mode without a letter.
std::string mode_text(char mode) {
  if (mode == kModeDelete) return "--delete";
  return std::string("-") + mode;
}

// Zero means no choice yet. Unlike set_mode, which accepts the same letter twice, a second
// compression option is fatal even when it repeats the first: "-z -z" stops here.
void set_compression(tessel *t, char code) {
  if (t->compression != 0)
    cvfe_errc(1, 0, "Can't specify both %s and %s", compression_text(code).c_str(),
              compression_text(t->compression).c_str());
  t->compression = code;
}

// The group that -p sets, --no-same-permissions clears and a start as root turns on. Ownership is
// not in it; ARCHIVE_EXTRACT_OWNER is switched separately.
constexpr int kPermissionFlags =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS;

struct ParseResult {
  bool help_requested = false;  // -h seen: long help when no mode is given
  bool o_seen = false;          // -o: meaning depends on the mode
  bool no_selinux_seen = false; // --no-selinux: only creating reads contexts
  bool overwrite = false;       // --overwrite
};

// Reads one part of a transform expression up to the next `delimiter` that
// no backslash escapes, the escape removed: where that delimiter stands, or
// null when there is none.
const char *transform_part(const char *p, char delimiter, std::string &part) {
  for (; *p != '\0'; ++p) {
    if (*p == delimiter) return p;
    if (p[0] == '\\' && p[1] == delimiter) ++p;
    else if (p[0] == '\\' && p[1] != '\0') part += *p++;
    part += *p;
  }
  return nullptr;
}

// --transform EXPR[;EXPR...], each "s/REGEX/REPLACEMENT/FLAGS" with any
// delimiter (escaped with '\\' inside the parts). Link targets are rewritten
// too unless the flags hold 'S'; 'r' and 'h' (names and hard-link targets,
// always rewritten) are accepted.
void add_transform(tessel *t, const char *text) {
  const char *p = text;
  for (;;) {
    if (p[0] != 's' || p[1] == '\0') cvfe_errc(1, 0, "Invalid transform expression '%s'", text);
    const char delimiter = p[1];
    std::string pattern, replacement;
    const char *pattern_end = transform_part(p + 2, delimiter, pattern);
    const char *replacement_end =
        pattern_end != nullptr ? transform_part(pattern_end + 1, delimiter, replacement) : nullptr;
    if (replacement_end == nullptr) cvfe_errc(1, 0, "Invalid transform expression '%s'", text);
    // The rule goes to the -s parser with a delimiter that no name holds.
    std::string rule = "\x01" + pattern + "\x01" + replacement + "\x01";
    bool symlinks = true;
    const char *flag = replacement_end + 1;
    for (; *flag != '\0' && *flag != ';'; ++flag) {
      switch (*flag) {
        case 'g':
          rule += 'g';
          break;
        case 'S':
          symlinks = false;
          break;
        case 's':
        case 'r':
        case 'h':
          break;
        default:
          cvfe_errc(1, 0, "Transform flag '%c' is not supported", *flag);
      }
    }
    if (symlinks) rule += 's';
    add_transform_rule(t, rule.c_str());
    if (*flag != ';') return;
    p = flag + 1;
  }
}

// What --exclude-vcs leaves out: the control directories and files of the
// common version-control systems.
constexpr const char *kVersionControlNames[] = {
    "CVS", ".cvsignore", "RCS", "SCCS", ".git", ".gitignore", ".gitattributes", ".gitmodules",
    ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore",
    ".bzrtags", ".hg", ".hgignore", ".hgtags", "_darcs",
};

// Copies the change or modification time of `path` into a cutoff.
void cutoff_from_file(const char *path, bool ctime_cutoff, tessel *t) {
  // stat follows symbolic links, so the cutoff comes from the file a link points to. Seconds and
  // nanoseconds are both copied to keep the full precision of the file's time.
  struct stat st;
  if (stat(path, &st) != 0) cvfe_errc(1, 0, "Can't open file %s", path);
  if (ctime_cutoff) {
    t->newer_ctime_sec = st.st_ctim.tv_sec;
    t->newer_ctime_nsec = st.st_ctim.tv_nsec;
  } else {
    t->newer_mtime_sec = st.st_mtim.tv_sec;
    t->newer_mtime_nsec = st.st_mtim.tv_nsec;
  }
}

// --mtime=DATE: "@SECONDS[.FRACTION]", a file name (a word starting with
// '/' or '.', or any other word that is no date but names a file) whose
// modification time is taken, or a date expression.
void set_forced_mtime(tessel *t, const char *arg, time_t now) {
  t->mtime_forced = true;
  t->forced_mtime_nsec = 0;
  if (arg[0] == '@') {
    const char *p = arg + 1;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t seconds = 0;
    const char *digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (seconds > (INT64_MAX - 9) / 10) cvfe_errc(1, 0, "Time stamp out of range: %s", arg);
      seconds = seconds * 10 + (*p - '0');
    }
    long nsec = 0;
    if (*p == '.') {
      long scale = 100000000L;
      for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10) nsec += (*p - '0') * scale;
    }
    if (p == digits || *p != '\0') cvfe_errc(1, 0, "Invalid date format '%s'", arg);
    if (negative && nsec != 0) {
      // -1.5 is 1.5 seconds before the epoch: (-2 s, +0.5 s).
      seconds += 1;
      nsec = 1000000000L - nsec;
    }
    t->forced_mtime_sec = negative ? -seconds : seconds;
    t->forced_mtime_nsec = nsec;
    return;
  }
  struct stat st;
  if (arg[0] == '/' || arg[0] == '.') {
    if (stat(arg, &st) != 0) cvfe_errc(1, errno, "Cannot stat %s", arg);
  } else {
    const time_t when = get_date(now, arg);
    if (when != -1) {
      t->forced_mtime_sec = when;
      return;
    }
    if (stat(arg, &st) != 0) cvfe_errc(1, 0, "Invalid date format '%s'", arg);
  }
  t->forced_mtime_sec = st.st_mtim.tv_sec;
  t->forced_mtime_nsec = st.st_mtim.tv_nsec;
}

// A decimal id of at most `max`, or -1 when `text` is none.
int64_t parse_id(std::string_view text, int64_t max) {
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > max) return -1;
  }
  return value;
}

// --owner / --group: NAME, ID, NAME:ID or :ID. A name without an id takes
// the id the user database gives it (the file's own id when it knows none);
// an id without a name takes the name it gives, or none.
void set_forced_owner(const char *arg, bool group, std::optional<int64_t> &id,
                      std::optional<std::string> &name) {
  constexpr int64_t kMaxId = 0xFFFFFFFELL;  // (uid_t)-1 means "no id"
  const char *option = group ? "--group" : "--owner";
  const std::string_view text(arg);
  const size_t colon = text.find(':');
  id.reset();
  name.reset();
  std::string_view name_part = text, id_part;
  if (colon != std::string_view::npos) {
    name_part = text.substr(0, colon);
    id_part = text.substr(colon + 1);
  } else if (parse_id(text, kMaxId) >= 0) {
    name_part = {};
    id_part = text;
  }
  if (name_part.empty() && id_part.empty()) cvfe_errc(1, 0, "%s needs a name or an id", option);
  if (colon != std::string_view::npos || !id_part.empty()) {
    const int64_t value = parse_id(id_part, kMaxId);
    if (value < 0)
      cvfe_errc(1, 0, "Invalid %s id '%s' in %s", group ? "group" : "owner",
                std::string(id_part).c_str(), option);
    id = value;
  }
  if (!name_part.empty()) {
    name = std::string(name_part);
    if (!id) {
      if (group) {
        if (const struct group *g = getgrnam(name->c_str())) id = g->gr_gid;
      } else if (const struct passwd *p = getpwnam(name->c_str())) {
        id = p->pw_uid;
      }
    }
  } else {
    name.emplace();
    if (group) {
      if (const struct group *g = getgrgid(static_cast<gid_t>(*id))) *name = g->gr_name;
    } else if (const struct passwd *p = getpwuid(static_cast<uid_t>(*id))) {
      *name = p->pw_name;
    }
  }
}

// --pax-option=LIST: comma-separated directives ("\," is a comma inside
// one). Only delete=PATTERN is built; any other directive is refused.
void add_pax_options(tessel *t, const char *arg) {
  std::string directive;
  auto finish = [&]() {
    if (directive.empty()) return;
    if (directive.rfind("delete=", 0) == 0 && directive.size() > 7) {
      t->pax_deleted.push_back(directive.substr(7));
    } else {
      cvfe_errc(1, 0, "--pax-option: '%s' is not supported (only delete=PATTERN is)",
                directive.c_str());
    }
    directive.clear();
  };
  for (const char *p = arg; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] == ',') {
      directive += ',';
      ++p;
    } else if (*p == ',') {
      finish();
    } else {
      directive += *p;
    }
  }
  finish();
}

void set_sort_order(tessel *t, const char *arg) {
  if (std::strcmp(arg, "none") == 0)
    t->sort_order = TREE_ORDER_NONE;
  else if (std::strcmp(arg, "name") == 0)
    t->sort_order = TREE_ORDER_NAME;
  else if (std::strcmp(arg, "inode") == 0)
    t->sort_order = TREE_ORDER_INODE;
  else
    cvfe_errc(1, 0, "Invalid argument '%s' for --sort (valid: none, name, inode)", arg);
}

void apply_option(tessel *t, int opt, time_t now, ParseResult &seen) {
  const char *arg = t->optarg;
  switch (opt) {
    case 'B':
      break;
    case 'b': {
      int blocks = cvfe_decimal_argument(arg);
      if (blocks <= 0 || blocks > 8192) cvfe_errc(1, 0, "Argument to -b is out of range (1..8192)");
      t->bytes_per_block = 512 * blocks;
      break;
    }
    case 'C':  // kept in the operand list by the parser, at its place among the names
      break;
    case 'A':
    case 'c':
    case 'd':
    case 'r':
    case 'u':
    case 'x':
      set_mode(t, static_cast<char>(opt));
      break;
    case OPTION_DELETE:
      set_mode(t, kModeDelete);
      break;
    case 'f':
      t->archive_name = std::strcmp(arg, "-") == 0 ? nullptr : arg;
      break;
    case 'H':
      t->symlink_mode = 'H';
      break;
    case 'h':
      t->symlink_mode = 'L';
      seen.help_requested = true;
      break;
    case 'I':
    case 'T':  // kept in the operand list by the parser, like -C
      t->names_file = arg;
      break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z':
      set_compression(t, static_cast<char>(opt));
      break;
    case OPTION_LZMA:
    case OPTION_ZSTD:
    case OPTION_LZ4:
    case OPTION_LZIP:
      set_compression(t, static_cast<char>(opt));
      break;
    case 'a':
      t->auto_compress = 1;
      break;
    case OPTION_THREADS: {
      const int threads = cvfe_thread_count_argument(arg);
      if (threads < 0)
        cvfe_errc(1, 0, "Invalid --threads count: %s (a number from 0 to 1024)", arg);
      t->threads = threads;
      break;
    }
    case 'k':
      t->extract_flags |= ARCHIVE_EXTRACT_NO_OVERWRITE;
      break;
    case 'L':
      t->symlink_mode = 'L';
      break;
    case 'l':
    case OPTION_CHECK_LINKS:
      t->warn_links = 1;
      break;
    case 'm':
      t->extract_flags &= ~ARCHIVE_EXTRACT_TIME;
      break;
    case 'N':
      // A DATE that starts with '/' or '.' names a file whose modification
      // time is the date.
      if (arg[0] == '/' || arg[0] == '.') {
        struct stat st;
        if (stat(arg, &st) != 0) cvfe_errc(1, errno, "Can't stat %s", arg);
        t->newer_ctime_sec = st.st_mtim.tv_sec;
        t->newer_ctime_nsec = st.st_mtim.tv_nsec;
      } else {
        t->newer_ctime_sec = get_date(now, arg);
      }
      break;
    case 'n':
      t->no_subdirs = 1;
      break;
    case 'O':
      t->to_stdout = 1;
      break;
    case 'o':
      seen.o_seen = true;
      break;
    case 'P':
      t->extract_flags &= ~(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
      t->absolute_paths = 1;
      break;
    case 'p':
      t->extract_flags |= kPermissionFlags;
      break;
    case 'q':
      t->fast_read = 1;
      break;
    case 'S':
      // Create: holes are found and stored as such. Extract: runs of zeros
      // become holes.
      t->extract_flags |= ARCHIVE_EXTRACT_SPARSE;
      t->sparse = 1;
      break;
    case 's':
      add_substitution(t, arg);
      break;
    case 't':
      set_mode(t, 't');
      t->verbose++;
      break;
    case 'U':
      t->extract_flags |= ARCHIVE_EXTRACT_UNLINK;
      t->unlink_first = 1;
      break;
    case 'v':
      t->verbose++;
      break;
    case 'W':
      t->verify = 1;
      break;
    case 'w':
      t->interactive = 1;
      break;
    case 'X':
      if (cvfe_exclude_from_file(&t->matching, arg) != 0)
        cvfe_errc(1, 0, "failed to process exclusions from file %s", arg);
      break;
    case OPTION_CHROOT:
      t->do_chroot = 1;
      break;
    case OPTION_CLAMP_MTIME:
      t->clamp_mtime = true;
      break;
    case OPTION_EXCLUDE: {
      const std::string pattern = t->no_wildcards ? literal_pattern(arg) : std::string(arg);
      if (cvfe_exclude(&t->matching, pattern.c_str()) != 0) cvfe_errc(1, 0, "Couldn't exclude %s", arg);
      break;
    }
    case OPTION_EXCLUDE_VCS:
      for (const char *pattern : kVersionControlNames)
        if (cvfe_exclude(&t->matching, pattern) != 0) cvfe_errc(1, 0, "Couldn't exclude %s", pattern);
      break;
    case OPTION_EXCLUDE_VCS_IGNORES:
      t->exclude_vcs_ignores = 1;
      break;
    case OPTION_EXCLUDE_CACHES:
    case OPTION_EXCLUDE_CACHES_UNDER:
    case OPTION_EXCLUDE_CACHES_ALL:
      t->exclude_caches = static_cast<char>(opt);
      break;
    case OPTION_CHECKPOINT:
      t->checkpoint = 10;
      if (arg != nullptr) {
        char *end = nullptr;
        errno = 0;
        const long long every = std::strtoll(arg, &end, 10);
        if (end == arg || *end != '\0' || every <= 0 || errno == ERANGE)
          cvfe_errc(1, 0, "Invalid checkpoint count '%s'", arg);
        t->checkpoint = every;
      }
      t->checkpoint_next = t->checkpoint;
      break;
    case OPTION_CHECKPOINT_ACTION:
      if (std::strcmp(arg, "dot") == 0 || std::strcmp(arg, ".") == 0)
        t->checkpoint_action = 'd';
      else if (std::strcmp(arg, "echo") == 0)
        t->checkpoint_action = 'e';
      else
        cvfe_errc(1, 0, "Checkpoint action '%s' is not supported (only dot and echo are)", arg);
      break;
    case OPTION_ONE_TOP_LEVEL:
      t->one_top_level = arg != nullptr ? arg : "";
      break;
    case OPTION_OVERWRITE:
      seen.overwrite = true;
      break;
    case OPTION_TRANSFORM:
      add_transform(t, arg);
      break;
    case OPTION_SKIP_OLD_FILES:
      t->skip_old_files = 1;
      break;
    case OPTION_WILDCARDS:
      t->no_wildcards = 0;
      break;
    case OPTION_NO_WILDCARDS:
      t->no_wildcards = 1;
      break;
    case OPTION_FORMAT:
      t->format_name = arg;
      break;
    case OPTION_GROUP:
      set_forced_owner(arg, true, t->forced_gid, t->forced_gname);
      break;
    case OPTION_OPTIONS:
      t->options = arg;
      break;
    case OPTION_HELP:
      long_help();
    case OPTION_INCLUDE:
      if (cvfe_include(&t->matching, arg) != 0)
        cvfe_errc(1, 0, "Failed to add %s to inclusion list", arg);
      break;
    case OPTION_MTIME:
      set_forced_mtime(t, arg, now);
      break;
    case OPTION_KEEP_NEWER_FILES:
      t->extract_flags |= ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER;
      break;
    case OPTION_NEWER_CTIME:
      t->newer_ctime_sec = get_date(now, arg);
      break;
    case OPTION_NEWER_CTIME_THAN:
      cutoff_from_file(arg, true, t);
      break;
    case OPTION_NEWER_MTIME:
      t->newer_mtime_sec = get_date(now, arg);
      break;
    case OPTION_NEWER_MTIME_THAN:
      cutoff_from_file(arg, false, t);
      break;
    case OPTION_NODUMP:
      t->honor_nodump = 1;
      break;
    case OPTION_NO_SAME_OWNER:
      t->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
      break;
    case OPTION_NO_SAME_PERMISSIONS:
      t->extract_flags &= ~kPermissionFlags;
      break;
    case OPTION_NULL:
      t->null_separated++;
      break;
    case OPTION_NUMERIC_OWNER:
      t->numeric_owner++;
      break;
    case OPTION_ONE_FILE_SYSTEM:
      t->one_file_system = 1;
      break;
    case OPTION_OWNER:
      set_forced_owner(arg, false, t->forced_uid, t->forced_uname);
      break;
    case OPTION_PAX_OPTION:
      add_pax_options(t, arg);
      break;
    case OPTION_POSIX:
      t->format_name = "pax";
      break;
    case OPTION_SAME_OWNER:
      t->extract_flags |= ARCHIVE_EXTRACT_OWNER;
      break;
    case OPTION_SORT:
      set_sort_order(t, arg);
      break;
    case OPTION_STRIP_COMPONENTS:
      t->strip_count = cvfe_decimal_argument(arg);
      break;
    case OPTION_TOTALS:
      t->totals++;
      break;
    case OPTION_USE_COMPRESS_PROGRAM:
      t->compress_program = arg;
      break;
    case OPTION_VERSION:
      version();
    case OPTION_ACLS:
      t->no_acls = 0;
      t->extract_flags |= ARCHIVE_EXTRACT_ACL;
      break;
    case OPTION_NO_ACLS:
      t->no_acls = 1;
      break;
    case OPTION_XATTRS:
      t->no_xattrs = 0;
      t->extract_flags |= ARCHIVE_EXTRACT_XATTR;
      break;
    case OPTION_NO_XATTRS:
      t->no_xattrs = 1;
      break;
    case OPTION_XATTRS_INCLUDE:
      t->xattrs_include.emplace_back(arg);
      break;
    case OPTION_XATTRS_EXCLUDE:
      t->xattrs_exclude.emplace_back(arg);
      break;
    case OPTION_SELINUX:
      t->selinux = 1;
      break;
    case OPTION_NO_SELINUX:
      t->selinux = 0;
      seen.no_selinux_seen = true;
      break;
    case OPTION_NO_FFLAGS:
      t->no_fflags = 1;
      break;
    default:  // '?': the parser already warned
      usage();
  }
}

void check_modes(tessel *t, const ParseResult &seen) {
  if (seen.overwrite) {
    if (t->extract_flags & ARCHIVE_EXTRACT_NO_OVERWRITE)
      cvfe_errc(1, 0, "--overwrite cannot be used with --keep-old-files");
    if (t->skip_old_files) cvfe_errc(1, 0, "--overwrite cannot be used with --skip-old-files");
    if (t->extract_flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER)
      cvfe_errc(1, 0, "--overwrite cannot be used with --keep-newer-files");
  }
  if (t->skip_old_files) only_mode(t, "--skip-old-files", "x");
  if (t->one_top_level) only_mode(t, "--one-top-level", "x");
  if (t->exclude_caches != 0) only_mode(t, "--exclude-caches", "cru");
  if (t->exclude_vcs_ignores) only_mode(t, "--exclude-vcs-ignores", "cru");
  if (t->verify) {
    only_mode(t, "--verify", "c");
    if (t->archive_name == nullptr) cvfe_errc(1, 0, "Cannot verify stdin/stdout archive");
    if (t->compression != 0 || t->compress_program != nullptr)
      cvfe_errc(1, 0, "Cannot verify compressed archives");
  }
  if (t->mode == 'A' || t->mode == kModeDelete) {
    const char *what = t->mode == 'A' ? "concatenate" : "delete from";
    // --delete copies a piped archive to standard output without the members.
    if (t->archive_name == nullptr && t->mode == 'A')
      cvfe_errc(1, 0, "Cannot %s an archive on standard input", what);
    if (t->compression != 0 || t->compress_program != nullptr)
      cvfe_errc(1, 0, "Cannot %s a compressed archive", what);
  }
  if (t->one_file_system) only_mode(t, "--one-file-system", "cru");
  if (t->fast_read) only_mode(t, "--fast-read", "xt");
  if (t->honor_nodump) only_mode(t, "--nodump", "cru");
  if (seen.o_seen) {
    switch (t->mode) {
      case 'c':
        // Old-style output: a plain ustar archive.
        t->format_name = "ustar";
        break;
      case 'x':
        t->no_owner = 1;
        t->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
        break;
      default:
        only_mode(t, "-o", "xc");
        break;
    }
  }
  if (t->no_subdirs) only_mode(t, "-n", "cru");
  if (t->to_stdout) only_mode(t, "-O", "xt");
  if (t->unlink_first) only_mode(t, "-U", "x");
  if (t->warn_links) only_mode(t, "--check-links", "cr");
  // -a: an explicit compression option wins; otherwise the suffix decides,
  // and a name with no known suffix means no compression.
  if (t->auto_compress && t->mode == 'c' && t->compression == 0 && t->compress_program == nullptr)
    t->compression = tessel_compression_for_name(t->archive_name);
  if (t->compression != 0) only_mode(t, compression_text(t->compression).c_str(), "cxtd");
  if (t->format_name != nullptr) only_mode(t, "--format", "cru");
  if (t->symlink_mode != 0) {
    char text[3] = {'-', t->symlink_mode, '\0'};
    only_mode(t, text, "cru");
  }
  if (t->strip_count != 0) only_mode(t, "--strip-components", "xtd");
  if (t->sort_order != TREE_ORDER_NONE) only_mode(t, "--sort", "cru");
  if (t->mtime_forced) only_mode(t, "--mtime", "cru");
  if (t->clamp_mtime) {
    only_mode(t, "--clamp-mtime", "cru");
    if (!t->mtime_forced) cvfe_errc(1, 0, "--clamp-mtime needs --mtime");
  }
  if (t->forced_uid || t->forced_uname) only_mode(t, "--owner", "cru");
  if (t->forced_gid || t->forced_gname) only_mode(t, "--group", "cru");
  if (!t->pax_deleted.empty()) only_mode(t, "--pax-option", "cru");
  // Extraction restores a stored SELinux context with the other attributes;
  // it has no way to leave it out alone.
  if (seen.no_selinux_seen) only_mode(t, "--no-selinux", "cru");
  // Turned off, a kind is neither read on create nor restored on extract,
  // whatever -p or running as root would add.
  if (t->no_xattrs) t->extract_flags &= ~ARCHIVE_EXTRACT_XATTR;
  if (t->no_acls) t->extract_flags &= ~ARCHIVE_EXTRACT_ACL;
  if (t->no_fflags) t->extract_flags &= ~ARCHIVE_EXTRACT_FFLAGS;
}

// `path` made absolute from the current directory; "-" (standard input) and
// absolute paths stay. The text lives for the whole run.
char *from_start_dir(char *path) {
  static std::deque<std::string> kept;
  if (path[0] == '/' || std::strcmp(path, "-") == 0) return path;
  char *cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) cvfe_errc(1, errno, "Can't find the current directory");
  kept.push_back(std::string(cwd) + "/" + path);
  std::free(cwd);
  return kept.back().data();
}

// The parser leaves -C and -T in the operand list. The write modes act on
// them in order; the other modes take every -C now (they have one working
// directory for the whole archive) and keep the -T markers.
void settle_operands(tessel *t) {
  const bool write_mode = std::strchr("cru", t->mode) != nullptr;
  char **out = t->argv;
  for (int i = 0; i < t->argc; ++i) {
    char *word = t->argv[i];
    if (word == tessel_chdir_word || word == tessel_files_word) {
      // -A refuses a -C itself: it names archives, not files to work in.
      if (word == tessel_chdir_word && !write_mode && t->mode != 'A') {
        set_chdir(t, t->argv[++i]);
        continue;
      }
      if (word == tessel_chdir_word && t->verify) {
        // The archive is compared from one directory: the names must all
        // have been taken from it.
        if (t->verify_dir) cvfe_errc(1, 0, "--verify with more than one -C is not supported");
        t->verify_dir = t->argv[i + 1];
      }
      if (word == tessel_files_word && write_mode) {
        // A -T list is found from the directory the run started in, not
        // from the -C directory in force where it stands.
        *out++ = word;
        *out++ = from_start_dir(t->argv[++i]);
        continue;
      }
      *out++ = word;
      *out++ = t->argv[++i];
      continue;
    }
    *out++ = word;
  }
  *out = nullptr;
  t->argc = static_cast<int>(out - t->argv);
}

}  // namespace

int tessel_compressor(char code) {
  switch (code) {
    case 0: return CVFE_COMPRESS_NONE;
    case 'z': return CVFE_COMPRESS_GZIP;
    case 'j':
    case 'y': return CVFE_COMPRESS_BZIP2;
    case 'J': return CVFE_COMPRESS_XZ;
    case OPTION_LZMA: return CVFE_COMPRESS_LZMA;
    case 'Z': return CVFE_COMPRESS_COMPRESS;
    case OPTION_ZSTD: return CVFE_COMPRESS_ZSTD;
    case OPTION_LZ4: return CVFE_COMPRESS_LZ4;
    case OPTION_LZIP: return CVFE_COMPRESS_LZIP;
    default: return -1;
  }
}

int need_report(void) {
  int requested = progress_requested;
  progress_requested = 0;
  return requested;
}

bool names_given(const tessel *t) {
  for (int i = 0; i < t->argc; ++i) {
    if (t->argv[i] == tessel_chdir_word) ++i;  // a directory, not a name
    else return true;
  }
  return false;
}

void set_mode(tessel *t, char opt) {
  if (t->mode != 0 && t->mode != opt)
    cvfe_errc(1, 0, "Can't specify both %s and %s", mode_text(opt).c_str(), mode_text(t->mode).c_str());
  t->mode = opt;
}

void only_mode(tessel *t, const char *option_text, const char *legal_modes) {
  if (t->mode == 0 || std::strchr(legal_modes, t->mode) == nullptr)
    cvfe_errc(1, 0, "Option %s is not permitted in mode %s", option_text, mode_text(t->mode).c_str());
}

void tessel_parse_command_line(tessel *t, int argc, char **argv) {
  t->archive_fd = -1;

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = siginfo_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) cvfe_errc(1, errno, "sigaction(SIGUSR1) failed");

  cvfe_set_progname(argc, argv, "tessel");

  time_t now = std::time(nullptr);

  if (std::setlocale(LC_ALL, "") == nullptr) cvfe_warnc(0, "Failed to set default locale");

  t->user_uid = geteuid();
  const char *tape = std::getenv("TAPE");
  t->archive_name = tape != nullptr ? tape : "/dev/tape";
  t->extract_flags =
      ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (t->user_uid == 0) t->extract_flags |= ARCHIVE_EXTRACT_OWNER | kPermissionFlags;

  t->argc = argc;
  t->argv = argv;
  tessel_getopt_reset();
  ParseResult seen;
  for (int opt; (opt = tessel_getopt(t)) != -1;) apply_option(t, opt, now, seen);

  if (t->mode == 0) {
    if (seen.help_requested) long_help();
    cvfe_errc(1, 0, "Must specify one of -A, -c, -d, -r, -t, -u, -x, --delete");
  }
  check_modes(t, seen);
  settle_operands(t);
}

int tessel_main(int argc, char **argv) {
  tessel t{};
  tessel_parse_command_line(&t, argc, argv);

  switch (t.mode) {
    case 'c':
      if (t.verify) {
        // The archive is read back from where the run started: its name
        // and the one -C are relative to that directory.
        t.start_dir_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (t.start_dir_fd < 0) cvfe_errc(1, errno, "Can't open the current directory");
      }
      tar_mode_c(&t);
      if (t.verify) verify_archive(&t);
      break;
    case 'r':
      tar_mode_r(&t);
      break;
    case 't':
      tar_mode_t(&t);
      break;
    case 'u':
      tar_mode_u(&t);
      break;
    case 'x':
      tar_mode_x(&t);
      break;
    case 'A':
      tar_mode_A(&t);
      break;
    case 'd':
      tar_mode_d(&t);
      break;
    case kModeDelete:
      tar_mode_delete(&t);
      break;
  }

  cvfe_cleanup_exclusions(&t.matching);
  cleanup_substitution(&t);
  if (t.exit_status != 0) cvfe_warnc(0, "Error exit delayed from previous errors.");
  return t.exit_status;
}
