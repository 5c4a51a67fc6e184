/* Built against the installed headers and library: the disk reader's
 * metadata setters and the entry's sparse map, from C99. A file with a user
 * attribute and holes is read with the defaults (attributes on, holes off),
 * then with each setter switched, and the sparse map is walked; with the
 * metadata read ahead, the attributes come with the entry handed back.
 *
 * Prints one line per check that fails and exits with the number of
 * failures (0: all passed; 77: the temporary file system keeps neither user
 * attributes nor holes, so nothing can be checked). */
#define _GNU_SOURCE
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "check.h"

/* Reads `path` with a new disk reader after `setter(reader, enable)`. */
static struct archive_entry *read_with(const char *path,
                                       int (*setter)(struct archive *, int),
                                       int enable) {
  struct archive *r = archive_read_disk_new();
  struct archive_entry *e = archive_entry_new();
  if (setter != NULL) CHECK(setter(r, enable) == ARCHIVE_OK);
  archive_entry_copy_pathname(e, path);
  CHECK(archive_read_disk_entry_from_file(r, e, -1, NULL) == ARCHIVE_OK);
  archive_read_finish(r);
  return e;
}

static void sparse_map_api(void) {
  struct archive_entry *e = archive_entry_new();
  int64_t offset = -1, length = -1;
  archive_entry_sparse_add_entry(e, 0, 10);
  archive_entry_sparse_add_entry(e, 10, 5);  /* continues: one run 0..15 */
  archive_entry_sparse_add_entry(e, 12, 5);  /* overlaps: ignored */
  archive_entry_sparse_add_entry(e, -1, 5);  /* negative: ignored */
  archive_entry_sparse_add_entry(e, 100, 0); /* the final hole's mark */
  CHECK(archive_entry_sparse_reset(e) == 2);
  CHECK(archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK);
  CHECK(offset == 0 && length == 15);
  CHECK(archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK);
  CHECK(offset == 100 && length == 0);
  CHECK(archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_WARN);
  CHECK(offset == 0 && length == 0);
  {
    struct archive_entry *copy = archive_entry_clone(e);
    CHECK(archive_entry_sparse_count(copy) == 2);
    archive_entry_free(copy);
  }
  archive_entry_sparse_clear(e);
  CHECK(archive_entry_sparse_count(e) == 0);
  archive_entry_free(e);
}

/* Metadata read ahead: the entry made for `path` (a file with data and the
 * attribute user.k) lacks the attribute until the read-ahead hands it back;
 * `empty` (no data) and a handle without the setting get it at once. */
static void metadata_ahead(const char *path, const char *empty, int threads) {
  struct archive *r = archive_read_disk_new();
  struct archive_entry *e = archive_entry_new(), *back = NULL;
  int i;
  CHECK(archive_read_disk_set_threads(r, threads) == ARCHIVE_OK);
  CHECK(archive_read_disk_set_metadata_ahead(r, 1) == ARCHIVE_OK);
  archive_entry_copy_pathname(e, path);
  CHECK(archive_read_disk_entry_from_file(r, e, -1, NULL) == ARCHIVE_OK);
  CHECK(archive_entry_xattr_count(e) == 0);
  CHECK(archive_read_disk_queue_file(r, e, path) == ARCHIVE_OK);
  CHECK(archive_read_disk_next_file(r, 1, &back) == ARCHIVE_OK);
  CHECK(back == e);
  CHECK(archive_entry_xattr_count(back) == 1);
  archive_entry_free(back);

  /* Several in a row, on workers when there are any. */
  for (i = 0; i < 40; ++i) {
    e = archive_entry_new();
    archive_entry_copy_pathname(e, path);
    CHECK(archive_read_disk_entry_from_file(r, e, -1, NULL) == ARCHIVE_OK);
    while (archive_read_disk_queue_file(r, e, path) == ARCHIVE_RETRY) {
      CHECK(archive_read_disk_next_file(r, 1, &back) == ARCHIVE_OK);
      CHECK(back != NULL && archive_entry_xattr_count(back) == 1);
      archive_entry_free(back);
    }
  }
  while (archive_read_disk_next_file(r, 1, &back) == ARCHIVE_OK) {
    CHECK(archive_entry_xattr_count(back) == 1);
    archive_entry_free(back);
  }

  e = archive_entry_new();
  archive_entry_copy_pathname(e, empty);
  CHECK(archive_read_disk_entry_from_file(r, e, -1, NULL) == ARCHIVE_OK);
  CHECK(archive_entry_xattr_count(e) == 1);
  archive_entry_free(e);

  CHECK(archive_read_disk_set_metadata_ahead(r, 0) == ARCHIVE_OK);
  e = archive_entry_new();
  archive_entry_copy_pathname(e, path);
  CHECK(archive_read_disk_entry_from_file(r, e, -1, NULL) == ARCHIVE_OK);
  CHECK(archive_entry_xattr_count(e) == 1);
  archive_entry_free(e);
  archive_read_finish(r);
}

int main(void) {
  char dir[] = "/tmp/corvex-c-meta-XXXXXX";
  char path[64], empty[64];
  int fd, checked = 0;
  struct stat st;
  struct archive_entry *e;

  sparse_map_api();
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(path, sizeof path, "%s/f", dir);
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  if (pwrite(fd, "data", 4, 4 << 20) != 4 || ftruncate(fd, 8 << 20) != 0) return 1;
  close(fd);

  if (setxattr(path, "user.k", "v", 1, 0) == 0) {
    checked = 1;
    e = read_with(path, NULL, 0);
    CHECK(archive_entry_xattr_count(e) == 1);
    archive_entry_free(e);
    e = read_with(path, archive_read_disk_set_xattrs, 0);
    CHECK(archive_entry_xattr_count(e) == 0);
    archive_entry_free(e);
    snprintf(empty, sizeof empty, "%s/empty", dir);
    fd = open(empty, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      close(fd);
      CHECK(setxattr(empty, "user.k", "v", 1, 0) == 0);
      metadata_ahead(path, empty, 1);
      metadata_ahead(path, empty, 4);
      unlink(empty);
    }
  }
  if (stat(path, &st) == 0 && (int64_t)st.st_blocks * 512 < st.st_size) {
    checked = 1;
    e = read_with(path, NULL, 0);
    CHECK(archive_entry_sparse_count(e) == 0); /* holes only when asked */
    archive_entry_free(e);
    e = read_with(path, archive_read_disk_set_sparse, 1);
    CHECK(archive_entry_sparse_count(e) == 2); /* the data, the final hole */
    CHECK(archive_entry_size(e) == 8 << 20);
    archive_entry_free(e);
  }
  {
    struct archive *r = archive_read_disk_new();
    CHECK(archive_read_disk_set_acls(r, 0) == ARCHIVE_OK);
    CHECK(archive_read_disk_set_fflags(r, 0) == ARCHIVE_OK);
    CHECK(archive_read_disk_set_selinux(r, 1) == ARCHIVE_OK);
    archive_read_finish(r);
  }
  unlink(path);
  rmdir(dir);
  if (!checked && failures == 0) return 77;
  return failures;
}
