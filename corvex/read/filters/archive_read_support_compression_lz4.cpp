// lz4 read filter: recognises the lz4 frame format (magic 0x184D2204, maybe
// behind skippable frames) and the legacy format (magic 0x184C2102), and
// decodes any run of such frames with liblz4.
//
// Frames go through liblz4's frame decoder, which checks the header
// checksum, each block's checksum and the content checksum when the frame
// carries them, and passes over skippable frames. A legacy frame is a run of
// blocks, each a 32-bit little-endian compressed size and that many bytes
// decoding to at most 8 MiB; it ends at the end of the data or where a frame
// magic stands in place of a block size. Zero bytes after the last frame
// (block padding) end the stream quietly; other bytes there are refused.
#include <lz4.h>
#include <lz4frame.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "read/filters/filter_support.h"

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204U;
constexpr uint32_t kLegacyMagic = 0x184C2102U;
constexpr size_t kLegacyBlockSize = 8 << 20;
constexpr int kLz4Bits = 32;
constexpr size_t kSkippableLookAhead = 1 << 20;

enum class Mode { kBoundary, kFrame, kLegacy, kEnd };

struct Lz4State {
  LZ4F_dctx *dctx = nullptr;
  std::unique_ptr<unsigned char[]> out_block;
  Mode mode = Mode::kBoundary;
  // Legacy blocks decode here whole (the format has no streaming decoder)
  // and are handed up from it piece by piece.
  std::unique_ptr<unsigned char[]> legacy_block;
  size_t legacy_size = 0;
  size_t legacy_next = 0;
  ~Lz4State() { LZ4F_freeDecompressionContext(dctx); }
};

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int lz4_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  const uint32_t magic = __archive_read_filter_frame_magic(stage, kSkippableLookAhead);
  return magic == kFrameMagic || magic == kLegacyMagic ? kLz4Bits : 0;
}

// Chooses how the bytes at a frame boundary decode. ARCHIVE_OK with the
// mode set, or ARCHIVE_FATAL with a message.
int start_frame(struct archive_read_filter *self, Lz4State &state) {
  ssize_t avail = 0;
  auto *p = static_cast<const unsigned char *>(
      __archive_read_filter_ahead(self->upstream, 4, &avail));
  if (p == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;
    if (!__archive_read_filter_only_zeros_left(self->upstream)) {
      if (self->upstream->fatal) return ARCHIVE_FATAL;
      archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "lz4 decompression failed: trailing data after the last frame");
      return ARCHIVE_FATAL;
    }
    state.mode = Mode::kEnd;
    return ARCHIVE_OK;
  }
  const uint32_t magic = le32(p);
  if (magic == kLegacyMagic) {
    __archive_read_filter_consume(self->upstream, 4);
    state.mode = Mode::kLegacy;
    return ARCHIVE_OK;
  }
  if (magic == kFrameMagic || (magic & 0xFFFFFFF0U) == 0x184D2A50U) {
    state.mode = Mode::kFrame;
    return ARCHIVE_OK;
  }
  if (__archive_read_filter_only_zeros_left(self->upstream)) {
    state.mode = Mode::kEnd;
    return ARCHIVE_OK;
  }
  if (self->upstream->fatal) return ARCHIVE_FATAL;
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                    "lz4 decompression failed: trailing data after the last frame");
  return ARCHIVE_FATAL;
}

