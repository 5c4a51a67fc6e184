// Feeds arbitrary bytes to the zip reader, twice: from a seekable source
// (the central directory at the end decides the members) and as a stream
// (the local headers in order). Entries are alternately read to the end and
// left for the reader's skip, so both ways through a member (decoding and
// skipping by size or by decoding) see damaged input.
#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (fuzz_read::Opening opening : {fuzz_read::Opening::kSeekable, fuzz_read::Opening::kStream}) {
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    unsigned index = 0;
    fuzz_read::drain_entries(
        a, data, size, fuzz_read::kDefaultLimits,
        [&index](struct archive_entry *) { return index++ % 2 == 0; }, opening);
    archive_read_finish(a);
  }
  return 0;
}
