// The write modes of tessel: -c writes a new archive, -r appends to an
// uncompressed one, -u appends only files that are newer than their copies
// already in the archive. All three end in write_archive, which takes the
// operands in order: trees to walk, @archive operands whose entries are
// copied, and in-line -C directory changes. Entries pass through the
// hard-link resolver before they are written; file data is copied through
// one 64 KiB buffer.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive.h"
#include "compression.h"
#include "archive_entry.h"
#include "err.h"
#include "line_reader.h"
#include "matching.h"
#include "tessel.h"
#include "tree.h"
#include "vcs_ignore.h"

namespace {

constexpr size_t kCopyBufferSize = 65536;
constexpr int kDefaultBlockSize = 10240;

// One distinct pathname of the archive being updated, with the modification
// time of the latest entry stored under it.
struct ArchiveDirNode {
  std::string name;  // exactly as stored
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
};

// The part of a name that decides equality under pathcmp: one leading "./"
// (when something follows it) and one trailing '/' do not count.
std::string_view compare_key(std::string_view name) {
  if (name.size() > 2 && name[0] == '.' && name[1] == '/') name.remove_prefix(2);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

}  // namespace

// The archive directory of -u: every distinct pathname read from the existing
// archive, in first-seen order. It lives in tar_mode_u's frame and is reached
// through tessel::archive_dir while the operands are written. The two indexes
// hold views into the node names; nodes sit in a deque, so they never move.
struct archive_dir {
  std::deque<ArchiveDirNode> nodes;
  std::unordered_map<std::string_view, size_t> by_name;  // exact bytes -> node
  std::unordered_map<std::string_view, size_t> by_key;   // compare key -> first such node

  // Records a header read from the archive: a name seen before has its time
  // overwritten (a later entry replaces an earlier one on extraction).
  void add(const char *name, int64_t sec, long nsec) {
    auto found = by_name.find(name);
    if (found != by_name.end()) {
      nodes[found->second].mtime_sec = sec;
      nodes[found->second].mtime_nsec = nsec;
      return;
    }
    nodes.push_back(ArchiveDirNode{name, sec, nsec});
    const size_t index = nodes.size() - 1;
    const std::string_view stored = nodes.back().name;
    by_name.emplace(stored, index);
    by_key.emplace(compare_key(stored), index);  // keeps the first node with this key
  }

  const ArchiveDirNode *find(std::string_view name) const {
    auto found = by_key.find(compare_key(name));
    return found == by_key.end() ? nullptr : &nodes[found->second];
  }
};

namespace {

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using OwnedEntry = std::unique_ptr<struct archive_entry, EntryFree>;

struct ReadFinish {
  void operator()(struct archive *a) const { archive_read_finish(a); }
};
using OwnedReader = std::unique_ptr<struct archive, ReadFinish>;

// The modes own their write handle, link resolver and disk reader, so that
// a mode that ends early through cvfe_exit releases them on the way out.
struct WriteFinish {
  void operator()(struct archive *a) const { archive_write_finish(a); }
};
using OwnedWriter = std::unique_ptr<struct archive, WriteFinish>;

struct LinkResolverFree {
  void operator()(struct archive_entry_linkresolver *r) const {
    archive_entry_linkresolver_free(r);
  }
};
using OwnedLinkResolver = std::unique_ptr<struct archive_entry_linkresolver, LinkResolverFree>;

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// True when the file's time is not after the cutoff (seconds, nanoseconds).
bool not_after(int64_t sec, long nsec, int64_t cutoff_sec, int64_t cutoff_nsec) {
  return sec < cutoff_sec || (sec == cutoff_sec && nsec <= cutoff_nsec);
}

// The file's nanoseconds cut to the precision the archived time was stored
// with. Writers store whole seconds (ustar, cpio) or a decimal fraction with
// its trailing zeros dropped (pax), so the zeros at the end of the stored
// nanoseconds tell the precision; nothing finer is compared, or a file that
// has not changed would look newer on every run.
long truncate_to_stored_precision(long file_nsec, long stored_nsec) {
  long unit = 1000000000L;
  if (stored_nsec != 0) {
    unit = 1;
    for (long n = stored_nsec; n % 10 == 0; n /= 10) unit *= 10;
  }
  return file_nsec - file_nsec % unit;
}

// -u: is the file newer than the archived copy found under `name`? A name
// not in the archive counts as newer.
bool newer_than_archived(const archive_dir *dir, const char *name, const struct stat *st) {
  const ArchiveDirNode *node = dir->find(name);
  if (node == nullptr) return true;
  const int64_t sec = st->st_mtim.tv_sec;
  if (node->mtime_sec != sec) return node->mtime_sec < sec;
  return node->mtime_nsec < truncate_to_stored_precision(st->st_mtim.tv_nsec, node->mtime_nsec);
}

bool new_enough(struct tessel *t, const char *name, const struct stat *st) {
  if (t->newer_ctime_sec > 0 &&
      not_after(st->st_ctim.tv_sec, st->st_ctim.tv_nsec, t->newer_ctime_sec, t->newer_ctime_nsec))
    return false;
  if (t->newer_mtime_sec > 0 &&
      not_after(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, t->newer_mtime_sec, t->newer_mtime_nsec))
    return false;
  if (t->archive_dir != nullptr) return newer_than_archived(t->archive_dir, name, st);
  return true;
}

// ---- --nodump and --check-links ------------------------------------------

// True when the file carries the "do not dump" flag. Only regular files and
// directories are opened to ask: opening a device could have side effects.
bool has_nodump_flag(const char *path, const struct stat *st, bool follow) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_NODUMP_FL)
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return false;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  int flags = 0;
  const int r = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return r == 0 && (flags & FS_NODUMP_FL) != 0;
#else
  (void)path;
  (void)st;
  (void)follow;
  return false;
#endif
}

