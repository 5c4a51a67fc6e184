// Feeds arbitrary bytes through every filter and every format, reading each
// entry's data to the end, so that damaged input in any module is reached.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  if (a == nullptr) return 0;
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  // A bounded number of entries: a reader that keeps answering RETRY on
  // the same bytes must not keep the fuzzer here forever.
  fuzz_read::drain_entries(a, data, size, fuzz_read::EntryLimits{10000, 10000},
                           fuzz_read::read_every_entry);
  archive_read_finish(a);
  return 0;
}
