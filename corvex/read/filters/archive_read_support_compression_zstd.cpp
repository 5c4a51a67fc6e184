// zstd read filter: recognises a zstd frame (or skippable frames in front of
// one) and decodes frames one after another with libzstd's streaming
// decoder. Skippable frames between them are passed over by the decoder.
// Bytes after the last frame that are all zero (block padding) end the
// stream quietly; any other bytes there are decoded as a frame and refused
// with the decoder's own message.
//
// The decoder accepts windows up to the largest the library supports on this
// machine (2 GiB on 64-bit systems); a frame asking for more is refused by
// the decoder before anything is allocated for it.
//
// The stage decodes straight into its own 64 KiB block; input comes from the
// upstream read-ahead pointer, so nothing is copied on either side.
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "read/filters/filter_support.h"

namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528U;
constexpr int kZstdBits = 32;
// The largest window the library decodes: 2^31 bytes, 2^30 on 32-bit systems.
// Fuzzing builds stop at 2^27 so that one hostile header cannot exceed the
// fuzzer's memory limit; the refusal path is the same.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr int kWindowLogMax = 27;
#else
constexpr int kWindowLogMax = sizeof(size_t) == 4 ? 30 : 31;
#endif
constexpr size_t kSkippableLookAhead = 1 << 20;

struct ZstdState {
  ZSTD_DStream *stream = nullptr;
  std::unique_ptr<unsigned char[]> out_block;
  bool in_frame = false;  // the decoder has started a frame and not ended it
  bool end_of_data = false;
  ~ZstdState() { ZSTD_freeDStream(stream); }
};

int zstd_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  return __archive_read_filter_frame_magic(stage, kSkippableLookAhead) == kZstdMagic ? kZstdBits
                                                                                      : 0;
}

// At a frame boundary: true when another frame (or skippable frame) starts
// here, false at the end of the data or before zero padding. Other bytes are
// left for the decoder, which names what is wrong with them.
bool next_frame_follows(struct archive_read_filter *upstream) {
  ssize_t avail = 0;
  const void *p = __archive_read_filter_ahead(upstream, 1, &avail);
  if (p == nullptr) return false;
  return !__archive_read_filter_only_zeros_left(upstream);
}

ssize_t zstd_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<ZstdState *>(self->data);
  struct archive *a = &self->archive->archive;
  ZSTD_outBuffer out{state.out_block.get(), kFilterOutBlockSize, 0};

  while (out.pos < out.size && !state.end_of_data) {
    if (!state.in_frame) {
      if (!next_frame_follows(self->upstream)) {
        if (self->upstream->fatal) return ARCHIVE_FATAL;
        state.end_of_data = true;
        break;
      }
      state.in_frame = true;
    }
    unsigned offered = 0;
    const void *in = __archive_read_filter_input(self, "zstd", &offered);
    if (in == nullptr) return ARCHIVE_FATAL;
    ZSTD_inBuffer input{in, offered, 0};
    const size_t ret = ZSTD_decompressStream(state.stream, &out, &input);
    __archive_read_filter_consume(self->upstream, static_cast<int64_t>(input.pos));
    if (ZSTD_isError(ret)) {
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "zstd decompression failed: %s",
                        ZSTD_getErrorName(ret));
      return ARCHIVE_FATAL;
    }
    if (ret == 0) state.in_frame = false;  // a frame ended and was flushed
  }

  *block = out.pos > 0 ? state.out_block.get() : nullptr;
  return static_cast<ssize_t>(out.pos);
}

int zstd_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_ZSTD;
  self->name = "zstd";
  struct archive *a = &self->archive->archive;
  std::unique_ptr<ZstdState> state = __archive_read_filter_new_state<ZstdState>(self, "zstd");
  if (!state) return ARCHIVE_FATAL;
  state->stream = ZSTD_createDStream();
  if (state->stream == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate data for zstd decompression");
    return ARCHIVE_FATAL;
  }
  const size_t init = ZSTD_initDStream(state->stream);
  const size_t limit = ZSTD_DCtx_setParameter(state->stream, ZSTD_d_windowLogMax, kWindowLogMax);
  if (ZSTD_isError(init) || ZSTD_isError(limit)) {
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing zstd decompressor: %s",
                      ZSTD_getErrorName(ZSTD_isError(init) ? init : limit));
    return ARCHIVE_FATAL;
  }
  __archive_read_filter_install(self, state.release(), zstd_filter_read,
                                __archive_read_filter_close<ZstdState>);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_zstd(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_zstd");
  return __archive_read_filter_register(a, zstd_bidder_bid, zstd_bidder_init);
}
