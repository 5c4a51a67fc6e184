// Feeds arbitrary bytes to the rpm read filter alone and drains the payload it
// passes on. The first input byte picks the size of the client's blocks (0:
// the whole input at once), so section heads that straddle blocks are
// exercised.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_read::fuzz_filters(data, size, archive_read_support_compression_rpm);
}
