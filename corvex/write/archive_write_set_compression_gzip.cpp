// gzip compressor: writes one gzip member — a 10-byte header, the raw deflate
// stream made by zlib, and an 8-byte trailer (CRC-32 and length of the
// uncompressed bytes) — into an output buffer of exactly one block, which
// goes to the client whenever it is full. The last block follows the
// last-block rule of the write core.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "write/archive_write_private.h"

namespace {

struct GzipConfig {
  int compression_level = Z_DEFAULT_COMPRESSION;
};

struct GzipState {
  z_stream stream{};
  bool stream_valid = false;  // deflateInit2 succeeded; deflateEnd pending
  uint64_t total_in = 0;
  uLong crc = 0;
  std::unique_ptr<unsigned char[]> buffer;
  size_t buffer_size = 0;
};

constexpr size_t kMinimumBlockSize = 10;  // the member header must fit
constexpr uInt kMaxPiece = 1U << 30;      // zlib counts input in 32 bits

int set_no_writer(struct archive_write *a) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                    "No write callback is registered?  This is probably an internal programming "
                    "error.");
  return ARCHIVE_FATAL;
}

// Hands the full buffer to the client. What a short write leaves is moved to
// the front and filling continues behind it.
int flush_full_buffer(struct archive_write *a, GzipState &state) {
  const ssize_t written =
      a->client_writer(&a->archive, a->client_data, state.buffer.get(), state.buffer_size);
  if (written <= 0) return ARCHIVE_FATAL;
  const size_t taken = std::min(static_cast<size_t>(written), state.buffer_size);
  a->archive.position_compressed += static_cast<int64_t>(taken);
  const size_t left = state.buffer_size - taken;
  if (left > 0) std::memmove(state.buffer.get(), state.buffer.get() + taken, left);
  state.stream.next_out = state.buffer.get() + left;
  state.stream.avail_out = static_cast<uInt>(state.buffer_size - left);
  return ARCHIVE_OK;
}

