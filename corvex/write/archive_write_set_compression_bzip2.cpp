// bzip2 compressor: the stream framing is libbz2's own; its output collects in
// a buffer of exactly one block, which goes to the client whenever it is full.
// The last block follows the last-block rule of the write core.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

struct Bzip2Config {
  int compression_level = 9;
};

// Lives on the heap from init until finish takes it back. It must stay at one address, because
// libbz2 keeps a pointer to the bz_stream and rejects calls made through a moved copy.
struct Bzip2State {
  bz_stream stream{};
  bool stream_valid = false;  // BZ2_bzCompressInit succeeded; End pending
  uint64_t total_in = 0;
  CompressorBlock out;
};

// Fits the unsigned avail_in with room to spare; a 3 GiB write goes through as three pieces.
constexpr unsigned kMaxPiece = 1U << 30;  // libbz2 counts input in 32 bits

// Runs libbz2 until the current input is used up or, when finishing, until the stream has ended.
// Compressed bytes that do not fill the block stay there for the next call, so a successful return
// does not mean the client has received anything.
int drive_compressor(struct archive_write *a, Bzip2State &state, bool finishing) {
  for (;;) {
    // A full block has to leave first, since libbz2 needs output room to make progress. This also
    // picks up a block that the previous call filled just as its input ran out.
    if (state.stream.avail_out == 0 && state.out.flush_full(a, state.stream) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    // BZ_RUN without input makes no progress, which libbz2 reports as an error, so stop before
    // calling it.
    if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
    const int ret = BZ2_bzCompress(&state.stream, finishing ? BZ_FINISH : BZ_RUN);
    switch (ret) {
      case BZ_RUN_OK:
        if (!finishing && state.stream.avail_in == 0) return ARCHIVE_OK;
        break;
      // More compressed data is waiting than the block could hold; go round, send the block and
      // ask again with BZ_FINISH.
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

// Returns only once libbz2 has consumed all the bytes, so the caller's buffer is free for reuse.
// Padding from finish_stream passes through here too and counts in total_in.
int compress_bytes(struct archive_write *a, Bzip2State &state, const unsigned char *bytes,
                   size_t length) {
  state.total_in += length;
  while (length > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<size_t>(length, kMaxPiece));
    // The casts only satisfy the non-const char pointer in bz_stream; libbz2 does not write to its
    // input.
    state.stream.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(bytes));
    state.stream.avail_in = piece;
    if (drive_compressor(a, state, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
    bytes += piece;
    length -= piece;
  }
  return ARCHIVE_OK;
}

int finish_stream(struct archive_write *a, Bzip2State &state) {
  if (a->client_writer == nullptr) {
    // This one message has a line break where the others have two blanks.
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                      "No write callback is registered?\n"
                      "This is probably an internal programming error.");
    return ARCHIVE_FATAL;
  }

  // Padding must come before BZ_FINISH, after which the stream accepts no further input.
  const int padded = __archive_write_pad_uncompressed(
      a, state.total_in,
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, state, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;

  // Needed even if no data was ever written: libbz2 then still produces a valid, empty stream.
  if (drive_compressor(a, state, true) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return state.out.send_last(a, state.stream);
}

// Takes the configuration before looking at the state, because a handle that was never opened, or
// whose init failed, has a configuration but no state to flush.
int archive_compressor_bzip2_finish(struct archive_write *a) {
  const auto config = __archive_write_take<Bzip2Config>(a->compressor.config);
  const auto state = __archive_write_take<Bzip2State>(a->compressor.data);
  if (!state) return ARCHIVE_OK;

  int ret = finish_stream(a, *state);
  // The stream is ended even after a failed flush, to free libbz2's memory; a failure here is
  // reported only if nothing failed earlier, so the first error message survives.
  if (state->stream_valid && BZ2_bzCompressEnd(&state->stream) != BZ_OK && ret == ARCHIVE_OK) {
    archive_set_error(&a->archive, EINVAL, "Failed to clean up compressor");
    ret = ARCHIVE_FATAL;
  }
  return ret;
}

int archive_compressor_bzip2_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  // The output buffer is one block; without one nothing could be written.
  if (a->bytes_per_block < 1) {
    archive_set_error(&a->archive, EINVAL, "Bzip2 compressor requires a non-zero block size");
    return ARCHIVE_FATAL;
  }

  // Until the release below, the local pointer owns the state, so each failing return frees it and
  // leaves compressor.data without it.
  std::unique_ptr<Bzip2State> state = __archive_write_new_compressor_state<Bzip2State>(a);
  if (!state) return ARCHIVE_FATAL;
  state->out.aim(state->stream, 0);

  const auto *config = static_cast<const Bzip2Config *>(a->compressor.config);
  const int level = config != nullptr ? config->compression_level : 9;
  // The zeroed stream has null allocator hooks, which makes libbz2 use malloc and free. Level 9
  // selects blocks of 900,000 bytes.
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
  a->compressor.write = __archive_write_compressor_write<Bzip2State, compress_bytes>;
  a->compressor.finish = archive_compressor_bzip2_finish;
  return ARCHIVE_OK;
}

// The level is read once, by init, so a change made after opening has no effect. An unknown key or
// unusable value gives a warning and keeps the previous level.
int archive_compressor_bzip2_options(struct archive_write *a, const char *key,
                                     const char *value) {
  auto *config = static_cast<Bzip2Config *>(a->compressor.config);
  const int level = __archive_write_compression_level(key, value);
  if (config == nullptr || level < 0) return ARCHIVE_WARN;
  config->compression_level = level == 0 ? 1 : level;  // libbz2 has no level 0
  return ARCHIVE_OK;
}

}  // namespace

// Passes finish along already at selection, so the configuration can be released even if the
// archive is never opened.
extern "C" int archive_write_set_compression_bzip2(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_bzip2");
  return __archive_write_select_compressor<Bzip2Config>(
      as_write(_a), archive_compressor_bzip2_init, archive_compressor_bzip2_options,
      archive_compressor_bzip2_finish, ARCHIVE_COMPRESSION_BZIP2, "bzip2");
}
