/*
 * corvex: the entry object.
 *
 * An entry holds the metadata of one archive member: names (kept in narrow,
 * UTF-8 and wide forms, converted on demand), the values of a file status
 * record, ACLs, extended attributes and file flags.  The entry owns every
 * string it holds; setters copy what they receive, and a pointer returned by
 * a getter stays valid until the same field changes or the entry is cleared
 * or freed.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef CORVEX_ARCHIVE_ENTRY_H_INCLUDED
#define CORVEX_ARCHIVE_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct archive_entry;
struct stat;

/* File types in archive_entry_mode() & AE_IFMT; fixed values. */
#define AE_IFMT 0170000
#define AE_IFREG 0100000
#define AE_IFLNK 0120000
#define AE_IFSOCK 0140000
#define AE_IFCHR 0020000
#define AE_IFBLK 0060000
#define AE_IFDIR 0040000
#define AE_IFIFO 0010000

/* ---- Lifecycle -------------------------------------------------------- */
struct archive_entry *archive_entry_new(void);
struct archive_entry *archive_entry_clear(struct archive_entry *);
struct archive_entry *archive_entry_clone(struct archive_entry *);
void archive_entry_free(struct archive_entry *);

/* ---- Getters ---------------------------------------------------------- */
time_t archive_entry_atime(struct archive_entry *);
long archive_entry_atime_nsec(struct archive_entry *);
int archive_entry_atime_is_set(struct archive_entry *);
time_t archive_entry_birthtime(struct archive_entry *);
long archive_entry_birthtime_nsec(struct archive_entry *);
int archive_entry_birthtime_is_set(struct archive_entry *);
time_t archive_entry_ctime(struct archive_entry *);
long archive_entry_ctime_nsec(struct archive_entry *);
int archive_entry_ctime_is_set(struct archive_entry *);
time_t archive_entry_mtime(struct archive_entry *);
long archive_entry_mtime_nsec(struct archive_entry *);
int archive_entry_mtime_is_set(struct archive_entry *);
dev_t archive_entry_dev(struct archive_entry *);
dev_t archive_entry_devmajor(struct archive_entry *);
dev_t archive_entry_devminor(struct archive_entry *);
mode_t archive_entry_filetype(struct archive_entry *);
void archive_entry_fflags(struct archive_entry *, unsigned long *set,
                          unsigned long *clear);
const char *archive_entry_fflags_text(struct archive_entry *);
gid_t archive_entry_gid(struct archive_entry *);
const char *archive_entry_gname(struct archive_entry *);
const wchar_t *archive_entry_gname_w(struct archive_entry *);
const char *archive_entry_hardlink(struct archive_entry *);
const wchar_t *archive_entry_hardlink_w(struct archive_entry *);
int64_t archive_entry_ino(struct archive_entry *);
int64_t archive_entry_ino64(struct archive_entry *);
mode_t archive_entry_mode(struct archive_entry *);
unsigned int archive_entry_nlink(struct archive_entry *);
const char *archive_entry_pathname(struct archive_entry *);
const wchar_t *archive_entry_pathname_w(struct archive_entry *);
dev_t archive_entry_rdev(struct archive_entry *);
dev_t archive_entry_rdevmajor(struct archive_entry *);
dev_t archive_entry_rdevminor(struct archive_entry *);
const char *archive_entry_sourcepath(struct archive_entry *);
int64_t archive_entry_size(struct archive_entry *);
int archive_entry_size_is_set(struct archive_entry *);
const char *archive_entry_strmode(struct archive_entry *);
const char *archive_entry_symlink(struct archive_entry *);
const wchar_t *archive_entry_symlink_w(struct archive_entry *);
uid_t archive_entry_uid(struct archive_entry *);
const char *archive_entry_uname(struct archive_entry *);
const wchar_t *archive_entry_uname_w(struct archive_entry *);

