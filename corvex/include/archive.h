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
int archive_read_support_compression_lzma(struct archive *);
int archive_read_support_compression_none(struct archive *);
/* Runs `command` (a program name searched in PATH, no shell, no arguments)
 * as a child process and reads the archive through it: the first stage of
 * the chain, whatever the data.  The signature form stacks the program only
 * when the input starts with the `signature_length` bytes at `signature`. */
int archive_read_support_compression_program(struct archive *,
                                             const char *command);
int archive_read_support_compression_program_signature(
    struct archive *, const char *command, const void *signature,
    size_t signature_length);
int archive_read_support_compression_rpm(struct archive *);
int archive_read_support_compression_uu(struct archive *);
int archive_read_support_compression_xz(struct archive *);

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

int archive_read_close(struct archive *);
int archive_read_finish(struct archive *);

/* ---- Writing ---------------------------------------------------------- */
struct archive *archive_write_new(void);
int archive_write_set_bytes_per_block(struct archive *, int bytes_per_block);
int archive_write_get_bytes_per_block(struct archive *);
int archive_write_set_bytes_in_last_block(struct archive *, int bytes);
int archive_write_get_bytes_in_last_block(struct archive *);
int archive_write_set_skip_file(struct archive *, dev_t, int64_t);

int archive_write_set_compression_bzip2(struct archive *);
int archive_write_set_compression_compress(struct archive *);
int archive_write_set_compression_gzip(struct archive *);
int archive_write_set_compression_lzma(struct archive *);
int archive_write_set_compression_none(struct archive *);
/* Writes the archive through `command` (a program name searched in PATH,
 * no shell, no arguments) run as a child process; its output goes to the
 * client as it comes, unblocked and unpadded. */
int archive_write_set_compression_program(struct archive *,
                                          const char *command);
int archive_write_set_compression_xz(struct archive *);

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
int archive_write_finish_entry(struct archive *);
int archive_write_close(struct archive *);
int archive_write_finish(struct archive *);

/* ---- Disk writer ------------------------------------------------------ */
struct archive *archive_write_disk_new(void);
int archive_write_disk_set_skip_file(struct archive *, dev_t, int64_t);
int archive_write_disk_set_options(struct archive *, int flags);
int archive_write_disk_set_standard_lookup(struct archive *);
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

#ifdef __cplusplus
}
#endif

#endif /* CORVEX_ARCHIVE_H_INCLUDED */
