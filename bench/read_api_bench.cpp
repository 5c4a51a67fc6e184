// Reads an archive through the library's C API and reports what it cost.
//
//   read_api_bench data    <archive>   every header and every data block
//   read_api_bench headers <archive>   every header; data is skipped
//
// Prints one line: entries, data bytes delivered, elapsed seconds, and the
// bytes this process read from the kernel (rchar of /proc/self/io), so a run
// of "headers" on a seekable file shows that skipped data is never read.
// Built and run by bench/list_extract_bench.sh; not part of the test suite.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "archive.h"
#include "archive_entry.h"

namespace {

int64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

struct ReadHandle {
  struct archive *a = archive_read_new();
  ~ReadHandle() {
    if (a != nullptr) archive_read_finish(a);
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "data") != 0 && std::strcmp(argv[1], "headers") != 0)) {
    std::fprintf(stderr, "usage: %s data|headers <archive>\n", argv[0]);
    return 2;
  }
  const bool read_data = std::strcmp(argv[1], "data") == 0;

  int64_t rchar_before = bytes_read_so_far();
  auto start = std::chrono::steady_clock::now();

  ReadHandle handle;
  struct archive *a = handle.a;
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, argv[2], 10240) != ARCHIVE_OK) {
    std::fprintf(stderr, "%s\n", archive_error_string(a));
    return 1;
  }

  int64_t entries = 0;
  int64_t data_bytes = 0;
  struct archive_entry *entry;
  int r;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    ++entries;
    if (!read_data) {
      if (archive_read_data_skip(a) < ARCHIVE_WARN) break;
      continue;
    }
    const void *block;
    size_t size;
    int64_t offset;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK)
      data_bytes += static_cast<int64_t>(size);
    if (r != ARCHIVE_EOF) break;
  }
  if (r != ARCHIVE_EOF) {
    std::fprintf(stderr, "%s\n", archive_error_string(a));
    return 1;
  }
  archive_read_close(a);

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t rchar = bytes_read_so_far() - rchar_before;
  std::printf("%s: %" PRId64 " entries, %" PRId64 " data bytes, %.3f s, %" PRId64 " bytes read\n",
              argv[1], entries, data_bytes, seconds, rchar);
  return 0;
}
