// xz and lzma compressors, both made by liblzma from one LZMA preset: xz
// writes the .xz container (one LZMA2 filter, CRC-64 check), lzma the older
// headerless-container ("alone") format. The output collects in a buffer of
// exactly one block, which goes to the client whenever it is full; the last
// block follows the last-block rule of the write core.
//
// With the "threads" option, xz uses liblzma's multi-threaded encoder: the
// input is cut into blocks of three times the dictionary size, compressed
// side by side. Its bytes do not depend on the thread count (one thread
// included), only on the level; without the option the single-threaded
// encoder writes one block. lzma has no blocks and ignores the option.
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

struct XzConfig {
  int compression_level = 6;
  int threads = 0;  // 0: the single-threaded encoder; else the multi-threaded one
};

constexpr int kMaxLevel = 6;  // higher presets need far more memory for little gain

// filters[0].options points at preset_options in the same object, so the state has to stay at one
// address once init has filled it in.
struct XzState {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma preset_options{};
  lzma_filter filters[2]{};
  uint64_t total_in = 0;
  CompressorBlock out;
  // lzma_end accepts a stream that was only set to LZMA_STREAM_INIT, so the state can be destroyed
  // at any stage of init without a validity flag.
  ~XzState() { lzma_end(&stream); }
};

int drive_compressor(struct archive_write *a, XzState &state, bool finishing) {
  for (;;) {
    // A full block is sent before lzma_code runs, since repeated calls that can make no progress
    // end in LZMA_BUF_ERROR, which is fatal here.
    if (state.stream.avail_out == 0 && state.out.flush_full(a, state.stream) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const lzma_ret ret = lzma_code(&state.stream, finishing ? LZMA_FINISH : LZMA_RUN);
    switch (ret) {
      case LZMA_OK:
        // LZMA_OK with input left, or while finishing, means more output is due and the loop goes
        // on.
        if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
        break;
      case LZMA_STREAM_END:
        // Only LZMA_FINISH may end the stream; an end reported in running mode is an error because
        // later data would have nowhere to go.
        if (finishing) return ARCHIVE_OK;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "lzma compression data error");
        return ARCHIVE_FATAL;
      case LZMA_MEMLIMIT_ERROR: {
        constexpr uint64_t kMiB = uint64_t{1} << 20;
        // The division rounds up, so a need of 1 MiB plus one byte is reported as 2 MiB.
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
  // avail_in is a size_t, so any length fits in one piece. A zero length returns from
  // drive_compressor without calling the encoder.
  state.stream.avail_in = length;
  return drive_compressor(a, state, false);
}

int finish_stream(struct archive_write *a, XzState &state) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);

  // Padding goes in as ordinary input and is added to total_in. It has to precede LZMA_FINISH,
  // which closes the stream to further input.
  const int padded = __archive_write_pad_uncompressed(
      a, state.total_in,
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;

  if (drive_compressor(a, state, true) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return state.out.send_last(a, state.stream);
}

int archive_compressor_xz_finish(struct archive_write *a) {
  return __archive_write_compressor_finish<XzConfig, XzState, finish_stream>(a);
}

int archive_compressor_xz_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  // The output buffer is one block; without one nothing could be written.
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "lzma compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }

  std::unique_ptr<XzState> state = __archive_write_new_compressor_state<XzState>(a);
  if (!state) return ARCHIVE_FATAL;
  state->out.aim(state->stream, 0);

  const auto *config = static_cast<const XzConfig *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : kMaxLevel;
  lzma_ret ret = LZMA_OPTIONS_ERROR;
  if (!lzma_lzma_preset(&state->preset_options, static_cast<uint32_t>(level))) {
    state->filters[0].id = LZMA_FILTER_LZMA2;
    state->filters[0].options = &state->preset_options;
    state->filters[1].id = LZMA_VLI_UNKNOWN;
    state->filters[1].options = nullptr;
    const int threads = config != nullptr ? config->threads : 0;
    if (a->archive.compression == ARCHIVE_COMPRESSION_LZMA) {
      ret = lzma_alone_encoder(&state->stream, &state->preset_options);
    } else if (threads > 0) {
      lzma_mt mt{};
      mt.threads = static_cast<uint32_t>(threads);
      mt.block_size = 0;  // liblzma's choice from the preset, whatever the thread count
      mt.timeout = 0;
      mt.filters = state->filters;
      mt.check = LZMA_CHECK_CRC64;
      ret = lzma_stream_encoder_mt(&state->stream, &mt);
    } else {
      ret = lzma_stream_encoder(&state->stream, state->filters, LZMA_CHECK_CRC64);
    }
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
  a->compressor.write = __archive_write_compressor_write<XzState, compress_bytes>;
  a->compressor.finish = archive_compressor_xz_finish;
  return ARCHIVE_OK;
}

int archive_compressor_xz_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<XzConfig *>(a->compressor.config);
  if (config == nullptr) return ARCHIVE_WARN;
  if (std::strcmp(key, "threads") == 0)
    return __archive_write_threads_option(value, &config->threads);
  const int level = __archive_write_compression_level(key, value);
  if (level < 0) return ARCHIVE_WARN;
  config->compression_level = std::min(level, kMaxLevel);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_xz(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_xz");
  return __archive_write_select_compressor<XzConfig>(
      as_write(_a), archive_compressor_xz_init, archive_compressor_xz_options,
      archive_compressor_xz_finish, ARCHIVE_COMPRESSION_XZ, "xz");
}

// The lzma selection is the xz selection under another code and name; init
// picks the encoder by the code.
extern "C" int archive_write_set_compression_lzma(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_lzma");
  // The xz setter runs first because it selects the xz code and name; setting the lzma values
  // before it would lose them, and init would build an .xz container.
  const int ret = archive_write_set_compression_xz(_a);
  if (ret != ARCHIVE_OK) return ret;
  _a->compression = ARCHIVE_COMPRESSION_LZMA;
  _a->compression_name = "lzma";
  return ARCHIVE_OK;
}
