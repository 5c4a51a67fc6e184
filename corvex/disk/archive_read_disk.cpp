// The disk reader: a handle that turns a file on disk into an entry (stat
// data, owner and group names, symbolic-link target). The callers walk the
// file system themselves and hand each file to it; the handle keeps only the
// symbolic-link policy and the two id-to-name lookups.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "disk/read_disk_metadata.h"
#include "disk/archive_read_disk_private.h"

// Lookups: `lookup(private_data, id)` returns a name that stays valid until
// the next call of the same lookup or its cleanup, or NULL for no name.
// `cleanup(private_data)` releases the private data when the lookup is
// replaced or the handle is finished.
struct archive_read_disk {
  struct archive archive;

  char symlink_mode;    // 'P', 'L' or 'H'; 0 until set
  bool follow_symlinks; // examine paths with stat (true) or lstat (false)

  const char *(*lookup_gname)(void *private_data, gid_t gid);
  void (*cleanup_gname)(void *private_data);
  void *lookup_gname_data;

  const char *(*lookup_uname)(void *private_data, uid_t uid);
  void (*cleanup_uname)(void *private_data);
  void *lookup_uname_data;

  read_disk_metadata_options metadata;  // what is read beyond the status
  bool metadata_ahead = false;          // leave it to the read-ahead where it can be
  // The entry last made whose metadata the read-ahead is to read, with the
  // file it was made from; null when there is none.
  struct archive_entry *pending_entry = nullptr;
  dev_t pending_dev = 0;
  ino_t pending_ino = 0;
  struct read_disk_prefetch *prefetch;  // read-ahead of file data; null until used
};
static_assert(std::is_standard_layout_v<archive_read_disk>,
              "the handle head must sit at the start of the record");

namespace {

// The longest symbolic-link target read in one call; longer targets are read
// with a larger buffer, so a target is never cut short.
constexpr size_t kFirstLinkBuffer = 1024;

archive_read_disk *as_disk(struct archive *a) { return reinterpret_cast<archive_read_disk *>(a); }

const char *trivial_gname(void *, gid_t) { return nullptr; }
const char *trivial_uname(void *, uid_t) { return nullptr; }

int read_disk_close(struct archive *) { return ARCHIVE_OK; }
int read_disk_finish(struct archive *);

constexpr archive_vtable kReadDiskVtable = {
    read_disk_close, read_disk_finish, nullptr, nullptr, nullptr, nullptr,
};

int read_disk_finish(struct archive *a) {
  if (a == nullptr) return ARCHIVE_OK;
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_finish");
  std::unique_ptr<archive_read_disk> owner(as_disk(a));
  __archive_read_disk_prefetch_free(owner->prefetch);
  if (owner->cleanup_gname != nullptr && owner->lookup_gname_data != nullptr)
    owner->cleanup_gname(owner->lookup_gname_data);
  if (owner->cleanup_uname != nullptr && owner->lookup_uname_data != nullptr)
    owner->cleanup_uname(owner->lookup_uname_data);
  __archive_free_error(a);
  a->magic = 0;
  return ARCHIVE_OK;
}

// Reads the whole target of the symbolic link at `path`; false with errno set
// on failure.
bool read_link_target(const char *path, std::vector<char> &target) {
  size_t size = kFirstLinkBuffer;
  for (;;) {
    // One byte more than the target may need, so a full buffer means "longer".
    target.resize(size + 1);
    const ssize_t n = readlink(path, target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) <= size) {
      target.resize(static_cast<size_t>(n));
      target.push_back('\0');
      return true;
    }
    size *= 2;
  }
}