// Files with several links, and how many of their names were archived; with
// --check-links the ones that lost names are reported at the end.
struct LinkCount {
  std::string first_name;
  unsigned nlink = 0;
  unsigned archived = 0;
};
using LinkCounts = std::map<std::pair<dev_t, int64_t>, LinkCount>;

// Held in write_archive's frame while it runs.
LinkCounts *link_counts = nullptr;

void count_link(struct archive_entry *entry) {
  if (link_counts == nullptr) return;
  const mode_t type = archive_entry_filetype(entry);
  if (archive_entry_nlink(entry) <= 1 || type == AE_IFDIR) return;
  try {
    LinkCount &count = (*link_counts)[{archive_entry_dev(entry), archive_entry_ino64(entry)}];
    if (count.archived == 0) {
      count.first_name = text_or_empty(archive_entry_pathname(entry));
      count.nlink = archive_entry_nlink(entry);
    }
    ++count.archived;
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Can't allocate memory for --check-links");
  }
}

void report_missing_links(const LinkCounts &counts) {
  for (const auto &item : counts) {
    const LinkCount &count = item.second;
    if (count.archived < count.nlink)
      cvfe_warnc(0, "%s: %u of its %u links were not archived", count.first_name.c_str(),
                 count.nlink - count.archived, count.nlink);
  }
}

// ---- what the create modes store instead of the disk's values ---------------

// Inode numbers handed out in archive order under --sort, so that formats
// storing them do not depend on the file system. Held in write_archive's frame
// while it runs.
using InodeNumbers = std::map<std::pair<dev_t, int64_t>, int64_t>;
InodeNumbers *inode_numbers = nullptr;

bool is_after(int64_t sec, long nsec, int64_t than_sec, long than_nsec) {
  return sec > than_sec || (sec == than_sec && nsec > than_nsec);
}

// --mtime, --clamp-mtime, --owner, --group and --numeric-owner on an entry
// about to be written. With --mtime the access and change times follow the
// same rule as the modification time (formats that store them would keep
// what differs from copy to copy), and the creation time is dropped.
void apply_stored_values(struct tessel *t, struct archive_entry *entry) {
  if (t->mtime_forced) {
    const int64_t sec = t->forced_mtime_sec;
    const long nsec = t->forced_mtime_nsec;
    if (!t->clamp_mtime ||
        is_after(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry), sec, nsec))
      archive_entry_set_mtime(entry, sec, nsec);
    if (archive_entry_atime_is_set(entry) &&
        (!t->clamp_mtime ||
         is_after(archive_entry_atime(entry), archive_entry_atime_nsec(entry), sec, nsec)))
      archive_entry_set_atime(entry, sec, nsec);
    if (archive_entry_ctime_is_set(entry) &&
        (!t->clamp_mtime ||
         is_after(archive_entry_ctime(entry), archive_entry_ctime_nsec(entry), sec, nsec)))
      archive_entry_set_ctime(entry, sec, nsec);
    archive_entry_unset_birthtime(entry);
  }
  if (t->forced_uid) archive_entry_set_uid(entry, *t->forced_uid);
  if (t->forced_uname) archive_entry_copy_uname(entry, t->forced_uname->c_str());
  if (t->forced_gid) archive_entry_set_gid(entry, *t->forced_gid);
  if (t->forced_gname) archive_entry_copy_gname(entry, t->forced_gname->c_str());
  if (t->numeric_owner) {
    archive_entry_copy_uname(entry, nullptr);
    archive_entry_copy_gname(entry, nullptr);
  }
}

// Under --sort: the entry's file gets the next inode number the first time it
// is met (its other names share it) and device 0.
void renumber_inode(struct archive_entry *entry) {
  if (inode_numbers == nullptr) return;
  const std::pair<dev_t, int64_t> key{archive_entry_dev(entry), archive_entry_ino64(entry)};
  try {
    const int64_t next = static_cast<int64_t>(inode_numbers->size()) + 1;
    archive_entry_set_ino64(entry, inode_numbers->try_emplace(key, next).first->second);
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Can't allocate memory for inode numbers");
  }
  archive_entry_set_dev(entry, 0);
}

// ---- source paths ------------------------------------------------------------

// The directory a walk starts from, so that an entry held back by the link
// resolver can still be opened after the walker has moved on (or after a
// later -C). Empty for an absolute root.
std::string walk_base(const char *root) {
  if (root[0] == '/') return std::string();
  char *cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string base(cwd);
  std::free(cwd);
  return base;
}

// ---- writing entries -------------------------------------------------------

void report_write(struct tessel *t, struct archive *a, struct archive_entry *entry,
                  int64_t progress) {
  if (t->verbose) std::fprintf(stderr, "\n");
  const int64_t uncompressed = archive_position_uncompressed(a);
  const int64_t compressed = archive_position_compressed(a);
  // Output that grew (compression of incompressible data) shows 0%.
  int percent = 0;
  if (uncompressed > 0 && compressed < uncompressed)
    percent = static_cast<int>((uncompressed - compressed) * 100 / uncompressed);
  std::fprintf(stderr, "In: %d files, %s bytes;", archive_file_count(a), tar_i64toa(uncompressed));
  std::fprintf(stderr, " Out: %s bytes, compression %d%%\n", tar_i64toa(compressed), percent);
  safe_fprintf(stderr, "Current: %s (%s", text_or_empty(archive_entry_pathname(entry)),
               tar_i64toa(progress));
  std::fprintf(stderr, "/%s bytes)\n", tar_i64toa(archive_entry_size(entry)));
}

// Prints the header error: on the verbose line, or as a warning of its own.
void report_header_error(struct tessel *t, struct archive *a, struct archive_entry *entry) {
  if (t->verbose)
    std::fprintf(stderr, ": %s", archive_error_string(a));
  else
    cvfe_warnc(0, "%s: %s", text_or_empty(archive_entry_pathname(entry)), archive_error_string(a));
}