// Decodes the next legacy block into legacy_block, or notices the legacy
// frame's end. ARCHIVE_OK or ARCHIVE_FATAL with a message.
int next_legacy_block(struct archive_read_filter *self, Lz4State &state) {
  struct archive *a = &self->archive->archive;
  ssize_t avail = 0;
  auto *p = static_cast<const unsigned char *>(
      __archive_read_filter_ahead(self->upstream, 4, &avail));
  if (p == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;
    state.mode = Mode::kBoundary;  // the end, or padding: judged there
    return ARCHIVE_OK;
  }
  const uint32_t size = le32(p);
  if (size == kLegacyMagic || size == kFrameMagic || (size & 0xFFFFFFF0U) == 0x184D2A50U ||
      size == 0) {
    state.mode = Mode::kBoundary;
    return ARCHIVE_OK;
  }
  if (size > static_cast<uint32_t>(LZ4_compressBound(kLegacyBlockSize))) {
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                      "lz4 decompression failed: legacy block of %u bytes is too large",
                      static_cast<unsigned>(size));
    return ARCHIVE_FATAL;
  }
  p = static_cast<const unsigned char *>(
      __archive_read_filter_ahead(self->upstream, 4 + size, &avail));
  if (p == nullptr) {
    if (avail >= 0) __archive_read_filter_set_truncated(self, "lz4");
    return ARCHIVE_FATAL;
  }
  if (!state.legacy_block) {
    try {
      state.legacy_block = std::make_unique_for_overwrite<unsigned char[]>(kLegacyBlockSize);
    } catch (const std::bad_alloc &) {
      archive_set_error(a, ENOMEM, "Can't allocate data for lz4 decompression");
      return ARCHIVE_FATAL;
    }
  }
  const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(p + 4),
                                      reinterpret_cast<char *>(state.legacy_block.get()),
                                      static_cast<int>(size), static_cast<int>(kLegacyBlockSize));
  __archive_read_filter_consume(self->upstream, 4 + static_cast<int64_t>(size));
  if (got < 0) {
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                      "lz4 decompression failed: corrupted legacy block");
    return ARCHIVE_FATAL;
  }
  state.legacy_size = static_cast<size_t>(got);
  state.legacy_next = 0;
  return ARCHIVE_OK;
}

ssize_t lz4_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<Lz4State *>(self->data);
  struct archive *a = &self->archive->archive;
  size_t produced = 0;

  while (produced < kFilterOutBlockSize && state.mode != Mode::kEnd) {
    if (state.mode == Mode::kBoundary) {
      if (start_frame(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
      continue;
    }
    if (state.mode == Mode::kLegacy) {
      if (state.legacy_next < state.legacy_size) {
        // Hand the decoded legacy block up directly: no copy.
        const size_t n = state.legacy_size - state.legacy_next;
        if (produced > 0) break;  // send what the block already holds first
        *block = state.legacy_block.get() + state.legacy_next;
        state.legacy_next = state.legacy_size;
        return static_cast<ssize_t>(n);
      }
      if (next_legacy_block(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
      continue;
    }
    unsigned offered = 0;
    const void *in = __archive_read_filter_input(self, "lz4", &offered);
    if (in == nullptr) return ARCHIVE_FATAL;
    size_t in_size = offered;
    size_t out_size = kFilterOutBlockSize - produced;
    const size_t ret =
        LZ4F_decompress(state.dctx, state.out_block.get() + produced, &out_size, in, &in_size,
                        nullptr);
    __archive_read_filter_consume(self->upstream, static_cast<int64_t>(in_size));
    produced += out_size;
    if (LZ4F_isError(ret)) {
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "lz4 decompression failed: %s",
                        LZ4F_getErrorName(ret));
      return ARCHIVE_FATAL;
    }
    if (ret == 0) state.mode = Mode::kBoundary;  // the frame is complete
  }

  *block = produced > 0 ? state.out_block.get() : nullptr;
  return static_cast<ssize_t>(produced);
}

int lz4_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_LZ4;
  self->name = "lz4";
  std::unique_ptr<Lz4State> state = __archive_read_filter_new_state<Lz4State>(self, "lz4");
  if (!state) return ARCHIVE_FATAL;
  const LZ4F_errorCode_t ret = LZ4F_createDecompressionContext(&state->dctx, LZ4F_VERSION);
  if (LZ4F_isError(ret)) {
    archive_set_error(&self->archive->archive, ENOMEM,
                      "Internal error initializing lz4 decompressor: %s", LZ4F_getErrorName(ret));
    return ARCHIVE_FATAL;
  }
  __archive_read_filter_install(self, state.release(), lz4_filter_read,
                                __archive_read_filter_close<Lz4State>);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_lz4(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_lz4");
  return __archive_read_filter_register(a, lz4_bidder_bid, lz4_bidder_init);
}
