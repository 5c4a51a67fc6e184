// lz4 compressor: one lz4 frame made by liblz4's frame compressor, with
// independent blocks and (by default) a content checksum, as the lz4 tool
// writes by default. Options: compression-level (1 to 12; 3 and up select
// the high-compression encoder), block-size (4 to 7: 64 KiB, 256 KiB, 1 MiB,
// 4 MiB; 7 by default) and content-checksum (on; "!content-checksum" turns
// it off).
//
// liblz4 needs room for a whole compressed block per call, so its output goes
// to a staging buffer sized by LZ4F_compressBound for one input piece, and
// from there into the one-block output buffer that goes to the client.
#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

// Input reaches compress_bytes, which feeds liblz4; what liblz4 produces lands in the staging
// buffer and passes through lz4_result and emit into the window over the output block. Init reads
// the configuration once, fixes the preferences and emits the frame header, so an option changed
// later has no effect on that frame. Finish pads the input, closes the frame and sends the last
// block. These steps share one Lz4State, which the handle holds once init has succeeded.
constexpr size_t kPiece = 64 * 1024;  // input handed to liblz4 per call

struct Lz4Config {
  int compression_level = 1;
  int block_size = 7;
  bool content_checksum = true;
};

struct Lz4State {
  LZ4F_cctx *cctx = nullptr;
  LZ4F_preferences_t prefs{};
  std::unique_ptr<unsigned char[]> staging;
  size_t staging_size = 0;
  struct Window {
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;
  } window;
  // Uncompressed bytes fed so far; finish_stream derives the padding from this count.
  uint64_t total_in = 0;
  CompressorBlock out;
  ~Lz4State() { LZ4F_freeCompressionContext(cctx); }
};

// Copies compressed bytes into the output block, sending each full block.
bool emit(struct archive_write *a, Lz4State &state, const unsigned char *p, size_t n) {
  return state.out.copy_in(a, state.window, p, n);
}

// `produced` is either a byte count or an error code packed into a size_t, so it must be tested
// before it serves as a length. A count of 0 is normal: liblz4 holds input back until it has a
// full block.
int lz4_result(struct archive_write *a, Lz4State &state, size_t produced) {
  if (LZ4F_isError(produced)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "lz4 compression failed: %s",
                      LZ4F_getErrorName(produced));
    return ARCHIVE_FATAL;
  }
  return emit(a, state, state.staging.get(), produced) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int compress_bytes(struct archive_write *a, Lz4State &state, const unsigned char *bytes,
                   size_t length) {
  state.total_in += length;
  while (length > 0) {
    // Staging is sized for kPiece bytes of input per call, so a larger piece might not fit. For
    // example, 150000 bytes go in as 65536, 65536 and 18928.
    const size_t piece = std::min(length, kPiece);
    const size_t produced = LZ4F_compressUpdate(state.cctx, state.staging.get(),
                                                state.staging_size, bytes, piece, nullptr);
    if (lz4_result(a, state, produced) != ARCHIVE_OK) return ARCHIVE_FATAL;
    bytes += piece;
    length -= piece;
  }
  return ARCHIVE_OK;
}

int finish_stream(struct archive_write *a, Lz4State &state) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  // Padding is part of the compressed content and its checksum, so it must go in before the frame
  // is ended.
  const int padded = __archive_write_pad_uncompressed(
      a, state.total_in,
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;
  // Flushes the input liblz4 still holds, then writes the end mark and, if enabled, the content
  // checksum.
  const size_t produced =
      LZ4F_compressEnd(state.cctx, state.staging.get(), state.staging_size, nullptr);
  if (lz4_result(a, state, produced) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return state.out.send_last(a, state.window);
}

int archive_compressor_lz4_finish(struct archive_write *a) {
  return __archive_write_compressor_finish<Lz4Config, Lz4State, finish_stream>(a);
}

int archive_compressor_lz4_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "lz4 compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<Lz4State> state = __archive_write_new_compressor_state<Lz4State>(a);
  if (!state) return ARCHIVE_FATAL;
  // The window must point at the empty block before the frame header is emitted below.
  state->out.aim(state->window, 0);

  const Lz4Config defaults;
  const auto *config = static_cast<const Lz4Config *>(a->compressor.config);
  if (config == nullptr) config = &defaults;
  LZ4F_preferences_t &prefs = state->prefs;
  prefs.compressionLevel = config->compression_level;
  // The cast is valid because the option parser admits only 4 to 7, the values of liblz4's block
  // size codes.
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(config->block_size);
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag =
      config->content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;

  const size_t made = LZ4F_createCompressionContext(&state->cctx, LZ4F_VERSION);
  if (LZ4F_isError(made)) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for lz4 compression");
    return ARCHIVE_FATAL;
  }
  // The bound must come from the same preferences as the frame: without automatic flushing it also
  // covers a nearly full block held from earlier calls. LZ4F_compressBegin needs room for the
  // largest header.
  state->staging_size = std::max<size_t>(LZ4F_compressBound(kPiece, &prefs), LZ4F_HEADER_SIZE_MAX);
  try {
    state->staging = std::make_unique_for_overwrite<unsigned char[]>(state->staging_size);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for lz4 compression");
    return ARCHIVE_FATAL;
  }
  const size_t header =
      LZ4F_compressBegin(state->cctx, state->staging.get(), state->staging_size, &prefs);
  if (lz4_result(a, *state, header) != ARCHIVE_OK) return ARCHIVE_FATAL;

  // Until here every failure return frees the state and its liblz4 context through the unique_ptr;
  // from here the handle owns it.
  a->compressor.data = state.release();
  a->compressor.write = __archive_write_compressor_write<Lz4State, compress_bytes>;
  a->compressor.finish = archive_compressor_lz4_finish;
  return ARCHIVE_OK;
}

// A decimal value from `low` to `high`, or -1.
int small_number(const char *value, int low, int high) {
  // At most two characters keeps `n` at 99 or below, so it can't overflow. With limits 1 and 12,
  // "12" gives 1, then 12, while "13" gives -1.
  if (value == nullptr || *value == '\0' || std::strlen(value) > 2) return -1;
  int n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return n >= low && n <= high ? n : -1;
}

int archive_compressor_lz4_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<Lz4Config *>(a->compressor.config);
  if (config == nullptr) return ARCHIVE_WARN;
  if (std::strcmp(key, "compression-level") == 0) {
    const int level = small_number(value, 1, 12);
    if (level < 0) return ARCHIVE_WARN;
    config->compression_level = level;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "block-size") == 0) {
    const int size = small_number(value, 4, 7);
    if (size < 0) return ARCHIVE_WARN;
    config->block_size = size;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "content-checksum") == 0) {
    // Only a null value turns the checksum off; any string turns it on.
    config->content_checksum = value != nullptr;
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

}  // namespace

extern "C" int archive_write_set_compression_lz4(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_lz4");
  return __archive_write_select_compressor<Lz4Config>(
      as_write(_a), archive_compressor_lz4_init, archive_compressor_lz4_options,
      archive_compressor_lz4_finish, ARCHIVE_COMPRESSION_LZ4, "lz4");
}
