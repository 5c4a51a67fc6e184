// Private to the disk writer: the handle record shared by its source units,
// archive_write_disk.cpp (the handle, paths and object creation),
// archive_write_disk_symlinks.cpp (the symlink guard and its checked
// directory), archive_write_disk_data.cpp (file data and metadata),
// archive_write_disk_fixup.cpp (the fix-ups at close) and
// archive_write_disk_workers.cpp (the worker threads).
//
// Ownership: the handle owns its entry clone (filled anew by each header
// call, which reuses its buffers; meaningful until the end of that entry;
// freed at finish), the open descriptor (closed at finish-entry or by the
// worker it is handed to), the descriptor on the last checked directory, the
// fix-up records (until close), the workers (until finish) and the lookups'
// private data (released at finish through the clean-up functions it was
// given).
#ifndef CORVEX_DISK_WRITE_DISK_PRIVATE_H
#define CORVEX_DISK_WRITE_DISK_PRIVATE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"

namespace write_disk {

// Steps still to carry out for the current entry (pending set) or to be
// carried out at close through the fix-up list (deferred set).
enum : unsigned {
  TODO_OWNER = 1U << 0,
  TODO_MODE_BASE = 1U << 1,
  TODO_MODE_FORCE = 1U << 2,
  TODO_SUID = 1U << 3,
  TODO_SUID_CHECK = 1U << 4,
  TODO_SGID = 1U << 5,
  TODO_SGID_CHECK = 1U << 6,
  TODO_TIMES = 1U << 7,
  TODO_ACLS = 1U << 8,
  TODO_XATTR = 1U << 9,
  TODO_FFLAGS = 1U << 10,
};
constexpr unsigned TODO_MODE = TODO_MODE_BASE | TODO_SUID | TODO_SGID;

// Pending fix-ups of a record.
enum : unsigned { FIXUP_MODE = 1U, FIXUP_TIMES = 2U, FIXUP_FFLAGS = 4U };

// A directory whose mode or times are set at close. `dev`/`ino` identify the
// directory this handle made or examined; at close the record applies only if
// the path still leads, without a symbolic link, to that same directory.
// `name` is canonical (canonical_fixup_name), relative to the directory the
// extraction started in unless it begins with "/".
struct Fixup {
  mode_t mode = 0;
  int64_t atime = 0;
  long atime_nanos = 0;
  int64_t mtime = 0;
  long mtime_nanos = 0;
  unsigned fixup = 0;
  unsigned long fflags_set = 0;  // FIXUP_FFLAGS: applied after mode and times
  unsigned long fflags_clear = 0;
  std::string name;
  bool identified = false;
  bool follow_parents = false;  // made without the symlink guard
  dev_t dev = 0;
  ino_t ino = 0;
};

// A set of (device, inode) pairs: open addressing in one flat table of 16
// bytes a slot, so that adding the identity of every file an extraction
// makes stays cheap in time and memory. Inode 0 names no file and marks a
// free slot. Adding may throw std::bad_alloc (the header door reports it).
class InodeSet {
 public:
  void insert(dev_t dev, ino_t ino) {
    if (ino == 0) return;
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    if (place(slots_, Slot{dev, ino})) ++count_;
  }
  bool contains(dev_t dev, ino_t ino) const {
    if (slots_.empty() || ino == 0) return false;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(dev, ino) & mask;; i = (i + 1) & mask) {
      const Slot &s = slots_[i];
      if (s.ino == 0) return false;
      if (s.dev == dev && s.ino == ino) return true;
    }
  }

 private:
  struct Slot {
    dev_t dev = 0;
    ino_t ino = 0;  // 0: free
  };
  static size_t hash(dev_t dev, ino_t ino) {
    uint64_t v = (static_cast<uint64_t>(ino) ^ static_cast<uint64_t>(dev) << 32) *
                 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(v ^ v >> 32);
  }
  // Puts `slot` into `table` (a power of two in size, never full); false
  // when it was there already.
  static bool place(std::vector<Slot> &table, const Slot &slot) {
    size_t mask = table.size() - 1;
    for (size_t i = hash(slot.dev, slot.ino) & mask;; i = (i + 1) & mask) {
      Slot &s = table[i];
      if (s.ino == 0) {
        s = slot;
        return true;
      }
      if (s.dev == slot.dev && s.ino == slot.ino) return false;
    }
  }
  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? 256 : slots_.size() * 2);
    for (const Slot &s : slots_)
      if (s.ino != 0) place(bigger, s);
    slots_.swap(bigger);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

