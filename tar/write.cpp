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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "line_reader.h"
#include "matching.h"
#include "tessel.h"
#include "tree.h"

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

const char *compression_text(char code) {
  static char letter[3] = {'-', 0, 0};
  if (code == OPTION_LZMA) return "--lzma";
  letter[1] = code;
  return letter;
}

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

// ---- source paths ------------------------------------------------------------

// Opens `path` for reading, also when it is longer than the system accepts in
// one call: then it is opened one directory at a time.
int open_source(const char *path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;

  std::string_view rest(path);
  int dir = ::open(rest.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (dir >= 0) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      fd = ::openat(dir, component.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      const int saved = errno;
      ::close(dir);
      errno = saved;
      return fd;
    }
    rest.remove_prefix(slash);
    const int next = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  return -1;
}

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

// Copies the open file's data into the entry just started: 0 when done
// (also after a short run whose rest the format writer fills), -1 when the
// archive can take no more.
int write_file_data(struct tessel *t, struct archive *a, struct archive_entry *entry, int fd) {
  char *buffer = t->copy_buffer.data();
  int64_t done = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer, kCopyBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The entry is already declared with its full size; the writer pads
      // what is missing, so the run must not end as a success.
      cvfe_warnc(errno, "%s: Read error", text_or_empty(archive_entry_pathname(entry)));
      t->exit_status = 1;
      return 0;
    }
    if (got == 0) return 0;
    if (need_report()) report_write(t, a, entry, done);
    const ssize_t taken = archive_write_data(a, buffer, static_cast<size_t>(got));
    if (taken < 0) {
      cvfe_warnc(0, "%s", archive_error_string(a));
      return -1;
    }
    if (taken < got) {
      cvfe_warnc(0, "%s: Truncated write; file may have grown while being archived.",
                 text_or_empty(archive_entry_pathname(entry)));
      return 0;
    }
    done += got;
    // A short read of a regular file is its end. Once the declared size is
    // complete that saves the read that would only return 0 (one system call
    // per small file); short of the size, reading goes on to find out.
    if (static_cast<size_t>(got) < kCopyBufferSize && done == archive_entry_size(entry)) return 0;
  }
}

// Prints the header error: on the verbose line, or as a warning of its own.
void report_header_error(struct tessel *t, struct archive *a, struct archive_entry *entry) {
  if (t->verbose)
    std::fprintf(stderr, ": %s", archive_error_string(a));
  else
    cvfe_warnc(0, "%s: %s", text_or_empty(archive_entry_pathname(entry)), archive_error_string(a));
}

// Writes one entry and its data. `access_path` opens the data of the entry
// the walker stands on; null means the entry was held back and is opened by
// its source path.
void write_entry_backend(struct tessel *t, struct archive *a, struct archive_entry *entry,
                         const char *access_path) {
  int fd = -1;
  if (archive_entry_size(entry) > 0) {
    const char *path = access_path != nullptr ? access_path : archive_entry_sourcepath(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);
    fd = path != nullptr ? open_source(path) : -1;
    if (fd < 0) {
      if (t->verbose)
        std::fprintf(stderr, ": %s", std::strerror(errno));
      else
        cvfe_warnc(errno, "%s: could not open file", text_or_empty(archive_entry_pathname(entry)));
      // The file is left out of the archive: the run must say so.
      t->exit_status = 1;
      return;
    }
  }

  const int r = archive_write_header(a, entry);
  if (r != ARCHIVE_OK) report_header_error(t, a, entry);
  if (r == ARCHIVE_FATAL) cvfe_exit(1);
  // An entry the writer refused (a name the format cannot hold, the archive
  // itself) is missing from the archive.
  if (r < ARCHIVE_WARN) t->exit_status = 1;
  if (r >= ARCHIVE_WARN) {
    count_link(entry);
    if (fd >= 0 && write_file_data(t, a, entry, fd) != 0) cvfe_exit(1);
  }
  if (fd >= 0) ::close(fd);
}

