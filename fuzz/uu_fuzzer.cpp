// Feeds arbitrary bytes to the uu read filter alone and drains everything it
// decodes. The first input byte picks the size of the client's blocks (0: the
// whole input at once), so lines that straddle upstream blocks are exercised.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace {

struct Source {
  const uint8_t *data;
  size_t size;
  size_t chunk;
};

ssize_t source_read(struct archive *, void *client, const void **block) {
  auto *s = static_cast<Source *>(client);
  const size_t n = std::min(s->chunk, s->size);
  *block = s->data;
  s->data += n;
  s->size -= n;
  return static_cast<ssize_t>(n);
}

int drain_bid(struct archive_read *) { return 1; }

int drain_read_header(struct archive_read *a, struct archive_entry *) {
  for (;;) {
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
    volatile uint8_t sink = static_cast<const uint8_t *>(p)[avail - 1];
    (void)sink;
    __archive_read_consume(a, avail);
  }
}

int drain_read_data(struct archive_read *, const void **, size_t *, int64_t *) {
  return ARCHIVE_EOF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Source source{data + 1, size - 1, data[0] == 0 ? size : data[0]};
  struct archive *a = archive_read_new();
  archive_read_support_compression_uu(a);
  __archive_read_register_format(as_read(a), nullptr, "drain", drain_bid, nullptr,
                                 drain_read_header, drain_read_data, nullptr, nullptr);
  if (archive_read_open(a, &source, nullptr, source_read, nullptr) == ARCHIVE_OK) {
    struct archive_entry *entry = nullptr;
    archive_read_next_header(a, &entry);
  }
  archive_read_finish(a);
  return 0;
}
