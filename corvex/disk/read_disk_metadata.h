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

#endif