// ---- the write queue -----------------------------------------------------------
//
// Entries go to the archive through a queue, in the order the walk makes
// them. Files with data are queued in the disk reader too, whose workers
// (--threads) open, check and read them ahead while the walk goes on; the
// entries still reach the archive one at a time, and everything said about an
// entry (its -v line, its errors) is said when it is written, so the archive
// and the messages are those of a serial run. Anything else that writes to
// the archive or prints first drains the queue.

// One object of the walk and what the link resolver made of it: up to two
// entries, written in order, under one -v line.
struct PendingOutput {
  OwnedEntry entry;     // null while the disk reader holds it
  bool queued = false;  // its file is queued in the disk reader
  int taken = ARCHIVE_OK;  // archive_read_disk_next_file's result, once taken
};
struct PendingWrite {
  bool verbose_line = false;
  std::string verbose_name;
  PendingOutput outputs[2];
  int count = 0;
};

// At most this many objects wait; the disk reader's own queue is larger, so
// queueing a file there never has to wait for an object not yet complete.
constexpr size_t kMaxPendingWrites = 1024;
constexpr size_t kReadAheadRun = 64;

struct WriteQueue {
  std::deque<PendingWrite> pending;
  bool directory_stale = true;  // the walker may have moved since "." was queued
};

// Held in write_archive's frame while it runs.
WriteQueue *write_queue = nullptr;

// The walker changed directory (or may have): the next queued file names the
// new one.
void directory_changed() {
  if (write_queue != nullptr) write_queue->directory_stale = true;
}

// Copies the data of the entry just taken from the disk reader into the entry
// just started: 0 when done (also after a short read, whose rest the format
// writer fills), -1 when the archive can take no more.
int write_file_data(struct tessel *t, struct archive *a, struct archive_entry *entry) {
  const int64_t start = archive_position_uncompressed(a);
  int r;
  do {
    if (need_report()) report_write(t, a, entry, archive_position_uncompressed(a) - start);
    r = archive_read_disk_copy_data(t->disk_reader, a);
    if (t->checkpoint != 0) checkpoint_reached(t, archive_position_uncompressed(a), "Write");
  } while (r == ARCHIVE_RETRY);
  const char *name = text_or_empty(archive_entry_pathname(entry));
  if (r == ARCHIVE_FATAL) {
    cvfe_warnc(0, "%s", archive_error_string(a));
    return -1;
  }
  if (r == ARCHIVE_FAILED) {
    // The entry is already declared with its full size; the writer pads
    // what is missing, so the run must not end as a success.
    cvfe_warnc(archive_errno(t->disk_reader), "%s: Read error", name);
    t->exit_status = 1;
  } else if (r == ARCHIVE_WARN) {
    cvfe_warnc(0, "%s: %s", name, archive_error_string(t->disk_reader));
  }
  return 0;
}

// Writes one entry and its data; `taken` says whether its file could be
// opened (for an entry with data).
void write_output(struct tessel *t, struct archive *a, PendingOutput &output) {
  struct archive_entry *entry = output.entry.get();
  if (t->checkpoint != 0) checkpoint_reached(t, archive_position_uncompressed(a), "Write");
  if (output.taken == ARCHIVE_FAILED) {
    struct archive *disk = t->disk_reader;
    const int error_number = archive_errno(disk);
    if (t->verbose)
      std::fprintf(stderr, ": %s",
                   error_number > 0 ? std::strerror(error_number) : archive_error_string(disk));
    else
      cvfe_warnc(error_number > 0 ? error_number : 0, "%s: %s",
                 text_or_empty(archive_entry_pathname(entry)), archive_error_string(disk));
    // The file is left out of the archive: the run must say so.
    t->exit_status = 1;
    return;
  }

  // Inode numbers are handed out in archive order, after the disk reader has
  // checked the file against the numbers it was found with.
  renumber_inode(entry);
  filter_xattrs(t, entry);
  const int r = archive_write_header(a, entry);
  if (r != ARCHIVE_OK) report_header_error(t, a, entry);
  if (r == ARCHIVE_FATAL) cvfe_exit(1);
  // An entry the writer refused (a name the format cannot hold, the archive
  // itself) is missing from the archive.
  if (r < ARCHIVE_WARN) t->exit_status = 1;
  if (r >= ARCHIVE_WARN) {
    count_link(entry);
    if (output.queued && write_file_data(t, a, entry) != 0) cvfe_exit(1);
    // Finished here, so that what the format says of the entry (a text shar
    // that cannot carry its data) is said of it and not of the next one.
    const int finished = archive_write_finish_entry(a);
    if (finished != ARCHIVE_OK) {
      report_header_error(t, a, entry);
      if (finished == ARCHIVE_FATAL) cvfe_exit(1);
      t->exit_status = 1;
    }
  }
}

// Takes `output`'s entry back from the disk reader; false when `wait` is
// false and its file is still being read.
bool take(struct tessel *t, PendingOutput &output, bool wait) {
  struct archive_entry *entry = nullptr;
  const int r = archive_read_disk_next_file(t->disk_reader, wait ? 1 : 0, &entry);
  if (r == ARCHIVE_RETRY) return false;
  if (entry == nullptr)
    cvfe_errc(1, 0, "Reading files ahead failed: %s", archive_error_string(t->disk_reader));
  output.entry.reset(entry);
  if (r == ARCHIVE_WARN) {
    // Metadata read with the data that could not all be read: said where a
    // serial walk says it, before the entry's own line; the entry goes.
    cvfe_warnc(archive_errno(t->disk_reader), "%s", archive_error_string(t->disk_reader));
    output.taken = ARCHIVE_OK;
  } else {
    output.taken = r;
  }
  return true;
}

