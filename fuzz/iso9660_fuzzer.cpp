// Feeds arbitrary bytes to the ISO9660 reader and drains every entry's data,
// from a seekable source (passing over data by seeks) and as a stream.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (fuzz_read::Opening opening : {fuzz_read::Opening::kSeekable, fuzz_read::Opening::kStream}) {
    struct archive *a = archive_read_new();
    archive_read_support_format_iso9660(a);
    fuzz_read::drain_entries(a, data, size, fuzz_read::kDefaultLimits,
                             fuzz_read::read_every_entry, opening);
    archive_read_finish(a);
  }
  return 0;
}
