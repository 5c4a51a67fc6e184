// gzip compressor: writes one gzip member — a 10-byte header, the raw deflate
// stream made by zlib, and an 8-byte trailer (CRC-32 and length of the
// uncompressed bytes) — into an output buffer of exactly one block, which
// goes to the client whenever it is full. The last block follows the
// last-block rule of the write core.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

// Compresses the written bytes with zlib and wraps the result as a gzip member by hand. Init puts
// the header at the front of the block, starts deflate and installs the write and finish
// callbacks. Written data and final padding both go through compress_bytes, which updates the
// checksum and count and then runs drive_compressor. Header, deflate output and trailer share one
// fill position, next_out and avail_out in the stream, so each must continue where the last
// stopped. Finishing has a fixed order: padding, Z_FINISH, trailer, last block.
struct GzipConfig {
  int compression_level = Z_DEFAULT_COMPRESSION;
};

struct GzipState {
  z_stream stream{};
  bool stream_valid = false;  // deflateInit2 succeeded; deflateEnd pending
  // Kept in 64 bits for the padding calculation; the trailer takes just the low 32.
  uint64_t total_in = 0;
  uLong crc = 0;
  CompressorBlock out;
};

constexpr size_t kMinimumBlockSize = 10;  // the member header must fit
// A larger length cast straight to uInt would lose its high bits: 5 GiB would become 1 GiB. With
// this limit, 3 GiB goes in as three pieces.
constexpr uInt kMaxPiece = 1U << 30;      // zlib counts input in 32 bits