int entry_from_file(archive_read_disk *disk, struct archive_entry *entry, int fd,
                    const struct stat *st) {
  struct archive *a = &disk->archive;
  archive_clear_error(a);
  disk->pending_entry = nullptr;
  const char *path = archive_entry_sourcepath(entry);
  if (path == nullptr) path = archive_entry_pathname(entry);

  struct stat own_stat;
  if (st == nullptr) {
    if (fd < 0) {
      if (path == nullptr) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "Can't lstat an entry without a name");
        return ARCHIVE_FAILED;
      }
      const int r = disk->follow_symlinks ? stat(path, &own_stat) : lstat(path, &own_stat);
      if (r != 0) {
        const int error = errno;
        archive_set_error(a, error, "Can't lstat %s: %s", path, std::strerror(error));
        return ARCHIVE_FAILED;
      }
    } else if (fstat(fd, &own_stat) != 0) {
      archive_set_error(a, errno, "Can't fstat");
      return ARCHIVE_FAILED;
    }
    st = &own_stat;
  }
  archive_entry_copy_stat(entry, st);

  if (const char *name = disk->lookup_uname(disk->lookup_uname_data, st->st_uid))
    archive_entry_copy_uname(entry, name);
  if (const char *name = disk->lookup_gname(disk->lookup_gname_data, st->st_gid))
    archive_entry_copy_gname(entry, name);

  if (disk->metadata_ahead && fd < 0 && path != nullptr && S_ISREG(st->st_mode) &&
      st->st_size > 0 && st->st_nlink == 1 && st->st_ino != 0 &&
      (disk->metadata.xattrs || disk->metadata.acls || disk->metadata.fflags) &&
      !__archive_read_disk_wants_holes(disk->metadata, st)) {
    // Read later through the descriptor opened for the data.
    disk->pending_entry = entry;
    disk->pending_dev = st->st_dev;
    disk->pending_ino = st->st_ino;
    return ARCHIVE_OK;
  }

  if (S_ISLNK(st->st_mode)) {
    std::vector<char> target;
    if (path == nullptr) {
      archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "Couldn't read link data");
      return ARCHIVE_FAILED;
    }
    if (!read_link_target(path, target)) {
      archive_set_error(a, errno, "Couldn't read link data");
      return ARCHIVE_FAILED;
    }
    archive_entry_copy_symlink(entry, target.data());
  }
  return __archive_read_disk_metadata(a, disk->metadata, entry, path, fd, st,
                                      disk->follow_symlinks);
}

int set_metadata(struct archive *a, bool read_disk_metadata_options::*field, int enable,
                 const char *function) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, function);
  as_disk(a)->metadata.*field = enable != 0;
  return ARCHIVE_OK;
}

int set_symlink_mode(struct archive *a, char mode, bool follow, const char *function) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, function);
  archive_read_disk *disk = as_disk(a);
  disk->symlink_mode = mode;
  disk->follow_symlinks = follow;
  return ARCHIVE_OK;
}

}  // namespace

struct read_disk_prefetch *&__archive_read_disk_prefetch_slot(struct archive *a) {
  return as_disk(a)->prefetch;
}

bool __archive_read_disk_follows_symlinks(struct archive *a) { return as_disk(a)->follow_symlinks; }

bool __archive_read_disk_take_pending_metadata(struct archive *a, struct archive_entry *entry,
                                               read_disk_metadata_options *options) {
  archive_read_disk *disk = as_disk(a);
  if (disk->pending_entry == nullptr || disk->pending_entry != entry) return false;
  disk->pending_entry = nullptr;
  // The entry may have been changed since: it is read ahead only while it
  // still names the file it was made from.
  if (archive_entry_dev(entry) != disk->pending_dev ||
      archive_entry_ino64(entry) != static_cast<int64_t>(disk->pending_ino))
    return false;
  *options = disk->metadata;
  return true;
}

