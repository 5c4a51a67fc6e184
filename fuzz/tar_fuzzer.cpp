// Feeds arbitrary bytes to the tar reader (every dialect: old, ustar, GNU,
// pax, Solaris) and drains the entries' data block by block. Data blocks
// rather than archive_read_data: a damaged sparse size may name an
// enormous trailing hole, which is a valid request, not a fault.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_tar(a);
  // The last input byte picks whose data is left unread (bit i for entry
  // i, modulo 8), so the next header call steps over it through the skip
  // path. Archives end in zero blocks, so seeds read everything.
  const unsigned skip_mask = size > 0 ? data[size - 1] : 0;
  unsigned entries = 0;
  // Each RETRY/FAILED moves on, but bound the run anyway.
  fuzz_read::drain_entries(
      a, data, size, fuzz_read::EntryLimits{1000, 1 << 30},
      [&](struct archive_entry *entry) {
        archive_entry_pathname(entry);
        archive_entry_pathname_w(entry);
        archive_entry_acl_text_w(entry,
                                 ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
        return (skip_mask >> (entries++ % 8) & 1) == 0;
      });
  archive_read_finish(a);
  return 0;
}
