/*
 * corvex: a streaming archive library.
 *
 * The public handle interface: reading archives through a chain of filters,
 * writing archives through a compressor, restoring entries to disk and
 * building entries from files.  Every function here has C linkage and reports
 * through the status codes below; a message and an error number are left on
 * the handle for every result other than ARCHIVE_OK.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef CORVEX_ARCHIVE_H_INCLUDED
#define CORVEX_ARCHIVE_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---------------------------------------------------------- */
#define ARCHIVE_VERSION_NUMBER 2008004
#define ARCHIVE_VERSION_STRING "corvex 2.8.4"
#define ARCHIVE_API_VERSION 2
#define ARCHIVE_API_FEATURE 8

int archive_version_number(void);
int archive_version_stamp(void);
const char *archive_version_string(void);
const char *archive_version(void);
int archive_api_version(void);
int archive_api_feature(void);

/* ---- Status codes ----------------------------------------------------- */
#define ARCHIVE_EOF 1      /* no more entries, or end of an entry's data */
#define ARCHIVE_OK 0       /* success */
#define ARCHIVE_RETRY (-10) /* the same call may succeed if repeated */
#define ARCHIVE_WARN (-20)  /* completed, with a problem */
#define ARCHIVE_FAILED (-25) /* this operation failed; the handle goes on */
#define ARCHIVE_FATAL (-30) /* the handle can only be closed */

/* ---- Compression codes ------------------------------------------------ */
#define ARCHIVE_COMPRESSION_NONE 0
#define ARCHIVE_COMPRESSION_GZIP 1
#define ARCHIVE_COMPRESSION_BZIP2 2
#define ARCHIVE_COMPRESSION_COMPRESS 3
#define ARCHIVE_COMPRESSION_PROGRAM 4
#define ARCHIVE_COMPRESSION_LZMA 5
#define ARCHIVE_COMPRESSION_XZ 6
#define ARCHIVE_COMPRESSION_UU 7
#define ARCHIVE_COMPRESSION_RPM 8
#define ARCHIVE_COMPRESSION_ZSTD 9
#define ARCHIVE_COMPRESSION_LZ4 10
#define ARCHIVE_COMPRESSION_LZIP 11

/* ---- Format codes: family in the high half, variant in the low -------- */
#define ARCHIVE_FORMAT_BASE_MASK 0xff0000
#define ARCHIVE_FORMAT_CPIO 0x10000
#define ARCHIVE_FORMAT_CPIO_POSIX (ARCHIVE_FORMAT_CPIO | 1)
#define ARCHIVE_FORMAT_CPIO_BIN_LE (ARCHIVE_FORMAT_CPIO | 2)
#define ARCHIVE_FORMAT_CPIO_BIN_BE (ARCHIVE_FORMAT_CPIO | 3)
#define ARCHIVE_FORMAT_CPIO_SVR4_NOCRC (ARCHIVE_FORMAT_CPIO | 4)
#define ARCHIVE_FORMAT_CPIO_SVR4_CRC (ARCHIVE_FORMAT_CPIO | 5)
#define ARCHIVE_FORMAT_SHAR 0x20000
#define ARCHIVE_FORMAT_SHAR_BASE (ARCHIVE_FORMAT_SHAR | 1)
#define ARCHIVE_FORMAT_SHAR_DUMP (ARCHIVE_FORMAT_SHAR | 2)
#define ARCHIVE_FORMAT_TAR 0x30000
#define ARCHIVE_FORMAT_TAR_USTAR (ARCHIVE_FORMAT_TAR | 1)
#define ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE (ARCHIVE_FORMAT_TAR | 2)
#define ARCHIVE_FORMAT_TAR_PAX_RESTRICTED (ARCHIVE_FORMAT_TAR | 3)
#define ARCHIVE_FORMAT_TAR_GNUTAR (ARCHIVE_FORMAT_TAR | 4)
#define ARCHIVE_FORMAT_ISO9660 0x40000
#define ARCHIVE_FORMAT_ISO9660_ROCKRIDGE (ARCHIVE_FORMAT_ISO9660 | 1)
#define ARCHIVE_FORMAT_ZIP 0x50000
#define ARCHIVE_FORMAT_EMPTY 0x60000
#define ARCHIVE_FORMAT_AR 0x70000
#define ARCHIVE_FORMAT_AR_GNU (ARCHIVE_FORMAT_AR | 1)
#define ARCHIVE_FORMAT_AR_BSD (ARCHIVE_FORMAT_AR | 2)
#define ARCHIVE_FORMAT_MTREE 0x80000
#define ARCHIVE_FORMAT_XAR 0xa0000

