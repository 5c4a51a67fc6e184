// Feeds arbitrary bytes through the external program read filter with `cat`
// as the program, registered with a signature taken from the input (so it is
// stacked or not), next to the built-in filters. A matching signature stacks
// `cat` again on its own output, up to the chain's depth limit. Whatever the chain becomes,
// a stream that only passed through `cat` (or nothing) must come out as it
// went in; a stream that a built-in filter decoded is only drained.
//
// Input layout: byte 0 picks the client's block size (0: all at once), byte 1
// the signature length (0 to 3: the form without a signature when 0), then
// the stream, whose first bytes are also the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t *stream = data + 2;
  const size_t length = size - 2;
  fuzz_read::ChunkedSource source{stream, length, data[0] == 0 ? length + 1 : data[0]};
  const size_t signature_length = data[1] % 4 < length ? data[1] % 4 : length;

  struct archive *a = archive_read_new();
  if (signature_length == 0)
    archive_read_support_compression_program(a, "/bin/cat");
  else
    archive_read_support_compression_program_signature(a, "/bin/cat", stream,
                                                        signature_length);
  archive_read_support_compression_all(a);
  if (archive_read_open(a, &source, nullptr, fuzz_read::chunked_source_read, nullptr) ==
      ARCHIVE_OK) {
    bool only_cat = true;
    for (auto *stage = as_read(a)->filter; stage != nullptr; stage = stage->upstream)
      if (stage->code != ARCHIVE_COMPRESSION_PROGRAM && stage->code != ARCHIVE_COMPRESSION_NONE)
        only_cat = false;
    std::string out;
    ssize_t avail = 0;
    const void *p;
    while ((p = __archive_read_ahead(as_read(a), 1, &avail)) != nullptr) {
      out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
      __archive_read_consume(as_read(a), avail);
    }
    if (only_cat && avail == 0 &&
        (out.size() != length || std::memcmp(out.data(), stream, length) != 0))
      std::abort();
  }
  archive_read_finish(a);
  return 0;
}
