// The disk reader's platform layer on Linux: extended attributes
// (llistxattr/lgetxattr), POSIX ACLs (libacl), inode flags
// (FS_IOC_GETFLAGS) and holes (SEEK_DATA/SEEK_HOLE). The contract is in
// read_disk_metadata.h.
#include "disk/read_disk_metadata.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace {

constexpr std::string_view kAclAccessName = "system.posix_acl_access";
constexpr std::string_view kAclDefaultName = "system.posix_acl_default";
constexpr std::string_view kSelinuxName = "security.selinux";

// The inode flags a restore can set again; the others (extents, inline data,
// encryption, verity, casefolding, indexed directories) belong to the file
// system and are not archived.
constexpr unsigned long kRestorableFlags =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL |
    FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
    FS_TOPDIR_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL;

// Errors that mean "this file system or object has none of it".
bool means_unsupported(int err) { return err == ENOTSUP || err == ENOSYS || err == ENODATA; }

// Where the attributes are read from: the open descriptor when there is
// one, else the path, following a link there only when asked.
struct Source {
  const char *path;
  int fd;
  bool follow;

  ssize_t list(char *buffer, size_t size) const {
    if (fd >= 0) return flistxattr(fd, buffer, size);
    return follow ? listxattr(path, buffer, size) : llistxattr(path, buffer, size);
  }
  ssize_t get(const char *name, void *buffer, size_t size) const {
    if (fd >= 0) return fgetxattr(fd, name, buffer, size);
    return follow ? getxattr(path, name, buffer, size) : lgetxattr(path, name, buffer, size);
  }
};

// Errors that mean "there is no such object to read": a caller that gave
// the status itself may name a path that is not there.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The attribute names of the object, NUL-separated; false with errno set.
bool list_names(const Source &from, std::vector<char> &names) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = from.list(nullptr, 0);
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    size = from.list(names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  errno = ERANGE;
  return false;
}

// One attribute's value into `value`; false with errno set.
bool read_value(const Source &from, const char *name, std::vector<char> &value) {
  value.resize(value.capacity() < 256 ? 256 : value.capacity());
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = from.get(name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
    size = from.get(name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size) + 1);
  }
  errno = ERANGE;
  return false;
}

struct AclFree {
  void operator()(void *p) const { acl_free(p); }
};

// Records a failure to read something present; the last one is the message.
void note_failure(read_disk_metadata_result &out, int error_number, std::string message) {
  out.status = ARCHIVE_WARN;
  out.error_number = error_number;
  out.message = std::move(message);
}

std::string describe(const char *path, const char *what, const char *name = nullptr) {
  std::string text = path != nullptr ? path : "";
  text += ": ";
  text += what;
  if (name != nullptr) {
    text += ' ';
    text += name;
  }
  return text;
}

