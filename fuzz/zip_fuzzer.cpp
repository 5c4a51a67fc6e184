// Feeds arbitrary bytes to the zip reader. Entries are alternately read to
// the end and left for the reader's skip, so both ways through a member
// (decoding and skipping by size or by decoding) see damaged input.
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry *entry;
    int r;
    int failures = 0;  // a reader that fails without advancing must not hang us
    unsigned index = 0;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN ||
           r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
      if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
        if (++failures > 100) break;
        continue;
      }
      if (index++ % 2 == 1) continue;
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
