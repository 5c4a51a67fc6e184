// Feeds arbitrary bytes to the compress (.Z) read filter alone and drains
// everything it decodes. The first input byte picks the size of the client's
// blocks (0: the whole input at once), so codes that straddle upstream blocks
// are exercised too.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz_read::ChunkedSource source{data + 1, size - 1, data[0] == 0 ? size : data[0]};
  struct archive *a = archive_read_new();
  archive_read_support_compression_compress(a);
  fuzz_read::drain_filters(a, source);
  archive_read_finish(a);
  return 0;
}
