// xz and lzma read filters, both decoded by liblzma: xz by its stream decoder
// (concatenated .xz streams decode as one), lzma by the decoder of the older
// headerless-container ("alone") format, which has no magic and is recognised
// by the plausibility of its 13-byte header.
//
// The stage decodes straight into its own 64 KiB block and hands that block
// up; input comes from the upstream read-ahead pointer, so nothing is copied.
// With more than one thread allowed on the handle, xz streams decode through
// liblzma's multi-threaded decoder, each block of a stream on its own thread.
// A stream cut short surfaces as liblzma's no-progress error once the decoder
// is told that no more input will come.
#include <lzma.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "read/filters/filter_support.h"
#include "read/filters/lzma_stage.h"

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 30;
constexpr int kXzBits = 48;

using XzState = LzmaStageState;

int xz_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  static constexpr unsigned char kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 6, nullptr));
  if (p == nullptr) return 0;
  for (size_t i = 0; i < sizeof kMagic; ++i)
    if (p[i] != kMagic[i]) return 0;
  return kXzBits;
}

// The lzma header: a properties byte, the dictionary size (32 bits) and the
// uncompressed size (64 bits, all ones when unknown), little-endian.
int lzma_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 14, nullptr));
  if (p == nullptr) return 0;

  // At most 8 literal context bits, 4 literal position bits, 4 position bits.
  if (p[0] > (4 * 5 + 4) * 9 + 8) return 0;
  int bits = (p[0] == 0x5D || p[0] == 0x5E) ? 8 : 0;  // the usual encoder settings

  bool size_unknown = true;
  for (int i = 5; i < 13; ++i)
    if (p[i] != 0xFF) size_unknown = false;
  if (size_unknown) bits += 64;

  const uint32_t dictionary = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                              static_cast<uint32_t>(p[3]) << 16 |
                              static_cast<uint32_t>(p[4]) << 24;
  const bool power_of_two = dictionary != 0 && (dictionary & (dictionary - 1)) == 0;
  if (power_of_two && dictionary >= (1U << 12) && dictionary <= (1U << 27)) return bits + 32;
  // Some encoders round the dictionary to whole MiB; trust such a size only
  // when the rest of the header looked typical as well.
  if (dictionary >= 0x300000 && dictionary <= 0x3F00000 && dictionary % (1U << 20) == 0 &&
      bits == 72)
    return bits + 32;
  return 0;
}

ssize_t xz_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<XzState *>(self->data);
  struct archive *a = &self->archive->archive;
  state.stream.next_out = state.out_block.get();
  state.stream.avail_out = kFilterOutBlockSize;

  while (state.stream.avail_out > 0 && !state.end_of_data) {
    const ssize_t offered = __archive_read_filter_offer(self, state.stream);
    if (offered < 0) return ARCHIVE_FATAL;

    const lzma_ret ret = lzma_code(&state.stream, offered > 0 ? LZMA_RUN : LZMA_FINISH);
    switch (ret) {
      case LZMA_STREAM_END:
        state.end_of_data = true;
        [[fallthrough]];
      case LZMA_OK:
        if (offered > 0)
          __archive_read_filter_consume(self->upstream,
                                        static_cast<int64_t>(offered - state.stream.avail_in));
        break;
      case LZMA_MEM_ERROR:
        archive_set_error(a, ENOMEM, "Lzma library error: Cannot allocate memory");
        return ARCHIVE_FATAL;
      case LZMA_MEMLIMIT_ERROR:
        archive_set_error(a, ENOMEM, "Lzma library error: Out of memory");
        return ARCHIVE_FATAL;
      case LZMA_FORMAT_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: format not recognized");
        return ARCHIVE_FATAL;
      case LZMA_OPTIONS_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: Invalid options");
        return ARCHIVE_FATAL;
      case LZMA_DATA_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: Corrupted input data");
        return ARCHIVE_FATAL;
      case LZMA_BUF_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error:  No progress is possible");
        return ARCHIVE_FATAL;
      default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma decompression failed:  Unknown error");
        return ARCHIVE_FATAL;
    }
  }

  return __archive_read_filter_produced(state, block);
}

// Common to both kinds: state, block, and the decoder chosen by `code`.
int xz_lzma_bidder_init(struct archive_read_filter *self, int code, const char *name) {
  self->code = code;
  self->name = name;
  struct archive *a = &self->archive->archive;
  std::unique_ptr<XzState> state = __archive_read_filter_new_state<XzState>(self, "xz");
  if (!state) return ARCHIVE_FATAL;

  const int threads = __archive_read_filter_threads(self);
  lzma_ret ret;
  if (code != ARCHIVE_COMPRESSION_XZ) {
    ret = lzma_alone_decoder(&state->stream, kMemoryLimit);
  } else if (threads > 1) {
    // Blocks that record their sizes (what multi-threaded encoders write)
    // decode on worker threads; a stream of one block decodes as before.
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = static_cast<uint32_t>(threads);
    mt.memlimit_threading = kMemoryLimit;
    mt.memlimit_stop = kMemoryLimit;
    ret = lzma_stream_decoder_mt(&state->stream, &mt);
  } else {
    ret = lzma_stream_decoder(&state->stream, kMemoryLimit, LZMA_CONCATENATED);
  }
  switch (ret) {
    case LZMA_OK:
      break;
    case LZMA_MEM_ERROR:
      archive_set_error(a, ENOMEM,
                        "Internal error initializing compression library: Cannot allocate memory");
      return ARCHIVE_FATAL;
    case LZMA_OPTIONS_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: Invalid or unsupported "
                        "options");
      return ARCHIVE_FATAL;
    default:
      archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing lzma library");
      return ARCHIVE_FATAL;
  }

  __archive_read_filter_install(self, state.release(), xz_filter_read,
                                __archive_read_filter_close<XzState>);
  return ARCHIVE_OK;
}

int xz_bidder_init(struct archive_read_filter *self) {
  return xz_lzma_bidder_init(self, ARCHIVE_COMPRESSION_XZ, "xz");
}

int lzma_bidder_init(struct archive_read_filter *self) {
  return xz_lzma_bidder_init(self, ARCHIVE_COMPRESSION_LZMA, "lzma");
}

int register_kind(struct archive *a, int (*bid)(struct archive_read_filter_bidder *,
                                                struct archive_read_filter *),
                  int (*init)(struct archive_read_filter *)) {
  const int r = __archive_read_filter_register(a, bid, init);
  archive_clear_error(a);
  return r;
}

}  // namespace

extern "C" int archive_read_support_compression_xz(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_xz");
  return register_kind(a, xz_bidder_bid, xz_bidder_init);
}

extern "C" int archive_read_support_compression_lzma(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_lzma");
  return register_kind(a, lzma_bidder_bid, lzma_bidder_init);
}