/* ---- Setters ---------------------------------------------------------- */
void archive_entry_set_atime(struct archive_entry *, time_t, long);
void archive_entry_unset_atime(struct archive_entry *);
void archive_entry_set_birthtime(struct archive_entry *, time_t, long);
void archive_entry_unset_birthtime(struct archive_entry *);
void archive_entry_set_ctime(struct archive_entry *, time_t, long);
void archive_entry_unset_ctime(struct archive_entry *);
void archive_entry_set_mtime(struct archive_entry *, time_t, long);
void archive_entry_unset_mtime(struct archive_entry *);
void archive_entry_set_dev(struct archive_entry *, dev_t);
void archive_entry_set_devmajor(struct archive_entry *, dev_t);
void archive_entry_set_devminor(struct archive_entry *, dev_t);
void archive_entry_set_filetype(struct archive_entry *, unsigned int);
void archive_entry_set_fflags(struct archive_entry *, unsigned long set,
                              unsigned long clear);
/* Returns the first flag name it did not recognise, or null. */
const char *archive_entry_copy_fflags_text(struct archive_entry *,
                                           const char *);
const wchar_t *archive_entry_copy_fflags_text_w(struct archive_entry *,
                                                const wchar_t *);
void archive_entry_set_gid(struct archive_entry *, gid_t);
void archive_entry_set_gname(struct archive_entry *, const char *);
void archive_entry_copy_gname(struct archive_entry *, const char *);
void archive_entry_copy_gname_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_gname_utf8(struct archive_entry *, const char *);
void archive_entry_set_hardlink(struct archive_entry *, const char *);
void archive_entry_copy_hardlink(struct archive_entry *, const char *);
void archive_entry_copy_hardlink_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_hardlink_utf8(struct archive_entry *, const char *);
void archive_entry_set_ino(struct archive_entry *, unsigned long);
void archive_entry_set_ino64(struct archive_entry *, int64_t);
void archive_entry_set_link(struct archive_entry *, const char *);
void archive_entry_copy_link(struct archive_entry *, const char *);
void archive_entry_copy_link_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_link_utf8(struct archive_entry *, const char *);
void archive_entry_set_mode(struct archive_entry *, mode_t);
void archive_entry_set_nlink(struct archive_entry *, unsigned int);
void archive_entry_set_pathname(struct archive_entry *, const char *);
void archive_entry_copy_pathname(struct archive_entry *, const char *);
void archive_entry_copy_pathname_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_pathname_utf8(struct archive_entry *, const char *);
void archive_entry_set_perm(struct archive_entry *, mode_t);
void archive_entry_set_rdev(struct archive_entry *, dev_t);
void archive_entry_set_rdevmajor(struct archive_entry *, dev_t);
void archive_entry_set_rdevminor(struct archive_entry *, dev_t);
void archive_entry_set_size(struct archive_entry *, int64_t);
void archive_entry_unset_size(struct archive_entry *);
void archive_entry_copy_sourcepath(struct archive_entry *, const char *);
void archive_entry_set_symlink(struct archive_entry *, const char *);
void archive_entry_copy_symlink(struct archive_entry *, const char *);
void archive_entry_copy_symlink_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_symlink_utf8(struct archive_entry *, const char *);
void archive_entry_set_uid(struct archive_entry *, uid_t);
void archive_entry_set_uname(struct archive_entry *, const char *);
void archive_entry_copy_uname(struct archive_entry *, const char *);
void archive_entry_copy_uname_w(struct archive_entry *, const wchar_t *);
int archive_entry_update_uname_utf8(struct archive_entry *, const char *);

/* ---- File status records ---------------------------------------------- */
/* The record belongs to the entry; it is refilled after any status setter. */
const struct stat *archive_entry_stat(struct archive_entry *);
void archive_entry_copy_stat(struct archive_entry *, const struct stat *);

/* ---- ACLs ------------------------------------------------------------- */
#define ARCHIVE_ENTRY_ACL_EXECUTE 1
#define ARCHIVE_ENTRY_ACL_WRITE 2
#define ARCHIVE_ENTRY_ACL_READ 4

#define ARCHIVE_ENTRY_ACL_TYPE_ACCESS 256  /* 0x100 */
#define ARCHIVE_ENTRY_ACL_TYPE_DEFAULT 512 /* 0x200 */

