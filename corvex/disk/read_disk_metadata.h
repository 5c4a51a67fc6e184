// The disk reader's platform layer: what a file carries beyond its status
// record. On Linux: extended attributes, POSIX ACLs, inode flags and holes.
//
// __archive_read_disk_metadata() adds to `entry` what `options` asks for,
// reading the object at `path` (relative to the working directory) whose
// status is `st`. `follow` says whether `st` describes the target of a
// symbolic link at `path` (then the target is read too) or the object
// itself. `fd` is an open descriptor of the object or -1 (its offset is left
// where it was; the attributes and flags are read through it). Objects that cannot
// carry a kind of metadata, and file systems without it, give none; that is
// no error. Returns ARCHIVE_OK, or ARCHIVE_WARN with the message on `a` when
// something present could not be read (the entry keeps what was read).
// Never follows a link the caller did not ask to follow.
#ifndef CORVEX_DISK_READ_DISK_METADATA_H
#define CORVEX_DISK_READ_DISK_METADATA_H

#include <sys/stat.h>

#include <string>
#include <vector>

struct archive;
struct archive_entry;

struct read_disk_metadata_options {
  bool xattrs = true;    // extended attributes but security.selinux
  bool selinux = false;  // security.selinux too (with xattrs)
  bool acls = true;      // access ACL, and a directory's default ACL
  bool fflags = true;    // inode flags a restore can set again
  bool sparse = false;   // holes of regular files become the sparse map
};

int __archive_read_disk_metadata(struct archive *a, const read_disk_metadata_options &options,
                                 struct archive_entry *entry, const char *path, int fd,
                                 const struct stat *st, bool follow);

// Whether a file with status `st` is looked at for holes under `options`.
bool __archive_read_disk_wants_holes(const read_disk_metadata_options &options,
                                     const struct stat *st);

// The same reading split in two, for a caller that reads on another thread.
// __archive_read_disk_metadata_fd() touches only `entry` and `out`: it adds the
// extended attributes and file flags of the regular file open on `fd` (whose
// status is `st`; `path` only names it in messages) and gathers its access
// ACL into `out` without owner or group names, which are looked up through
// the handle. Holes are not looked for (the caller decides that before).
// __archive_read_disk_metadata_finish() then runs on the handle's thread:
// it adds the ACL entries with their names and, when something could not be
// read, sets the message on `a` and returns ARCHIVE_WARN.
struct read_disk_metadata_result {
  struct AclItem {
    int type, permset, tag, id;
  };
  std::vector<AclItem> acl;
  int status = 0;  // ARCHIVE_OK or ARCHIVE_WARN
  int error_number = 0;
  std::string message;
};

void __archive_read_disk_metadata_fd(const read_disk_metadata_options &options,
                                     struct archive_entry *entry, const char *path, int fd,
                                     const struct stat *st, read_disk_metadata_result &out);
int __archive_read_disk_metadata_finish(struct archive *a, struct archive_entry *entry,
                                        const read_disk_metadata_result &result);

#endif
