// bzip2 compressor: the stream framing is libbz2's own; its output collects in
// a buffer of exactly one block, which goes to the client whenever it is full.
// The last block follows the last-block rule of the write core.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "write/archive_write_private.h"

namespace {

struct Bzip2Config {
  int compression_level = 9;
};

struct Bzip2State {
  bz_stream stream{};
  bool stream_valid = false;  // BZ2_bzCompressInit succeeded; End pending
  uint64_t total_in = 0;
  std::unique_ptr<char[]> buffer;
  size_t buffer_size = 0;
};

constexpr unsigned kMaxPiece = 1U << 30;  // libbz2 counts input in 32 bits

int set_no_writer(struct archive_write *a, const char *text) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "%s", text);
  return ARCHIVE_FATAL;
}

int flush_full_buffer(struct archive_write *a, Bzip2State &state) {
  const ssize_t written =
      a->client_writer(&a->archive, a->client_data, state.buffer.get(), state.buffer_size);
  if (written <= 0) return ARCHIVE_FATAL;
  const size_t taken = std::min(static_cast<size_t>(written), state.buffer_size);
  a->archive.position_compressed += static_cast<int64_t>(taken);
  const size_t left = state.buffer_size - taken;
  if (left > 0) std::memmove(state.buffer.get(), state.buffer.get() + taken, left);
  state.stream.next_out = state.buffer.get() + left;
  state.stream.avail_out = static_cast<unsigned>(state.buffer_size - left);
  return ARCHIVE_OK;
}

int drive_compressor(struct archive_write *a, Bzip2State &state, bool finishing) {
  for (;;) {
    if (state.stream.avail_out == 0 && flush_full_buffer(a, state) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const int ret = BZ2_bzCompress(&state.stream, finishing ? BZ_FINISH : BZ_RUN);
    switch (ret) {
      case BZ_RUN_OK:
        if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
        break;
      case BZ_FINISH_OK:
        break;
      case BZ_STREAM_END:
        return ARCHIVE_OK;
      default:
        archive_set_error(&a->archive, EINVAL,
                          "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
        return ARCHIVE_FATAL;
    }
  }
}

int compress_bytes(struct archive_write *a, Bzip2State &state, const char *bytes,
                   size_t length) {
  state.total_in += length;
  while (length > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<size_t>(length, kMaxPiece));
    state.stream.next_in = const_cast<char *>(bytes);
    state.stream.avail_in = piece;
    if (drive_compressor(a, state, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
    bytes += piece;
    length -= piece;
  }
  return ARCHIVE_OK;
}

int archive_compressor_bzip2_write(struct archive_write *a, const void *buffer, size_t length) {
  auto *state = static_cast<Bzip2State *>(a->compressor.data);
  if (a->client_writer == nullptr)
    return set_no_writer(a, "No write callback is registered?  "
                            "This is probably an internal programming error.");
  if (compress_bytes(a, *state, static_cast<const char *>(buffer), length) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

int finish_stream(struct archive_write *a, Bzip2State &state) {
  if (a->client_writer == nullptr)
    return set_no_writer(a, "No write callback is registered?\n"
                            "This is probably an internal programming error.");

  static constexpr char kZeros[1024] = {};
  const char *zeros = a->nulls != nullptr ? reinterpret_cast<const char *>(a->nulls) : kZeros;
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

  const size_t used = state.buffer_size - state.stream.avail_out;
  if (used == 0) return ARCHIVE_OK;  // the last full block already went out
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

int archive_compressor_bzip2_finish(struct archive_write *a) {
  std::unique_ptr<Bzip2Config> config(static_cast<Bzip2Config *>(a->compressor.config));
  a->compressor.config = nullptr;
  std::unique_ptr<Bzip2State> state(static_cast<Bzip2State *>(a->compressor.data));
  a->compressor.data = nullptr;
  if (!state) return ARCHIVE_OK;

  int ret = finish_stream(a, *state);
  if (state->stream_valid && BZ2_bzCompressEnd(&state->stream) != BZ_OK && ret == ARCHIVE_OK) {
    archive_set_error(&a->archive, EINVAL, "Failed to clean up compressor");
    ret = ARCHIVE_FATAL;
  }
  return ret;
}

int archive_compressor_bzip2_init(struct archive_write *a) {
  if (a->client_opener != nullptr) {
    const int ret = a->client_opener(&a->archive, a->client_data);
    if (ret != 0) return ret;
  }
  // The output buffer is one block; without one nothing could be written.
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "Bzip2 compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<Bzip2State> state;
  try {
    state = std::make_unique<Bzip2State>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return ARCHIVE_FATAL;
  }
  state->buffer_size = static_cast<size_t>(a->bytes_per_block);
  try {
    state->buffer = std::make_unique_for_overwrite<char[]>(state->buffer_size);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
  }
  state->stream.next_out = state->buffer.get();
  state->stream.avail_out = static_cast<unsigned>(state->buffer_size);

  const auto *config = static_cast<const Bzip2Config *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : 9;
  const int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
  switch (ret) {
    case BZ_OK:
      break;
    case BZ_CONFIG_ERROR:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: mis-compiled library");
      return ARCHIVE_FATAL;
    case BZ_MEM_ERROR:
      archive_set_error(&a->archive, ENOMEM,
                        "Internal error initializing compression library: out of memory");
      return ARCHIVE_FATAL;
    case BZ_PARAM_ERROR:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: invalid setup parameter");
      return ARCHIVE_FATAL;
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library");
      return ARCHIVE_FATAL;
  }
  state->stream_valid = true;

  a->compressor.data = state.release();
  a->compressor.write = archive_compressor_bzip2_write;
  a->compressor.finish = archive_compressor_bzip2_finish;
  return ARCHIVE_OK;
}

int archive_compressor_bzip2_options(struct archive_write *a, const char *key,
                                     const char *value) {
  auto *config = static_cast<Bzip2Config *>(a->compressor.config);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0) return ARCHIVE_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
    return ARCHIVE_WARN;
  config->compression_level = value[0] == '0' ? 1 : value[0] - '0';  // libbz2 has no level 0
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_bzip2(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_bzip2");
  struct archive_write *a = as_write(_a);
  std::unique_ptr<Bzip2Config> config;
  try {
    config = std::make_unique<Bzip2Config>();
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
  a->compressor.init = archive_compressor_bzip2_init;
  a->compressor.options = archive_compressor_bzip2_options;
  a->compressor.finish = archive_compressor_bzip2_finish;
  a->archive.compression = ARCHIVE_COMPRESSION_BZIP2;
  a->archive.compression_name = "bzip2";
  return ARCHIVE_OK;
}
