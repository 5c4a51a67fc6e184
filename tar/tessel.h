// tessel: the tar-style program. The option record and the seams between the
// program's modules: command line (tessel.cpp, cmdline.cpp), the list and
// extract modes (read.cpp), the create, append and update modes (write.cpp),
// the tree walker (tree.cpp), path editing and helpers (subst.cpp, util.cpp)
// and date expressions (getdate.h).
#ifndef TESSEL_TESSEL_H
#define TESSEL_TESSEL_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct archive;
struct archive_entry;
struct archive_entry_linkresolver;
struct cvfe_matching;
struct substitution;  // the -s rule list, defined by subst.cpp
struct archive_dir;   // names and mtimes of an archive being updated, defined by write.cpp

#define TESSEL_VERSION "2.8.4"

// The option record. It lives in tessel_main's frame for the whole run,
// starts value-initialized (zero) with defaults applied by the start-up, and
// owns every handle a mode creates; each mode frees its handles before it
// returns. Modes report non-fatal errors by setting exit_status to 1.
struct tessel {
  const char *archive_name = nullptr;  // null: standard input or output; -f - sets null
  const char *format_name = nullptr;   // write format name; null = not given
  std::optional<std::string> pending_dir;  // -C directory not entered yet (set_chdir, do_chdir)
  const char *names_file = nullptr;    // -T/-I file; "-" is standard input

  // Time cutoffs of --newer*; 0 seconds = none. 64-bit, so dates after
  // 2038-01-19 work.
  int64_t newer_ctime_sec = 0;
  int64_t newer_ctime_nsec = 0;
  int64_t newer_mtime_sec = 0;
  int64_t newer_mtime_nsec = 0;

  int bytes_per_block = 0;  // -b value times 512; 0 = not given
  int verbose = 0;
  int extract_flags = 0;    // ARCHIVE_EXTRACT_* for the disk writer
  int strip_count = 0;      // --strip-components
  int threads = 0;  // --threads: 0 = one per core
  char mode = 0;            // 'c', 'r', 't', 'u', 'x' or 0
  char symlink_mode = 0;    // 0, 'H' or 'L'
  char compression = 0;     // 0, 'j', 'y', 'z', 'Z', 'J' or OPTION_LZMA
  const char *compress_program = nullptr;
  char absolute_paths = 0;
  char do_chroot = 0;
  char one_file_system = 0;
  char fast_read = 0;
  const char *options = nullptr;  // --options, passed unparsed to the library
  char honor_nodump = 0;
  char interactive = 0;
  char no_owner = 0;
  char no_subdirs = 0;
  char null_separated = 0;  // count
  char numeric_owner = 0;   // count
  char to_stdout = 0;
  char totals = 0;          // count
  char unlink_first = 0;
  char warn_links = 0;
  int archive_fd = -1;      // archive opened by -r/-u; -1 when none

  // The command-line cursor: after option parsing argv points at the first
  // operand and argc counts the words left.
  int argc = 0;
  char **argv = nullptr;
  const char *optarg = nullptr;  // argument of the option tessel_getopt just returned

  unsigned size_width = 0;  // listing column widths
  unsigned user_width = 0;
  uid_t user_uid = 0;       // effective user id at start
  int exit_status = 0;      // 0, or 1 after any non-fatal error
  char warned_leading = 0;  // leading-'/' warning already given
  char next_line_is_dir = 0;  // "-C" seen inside a -T list

  struct archive *disk_reader = nullptr;
  struct archive_entry_linkresolver *link_resolver = nullptr;
  struct archive_dir *archive_dir = nullptr;
  std::vector<char> copy_buffer;  // 64 KiB data buffer while writing

  struct cvfe_matching *matching = nullptr;  // null until the first pattern
  struct substitution *substitution = nullptr;  // null until the first -s rule
};