// Writes what the link resolver hands out for `entry` (now owned by the
// resolver call). The entry itself is opened through `access_path`.
void linkify_and_write(struct tessel *t, struct archive *a, OwnedEntry entry,
                       const char *access_path) {
  struct archive_entry *mine = entry.release();
  struct archive_entry *out = mine;
  struct archive_entry *spare = nullptr;
  archive_entry_linkify(t->link_resolver, &out, &spare);
  OwnedEntry first(out);
  OwnedEntry second(spare);
  if (first) write_entry_backend(t, a, first.get(), first.get() == mine ? access_path : nullptr);
  if (second)
    write_entry_backend(t, a, second.get(), second.get() == mine ? access_path : nullptr);
}

// ---- walking trees -----------------------------------------------------------

void write_hierarchy(struct tessel *t, struct archive *a, const char *root) {
  struct tree *tree = tree_open(root);
  if (tree == nullptr) {
    cvfe_warnc(errno, "%s: Cannot open", root);
    t->exit_status = 1;
    return;
  }
  char policy = t->symlink_mode;
  const std::string base = walk_base(root);

  for (int kind; (kind = tree_next(tree)) != 0;) {
    const char *name = tree_current_path(tree);
    if (kind == TREE_ERROR_FATAL)
      cvfe_errc(1, tree_errno(tree), "%s: Unable to continue traversing directory tree", name);
    if (kind == TREE_ERROR_DIR) {
      cvfe_warnc(tree_errno(tree), "%s: Couldn't visit directory", name);
      t->exit_status = 1;
      continue;
    }
    if (kind != TREE_REGULAR) continue;
    if (cvfe_excluded(t->matching, name)) continue;

    struct tree_policy_result rule;
    if (tree_apply_symlink_policy(tree, &policy, &rule) != 0) {
      cvfe_warnc(errno, "%s: Cannot stat", name);
      t->exit_status = 1;
      continue;
    }
    bool descend = rule.descend != 0 && !t->no_subdirs;
    if (descend && t->one_file_system && tree_current_is_other_device(tree)) descend = false;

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
    if (r != ARCHIVE_OK)
      cvfe_warnc(archive_errno(t->disk_reader), "%s", archive_error_string(t->disk_reader));
    if (r < ARCHIVE_WARN) {
      t->exit_status = 1;  // the object is left out of the archive
      continue;
    }

    if (t->interactive && !yes("add '%s'", name)) continue;
    // Descent is decided before the name is edited: a directory that the
    // edit drops still has its members visited.
    if (descend) tree_descend(tree);
    if (edit_pathname(t, entry.get()) != 0) continue;
    // -u compares under the name as stored too, so that edited names (a
    // leading '/' removed, -s rules) find their archived copies.
    if (t->archive_dir != nullptr) {
      const char *stored = text_or_empty(archive_entry_pathname(entry.get()));
      if (std::strcmp(stored, name) != 0 && !newer_than_archived(t->archive_dir, stored, rule.st))
        continue;
    }

    if (t->verbose) safe_fprintf(stderr, "a %s", text_or_empty(archive_entry_pathname(entry.get())));
    if (!S_ISREG(rule.st->st_mode)) archive_entry_set_size(entry.get(), 0);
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
    if (t->verbose) std::fprintf(stderr, "\n");
  }
  tree_close(tree);
}

