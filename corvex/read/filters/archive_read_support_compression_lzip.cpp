// lzip read filter: recognises an lzip member ("LZIP" and version 1) and
// decodes members one after another with liblzma's lzip decoder, which
// checks each member's CRC-32, data size and member size.
//
// After the last member, zero bytes (block padding) end the stream quietly;
// any other trailing data is reported as an error, so that a damaged member
// that no longer starts with the magic is not taken for the end.
#include <lzma.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "read/filters/filter_support.h"
#include "read/filters/lzma_stage.h"

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;
constexpr int kLzipBits = 40;

using LzipState = LzmaStageState;

int lzip_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 6, nullptr));
  if (p == nullptr) return 0;
  if (p[0] != 'L' || p[1] != 'Z' || p[2] != 'I' || p[3] != 'P' || p[4] != 1) return 0;
  // The dictionary size byte: a base of 2^12 to 2^29.
  const unsigned exponent = p[5] & 0x1F;
  if (exponent < 12 || exponent > 29) return 0;
  return kLzipBits;
}

void set_lzma_error(struct archive *a, lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      archive_set_error(a, ENOMEM, "lzip decompression failed: Cannot allocate memory");
      break;
    case LZMA_MEMLIMIT_ERROR:
      archive_set_error(a, ENOMEM, "lzip decompression failed: Memory usage limit reached");
      break;
    case LZMA_FORMAT_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                        "lzip decompression failed: File format not recognized");
      break;
    case LZMA_OPTIONS_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                        "lzip decompression failed: Unsupported options");
      break;
    case LZMA_DATA_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                        "lzip decompression failed: Compressed data is corrupt");
      break;
    case LZMA_BUF_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                        "lzip decompression failed: Unexpected end of input");
      break;
    default:
      archive_set_error(a, ARCHIVE_ERRNO_MISC, "lzip decompression failed: liblzma error %d",
                        static_cast<int>(ret));
      break;
  }
}

ssize_t lzip_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<LzipState *>(self->data);
  struct archive *a = &self->archive->archive;
  state.stream.next_out = state.out_block.get();
  state.stream.avail_out = kFilterOutBlockSize;

  while (state.stream.avail_out > 0 && !state.end_of_data) {
    const ssize_t offered = __archive_read_filter_offer(self, state.stream);
    if (offered < 0) return ARCHIVE_FATAL;

    const lzma_ret ret = lzma_code(&state.stream, offered > 0 ? LZMA_RUN : LZMA_FINISH);
    if (offered > 0)
      __archive_read_filter_consume(self->upstream,
                                    static_cast<int64_t>(offered - state.stream.avail_in));
    if (ret == LZMA_STREAM_END) {
      state.end_of_data = true;
      // The decoder stops before bytes that do not start another member.
      if (!__archive_read_filter_only_zeros_left(self->upstream)) {
        if (self->upstream->fatal) return ARCHIVE_FATAL;
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                          "lzip decompression failed: trailing data after the last member");
        return ARCHIVE_FATAL;
      }
      break;
    }
    if (ret != LZMA_OK) {
      set_lzma_error(a, ret);
      return ARCHIVE_FATAL;
    }
  }

  return __archive_read_filter_produced(state, block);
}

int lzip_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_LZIP;
  self->name = "lzip";
  std::unique_ptr<LzipState> state = __archive_read_filter_new_state<LzipState>(self, "lzip");
  if (!state) return ARCHIVE_FATAL;
  const lzma_ret ret = lzma_lzip_decoder(&state->stream, kMemoryLimit, LZMA_CONCATENATED);
  if (ret != LZMA_OK) {
    archive_set_error(&self->archive->archive, ret == LZMA_MEM_ERROR ? ENOMEM : ARCHIVE_ERRNO_MISC,
                      "Internal error initializing lzip decompressor (liblzma error %d)",
                      static_cast<int>(ret));
    return ARCHIVE_FATAL;
  }
  __archive_read_filter_install(self, state.release(), lzip_filter_read,
                                __archive_read_filter_close<LzipState>);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_lzip(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_lzip");
  return __archive_read_filter_register(a, lzip_bidder_bid, lzip_bidder_init);
}
