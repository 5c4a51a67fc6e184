// The read modes of tessel: -t lists the entries of an archive, -x restores
// them to disk or, with -O, copies their data to standard output, -d (and -W
// after -c) compares them with the disk (diff.cpp). All run the one loop
// read_archive; this file also owns the extract-time options (--one-top-level,
// --skip-old-files, --keep-newer-files), the long listing of -tv and the
// progress report printed after SIGUSR1 while extracting.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "archive.h"
#include "compression.h"
#include "archive_entry.h"
#include "err.h"
#include "matching.h"
#include "tessel.h"
#include "text.h"

namespace {

// Handed to the extract progress callback: what it reports on. The entry is
// the read handle's and is updated after every header read.
struct progress_data {
  struct tessel *t = nullptr;
  struct archive *archive = nullptr;
  struct archive_entry *entry = nullptr;
};

// Releases a read handle however the mode ends. The mode closes it itself
// first, so that it can report what closing says.
class ReadHandle {
 public:
  ReadHandle() : a_(archive_read_new()) {}
  ~ReadHandle() {
    if (a_ != nullptr) archive_read_finish(a_);
  }
  ReadHandle(const ReadHandle &) = delete;
  ReadHandle &operator=(const ReadHandle &) = delete;
  struct archive *get() const { return a_; }

