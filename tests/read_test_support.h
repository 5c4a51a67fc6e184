// Test doubles for the read pipeline: a client that hands out a byte string
// in fixed-size blocks, a format that hands out one entry made of scripted
// (offset, bytes) blocks, and a format that drains what the filter chain
// decodes. All are registered through the same interfaces the real modules
// use.
#ifndef CORVEX_TESTS_READ_TEST_SUPPORT_H
#define CORVEX_TESTS_READ_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace readtest {

namespace drain_detail {
inline int bid(struct archive_read *) { return 1; }
inline int read_header(struct archive_read *a, struct archive_entry *) {
  auto *out = static_cast<std::string *>(a->format->data);
  for (;;) {
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
    out->append(static_cast<const char *>(p), static_cast<size_t>(avail));
    __archive_read_consume(a, avail);
  }
}
inline int read_data(struct archive_read *, const void **, size_t *, int64_t *) {
  return ARCHIVE_EOF;
}
}  // namespace drain_detail

// Registers on read handle `a` a format "drain" that bids on anything and, in
// its header call, appends every byte the top filter stage decodes to `*out`
// (which must outlive the reads); the header call then answers ARCHIVE_EOF, or
// ARCHIVE_FATAL when the chain failed. Returns the registration status.
inline int register_drain_format(struct archive *a, std::string *out) {
  return __archive_read_register_format(as_read(a), out, "drain", drain_detail::bid, nullptr,
                                        drain_detail::read_header, drain_detail::read_data,
                                        nullptr, nullptr);
}

// Serves `bytes` in blocks of `block` bytes, each a pointer into `bytes`.
struct ChunkClient {
  std::string bytes;
  size_t block = 100;
  size_t next = 0;
  int reads = 0;
  int skips = 0;
  int64_t skipped = 0;
  bool closed = false;

  static ssize_t read(struct archive *, void *data, const void **out) {
    auto *c = static_cast<ChunkClient *>(data);
    ++c->reads;
    size_t left = c->bytes.size() - c->next;
    size_t n = left < c->block ? left : c->block;
    *out = c->bytes.data() + c->next;
    c->next += n;
    return static_cast<ssize_t>(n);
  }
  static int64_t skip(struct archive *, void *data, int64_t request) {
    auto *c = static_cast<ChunkClient *>(data);
    ++c->skips;
    int64_t left = static_cast<int64_t>(c->bytes.size() - c->next);
    int64_t n = request < left ? request : left;
    c->next += static_cast<size_t>(n);
    c->skipped += n;
    return n;
  }
  static int close(struct archive *, void *data) {
    static_cast<ChunkClient *>(data)->closed = true;
    return ARCHIVE_OK;
  }
};

struct Block {
  int64_t offset;
  std::string bytes;
};

// One regular-file entry of `size` bytes (size < 0: unset) whose data comes
// as `blocks`; then the end of the archive. read_data_skip is left to the core
// unless `skip_result` is set, in which case the skip returns it.
struct ScriptedFormat {
  int bid = 10;
  int64_t size = -1;
  std::vector<Block> blocks;
  size_t next_block = 0;
  int headers = 0;
  bool has_skip = false;
  int skip_result = ARCHIVE_OK;

  static ScriptedFormat *self(struct archive_read *a) {
    return static_cast<ScriptedFormat *>(a->format->data);
  }
  static int do_bid(struct archive_read *a) { return self(a)->bid; }
  static int read_header(struct archive_read *a, struct archive_entry *entry) {
    ScriptedFormat *f = self(a);
    if (f->headers++ > 0) return ARCHIVE_EOF;
    archive_entry_copy_pathname(entry, "file");
    archive_entry_set_filetype(entry, AE_IFREG);
    if (f->size >= 0) archive_entry_set_size(entry, f->size);
    a->archive.format_name = "scripted";
    return ARCHIVE_OK;
  }
  static int read_data(struct archive_read *a, const void **block, size_t *size,
                       int64_t *offset) {
    ScriptedFormat *f = self(a);
    if (f->next_block >= f->blocks.size()) {
      *block = nullptr;
      *size = 0;
      *offset = f->size < 0 ? 0 : f->size;
      return ARCHIVE_EOF;
    }
    const Block &b = f->blocks[f->next_block++];
    *block = b.bytes.data();
    *size = b.bytes.size();
    *offset = b.offset;
    return ARCHIVE_OK;
  }
  static int skip(struct archive_read *a) { return self(a)->skip_result; }

  int register_on(struct archive *a) {
    return __archive_read_register_format(as_read(a), this, "scripted", do_bid, nullptr,
                                          read_header, read_data, has_skip ? skip : nullptr,
                                          nullptr);
  }
};

}  // namespace readtest

#endif