// Writes the oldest pending object; false when `wait` is false and its data
// is not ready yet. Each entry's data is copied before the next is taken, as
// taking an entry releases the data of the one before.
bool write_oldest(struct tessel *t, struct archive *a, bool wait) {
  PendingWrite &job = write_queue->pending.front();
  PendingOutput *first = nullptr;
  for (int i = 0; i < job.count && first == nullptr; ++i)
    if (job.outputs[i].queued) first = &job.outputs[i];
  if (first != nullptr && !first->entry && !take(t, *first, wait)) return false;

  if (job.verbose_line) safe_fprintf(stderr, "a %s", job.verbose_name.c_str());
  for (int i = 0; i < job.count; ++i) {
    PendingOutput &output = job.outputs[i];
    if (output.queued && !output.entry) take(t, output, true);
    write_output(t, a, output);
  }
  if (job.verbose_line) std::fprintf(stderr, "\n");
  write_queue->pending.pop_front();
  return true;
}

// Writes everything pending.
void drain_writes(struct tessel *t, struct archive *a) {
  while (write_queue != nullptr && !write_queue->pending.empty()) write_oldest(t, a, true);
}

// Queues `entry`'s file in the disk reader, its name relative to the current
// directory (an absolute name is used as it is). When the reader's queue is
// full, older objects are written first.
void queue_file(struct tessel *t, struct archive *a, struct archive_entry *entry, const char *name) {
  struct archive *disk = t->disk_reader;
  if (write_queue->directory_stale) {
    int here;
    do {
      here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (here < 0 && errno == EINTR);
    if (here < 0) cvfe_errc(1, errno, "Can't open the current directory");
    int r;
    while ((r = archive_read_disk_queue_directory(disk, here)) == ARCHIVE_RETRY &&
           !write_queue->pending.empty())
      write_oldest(t, a, true);
    ::close(here);
    if (r != ARCHIVE_OK) cvfe_errc(1, archive_errno(disk), "%s", archive_error_string(disk));
    write_queue->directory_stale = false;
  }
  int r;
  while ((r = archive_read_disk_queue_file(disk, entry, name)) == ARCHIVE_RETRY &&
         !write_queue->pending.empty())
    write_oldest(t, a, true);
  if (r != ARCHIVE_OK) cvfe_errc(1, 0, "%s", archive_error_string(disk));
}

// Adds `entry` to the object being built. `access` opens its data from the
// current directory; null means the entry was held back and is opened by its
// source path.
void add_output(struct tessel *t, struct archive *a, PendingWrite &job, OwnedEntry entry,
                const char *access) {
  PendingOutput &output = job.outputs[job.count++];
  struct archive_entry *e = entry.get();
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_size(e) <= 0) {
    output.entry = std::move(entry);
    return;
  }
  const char *path = access != nullptr ? access : archive_entry_sourcepath(e);
  if (path == nullptr) path = archive_entry_pathname(e);
  if (path == nullptr) path = "";
  queue_file(t, a, entry.release(), path);
  output.queued = true;
}

// Writes what is ready, and waits for the oldest while too many are pending.
// Objects whose files are being read are looked at only once a run of them
// is pending, so the readers work on runs of files rather than one by one.
void pump_writes(struct tessel *t, struct archive *a) {
  std::deque<PendingWrite> &pending = write_queue->pending;
  while (!pending.empty()) {
    const PendingWrite &job = pending.front();
    const bool reads = std::any_of(job.outputs, job.outputs + job.count,
                                   [](const PendingOutput &o) { return o.queued; });
    if (reads && pending.size() < kReadAheadRun) break;
    if (!write_oldest(t, a, pending.size() > kMaxPendingWrites)) break;
  }
}

// Queues what the link resolver hands out for `entry` (now owned by the
// resolver call) under one -v line. The entry itself is opened through
// `access_path`.
void linkify_and_write(struct tessel *t, struct archive *a, OwnedEntry entry,
                       const char *access_path) {
  PendingWrite job;
  if (t->verbose) {
    job.verbose_line = true;
    job.verbose_name = text_or_empty(archive_entry_pathname(entry.get()));
  }
  struct archive_entry *mine = entry.release();
  struct archive_entry *out = mine;
  struct archive_entry *spare = nullptr;
  archive_entry_linkify(t->link_resolver, &out, &spare);
  OwnedEntry first(out);
  OwnedEntry second(spare);
  if (first) add_output(t, a, job, std::move(first), out == mine ? access_path : nullptr);
  if (second) add_output(t, a, job, std::move(second), spare == mine ? access_path : nullptr);
  write_queue->pending.push_back(std::move(job));
  pump_writes(t, a);
}

// ---- walking trees -----------------------------------------------------------

constexpr const char kCacheTag[] = "CACHEDIR.TAG";

