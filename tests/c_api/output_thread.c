/* Built against the installed headers and library: the write handle's output
 * thread, from C99. The same entries written with and without the thread,
 * through archive_write_open_filename and archive_write_open_fd, give the
 * same file, also when file data is moved into the archive by descriptor
 * between buffered writes; a write that fails on the thread is reported by
 * a later call with its errno, and the archive is not closed as a success.
 *
 * Usage: output_thread SCRATCH_DIR. Prints one line per check that fails and
 * exits with the number of failures (0: all passed). */
#define _POSIX_C_SOURCE 200809L
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

static const char *dir;
static char source[256];
static unsigned char chunk[300000];

/* One entry of `size` bytes of `chunk`, written in pieces. Returns the
 * worst status seen. */
static int put(struct archive *a, const char *name, size_t size) {
  struct archive_entry *e = archive_entry_new();
  int worst = ARCHIVE_OK;
  size_t done = 0;
  archive_entry_copy_pathname(e, name);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, (int64_t)size);
  archive_entry_set_mtime(e, 1000000000, 0);
  if (archive_write_header(a, e) != ARCHIVE_OK) worst = ARCHIVE_FATAL;
  while (worst == ARCHIVE_OK && done < size) {
    size_t n = size - done < sizeof chunk ? size - done : sizeof chunk;
    if (archive_write_data(a, chunk, n) != (ssize_t)n) worst = ARCHIVE_FATAL;
    done += n;
  }
  archive_entry_free(e);
  return worst;
}

/* The entry "moved", the source file's data sent by descriptor. Its header
 * starts at 3584, so its data starts on a page and may move in the kernel. */
static int put_moved(struct archive *a) {
  struct archive_entry *e = archive_entry_new();
  struct stat st;
  int fd = open(source, O_RDONLY);
  int64_t offset = 0;
  ssize_t n = 0;
  int r;
  CHECK(fd >= 0 && fstat(fd, &st) == 0);
  archive_entry_copy_pathname(e, "moved");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, st.st_size);
  r = archive_write_header(a, e);
  while (r == ARCHIVE_OK && (n = archive_write_data_from_fd(a, fd, offset, 1 << 20)) > 0)
    offset += n;
  if (n < 0) r = ARCHIVE_FATAL;
  close(fd);
  archive_entry_free(e);
  return r;
}

/* Writes the test archive to `path` (through a descriptor when `by_fd`),
 * with the output thread when `threaded`. */
static void write_archive(const char *path, int threaded, int by_fd) {
  struct archive *a = archive_write_new();
  int fd = -1;
  CHECK(archive_write_set_format_ustar(a) == ARCHIVE_OK);
  CHECK(archive_write_set_output_thread(a, threaded) == ARCHIVE_OK);
  if (by_fd) {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(archive_write_open_fd(a, fd) == ARCHIVE_OK);
  } else {
    CHECK(archive_write_open_filename(a, path) == ARCHIVE_OK);
  }
  CHECK(put(a, "small", 3072) == ARCHIVE_OK);
  CHECK(put_moved(a) == ARCHIVE_OK);
  CHECK(put(a, "large", (5u << 20) + 77) == ARCHIVE_OK);
  CHECK(put(a, "last", 1234) == ARCHIVE_OK);
  CHECK(archive_write_close(a) == ARCHIVE_OK);
  archive_write_finish(a);
  if (fd >= 0) close(fd);
}

static int same_bytes(const char *x, const char *y) {
  FILE *f = fopen(x, "rb"), *g = fopen(y, "rb");
  int same = f != NULL && g != NULL, c;
  while (same && (c = fgetc(f)) != EOF) same = c == fgetc(g);
  if (same) same = fgetc(g) == EOF;
  if (f != NULL) fclose(f);
  if (g != NULL) fclose(g);
  return same;
}

static void same_file_either_way(void) {
  char serial[256], threaded[256], by_fd[256];
  snprintf(serial, sizeof serial, "%s/serial.tar", dir);
  snprintf(threaded, sizeof threaded, "%s/threaded.tar", dir);
  snprintf(by_fd, sizeof by_fd, "%s/by_fd.tar", dir);
  write_archive(serial, 0, 0);
  write_archive(threaded, 1, 0);
  write_archive(by_fd, 1, 1);
  CHECK(same_bytes(serial, threaded));
  CHECK(same_bytes(serial, by_fd));
}

/* The file may not grow past 64 KiB: the thread's write fails with EFBIG
 * and a later call says so. */
static void write_error_reported(void) {
  char path[256];
  struct rlimit old, low;
  struct archive *a = archive_write_new();
  int worst = ARCHIVE_OK, i;
  snprintf(path, sizeof path, "%s/limited.tar", dir);
  signal(SIGXFSZ, SIG_IGN);
  CHECK(getrlimit(RLIMIT_FSIZE, &old) == 0);
  low = old;
  low.rlim_cur = 64 * 1024;
  CHECK(setrlimit(RLIMIT_FSIZE, &low) == 0);
  archive_write_set_format_ustar(a);
  archive_write_set_output_thread(a, 1);
  CHECK(archive_write_open_filename(a, path) == ARCHIVE_OK);
  for (i = 0; i < 8 && worst == ARCHIVE_OK; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%d", i);
    worst = put(a, name, 1 << 20);
  }
  if (worst == ARCHIVE_OK) worst = archive_write_close(a);
  CHECK(worst == ARCHIVE_FATAL);
  CHECK(archive_errno(a) == EFBIG);
  CHECK(archive_error_string(a) != NULL && strcmp(archive_error_string(a), "Write error") == 0);
  /* Every call after the failure fails too. */
  CHECK(archive_write_data(a, chunk, 10) < 0 || archive_write_close(a) != ARCHIVE_OK);
  archive_write_finish(a);
  CHECK(setrlimit(RLIMIT_FSIZE, &old) == 0);
}

int main(int argc, char **argv) {
  size_t i;
  FILE *f;
  if (argc < 2) return 1;
  dir = argv[1];
  for (i = 0; i < sizeof chunk; ++i) chunk[i] = (unsigned char)(i * 7 + i / 4093);
  snprintf(source, sizeof source, "%s/source", dir);
  f = fopen(source, "wb");
  for (i = 0; i < 3; ++i) fwrite(chunk, 1, sizeof chunk, f);
  fclose(f);
  same_file_either_way();
  write_error_reported();
  return failures;
}
