// What the disk reader's modules share: the handle record lives in
// archive_read_disk.cpp, the read-ahead of file data in
// archive_read_disk_prefetch.cpp. The read-ahead state hangs off the handle
// and is created on first use; the handle releases it when it is finished.
#ifndef CORVEX_DISK_ARCHIVE_READ_DISK_PRIVATE_H
#define CORVEX_DISK_ARCHIVE_READ_DISK_PRIVATE_H

struct archive;
struct archive_entry;
struct read_disk_metadata_options;
struct read_disk_prefetch;

// The handle's read-ahead slot (null until the read-ahead is first used).
// `a` must be a disk reader whose magic has been checked.
struct read_disk_prefetch *&__archive_read_disk_prefetch_slot(struct archive *a);

// True when the handle examines paths following symbolic links (logical or
// hybrid mode), false in physical mode.
bool __archive_read_disk_follows_symlinks(struct archive *a);

// True when `entry` is the one archive_read_disk_entry_from_file last made
// without its extended attributes, ACLs and flags (archive_read_disk_set_metadata_ahead),
// still naming the same file: `*options` then says what the read-ahead is to
// read. The mark is cleared either way when it names `entry`.
bool __archive_read_disk_take_pending_metadata(struct archive *a, struct archive_entry *entry,
                                               read_disk_metadata_options *options);

// Stops the read-ahead's workers and releases everything it holds: queued
// entries, data, descriptors. Null does nothing.
void __archive_read_disk_prefetch_free(struct read_disk_prefetch *);

#endif
