/* Built against the installed headers and library: the read-ahead queue of
 * the disk reader and archive_write_data_from_fd, from C99. Files queued
 * relative to a directory descriptor come back in order with their data on
 * worker threads; the archive is read back and checked; a file moved into the
 * archive by descriptor lands whole; a file replaced after its entry was made
 * is refused.
 *
 * Prints one line per check that fails and exits with the number of
 * failures (0: all passed). */
#define _POSIX_C_SOURCE 200809L
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

/* Makes 40 files of predictable size and content, passes them through the disk reader's queue into
   a tar file, and compares what comes out with the same two formulas, so no expected data is
   stored. The second test reuses f05 and f06 left by the first, so the order in main matters. An
   entry given to the queue is freed only after it has been handed back. */
#define FILES 40

static char dir[64];

/* File 0 is empty, file 7 has 6979 bytes and file 8 wraps round to 7976 - 7000 = 976; file 5 alone
   is large, 2097155 bytes, ending 3 bytes past a 512-byte boundary. */
static size_t size_of(int i) { return i == 5 ? (size_t)(2 << 20) + 3 : (size_t)(i * 997) % 7000; }

/* The k / 251 term shifts the pattern, which would otherwise repeat every 256 bytes, so a
   misplaced block shows. For i = 2 and k = 300 the sum is 26 + 2100 + 1 = 2127, stored as 79. */
static unsigned char byte_of(int i, size_t k) { return (unsigned char)(i * 13 + k * 7 + k / 251); }

static void make_file(const char *path, int i) {
  FILE *f = fopen(path, "wb");
  size_t k;
  for (k = 0; k < size_of(i); ++k) fputc(byte_of(i, k), f);
  fclose(f);
}

static struct archive_entry *entry_of(struct archive *disk, const char *path, const char *name) {
  struct archive_entry *e = archive_entry_new();
  archive_entry_copy_pathname(e, name);
  archive_entry_copy_sourcepath(e, path);
  CHECK(archive_read_disk_entry_from_file(disk, e, -1, NULL) == ARCHIVE_OK);
  return e;
}

/* With wait 0 there may be nothing ready, which shows as ARCHIVE_OK with the entry still NULL;
   hence the reset at the top. */
static void write_taken(struct archive *disk, struct archive *out, int wait) {
  struct archive_entry *e = NULL;
  int r;
  while ((r = archive_read_disk_next_file(disk, wait, &e)) == ARCHIVE_RETRY) continue;
  CHECK(r == ARCHIVE_OK);
  if (e == NULL) return;
  CHECK(archive_write_header(out, e) == ARCHIVE_OK);
  while ((r = archive_read_disk_copy_data(disk, out)) == ARCHIVE_RETRY) continue;
  CHECK(r == ARCHIVE_OK);
  archive_entry_free(e);
}

static void queue_and_read_back(void) {
  char path[128], name[32], archive_path[128];
  struct archive *disk = archive_read_disk_new();
  struct archive *out = archive_write_new();
  struct archive *in;
  struct archive_entry *e;
  int i, dirfd, r;
  static char data[(2 << 20) + 16];

  CHECK(archive_read_disk_set_threads(disk, 0) == ARCHIVE_OK);
  for (i = 0; i < FILES; ++i) {
    snprintf(path, sizeof path, "%s/f%02d", dir, i);
    make_file(path, i);
  }
  snprintf(archive_path, sizeof archive_path, "%s/out.tar", dir);
  archive_write_set_format_pax_restricted(out);
  CHECK(archive_write_open_filename(out, archive_path) == ARCHIVE_OK);
  dirfd = open(dir, O_RDONLY);
  CHECK(archive_read_disk_queue_directory(disk, dirfd) == ARCHIVE_OK);
  /* Closed before a name is queued, so relative names must resolve without the caller's
     descriptor. */
  close(dirfd);
  for (i = 0; i < FILES; ++i) {
    snprintf(path, sizeof path, "%s/f%02d", dir, i);
    snprintf(name, sizeof name, "f%02d", i);
    e = entry_of(disk, path, name);
    /* ARCHIVE_RETRY means the queue did not take the entry; writing one queued file out makes room
       before the same entry is offered again. */
    while ((r = archive_read_disk_queue_file(disk, e, name)) == ARCHIVE_RETRY)
      write_taken(disk, out, 1);
    CHECK(r == ARCHIVE_OK);
    if (i % 4 == 3) write_taken(disk, out, 0);
  }
  for (;;) {
    e = NULL;
    r = archive_read_disk_next_file(disk, 1, &e);
    if (r == ARCHIVE_EOF) break;
    CHECK(r == ARCHIVE_OK);
    CHECK(archive_write_header(out, e) == ARCHIVE_OK);
    while ((r = archive_read_disk_copy_data(disk, out)) == ARCHIVE_RETRY) continue;
    CHECK(r == ARCHIVE_OK);
    archive_entry_free(e);
  }
  CHECK(archive_write_close(out) == ARCHIVE_OK);
  archive_write_finish(out);
  archive_read_finish(disk);

  in = archive_read_new();
  archive_read_support_format_all(in);
  CHECK(archive_read_open_filename(in, archive_path, 10240) == ARCHIVE_OK);
  for (i = 0; i < FILES; ++i) {
    size_t got = 0, k;
    ssize_t n;
    int same = 1;
    snprintf(name, sizeof name, "f%02d", i);
    CHECK(archive_read_next_header(in, &e) == ARCHIVE_OK);
    CHECK(strcmp(archive_entry_pathname(e), name) == 0);
    while ((n = archive_read_data(in, data + got, sizeof data - got)) > 0) got += (size_t)n;
    CHECK(got == size_of(i));
    /* Both sides are plain char, whose signedness varies by platform, so bytes above 127 compare
       alike. */
    for (k = 0; k < got; ++k) same &= data[k] == (char)byte_of(i, k);
    CHECK(same);
  }
  CHECK(archive_read_next_header(in, &e) == ARCHIVE_EOF);
  archive_read_finish(in);
}

