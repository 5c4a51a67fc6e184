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

// __archive_write_disk_give_extent(ad, in, start, length): offers the copy
//   of the entry's data, `length` bytes of file `in` from offset `start`, to
//   the disk writer's workers (call it right after __archive_write_disk_data_fd
//   said yes). 1: a worker will copy them (from its own duplicate of `in`,
//   with positioned calls) before it finishes the file; the caller then goes
//   on as after __archive_write_disk_data_written(ad, length). 0: the caller
//   copies them itself.
int __archive_write_disk_data_fd(struct archive *ad, int64_t *size);
void __archive_write_disk_data_written(struct archive *ad, int64_t n);
int __archive_write_disk_give_extent(struct archive *ad, int in, int64_t start, int64_t length);

#endif