void archive_names_from_file(struct tessel *t, struct archive *a) {
  struct cvfe_line_reader *lines = cvfe_line_reader(t->names_file, t->null_separated);
  for (const char *line; (line = cvfe_line_reader_next(lines)) != nullptr;) {
    if (t->next_line_is_dir) {
      set_chdir(t, line);
      t->next_line_is_dir = 0;
    } else if (!t->null_separated && std::strcmp(line, "-C") == 0) {
      t->next_line_is_dir = 1;
    } else {
      if (line[0] != '/') do_chdir(t);
      write_hierarchy(t, a, line);
    }
  }
  cvfe_line_reader_free(lines);
  if (t->next_line_is_dir)
    cvfe_errc(1, 0, "Unexpected end of filename list; directory expected after -C");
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

  LinkCounts counts;
  link_counts = t->warn_links ? &counts : nullptr;

  if (t->names_file != nullptr) archive_names_from_file(t, a);

  bool dropped = false;  // a -C without a directory: nothing more is written
  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    const char *arg = *t->argv;
    if (std::strncmp(arg, "-C", 2) == 0) {
      const char *dir = arg + 2;
      if (*dir == '\0') {
        --t->argc;
        ++t->argv;
        if (t->argc <= 0 || *t->argv == nullptr) {
          cvfe_warnc(0, "%s", "Missing argument for -C");
          t->exit_status = 1;
          dropped = true;
          break;
        }
        dir = *t->argv;
      }
      set_chdir(t, dir);
      continue;
    }
    if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/')) do_chdir(t);
    if (arg[0] == '@') {
      if (append_archive_filename(t, a, arg + 1) != 0) break;
    } else {
      write_hierarchy(t, a, arg);
    }
  }

  if (!dropped) {
    for (;;) {
      struct archive_entry *held = nullptr;
      struct archive_entry *spare = nullptr;
      archive_entry_linkify(t->link_resolver, &held, &spare);
      if (held == nullptr) break;
      OwnedEntry owned(held);
      OwnedEntry owned_spare(spare);
      write_entry_backend(t, a, held, nullptr);
      if (spare != nullptr) write_entry_backend(t, a, spare, nullptr);
    }
    if (archive_write_close(a) != ARCHIVE_OK) {
      cvfe_warnc(0, "%s", archive_error_string(a));
      t->exit_status = 1;
    }
    if (t->warn_links) report_missing_links(counts);
  }
  link_counts = nullptr;

  t->copy_buffer.clear();
  t->copy_buffer.shrink_to_fit();
  t->link_resolver = nullptr;
  link_resolver.reset();
  t->disk_reader = nullptr;
  disk_reader.reset();
  if (t->totals)
    std::fprintf(stderr, "Total bytes written: %s\n", tar_i64toa(archive_position_compressed(a)));
}

// ---- -r and -u ----------------------------------------------------------------

void test_for_append(struct tessel *t) {
  if (t->argc <= 0 && t->names_file == nullptr)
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

  if (::lseek(t->archive_fd, static_cast<off_t>(end), SEEK_SET) < 0)
    cvfe_errc(1, errno, "Could not seek to archive end");
  if (t->options != nullptr && archive_write_set_options(a, t->options) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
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
  int r;
  switch (t->compression) {
    case 0:
      r = archive_write_set_compression_none(a);
      break;
    case OPTION_LZMA:
      r = archive_write_set_compression_lzma(a);
      break;
    case 'J':
      r = archive_write_set_compression_xz(a);
      break;
    case 'Z':
      r = archive_write_set_compression_compress(a);
      break;
    case 'j':
    case 'y':
      r = archive_write_set_compression_bzip2(a);
      break;
    case 'z':
      r = archive_write_set_compression_gzip(a);
      break;
    default:
      cvfe_errc(1, 0, "Unrecognized compression option %s", compression_text(t->compression));
  }
  if (r != ARCHIVE_OK)
    cvfe_errc(1, 0, "Unsupported compression option %s", compression_text(t->compression));
}

}  // namespace

void tar_mode_c(struct tessel *t) {
  if (t->argc <= 0 && t->names_file == nullptr)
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

  if (t->options != nullptr && archive_write_set_options(a, t->options) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  if (archive_write_open_file(a, t->archive_name) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
  write_archive(a, t);
}

void tar_mode_r(struct tessel *t) { append_mode(t, false); }

void tar_mode_u(struct tessel *t) { append_mode(t, true); }