extern "C" {

struct archive *archive_read_disk_new(void) {
  std::unique_ptr<archive_read_disk> disk;
  try {
    disk = std::make_unique<archive_read_disk>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  struct archive *a = &disk->archive;
  a->magic = ARCHIVE_READ_DISK_MAGIC;
  a->state = ARCHIVE_STATE_HEADER;
  a->vtable = &kReadDiskVtable;
  archive_string_init(&a->error_string);
  disk->lookup_gname = trivial_gname;
  disk->lookup_uname = trivial_uname;
  return &disk.release()->archive;
}

int archive_read_disk_set_symlink_physical(struct archive *a) {
  return set_symlink_mode(a, 'P', false, "archive_read_disk_set_symlink_physical");
}

int archive_read_disk_set_symlink_logical(struct archive *a) {
  return set_symlink_mode(a, 'L', true, "archive_read_disk_set_symlink_logical");
}

int archive_read_disk_set_symlink_hybrid(struct archive *a) {
  return set_symlink_mode(a, 'H', true, "archive_read_disk_set_symlink_hybrid");
}

int archive_read_disk_set_gname_lookup(struct archive *a, void *private_data,
                                       const char *(*lookup)(void *, gid_t),
                                       void (*cleanup)(void *)) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_set_gname_lookup");
  archive_read_disk *disk = as_disk(a);
  if (disk->cleanup_gname != nullptr && disk->lookup_gname_data != nullptr)
    disk->cleanup_gname(disk->lookup_gname_data);
  disk->lookup_gname = lookup != nullptr ? lookup : trivial_gname;
  disk->cleanup_gname = cleanup;
  disk->lookup_gname_data = private_data;
  return ARCHIVE_OK;
}

int archive_read_disk_set_uname_lookup(struct archive *a, void *private_data,
                                       const char *(*lookup)(void *, uid_t),
                                       void (*cleanup)(void *)) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_set_uname_lookup");
  archive_read_disk *disk = as_disk(a);
  if (disk->cleanup_uname != nullptr && disk->lookup_uname_data != nullptr)
    disk->cleanup_uname(disk->lookup_uname_data);
  disk->lookup_uname = lookup != nullptr ? lookup : trivial_uname;
  disk->cleanup_uname = cleanup;
  disk->lookup_uname_data = private_data;
  return ARCHIVE_OK;
}

const char *archive_read_disk_gname(struct archive *a, gid_t gid) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_gname");
  archive_read_disk *disk = as_disk(a);
  return disk->lookup_gname(disk->lookup_gname_data, gid);
}

const char *archive_read_disk_uname(struct archive *a, uid_t uid) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_uname");
  archive_read_disk *disk = as_disk(a);
  return disk->lookup_uname(disk->lookup_uname_data, uid);
}

int archive_read_disk_set_xattrs(struct archive *a, int enable) {
  return set_metadata(a, &read_disk_metadata_options::xattrs, enable,
                      "archive_read_disk_set_xattrs");
}

int archive_read_disk_set_selinux(struct archive *a, int enable) {
  return set_metadata(a, &read_disk_metadata_options::selinux, enable,
                      "archive_read_disk_set_selinux");
}

int archive_read_disk_set_acls(struct archive *a, int enable) {
  return set_metadata(a, &read_disk_metadata_options::acls, enable, "archive_read_disk_set_acls");
}

int archive_read_disk_set_fflags(struct archive *a, int enable) {
  return set_metadata(a, &read_disk_metadata_options::fflags, enable,
                      "archive_read_disk_set_fflags");
}

int archive_read_disk_set_sparse(struct archive *a, int enable) {
  return set_metadata(a, &read_disk_metadata_options::sparse, enable,
                      "archive_read_disk_set_sparse");
}

int archive_read_disk_set_metadata_ahead(struct archive *a, int enable) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_set_metadata_ahead");
  archive_read_disk *disk = as_disk(a);
  disk->metadata_ahead = enable != 0;
  if (!disk->metadata_ahead) disk->pending_entry = nullptr;
  return ARCHIVE_OK;
}

int archive_read_disk_entry_from_file(struct archive *a, struct archive_entry *entry, int fd,
                                      const struct stat *st) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_entry_from_file");
  try {
    return entry_from_file(as_disk(a), entry, fd, st);
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory reading a link target");
  }
}

}  // extern "C"
