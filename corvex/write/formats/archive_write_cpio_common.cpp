// Shared steps of the odc and newc cpio writers (see archive_write_cpio_common.h).
#include "write/formats/archive_write_cpio_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive.h"
#include "core/archive_private.h"

// The size is reset before it is read, so a directory or device that arrives with a size yields
// filesize 0. A symbolic link yields the length of its target while the entry's own size becomes
// 0; the writers later take that 0 as the amount of data still to come.
int __archive_write_cpio_entry_fields(struct archive_write *a, struct archive_entry *entry,
                                      int64_t max_filesize, CpioEntryFields *fields) {
  fields->type = archive_entry_filetype(entry);
  fields->symlink = archive_entry_symlink(entry);
  fields->link_length = fields->symlink != nullptr ? std::strlen(fields->symlink) : 0;

  if (fields->type != AE_IFREG) archive_entry_set_size(entry, 0);
  fields->filesize = fields->link_length > 0 ? static_cast<int64_t>(fields->link_length)
                                             : archive_entry_size(entry);
  if (fields->filesize > max_filesize) {
    archive_set_error(&a->archive, ERANGE, "File is too large for this cpio format");
    return ARCHIVE_FAILED;
  }

  const char *path = archive_entry_pathname(entry);
  fields->path = path != nullptr ? path : "";
  // An empty path still has namesize 1, for the NUL.
  fields->namesize = std::strlen(fields->path) + 1;
  return ARCHIVE_OK;
}

ssize_t __archive_write_cpio_data(struct archive_write *a, CpioEntryData &entry,
                                  const void *buffer, size_t size) {
  // Surplus bytes are cut off, not refused: with 4 bytes remaining, a call with 10 writes 4 and
  // returns 4.
  size = static_cast<size_t>(std::min<uint64_t>(size, entry.remaining));
  int r = __archive_write_output(a, buffer, size);
  entry.remaining -= size;
  if (r != ARCHIVE_OK) return r;
  return static_cast<ssize_t>(size);
}

int __archive_write_cpio_finish_entry(struct archive_write *a, CpioEntryData &entry) {
  // A newc entry of 10 bytes that received 6 has 4 remaining and 2 of padding, so 6 zeros follow.
  uint64_t zeros = entry.remaining + entry.padding;
  // Cleared before the output, so a repeated call owes nothing.
  entry = CpioEntryData{};
  return __archive_write_nulls(a, static_cast<size_t>(zeros));
}

int __archive_write_cpio_trailer(struct archive_write *a,
                                 int (*write_header)(struct archive_write *,
                                                     struct archive_entry *)) {
  if (a->compressor.write == nullptr) return ARCHIVE_OK;
  struct archive_entry *trailer = archive_entry_new();
  if (trailer == nullptr) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate cpio data");
    return ARCHIVE_FATAL;
  }
  // The trailer has no file type, so the shared field step gives it size 0 and no data or padding
  // is owed after its header.
  archive_entry_set_nlink(trailer, 1);
  archive_entry_set_pathname(trailer, "TRAILER!!!");
  int r = write_header(a, trailer);
  archive_entry_free(trailer);
  return r;
}
