// Feeds arbitrary bytes to the tar reader (every dialect: old, ustar, GNU,
// pax, Solaris) and drains the entries' data block by block. Data blocks
// rather than archive_read_data: a damaged sparse size may name an
// enormous trailing hole, which is a valid request, not a fault.
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    struct archive_entry *entry;
    int r;
    int failures = 0;  // each RETRY/FAILED moves on, but bound the run anyway
    // The last input byte picks whose data is left unread (bit i for entry
    // i, modulo 8), so the next header call steps over it through the skip
    // path. Archives end in zero blocks, so seeds read everything.
    const unsigned skip_mask = size > 0 ? data[size - 1] : 0;
    unsigned entries = 0;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN ||
           r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
      if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
        if (++failures > 1000) break;
        continue;
      }
      archive_entry_pathname(entry);
      archive_entry_pathname_w(entry);
      archive_entry_acl_text_w(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
      if (skip_mask >> (entries++ % 8) & 1) continue;
      const void *block;
      size_t length;
      int64_t offset;
      int d;
      while ((d = archive_read_data_block(a, &block, &length, &offset)) == ARCHIVE_OK) {
      }
      if (d == ARCHIVE_FATAL) break;
    }
  }
  archive_read_finish(a);
  return 0;
}
