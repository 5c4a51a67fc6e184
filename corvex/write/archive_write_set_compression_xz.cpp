// xz and lzma compressors, both made by liblzma from one LZMA preset: xz
// writes the .xz container (one LZMA2 filter, CRC-64 check), lzma the older
// headerless-container ("alone") format. The output collects in a buffer of
// exactly one block, which goes to the client whenever it is full; the last
// block follows the last-block rule of the write core.
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "write/archive_write_private.h"

namespace {

struct XzConfig {
  int compression_level = 6;
};

constexpr int kMaxLevel = 6;  // higher presets need far more memory for little gain

struct XzState {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma preset_options{};
  lzma_filter filters[2]{};
  uint64_t total_in = 0;
  std::unique_ptr<uint8_t[]> buffer;
  size_t buffer_size = 0;
  ~XzState() { lzma_end(&stream); }
};

int set_no_writer(struct archive_write *a) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                    "No write callback is registered?  This is probably an internal programming "
                    "error.");
  return ARCHIVE_FATAL;
}

int flush_full_buffer(struct archive_write *a, XzState &state) {
  const ssize_t written =
      a->client_writer(&a->archive, a->client_data, state.buffer.get(), state.buffer_size);
  if (written <= 0) return ARCHIVE_FATAL;
  const size_t taken = std::min(static_cast<size_t>(written), state.buffer_size);
  a->archive.position_compressed += static_cast<int64_t>(taken);
  const size_t left = state.buffer_size - taken;
  if (left > 0) std::memmove(state.buffer.get(), state.buffer.get() + taken, left);
  state.stream.next_out = state.buffer.get() + left;
  state.stream.avail_out = state.buffer_size - left;
  return ARCHIVE_OK;
}

int drive_compressor(struct archive_write *a, XzState &state, bool finishing) {
  for (;;) {
    if (state.stream.avail_out == 0 && flush_full_buffer(a, state) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const lzma_ret ret = lzma_code(&state.stream, finishing ? LZMA_FINISH : LZMA_RUN);
    switch (ret) {
      case LZMA_OK:
        if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
        break;
      case LZMA_STREAM_END:
        if (finishing) return ARCHIVE_OK;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "lzma compression data error");
        return ARCHIVE_FATAL;
      case LZMA_MEMLIMIT_ERROR: {
        constexpr uint64_t kMiB = uint64_t{1} << 20;
        archive_set_error(&a->archive, ENOMEM,
                          "lzma compression error: %ju MiB would have been needed",
                          static_cast<uintmax_t>((lzma_memusage(&state.stream) + kMiB - 1) / kMiB));
        return ARCHIVE_FATAL;
      }
      default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "lzma compression failed: lzma_code() call returned status %d",
                          static_cast<int>(ret));
        return ARCHIVE_FATAL;
    }
  }
}

int compress_bytes(struct archive_write *a, XzState &state, const uint8_t *bytes,
                   size_t length) {
  state.total_in += length;
  state.stream.next_in = bytes;
  state.stream.avail_in = length;
  return drive_compressor(a, state, false);
}

int archive_compressor_xz_write(struct archive_write *a, const void *buffer, size_t length) {
  auto *state = static_cast<XzState *>(a->compressor.data);
  if (a->client_writer == nullptr) return set_no_writer(a);
  if (compress_bytes(a, *state, static_cast<const uint8_t *>(buffer), length) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

int finish_stream(struct archive_write *a, XzState &state) {
  if (a->client_writer == nullptr) return set_no_writer(a);

  static constexpr uint8_t kZeros[1024] = {};
  const uint8_t *zeros = a->nulls != nullptr ? a->nulls : kZeros;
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

int archive_compressor_xz_finish(struct archive_write *a) {
  std::unique_ptr<XzConfig> config(static_cast<XzConfig *>(a->compressor.config));
  a->compressor.config = nullptr;
  std::unique_ptr<XzState> state(static_cast<XzState *>(a->compressor.data));  // lzma_end
  a->compressor.data = nullptr;
  if (!state) return ARCHIVE_OK;
  return finish_stream(a, *state);
}

int archive_compressor_xz_init(struct archive_write *a) {
  if (a->client_opener != nullptr) {
    const int ret = a->client_opener(&a->archive, a->client_data);
    if (ret != 0) return ret;
  }
  // The output buffer is one block; without one nothing could be written.
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "lzma compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<XzState> state;
  try {
    state = std::make_unique<XzState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return ARCHIVE_FATAL;
  }
  state->buffer_size = static_cast<size_t>(a->bytes_per_block);
  try {
    state->buffer = std::make_unique_for_overwrite<uint8_t[]>(state->buffer_size);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
  }
  state->stream.next_out = state->buffer.get();
  state->stream.avail_out = state->buffer_size;

  const auto *config = static_cast<const XzConfig *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : kMaxLevel;
  lzma_ret ret = LZMA_OPTIONS_ERROR;
  if (!lzma_lzma_preset(&state->preset_options, static_cast<uint32_t>(level))) {
    state->filters[0].id = LZMA_FILTER_LZMA2;
    state->filters[0].options = &state->preset_options;
    state->filters[1].id = LZMA_VLI_UNKNOWN;
    state->filters[1].options = nullptr;
    ret = a->archive.compression == ARCHIVE_COMPRESSION_LZMA
              ? lzma_alone_encoder(&state->stream, &state->preset_options)
              : lzma_stream_encoder(&state->stream, state->filters, LZMA_CHECK_CRC64);
  }
  if (ret == LZMA_MEM_ERROR) {
    archive_set_error(&a->archive, ENOMEM,
                      "Internal error initializing compression library: Cannot allocate memory");
    return ARCHIVE_FATAL;
  }
  if (ret != LZMA_OK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Internal error initializing compression library: It's a bug in liblzma");
    return ARCHIVE_FATAL;
  }

  a->compressor.data = state.release();
  a->compressor.write = archive_compressor_xz_write;
  a->compressor.finish = archive_compressor_xz_finish;
  return ARCHIVE_OK;
}

int archive_compressor_xz_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<XzConfig *>(a->compressor.config);
  if (config == nullptr || std::strcmp(key, "compression-level") != 0) return ARCHIVE_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
    return ARCHIVE_WARN;
  config->compression_level = std::min(value[0] - '0', kMaxLevel);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_xz(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_xz");
  struct archive_write *a = as_write(_a);
  std::unique_ptr<XzConfig> config;
  try {
    config = std::make_unique<XzConfig>();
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
  a->compressor.init = archive_compressor_xz_init;
  a->compressor.options = archive_compressor_xz_options;
  a->compressor.finish = archive_compressor_xz_finish;
  a->archive.compression = ARCHIVE_COMPRESSION_XZ;
  a->archive.compression_name = "xz";
  return ARCHIVE_OK;
}

// The lzma selection is the xz selection under another code and name; init
// picks the encoder by the code.
extern "C" int archive_write_set_compression_lzma(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_lzma");
  const int ret = archive_write_set_compression_xz(_a);
  if (ret != ARCHIVE_OK) return ret;
  _a->compression = ARCHIVE_COMPRESSION_LZMA;
  _a->compression_name = "lzma";
  return ARCHIVE_OK;
}
