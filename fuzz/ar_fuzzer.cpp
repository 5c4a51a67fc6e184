// Feeds arbitrary bytes to the ar reader and drains every entry's data.
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_ar(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry *entry;
    int r;
    int failures = 0;  // a reader that fails without advancing must not hang us
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN ||
           r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
      if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
        if (++failures > 100) break;
        continue;
      }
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
