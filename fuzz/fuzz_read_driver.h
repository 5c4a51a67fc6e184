// Shared pieces of the read fuzzers: a client that hands the input out in
// blocks of a chosen size, a format that drains the top stage of a filter
// chain, and the "next header, drain data" loop over a handle's entries.
// Header-only: each fuzzer is its own program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace fuzz_read {

// The client for archive_read_open: each read hands out the next `chunk`
// bytes of the input (fewer at the end, 0 at its end). The input is borrowed
// and must outlive the handle's reads.
struct ChunkedSource {
  const uint8_t *data;
  size_t size;
  size_t chunk;
};

inline ssize_t chunked_source_read(struct archive *, void *client, const void **block) {
  auto *s = static_cast<ChunkedSource *>(client);
  const size_t n = std::min(s->chunk, s->size);
  *block = s->data;
  s->data += n;
  s->size -= n;
  return static_cast<ssize_t>(n);
}

namespace detail {

inline int drain_bid(struct archive_read *) { return 1; }

// Reads every byte the filter chain decodes, then answers EOF (or FATAL
// when the chain failed).
inline int drain_read_header(struct archive_read *a, struct archive_entry *) {
  for (;;) {
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
    // Touch the bytes so the sanitizers see every decoded byte being read.
    volatile uint8_t sink = static_cast<const uint8_t *>(p)[avail - 1];
    (void)sink;
    __archive_read_consume(a, avail);
  }
}

inline int drain_read_data(struct archive_read *, const void **, size_t *, int64_t *) {
  return ARCHIVE_EOF;
}

}  // namespace detail

// Runs the filters registered on `a` alone: registers a format that bids on
// anything and reads all decoded bytes in its header call, opens `a` on
// `source` and asks for one header. Does not free `a`.
inline void drain_filters(struct archive *a, ChunkedSource &source) {
  __archive_read_register_format(as_read(a), nullptr, "drain", detail::drain_bid, nullptr,
                                 detail::drain_read_header, detail::drain_read_data, nullptr,
                                 nullptr);
  if (archive_read_open(a, &source, nullptr, chunked_source_read, nullptr) == ARCHIVE_OK) {
    struct archive_entry *entry = nullptr;
    archive_read_next_header(a, &entry);
  }
}

// The whole body of a filter fuzzer: the first input byte picks the size of
// the client's blocks (0: the whole input at once), the rest is the input;
// `support` registers the filters under test on a new handle, which
// drain_filters then runs. Returns 0 for LLVMFuzzerTestOneInput.
inline int fuzz_filters(const uint8_t *data, size_t size, int (*support)(struct archive *)) {
  if (size == 0) return 0;
  ChunkedSource source{data + 1, size - 1, data[0] == 0 ? size : data[0]};
  struct archive *a = archive_read_new();
  support(a);
  drain_filters(a, source);
  archive_read_finish(a);
  return 0;
}

// Bounds on the header loop, so that a reader which keeps failing without
// advancing cannot keep the fuzzer in one input forever.
struct EntryLimits {
  int max_failures;  // RETRY/FAILED headers before giving up
  int max_headers;   // header calls in all
  // Data bytes read from one entry; the rest is left for the reader's skip.
  int64_t max_data = std::numeric_limits<int64_t>::max();
};

// How drain_entries opens the handle: on the memory opener, which can seek
// (formats that read from the end or jump about do so), or as a stream with
// no seek callback (what a pipe gives), so both ways through a reader run.
enum class Opening { kSeekable, kStream };

// Opens `a` on the input in memory and walks its entries: each OK or WARN
// header is passed to `visit(entry)`, which returns true to read the entry's
// data block by block to the end (or to limits.max_data), or false to leave it
// for the reader's skip.
// Stops at EOF, FATAL (from a header or the data), or a limit. Does not free `a`.
template <typename Visit>
void drain_entries(struct archive *a, const uint8_t *data, size_t size, EntryLimits limits,
                   Visit visit, Opening opening = Opening::kSeekable) {
  ChunkedSource source{data, size, 4096};
  int opened = opening == Opening::kSeekable
                   ? archive_read_open_memory(a, data, size)
                   : archive_read_open(a, &source, nullptr, chunked_source_read, nullptr);
  if (opened != ARCHIVE_OK) return;
  struct archive_entry *entry;
  int failures = 0;
  for (int headers = 0; headers < limits.max_headers; ++headers) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED) {
      if (++failures > limits.max_failures) break;
      continue;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    if (!visit(entry)) continue;
    const void *block;
    size_t length;
    int64_t offset;
    int d;
    int64_t total = 0;
    while ((d = archive_read_data_block(a, &block, &length, &offset)) == ARCHIVE_OK) {
      total += static_cast<int64_t>(length);
      if (total > limits.max_data) break;
    }
    if (d == ARCHIVE_FATAL) break;
  }
}

// The limits most format fuzzers use.
constexpr EntryLimits kDefaultLimits{100, 1 << 30};

inline bool read_every_entry(struct archive_entry *) { return true; }

}  // namespace fuzz_read
