// Internal to the library: where the current entry's data lie in the archive
// file, for a caller that moves them itself (extraction with
// copy_file_range).
//
// __archive_read_data_extent(a, &fd, &offset, &length): ARCHIVE_OK when the
//   entry's data are exactly `length` bytes of the regular file open on `fd`,
//   starting at file offset `offset`, unchanged: the archive is read from a
//   file (archive_read_open_fd / _filename) with no filter between, and the
//   format stores the entry's bytes as they are (tar without a sparse map,
//   cpio). Call it before reading any of the entry's data. ARCHIVE_WARN
//   otherwise; the handle is unchanged either way, except that its read-ahead
//   may have been filled. The descriptor stays the handle's; read it only
//   with positioned calls (its file position belongs to the handle).
// __archive_read_data_extent_done(a): after the caller took all `length`
//   bytes, steps the handle over the entry's data (a seek where the file
//   allows) so that the next header can be read; the status of
//   archive_read_data_skip.
#ifndef CORVEX_READ_ARCHIVE_READ_DATA_EXTENT_H
#define CORVEX_READ_ARCHIVE_READ_DATA_EXTENT_H

#include <cstdint>

struct archive;

int __archive_read_data_extent(struct archive *a, int *fd, int64_t *offset, int64_t *length);
int __archive_read_data_extent_done(struct archive *a);

#endif
