// What a format writer leaves out: holes become data for formats that cannot
// store them, and the loss of extended attributes, ACLs and file flags is
// reported once per archive. The contract is in archive_write_private.h.
#include <string>

#include "archive.h"
#include "archive_entry.h"
#include "write/archive_write_private.h"

int __archive_write_check_metadata(struct archive_write *a, struct archive_entry *entry, int r) {
  if (!(a->format_keeps & ARCHIVE_WRITE_KEEPS_SPARSE)) archive_entry_sparse_clear(entry);
  if (a->metadata_loss_warned) return r;

  const char *kinds[3];
  int count = 0;
  auto note = [&](const char *what) { kinds[count++] = what; };
  if (!(a->format_keeps & ARCHIVE_WRITE_KEEPS_XATTRS) && archive_entry_xattr_count(entry) > 0)
    note("extended attributes");
  if (!(a->format_keeps & ARCHIVE_WRITE_KEEPS_ACLS) &&
      (archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0 ||
       archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0))
    note("ACLs");
  unsigned long set = 0, clear = 0;
  archive_entry_fflags(entry, &set, &clear);
  if (!(a->format_keeps & ARCHIVE_WRITE_KEEPS_FFLAGS) && (set | clear) != 0) note("file flags");
  // A warning of the format's own keeps the handle's message: this one
  // waits for an entry without one.
  if (count == 0 || r != ARCHIVE_OK) return r;
  std::string lost = kinds[0];
  for (int i = 1; i < count; ++i) lost += (i + 1 == count ? " and " : ", ") + std::string(kinds[i]);
  a->metadata_loss_warned = true;
  archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                    "%s format cannot store %s; they are left out of this archive",
                    a->archive.format_name != nullptr ? a->archive.format_name : "This",
                    lost.c_str());
  return ARCHIVE_WARN;
}
