// The disk writer's platform layer on Linux: POSIX ACLs through libacl,
// extended attributes through the *xattr calls (never following a link at
// the object), and inode flags through FS_IOC_SETFLAGS. These are steps of
// finish-entry (archive_write_disk_data.cpp), run after the owner and the
// mode, so that chown cannot clear a restored security.capability; the
// flags run last of all, since an immutable or append-only file refuses
// every later change. A directory's flags wait for the fix-ups at close,
// after its contents, mode and times.
//
// A kind of metadata the file system refuses (no support, or no permission
// for the namespace) is reported once per handle and kind, naming the
// attribute (callers name the file, the entry they wrote); later refusals of
// the same kind are silent. The file is
// kept either way.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "disk/write_disk_private.h"

using namespace write_disk;

namespace {

// The kinds that are warned about once each.
enum : unsigned {
  REFUSED_USER = 1U << 0,
  REFUSED_TRUSTED = 1U << 1,
  REFUSED_SECURITY = 1U << 2,
  REFUSED_SYSTEM = 1U << 3,
  REFUSED_OTHER = 1U << 4,
  REFUSED_ACL = 1U << 5,
  REFUSED_FFLAGS = 1U << 6,
};

unsigned namespace_kind(std::string_view name) {
  if (name.starts_with("user.")) return REFUSED_USER;
  if (name.starts_with("trusted.")) return REFUSED_TRUSTED;
  if (name.starts_with("security.")) return REFUSED_SECURITY;
  if (name.starts_with("system.")) return REFUSED_SYSTEM;
  return REFUSED_OTHER;
}

// The file system (or the kernel's policy for a namespace) says no, as
// opposed to a failure of this one call.
bool is_refusal(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES || err == ENOTTY ||
         err == ENOSYS;
}

struct AclFree {
  void operator()(void *p) const { acl_free(p); }
};
using OwnedAcl = std::unique_ptr<void, AclFree>;

// The libacl form of the entry's ACL of one type; null when the entry has
// none of that type, or (errno set) when it cannot be built.
acl_t build_acl(archive_write_disk *a, struct archive_entry *entry, int type) {
  if (archive_entry_acl_count(entry, type) == 0) return nullptr;
  acl_t acl = acl_init(archive_entry_acl_count(entry, type));
  if (acl == nullptr) return nullptr;
  OwnedAcl owner(acl);
  bool has_mask = false, has_named = false;
  archive_entry_acl_reset(entry, type);
  int got_type, permset, tag, id;
  const char *name;
  while (archive_entry_acl_next(entry, type, &got_type, &permset, &tag, &id, &name) ==
         ARCHIVE_OK) {
    acl_tag_t acl_tag;
    switch (tag) {
      case ARCHIVE_ENTRY_ACL_USER_OBJ: acl_tag = ACL_USER_OBJ; break;
      case ARCHIVE_ENTRY_ACL_USER: acl_tag = ACL_USER; break;
      case ARCHIVE_ENTRY_ACL_GROUP_OBJ: acl_tag = ACL_GROUP_OBJ; break;
      case ARCHIVE_ENTRY_ACL_GROUP: acl_tag = ACL_GROUP; break;
      case ARCHIVE_ENTRY_ACL_MASK: acl_tag = ACL_MASK; break;
      case ARCHIVE_ENTRY_ACL_OTHER: acl_tag = ACL_OTHER; break;
      default: continue;
    }
    acl_entry_t item;
    if (acl_create_entry(&acl, &item) != 0) return nullptr;
    owner.release();
    owner.reset(acl);  // acl_create_entry may move the ACL
    if (acl_set_tag_type(item, acl_tag) != 0) return nullptr;
    if (acl_tag == ACL_MASK) has_mask = true;
    if (acl_tag == ACL_USER) {
      // The name, when this system knows it, wins over the stored id.
      uid_t uid = static_cast<uid_t>(id);
      if (a->lookup_uid != nullptr) uid = a->lookup_uid(a->lookup_uid_data, name, uid);
      if (acl_set_qualifier(item, &uid) != 0) return nullptr;
      has_named = true;
    } else if (acl_tag == ACL_GROUP) {
      gid_t gid = static_cast<gid_t>(id);
      if (a->lookup_gid != nullptr) gid = a->lookup_gid(a->lookup_gid_data, name, gid);
      if (acl_set_qualifier(item, &gid) != 0) return nullptr;
      has_named = true;
    }
    acl_permset_t perms;
    if (acl_get_permset(item, &perms) != 0 || acl_clear_perms(perms) != 0) return nullptr;
    if (permset & ARCHIVE_ENTRY_ACL_READ) acl_add_perm(perms, ACL_READ);
    if (permset & ARCHIVE_ENTRY_ACL_WRITE) acl_add_perm(perms, ACL_WRITE);
    if (permset & ARCHIVE_ENTRY_ACL_EXECUTE) acl_add_perm(perms, ACL_EXECUTE);
  }
  // Named entries need a mask; archives from writers that leave it out get
  // the one the system would compute.
  if (has_named && !has_mask && acl_calc_mask(&acl) != 0) return nullptr;
  owner.release();
  return acl;
}

// The permission bits of the ACL's mask entry, or -1 without one.
int mask_bits(struct archive_entry *entry) {
  archive_entry_acl_reset(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
  int type, permset, tag, id, bits = -1;
  const char *name;
  while (archive_entry_acl_next(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type, &permset, &tag, &id,
                                &name) == ARCHIVE_OK)
    if (tag == ARCHIVE_ENTRY_ACL_MASK) bits = permset & 07;
  return bits;
}

}  // namespace

// Sets the step's warning; one left by an earlier step of the same entry
// stays in front of it, so that no refusal goes unreported.
void archive_write_disk::metadata_warning(int err, const std::string &text) {
  std::string message = text + ": " + std::strerror(err);
  const char *earlier = archive.error;
  if (earlier != nullptr && *earlier != '\0') message = std::string(earlier) + "; " + message;
  archive_set_error(&archive, err, "%s", message.c_str());
}

std::string archive_write_disk::object_path() const {
  if (object_dirfd == AT_FDCWD) return working_name();
  // A deep path: the object lies below a directory descriptor. The
  // descriptor's entry in /proc is followed as a directory; the object's own
  // name is not.
  return "/proc/self/fd/" + std::to_string(object_dirfd) + "/" + working_name();
}

int archive_write_disk::set_acls() {
  struct archive_entry *e = entry.get();
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr) return ARCHIVE_OK;
  int ret = ARCHIVE_OK;
  const std::string path = object_path();
  for (int kind : {ARCHIVE_ENTRY_ACL_TYPE_ACCESS, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT}) {
    if (kind == ARCHIVE_ENTRY_ACL_TYPE_DEFAULT && type != AE_IFDIR) continue;
    if (archive_entry_acl_count(e, kind) == 0) continue;
    OwnedAcl acl(build_acl(this, e, kind));
    int r = -1;
    if (acl) {
      const acl_t a = static_cast<acl_t>(acl.get());
      if (kind == ARCHIVE_ENTRY_ACL_TYPE_ACCESS && fd >= 0)
        r = acl_set_fd(fd, a);
      else
        r = acl_set_file(path.c_str(),
                         kind == ARCHIVE_ENTRY_ACL_TYPE_ACCESS ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT,
                         a);
    }
    if (r == 0) continue;
    const int err = errno;
    if (is_refusal(err) && (metadata_refused & REFUSED_ACL)) continue;
    if (is_refusal(err)) metadata_refused |= REFUSED_ACL;
    metadata_warning(err, std::string("Cannot restore the ") +
                              (kind == ARCHIVE_ENTRY_ACL_TYPE_ACCESS ? "access" : "default") +
                              " ACL");
    ret = ARCHIVE_WARN;
  }
  // The mode's group bits of a file with an ACL mask are the mask. A
  // directory's mode is set at close: that chmod must keep the mask.
  const int mask = mask_bits(e);
  if (mask >= 0 && current_fixup != nullptr && (current_fixup->fixup & FIXUP_MODE))
    current_fixup->mode = (current_fixup->mode & ~static_cast<mode_t>(070)) |
                          static_cast<mode_t>(mask << 3);
  return ret;
}

