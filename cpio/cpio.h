// pellin: the cpio-style program. The option record and the seams between
// the program's two source units: the command line and the three modes
// (cpio.cpp), and the option parser with the -R owner parser (cmdline.cpp).
#ifndef PELLIN_CPIO_H
#define PELLIN_CPIO_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct archive;
struct archive_entry;
struct archive_entry_linkresolver;
struct cvfe_matching;
struct name_cache;  // id-to-name cache of the long listing, defined by cpio.cpp

#define PELLIN_VERSION "2.8.4"

// Frees an id-to-name cache; a null cache is ignored.
void free_cache(struct name_cache *cache);
struct name_cache_deleter {
  void operator()(struct name_cache *cache) const { free_cache(cache); }
};

// The option record. It lives in pellin_main's frame for the whole run,
// starts value-initialized with defaults applied by the start-up, and owns
// every handle a mode creates; each mode frees its handles before it returns
// (copy-in and list end the process themselves, after freeing theirs).
// Modes report non-fatal errors by setting return_value to 1.
struct cpio {
  const char *argument = nullptr;  // argument of the option cpio_getopt just returned
  const char *filename = nullptr;  // -F, -I, -O; null: standard input or output
  char mode = 0;                   // 'i', 'o', 'p' or 0
  char compress = 0;               // 0, 'j', 'y', 'z', 'Z', 'J', OPTION_LZMA, OPTION_ZSTD,
                                   // OPTION_LZ4 or OPTION_LZIP
  const char *compress_program = nullptr;  // --use-compress-program: a command with arguments
  char auto_compress = 0;          // --auto-compress: the -O name's suffix picks the compressor
  // --threads: threads for every compressor and decoder that can use them and
  // for copy-in's disk writer; 0 (the default) means one per online processor.
  int threads = 0;
  const char *format = nullptr;    // write format name; copy-out defaults to "odc"
  int bytes_per_block = 512;
  int verbose = 0;
  int quiet = 0;
  int extract_flags = 0;  // ARCHIVE_EXTRACT_* for the disk writer
  int option_append = 0;
  int option_atime_restore = 0;
  int option_follow_links = 0;
  int option_link = 0;
  int option_list = 0;
  char option_null = 0;
  int option_numeric_uid_gid = 0;
  int option_rename = 0;
  int option_insecure = 0;    // --insecure: absolute names, ".." and symbolic links allowed
  std::string destdir;        // pass-mode target directory, ending in '/'
  std::string pass_destpath;  // reused buffer for pass-mode target paths
  int uid_override = -1;
  int gid_override = -1;
  struct archive *archive = nullptr;            // write handle (copy-out) or disk writer (pass)
  struct archive *archive_read_disk = nullptr;  // disk reader (copy-out, pass)
  int argc = 0;                                 // words left on the command line
  char **argv = nullptr;                        // cursor: after parsing, the first operand
  int return_value = 0;
  struct archive_entry_linkresolver *linkresolver = nullptr;
  std::unique_ptr<name_cache, name_cache_deleter> uname_cache;  // null until used
  std::unique_ptr<name_cache, name_cache_deleter> gname_cache;
  struct cvfe_matching *matching = nullptr;  // null until the first pattern
  std::vector<char> buff;                    // file data buffer
  size_t buff_size = 0;
};

// Long-only option codes returned by cpio_getopt (short options return their
// letter).
enum {
  OPTION_INSECURE = 1,
  OPTION_LZMA,
  OPTION_NO_PRESERVE_OWNER,
  OPTION_PRESERVE_OWNER,
  OPTION_QUIET,
  OPTION_VERSION,
  OPTION_ZSTD,
  OPTION_LZ4,
  OPTION_LZIP,
  OPTION_THREADS,
  OPTION_USE_COMPRESS_PROGRAM,
  OPTION_AUTO_COMPRESS,
};

// ---- cpio.cpp: start-up, dispatch and the modes ---------------------------

// The program: parses the command line and runs one mode. Copy-out and pass
// return the exit status (0 or 1); copy-in and list end the process
// themselves. Command-line errors, --help and --version end it early.
int pellin_main(int argc, char **argv);

// Start-up up to dispatch: defaults, options and the combination checks.
// On return `cpio->mode` is set and cpio->argv/argc point at the operands;
// every error ends the process with status 1 (help and version with 0).
void pellin_parse_command_line(struct cpio *cpio, int argc, char **argv);

// The modes, called by pellin_main with the record filled in.
void mode_out(struct cpio *cpio);
void mode_pass(struct cpio *cpio, const char *destdir);
[[noreturn]] void mode_in(struct cpio *cpio);
[[noreturn]] void mode_list(struct cpio *cpio);

// Asks on the controlling terminal what to do with `name`: the name to use
// (`name` itself, or the answer in a static buffer valid until the next
// call), or null to skip the file. Without a terminal the name is kept.
const char *cpio_rename(const char *name);

// Why extracting to `path` could reach outside the current directory:
// "Path is absolute", "Path contains '..'", or null when it cannot.
const char *unsafe_path_reason(const char *path);

// Decimal text of `value` in a static buffer valid until the next call.
const char *cpio_i64toa(int64_t value);

// ---- shared by cmdline.cpp (-R) and cpio.cpp (the long listing) ------------

// Runs a reentrant user or group database lookup (getpwnam_r, getgrgid_r and
// kin): `lookup(&record, scratch, size, &found)` is called again with a
// scratch buffer twice as large while it answers ERANGE, up to 16 MiB. When it
// found an entry, `use(*found)` is called while the scratch buffer that the
// entry's strings point into still lives; it copies what it keeps. Returns the
// lookup's error number (0 also when there is no such entry).
template <typename Record, typename Lookup, typename Use>
int database_lookup(Lookup lookup, Use use) {
  std::vector<char> scratch(1024);
  for (;;) {
    Record record;
    Record *found = nullptr;
    errno = 0;
    int error = lookup(&record, scratch.data(), scratch.size(), &found);
    if (error == ERANGE && scratch.size() < (1U << 24)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (found != nullptr) use(*found);
    return error;
  }
}

// ---- cmdline.cpp ------------------------------------------------------------

// The next option: a letter, a long-option code (1-6), '?' after an error
// (its warning, if any, already printed), or -1 at the end of the options.
// Sets cpio->argument (null for an option without argument) and advances
// cpio->argv/argc past what it consumed. Never ends the process. The parser
// state lives across calls; cpio_getopt_reset() starts a new command line,
// whose cpio->argv[0] must be the program name (cpio->argc counts it).
int cpio_getopt(struct cpio *cpio);
void cpio_getopt_reset(void);

// Parses the argument of -R ("user", "user:group", "user:", ":group",
// '.' in place of ':'). Both ids start at -1 and stay so for a part that is
// not given. Returns null on success, else the message, which may live in a
// static buffer valid until the next call.
const char *owner_parse(const char *spec, int *uid, int *gid);

#endif