/* ---- Error numbers ---------------------------------------------------- */
#include <errno.h>
#define ARCHIVE_ERRNO_FILE_FORMAT EILSEQ /* malformed archive data */
#define ARCHIVE_ERRNO_PROGRAMMER EINVAL  /* misuse */
#define ARCHIVE_ERRNO_MISC (-1)          /* anything else */

/* ---- Extract flags: option bits of the disk writer -------------------- */
#define ARCHIVE_EXTRACT_OWNER (0x0001)
#define ARCHIVE_EXTRACT_PERM (0x0002)
#define ARCHIVE_EXTRACT_TIME (0x0004)
#define ARCHIVE_EXTRACT_NO_OVERWRITE (0x0008)
#define ARCHIVE_EXTRACT_UNLINK (0x0010)
#define ARCHIVE_EXTRACT_ACL (0x0020)
#define ARCHIVE_EXTRACT_FFLAGS (0x0040)
#define ARCHIVE_EXTRACT_XATTR (0x0080)
#define ARCHIVE_EXTRACT_SECURE_SYMLINKS (0x0100)
#define ARCHIVE_EXTRACT_SECURE_NODOTDOT (0x0200)
#define ARCHIVE_EXTRACT_NO_AUTODIR (0x0400)
#define ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER (0x0800)
#define ARCHIVE_EXTRACT_SPARSE (0x1000)

struct archive;
struct archive_entry;
struct stat;

/* ---- Client callbacks ------------------------------------------------- */
/* Reading: the reader returns the size of the next block it makes available
 * in *buffer (0 at the end, negative with a message set on error); the block
 * stays the client's and valid until the next call.  The skipper skips up to
 * the request and returns how much it skipped (0 when it cannot). */
typedef ssize_t archive_read_callback(struct archive *, void *client_data,
                                      const void **buffer);
typedef int64_t archive_skip_callback(struct archive *, void *client_data,
                                      int64_t request);
/* Writing: returns the number of bytes written, 0 or less on failure. */
typedef ssize_t archive_write_callback(struct archive *, void *client_data,
                                       const void *buffer, size_t length);
typedef int archive_open_callback(struct archive *, void *client_data);
typedef int archive_close_callback(struct archive *, void *client_data);
/* Random access to the source: moves to `offset` counted from `whence`
 * (SEEK_SET, SEEK_CUR or SEEK_END of <stdio.h>) and returns the new position
 * from the start of the source, or a negative status with a message set.
 * After a seek the next read callback returns bytes from the new position;
 * a block handed out before it need not stay valid. */
typedef int64_t archive_seek_callback(struct archive *, void *client_data,
                                      int64_t offset, int whence);