// Gathers the entries of one ACL of the object. An access ACL that only
// repeats the mode bits gives nothing. Owner and group names are looked up
// later, on the handle's thread.
void read_acl(const Source &from, acl_type_t kind, read_disk_metadata_result &out) {
  acl_t acl = from.fd >= 0 && kind == ACL_TYPE_ACCESS ? acl_get_fd(from.fd)
                                                       : acl_get_file(from.path, kind);
  if (acl == nullptr) {
    if (means_unsupported(errno) || means_absent(errno)) return;
    note_failure(out, errno, describe(from.path, "Couldn't read ACL"));
    return;
  }
  std::unique_ptr<void, AclFree> owner(acl);
  const int type = kind == ACL_TYPE_ACCESS ? ARCHIVE_ENTRY_ACL_TYPE_ACCESS
                                           : ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
  if (kind == ACL_TYPE_ACCESS && acl_equiv_mode(acl, nullptr) == 0) return;

  acl_entry_t item;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &item) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(item, &tag) != 0 || acl_get_permset(item, &perms) != 0) continue;
    int permset = 0;
    if (acl_get_perm(perms, ACL_READ) == 1) permset |= ARCHIVE_ENTRY_ACL_READ;
    if (acl_get_perm(perms, ACL_WRITE) == 1) permset |= ARCHIVE_ENTRY_ACL_WRITE;
    if (acl_get_perm(perms, ACL_EXECUTE) == 1) permset |= ARCHIVE_ENTRY_ACL_EXECUTE;
    int our_tag = 0;
    int id = -1;
    switch (tag) {
      case ACL_USER_OBJ:
        our_tag = ARCHIVE_ENTRY_ACL_USER_OBJ;
        break;
      case ACL_GROUP_OBJ:
        our_tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
        break;
      case ACL_MASK:
        our_tag = ARCHIVE_ENTRY_ACL_MASK;
        break;
      case ACL_OTHER:
        our_tag = ARCHIVE_ENTRY_ACL_OTHER;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        void *qualifier = acl_get_qualifier(item);
        if (qualifier == nullptr) continue;
        if (tag == ACL_USER) {
          our_tag = ARCHIVE_ENTRY_ACL_USER;
          id = static_cast<int>(*static_cast<uid_t *>(qualifier));
        } else {
          our_tag = ARCHIVE_ENTRY_ACL_GROUP;
          id = static_cast<int>(*static_cast<gid_t *>(qualifier));
        }
        acl_free(qualifier);
        break;
      }
      default:
        continue;
    }
    out.acl.push_back({type, permset, our_tag, id});
  }
}

void read_xattrs_and_acls(const read_disk_metadata_options &options, struct archive_entry *entry,
                          const Source &from, const struct stat *st,
                          read_disk_metadata_result &out) {
  const char *path = from.path;
  std::vector<char> names;
  if (!list_names(from, names)) {
    if (means_unsupported(errno) || means_absent(errno) || errno == EPERM) return;
    note_failure(out, errno, describe(path, "Couldn't list extended attributes"));
    return;
  }
  bool has_access_acl = false, has_default_acl = false;
  std::vector<char> value;
  // Added last to first, so that the entry hands them out in the order the
  // file system lists them.
  std::vector<std::string_view> wanted;
  for (size_t at = 0; at < names.size();) {
    const char *start = names.data() + at;
    const size_t length = strnlen(start, names.size() - at);
    const std::string_view name(start, length);
    at += length + 1;
    if (name.empty()) continue;
    if (name == kAclAccessName) {
      has_access_acl = true;
    } else if (name == kAclDefaultName) {
      has_default_acl = true;
    } else if (options.xattrs && (name != kSelinuxName || options.selinux)) {
      wanted.push_back(name);
    }
  }
  for (size_t i = wanted.size(); i-- > 0;) {
    const std::string name(wanted[i]);
    if (!read_value(from, name.c_str(), value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      note_failure(out, errno, describe(path, "Couldn't read extended attribute", name.c_str()));
      continue;
    }
    archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
  }
  // The ACLs are read only when the list names them: an object without the
  // two attributes has none. Symbolic links carry no ACLs, and acl_get_file
  // would follow one.
  if (options.acls && !S_ISLNK(st->st_mode)) {
    if (has_access_acl) read_acl(from, ACL_TYPE_ACCESS, out);
    if (has_default_acl && S_ISDIR(st->st_mode)) read_acl(from, ACL_TYPE_DEFAULT, out);
  }
}

void read_fflags(struct archive_entry *entry, int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    const unsigned long bits = static_cast<unsigned int>(flags) & kRestorableFlags;
    if (bits != 0) archive_entry_set_fflags(entry, bits, 0);
  }
}

