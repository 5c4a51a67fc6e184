// Feeds arbitrary bytes through every filter and every format, reading each
// entry's data to the end, so that damaged input in any module is reached.
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  if (a == nullptr) return 0;
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry *entry;
    // A bounded number of entries: a reader that keeps answering RETRY on
    // the same bytes must not keep the fuzzer here forever.
    for (int entries = 0; entries < 10000; ++entries) {
      int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
      if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) continue;
      const void *block;
      size_t length;
      int64_t offset;
      while (archive_read_data_block(a, &block, &length, &offset) == ARCHIVE_OK) {
      }
    }
  }
  archive_read_finish(a);
  return 0;
}
