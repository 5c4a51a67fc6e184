// tessel: the tar-style program. The option record and the seams between the
// program's modules: command line (tessel.cpp, cmdline.cpp, help.cpp), the
// list, extract and compare modes (read.cpp, diff.cpp), the archive-editing
// modes (concat.cpp, delete.cpp, members.h), the create, append and update
// modes (write.cpp), the tree walker (tree.cpp), path editing and helpers
// (subst.cpp, util.cpp) and date expressions (getdate.h).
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
  char mode = 0;            // 'A', 'c', 'd', 'r', 't', 'u', 'x', kModeDelete or 0
  char symlink_mode = 0;    // 0, 'H' or 'L'
  char compression = 0;     // 0, 'j', 'y', 'z', 'Z', 'J', OPTION_LZMA, OPTION_ZSTD,
                            // OPTION_LZ4 or OPTION_LZIP
  const char *compress_program = nullptr;  // --use-compress-program: a command with arguments
  char auto_compress = 0;   // -a: on create, the archive name's suffix picks the compressor
  // --threads: threads for every compressor and decoder that can use them,
  // and for reading files ahead on create;
  // 0 (the default) means one per processor the process may run on.
  int threads = 0;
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
  // What create reads beyond the file status: extended attributes, ACLs and
  // file flags unless turned off, security.selinux (--selinux) and holes
  // (-S) only when asked.
  char no_xattrs = 0;
  // --xattrs-include / --xattrs-exclude: glob patterns on attribute names;
  // with includes only the names matching one are stored or restored, and
  // none matching an exclude is.
  std::vector<std::string> xattrs_include;
  std::vector<std::string> xattrs_exclude;
  char no_acls = 0;
  char no_fflags = 0;
  char selinux = 0;
  char sparse = 0;
  char skip_old_files = 0;  // --skip-old-files: existing files are left alone, silently
  char verify = 0;          // -W: compare the archive with the disk after -c
  char no_wildcards = 0;    // --no-wildcards: later patterns match literally
  char exclude_caches = 0;  // 0, or OPTION_EXCLUDE_CACHES{,_UNDER,_ALL}
  char exclude_vcs_ignores = 0;  // --exclude-vcs-ignores
  char checkpoint_action = 0;  // 0 (echo), 'd' (dot) or 'e' (echo)
  int64_t checkpoint = 0;   // --checkpoint: every this many 10240-byte records; 0 = off
  int64_t checkpoint_next = 0;  // the record count of the next checkpoint
  std::optional<std::string> one_top_level;  // --one-top-level: "" = from the archive name
  int archive_fd = -1;      // archive opened by -r/-u; -1 when none
  std::optional<std::string> verify_dir;  // -W: the -C the names were taken from
  int start_dir_fd = -1;    // -W: the directory the run started in; -1 when none

  // What the create modes store instead of what the disk says, for archives
  // that do not depend on when, by whom or on which file system the tree was
  // made (--sort, --mtime, --clamp-mtime, --owner, --group, --pax-option).
  int sort_order = 0;             // TREE_ORDER_* of tree.h
  bool mtime_forced = false;      // --mtime: times become forced_mtime_*
  bool clamp_mtime = false;       // --clamp-mtime: only times after it do
  int64_t forced_mtime_sec = 0;
  long forced_mtime_nsec = 0;
  std::optional<int64_t> forced_uid;  // --owner; a part left out keeps the file's
  std::optional<std::string> forced_uname;
  std::optional<int64_t> forced_gid;  // --group
  std::optional<std::string> forced_gname;
  std::vector<std::string> pax_deleted;  // --pax-option=delete=PATTERN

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
  OPTION_CLAMP_MTIME,
  OPTION_EXCLUDE,
  OPTION_FORMAT,
  OPTION_GROUP,
  OPTION_OPTIONS,
  OPTION_HELP,
  OPTION_INCLUDE,
  OPTION_KEEP_NEWER_FILES,
  OPTION_LZMA,
  OPTION_MTIME,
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
  OPTION_OWNER,
  OPTION_PAX_OPTION,
  OPTION_POSIX,
  OPTION_SAME_OWNER,
  OPTION_SORT,
  OPTION_STRIP_COMPONENTS,
  OPTION_TOTALS,
  OPTION_USE_COMPRESS_PROGRAM,
  OPTION_VERSION,
  OPTION_ACLS,
  OPTION_NO_ACLS,
  OPTION_XATTRS,
  OPTION_NO_XATTRS,
  OPTION_XATTRS_INCLUDE,
  OPTION_XATTRS_EXCLUDE,
  OPTION_SELINUX,
  OPTION_NO_SELINUX,
  OPTION_NO_FFLAGS,
  OPTION_CHECKPOINT,
  OPTION_CHECKPOINT_ACTION,
  OPTION_DELETE,
  OPTION_EXCLUDE_CACHES,
  OPTION_EXCLUDE_CACHES_ALL,
  OPTION_EXCLUDE_CACHES_UNDER,
  OPTION_EXCLUDE_VCS,
  OPTION_NO_WILDCARDS,
  OPTION_ONE_TOP_LEVEL,
  OPTION_OVERWRITE,
  OPTION_SKIP_OLD_FILES,
  OPTION_WILDCARDS,
  OPTION_TRANSFORM,
  OPTION_EXCLUDE_VCS_IGNORES,
  OPTION_ZSTD,
  OPTION_LZ4,
  OPTION_LZIP,
  OPTION_THREADS,
};