#define ARCHIVE_ENTRY_ACL_USER 10001      /* named user */
#define ARCHIVE_ENTRY_ACL_USER_OBJ 10002  /* owning user */
#define ARCHIVE_ENTRY_ACL_GROUP 10003     /* named group */
#define ARCHIVE_ENTRY_ACL_GROUP_OBJ 10004 /* owning group */
#define ARCHIVE_ENTRY_ACL_MASK 10005
#define ARCHIVE_ENTRY_ACL_OTHER 10006

#define ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID 1024     /* 0x400 */
#define ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT 2048 /* 0x800 */

void archive_entry_acl_clear(struct archive_entry *);
void archive_entry_acl_add_entry(struct archive_entry *, int type, int permset,
                                 int tag, int id, const char *name);
void archive_entry_acl_add_entry_w(struct archive_entry *, int type,
                                   int permset, int tag, int id,
                                   const wchar_t *name);
void archive_entry_acl_add_entry_w_len(struct archive_entry *, int type,
                                       int permset, int tag, int id,
                                       const wchar_t *name, size_t length);
int archive_entry_acl_reset(struct archive_entry *, int want_type);
int archive_entry_acl_next(struct archive_entry *, int want_type, int *type,
                           int *permset, int *tag, int *id, const char **name);
const wchar_t *archive_entry_acl_text_w(struct archive_entry *, int flags);
int archive_entry_acl_count(struct archive_entry *, int want_type);

/* ---- Extended attributes ---------------------------------------------- */
void archive_entry_xattr_clear(struct archive_entry *);
void archive_entry_xattr_add_entry(struct archive_entry *, const char *name,
                                   const void *value, size_t size);
int archive_entry_xattr_count(struct archive_entry *);
int archive_entry_xattr_reset(struct archive_entry *);
int archive_entry_xattr_next(struct archive_entry *, const char **name,
                             const void **value, size_t *size);

/* ---- Sparse map -------------------------------------------------------- */
/* The data runs of a regular file with holes, as (offset, length) pairs in
 * ascending offsets that do not overlap; every byte outside them reads as
 * zero, up to the entry's size. The disk reader fills the map when asked to
 * detect holes (archive_read_disk_set_sparse). A format writer that stores
 * holes keeps it and then takes the entry's data as the runs' bytes, run
 * after run; a writer that cannot store them clears the map of the entry
 * handed to archive_write_header, and the caller writes the whole data.
 * A run of length 0 may stand last, at the entry's size, to mark a file
 * that ends in a hole. add_entry ignores a run with a negative offset or
 * length and one that starts before the end of the previous run; a run
 * that continues the previous one extends it. count and reset return
 * the number of runs; next gives ARCHIVE_OK and the next run, or
 * ARCHIVE_WARN (offset and length 0) after the last one. */
void archive_entry_sparse_clear(struct archive_entry *);
void archive_entry_sparse_add_entry(struct archive_entry *, int64_t offset,
                                    int64_t length);
int archive_entry_sparse_count(struct archive_entry *);
int archive_entry_sparse_reset(struct archive_entry *);
int archive_entry_sparse_next(struct archive_entry *, int64_t *offset,
                              int64_t *length);

/* ---- Hard-link resolver ----------------------------------------------- */
/* Decides, per output format, which entry of a group of hard links carries
 * the data.  See archive_entry_linkify for the per-entry protocol. */
struct archive_entry_linkresolver;

struct archive_entry_linkresolver *archive_entry_linkresolver_new(void);
void archive_entry_linkresolver_set_strategy(
    struct archive_entry_linkresolver *, int format_code);
void archive_entry_linkresolver_free(struct archive_entry_linkresolver *);
/* On return *entry is the entry to write now (or null) and *second one more
 * to write after it (or null); both are the caller's to write and free.
 * Call with *entry null at the end to flush entries the resolver holds. */
void archive_entry_linkify(struct archive_entry_linkresolver *,
                           struct archive_entry **entry,
                           struct archive_entry **second);

#ifdef __cplusplus
}
#endif

#endif /* CORVEX_ARCHIVE_ENTRY_H_INCLUDED */
