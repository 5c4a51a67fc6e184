// Steps shared by the clients that write the archive to a descriptor
// (archive_write_open_fd, archive_write_open_filename). Both are defined in
// archive_write_open_fd.cpp.
#ifndef CORVEX_WRITE_ARCHIVE_WRITE_FD_CLIENT_H
#define CORVEX_WRITE_ARCHIVE_WRITE_FD_CLIENT_H

#include <sys/stat.h>

#include <cstddef>

#include "archive.h"

// Settings that follow from what the descriptor `fd` is (`st`, its fstat): a
// regular file becomes the skip file, so the archive is never added to
// itself, and the handle's regular-file client (large chunks, data moved in
// the kernel into `fd`); unless the caller chose, the last block is padded in full on
// devices, FIFOs and when `pad_always` (bytes in last block 0), and not at all
// on anything else (1), so a regular file ends where the data ends. A regular
// file gets the output thread when the caller asked for one (and a thread can
// be started; otherwise it is written on the caller's thread).
void __archive_write_fd_settings(struct archive *, int fd, const struct stat &st,
                                 bool pad_always);

// The client writer: one write(2) of the block (retried when a signal
// interrupts it), or the whole block handed to the output thread when the
// handle has one. Returns the bytes taken, or -1 with errno and "Write error"
// on the handle when nothing was written (or an earlier handed-over write
// failed).
ssize_t __archive_write_fd_block(struct archive *, int fd, const void *buffer, size_t length);

// Called by the clients' closers before the descriptor is closed: writes
// what the output thread still holds and stops it. ARCHIVE_OK, or
// ARCHIVE_FATAL with the write error on the handle; ARCHIVE_OK without one.
int __archive_write_fd_finish(struct archive *);

#endif
