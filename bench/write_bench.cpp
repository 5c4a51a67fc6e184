// Bench driver (not part of the build): writes an archive of `count` members,
// each the content of `source`, through the write API in restricted pax to
// /dev/null, reading the source in 64 KiB pieces as the archivers do.
// Usage: write_bench SOURCE COUNT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE COUNT\n", argv[0]);
    return 2;
  }
  const char *source = argv[1];
  int count = std::atoi(argv[2]);
  struct stat st;
  if (stat(source, &st) != 0) {
    std::perror(source);
    return 1;
  }
  struct archive *a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, "/dev/null") != ARCHIVE_OK) {
    std::fprintf(stderr, "%s\n", archive_error_string(a));
    return 1;
  }
  std::vector<char> buffer(65536);
  for (int i = 0; i < count; ++i) {
    struct archive_entry *e = archive_entry_new();
    std::string name = "member" + std::to_string(i);
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_copy_stat(e, &st);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      std::fprintf(stderr, "%s\n", archive_error_string(a));
      return 1;
    }
    int fd = open(source, O_RDONLY);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
      if (archive_write_data(a, buffer.data(), static_cast<size_t>(n)) != n) {
        std::fprintf(stderr, "%s\n", archive_error_string(a));
        return 1;
      }
    }
    close(fd);
    archive_entry_free(e);
  }
  int r = archive_write_close(a);
  archive_write_finish(a);
  return r == ARCHIVE_OK ? 0 : 1;
}