static void data_from_fd_and_replaced_files(void) {
  char path[128], other[128], archive_path[128];
  struct archive *disk = archive_read_disk_new();
  struct archive *out = archive_write_new();
  struct archive_entry *e, *back = NULL;
  int fd;
  ssize_t n;
  int64_t offset = 0;

  snprintf(path, sizeof path, "%s/f05", dir);
  snprintf(other, sizeof other, "%s/f06", dir);
  snprintf(archive_path, sizeof archive_path, "%s/direct.tar", dir);
  archive_write_set_format_ustar(out);
  CHECK(archive_write_open_filename(out, archive_path) == ARCHIVE_OK);
  e = entry_of(disk, path, "big");
  CHECK(archive_write_header(out, e) == ARCHIVE_OK);
  fd = open(path, O_RDONLY);
  while ((n = archive_write_data_from_fd(out, fd, offset, size_of(5))) > 0) offset += n;
  /* A call may move fewer bytes than asked, so the loop advances offset until 0 marks the end of
     the file. */
  CHECK(n == 0);
  CHECK(offset == (int64_t)size_of(5));
  close(fd);
  CHECK(archive_write_close(out) == ARCHIVE_OK);
  archive_write_finish(out);
  {
    struct stat st;
    CHECK(stat(archive_path, &st) == 0);
    /* Ustar adds no extension headers, so the size is predictable: 2097155 bytes pad to 2097664,
       and 512 for the header plus 1024 for the end mark make 2099200, exactly 205 blocks of 10240. */
    CHECK(st.st_size == (off_t)(512 + (size_of(5) + 511) / 512 * 512 + 1024));
  }

  /* The entry describes f05; the name now holds another file. */
  CHECK(rename(other, path) == 0);
  CHECK(archive_read_disk_queue_file(disk, e, path) == ARCHIVE_OK);
  CHECK(archive_read_disk_next_file(disk, 1, &back) == ARCHIVE_FAILED);
  /* Even a refused file returns its entry, which the caller still has to free. */
  CHECK(back == e);
  /* The refusal comes from a comparison, not a failed system call, so the error number stays 0 and
     the text tells the cause. */
  CHECK(archive_errno(disk) == 0);
  CHECK(strcmp(archive_error_string(disk), "file was replaced while being archived") == 0);
  archive_entry_free(back);
  CHECK(archive_read_disk_set_threads(disk, -2) == ARCHIVE_FATAL);
  archive_read_finish(disk);
}

int main(void) {
  char command[96];
  strcpy(dir, "/tmp/disk_queue.XXXXXX");
  if (mkdtemp(dir) == NULL) return 1;
  queue_and_read_back();
  data_from_fd_and_replaced_files();
  snprintf(command, sizeof command, "rm -rf %s", dir);
  if (system(command) != 0) ++failures;
  return failures;
}