// True when the directory holds a cache tag: a file CACHEDIR.TAG that starts
// with the standard signature.
bool has_cache_tag(const char *dir) {
  static constexpr char kSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";
  const std::string path = std::string(dir) + "/" + kCacheTag;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[sizeof kSignature - 1];
  ssize_t got;
  do {
    got = ::read(fd, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kSignature, sizeof head) == 0;
}

// Whether editing `name` may print (the one-time warning about a leading '/'
// or drive letter, -s rules): what is pending goes out before that.
bool edit_may_print(const struct tessel *t, const char *name) {
  if (t->substitution != nullptr) return true;
  if (t->warned_leading || t->absolute_paths) return false;
  const unsigned char first = static_cast<unsigned char>(name[0]);
  return first == '/' || first == '\\' || (std::isalpha(first) && name[1] == ':');
}

void write_hierarchy(struct tessel *t, struct archive *a, const char *root) {
  directory_changed();
  struct tree *tree = tree_open(root);
  if (tree == nullptr) {
    const int error_number = errno;
    drain_writes(t, a);
    cvfe_warnc(error_number, "%s: Cannot open", root);
    t->exit_status = 1;
    return;
  }
  tree_set_order(tree, t->sort_order);
  // -w asks before each object: its lstat is taken when it is asked about.
  tree_set_threads(tree, t->interactive ? 1 : t->threads);
  char policy = t->symlink_mode;
  const std::string base = walk_base(root);
  std::set<std::string> tagged_dirs;  // --exclude-caches: directories whose tag is all that goes
  VcsIgnores vcs_ignores;             // --exclude-vcs-ignores: patterns of the walked directories

  for (int kind; (kind = tree_next(tree)) != 0;) {
    const char *name = tree_current_path(tree);
    // Only these steps change the walker's directory.
    if (kind != TREE_REGULAR) directory_changed();
    if (kind == TREE_ERROR_FATAL) {
      drain_writes(t, a);
      cvfe_errc(1, tree_errno(tree), "%s: Unable to continue traversing directory tree", name);
    }
    if (kind == TREE_ERROR_DIR) {
      drain_writes(t, a);
      cvfe_warnc(tree_errno(tree), "%s: Couldn't visit directory", name);
      t->exit_status = 1;
      continue;
    }
    if (kind != TREE_REGULAR) continue;
    if (cvfe_excluded(t->matching, name)) continue;
    if (t->exclude_vcs_ignores && vcs_ignores.ignored(name)) continue;
    if (!tagged_dirs.empty()) {
      // In a tagged directory --exclude-caches keeps only the tag.
      const char *slash = std::strrchr(name, '/');
      if (slash != nullptr && std::strcmp(slash + 1, kCacheTag) != 0 &&
          tagged_dirs.count(std::string(name, static_cast<size_t>(slash - name))) != 0)
        continue;
    }

    struct tree_policy_result rule;
    if (tree_apply_symlink_policy(tree, &policy, &rule) != 0) {
      const int error_number = errno;
      drain_writes(t, a);
      cvfe_warnc(error_number, "%s: Cannot stat", name);
      t->exit_status = 1;
      continue;
    }
    bool descend = rule.descend != 0 && !t->no_subdirs;
    if (descend && t->one_file_system && tree_current_is_other_device(tree)) descend = false;
    if (t->exclude_caches != 0 && S_ISDIR(rule.st->st_mode) &&
        has_cache_tag(tree_current_access_path(tree))) {
      if (t->exclude_caches == OPTION_EXCLUDE_CACHES_ALL) continue;
      if (t->exclude_caches == OPTION_EXCLUDE_CACHES_UNDER)
        descend = false;
      else
        tagged_dirs.insert(name);
    }
    if (descend && t->exclude_vcs_ignores) vcs_ignores.load(name, tree_current_access_path(tree));

    const char *access = tree_current_access_path(tree);
    if (!new_enough(t, name, rule.st)) {
      // A directory that is not new enough itself may still hold files that
      // are: it is searched, only its own entry is left out.
      if (descend) tree_descend(tree);
      continue;
    }
    if (t->honor_nodump && has_nodump_flag(access, rule.st, rule.follow_links != 0)) continue;

    OwnedEntry entry(archive_entry_new());
    if (!entry) cvfe_errc(1, ENOMEM, "Can't allocate an entry");
    archive_entry_copy_pathname(entry.get(), name);
    archive_entry_copy_sourcepath(entry.get(), access);
    if (rule.follow_links)
      archive_read_disk_set_symlink_logical(t->disk_reader);
    else
      archive_read_disk_set_symlink_physical(t->disk_reader);
    const int r = archive_read_disk_entry_from_file(t->disk_reader, entry.get(), -1, rule.st);
    if (r != ARCHIVE_OK) {
      drain_writes(t, a);
      cvfe_warnc(archive_errno(t->disk_reader), "%s", archive_error_string(t->disk_reader));
    }
    if (r < ARCHIVE_WARN) {
      t->exit_status = 1;  // the object is left out of the archive
      continue;
    }

    if (t->interactive) {
      drain_writes(t, a);
      if (!yes("add '%s'", name)) continue;
    }
    // Descent is decided before the name is edited: a directory that the
    // edit drops still has its members visited.
    if (descend) tree_descend(tree);
    if (edit_may_print(t, name)) drain_writes(t, a);
    if (edit_pathname(t, entry.get()) != 0) continue;
    // -u compares under the name as stored too, so that edited names (a
    // leading '/' removed, -s rules) find their archived copies.
    if (t->archive_dir != nullptr) {
      const char *stored = text_or_empty(archive_entry_pathname(entry.get()));
      if (std::strcmp(stored, name) != 0 && !newer_than_archived(t->archive_dir, stored, rule.st))
        continue;
    }

    if (!S_ISREG(rule.st->st_mode)) archive_entry_set_size(entry.get(), 0);
    apply_stored_values(t, entry.get());
    // An entry with several names may be held back by the link resolver and
    // written after the walker has left this directory: give it a path that
    // stays valid.
    if (archive_entry_nlink(entry.get()) > 1 && !S_ISDIR(rule.st->st_mode)) {
      std::string stable = base;
      if (!stable.empty() && stable.back() != '/') stable += '/';
      stable += name;
      archive_entry_copy_sourcepath(entry.get(), stable.c_str());
    }
    linkify_and_write(t, a, std::move(entry), access);
  }
  tree_close(tree);
  directory_changed();
}

void archive_names_from_file(struct tessel *t, struct archive *a, const char *names_file) {
  struct cvfe_line_reader *lines = cvfe_line_reader(names_file, t->null_separated);
  for (const char *line; (line = cvfe_line_reader_next(lines)) != nullptr;) {
    if (t->next_line_is_dir) {
      set_chdir(t, line);
      t->next_line_is_dir = 0;
    } else if (!t->null_separated && std::strcmp(line, "-C") == 0) {
      t->next_line_is_dir = 1;
    } else {
      if (line[0] != '/' && t->pending_dir) {
        drain_writes(t, a);  // a directory that cannot be entered ends the run
        do_chdir(t);
      }
      write_hierarchy(t, a, line);
    }
  }
  cvfe_line_reader_free(lines);
  if (t->next_line_is_dir) {
    drain_writes(t, a);
    cvfe_errc(1, 0, "Unexpected end of filename list; directory expected after -C");
  }
}

// ---- copying archives (@archive) ---------------------------------------------

// Copies the current entry's data: 0 when done, -1 when the output failed.
int copy_file_data(struct tessel *t, struct archive *a, struct archive *in,
                   struct archive_entry *entry) {
  char *buffer = t->copy_buffer.data();
  int64_t done = 0;
  for (;;) {
    const ssize_t got = archive_read_data(in, buffer, kCopyBufferSize);
    if (got == 0) return 0;
    if (got < 0) {
      // The copy is short: the writer pads it, the run reports it.
      cvfe_warnc(0, "%s: %s", text_or_empty(archive_entry_pathname(entry)),
                 archive_error_string(in));
      t->exit_status = 1;
      return 0;
    }
    if (need_report()) report_write(t, a, entry, done);
    const ssize_t taken = archive_write_data(a, buffer, static_cast<size_t>(got));
    if (taken < got) {
      cvfe_warnc(0, "%s", archive_error_string(a));
      return -1;
    }
    done += got;
  }
}

// Copies every entry of `in` that passes the filters; names are kept as
// stored. Returns ARCHIVE_OK at the end of the source archive, else the
// status that stopped the copy.
int append_archive(struct tessel *t, struct archive *a, struct archive *in) {
  for (;;) {
    struct archive_entry *entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r == ARCHIVE_FATAL) return r;
    if (r != ARCHIVE_OK) {
      // WARN: read with a problem, but read: copied, and the problem
      // reported. RETRY, FAILED: the entry is lost (its data must not be
      // touched) but the source archive goes on with its next header.
      cvfe_warnc(0, "%s", archive_error_string(in));
      t->exit_status = 1;
      if (r != ARCHIVE_WARN) continue;
    }
    const char *name = text_or_empty(archive_entry_pathname(entry));
    if (!new_enough(t, name, archive_entry_stat(entry))) continue;
    if (cvfe_excluded(t->matching, name)) continue;
    if (t->interactive && !yes("copy '%s'", name)) continue;

    if (t->verbose) safe_fprintf(stderr, "a %s", name);
    if (need_report()) report_write(t, a, entry, 0);
    apply_stored_values(t, entry);

    const int e = archive_write_header(a, entry);
    if (e != ARCHIVE_OK) report_header_error(t, a, entry);
    if (e == ARCHIVE_FATAL) cvfe_exit(1);
    if (e < ARCHIVE_WARN) t->exit_status = 1;
    if (e >= ARCHIVE_WARN) {
      if (archive_entry_size(entry) == 0)
        archive_read_data_skip(in);
      else if (copy_file_data(t, a, in, entry) != 0)
        cvfe_exit(1);
    }
    if (t->verbose) std::fprintf(stderr, "\n");
  }
}

