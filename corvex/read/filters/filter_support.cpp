// Plumbing shared by the read filters; see filter_support.h.
#include "read/filters/filter_support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

// Does the steps that decoding stages have in common: filling a bidder slot, wiring a stage's
// operations, borrowing input from the stage below and looking ahead in it. Borrowed bytes stay in
// place until they are consumed, and of these functions just the zero check consumes. The thread
// count set on a new handle is stored there and read back when a stage asks for it.
int __archive_read_filter_register(
    struct archive *a,
    int (*bid)(struct archive_read_filter_bidder *, struct archive_read_filter *),
    int (*init)(struct archive_read_filter *), int (*free)(struct archive_read_filter_bidder *),
    void *data) {
  struct archive_read_filter_bidder *bidder = __archive_read_get_bidder(as_read(a));
  bidder->data = data;
  bidder->bid = bid;
  bidder->init = init;
  bidder->options = nullptr;
  bidder->free = free;
  return ARCHIVE_OK;
}

void __archive_read_filter_install(struct archive_read_filter *self, void *data,
                                   ssize_t (*read)(struct archive_read_filter *, const void **),
                                   int (*close)(struct archive_read_filter *)) {
  self->data = data;
  self->read = read;
  self->skip = nullptr;
  self->close = close;
}

void __archive_read_filter_set_truncated(struct archive_read_filter *self, const char *kind) {
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated %s input",
                    kind);
}

const void *__archive_read_filter_input(struct archive_read_filter *self, const char *kind,
                                        unsigned *offered) {
  ssize_t avail = 0;
  const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
  if (in == nullptr) {
    if (avail >= 0) __archive_read_filter_set_truncated(self, kind);  // else upstream's message
    return nullptr;
  }
  *offered = static_cast<unsigned>(std::min<ssize_t>(avail, UINT_MAX));
  return in;
}

int __archive_read_filter_threads(struct archive_read_filter *self) {
  const int threads = self->archive->filter_threads;
  return threads > 0 ? threads : 1;
}

namespace {
uint32_t le32_at(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

uint32_t __archive_read_filter_frame_magic(struct archive_read_filter *stage, size_t limit) {
  size_t offset = 0;
  for (;;) {
    // Testing offset first keeps the unsigned subtraction from wrapping. With limit 100 and offset
    // 96 only 4 bytes remain, too few for a magic and a length, so the search ends.
    if (offset > limit || limit - offset < 8) return 0;
    ssize_t avail = 0;
    // Four bytes are asked for first, so a last frame too short to hold a length can still be
    // identified.
    auto *p = static_cast<const unsigned char *>(
        __archive_read_filter_ahead(stage, offset + 4, &avail));
    if (p == nullptr) return 0;
    const uint32_t magic = le32_at(p + offset);
    if ((magic & 0xFFFFFFF0U) != 0x184D2A50U) return magic;
    p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, offset + 8, &avail));
    if (p == nullptr) return 0;
    const uint64_t length = le32_at(p + offset + 4);
    // Bounding length before the addition keeps offset at no more than twice limit. A length of 20
    // moves offset from 0 to 28.
    if (length > limit) return 0;
    offset += 8 + static_cast<size_t>(length);
  }
}

bool __archive_read_filter_only_zeros_left(struct archive_read_filter *stage) {
  for (;;) {
    ssize_t avail = 0;
    auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 1, &avail));
    if (p == nullptr) return avail == 0;
    ssize_t zeros = 0;
    while (zeros < avail && p[zeros] == 0) ++zeros;
    // The zeros are consumed before the test, so the first other byte is next in line for whoever
    // reads the stage afterwards.
    __archive_read_filter_consume(stage, zeros);
    if (zeros < avail) return false;
  }
}

extern "C" int archive_read_set_compression_threads(struct archive *a, int threads) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_set_compression_threads");
  if (threads < 0) {
    archive_set_error(a, EINVAL, "Invalid thread count %d", threads);
    return ARCHIVE_FATAL;
  }
  // Zero stands for as many threads as there are usable processors.
  if (threads == 0) threads = __archive_usable_processors();
  as_read(a)->filter_threads = threads;
  return ARCHIVE_OK;
}
