// Feeds arbitrary bytes to the zip reader. Entries are alternately read to
// the end and left for the reader's skip, so both ways through a member
// (decoding and skipping by size or by decoding) see damaged input.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  unsigned index = 0;
  fuzz_read::drain_entries(a, data, size, fuzz_read::kDefaultLimits,
                           [&index](struct archive_entry *) { return index++ % 2 == 0; });
  archive_read_finish(a);
  return 0;
}
