// tessel start-up: process set-up, applying the options to the record, the
// mode legality checks, dispatch to one mode, and the exit status.
#include "tessel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "archive.h"
#include "err.h"
#include "getdate.h"
#include "getopt.h"
#include "matching.h"
#include "text.h"

namespace {

volatile sig_atomic_t progress_requested = 0;

void siginfo_handler(int) { progress_requested = 1; }

// How messages show a stored compression choice: "-z", or "--lzma" for the
// choice that has no letter.
std::string compression_text(char code) {
  if (code == OPTION_LZMA) return "--lzma";
  return std::string("-") + code;
}

void set_compression(tessel *t, char code) {
  if (t->compression != 0)
    cvfe_errc(1, 0, "Can't specify both %s and %s", compression_text(code).c_str(),
              compression_text(t->compression).c_str());
  t->compression = code;
}

constexpr int kPermissionFlags =
    ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS;

struct ParseResult {
  bool help_requested = false;  // -h seen: long help when no mode is given
  bool o_seen = false;          // -o: meaning depends on the mode
};

// Copies the change or modification time of `path` into a cutoff.
void cutoff_from_file(const char *path, bool ctime_cutoff, tessel *t) {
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
    case 'C':
      set_chdir(t, arg);
      break;
    case 'c':
    case 'r':
    case 'u':
    case 'x':
      set_mode(t, static_cast<char>(opt));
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
    case 'T':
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
      set_compression(t, OPTION_LZMA);
      break;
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
      t->extract_flags |= ARCHIVE_EXTRACT_SPARSE;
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
    case OPTION_EXCLUDE:
      if (cvfe_exclude(&t->matching, arg) != 0) cvfe_errc(1, 0, "Couldn't exclude %s", arg);
      break;
    case OPTION_FORMAT:
      t->format_name = arg;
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
    case OPTION_POSIX:
      t->format_name = "pax";
      break;
    case OPTION_SAME_OWNER:
      t->extract_flags |= ARCHIVE_EXTRACT_OWNER;
      break;
    case OPTION_STRIP_COMPONENTS:
      t->strip_count = cvfe_decimal_argument(arg);
      break;
    case OPTION_THREADS:
      t->threads = cvfe_decimal_argument(arg);
      break;
    case OPTION_TOTALS:
      t->totals++;
      break;
    case OPTION_USE_COMPRESS_PROGRAM:
      t->compress_program = arg;
      break;
    case OPTION_VERSION:
      version();
    default:  // '?' (the parser already warned), and -W reached from an old-style bundle
      usage();
  }
}

void check_modes(tessel *t, const ParseResult &seen) {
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
  if (t->compression != 0) only_mode(t, compression_text(t->compression).c_str(), "cxt");
  if (t->format_name != nullptr) only_mode(t, "--format", "cru");
  if (t->symlink_mode != 0) {
    char text[3] = {'-', t->symlink_mode, '\0'};
    only_mode(t, text, "cru");
  }
  if (t->strip_count != 0) only_mode(t, "--strip-components", "xt");
}

void print_version_text() { std::printf("tessel %s - %s\n", TESSEL_VERSION, archive_version_string()); }

constexpr const char *kLongHelp[] = {
    "First option must be a mode specifier:",
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract",
    "Common Options:",
    "  -b #  Use # 512-byte records per I/O block",
    "  -f <filename>  Location of archive (default /dev/tape)",
    "  -v    Verbose",
    "  -w    Interactive",
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]",
    "  <file>, <dir>  add these items to archive",
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma",
    "  --format {ustar|pax|cpio|shar}  Select archive format",
    "  --exclude <pattern>  Skip files that match pattern",
    "  -C <dir>  Change to <dir> before processing remaining files",
    "  @<archive>  Add entries from <archive> to output",
    "List: %p -t [options] [<patterns>]",
    "  <patterns>  If specified, list only entries that match",
    "Extract: %p -x [options] [<patterns>]",
    "  <patterns>  If specified, extract only entries that match",
    "  -k    Keep (don't overwrite) existing files",
    "  -m    Don't restore modification times",
    "  -O    Write entries to stdout, don't restore to disk",
    "  -p    Restore permissions (including ACLs, owner, file flags)",
};

}  // namespace

int need_report(void) {
  int requested = progress_requested;
  progress_requested = 0;
  return requested;
}

void set_mode(tessel *t, char opt) {
  if (t->mode != 0 && t->mode != opt) cvfe_errc(1, 0, "Can't specify both -%c and -%c", opt, t->mode);
  t->mode = opt;
}

void only_mode(tessel *t, const char *option_text, const char *legal_modes) {
  if (t->mode == 0 || std::strchr(legal_modes, t->mode) == nullptr)
    cvfe_errc(1, 0, "Option %s is not permitted in mode -%c", option_text, t->mode);
}

void usage(void) {
  const char *p = cvfe_progname;
  std::fflush(stdout);
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
  std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
  std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

void version(void) {
  print_version_text();
  std::fflush(stdout);
  std::exit(0);
}

void long_help(void) {
  cvfe_print_long_help("tessel", kLongHelp);
  version();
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
    cvfe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
  }
  check_modes(t, seen);
}

int tessel_main(int argc, char **argv) {
  tessel t{};
  tessel_parse_command_line(&t, argc, argv);

  switch (t.mode) {
    case 'c':
      tar_mode_c(&t);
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
  }

  cvfe_cleanup_exclusions(&t.matching);
  cleanup_substitution(&t);
  if (t.exit_status != 0) cvfe_warnc(0, "Error exit delayed from previous errors.");
  return t.exit_status;
}