// The compressor (a cvfe_compressor value) a compression code of
// tessel::compression stands for.
int tessel_compressor(char code);

// The mode of --delete, which has no letter.
constexpr char kModeDelete = 'D';

// ---- tessel.cpp: start-up and dispatch ----------------------------------

// The program: parses the command line, runs one mode, returns the exit status
// (0 or 1). Command-line errors, --help and --version end the process early.
int tessel_main(int argc, char **argv);

// Steps up to dispatch: defaults, option parsing and the mode legality checks.
// On return `t->mode` is set and t->argv/argc point at the operands; every
// error ends the process with status 1 (help and version with 0).
void tessel_parse_command_line(struct tessel *t, int argc, char **argv);

// True when the operand list names something to archive: a name or a -T
// list, not only -C directories.
bool names_given(const struct tessel *t);

// Mode conflicts and legality, each fatal with status 1 when violated.
void set_mode(struct tessel *t, char opt);
void only_mode(struct tessel *t, const char *option_text, const char *legal_modes);

// help.cpp: the usage text (standard error, status 1), --help and --version
// (standard output, status 0).
[[noreturn]] void usage(void);
[[noreturn]] void long_help(void);
[[noreturn]] void version(void);

// 1 when a progress report was requested (SIGUSR1) since the last call; the
// request is cleared. Safe to call at any time.
int need_report(void);

// ---- cmdline.cpp ----------------------------------------------------------

// The next option: a letter, a long-option code, '?' after an error (its
// warning, if any, already printed), or -1 once every word is read. Sets
// t->optarg (null for an option without argument). Operands may come between
// options; they are gathered in order, and at -1 t->argv/t->argc are the
// operand list (null-terminated, owned by the parser and valid until the
// next tessel_getopt_reset).
// In that list each -C and -T (-I) seen is a marker word, tessel_chdir_word
// or tessel_files_word (compared by address, so a name "-C" is still a name),
// followed by its argument. Never ends the process. The parser state lives
// across calls; tessel_getopt_reset() starts a new command line, whose
// t->argv[0] must be the program name (t->argc counts it).
int tessel_getopt(struct tessel *t);
void tessel_getopt_reset(void);
extern char tessel_chdir_word[];
extern char tessel_files_word[];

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

// ---- concat.cpp, delete.cpp, diff.cpp: the modes that edit or check ------
// -A: appends the entries of each operand archive to the archive file.
void tar_mode_A(struct tessel *t);
// --delete: removes the named members from an uncompressed archive file.
void tar_mode_delete(struct tessel *t);
// -d: compares the archive's entries with the disk; exit status 1 when any
// differs or is missing.
void tar_mode_d(struct tessel *t);
// One entry of -d: reports how the file on disk differs (reads the entry's
// data); `stop` is set when the archive cannot be read further.
void diff_entry(struct tessel *t, struct archive *a, struct archive_entry *entry, bool &stop);
// -W after -c: compares the archive just written (t->archive_name, read from
// the directory the run started in) with the disk.
void verify_archive(struct tessel *t);

// --checkpoint: reports when the archive position `bytes` has passed the next
// checkpoint; `verb` is "Read" or "Write".
void checkpoint_reached(struct tessel *t, int64_t bytes, const char *verb);

// ---- subst.cpp / util.cpp: path editing and helpers ------------------------

// Parses and appends one -s rule; all errors are fatal.
void add_substitution(struct tessel *t, const char *rule);
// Appends one --transform rule, in -s syntax: unlike -s rules, every
// --transform rule applies in turn to what the one before left, 'g' means
// every match, and '&' stands for the whole match.
void add_transform_rule(struct tessel *t, const char *rule);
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
// `text` as a path pattern that matches only itself (--no-wildcards).
std::string literal_pattern(const char *text);
// Decimal text of `value` in a static buffer valid until the next call.
const char *tar_i64toa(int64_t value);
// Drops from `entry` the extended attributes that --xattrs-include and
// --xattrs-exclude leave out; nothing when neither was given.
void filter_xattrs(const struct tessel *t, struct archive_entry *entry);

#endif
