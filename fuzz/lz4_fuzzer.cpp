// Feeds arbitrary bytes to the lz4 read filter alone and drains what it
// decodes. The first input byte picks the size of the client's blocks (0:
// the whole input at once), so look-ahead across block boundaries is
// exercised too.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_read::fuzz_filters(data, size, archive_read_support_compression_lz4);
}
