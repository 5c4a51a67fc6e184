// zstd compressor: one zstd frame with a content checksum, made by libzstd's
// streaming compressor into an output buffer of exactly one block, which
// goes to the client whenever it is full. The last block follows the
// last-block rule of the write core.
//
// Options: compression-level (1 to 19, or a negative level down to the
// library's fastest), threads (libzstd's workers; the frame's bytes are the
// same for every count of one or more, and differ from the serial encoder's,
// which is used without the option) and long (long-distance matching over a
// 128 MiB window).
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

constexpr int kDefaultLevel = 3;
constexpr int kMaxLevel = 19;
constexpr int kLongWindowLog = 27;
constexpr size_t kStagingSize = 256 * 1024;

struct ZstdConfig {
  int compression_level = kDefaultLevel;
  int threads = 0;  // 0: compress on the caller's thread
  bool long_distance = false;
};

struct ZstdState {
  ZSTD_CCtx *cctx = nullptr;
  struct Window {
    unsigned char *next_out = nullptr;
    size_t avail_out = 0;
  } window;
  uint64_t total_in = 0;
  std::unique_ptr<unsigned char[]> staging;  // the library's output, kStagingSize bytes
  std::unique_ptr<unsigned char[]> pending;  // gathered input, kStagingSize bytes
  size_t pending_size = 0;
  CompressorBlock out;
  ~ZstdState() { ZSTD_freeCCtx(cctx); }
};

// Copies compressed bytes into the output block, sending each full block.
bool emit(struct archive_write *a, ZstdState &state, const unsigned char *p, size_t n) {
  return state.out.copy_in(a, state.window, p, n);
}

// Compresses into the staging buffer and moves what it holds to the output
// blocks. Each library call costs the same whatever it produces (with
// workers it takes a lock and looks at the jobs), so calls are made with a
// large window and with the input gathered, not once per output block.
int drive(struct archive_write *a, ZstdState &state, ZSTD_inBuffer &in, ZSTD_EndDirective mode) {
  for (;;) {
    ZSTD_outBuffer out{state.staging.get(), kStagingSize, 0};
    const size_t left = ZSTD_compressStream2(state.cctx, &out, &in, mode);
    if (ZSTD_isError(left)) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zstd compression failed: %s",
                        ZSTD_getErrorName(left));
      return ARCHIVE_FATAL;
    }
    if (!emit(a, state, state.staging.get(), out.pos)) return ARCHIVE_FATAL;
    if (mode == ZSTD_e_end ? left == 0 : (in.pos == in.size && out.pos < kStagingSize))
      return ARCHIVE_OK;
  }
}

// Small writes (headers, short files) are gathered before they reach the
// library, for the same reason.
int flush_pending(struct archive_write *a, ZstdState &state) {
  if (state.pending_size == 0) return ARCHIVE_OK;
  ZSTD_inBuffer in{state.pending.get(), state.pending_size, 0};
  state.pending_size = 0;
  return drive(a, state, in, ZSTD_e_continue);
}

int compress_bytes(struct archive_write *a, ZstdState &state, const unsigned char *bytes,
                   size_t length) {
  state.total_in += length;
  if (state.pending_size + length <= kStagingSize) {
    std::memcpy(state.pending.get() + state.pending_size, bytes, length);
    state.pending_size += length;
    return ARCHIVE_OK;
  }
  if (flush_pending(a, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (length < kStagingSize) {
    std::memcpy(state.pending.get(), bytes, length);
    state.pending_size = length;
    return ARCHIVE_OK;
  }
  ZSTD_inBuffer in{bytes, length, 0};
  return drive(a, state, in, ZSTD_e_continue);
}

int finish_stream(struct archive_write *a, ZstdState &state) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  const int padded = __archive_write_pad_uncompressed(
      a, state.total_in,
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (flush_pending(a, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (drive(a, state, none, ZSTD_e_end) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return state.out.send_last(a, state.window);
}

int archive_compressor_zstd_finish(struct archive_write *a) {
  return __archive_write_compressor_finish<ZstdConfig, ZstdState, finish_stream>(a);
}

int archive_compressor_zstd_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "zstd compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<ZstdState> state = __archive_write_new_compressor_state<ZstdState>(a);
  if (!state) return ARCHIVE_FATAL;
  state->out.aim(state->window, 0);
  state->cctx = ZSTD_createCCtx();
  try {
    state->staging = std::make_unique_for_overwrite<unsigned char[]>(kStagingSize);
    state->pending = std::make_unique_for_overwrite<unsigned char[]>(kStagingSize);
  } catch (const std::bad_alloc &) {
    state->staging.reset();
  }
  if (state->cctx == nullptr || !state->staging || !state->pending) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for zstd compression");
    return ARCHIVE_FATAL;
  }
  const ZstdConfig defaults;
  const auto *config = static_cast<const ZstdConfig *>(a->compressor.config);
  if (config == nullptr) config = &defaults;

  size_t r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_compressionLevel, config->compression_level);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(r) && config->long_distance) {
    r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_windowLog, kLongWindowLog);
  }
  if (!ZSTD_isError(r) && config->threads > 0) {
    // The bytes do not depend on the worker count, so a count above the
    // library's bound is simply held to it.
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    const int workers = ZSTD_isError(bounds.error) ? config->threads
                                                   : std::min(config->threads, bounds.upperBound);
    r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_nbWorkers, workers);
    if (ZSTD_isError(r)) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "zstd compression with threads is not supported by this libzstd: %s",
                        ZSTD_getErrorName(r));
      return ARCHIVE_FATAL;
    }
  }
  if (ZSTD_isError(r)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Internal error initializing zstd compressor: %s", ZSTD_getErrorName(r));
    return ARCHIVE_FATAL;
  }

  a->compressor.data = state.release();
  a->compressor.write = __archive_write_compressor_write<ZstdState, compress_bytes>;
  a->compressor.finish = archive_compressor_zstd_finish;
  return ARCHIVE_OK;
}

// A level: 1 to 19, or a negative level no faster than the library allows.
bool parse_level(const char *value, int *level) {
  if (value == nullptr || *value == '\0') return false;
  char *end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (*end != '\0' || n == 0 || n > kMaxLevel || n < ZSTD_minCLevel()) return false;
  *level = static_cast<int>(n);
  return true;
}

int archive_compressor_zstd_options(struct archive_write *a, const char *key, const char *value) {
  auto *config = static_cast<ZstdConfig *>(a->compressor.config);
  if (config == nullptr) return ARCHIVE_WARN;
  if (std::strcmp(key, "compression-level") == 0) {
    if (!parse_level(value, &config->compression_level)) return ARCHIVE_WARN;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "threads") == 0)
    return __archive_write_threads_option(value, &config->threads);
  if (std::strcmp(key, "long") == 0) {
    config->long_distance = value != nullptr;
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

}  // namespace

extern "C" int archive_write_set_compression_zstd(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_zstd");
  return __archive_write_select_compressor<ZstdConfig>(
      as_write(_a), archive_compressor_zstd_init, archive_compressor_zstd_options,
      archive_compressor_zstd_finish, ARCHIVE_COMPRESSION_ZSTD, "zstd");
}