// Long-only option codes returned by tessel_getopt (short options return
// their letter).
enum {
  OPTION_CHECK_LINKS = 1,
  OPTION_CHROOT,
  OPTION_EXCLUDE,
  OPTION_FORMAT,
  OPTION_OPTIONS,
  OPTION_HELP,
  OPTION_INCLUDE,
  OPTION_KEEP_NEWER_FILES,
  OPTION_LZMA,
  OPTION_NEWER_CTIME,
  OPTION_NEWER_CTIME_THAN,
  OPTION_NEWER_MTIME,
  OPTION_NEWER_MTIME_THAN,
  OPTION_NODUMP,
  OPTION_NO_SAME_OWNER,
  OPTION_NO_SAME_PERMISSIONS,
  OPTION_NULL,
  OPTION_NUMERIC_OWNER,
  OPTION_ONE_FILE_SYSTEM,
  OPTION_POSIX,
  OPTION_SAME_OWNER,
  OPTION_STRIP_COMPONENTS,
  OPTION_THREADS,
  OPTION_TOTALS,
  OPTION_USE_COMPRESS_PROGRAM,
  OPTION_VERSION,
};

// ---- tessel.cpp: start-up and dispatch ----------------------------------

// The program: parses the command line, runs one mode, returns the exit status
// (0 or 1). Command-line errors, --help and --version end the process early.
int tessel_main(int argc, char **argv);

// Steps up to dispatch: defaults, option parsing and the mode legality checks.
// On return `t->mode` is set and t->argv/argc point at the operands; every
// error ends the process with status 1 (help and version with 0).
void tessel_parse_command_line(struct tessel *t, int argc, char **argv);

// Mode conflicts and legality, each fatal with status 1 when violated.
void set_mode(struct tessel *t, char opt);
void only_mode(struct tessel *t, const char *option_text, const char *legal_modes);

[[noreturn]] void usage(void);
[[noreturn]] void long_help(void);
[[noreturn]] void version(void);

// 1 when a progress report was requested (SIGUSR1) since the last call; the
// request is cleared. Safe to call at any time.
int need_report(void);

// ---- cmdline.cpp ----------------------------------------------------------

// The next option: a letter, a long-option code (1-25), '?' after an error
// (its warning, if any, already printed), or -1 at the end of the options.
// Sets t->optarg (null for an option without argument) and advances
// t->argv/t->argc past what it consumed. Never ends the process. The parser
// state lives across calls; tessel_getopt_reset() starts a new command line,
// whose t->argv[0] must be the program name (t->argc counts it).
int tessel_getopt(struct tessel *t);
void tessel_getopt_reset(void);

// ---- the five modes (read.cpp: t, x; write.cpp: c, r, u) --------------------
// Called with t->argv at the operands; each frees what it creates and reports
// non-fatal errors through t->exit_status.
void tar_mode_c(struct tessel *t);
void tar_mode_r(struct tessel *t);
void tar_mode_u(struct tessel *t);
void tar_mode_t(struct tessel *t);
void tar_mode_x(struct tessel *t);
// One line of the long listing (-tv) of `entry` on `out`, without its line
// end. Widens t->user_width and t->size_width as the columns require.
void list_item_verbose(struct tessel *t, FILE *out, struct archive_entry *entry);

// ---- subst.cpp / util.cpp: path editing and helpers ------------------------

// Parses and appends one -s rule; all errors are fatal.
void add_substitution(struct tessel *t, const char *rule);
// Rewrites `name` by the rules: 0 no rule matched, 1 `result` holds the
// rewritten name, -1 a rule named a group its pattern lacks. `result` is
// cleared first and holds text only when 1 is returned. With `symlink_only`,
// only rules with the symlink flag apply.
int apply_substitution(struct tessel *t, const char *name, std::string &result, int symlink_only);
// Frees all rules; t->substitution becomes null.
void cleanup_substitution(struct tessel *t);
// Edits the entry's pathname and link targets in place: 0 keep, non-zero skip.
int edit_pathname(struct tessel *t, struct archive_entry *entry);
// -C: composes with a pending directory; do_chdir enters and forgets it.
void set_chdir(struct tessel *t, const char *dir);
void do_chdir(struct tessel *t);
// printf into `stream` with unprintable bytes escaped.
void safe_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Asks on standard error and reads the answer: 1 yes, 0 no.
int yes(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Compares paths ignoring leading "./" and redundant '/': 0 equal, else sign.
int pathcmp(const char *a, const char *b);
// Decimal text of `value` in a static buffer valid until the next call.
const char *tar_i64toa(int64_t value);

#endif
