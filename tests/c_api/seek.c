/* Random access from C: a zip made in memory is read back through the
 * caller's own callbacks, once with a seek callback and once without.  With
 * it the central directory is used (the executable mode comes back and the
 * seek callback is called); without it the stream reader gives its default
 * mode.  Exit status names the first failed check. */
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <string.h>

struct source {
  const char *bytes;
  size_t size;
  size_t next;
  int seeks;
};

static ssize_t source_read(struct archive *a, void *data, const void **block) {
  struct source *s = data;
  size_t left = s->size - s->next;
  (void)a;
  if (left > 100) left = 100; /* small blocks, so seeks really move */
  *block = s->bytes + s->next;
  s->next += left;
  return (ssize_t)left;
}

static int64_t source_seek(struct archive *a, void *data, int64_t offset, int whence) {
  struct source *s = data;
  int64_t base = whence == SEEK_END ? (int64_t)s->size : whence == SEEK_CUR ? (int64_t)s->next : 0;
  int64_t target = base + offset;
  if (target < 0 || target > (int64_t)s->size) {
    archive_set_error(a, 22, "seek out of range");
    return ARCHIVE_FATAL;
  }
  s->next = (size_t)target;
  ++s->seeks;
  return target;
}

static int read_mode(const char *bytes, size_t size, int with_seek, int *mode, int *seeks) {
  struct source s = {bytes, size, 0, 0};
  struct archive *a = archive_read_new();
  struct archive_entry *e;
  archive_read_support_format_zip(a);
  if (with_seek && archive_read_set_seek_callback(a, source_seek) != ARCHIVE_OK) return -1;
  if (archive_read_open(a, &s, NULL, source_read, NULL) != ARCHIVE_OK) return -1;
  if (archive_read_next_header(a, &e) != ARCHIVE_OK) return -1;
  *mode = (int)archive_entry_mode(e);
  if (archive_read_next_header(a, &e) != ARCHIVE_EOF) return -1;
  *seeks = s.seeks;
  archive_read_finish(a);
  return 0;
}

int main(void) {
  static char zip[4096];
  size_t used = 0;
  struct archive *w = archive_write_new();
  struct archive_entry *e = archive_entry_new();
  int mode = 0, seeks = 0;
  archive_write_set_format_zip(w);
  archive_write_set_bytes_per_block(w, 0);
  if (archive_write_open_memory(w, zip, sizeof zip, &used) != ARCHIVE_OK) return 2;
  archive_entry_copy_pathname(e, "run.sh");
  archive_entry_set_mode(e, AE_IFREG | 0755);
  archive_entry_set_size(e, 10);
  if (archive_write_header(w, e) != ARCHIVE_OK) return 3;
  if (archive_write_data(w, "#!/bin/sh\n", 10) != 10) return 4;
  archive_write_finish(w);
  archive_entry_free(e);

  if (read_mode(zip, used, 1, &mode, &seeks) != 0) return 5;
  if (mode != (AE_IFREG | 0755) || seeks == 0) return 6;
  if (read_mode(zip, used, 0, &mode, &seeks) != 0) return 7;
  if (mode != (AE_IFREG | 0644) || seeks != 0) return 8;
  puts("ok");
  return 0;
}