// 0 to go on with the next operand, non-zero to stop the operand loop.
int append_archive_filename(struct tessel *t, struct archive *a, const char *name) {
  OwnedReader in(archive_read_new());
  if (!in) cvfe_errc(1, ENOMEM, "Can't allocate a read handle");
  archive_read_support_compression_all(in.get());
  archive_read_support_format_all(in.get());
  const char *file = std::strcmp(name, "-") == 0 ? nullptr : name;
  if (archive_read_open_file(in.get(), file, kDefaultBlockSize) != ARCHIVE_OK) {
    cvfe_warnc(0, "%s", archive_error_string(in.get()));
    t->exit_status = 1;
    return 0;
  }
  const int r = append_archive(t, a, in.get());
  if (r != ARCHIVE_OK) {
    cvfe_warnc(0, "Error reading archive %s: %s", name, archive_error_string(in.get()));
    t->exit_status = 1;
    return 1;
  }
  return 0;
}

// ---- the shared end of the three modes ---------------------------------------

void write_archive(struct archive *a, struct tessel *t) {
  try {
    t->copy_buffer.assign(kCopyBufferSize, 0);
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "cannot allocate memory");
  }
  OwnedLinkResolver link_resolver(archive_entry_linkresolver_new());
  t->link_resolver = link_resolver.get();
  if (t->link_resolver == nullptr) cvfe_errc(1, ENOMEM, "cannot create link resolver");
  archive_entry_linkresolver_set_strategy(t->link_resolver, archive_format(a));
  OwnedReader disk_reader(archive_read_disk_new());
  t->disk_reader = disk_reader.get();
  if (t->disk_reader == nullptr) cvfe_errc(1, ENOMEM, "Cannot create read_disk object");
  archive_read_disk_set_standard_lookup(t->disk_reader);
  archive_read_disk_set_xattrs(t->disk_reader, !t->no_xattrs);
  archive_read_disk_set_selinux(t->disk_reader, t->selinux);
  archive_read_disk_set_acls(t->disk_reader, !t->no_acls);
  archive_read_disk_set_fflags(t->disk_reader, !t->no_fflags);
  archive_read_disk_set_sparse(t->disk_reader, t->sparse);
  // Extended attributes, ACLs and flags of plain files are read through the
  // descriptor opened for their data, on the read-ahead workers; -w asks
  // before each file, and its messages stay before the question.
  if (!t->interactive) archive_read_disk_set_metadata_ahead(t->disk_reader, 1);
  // Questions (-w) are asked one file at a time, so nothing is read ahead of
  // the answer.
  if (archive_read_disk_set_threads(t->disk_reader, t->interactive ? 1 : t->threads) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(t->disk_reader));

  LinkCounts counts;
  link_counts = t->warn_links ? &counts : nullptr;
  InodeNumbers numbers;
  inode_numbers = t->sort_order != TREE_ORDER_NONE ? &numbers : nullptr;
  WriteQueue queue;
  write_queue = &queue;

  // The parser leaves -C and -T at their places among the names, each as a
  // marker word followed by its argument.
  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    const char *arg = *t->argv;
    if (arg == tessel_chdir_word || arg == tessel_files_word) {
      --t->argc;
      ++t->argv;
      if (arg == tessel_chdir_word)
        set_chdir(t, *t->argv);
      else
        archive_names_from_file(t, a, *t->argv);
      continue;
    }
    if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/') && t->pending_dir) {
      drain_writes(t, a);  // a directory that cannot be entered ends the run
      do_chdir(t);
    }
    if (arg[0] == '@') {
      drain_writes(t, a);
      if (append_archive_filename(t, a, arg + 1) != 0) break;
    } else {
      write_hierarchy(t, a, arg);
    }
  }

  // The entries the link resolver still holds are opened by their source
  // paths, from the directory the run ends in.
  directory_changed();
  for (;;) {
    struct archive_entry *held = nullptr;
    struct archive_entry *spare = nullptr;
    archive_entry_linkify(t->link_resolver, &held, &spare);
    if (held == nullptr) break;
    PendingWrite job;
    add_output(t, a, job, OwnedEntry(held), nullptr);
    if (spare != nullptr) add_output(t, a, job, OwnedEntry(spare), nullptr);
    queue.pending.push_back(std::move(job));
    pump_writes(t, a);
  }
  drain_writes(t, a);
  write_queue = nullptr;
  if (archive_write_close(a) != ARCHIVE_OK) {
    cvfe_warnc(0, "%s", archive_error_string(a));
    t->exit_status = 1;
  }
  // The end marker and the last, possibly short, record are records
  // written too.
  if (t->checkpoint != 0) checkpoint_reached(t, archive_position_uncompressed(a) + 10239, "Write");
  if (t->warn_links) report_missing_links(counts);
  link_counts = nullptr;
  inode_numbers = nullptr;

  t->copy_buffer.clear();
  t->copy_buffer.shrink_to_fit();
  t->link_resolver = nullptr;
  link_resolver.reset();
  t->disk_reader = nullptr;
  disk_reader.reset();
  if (t->totals)
    std::fprintf(stderr, "Total bytes written: %s\n", tar_i64toa(archive_position_compressed(a)));
}

