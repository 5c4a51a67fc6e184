/* Built against the installed headers and library: writes a small archive
 * through each new compressor with threads, reads it back with the read
 * thread setter, and checks the names the handles report. */
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <string.h>

/* Runs one small tar file through zstd, lz4, gzip and xz in turn, each written to memory and read
   back from the same buffer. The first step that goes wrong ends the run with its own number, 10
   to 17 while writing and 20 to 27 while reading, which becomes the exit status. Each round
   overwrites the buffer, and `used` says how much of it counts. */
static char packed[1 << 20];

static int round_trip(int (*select)(struct archive *), const char *options,
                      const char *name, int code) {
  static const char body[] = "compressed from C\n";
  size_t used = 0;
  struct archive *w = archive_write_new();
  if (w == NULL || select(w) != ARCHIVE_OK) return 10;
  if (archive_write_set_format_pax_restricted(w) != ARCHIVE_OK) return 11;
  if (options != NULL && archive_write_set_compressor_options(w, options) != ARCHIVE_OK) {
    fprintf(stderr, "%s: %s\n", name, archive_error_string(w));
    return 12;
  }
  /* Asked before the archive is opened, so the name has to come from the setup calls alone. */
  if (strcmp(archive_compression_name(w), name) != 0) return 13;
  if (archive_write_open_memory(w, packed, sizeof packed, &used) != ARCHIVE_OK) return 14;
  struct archive_entry *e = archive_entry_new();
  archive_entry_set_pathname(e, "file.txt");
  archive_entry_set_mode(e, 0100644);
  /* The tar header carries the size ahead of the data, so it is set first; sizeof counts the
     closing NUL, leaving 19 - 1 = 18 bytes. */
  archive_entry_set_size(e, (int64_t)(sizeof body - 1));
  if (archive_write_header(w, e) != ARCHIVE_OK) return 15;
  if (archive_write_data(w, body, sizeof body - 1) != (ssize_t)(sizeof body - 1)) return 16;
  archive_entry_free(e);
  /* Closing flushes the compressor and the end of the archive, so `used` is final only from here
     on. */
  if (archive_write_close(w) != ARCHIVE_OK) return 17;
  archive_write_finish(w);

  struct archive *r = archive_read_new();
  archive_read_support_compression_all(r);
  archive_read_support_format_all(r);
  if (archive_read_set_compression_threads(r, -1) != ARCHIVE_FATAL) return 20;
  /* A refused count must leave the reader usable: the same handle takes 4 right after rejecting
     -1. */
  if (archive_read_set_compression_threads(r, 4) != ARCHIVE_OK) return 21;
  if (archive_read_open_memory(r, packed, used) != ARCHIVE_OK) return 22;
  struct archive_entry *got;
  if (archive_read_next_header(r, &got) != ARCHIVE_OK) return 23;
  if (strcmp(archive_entry_pathname(got), "file.txt") != 0) return 24;
  char data[64];
  /* The buffer is larger than the 18 bytes expected, so surplus data would show up as a different
     count. */
  if (archive_read_data(r, data, sizeof data) != (ssize_t)(sizeof body - 1)) return 25;
  if (memcmp(data, body, sizeof body - 1) != 0) return 26;
  if (archive_compression(r) != code || strcmp(archive_compression_name(r), name) != 0) return 27;
  archive_read_finish(r);
  return 0;
}

int main(void) {
  int rc = round_trip(archive_write_set_compression_zstd, "zstd:threads=2,zstd:compression-level=-3",
                      "zstd", ARCHIVE_COMPRESSION_ZSTD);
  if (rc == 0)
    rc = round_trip(archive_write_set_compression_lz4, "lz4:compression-level=9", "lz4",
                    ARCHIVE_COMPRESSION_LZ4);
  if (rc == 0)
    rc = round_trip(archive_write_set_compression_gzip, "gzip:threads=3", "gzip",
                    ARCHIVE_COMPRESSION_GZIP);
  if (rc == 0)
    rc = round_trip(archive_write_set_compression_xz, "xz:threads=2", "xz",
                    ARCHIVE_COMPRESSION_XZ);
  if (rc != 0) fprintf(stderr, "failed with %d\n", rc);
  return rc;
}
