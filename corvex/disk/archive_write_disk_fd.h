// Internal to the library: lets the extraction code move an entry's data into
// the disk writer's open file itself (with copy_file_range), bypassing the
// data calls.
//
// __archive_write_disk_data_fd(ad, &size): the descriptor of the regular file
//   the disk writer has open for the current entry, when nothing has been
//   written to it yet and the writer would store the bytes unchanged (no hole
//   making under ARCHIVE_EXTRACT_SPARSE); `size` receives the entry's size.
//   -1 otherwise. The descriptor stays the disk writer's.
// __archive_write_disk_data_written(ad, n): the caller has written the first
//   `n` bytes of the entry at file offsets 0..n-1; the writer goes on as if
//   they had come through archive_write_data.
#ifndef CORVEX_DISK_ARCHIVE_WRITE_DISK_FD_H
#define CORVEX_DISK_ARCHIVE_WRITE_DISK_FD_H

#include <cstdint>

struct archive;

int __archive_write_disk_data_fd(struct archive *ad, int64_t *size);
void __archive_write_disk_data_written(struct archive *ad, int64_t n);

#endif
