/* Built against the installed headers and library: the disk reader's
 * metadata setters and the entry's sparse map, from C99. A file with a user
 * attribute and holes is read with the defaults (attributes on, holes off),
 * then with each setter switched, and the sparse map is walked.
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

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                \
      ++failures;                                                    \
    }                                                                \
  } while (0)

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

int main(void) {
  char dir[] = "/tmp/corvex-c-meta-XXXXXX";
  char path[64];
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
