/* Built against the installed headers and library: the disk writer's thread
 * setting from C99. Extracts the same set of files serially and with worker
 * threads into two scratch directories and compares what came out (data,
 * mode, modification time), checks the setter's refusal of a negative count,
 * and that a worker's failure is reported by archive_write_close naming the
 * entry.
 *
 * Usage: write_disk_threads SCRATCH_DIR. Prints one line per failed check
 * and exits with the number of failures. */
#define _POSIX_C_SOURCE 200809L
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include "check.h"

enum { kFiles = 200 };

static void put_file(struct archive *d, const char *name, int i, size_t size) {
  struct archive_entry *e = archive_entry_new();
  archive_entry_copy_pathname(e, name);
  archive_entry_set_mode(e, AE_IFREG | (i % 2 ? 0640 : 0604));
  archive_entry_set_size(e, (int64_t)size);
  archive_entry_set_mtime(e, 1000000 + i, 0);
  CHECK(archive_write_header(d, e) == ARCHIVE_OK);
  char *data = malloc(size + 1);
  for (size_t k = 0; k < size; ++k) data[k] = (char)('a' + (k + (size_t)i) % 26);
  /* In pieces, as a reader hands them out. */
  size_t done = 0;
  while (done < size) {
    size_t piece = size - done < 512 ? size - done : 512;
    CHECK(archive_write_data_block(d, data + done, piece, (int64_t)done) == ARCHIVE_OK);
    done += piece;
  }
  CHECK(archive_write_finish_entry(d) == ARCHIVE_OK);
  free(data);
  archive_entry_free(e);
}

static void extract(const char *dir, int threads) {
  CHECK(mkdir(dir, 0755) == 0);
  int back = open(".", O_RDONLY);
  CHECK(chdir(dir) == 0);
  struct archive *d = archive_write_disk_new();
  CHECK(archive_write_disk_set_threads(d, threads) == ARCHIVE_OK);
  archive_write_disk_set_options(d, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  char name[64];
  for (int i = 0; i < kFiles; ++i) {
    snprintf(name, sizeof name, "d%d/f%d", i % 7, i);
    put_file(d, name, i, (size_t)(i * 37 % 5000));
  }
  CHECK(archive_write_close(d) == ARCHIVE_OK);
  CHECK(archive_write_finish(d) == ARCHIVE_OK);
  CHECK(fchdir(back) == 0);
  close(back);
}

static int same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  if (sa.st_size != sb.st_size || sa.st_mode != sb.st_mode || sa.st_mtime != sb.st_mtime) return 0;
  FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
  int same = fa != NULL && fb != NULL;
  while (same) {
    int ca = fgetc(fa), cb = fgetc(fb);
    if (ca != cb) same = 0;
    if (ca == EOF) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

int main(int argc, char **argv) {
  if (argc != 2 || chdir(argv[1]) != 0) return 100;

  struct archive *d = archive_write_disk_new();
  CHECK(archive_write_disk_set_threads(d, -1) == ARCHIVE_FAILED);
  CHECK(archive_write_disk_set_threads(d, 0) == ARCHIVE_OK); /* one per core */
  CHECK(archive_write_disk_set_threads(d, 1) == ARCHIVE_OK);
  archive_write_finish(d);

  extract("serial", 1);
  extract("threads", 8);
  char a[128], b[128];
  for (int i = 0; i < kFiles; ++i) {
    snprintf(a, sizeof a, "serial/d%d/f%d", i % 7, i);
    snprintf(b, sizeof b, "threads/d%d/f%d", i % 7, i);
    if (!same_file(a, b)) {
      fprintf(stderr, "differs: %s\n", b);
      ++failures;
    }
  }

  /* A write that fails in a worker: files may not grow past 4 KiB here. */
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old, small = {4096, 4096};
  getrlimit(RLIMIT_FSIZE, &old);
  small.rlim_max = old.rlim_max;
  CHECK(setrlimit(RLIMIT_FSIZE, &small) == 0);
  CHECK(mkdir("limited", 0755) == 0 && chdir("limited") == 0);
  d = archive_write_disk_new();
  CHECK(archive_write_disk_set_threads(d, 4) == ARCHIVE_OK);
  put_file(d, "fits", 1, 100);
  put_file(d, "too-big", 2, 10000);
  int r = archive_write_close(d);
  CHECK(r == ARCHIVE_WARN);
  const char *message = archive_error_string(d);
  CHECK(message != NULL && strstr(message, "too-big: Write failed") != NULL);
  CHECK(message != NULL && strstr(message, "fits") == NULL);
  archive_write_finish(d);
  setrlimit(RLIMIT_FSIZE, &old);
  return failures;
}