// --pax-option=delete=PATTERN: handed to the pax writer; any other format
// has no such records, and quietly ignoring the request would leave the user
// believing they were removed.
void set_pax_deletions(struct tessel *t, struct archive *a) {
  if (t->pax_deleted.empty()) return;
  const int format = archive_format(a);
  if (format != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE && format != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED)
    cvfe_errc(1, 0, "--pax-option applies only to the pax formats, not to %s",
              archive_format_name(a));
  for (const std::string &pattern : t->pax_deleted) {
    const std::string option = "pax:delete=" + pattern;
    if (archive_write_set_format_options(a, option.c_str()) != ARCHIVE_OK)
      cvfe_errc(1, 0, "--pax-option=delete=%s: %s", pattern.c_str(), archive_error_string(a));
  }
}

// ---- -r and -u ----------------------------------------------------------------

void test_for_append(struct tessel *t) {
  if (!names_given(t))
    cvfe_errc(1, 0, "no files or directories specified");
  if (t->archive_name == nullptr) cvfe_errc(1, 0, "Cannot append to stdout.");
  struct stat st;
  if (::stat(t->archive_name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    cvfe_errc(1, 0, "Cannot append to %s: not a regular file.", t->archive_name);
}

// Reads the existing archive on t->archive_fd to its end: returns the offset
// where its end marker begins and the format of its last entry. With `dir`,
// every name and modification time is recorded there.
int64_t find_archive_end(struct tessel *t, bool update, archive_dir *dir, int &format) {
  const char *name = t->archive_name;
  OwnedReader in(archive_read_new());
  if (!in) cvfe_errc(1, ENOMEM, "Can't allocate a read handle");
  archive_read_support_compression_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  // A new or empty file is an archive without entries.
  archive_read_support_format_empty(in.get());
  const size_t block = update && t->bytes_per_block != 0 ? static_cast<size_t>(t->bytes_per_block)
                                                         : static_cast<size_t>(kDefaultBlockSize);
  if (archive_read_open_fd(in.get(), t->archive_fd, block) != ARCHIVE_OK) {
    if (update)
      cvfe_errc(1, 0, "Can't open %s: %s", name, archive_error_string(in.get()));
    cvfe_errc(1, archive_errno(in.get()), "Can't read archive %s: %s", name,
              archive_error_string(in.get()));
  }

  format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
  int r;
  for (;;) {
    struct archive_entry *entry = nullptr;
    r = archive_read_next_header(in.get(), &entry);
    if (archive_compression(in.get()) != ARCHIVE_COMPRESSION_NONE) {
      in.reset();
      ::close(t->archive_fd);
      t->archive_fd = -1;
      cvfe_errc(1, 0, "Cannot append to compressed archive.");
    }
    if (r == ARCHIVE_FAILED) {
      // The reader stepped over the damaged entry, so where the archive
      // ends is still known; the entry itself is not recorded.
      cvfe_warnc(0, "%s", archive_error_string(in.get()));
      t->exit_status = 1;
      continue;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    format = archive_format(in.get());
    if (dir != nullptr) {
      try {
        dir->add(text_or_empty(archive_entry_pathname(entry)), archive_entry_mtime(entry),
                 archive_entry_mtime_nsec(entry));
      } catch (const std::bad_alloc &) {
        cvfe_errc(1, ENOMEM, "Can't read archive directory");
      }
    }
  }
  // Anything but a clean end means the end of the archive is unknown:
  // writing at the point of the damage would destroy what follows it.
  if (r != ARCHIVE_EOF)
    cvfe_errc(1, 0, "Cannot append to %s: %s", name, archive_error_string(in.get()));
  return archive_read_header_position(in.get());
}

// --options items that name the selected compressor ("zstd:...") must be
// taken by it: the library passes an item one stage refuses when another
// might take it, so an out-of-range level would otherwise be ignored
// without a word.
void check_compressor_options(struct tessel *t, struct archive *a) {
  if (t->options == nullptr) return;
  const std::string module = std::string(archive_compression_name(a)) + ":";
  std::string_view rest = t->options;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.compare(0, module.size(), module) != 0) continue;
    if (archive_write_set_compressor_options(a, item.c_str()) != ARCHIVE_OK)
      cvfe_errc(1, 0, "Invalid option %s: %s", item.c_str(), archive_error_string(a));
  }
}

void append_mode(struct tessel *t, bool update) {
  test_for_append(t);
  const char *name = t->archive_name;
  const int open_flags = O_RDWR | O_CLOEXEC | (update ? 0 : O_CREAT);
  t->archive_fd = ::open(name, open_flags, 0666);
  if (t->archive_fd < 0) cvfe_errc(1, errno, "Cannot open %s", name);

  std::unique_ptr<archive_dir> dir;
  if (update) {
    try {
      dir = std::make_unique<archive_dir>();
    } catch (const std::bad_alloc &) {
      cvfe_errc(1, ENOMEM, "Can't read archive directory");
    }
  }
  int format = 0;
  const int64_t end = find_archive_end(t, update, dir.get(), format);

  OwnedWriter writer(archive_write_new());
  struct archive *a = writer.get();
  if (a == nullptr) cvfe_errc(1, ENOMEM, "Can't allocate a write handle");
  archive_write_set_compression_none(a);
  archive_write_set_output_thread(a, t->threads != 1);
  if (update) {
    if (format == ARCHIVE_FORMAT_TAR_GNUTAR) format = ARCHIVE_FORMAT_TAR_USTAR;
    if (archive_write_set_format(a, format) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
    const int block = t->bytes_per_block != 0 ? t->bytes_per_block : kDefaultBlockSize;
    archive_write_set_bytes_per_block(a, block);
    if (t->bytes_per_block != 0) archive_write_set_bytes_in_last_block(a, t->bytes_per_block);
  } else if (t->format_name != nullptr) {
    if (archive_write_set_format_by_name(a, t->format_name) != ARCHIVE_OK) {
      std::fprintf(stderr, "Can't use format %s: %s\n", t->format_name, archive_error_string(a));
      usage();
    }
    const int family = format & ARCHIVE_FORMAT_BASE_MASK;
    if (family != (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) && family != ARCHIVE_FORMAT_EMPTY)
      cvfe_errc(1, 0, "Format %s is incompatible with the archive %s.", t->format_name, name);
  } else {
    if (format == ARCHIVE_FORMAT_TAR_GNUTAR) format = ARCHIVE_FORMAT_TAR_USTAR;
    if (format == ARCHIVE_FORMAT_EMPTY) format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
    if (archive_write_set_format(a, format) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
  }

  set_pax_deletions(t, a);
  if (::lseek(t->archive_fd, static_cast<off_t>(end), SEEK_SET) < 0)
    cvfe_errc(1, errno, "Could not seek to archive end");
  if (t->options != nullptr && archive_write_set_options(a, t->options) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  check_compressor_options(t, a);
  if (archive_write_open_fd(a, t->archive_fd) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));

  t->archive_dir = dir.get();
  write_archive(a, t);
  t->archive_dir = nullptr;
  ::close(t->archive_fd);
  t->archive_fd = -1;
}

void set_write_compression(struct tessel *t, struct archive *a) {
  if (t->compress_program != nullptr) {
    // Selection can only fail for want of memory; going on would write the
    // archive uncompressed where a filtered one was asked for.
    if (archive_write_set_compression_program(a, t->compress_program) != ARCHIVE_OK)
      cvfe_errc(1, 0, "%s", archive_error_string(a));
    return;
  }
  cvfe_set_write_compressor(a, tessel_compressor(t->compression), t->threads);
}

}  // namespace

void tar_mode_c(struct tessel *t) {
  if (!names_given(t))
    cvfe_errc(1, 0, "no files or directories specified");
  OwnedWriter writer(archive_write_new());
  struct archive *a = writer.get();
  if (a == nullptr) cvfe_errc(1, ENOMEM, "Can't allocate a write handle");

  int r;
  if (t->format_name != nullptr) {
    r = archive_write_set_format_by_name(a, t->format_name);
  } else {
    r = archive_write_set_format_pax_restricted(a);
    t->format_name = "pax restricted";
  }
  if (r != ARCHIVE_OK) {
    std::fprintf(stderr, "Can't use format %s: %s\n", t->format_name, archive_error_string(a));
    usage();
  }

  if (t->bytes_per_block != 0) {
    archive_write_set_bytes_per_block(a, t->bytes_per_block);
    archive_write_set_bytes_in_last_block(a, t->bytes_per_block);
  } else {
    archive_write_set_bytes_per_block(a, kDefaultBlockSize);
  }
  set_write_compression(t, a);
  set_pax_deletions(t, a);

  if (t->options != nullptr && archive_write_set_options(a, t->options) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  check_compressor_options(t, a);
  if (archive_write_open_file(a, t->archive_name) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  write_archive(a, t);
}

void tar_mode_r(struct tessel *t) { append_mode(t, false); }

void tar_mode_u(struct tessel *t) { append_mode(t, true); }
