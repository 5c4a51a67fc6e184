// Feeds arbitrary bytes to the ar reader and drains every entry's data.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_ar(a);
  fuzz_read::drain_entries(a, data, size, fuzz_read::kDefaultLimits, fuzz_read::read_every_entry);
  archive_read_finish(a);
  return 0;
}