// The data runs of a regular file with holes. A file system without
// SEEK_DATA, or a file whose one run covers it all, gives no map.
void read_sparse_map(struct archive_entry *entry, int fd, int64_t size) {
  // The caller's descriptor is read from where it stood.
  struct OffsetKeeper {
    int fd;
    off_t at;
    ~OffsetKeeper() {
      if (at >= 0) (void)lseek(fd, at, SEEK_SET);
    }
  } keeper{fd, lseek(fd, 0, SEEK_CUR)};
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t at = 0; at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return;  // no answer: the file is read whole
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return;
    if (hole > size) hole = size;
    if (hole <= data) break;
    runs.emplace_back(data, hole - data);
    at = hole;
  }
  if (runs.size() == 1 && runs[0].first == 0 && runs[0].second == size) return;
  archive_entry_sparse_clear(entry);
  for (const auto &[offset, length] : runs) archive_entry_sparse_add_entry(entry, offset, length);
  // A file that ends in a hole gets an empty run at its end, as archives
  // of sparse files mark it; a file that is all hole is that run alone.
  if (runs.empty() || runs.back().first + runs.back().second < size)
    archive_entry_sparse_add_entry(entry, size, 0);
}

}  // namespace

bool __archive_read_disk_wants_holes(const read_disk_metadata_options &options,
                                     const struct stat *st) {
  // A regular file is worth opening for holes only when it occupies fewer
  // blocks than its size needs.
  return options.sparse && S_ISREG(st->st_mode) && st->st_size > 0 &&
         static_cast<int64_t>(st->st_blocks) * 512 < st->st_size;
}

int __archive_read_disk_metadata_finish(struct archive *a, struct archive_entry *entry,
                                        const read_disk_metadata_result &result) {
  for (const auto &item : result.acl) {
    const char *name = nullptr;
    if (item.tag == ARCHIVE_ENTRY_ACL_USER)
      name = archive_read_disk_uname(a, static_cast<uid_t>(item.id));
    else if (item.tag == ARCHIVE_ENTRY_ACL_GROUP)
      name = archive_read_disk_gname(a, static_cast<gid_t>(item.id));
    archive_entry_acl_add_entry(entry, item.type, item.permset, item.tag, item.id, name);
  }
  if (result.status == ARCHIVE_OK) return ARCHIVE_OK;
  if (result.message.empty())
    archive_set_error(a, result.error_number, "Can't allocate memory for the file's metadata");
  else
    archive_set_error(a, result.error_number, "%s", result.message.c_str());
  return ARCHIVE_WARN;
}

void __archive_read_disk_metadata_fd(const read_disk_metadata_options &options,
                                     struct archive_entry *entry, const char *path, int fd,
                                     const struct stat *st, read_disk_metadata_result &out) {
  if (options.xattrs || options.acls)
    read_xattrs_and_acls(options, entry, Source{path, fd, false}, st, out);
  if (options.fflags && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) read_fflags(entry, fd);
}

int __archive_read_disk_metadata(struct archive *a, const read_disk_metadata_options &options,
                                 struct archive_entry *entry, const char *path, int fd,
                                 const struct stat *st, bool follow) {
  if (path == nullptr) return ARCHIVE_OK;
  read_disk_metadata_result result;
  if (options.xattrs || options.acls)
    read_xattrs_and_acls(options, entry, Source{path, fd, follow}, st, result);

  const bool regular = S_ISREG(st->st_mode), directory = S_ISDIR(st->st_mode);
  // Only regular files and directories are opened: opening a device or a
  // FIFO can have effects of its own.
  const bool look_for_holes = __archive_read_disk_wants_holes(options, st);
  if ((options.fflags && (regular || directory)) || look_for_holes) {
    int own_fd = -1;
    if (fd < 0) {
      own_fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                (follow ? 0 : O_NOFOLLOW));
      fd = own_fd;
    }
    if (fd >= 0) {
      if (options.fflags && (regular || directory)) read_fflags(entry, fd);
      if (look_for_holes) read_sparse_map(entry, fd, st->st_size);
    }
    if (own_fd >= 0) ::close(own_fd);
  }
  return __archive_read_disk_metadata_finish(a, entry, result);
}