int drive_compressor(struct archive_write *a, GzipState &state, bool finishing) {
  for (;;) {
    if (state.stream.avail_out == 0 && flush_full_buffer(a, state) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const int ret = deflate(&state.stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    switch (ret) {
      case Z_OK:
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
    state.stream.next_in = const_cast<Bytef *>(bytes);
    state.stream.avail_in = piece;
    if (drive_compressor(a, state, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
    bytes += piece;
    length -= piece;
  }
  return ARCHIVE_OK;
}

int archive_compressor_gzip_write(struct archive_write *a, const void *buffer, size_t length) {
  auto *state = static_cast<GzipState *>(a->compressor.data);
  if (a->client_writer == nullptr) return set_no_writer(a);
  if (compress_bytes(a, *state, static_cast<const unsigned char *>(buffer), length) !=
      ARCHIVE_OK)
    return ARCHIVE_FATAL;
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

// Everything that produces output at the end: padding, the finishing run,
// the trailer and the last block.
int finish_stream(struct archive_write *a, GzipState &state) {
  if (a->client_writer == nullptr) return set_no_writer(a);

  static constexpr unsigned char kZeros[1024] = {};
  const unsigned char *zeros = a->nulls != nullptr ? a->nulls : kZeros;
  const size_t zeros_length = a->nulls != nullptr ? std::min<size_t>(a->null_length, 1024) : 1024;
  const uint64_t block = static_cast<uint64_t>(a->bytes_per_block);
  if (a->pad_uncompressed && state.total_in % block != 0) {
    uint64_t missing = block - state.total_in % block;
    while (missing > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(missing, zeros_length));
      if (compress_bytes(a, state, zeros, piece) != ARCHIVE_OK) return ARCHIVE_FATAL;
      missing -= piece;
    }
  }

  if (drive_compressor(a, state, true) != ARCHIVE_OK) return ARCHIVE_FATAL;

  unsigned char trailer[8];
  const uint32_t crc = static_cast<uint32_t>(state.crc);
  const uint32_t length = static_cast<uint32_t>(state.total_in);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  for (unsigned char byte : trailer) {
    if (state.stream.avail_out == 0 && flush_full_buffer(a, state) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    *state.stream.next_out++ = byte;
    --state.stream.avail_out;
  }

  size_t used = state.buffer_size - state.stream.avail_out;
  const size_t to_send = std::max(used, __archive_write_last_block_size(a, used));
  if (to_send > used) std::memset(state.buffer.get() + used, 0, to_send - used);
  size_t sent = 0;
  while (sent < to_send) {
    const ssize_t written =
        a->client_writer(&a->archive, a->client_data, state.buffer.get() + sent, to_send - sent);
    if (written <= 0) return ARCHIVE_FATAL;
    const size_t taken = std::min(static_cast<size_t>(written), to_send - sent);
    a->archive.position_compressed += static_cast<int64_t>(taken);
    sent += taken;
  }
  return ARCHIVE_OK;
}

int archive_compressor_gzip_finish(struct archive_write *a) {
  std::unique_ptr<GzipConfig> config(static_cast<GzipConfig *>(a->compressor.config));
  a->compressor.config = nullptr;
  std::unique_ptr<GzipState> state(static_cast<GzipState *>(a->compressor.data));
  a->compressor.data = nullptr;
  if (!state) return ARCHIVE_OK;

  int ret = finish_stream(a, *state);
  if (state->stream_valid && deflateEnd(&state->stream) != Z_OK && ret == ARCHIVE_OK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up compressor");
    ret = ARCHIVE_FATAL;
  }
  return ret;
}

int archive_compressor_gzip_init(struct archive_write *a) {
  if (a->client_opener != nullptr) {
    const int ret = a->client_opener(&a->archive, a->client_data);
    if (ret != 0) return ret;
  }
  if (a->bytes_per_block < static_cast<int>(kMinimumBlockSize)) {
    archive_set_error(&a->archive, EINVAL,
                      "GZip compressor requires a minimum 10 byte block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<GzipState> state;
  try {
    state = std::make_unique<GzipState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return ARCHIVE_FATAL;
  }
  state->buffer_size = static_cast<size_t>(a->bytes_per_block);
  try {
    state->buffer = std::make_unique_for_overwrite<unsigned char[]>(state->buffer_size);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
  }

  // Member header: magic, deflate, no flags, modification time, no extra
  // flags, operating system Unix. No file name is stored.
  unsigned char *h = state->buffer.get();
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
  const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  state->stream.next_out = h + kMinimumBlockSize;
  state->stream.avail_out = static_cast<uInt>(state->buffer_size - kMinimumBlockSize);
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

  a->compressor.data = state.release();
  a->compressor.write = archive_compressor_gzip_write;
  a->compressor.finish = archive_compressor_gzip_finish;
  return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<GzipConfig *>(a->compressor.config);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0) return ARCHIVE_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
    return ARCHIVE_WARN;
  config->compression_level = value[0] - '0';
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_gzip(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_gzip");
  struct archive_write *a = as_write(_a);
  std::unique_ptr<GzipConfig> config;
  try {
    config = std::make_unique<GzipConfig>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Out of memory");
    return ARCHIVE_FATAL;
  }
  // A compressor selected earlier has not been opened: its finish only
  // releases its configuration.
  if (a->compressor.finish != nullptr) {
    a->compressor.finish(a);
    archive_clear_error(_a);
  }
  a->compressor = archive_write_compressor{};
  a->compressor.config = config.release();
  a->compressor.init = archive_compressor_gzip_init;
  a->compressor.options = archive_compressor_gzip_options;
  a->compressor.finish = archive_compressor_gzip_finish;
  a->archive.compression = ARCHIVE_COMPRESSION_GZIP;
  a->archive.compression_name = "gzip";
  return ARCHIVE_OK;
}
