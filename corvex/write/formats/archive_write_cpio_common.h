// What the odc and newc cpio writers share: reading an entry for its header,
// the entry's data and what follows it, and the trailer entry.
//
// Each writer keeps a CpioEntryData in its own state; these functions are
// called from that writer's callbacks with it. Statuses are the format-writer
// ones (archive_write_private.h).
#ifndef CORVEX_WRITE_FORMATS_ARCHIVE_WRITE_CPIO_COMMON_H
#define CORVEX_WRITE_FORMATS_ARCHIVE_WRITE_CPIO_COMMON_H

#include <cstddef>
#include <cstdint>

#include "archive_entry.h"
#include "write/archive_write_private.h"

// What the current entry still owes the archive after its header.
struct CpioEntryData {
  uint64_t remaining = 0;  // declared data bytes not yet written
  unsigned padding = 0;    // zeros after the data (newc aligns to 4; odc has none)
};

// The parts of an entry that both headers take the same way. The pointers
// borrow from the entry and live as long as it is unchanged.
struct CpioEntryFields {
  mode_t type = 0;
  const char *path = "";         // "" when the entry has no name
  size_t namesize = 0;           // the name is stored with its NUL
  const char *symlink = nullptr;  // target of a symbolic link, or null
  size_t link_length = 0;         // the target is stored as the data
  int64_t filesize = 0;           // the header's size: link_length for a link
};

// Fills `fields` from `entry`, first setting the size of anything but a
// regular file to 0. A size above `max_filesize` is refused (ARCHIVE_FAILED,
// ERANGE "File is too large for this cpio format"): the field would be
// clamped while all the data still followed, putting every later header out
// of step. ARCHIVE_OK otherwise.
int __archive_write_cpio_entry_fields(struct archive_write *, struct archive_entry *entry,
                                      int64_t max_filesize, CpioEntryFields *fields);

// format_write_data: writes at most what the entry still declares; the bytes
// consumed, or the negative status of the output.
ssize_t __archive_write_cpio_data(struct archive_write *, CpioEntryData &entry,
                                  const void *buffer, size_t size);

// format_finish_entry: zeros for the declared data that was not written, then
// the padding.
int __archive_write_cpio_finish_entry(struct archive_write *, CpioEntryData &entry);

// format_finish: the "TRAILER!!!" entry, written by the writer's own
// `write_header`; nothing when the archive was never opened.
int __archive_write_cpio_trailer(struct archive_write *,
                                 int (*write_header)(struct archive_write *,
                                                     struct archive_entry *));

#endif