int archive_write_disk::set_xattrs() {
  struct archive_entry *e = entry.get();
  if (archive_entry_xattr_count(e) == 0) return ARCHIVE_OK;
  // Archives of other writers carry the ACLs also as these raw attributes;
  // with the ACL step they are already restored from the entry's ACL.
  const bool acl_step = (todo & TODO_ACLS) != 0;
  const bool skip_access = acl_step && archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0;
  const bool skip_default =
      acl_step && archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0;
  const std::string path = object_path();
  int ret = ARCHIVE_OK;
  archive_entry_xattr_reset(e);
  const char *name;
  const void *value;
  size_t size;
  while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
    if (name == nullptr || *name == '\0') continue;
    const std::string_view n(name);
    if ((skip_access && n == "system.posix_acl_access") ||
        (skip_default && n == "system.posix_acl_default"))
      continue;
    const int r = fd >= 0 ? fsetxattr(fd, name, value, size, 0)
                          : lsetxattr(path.c_str(), name, value, size, 0);
    if (r == 0) continue;
    const int err = errno;
    const unsigned kind = namespace_kind(n);
    if (is_refusal(err) && (metadata_refused & kind)) continue;
    if (is_refusal(err)) metadata_refused |= kind;
    metadata_warning(err, std::string("Cannot restore extended attribute ") + name);
    ret = ARCHIVE_WARN;
  }
  return ret;
}

int __archive_write_disk_apply_fflags(int fd, unsigned long set, unsigned long clear) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno;
  const int wanted = static_cast<int>((static_cast<unsigned long>(static_cast<unsigned>(flags)) |
                                       set) & ~clear);
  if (wanted == flags) return 0;
  if (ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
  return 0;
}

int archive_write_disk::set_fflags() {
  struct archive_entry *e = entry.get();
  unsigned long set = 0, clear = 0;
  archive_entry_fflags(e, &set, &clear);
  if (set == 0 && clear == 0) return ARCHIVE_OK;
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFDIR) {
    // After the directory's contents, mode and times, at close.
    Fixup *fe = fixup_for_current();
    fe->fixup |= FIXUP_FFLAGS;
    fe->fflags_set = set;
    fe->fflags_clear = clear;
    return ARCHIVE_OK;
  }
  // Devices, FIFOs and links are not opened for it: opening has effects.
  if (type != AE_IFREG) return ARCHIVE_OK;
  int target = fd;
  Fd own;
  if (target < 0) {
    own.fd = ::openat(object_dirfd, working_name(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    target = own.fd;
  }
  const int err = target >= 0 ? __archive_write_disk_apply_fflags(target, set, clear) : errno;
  if (err == 0) return ARCHIVE_OK;
  if (is_refusal(err) && (metadata_refused & REFUSED_FFLAGS)) return ARCHIVE_OK;
  if (is_refusal(err)) metadata_refused |= REFUSED_FFLAGS;
  const char *text = archive_entry_fflags_text(e);
  metadata_warning(err, std::string("Cannot restore file flags ") + (text != nullptr ? text : ""));
  return ARCHIVE_WARN;
}
