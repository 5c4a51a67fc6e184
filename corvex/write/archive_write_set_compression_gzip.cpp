// gzip compressor: writes one gzip member — a 10-byte header, a raw deflate
// stream and an 8-byte trailer (CRC-32 and length of the uncompressed bytes)
// — into an output buffer of exactly one block, which goes to the client
// whenever it is full. The last block follows the last-block rule of the
// write core.
//
// The deflate stream is made by DeflateBlocks: fixed blocks of input, each
// primed with the 32 KiB before it, compressed on `threads` workers (the
// "threads" option, 1 by default: the caller's thread only). The bytes do not
// depend on the thread count. The header's modification time is always 0, so
// that the same input gives the same archive on any day.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"
#include "write/deflate_blocks.h"

namespace {

struct GzipConfig {
  int compression_level = Z_DEFAULT_COMPRESSION;
  int threads = 1;
};

struct GzipState {
  DeflateBlocks deflater;
  // The output window over `out`, in the shape CompressorBlock expects.
  struct Window {
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;
  } window;
  CompressorBlock out;
  DeflateBlocks::Sink sink;
};

constexpr size_t kMinimumBlockSize = 10;  // the member header must fit

// Copies compressed bytes into the output block, sending each full block.
bool emit(struct archive_write *a, GzipState &state, const unsigned char *p, size_t n) {
  return state.out.copy_in(a, state.window, p, n);
}

int compress_bytes(struct archive_write *a, GzipState &state, const unsigned char *bytes,
                   size_t length) {
  std::string error;
  if (state.deflater.write(bytes, length, state.sink, error)) return ARCHIVE_OK;
  if (!error.empty()) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", error.c_str());
  return ARCHIVE_FATAL;
}

// Everything that produces output at the end: padding, the final block, the
// trailer and the last output block.
int finish_stream(struct archive_write *a, GzipState &state) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);

  const int padded = __archive_write_pad_uncompressed(
      a, state.deflater.total_in(),
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;

  std::string error;
  if (!state.deflater.finish(state.sink, error)) {
    if (!error.empty()) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", error.c_str());
    return ARCHIVE_FATAL;
  }

  unsigned char trailer[8];
  const uint32_t crc = state.deflater.crc();
  const uint32_t length = static_cast<uint32_t>(state.deflater.total_in());
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  if (!emit(a, state, trailer, sizeof trailer)) return ARCHIVE_FATAL;
  return state.out.send_last(a, state.window);
}

int archive_compressor_gzip_finish(struct archive_write *a) {
  return __archive_write_compressor_finish<GzipConfig, GzipState, finish_stream>(a);
}

int archive_compressor_gzip_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  if (a->bytes_per_block < static_cast<int>(kMinimumBlockSize)) {
    archive_set_error(&a->archive, EINVAL,
                      "GZip compressor requires a minimum 10 byte block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<GzipState> state = __archive_write_new_compressor_state<GzipState>(a);
  if (!state) return ARCHIVE_FATAL;

  // Member header: magic, deflate, no flags, modification time 0, no extra
  // flags, operating system Unix. No file name is stored.
  static constexpr unsigned char kHeader[kMinimumBlockSize] = {0x1F, 0x8B, 0x08, 0, 0,
                                                               0,    0,    0,    0, 0x03};
  std::memcpy(state->out.data(), kHeader, sizeof kHeader);
  state->out.aim(state->window, kMinimumBlockSize);

  const auto *config = static_cast<const GzipConfig *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : Z_DEFAULT_COMPRESSION;
  const int threads = config != nullptr ? config->threads : 1;
  std::string error;
  if (!state->deflater.start(level, threads, error)) {
    archive_set_error(&a->archive, ENOMEM, "%s", error.c_str());
    return ARCHIVE_FATAL;
  }
  GzipState *raw = state.get();
  state->sink = [a, raw](const unsigned char *p, size_t n) { return emit(a, *raw, p, n); };

  a->compressor.data = state.release();
  a->compressor.write = __archive_write_compressor_write<GzipState, compress_bytes>;
  a->compressor.finish = archive_compressor_gzip_finish;
  return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<GzipConfig *>(a->compressor.config);
  if (config == nullptr) return ARCHIVE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __archive_write_threads_option(value, &config->threads);
  const int level = __archive_write_compression_level(key, value);
  if (level < 0) return ARCHIVE_WARN;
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