 private:
  struct archive *a_;
};

// Standard output's buffer while listing; static, as the stream holds it
// until the process ends.
constexpr size_t kListBuffer = 64 * 1024;
char list_buffer[kListBuffer];

// The current time for the listing's half-year rule, taken once per run.
time_t listing_now = 0;

constexpr time_t kHalfYear = 365 * 86400 / 2;

void progress_func(void *cookie) {
  auto *progress = static_cast<progress_data *>(cookie);
  struct tessel *t = progress->t;
  struct archive *a = progress->archive;
  // Called as the data is extracted, so checkpoints come inside large files.
  if (t->checkpoint != 0 && a != nullptr)
    checkpoint_reached(t, archive_position_uncompressed(a), "Read");
  if (!need_report()) return;
  struct archive_entry *entry = progress->entry;

  if (t->verbose) std::fprintf(stderr, "\n");
  if (a != nullptr) {
    int64_t compressed = archive_position_compressed(a);
    int64_t uncompressed = archive_position_uncompressed(a);
    // An input that grew when decoded shows 0%, never a negative figure.
    int percent = 0;
    if (uncompressed > 0 && compressed < uncompressed)
      percent = static_cast<int>((uncompressed - compressed) * 100 / uncompressed);
    std::fprintf(stderr, "In: %s bytes, compression %d%%;", tar_i64toa(compressed), percent);
    std::fprintf(stderr, "  Out: %d files, %s bytes\n", archive_file_count(a),
                 tar_i64toa(uncompressed));
  }
  if (entry != nullptr) {
    safe_fprintf(stderr, "Current: %s", archive_entry_pathname(entry));
    std::fprintf(stderr, " (%s bytes)\n", tar_i64toa(archive_entry_size(entry)));
  }
}

// True when the entry is older than a --newer cutoff (seconds, nanoseconds).
bool older_than(time_t sec, long nsec, int64_t cutoff_sec, int64_t cutoff_nsec) {
  return sec < cutoff_sec || (sec == cutoff_sec && nsec <= cutoff_nsec);
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// The listing is written in large pieces (see list_buffer); what goes to
// standard error is preceded by a flush, so the lines before a message still
// come out before it.
void list_entry(struct tessel *t, struct archive *a, struct archive_entry *entry, bool &stop) {
  FILE *out = t->to_stdout ? stderr : stdout;
  if (t->verbose < 2)
    safe_fprintf(out, "%s", text_or_empty(archive_entry_pathname(entry)));
  else
    list_item_verbose(t, out, entry);

  int r = archive_read_data_skip(a);
  if (r == ARCHIVE_FATAL) {
    std::fprintf(out, "\n");
    std::fflush(out);
    cvfe_warnc(0, "%s", archive_error_string(a));
    t->exit_status = 1;
    stop = true;
    return;
  }
  if (r < ARCHIVE_OK) {
    std::fprintf(out, "\n");
    std::fflush(out);
    cvfe_warnc(0, "%s", archive_error_string(a));
    // Data that could not be skipped was lost from the listing's view of
    // the archive: that is an error, not a note.
    if (r == ARCHIVE_FAILED) t->exit_status = 1;
  }
  std::fprintf(out, "\n");
}

// The --one-top-level directory when none was given: the archive's base name
// less its tar suffix ("src-1.2.tar.gz" gives "src-1.2").
std::string top_level_from_archive(const char *archive_name) {
  static constexpr const char *kSuffixes[] = {
      ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz", ".tar.lzma", ".tar.lz4", ".tar.Z",
      ".tgz", ".tbz", ".tbz2", ".txz", ".tzst", ".taz", ".tlz", ".tar",
  };
  std::string base = archive_name != nullptr ? archive_name : "";
  if (const size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  for (const char *suffix : kSuffixes) {
    const size_t length = std::strlen(suffix);
    if (base.size() > length && base.compare(base.size() - length, length, suffix) == 0)
      return base.substr(0, base.size() - length);
  }
  cvfe_errc(1, 0, "Cannot deduce top-level directory name; please set it explicitly with "
                  "--one-top-level=DIR");
}

// "DIR/name" for --one-top-level, unless the name is already in DIR or is
// absolute; empty when the name stays.
std::string under_top_level(const std::string &top, const char *name) {
  if (name == nullptr || name[0] == '/') return {};
  while (name[0] == '.' && name[1] == '/') name += 2;
  const size_t length = top.size();
  if (std::strncmp(name, top.c_str(), length) == 0 && (name[length] == '\0' || name[length] == '/'))
    return {};
  return top + "/" + name;
}

// Puts the entry's name and hard-link target under the --one-top-level
// directory.
void move_under_top_level(struct tessel *t, struct archive_entry *entry) {
  if (t->one_top_level->empty()) *t->one_top_level = top_level_from_archive(t->archive_name);
  const std::string &top = *t->one_top_level;
  if (std::string moved = under_top_level(top, archive_entry_pathname(entry)); !moved.empty())
    archive_entry_copy_pathname(entry, moved.c_str());
  if (std::string moved = under_top_level(top, archive_entry_hardlink(entry)); !moved.empty())
    archive_entry_copy_hardlink(entry, moved.c_str());
}

// --skip-old-files and --keep-newer-files: true when the file on disk stays
// as it is, which is no error.
bool keep_existing(struct tessel *t, struct archive_entry *entry, const char *name) {
  const bool keep_newer = (t->extract_flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) != 0;
  if ((!t->skip_old_files && !keep_newer) || t->to_stdout) return false;
  struct stat st;
  if (::lstat(name, &st) != 0) return false;
  std::string shown = name;  // a directory without its stored trailing '/'
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (t->skip_old_files) {
    if (t->verbose) {
      safe_fprintf(stderr, "%s: %s: skipping existing file", cvfe_progname, shown.c_str());
      std::fputc('\n', stderr);
    }
    return true;
  }
  // A directory is always merged into.
  if (S_ISDIR(st.st_mode)) return false;
  const time_t mtime = archive_entry_mtime(entry);
  const long nsec = archive_entry_mtime_nsec(entry);
  if (st.st_mtim.tv_sec < mtime || (st.st_mtim.tv_sec == mtime && st.st_mtim.tv_nsec < nsec))
    return false;
  safe_fprintf(stderr, "%s: Current '%s' is newer or same age", cvfe_progname, shown.c_str());
  std::fputc('\n', stderr);
  return true;
}

void extract_entry(struct tessel *t, struct archive *a, struct archive_entry *entry, bool &stop) {
  if (edit_pathname(t, entry) != 0) return;
  if (t->one_top_level) move_under_top_level(t, entry);
  const char *name = text_or_empty(archive_entry_pathname(entry));
  if (keep_existing(t, entry, name)) return;
  if (t->interactive && !yes("extract '%s'", name)) return;

  if (t->verbose) {
    safe_fprintf(stderr, "x %s", name);
    std::fflush(stderr);
  }
  filter_xattrs(t, entry);
  int r = t->to_stdout ? archive_read_data_into_fd(a, 1)
                       : archive_read_extract(a, entry, t->extract_flags);
  if (r != ARCHIVE_OK) {
    if (!t->verbose) safe_fprintf(stderr, "%s", name);
    safe_fprintf(stderr, ": %s", archive_error_string(a));
    if (!t->verbose) std::fprintf(stderr, "\n");
    t->exit_status = 1;
  }
  if (t->verbose) std::fprintf(stderr, "\n");
  if (r == ARCHIVE_FATAL) stop = true;
}

void read_archive(struct tessel *t, char mode) {
  // 1. The operands and the -T lists are the inclusion patterns.
  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    if (*t->argv == tessel_files_word) {
      --t->argc;
      ++t->argv;
      if (cvfe_include_from_file(&t->matching, *t->argv, t->null_separated) != 0)
        cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
      continue;
    }
    const std::string pattern = t->no_wildcards ? literal_pattern(*t->argv) : std::string(*t->argv);
    if (cvfe_include(&t->matching, pattern.c_str()) != 0)
      cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
  }

  // 2.-4. A handle that reads every filter and format.
  ReadHandle handle;
  struct archive *a = handle.get();
  if (a == nullptr) cvfe_errc(1, ENOMEM, "Out of memory");
  if (t->compress_program != nullptr) {
    if (archive_read_support_compression_program(a, t->compress_program) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
  } else {
    archive_read_support_compression_all(a);
  }
  cvfe_set_read_threads(a, t->threads);
  archive_read_support_format_all(a);
  if (t->options != nullptr && archive_read_set_options(a, t->options) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  size_t block_size = t->bytes_per_block != 0 ? static_cast<size_t>(t->bytes_per_block) : 10240;
  if (archive_read_open_file(a, t->archive_name, block_size) != ARCHIVE_OK)
    cvfe_errc(1, 0, "Error opening archive: %s", archive_error_string(a));

  // 5. -C takes effect only now, so a relative archive name was found from
  // the starting directory.
  do_chdir(t);

  // 6.
  progress_data progress;
  progress.t = t;
  progress.archive = a;
  if (mode == 'x') {
    archive_read_extract_set_progress_callback(a, progress_func, &progress);
    if (archive_read_extract_set_threads(a, t->threads) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
    if (t->do_chroot && ::chroot(".") != 0) cvfe_errc(1, errno, "Can't chroot to \".\"");
  }

  // A listing to a file or pipe goes out in pieces of kListBuffer bytes
  // instead of the stream's default of one page; a terminal keeps its lines.
  if (mode == 't' && !t->to_stdout && !::isatty(1))
    std::setvbuf(stdout, list_buffer, _IOFBF, sizeof list_buffer);

  // 7. With --fast-read, stop once every pattern has matched an entry.
  while (!t->fast_read || cvfe_unmatched_inclusions(t->matching) > 0) {
    struct archive_entry *entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    progress.entry = entry;
    if (r == ARCHIVE_EOF) {
      // The end marker and the last, possibly short, record are records
      // read too, as they are counted when writing.
      if (t->checkpoint != 0)
        checkpoint_reached(t, archive_position_uncompressed(a) + 10239, "Read");
      break;
    }
    if (r < ARCHIVE_OK) {
      std::fflush(stdout);
      cvfe_warnc(0, "%s", archive_error_string(a));
    }
    // A header that had to be passed over (RETRY) is damage in the archive
    // as much as a warning is: the run must not end with status 0.
    if (r <= ARCHIVE_WARN || r == ARCHIVE_RETRY) t->exit_status = 1;
    if (r == ARCHIVE_RETRY) {
      cvfe_warnc(0, "Retrying...");
      continue;
    }
    if (r == ARCHIVE_FATAL) break;
    if (t->checkpoint != 0) checkpoint_reached(t, archive_position_uncompressed(a), "Read");
    // A failed header leaves the handle waiting for the next header: the
    // entry has no data to list, skip or extract, and the archive goes on.
    if (r == ARCHIVE_FAILED) continue;

    if (t->numeric_owner) {
      archive_entry_set_uname(entry, nullptr);
      archive_entry_set_gname(entry, nullptr);
    }
    if (t->newer_ctime_sec > 0 &&
        older_than(archive_entry_ctime(entry), archive_entry_ctime_nsec(entry), t->newer_ctime_sec,
                   t->newer_ctime_nsec))
      continue;
    if (t->newer_mtime_sec > 0 &&
        older_than(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry), t->newer_mtime_sec,
                   t->newer_mtime_nsec))
      continue;
    if (cvfe_excluded(t->matching, text_or_empty(archive_entry_pathname(entry)))) continue;

    bool stop = false;
    if (mode == 't')
      list_entry(t, a, entry, stop);
    else if (mode == 'd')
      diff_entry(t, a, entry, stop);
    else
      extract_entry(t, a, entry, stop);
    if (stop) break;
  }

  // 8.-10.
  std::fflush(stdout);
  int r = archive_read_close(a);
  if (r != ARCHIVE_OK) cvfe_warnc(0, "%s", archive_error_string(a));
  if (r <= ARCHIVE_WARN) t->exit_status = 1;
  if (t->verbose > 2)
    std::printf("Archive Format: %s,  Compression: %s\n", text_or_empty(archive_format_name(a)),
                text_or_empty(archive_compression_name(a)));
  if (t->totals)
    std::fprintf(stderr, "Total bytes read: %s\n", tar_i64toa(archive_position_compressed(a)));
}

void run_read_mode(struct tessel *t, char mode) {
  read_archive(t, mode);
  if (cvfe_unmatched_inclusions_warn(t->matching, "Not found in archive") != 0) t->exit_status = 1;
}

}  // namespace

void tar_mode_t(struct tessel *t) { run_read_mode(t, 't'); }

void tar_mode_x(struct tessel *t) { run_read_mode(t, 'x'); }

void tar_mode_d(struct tessel *t) { run_read_mode(t, 'd'); }

void verify_archive(struct tessel *t) {
  if (::fchdir(t->start_dir_fd) != 0) cvfe_errc(1, errno, "Can't return to the starting directory");
  ::close(t->start_dir_fd);
  t->start_dir_fd = -1;
  // The archive holds the names as written: no filter or edit applies again,
  // only the one -C the names were taken from.
  t->newer_ctime_sec = t->newer_mtime_sec = 0;
  cleanup_substitution(t);
  cvfe_cleanup_exclusions(&t->matching);
  t->pending_dir = t->verify_dir;
  read_archive(t, 'd');
}

void list_item_verbose(struct tessel *t, FILE *out, struct archive_entry *entry) {
  if (t->user_width == 0) {
    t->user_width = 6;
    t->size_width = 13;
  }
  if (listing_now == 0) listing_now = std::time(nullptr);

  std::fprintf(out, "%s %u ", archive_entry_strmode(entry), archive_entry_nlink(entry));

  // Owner and group come from the archive, so they are escaped like names;
  // the column widths are those of the stored text.
  char number[32];
  const char *owner = archive_entry_uname(entry);
  if (owner == nullptr || *owner == '\0') {
    std::snprintf(number, sizeof number, "%lu ", static_cast<unsigned long>(archive_entry_uid(entry)));
    owner = number;
  }
  size_t width = std::strlen(owner);
  if (width > t->user_width) t->user_width = static_cast<unsigned>(width);
  safe_fprintf(out, "%-*s ", static_cast<int>(t->user_width), owner);

  const char *group = archive_entry_gname(entry);
  char group_number[32];
  if (group == nullptr || *group == '\0') {
    std::snprintf(group_number, sizeof group_number, "%lu",
                  static_cast<unsigned long>(archive_entry_gid(entry)));
    group = group_number;
  }
  safe_fprintf(out, "%s", group);
  size_t group_width = std::strlen(group);

  char size_text[64];
  cvfe_entry_size_text(entry, size_text, sizeof size_text);
  size_t size_width = std::strlen(size_text);
  if (group_width + size_width >= t->size_width)
    t->size_width = static_cast<unsigned>(group_width + size_width + 1);
  std::fprintf(out, "%*s", static_cast<int>(t->size_width - group_width), size_text);

  time_t mtime = archive_entry_mtime(entry);
  const char *format = (mtime < listing_now - kHalfYear || mtime > listing_now + kHalfYear)
                           ? "%b %e  %Y"
                           : "%b %e %H:%M";
  char date[100];
  struct tm local;
  if (localtime_r(&mtime, &local) != nullptr && std::strftime(date, sizeof date, format, &local) != 0)
    std::fprintf(out, " %s ", date);
  else
    std::fprintf(out, " %s ", tar_i64toa(mtime));  // a year beyond what the calendar holds

  safe_fprintf(out, "%s", text_or_empty(archive_entry_pathname(entry)));
  if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr)
    safe_fprintf(out, " link to %s", hardlink);
  else if (const char *symlink = archive_entry_symlink(entry); symlink != nullptr)
    safe_fprintf(out, " -> %s", symlink);
}
