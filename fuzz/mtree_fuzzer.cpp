// Feeds arbitrary bytes to the mtree reader and drains every entry's data.
// The reader looks files up relative to the working directory, so the
// fuzzer works in an empty directory of its own: runs stay repeatable and
// never read the tree they were started in.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/mtree-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_mtree(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry *entry;
    int r;
    int failures = 0;  // a reader that fails without advancing must not hang us
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN ||
           r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
      if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
        if (++failures > 100000) break;
        continue;
      }
      const void *block;
      size_t length;
      int64_t offset;
      int64_t total = 0;
      while (archive_read_data_block(a, &block, &length, &offset) == ARCHIVE_OK) {
        // Absolute names may reach big files on the machine; their data
        // proves nothing more after the first blocks.
        total += static_cast<int64_t>(length);
        if (total > (1 << 20)) break;
      }
    }
  }
  archive_read_finish(a);
  return 0;
}
