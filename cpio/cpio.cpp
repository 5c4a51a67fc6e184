// pellin start-up and its three modes: copy-out (-o) writes the files named
// on standard input into an archive, pass (-p) copies them into a directory
// through the disk writer, copy-in (-i) restores an archive and list (-it)
// prints it. Also the usage, help and version texts, the rename prompt and
// the id-to-name caches of the long listing.
#include "cpio.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "archive.h"
#include "compression.h"
#include "archive_entry.h"
#include "err.h"
#include "getopt.h"
#include "line_reader.h"
#include "matching.h"
#include "text.h"

// One id-to-name cache: 101 slots, each an id and what the database said of
// it: its name, or that it has none. A query that failed leaves no trace.
// Names are owned by the slots.
struct name_cache {
  static constexpr size_t kSlots = 101;
  unsigned long probes = 0;
  unsigned long hits = 0;
  struct Slot {
    bool used = false;
    unsigned long id = 0;
    std::optional<std::string> name;  // empty: the database has no name for the id
  } slots[kSlots];
};

void free_cache(name_cache *cache) { delete cache; }

namespace {

constexpr size_t kBufferSize = 16384;

// The guards of extraction; --insecure lifts both.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// Handles owned by one mode; each is released when the mode is done with it.
struct EntryDeleter {
  void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;
struct ReaderDeleter {
  void operator()(struct archive *a) const { archive_read_finish(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
struct WriterDeleter {
  void operator()(struct archive *a) const { archive_write_finish(a); }
};
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

// The system error number behind a handle's last failure, or 0 when the
// failure is not a system error (malformed data, the library's own codes),
// so that messages carry no misleading system text, or when the library's
// message already gives the reason ("Failed to open 'x': No such file or
// directory"), so that it is not said twice.
int system_error(struct archive *a) {
  int e = archive_errno(a);
  if (e <= 0 || e == ARCHIVE_ERRNO_FILE_FORMAT) return 0;
  const char *message = archive_error_string(a);
  if (message != nullptr && std::strstr(message, std::strerror(e)) != nullptr) return 0;
  return e;
}

// ---- texts ------------------------------------------------------------------

[[noreturn]] void usage() {
  const char *p = cvfe_progname;
  std::fflush(stdout);
  std::fprintf(stderr, "Brief Usage:\n");
  std::fprintf(stderr, "  List:    %s -it < archive\n", p);
  std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
  std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

[[noreturn]] void version() {
  std::printf("pellin %s -- %s\n", PELLIN_VERSION, archive_version_string());
  std::fflush(stdout);
  std::exit(0);
}

constexpr const char *kLongHelp[] = {
    "First option must be a mode specifier:",
    "  -i Input  -o Output  -p Pass",
    "Common Options:",
    "  -v    Verbose",
    "Create: %p -o [options]  < [list of files] > [archive]",
    "  -J,-y,-z,--lzma,--zstd,--lz4  Compress archive with xz/bzip2/gzip/lzma/zstd/lz4",
    "  --auto-compress  Choose the compressor from the -O name's suffix",
    "  --threads=N  Threads for compression and extraction (0 = one per core, the default)",
    "  --use-compress-program='CMD [ARGS]'  Filter the archive through CMD",
    "  --format {odc|newc|ustar}  Select archive format",
    "List: %p -it < [archive]",
    "Extract: %p -i [options] < [archive]",
};

[[noreturn]] void long_help() {
  cvfe_print_long_help("pellin", kLongHelp);
  version();
}

// Prints "N block(s)" for a byte count, in 512-byte units rounded up.
void print_block_count(int64_t bytes) {
  unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
  std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// ---- command line -------------------------------------------------------------

// The compressor (a cvfe_compressor value) a stored compression letter or
// code stands for.
int compressor_of(char code) {
  switch (code) {
    case 'z': return CVFE_COMPRESS_GZIP;
    case 'j':
    case 'y': return CVFE_COMPRESS_BZIP2;
    case 'J': return CVFE_COMPRESS_XZ;
    case OPTION_LZMA: return CVFE_COMPRESS_LZMA;
    case 'Z': return CVFE_COMPRESS_COMPRESS;
    case OPTION_ZSTD: return CVFE_COMPRESS_ZSTD;
    case OPTION_LZ4: return CVFE_COMPRESS_LZ4;
    case OPTION_LZIP: return CVFE_COMPRESS_LZIP;
    default: return CVFE_COMPRESS_NONE;
  }
}

void set_mode(cpio *c, char opt) {
  if (c->mode != 0) cvfe_errc(1, 0, "Cannot use both -%c and -%c", opt, c->mode);
  c->mode = opt;
}

void apply_option(cpio *c, int opt) {
  const char *arg = c->argument;
  switch (opt) {
    case '0':
      c->option_null = 1;
      break;
    case 'A':
      c->option_append = 1;
      break;
    case 'a':
      c->option_atime_restore = 1;
      break;
    case 'B':
      c->bytes_per_block = 5120;
      break;
    case 'C':
      c->bytes_per_block = cvfe_decimal_argument(arg);
      if (c->bytes_per_block <= 0) cvfe_errc(1, 0, "Invalid blocksize %s", arg);
      break;
    case 'c':
      c->format = "odc";
      break;
    case 'd':
      c->extract_flags &= ~ARCHIVE_EXTRACT_NO_AUTODIR;
      break;
    case 'E':
      if (cvfe_include_from_file(&c->matching, arg, c->option_null) != 0)
        cvfe_errc(1, 0, "Couldn't add patterns from %s", arg);
      break;
    case 'F':
    case 'I':
    case 'O':
      c->filename = arg;
      break;
    case 'f':
      if (cvfe_exclude(&c->matching, arg) != 0) cvfe_errc(1, 0, "Couldn't exclude %s", arg);
      break;
    case 'H':
      c->format = arg;
      break;
    case 'h':
      long_help();
    case 'i':
    case 'o':
      set_mode(c, static_cast<char>(opt));
      break;
    case 'p':
      set_mode(c, 'p');
      // Pass-mode targets are the destination directory joined with the
      // names read, which may be absolute; the names themselves are checked
      // for ".." before they are joined (file_to_archive).
      c->extract_flags &= ~ARCHIVE_EXTRACT_SECURE_NODOTDOT;
      break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z':
      c->compress = static_cast<char>(opt);
      break;
    case OPTION_LZMA:
    case OPTION_ZSTD:
    case OPTION_LZ4:
    case OPTION_LZIP:
      c->compress = static_cast<char>(opt);
      break;
    case OPTION_AUTO_COMPRESS:
      c->auto_compress = 1;
      break;
    case OPTION_USE_COMPRESS_PROGRAM:
      c->compress_program = c->argument;
      break;
    case OPTION_THREADS: {
      const int threads = cvfe_thread_count_argument(c->argument);
      if (threads < 0)
        cvfe_errc(1, 0, "Invalid --threads count: %s (a number from 0 to 1024)", c->argument);
      c->threads = threads;
      break;
    }
    case 'L':
      c->option_follow_links = 1;
      break;
    case 'l':
      c->option_link = 1;
      break;
    case 'm':
      c->extract_flags |= ARCHIVE_EXTRACT_TIME;
      break;
    case 'n':
      c->option_numeric_uid_gid = 1;
      break;
    case 'R': {
      int uid, gid;
      const char *message = owner_parse(arg, &uid, &gid);
      if (message != nullptr) {
        cvfe_warnc(0, "%s", message);
        usage();
      }
      if (uid != -1) c->uid_override = uid;
      if (gid != -1) c->gid_override = gid;
      break;
    }
    case 'r':
      c->option_rename = 1;
      break;
    case 't':
      c->option_list = 1;
      break;
    case 'u':
      c->extract_flags &= ~ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER;
      break;
    case 'v':
      c->verbose++;
      break;
    case OPTION_INSECURE:
      c->option_insecure = 1;
      c->extract_flags &= ~kSecureFlags;
      break;
    case OPTION_NO_PRESERVE_OWNER:
      c->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
      break;
    case OPTION_PRESERVE_OWNER:
      c->extract_flags |= ARCHIVE_EXTRACT_OWNER;
      break;
    case OPTION_QUIET:
      c->quiet = 1;
      break;
    case OPTION_VERSION:
      version();
    default:  // '?' (the parser already warned)
      usage();
  }
}

// ---- shared by the modes ------------------------------------------------------

// Applies -R to an entry. The names go too: a disk writer with name lookups
// would otherwise map the old owner's name back to the old id.
void apply_owner_override(const cpio *c, archive_entry *entry) {
  if (c->uid_override >= 0) {
    archive_entry_set_uid(entry, static_cast<uid_t>(c->uid_override));
    archive_entry_set_uname(entry, nullptr);
  }
  if (c->gid_override >= 0) {
    archive_entry_set_gid(entry, static_cast<gid_t>(c->gid_override));
    archive_entry_set_gname(entry, nullptr);
  }
}

// Whether the disk writer's refusal (status `r`) of an entry counts as an
// error. Every refusal does but one: the deliberate skip of an entry whose
// file on disk is not older than it (kept without -u), told by the disk
// writer's own report rather than by looking at the disk again. A warning
// counts when the entry had data (`size`, as it was before the header call),
// which then was not written.
bool refusal_is_an_error(struct archive *disk_writer, int64_t size, int r) {
  if (r >= ARCHIVE_WARN) return size > 0;
  return !(archive_errno(disk_writer) == 0 &&
           std::strcmp(archive_error_string(disk_writer),
                       "File on disk is not older; skipping.") == 0);
}

// Reads the names on standard input, one per line (or NUL-terminated with
// -0), and hands each to `each`.
template <typename Each>
void for_each_name(cpio *c, Each each) {
  struct cvfe_line_reader *reader = cvfe_line_reader("-", c->option_null);
  while (const char *name = cvfe_line_reader_next(reader)) each(name);
  cvfe_line_reader_free(reader);
}

void create_disk_reader(cpio *c) {
  c->archive_read_disk = archive_read_disk_new();
  if (c->archive_read_disk == nullptr) cvfe_errc(1, 0, "Failed to allocate archive object");
  if (c->option_follow_links)
    archive_read_disk_set_symlink_logical(c->archive_read_disk);
  else
    archive_read_disk_set_symlink_physical(c->archive_read_disk);
  archive_read_disk_set_standard_lookup(c->archive_read_disk);
}

// ---- copy-out and pass --------------------------------------------------------

// The end of copy-out and pass: closes the write handle (a failure is fatal),
// reports the blocks written unless --quiet, and frees the write handle and
// the disk reader.
void finish_writing(cpio *c) {
  if (archive_write_close(c->archive) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(c->archive));
  if (!c->quiet) print_block_count(archive_position_uncompressed(c->archive));
  archive_write_finish(c->archive);
  c->archive = nullptr;
  archive_read_finish(c->archive_read_disk);
  c->archive_read_disk = nullptr;
}

// Sets the access and modification times recorded in `entry` back on the
// source, so that reading it leaves its access time as it was (-a). Returns
// -1: the descriptor is closed.
int restore_time(cpio *c, archive_entry *entry, const char *path, int fd) {
  if (!c->option_atime_restore) return fd;
  struct timespec times[2];
  times[0].tv_sec = archive_entry_atime(entry);
  times[0].tv_nsec = archive_entry_atime_nsec(entry);
  times[1].tv_sec = archive_entry_mtime(entry);
  times[1].tv_nsec = archive_entry_mtime_nsec(entry);
  // The open descriptor names the very file that was read; setting the times
  // through it cannot reach another file put at the path meanwhile.
  int r = 0;
  if (fd >= 0) {
    r = futimens(fd, times);
    ::close(fd);
  } else if (archive_entry_filetype(entry) != AE_IFLNK) {
    r = utimensat(AT_FDCWD, path, times, 0);
  }
  if (r != 0) cvfe_warnc(errno, "Can't update time for %s", path);
  return -1;
}

void end_verbose_line(const cpio *c) {
  if (c->verbose) std::fputc('\n', stderr);
}

// Writes one entry, and the data of a regular file, to c->archive. Returns 0.
int entry_to_archive(cpio *c, archive_entry *entry) {
  const char *source = archive_entry_sourcepath(entry);
  if (source == nullptr) source = archive_entry_pathname(entry);
  int fd = -1;

  if (c->verbose) std::fprintf(stderr, "%s", archive_entry_pathname(entry));

  if (c->option_link && archive_entry_filetype(entry) == AE_IFREG) {
    Entry link(archive_entry_clone(entry));
    if (link == nullptr) cvfe_errc(1, ENOMEM, "Can't create link");
    archive_entry_copy_hardlink(link.get(), source);
    archive_entry_set_size(link.get(), 0);
    int r = archive_write_header(c->archive, link.get());
    if (r != ARCHIVE_OK) {
      int e = archive_errno(c->archive);
      cvfe_warnc(system_error(c->archive), "%s", archive_error_string(c->archive));
      if (r == ARCHIVE_FATAL) cvfe_exit(1);
      if (e != EXDEV) {
        if (r < ARCHIVE_WARN && refusal_is_an_error(c->archive, 0, r)) c->return_value = 1;
        end_verbose_line(c);
        return 0;
      }
      // A link cannot cross file systems; copy the file instead.
      cvfe_warnc(0, "Copying file instead");
    } else {
      end_verbose_line(c);
      return 0;
    }
  }

  if (archive_entry_filetype(entry) == AE_IFREG) {
    if (archive_entry_size(entry) > 0) {
      // Without -L the file was examined without following a symbolic
      // link; one put in its place since must not be followed either.
      fd = ::open(source, O_RDONLY | O_CLOEXEC | (c->option_follow_links ? 0 : O_NOFOLLOW));
      if (fd < 0) {
        // The file is missing from the result: an error, like a file that
        // could not be examined.
        cvfe_warnc(errno, "%s: could not open file", source);
        c->return_value = 1;
        end_verbose_line(c);
        return 0;
      }
    }
  } else {
    archive_entry_set_size(entry, 0);
  }

  const int64_t size = archive_entry_size(entry);
  int r = archive_write_header(c->archive, entry);
  if (r != ARCHIVE_OK) {
    cvfe_warnc(system_error(c->archive), "%s: %s", source, archive_error_string(c->archive));
    if (r == ARCHIVE_FATAL) cvfe_exit(1);
    // In copy-out the writer refused what the format cannot hold; in pass
    // mode the disk writer refused the target. Either way the file is not
    // in the result.
    if (r < ARCHIVE_WARN && (c->mode == 'o' || refusal_is_an_error(c->archive, size, r)))
      c->return_value = 1;
  }

  if (r >= ARCHIVE_WARN && fd >= 0) {
    for (;;) {
      ssize_t got = ::read(fd, c->buff.data(), c->buff_size);
      if (got <= 0) break;
      ssize_t written = archive_write_data(c->archive, c->buff.data(), static_cast<size_t>(got));
      if (written < 0)
        cvfe_errc(1, system_error(c->archive), "%s", archive_error_string(c->archive));
      if (written < got)
        cvfe_warnc(0, "Truncated write; file may have grown while being archived.");
    }
  }

  fd = restore_time(c, entry, source, fd);
  end_verbose_line(c);
  if (fd >= 0) ::close(fd);
  return 0;
}

// Builds c->pass_destpath: the destination directory and `name` without its
// leading '/' characters.
const char *pass_target(cpio *c, const char *name) {
  while (*name == '/') ++name;
  try {
    c->pass_destpath.assign(c->destdir);
    c->pass_destpath.append(name);
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Can't allocate path buffer");
  }
  return c->pass_destpath.c_str();
}

// One name of the list. Returns 0, or the disk reader's status when the
// file was skipped.
int file_to_archive(cpio *c, const char *name) {
  Entry entry(archive_entry_new());
  if (entry == nullptr) cvfe_errc(1, 0, "Couldn't allocate entry");
  archive_entry_copy_sourcepath(entry.get(), name);
  archive_entry_copy_pathname(entry.get(), name);

  int r = archive_read_disk_entry_from_file(c->archive_read_disk, entry.get(), -1, nullptr);
  if (r == ARCHIVE_FATAL) cvfe_errc(1, 0, "%s", archive_error_string(c->archive_read_disk));
  if (r < ARCHIVE_OK) cvfe_warnc(0, "%s", archive_error_string(c->archive_read_disk));
  if (r <= ARCHIVE_FAILED) {
    c->return_value = 1;
    return r;
  }

  apply_owner_override(c, entry.get());

  if (c->mode == 'p') {
    // A ".." in the name would let the target climb out of the destination
    // directory (leading '/' characters are dropped when the two are
    // joined). --insecure allows it.
    if (!c->option_insecure) {
      while (*name == '/') ++name;
      const char *reason = unsafe_path_reason(name);
      if (reason != nullptr) {
        cvfe_warnc(0, "%s: %s", name, reason);
        c->return_value = 1;
        return 0;
      }
    }
    archive_entry_copy_pathname(entry.get(), pass_target(c, name));
  }

  if (c->option_rename) {
    const char *renamed = cpio_rename(archive_entry_pathname(entry.get()));
    if (renamed == nullptr) return 0;
    archive_entry_copy_pathname(entry.get(), renamed);
  }

  archive_entry *out = entry.release();
  archive_entry *spare = nullptr;
  if (archive_entry_filetype(out) != AE_IFDIR) archive_entry_linkify(c->linkresolver, &out, &spare);
  Entry first(out);
  Entry second(spare);
  if (first != nullptr) {
    r = entry_to_archive(c, first.get());
    if (r == 0 && second != nullptr) entry_to_archive(c, second.get());
  }
  return 0;
}

// ---- copy-in and list -----------------------------------------------------------

Reader open_reader(cpio *c) {
  Reader owned(archive_read_new());
  struct archive *a = owned.get();
  if (a == nullptr) cvfe_errc(1, 0, "Couldn't allocate archive object");
  if (c->compress_program != nullptr) {
    if (archive_read_support_compression_program(a, c->compress_program) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
  } else {
    archive_read_support_compression_all(a);
  }
  cvfe_set_read_threads(a, c->threads);
  archive_read_support_format_all(a);
  if (archive_read_open_file(a, c->filename, static_cast<size_t>(c->bytes_per_block)) != ARCHIVE_OK)
    cvfe_errc(1, system_error(a), "%s", archive_error_string(a));
  return owned;
}

// The next header; EOF at the end. A header that failed (RETRY, FAILED)
// is reported and passed over: the reader has stepped over that entry, its
// data must not be touched, and the run ends with status 1. Any other status
// is fatal, warnings included: a reader that had to guess is not trusted to
// restore.
int next_header(cpio *c, struct archive *a, archive_entry **entry) {
  for (;;) {
    int r = archive_read_next_header(a, entry);
    if (r == ARCHIVE_EOF || r == ARCHIVE_OK) return r;
    if (r != ARCHIVE_FAILED && r != ARCHIVE_RETRY)
      cvfe_errc(1, system_error(a), "%s", archive_error_string(a));
    cvfe_warnc(system_error(a), "%s", archive_error_string(a));
    c->return_value = 1;
  }
}

// Copies one entry's data to the disk writer: 0, or the failing status.
// A read failure that leaves the archive readable (FAILED, RETRY, WARN) is
// reported and ends only this entry; a fatal one ends the run.
int extract_data(struct archive *ar, struct archive *aw) {
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    int r = archive_read_data_block(ar, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK) {
      cvfe_warnc(system_error(ar), "%s", archive_error_string(ar));
      if (r == ARCHIVE_FATAL) cvfe_exit(1);
      return r;
    }
    r = static_cast<int>(archive_write_data_block(aw, block, size, offset));
    if (r != ARCHIVE_OK) {
      cvfe_warnc(system_error(aw), "%s", archive_error_string(aw));
      return r;
    }
  }
}

enum class Lookup { found, none, error };

// Asks a database for the name of an id through `lookup` (getpwuid_r,
// getgrgid_r): `found` with the record's `name_field`, `none` when there is
// no such entry, `error` with the error number in `*error` when the database
// could not answer.
template <typename Record, typename Call>
Lookup query_name(Call lookup, char *Record::*name_field, std::string *name, int *error) {
  bool known = false;
  *error = database_lookup<Record>(lookup, [&](const Record &found) {
    known = true;
    *name = found.*name_field;
  });
  if (known) return Lookup::found;
  return *error == 0 ? Lookup::none : Lookup::error;
}

// Some systems answer "no such entry" with an error number instead of a
// null record.
bool means_no_entry(int e) { return e == ENOENT || e == ESRCH || e == EBADF || e == EPERM; }

// The name of user `uid`, as query_name.
Lookup query_user(unsigned long uid, std::string *name) {
  int e = 0;
  Lookup result = query_name<struct passwd>(
      [uid](struct passwd *r, char *b, size_t n, struct passwd **f) {
        return getpwuid_r(static_cast<uid_t>(uid), r, b, n, f);
      },
      &passwd::pw_name, name, &e);
  if (result == Lookup::error && means_no_entry(e)) return Lookup::none;
  if (result == Lookup::error) cvfe_warnc(e, "getpwuid(%d) failed", static_cast<int>(uid));
  return result;
}

// The name of group `gid`, as query_name.
Lookup query_group(unsigned long gid, std::string *name) {
  int e = 0;
  Lookup result = query_name<struct group>(
      [gid](struct group *r, char *b, size_t n, struct group **f) {
        return getgrgid_r(static_cast<gid_t>(gid), r, b, n, f);
      },
      &group::gr_name, name, &e);
  if (result == Lookup::error && means_no_entry(e)) return Lookup::none;
  if (result == Lookup::error) cvfe_warnc(e, "getgrgid(%d) failed", static_cast<int>(gid));
  return result;
}

// The cached name for `id`, or null when the database has none or failed
// (the caller then shows the number). The text lives in the cache until its
// slot is reused.
const char *lookup_name(std::unique_ptr<name_cache, name_cache_deleter> &cache, unsigned long id,
                        Lookup (*query)(unsigned long, std::string *)) {
  if (cache == nullptr) {
    try {
      cache.reset(new name_cache);
    } catch (const std::bad_alloc &) {
      cvfe_errc(1, ENOMEM, "No more memory");
    }
  }
  cache->probes++;
  name_cache::Slot &slot = cache->slots[id % name_cache::kSlots];
  if (slot.used && slot.id == id) {
    cache->hits++;
    return slot.name ? slot.name->c_str() : nullptr;
  }
  std::string name;
  Lookup result = query(id, &name);
  if (result == Lookup::error) return nullptr;  // nothing learnt: the slot keeps its holder
  slot.used = true;
  slot.id = id;
  slot.name.reset();
  if (result == Lookup::found) slot.name = std::move(name);
  return slot.name ? slot.name->c_str() : nullptr;
}

const char *lookup_uname(cpio *c, uid_t uid) { return lookup_name(c->uname_cache, uid, query_user); }
const char *lookup_gname(cpio *c, gid_t gid) { return lookup_name(c->gname_cache, gid, query_group); }

time_t listing_now = 0;  // taken at the first long listing line

void list_item_verbose(cpio *c, archive_entry *entry) {
  char uid_text[32], gid_text[32];
  const char *owner = nullptr;
  const char *group = nullptr;
  if (!c->option_numeric_uid_gid) {
    owner = archive_entry_uname(entry);
    if (owner == nullptr) owner = lookup_uname(c, archive_entry_uid(entry));
    group = archive_entry_gname(entry);
    if (group == nullptr) group = lookup_gname(c, archive_entry_gid(entry));
  }
  if (owner == nullptr) {
    std::snprintf(uid_text, sizeof uid_text, "%s", cpio_i64toa(archive_entry_uid(entry)));
    owner = uid_text;
  }
  if (group == nullptr) {
    std::snprintf(gid_text, sizeof gid_text, "%s", cpio_i64toa(archive_entry_gid(entry)));
    group = gid_text;
  }

  char size_text[32];
  cvfe_entry_size_text(entry, size_text, sizeof size_text);

  if (listing_now == 0) listing_now = std::time(nullptr);
  time_t mtime = archive_entry_mtime(entry);
  int64_t age = static_cast<int64_t>(mtime) - static_cast<int64_t>(listing_now);
  const char *date_format = (age <= 15724800 && age >= -15724800) ? "%b %e %H:%M" : "%b %e  %Y";
  char date_text[32] = "";
  struct tm local;
  if (localtime_r(&mtime, &local) != nullptr)
    std::strftime(date_text, sizeof date_text, date_format, &local);

  std::printf("%s%3d %-8s %-8s %8s %12s %s", archive_entry_strmode(entry),
              static_cast<int>(archive_entry_nlink(entry)), owner, group, size_text, date_text,
              archive_entry_pathname(entry));
  if (const char *target = archive_entry_hardlink(entry))
    std::printf(" link to %s", target);
  else if (const char *target = archive_entry_symlink(entry))
    std::printf(" -> %s", target);
  std::printf("\n");
}

// Why `entry` must not be extracted here, or null. Absolute names and ".."
// could reach outside the current directory; both, in the entry's name and
// in its hard-link target, are refused unless --insecure lifted the guard.
const char *refusal(const cpio *c, archive_entry *entry, std::string *message) {
  if (c->option_insecure) return nullptr;
  if (const char *reason = unsafe_path_reason(archive_entry_pathname(entry))) return reason;
  const char *target = archive_entry_hardlink(entry);
  if (target == nullptr) return nullptr;
  const char *reason = unsafe_path_reason(target);
  if (reason == nullptr) return nullptr;
  *message = std::string("Hard-link target '") + target + "': " + reason;
  return message->c_str();
}

}  // namespace

// ---- public parts of the modes ---------------------------------------------------

const char *unsafe_path_reason(const char *path) {
  if (path == nullptr) return nullptr;
  if (path[0] == '/') return "Path is absolute";
  for (const char *p = path; *p != '\0';) {
    const char *end = std::strchr(p, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return "Path contains '..'";
    if (end == nullptr) break;
    p = end + 1;
  }
  return nullptr;
}

const char *cpio_i64toa(int64_t value) { return cvfe_i64toa(value); }

const char *cpio_rename(const char *name) {
  static char answer[1024];
  FILE *tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return name;
  std::fprintf(tty, "%s (Enter/./(new name))? ", name);
  std::fflush(tty);
  char *line = std::fgets(answer, sizeof answer, tty);
  std::fclose(tty);
  if (line == nullptr) return nullptr;
  while (*line == ' ' || *line == '\t') ++line;
  size_t length = std::strcspn(line, "\r\n");
  line[length] = '\0';
  if (length == 0) return nullptr;
  if (std::strcmp(line, ".") == 0) return name;
  return line;
}

void mode_out(cpio *c) {
  if (c->option_append) cvfe_errc(1, 0, "Append mode not yet supported.");
  create_disk_reader(c);

  c->archive = archive_write_new();
  if (c->archive == nullptr) cvfe_errc(1, 0, "Failed to allocate archive object");
  if (c->compress_program != nullptr) {
    if (archive_write_set_compression_program(c->archive, c->compress_program) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(c->archive));
  } else {
    int choice = compressor_of(c->compress);
    // --auto-compress: an explicit compression option wins; otherwise the
    // suffix of the -O name decides.
    if (choice == CVFE_COMPRESS_NONE && c->auto_compress)
      choice = cvfe_compressor_for_name(c->filename, true);
    cvfe_set_write_compressor(c->archive, choice, c->threads);
  }
  if (archive_write_set_format_by_name(c->archive, c->format) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(c->archive));
  archive_write_set_bytes_per_block(c->archive, c->bytes_per_block);

  c->linkresolver = archive_entry_linkresolver_new();
  if (c->linkresolver == nullptr) cvfe_errc(1, 0, "Failed to allocate archive object");
  archive_entry_linkresolver_set_strategy(c->linkresolver, archive_format(c->archive));

  if (archive_write_open_file(c->archive, c->filename) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(c->archive));

  for_each_name(c, [c](const char *name) { file_to_archive(c, name); });

  // Entries the resolver held back: the last name of files whose names were
  // not all listed, with their data.
  for (;;) {
    archive_entry *held = nullptr;
    archive_entry *spare = nullptr;
    archive_entry_linkify(c->linkresolver, &held, &spare);
    Entry first(held);
    Entry second(spare);
    if (first == nullptr) break;
    entry_to_archive(c, first.get());
  }

  archive_entry_linkresolver_free(c->linkresolver);
  c->linkresolver = nullptr;
  finish_writing(c);
}

namespace {

// The destination as given, unless a directory on the way to it is a
// symbolic link: then its real path, so that the disk writer's symbolic-link
// guard, which examines every directory of the target paths, stands on the
// directory the user named rather than refusing every file.
std::string trusted_destination(const char *target) {
  std::string given(target);
  bool through_link = false;
  for (size_t pos = given.find('/', 1);; pos = given.find('/', pos + 1)) {
    std::string prefix = given.substr(0, pos);
    struct stat st;
    if (!prefix.empty() && lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      through_link = true;
      break;
    }
    if (pos == std::string::npos) break;
  }
  if (!through_link) return given;
  // The deepest directory of the destination that exists, resolved, and
  // the part below it that -d will create.
  std::string head = given;
  std::string tail;
  while (!head.empty()) {
    if (char *real = realpath(head.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return tail.empty() ? resolved : resolved + "/" + tail;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    std::string element = head.substr(slash + 1);
    if (!element.empty()) tail = tail.empty() ? element : element + "/" + tail;
    head.resize(slash);
  }
  return given;
}

}  // namespace

void mode_pass(cpio *c, const char *destdir) {
  c->destdir = trusted_destination(destdir);
  if (c->destdir.empty() || c->destdir.back() != '/') c->destdir.push_back('/');

  c->archive = archive_write_disk_new();
  if (c->archive == nullptr) cvfe_errc(1, 0, "Failed to allocate archive object");
  if (archive_write_disk_set_options(c->archive, c->extract_flags) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(c->archive));
  c->linkresolver = archive_entry_linkresolver_new();
  if (c->linkresolver == nullptr) cvfe_errc(1, 0, "Failed to allocate archive object");
  archive_write_disk_set_standard_lookup(c->archive);
  create_disk_reader(c);

  for_each_name(c, [c](const char *name) { file_to_archive(c, name); });

  archive_entry_linkresolver_free(c->linkresolver);
  c->linkresolver = nullptr;
  finish_writing(c);
}

void mode_in(cpio *c) {
  Writer disk(archive_write_disk_new());
  struct archive *aw = disk.get();
  if (aw == nullptr) cvfe_errc(1, 0, "Couldn't allocate restore object");
  if (archive_write_disk_set_options(aw, c->extract_flags) != ARCHIVE_OK ||
      archive_write_disk_set_threads(aw, c->threads) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(aw));
  Reader reader = open_reader(c);
  struct archive *a = reader.get();

  std::string message;
  archive_entry *entry;
  while (next_header(c, a, &entry) == ARCHIVE_OK) {
    if (cvfe_excluded(c->matching, archive_entry_pathname(entry))) continue;
    if (c->option_rename) {
      const char *renamed = cpio_rename(archive_entry_pathname(entry));
      if (renamed == nullptr) continue;
      archive_entry_copy_pathname(entry, renamed);
    }
    if (c->verbose) std::printf("%s\n", archive_entry_pathname(entry));
    apply_owner_override(c, entry);

    if (const char *reason = refusal(c, entry, &message)) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", archive_entry_pathname(entry), reason);
      c->return_value = 1;
      continue;
    }

    const int64_t size = archive_entry_size(entry);
    int r = archive_write_header(aw, entry);
    if (r != ARCHIVE_OK) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", archive_entry_pathname(entry), archive_error_string(aw));
      if (refusal_is_an_error(aw, size, r)) c->return_value = 1;
      continue;
    }
    if (archive_entry_size(entry) > 0 && extract_data(a, aw) != 0) c->return_value = 1;
  }

  if (archive_read_close(a) != ARCHIVE_OK) cvfe_errc(1, 0, "%s", archive_error_string(a));
  if (archive_write_close(aw) != ARCHIVE_OK) cvfe_errc(1, 0, "%s", archive_error_string(aw));
  if (!c->quiet) print_block_count(archive_position_uncompressed(a));
  reader.reset();
  disk.reset();
  std::fflush(stdout);
  cvfe_exit(c->return_value);
}

void mode_list(cpio *c) {
  Reader reader = open_reader(c);
  struct archive *a = reader.get();
  archive_entry *entry;
  while (next_header(c, a, &entry) == ARCHIVE_OK) {
    if (cvfe_excluded(c->matching, archive_entry_pathname(entry))) continue;
    if (c->verbose)
      list_item_verbose(c, entry);
    else
      std::printf("%s\n", archive_entry_pathname(entry));
  }
  if (archive_read_close(a) != ARCHIVE_OK) cvfe_errc(1, 0, "%s", archive_error_string(a));
  std::fflush(stdout);
  if (!c->quiet) print_block_count(archive_position_uncompressed(a));
  reader.reset();
  // 0 unless a damaged entry was passed over.
  cvfe_exit(c->return_value);
}

// ---- start-up -----------------------------------------------------------------------

void pellin_parse_command_line(cpio *c, int argc, char **argv) {
  cvfe_set_progname(argc, argv, "pellin");

  c->uid_override = -1;
  c->gid_override = -1;
  c->buff.assign(kBufferSize, 0);
  c->buff_size = kBufferSize;
  c->extract_flags = ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER |
                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_ACL;
  if (geteuid() == 0) c->extract_flags |= ARCHIVE_EXTRACT_OWNER;
  c->bytes_per_block = 512;

  c->argc = argc;
  c->argv = argv;
  cpio_getopt_reset();
  for (int opt; (opt = cpio_getopt(c)) != -1;) apply_option(c, opt);

  if (c->option_list && c->mode == 0) c->mode = 'i';
  if (c->option_list && c->mode != 'i') cvfe_errc(1, 0, "Option -t requires -i");
  if (c->option_numeric_uid_gid && !c->option_list) cvfe_errc(1, 0, "Option -n requires -it");
  if (c->format != nullptr && c->mode != 'o') cvfe_errc(1, 0, "Option --format requires -o");
  if (c->option_link && c->mode != 'p') cvfe_errc(1, 0, "Option -l requires -p");
  if (c->mode == 0) cvfe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
}

int pellin_main(int argc, char **argv) {
  cpio c{};
  try {
    pellin_parse_command_line(&c, argc, argv);
    switch (c.mode) {
      case 'o':
        if (c.format == nullptr) c.format = "odc";
        mode_out(&c);
        break;
      case 'i':
        for (int i = 0; i < c.argc; ++i) {
          if (cvfe_include(&c.matching, c.argv[i]) != 0)
            cvfe_errc(1, 0, "Failed to add %s to inclusion list", c.argv[i]);
        }
        if (c.option_list)
          mode_list(&c);
        else
          mode_in(&c);
      case 'p':
        if (c.argc < 1 || c.argv[0] == nullptr || c.argv[0][0] == '\0')
          cvfe_errc(1, 0, "-p mode requires a target directory");
        mode_pass(&c, c.argv[0]);
        break;
    }
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "No more memory");
  }
  c.uname_cache.reset();
  c.gname_cache.reset();
  cvfe_cleanup_exclusions(&c.matching);
  return c.return_value;
}