constexpr size_t kDeepPathLimit = 1024;  // longer paths are made in steps
// The symlink check examines prefixes relative to a directory descriptor
// once they grow longer than this.
constexpr size_t kCheckStep = 2048;

inline bool is_dot_dot_element(std::string_view s, size_t at) {
  return s.compare(at, 2, "..") == 0 && (at + 2 == s.size() || s[at + 2] == '/');
}

// True when `prefix` names `path` itself or a directory above it, element by
// element ("a/b" is a prefix of "a/b/c", not of "a/bc").
inline bool is_component_prefix(std::string_view prefix, std::string_view path) {
  if (prefix.empty() || prefix.size() > path.size()) return false;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return prefix.size() == path.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

// A path as a fix-up record keeps it: no empty or "." elements, no trailing
// "/"; "" names the starting directory.
std::string canonical_fixup_name(std::string_view path);

class Workers;  // write_disk_workers.h
struct SharedDir;
struct WorkersDeleter {
  void operator()(Workers *) const;
};

struct EntryDeleter {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};

// Owns a descriptor; closes it on destruction.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace write_disk

struct archive_write_disk {
  struct archive archive;

  // The process umask, read at the first header after the handle was made
  // or closed (see archive_write_disk_set_options). Objects are made under it
  // (made_mode tells what a creation mode becomes), except when it takes
  // bits from the owner: then the header call holds the umask at 0.
  mode_t user_umask = 0;
  bool umask_known = false;
  bool umask_held = false;  // the process umask is 0 until the header call ends
  mode_t made_mode(mode_t m) const { return umask_held ? m : (m & ~user_umask); }
  // The regular file just made is not yet in created_files: finish_entry (or
  // the worker that finishes it) records it.
  bool record_created = false;
  // Only directories that need a change at close have a record; a deque keeps
  // `current_fixup` valid while records are added.
  std::deque<write_disk::Fixup> fixups;  // in creation order, oldest first
  write_disk::Fixup *current_fixup = nullptr;
  uid_t user_uid = 0;
  dev_t skip_file_dev = 0;
  int64_t skip_file_ino = 0;
  time_t start_time = 0;

  gid_t (*lookup_gid)(void *, const char *, gid_t) = nullptr;
  void (*cleanup_gid)(void *) = nullptr;
  void *lookup_gid_data = nullptr;
  uid_t (*lookup_uid)(void *, const char *, uid_t) = nullptr;
  void (*cleanup_uid)(void *) = nullptr;
  void *lookup_uid_data = nullptr;

  // The directory part of the last path that passed the symlink check: every
  // element of it was a real directory (or absent, and then made as one).
  std::string safe_path_memo;
  // A path descriptor on the directory safe_path_memo names, taken when the
  // check reached it, or -1. Later entries below it are checked and made
  // from it instead of from the top, so a deep tree costs each entry a few
  // short look-ups rather than a walk of its whole path.
  int safe_path_fd = -1;
  void set_safe_path(std::string_view parent, int fd);
  void clear_safe_path_fd();
  // Set by the symlink check when it left the entry's last element to the
  // object step: the object is then made first, and the last element is
  // examined only if something already stands there (see check_last_element).
  bool last_element_unchecked = false;

  struct stat st {};
  bool stat_valid = false;

  std::unique_ptr<struct archive_entry, write_disk::EntryDeleter> entry;

  std::string name_buf;     // the cleaned path
  size_t working_off = 0;   // the working name starts here (moved by deep paths)

  unsigned todo = 0;
  unsigned deferred = 0;
  int flags = 0;
  int fd = -1;
  int64_t offset = 0;
  int64_t fd_offset = 0;
  int64_t filesize = -1;
  int restore_pwd = -1;
  // Directory the working name is relative to once a deep path has been made
  // (the working directory is restored before the header call returns);
  // AT_FDCWD otherwise.
  int object_dirfd = AT_FDCWD;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  // Regular files this handle created. A hard link carrying data may rewrite
  // only one of these, never a file that was there before the extraction.
  write_disk::InodeSet created_files;
  // Set when a hard-link entry's data was refused; reported by the header call.
  std::string link_data_refusal;

  // object_dirfd is safe_path_fd, lent for this entry (not closed with it).
  bool object_dir_lent = false;

  const char *working_name() const { return name_buf.c_str() + working_off; }
  // The name messages give: the whole cleaned path unless a deep path moved
  // the working directory.
  const char *shown_name() const { return object_dir_lent ? name_buf.c_str() : working_name(); }

  // The operations behind the handle's table. Each returns a status of the
  // archive family and leaves a message on the handle for anything other
  // than ARCHIVE_OK; write_data_block returns the bytes taken or a negative
  // status. The helpers below them return a status too, except
  // create_filesystem_object, which returns 0 or a system error number.

  // Worker threads that finish regular files (archive_write_disk_workers.cpp);
  // 1: none, every step on the caller's thread.
  int threads = 1;
  std::unique_ptr<write_disk::Workers, write_disk::WorkersDeleter> workers;
  bool may_hand_over() const;
  bool hand_over();
  // Creation by a worker (may_defer_create): the file is not made by the
  // header call; its data wait in the stage.
  bool create_deferred = false;
  bool no_defer = false;  // extracting returned jobs: everything here
  uint64_t entry_sequence = 0;
  std::shared_ptr<write_disk::SharedDir> shared_dir;  // shares safe_path_fd's directory
  int shared_dir_for = -1;
  size_t shared_dirs_made = 0;
  std::unordered_set<std::string> in_hand_names;  // deferred since the last wait
  std::vector<std::string> late_errors;            // from extract_returned
  bool may_defer_create();
  bool workers_returned();
  ssize_t materialize();
  void extract_returned();
  void wait_for_workers();
  bool workers_busy();
  int report_worker_errors();

  // Small pieces of data wait here (see write_data_block).
  static constexpr size_t kChunk = size_t{1} << 20;
  std::vector<char> stage;
  size_t stage_len = 0;
  int64_t stage_offset = 0;
  ssize_t flush_stage();
  ssize_t write_out(const char *buff, size_t size, bool count);

  int header(struct archive_entry *);
  int finish_entry();
  int close();
  ssize_t write_data_block(const char *buff, size_t size);

  int cleanup_pathname();
  int check_symlinks();
  bool may_defer_last_element(size_t last_start) const;
  int check_last_element(struct stat *found, bool *have_found);
  int check_hardlink_target(const char *target);
  void forget_checked(std::string_view path);
  void remember_checked(size_t parent_len, int dir, size_t dir_len, write_disk::Fd &held);
  void edit_deep_directories();
  int restore_entry();
  int create_filesystem_object();
  int create_parent_dir(std::string path);
  int create_dir(std::string &path);
  int lazy_stat();
  write_disk::Fixup *new_fixup(std::string_view path);
  void apply_fixups();
  write_disk::Fixup *fixup_for_current();
  void identify(write_disk::Fixup *, int dirfd, const char *path);

  int set_ownership();
  int set_mode(mode_t);
  int set_times();
  // archive_write_disk_metadata.cpp: the platform's ACLs, extended
  // attributes and inode flags.
  int set_acls();
  int set_xattrs();
  int set_fflags();
  std::string object_path() const;
  void metadata_warning(int err, const std::string &text);
  unsigned metadata_refused = 0;  // kinds already warned about (one warning each)
  void close_object_dir();
};

// Sets the inode flags of the open object `fd`: `set` added, `clear` removed.
// 0, or the system error number.
int __archive_write_disk_apply_fflags(int fd, unsigned long set, unsigned long clear);

inline struct archive_write_disk *as_disk(struct archive *a) {
  return reinterpret_cast<struct archive_write_disk *>(a);
}

#endif