// In running mode ARCHIVE_OK means all input was consumed, though deflate may still hold output
// back. In finishing mode it means the stream end was written.
int drive_compressor(struct archive_write *a, GzipState &state, bool finishing) {
  for (;;) {
    // Room is made before each call, because deflate with no output space returns Z_BUF_ERROR,
    // which the default case treats as fatal.
    if (state.stream.avail_out == 0 && state.out.flush_full(a, state.stream) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const int ret = deflate(&state.stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    switch (ret) {
      case Z_OK:
        // Z_OK with input left, or while finishing, means the block filled up, so the loop flushes
        // it and calls again.
        if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
        break;
      case Z_STREAM_END:
        return ARCHIVE_OK;
      default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "GZip compression failed: deflate() call returned status %d", ret);
        return ARCHIVE_FATAL;
    }
  }
}

// Feeds `length` uncompressed bytes (CRC and count included) and drives the
// compressor in running mode.
int compress_bytes(struct archive_write *a, GzipState &state, const unsigned char *bytes,
                   size_t length) {
  state.total_in += length;
  while (length > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(length, kMaxPiece));
    state.crc = crc32(state.crc, bytes, piece);
    // The cast is needed because next_in is not const by default; deflate only reads through it.
    state.stream.next_in = const_cast<Bytef *>(bytes);
    state.stream.avail_in = piece;
    if (drive_compressor(a, state, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // Stepping over the whole piece is right because drive_compressor succeeds only with avail_in
    // at 0.
    bytes += piece;
    length -= piece;
  }
  return ARCHIVE_OK;
}

// Everything that produces output at the end: padding, the finishing run,
// the trailer and the last block.
int finish_stream(struct archive_write *a, GzipState &state) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);

  // Padding is compressed like ordinary data, so it counts in the CRC and length. It must come
  // before Z_FINISH, after which deflate takes no more input.
  const int padded = __archive_write_pad_uncompressed(
      a, state.total_in,
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;

  if (drive_compressor(a, state, true) != ARCHIVE_OK) return ARCHIVE_FATAL;

  unsigned char trailer[8];
  const uint32_t crc = static_cast<uint32_t>(state.crc);
  // The length is stored modulo 2^32: 5 GiB of input is recorded as 1073741824.
  const uint32_t length = static_cast<uint32_t>(state.total_in);
  // Both numbers are stored low byte first, so a CRC of 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  for (unsigned char byte : trailer) {
    // The trailer may straddle two blocks, so space is checked for each byte. With 3 bytes free,
    // three are stored, the block is flushed and five start the next.
    if (state.stream.avail_out == 0 && state.out.flush_full(a, state.stream) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    *state.stream.next_out++ = byte;
    --state.stream.avail_out;
  }
  return state.out.send_last(a, state.stream);
}

int archive_compressor_gzip_finish(struct archive_write *a) {
  const auto config = __archive_write_take<GzipConfig>(a->compressor.config);
  const auto state = __archive_write_take<GzipState>(a->compressor.data);
  // Without a state no stream was started, as when another compressor is selected before opening,
  // so there is nothing to write.
  if (!state) return ARCHIVE_OK;

  int ret = finish_stream(a, *state);
  // deflateEnd runs even after a failed finish, because it stands before the test of ret. Its own
  // error is reported only if nothing failed earlier, which keeps the first message.
  if (state->stream_valid && deflateEnd(&state->stream) != Z_OK && ret == ARCHIVE_OK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up compressor");
    ret = ARCHIVE_FATAL;
  }
  return ret;
}

int archive_compressor_gzip_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  // The header is stored without a space check, so it must fit. The cast keeps the comparison
  // signed; a negative size would otherwise convert to a huge value and pass.
  if (a->bytes_per_block < static_cast<int>(kMinimumBlockSize)) {
    archive_set_error(&a->archive, EINVAL,
                      "GZip compressor requires a minimum 10 byte block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<GzipState> state = __archive_write_new_compressor_state<GzipState>(a);
  if (!state) return ARCHIVE_FATAL;

  // Member header: magic, deflate, no flags, modification time, no extra
  // flags, operating system Unix. No file name is stored.
  unsigned char *h = state->out.data();
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  h[0] = 0x1F;
  h[1] = 0x8B;
  h[2] = 0x08;
  h[3] = 0x00;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(now >> (8 * i));
  h[8] = 0x00;
  h[9] = 0x03;
  state->crc = crc32(0L, Z_NULL, 0);

  const auto *config = static_cast<const GzipConfig *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : Z_DEFAULT_COMPRESSION;
  // Negative window bits select raw deflate with a 32 KiB window and no zlib wrapper, since the
  // gzip header and trailer are written here.
  const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Output starts behind the header: a 512-byte block leaves 502 bytes, and a 10-byte block is
  // already full and is flushed before the first deflate call.
  state->out.aim(state->stream, kMinimumBlockSize);
  switch (ret) {
    case Z_OK:
      break;
    case Z_STREAM_ERROR:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: invalid setup parameter");
      return ARCHIVE_FATAL;
    case Z_MEM_ERROR:
      archive_set_error(&a->archive, ENOMEM, "Internal error initializing compression library");
      return ARCHIVE_FATAL;
    case Z_VERSION_ERROR:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: invalid library version");
      return ARCHIVE_FATAL;
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library");
      return ARCHIVE_FATAL;
  }
  state->stream_valid = true;

  // Until this point the unique_ptr frees the state on each error return; from here the handle
  // holds it until finish takes it.
  a->compressor.data = state.release();
  a->compressor.write = __archive_write_compressor_write<GzipState, compress_bytes>;
  a->compressor.finish = archive_compressor_gzip_finish;
  return ARCHIVE_OK;
}

// An unusable key or value leaves the level unchanged and gives a warning. Init reads the level
// once, so a later change does not affect a running stream.
int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<GzipConfig *>(a->compressor.config);
  const int level = __archive_write_compression_level(key, value);
  if (config == nullptr || level < 0) return ARCHIVE_WARN;
  config->compression_level = level;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_gzip(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_gzip");
  return __archive_write_select_compressor<GzipConfig>(
      as_write(_a), archive_compressor_gzip_init, archive_compressor_gzip_options,
      archive_compressor_gzip_finish, ARCHIVE_COMPRESSION_GZIP, "gzip");
}