/* ---- Common accessors and errors -------------------------------------- */
int64_t archive_position_compressed(struct archive *);
int64_t archive_position_uncompressed(struct archive *);
const char *archive_compression_name(struct archive *);
int archive_compression(struct archive *);
int archive_errno(struct archive *);
const char *archive_error_string(struct archive *);
const char *archive_format_name(struct archive *);
int archive_format(struct archive *);
int archive_file_count(struct archive *);
void archive_clear_error(struct archive *);
void archive_set_error(struct archive *, int error_number, const char *format,
                       ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void archive_copy_error(struct archive *dest, struct archive *src);

/* ---- Reading ---------------------------------------------------------- */
struct archive *archive_read_new(void);

int archive_read_support_compression_all(struct archive *);
int archive_read_support_compression_bzip2(struct archive *);
int archive_read_support_compression_compress(struct archive *);
int archive_read_support_compression_gzip(struct archive *);
int archive_read_support_compression_lz4(struct archive *);
int archive_read_support_compression_lzip(struct archive *);
int archive_read_support_compression_lzma(struct archive *);
int archive_read_support_compression_none(struct archive *);
/* Runs `command` as a child process and reads the archive through it: the
 * first stage of the chain, whatever the data.  The command is split into
 * words on blanks with '...' and "..." quoting; the first word is a program
 * searched in PATH, the others its arguments; no shell runs.  A program that
 * cannot be started fails the open with a message naming it.  The signature
 * form stacks the program only when the input starts with the
 * `signature_length` bytes at `signature`. */
int archive_read_support_compression_program(struct archive *,
                                             const char *command);
int archive_read_support_compression_program_signature(
    struct archive *, const char *command, const void *signature,
    size_t signature_length);
int archive_read_support_compression_rpm(struct archive *);
int archive_read_support_compression_uu(struct archive *);
int archive_read_support_compression_xz(struct archive *);
int archive_read_support_compression_zstd(struct archive *);
/* The number of threads a decoder that can split its work may use (today:
 * xz streams of several blocks).  1, the default, decodes on the calling
 * thread only; 0 means one per processor the process may run on.  Set before opening.
 * ARCHIVE_OK, or ARCHIVE_FATAL for a negative count. */
int archive_read_set_compression_threads(struct archive *, int threads);

int archive_read_support_format_all(struct archive *);
int archive_read_support_format_ar(struct archive *);
int archive_read_support_format_cpio(struct archive *);
int archive_read_support_format_empty(struct archive *);
int archive_read_support_format_gnutar(struct archive *);
int archive_read_support_format_iso9660(struct archive *);
int archive_read_support_format_mtree(struct archive *);
int archive_read_support_format_tar(struct archive *);
int archive_read_support_format_xar(struct archive *);
int archive_read_support_format_zip(struct archive *);

int archive_read_set_format_options(struct archive *, const char *);
int archive_read_set_filter_options(struct archive *, const char *);
int archive_read_set_options(struct archive *, const char *);

int archive_read_open(struct archive *, void *client_data,
                      archive_open_callback *, archive_read_callback *,
                      archive_close_callback *);
int archive_read_open2(struct archive *, void *client_data,
                       archive_open_callback *, archive_read_callback *,
                       archive_skip_callback *, archive_close_callback *);
/* Sets the seek callback used with the client data of the next open; call it
 * before archive_read_open/open2 (state new).  Without one, or when the
 * archive is compressed, every format reads the source as a stream from the
 * front.  archive_read_open_filename/_file/_fd set their own (on regular files
 * and block devices; none on pipes and terminals), and so does
 * archive_read_open_memory.  Returns ARCHIVE_OK. */
int archive_read_set_seek_callback(struct archive *, archive_seek_callback *);
int archive_read_open_filename(struct archive *, const char *filename,
                               size_t block_size);
int archive_read_open_file(struct archive *, const char *filename,
                           size_t block_size);
int archive_read_open_fd(struct archive *, int fd, size_t block_size);
/* Reads an archive held in memory; the bytes stay the caller's and must
 * outlive the handle's use of them. */
int archive_read_open_memory(struct archive *, const void *buffer,
                             size_t size);

/* ARCHIVE_OK and ARCHIVE_WARN open the entry for the data calls. After
 * ARCHIVE_RETRY or ARCHIVE_FAILED no entry is open: its data must not be
 * read or skipped (those calls end the process on misuse), and the next
 * header may be read at once. After ARCHIVE_FATAL only close and finish. */
int archive_read_next_header(struct archive *, struct archive_entry **);
int archive_read_next_header2(struct archive *, struct archive_entry *);
int64_t archive_read_header_position(struct archive *);

ssize_t archive_read_data(struct archive *, void *buffer, size_t size);
int archive_read_data_block(struct archive *, const void **buffer,
                            size_t *size, int64_t *offset);
int archive_read_data_skip(struct archive *);
int archive_read_data_into_buffer(struct archive *, void *buffer,
                                  ssize_t size);
int archive_read_data_into_fd(struct archive *, int fd);

/* Restores the open entry and its data to disk. With no entry open (after a
 * failed header) nothing is made and the result is ARCHIVE_FAILED. */
int archive_read_extract(struct archive *, struct archive_entry *, int flags);
int archive_read_extract2(struct archive *, struct archive_entry *,
                          struct archive *disk_writer);
void archive_read_extract_set_progress_callback(struct archive *,
                                                void (*progress)(void *),
                                                void *user_data);
void archive_read_extract_set_skip_file(struct archive *, dev_t, int64_t);
/* archive_write_disk_set_threads for the disk writer that
 * archive_read_extract uses; its workers' failures are reported by
 * archive_read_close. */
int archive_read_extract_set_threads(struct archive *, int threads);

int archive_read_close(struct archive *);
int archive_read_finish(struct archive *);

/* ---- Writing ---------------------------------------------------------- */
struct archive *archive_write_new(void);
int archive_write_set_bytes_per_block(struct archive *, int bytes_per_block);
int archive_write_get_bytes_per_block(struct archive *);
int archive_write_set_bytes_in_last_block(struct archive *, int bytes);
int archive_write_get_bytes_in_last_block(struct archive *);
int archive_write_set_skip_file(struct archive *, dev_t, int64_t);
/* archive_write_set_output_thread: with `enable` non-zero (off by default:
 * a write handle starts no thread of its own), an archive that
 * archive_write_open_fd or archive_write_open_filename finds to be a regular
 * file is written to it by a thread of the handle's, while the caller's
 * thread goes on making the bytes that follow, at most 4 MiB ahead.  The file
 * written is the same.  A failed write is reported by the first call after
 * it (archive_write_header, archive_write_data, archive_write_data_from_fd,
 * archive_write_finish_entry or archive_write_close) with ARCHIVE_FATAL, its
 * errno and "Write error"; archive_write_close returns only once every byte
 * is in the file or has failed.  When no thread can be started the caller's
 * thread writes.  Only before open (as the other settings: a call on an open
 * handle is a programming error and aborts); returns ARCHIVE_OK. */
int archive_write_set_output_thread(struct archive *, int enable);

int archive_write_set_compression_bzip2(struct archive *);
int archive_write_set_compression_compress(struct archive *);
int archive_write_set_compression_gzip(struct archive *);
int archive_write_set_compression_lzma(struct archive *);
int archive_write_set_compression_none(struct archive *);
/* Writes the archive through `command` (split into a program and its
 * arguments as for reading, run without a shell) run as a child process; its
 * output goes to the client as it comes, unblocked and unpadded. */
int archive_write_set_compression_program(struct archive *,
                                          const char *command);
int archive_write_set_compression_xz(struct archive *);
/* lz4 options: compression-level (1-12), block-size (4-7), content-checksum.
 * zstd options: compression-level (1-19 or negative), threads, long.
 * gzip and xz also take threads; with threads (0: one per processor) the
 * output is the same for every count. */
int archive_write_set_compression_lz4(struct archive *);
int archive_write_set_compression_zstd(struct archive *);

int archive_write_set_format(struct archive *, int format_code);
int archive_write_set_format_by_name(struct archive *, const char *name);
int archive_write_set_format_ar_bsd(struct archive *);
int archive_write_set_format_ar_svr4(struct archive *);
int archive_write_set_format_cpio(struct archive *);
int archive_write_set_format_cpio_newc(struct archive *);
int archive_write_set_format_mtree(struct archive *);
int archive_write_set_format_pax(struct archive *);
int archive_write_set_format_pax_restricted(struct archive *);
int archive_write_set_format_shar(struct archive *);
int archive_write_set_format_shar_dump(struct archive *);
int archive_write_set_format_ustar(struct archive *);
int archive_write_set_format_zip(struct archive *);

int archive_write_set_format_options(struct archive *, const char *);
int archive_write_set_compressor_options(struct archive *, const char *);
int archive_write_set_options(struct archive *, const char *);

int archive_write_open(struct archive *, void *client_data,
                       archive_open_callback *, archive_write_callback *,
                       archive_close_callback *);
int archive_write_open_fd(struct archive *, int fd);
int archive_write_open_filename(struct archive *, const char *filename);
int archive_write_open_file(struct archive *, const char *filename);
/* Writes the archive into the caller's buffer of `size` bytes; `*used` is
 * kept up to date with the bytes written so far.  Fails with ARCHIVE_FATAL
 * when the archive does not fit. */
int archive_write_open_memory(struct archive *, void *buffer, size_t size,
                              size_t *used);

int archive_write_header(struct archive *, struct archive_entry *);
ssize_t archive_write_data(struct archive *, const void *, size_t);
ssize_t archive_write_data_block(struct archive *, const void *, size_t,
                                 int64_t offset);
/* Writes up to `length` bytes of the current entry's data taken from the file
 * open on `fd`, from `offset` on; the descriptor's own file position is
 * neither used nor moved. When the archive is a regular file written without
 * compression and the format stores data as it is (ustar, pax), large pieces
 * are moved from file to file inside the kernel (Linux), with no copy through
 * this process; otherwise, or when the kernel refuses, the bytes are read and
 * written as archive_write_data would.  Returns the bytes taken, which may be
 * fewer than asked (call again from the new offset): fewer also at the
 * entry's declared size, and 0 there or at the end of `fd`'s file.
 * ARCHIVE_FAILED when `fd` could not be read (errno and "Read error" on the
 * handle; the archive is intact and the entry may be finished, its missing
 * bytes filled by the writer); ARCHIVE_FATAL when the archive could not be
 * written. */
ssize_t archive_write_data_from_fd(struct archive *, int fd, int64_t offset,
                                   size_t length);
int archive_write_finish_entry(struct archive *);
int archive_write_close(struct archive *);
int archive_write_finish(struct archive *);

/* ---- Disk writer ------------------------------------------------------ */
struct archive *archive_write_disk_new(void);
int archive_write_disk_set_skip_file(struct archive *, dev_t, int64_t);
/* Objects are made under the process umask as it was at the first header
 * after archive_write_disk_new or archive_write_close. */
int archive_write_disk_set_options(struct archive *, int flags);
int archive_write_disk_set_standard_lookup(struct archive *);
/* Worker threads for regular files: 1 (the default) does every step on the
 * caller's thread; N > 1 lets N threads write each regular file's data and
 * restore its size, owner, mode and times once the caller's thread has made
 * it (the guards and every look at a path stay on the caller's thread); 0
 * means one per core. An entry other than a plain regular file, and one whose
 * path is already taken, waits until the workers are done. A failure a worker
 * meets is reported by archive_write_close (ARCHIVE_WARN, the message naming
 * each entry), not by the entry's own calls. Changing the setting first
 * finishes the work in hand (its failures are returned here). Negative
 * counts: ARCHIVE_FAILED. */
int archive_write_disk_set_threads(struct archive *, int threads);
int archive_write_disk_set_group_lookup(
    struct archive *, void *private_data,
    gid_t (*lookup)(void *private_data, const char *gname, gid_t gid),
    void (*cleanup)(void *private_data));
int archive_write_disk_set_user_lookup(
    struct archive *, void *private_data,
    uid_t (*lookup)(void *private_data, const char *uname, uid_t uid),
    void (*cleanup)(void *private_data));

/* ---- Disk reader ------------------------------------------------------ */
struct archive *archive_read_disk_new(void);
int archive_read_disk_set_symlink_logical(struct archive *);
int archive_read_disk_set_symlink_physical(struct archive *);
int archive_read_disk_set_symlink_hybrid(struct archive *);
const char *archive_read_disk_gname(struct archive *, gid_t);
const char *archive_read_disk_uname(struct archive *, uid_t);
int archive_read_disk_set_standard_lookup(struct archive *);
int archive_read_disk_set_gname_lookup(
    struct archive *, void *private_data,
    const char *(*lookup)(void *private_data, gid_t gid),
    void (*cleanup)(void *private_data));
int archive_read_disk_set_uname_lookup(
    struct archive *, void *private_data,
    const char *(*lookup)(void *private_data, uid_t uid),
    void (*cleanup)(void *private_data));
/* Fills `entry` from the file named by its pathname (or its source path);
 * `fd` (or -1) and `st` (or null) save the lookups when the caller has them. */
int archive_read_disk_entry_from_file(struct archive *, struct archive_entry *,
                                      int fd, const struct stat *st);
/* What archive_read_disk_entry_from_file reads beyond the file status, each
 * switched on (non-zero) or off (0) for the files read after the call:
 *   xattrs   extended attributes of every namespace the process may read,
 *            but security.selinux (on by default);
 *   selinux  security.selinux as well, when xattrs are on (off by default);
 *   acls     the POSIX access ACL, and a directory's default ACL, as the
 *            entry's ACL; an ACL that only repeats the mode bits adds
 *            nothing (on by default);
 *   fflags   the inode flags a restore can set again (chattr's), as the
 *            entry's file flags (on by default);
 *   sparse   the holes of a regular file, as the entry's sparse map
 *            (archive_entry_sparse_*; off by default).
 * A link is never followed for them unless the handle follows links. Each
 * returns ARCHIVE_OK; a handle that is no disk reader ends the process with
 * the internal-error diagnostic, as every disk-reader call does. */
int archive_read_disk_set_xattrs(struct archive *, int enable);
int archive_read_disk_set_selinux(struct archive *, int enable);
int archive_read_disk_set_acls(struct archive *, int enable);
int archive_read_disk_set_fflags(struct archive *, int enable);
int archive_read_disk_set_sparse(struct archive *, int enable);

/* Read-ahead of file data.  A caller that walks the file system itself
 * queues the entries it will write, in order; the handle opens, checks and
 * reads their files ahead of it on worker threads, within a memory budget and
 * a bounded number of open descriptors, and hands the entries back in the
 * order they were queued, their data ready for archive_read_disk_copy_data.
 * The archive written is the same whatever the number of threads.
 *
 * archive_read_disk_set_threads: how many threads may read ahead: 0 = one per
 *   processor the process may run on, 1 = none (the default: a handle starts
 *   no thread unless
 *   asked, and each file is opened and read on the caller's thread when its
 *   entry is taken).  Only before the first file is queued; ARCHIVE_FATAL
 *   (with a message) for a negative count or once files have been queued.
 *
 * archive_read_disk_queue_directory: names queued after this call are opened
 *   relative to the directory open on `dirfd`, which the handle duplicates
 *   (the caller keeps, and may close, its own), or with AT_FDCWD relative to
 *   the working directory at the moment each file is opened.  A caller that
 *   changes directory while files are queued names each directory here.
 *   ARCHIVE_OK; ARCHIVE_RETRY when the handle holds as many directories as it
 *   may: take the oldest entry with archive_read_disk_next_file and call
 *   again; ARCHIVE_FATAL when `dirfd` cannot be duplicated (errno set).
 *
 * archive_read_disk_queue_file: queues `entry`; when it is a regular file of
 *   size > 0 its data is read from `name` (copied), relative to the queue's
 *   directory.  The file opened must still be the one the entry describes:
 *   when the entry has an inode number, the device and inode must match, so a
 *   file replaced (or a path swapped for a symbolic link) after the entry was
 *   made is never read in its place.  Symbolic links in the last component
 *   are followed only in logical and hybrid mode.  On ARCHIVE_OK the handle
 *   owns the entry until archive_read_disk_next_file hands it back; the caller
 *   must not use it meanwhile.  ARCHIVE_RETRY when the queue is full: the
 *   caller still owns the entry, takes the oldest entry with
 *   archive_read_disk_next_file and queues again.  ARCHIVE_FATAL when memory
 *   is short.  Entries without data pass through the queue in order too.
 *
 * archive_read_disk_next_file: takes the oldest queued entry back: `*entry`
 *   is the caller's again.  ARCHIVE_OK: its data is ready.  ARCHIVE_WARN: its
 *   data is ready, but metadata read ahead could not all be read (see
 *   archive_read_disk_set_metadata_ahead).  ARCHIVE_FAILED:
 *   its file could not be opened or is not the file the entry describes;
 *   errno (0 for a replaced file) and a message on the handle, no data.
 *   ARCHIVE_RETRY (`*entry` null): `wait` is 0 and the oldest file is not
 *   read yet (a thread is set to work on it, so asking again makes progress);
 *   with `wait` non-zero the call waits (or reads the file itself).  ARCHIVE_EOF (`*entry` null): nothing is queued.  The data and
 *   descriptor of the entry taken before are released by this call.
 *
 * archive_read_disk_copy_data: writes the data of the entry last taken into
 *   the write handle `out`, whose header for that entry has been written: from
 *   the memory it was read into, or for large files from the open file with
 *   archive_write_data_from_fd, one piece (1 MiB) per call.  ARCHIVE_RETRY
 *   after a piece when more is left: call again (a caller may report progress
 *   in between).  ARCHIVE_OK when all of it went (also when the file was
 *   shorter than the entry says: the writer fills the rest).
 *   ARCHIVE_WARN when the file has grown since the entry was made: the
 *   entry's size went, and a message is on this handle.  ARCHIVE_FAILED when
 *   the file could not be read to its end (errno and message on this
 *   handle).  ARCHIVE_FATAL when `out` failed (its message is on `out`).
 *   Once per entry taken (until it stops returning ARCHIVE_RETRY); an entry
 *   without data copies nothing. */
int archive_read_disk_set_threads(struct archive *, int threads);
int archive_read_disk_queue_directory(struct archive *, int dirfd);
int archive_read_disk_queue_file(struct archive *, struct archive_entry *entry,
                                 const char *name);
int archive_read_disk_next_file(struct archive *, int wait,
                                struct archive_entry **entry);
int archive_read_disk_copy_data(struct archive *, struct archive *out);

/* archive_read_disk_set_metadata_ahead: with `enable` non-zero (off by
 *   default), archive_read_disk_entry_from_file called without a descriptor
 *   leaves the extended attributes, ACLs and file flags of a regular file of
 *   size > 0 with one link (and no holes to look for) to the read-ahead: the
 *   caller must give that entry to archive_read_disk_queue_file before the
 *   next archive_read_disk_entry_from_file, and they are read through the
 *   descriptor opened for its data (on a worker thread when there are
 *   workers), so the file is opened once.  The entry handed back by
 *   archive_read_disk_next_file is then complete; when something present
 *   could not be read, that call returns ARCHIVE_WARN (data ready, errno and
 *   message on the handle, as entry_from_file would have given them).  An
 *   entry changed to another device or inode in between is queued without
 *   them.  Returns ARCHIVE_OK. */
int archive_read_disk_set_metadata_ahead(struct archive *, int enable);

#ifdef __cplusplus
}
#endif

#endif /* CORVEX_ARCHIVE_H_INCLUDED */
