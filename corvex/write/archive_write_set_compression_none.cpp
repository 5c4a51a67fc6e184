// The pass-through compressor: blocks the format's output into records of
// bytes_per_block for the client. Whole blocks are handed to the client
// straight from the caller's buffer; only the pieces that do not fill a block
// are copied, so every byte is copied at most once. The last block follows
// the last-block rule (__archive_write_last_block_size).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

struct NoneState {
  std::vector<unsigned char> buffer;  // one block; empty when blocking is off
  size_t used = 0;                    // bytes waiting in `buffer`
};

NoneState *state_of(struct archive_write *a) { return static_cast<NoneState *>(a->compressor.data); }

int none_write(struct archive_write *a, const void *buffer, size_t length) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  NoneState *state = state_of(a);
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;

  if (state->buffer.empty()) {
    if (__archive_write_client_all(a, p, remaining) != ARCHIVE_OK) return ARCHIVE_FATAL;
  } else {
    const size_t block = state->buffer.size();
    if (state->used > 0) {
      size_t n = std::min(remaining, block - state->used);
      std::memcpy(state->buffer.data() + state->used, p, n);
      state->used += n;
      p += n;
      remaining -= n;
      if (state->used == block) {
        if (__archive_write_client_all(a, state->buffer.data(), block) != ARCHIVE_OK)
          return ARCHIVE_FATAL;
        state->used = 0;
      }
    }
    // Whole blocks go to the client from the caller's memory, one call per block.
    while (remaining >= block) {
      ssize_t taken = a->client_writer(&a->archive, a->client_data, p, block);
      if (taken <= 0) return ARCHIVE_FATAL;
      size_t n = std::min(static_cast<size_t>(taken), block);
      a->archive.position_compressed += static_cast<int64_t>(n);
      p += n;
      remaining -= n;
    }
    if (remaining > 0) {
      std::memcpy(state->buffer.data() + state->used, p, remaining);
      state->used += remaining;
    }
  }
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

int none_finish(struct archive_write *a) {
  const auto state = __archive_write_take<NoneState>(a->compressor.data);
  if (state == nullptr) return ARCHIVE_OK;
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  return __archive_write_client_last_block(a, state->buffer.data(), state->buffer.size(),
                                           state->used);
}

int none_init(struct archive_write *a) {
  a->archive.compression = ARCHIVE_COMPRESSION_NONE;
  a->archive.compression_name = "none";
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  std::unique_ptr<NoneState> state;
  try {
    state = std::make_unique<NoneState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for output buffering");
    return ARCHIVE_FATAL;
  }
  if (a->bytes_per_block > 0) {
    try {
      state->buffer.resize(static_cast<size_t>(a->bytes_per_block));
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
      return ARCHIVE_FATAL;
    }
  }
  a->compressor.data = state.release();
  a->compressor.write = none_write;
  a->compressor.finish = none_finish;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_none(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_none");
  struct archive_write *a = as_write(_a);
  // Release the configuration of a compressor selected before this one.
  if (a->compressor.finish != nullptr) a->compressor.finish(a);
  a->compressor = {};
  a->compressor.init = none_init;
  _a->compression = ARCHIVE_COMPRESSION_NONE;
  _a->compression_name = "none";
  return ARCHIVE_OK;
}
