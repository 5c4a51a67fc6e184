// bzip2 read filter: recognises a bzip2 stream by its signature and the magic
// of its first block (or of the end of an empty stream) and decodes it with
// libbz2. Streams that follow one another decode as one; bytes after the last
// stream that do not bid as bzip2 are ignored.
//
// The stage decodes straight into its own 64 KiB block and hands that block
// up; input is taken from the upstream read-ahead pointer, so nothing is copied.
#include <bzlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "read/filters/filter_support.h"

namespace {

constexpr int kBzip2Bits = 24 + 5 + 48;  // "BZh", a block-size digit, a block magic
constexpr size_t kSignatureLength = 14;

struct Bzip2State {
  bz_stream stream{};
  std::unique_ptr<char[]> out_block;
  bool decoder_valid = false;
  bool end_of_data = false;
};

enum class Signature { kFound, kAbsent, kTruncated, kError };

bool is_stream_start(const unsigned char *p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// Looks for a bzip2 stream at the stage's position without consuming.
// kTruncated: fewer than 14 bytes are left and they begin a stream.
Signature scan_signature(struct archive_read_filter *stage) {
  ssize_t avail = 0;
  auto *p = static_cast<const unsigned char *>(
      __archive_read_filter_ahead(stage, kSignatureLength, &avail));
  if (p == nullptr) {
    if (avail < 0) return Signature::kError;
    if (avail >= 4) {
      auto *q = static_cast<const unsigned char *>(
          __archive_read_filter_ahead(stage, static_cast<size_t>(avail), nullptr));
      if (q != nullptr && is_stream_start(q)) return Signature::kTruncated;
    }
    return Signature::kAbsent;
  }
  static constexpr unsigned char kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static constexpr unsigned char kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (!is_stream_start(p)) return Signature::kAbsent;
  if (std::memcmp(p + 4, kBlockMagic, 6) != 0 && std::memcmp(p + 4, kEndMagic, 6) != 0)
    return Signature::kAbsent;
  return Signature::kFound;
}

int bzip2_reader_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  return scan_signature(stage) == Signature::kFound ? kBzip2Bits : 0;
}

void set_truncated(struct archive_read_filter *self) {
  __archive_read_filter_set_truncated(self, "bzip2");
}

// Starts a decoder on the next stream. ARCHIVE_OK, ARCHIVE_EOF when no stream
// follows, ARCHIVE_FATAL with a message.
int start_stream(struct archive_read_filter *self, Bzip2State &state) {
  switch (scan_signature(self->upstream)) {
    case Signature::kFound: break;
    case Signature::kAbsent: return ARCHIVE_EOF;
    case Signature::kTruncated: set_truncated(self); return ARCHIVE_FATAL;
    case Signature::kError: return ARCHIVE_FATAL;
  }
  // A new stream may start in the middle of an output block: keep the
  // output position across the fresh stream record.
  char *const next_out = state.stream.next_out;
  const unsigned avail_out = state.stream.avail_out;
  state.stream = bz_stream{};
  int ret = BZ2_bzDecompressInit(&state.stream, 0, 0);
  if (ret == BZ_MEM_ERROR) {
    state.stream = bz_stream{};
    ret = BZ2_bzDecompressInit(&state.stream, 0, 1);  // reduced-memory mode
  }
  state.stream.next_out = next_out;
  state.stream.avail_out = avail_out;
  if (ret == BZ_OK) {
    state.decoder_valid = true;
    return ARCHIVE_OK;
  }
  const char *detail = "";
  int error_number = ARCHIVE_ERRNO_MISC;
  switch (ret) {
    case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
    case BZ_MEM_ERROR: detail = "out of memory"; error_number = ENOMEM; break;
    case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
    default: break;
  }
  archive_set_error(&self->archive->archive, error_number,
                    "Internal error initializing decompressor%s%s", *detail ? ": " : "", detail);
  return ARCHIVE_FATAL;
}

ssize_t bzip2_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<Bzip2State *>(self->data);
  struct archive *a = &self->archive->archive;
  *block = nullptr;
  if (state.end_of_data) return 0;

  state.stream.next_out = state.out_block.get();
  state.stream.avail_out = kFilterOutBlockSize;
  while (state.stream.avail_out > 0) {
    if (!state.decoder_valid) {
      const int r = start_stream(self, state);
      if (r == ARCHIVE_EOF) {
        state.end_of_data = true;
        break;
      }
      if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
    }

    unsigned offered = 0;
    const void *in = __archive_read_filter_input(self, "bzip2", &offered);
    if (in == nullptr) return ARCHIVE_FATAL;
    state.stream.next_in = static_cast<char *>(const_cast<void *>(in));
    state.stream.avail_in = offered;

    const int ret = BZ2_bzDecompress(&state.stream);
    __archive_read_filter_consume(self->upstream, offered - state.stream.avail_in);
    switch (ret) {
      case BZ_OK: break;
      case BZ_STREAM_END:
        state.decoder_valid = false;
        if (BZ2_bzDecompressEnd(&state.stream) != BZ_OK) {
          archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
          return ARCHIVE_FATAL;
        }
        break;
      default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
        return ARCHIVE_FATAL;
    }
  }
  const size_t produced = kFilterOutBlockSize - state.stream.avail_out;
  if (produced > 0) *block = state.out_block.get();
  return static_cast<ssize_t>(produced);
}

int bzip2_filter_close(struct archive_read_filter *self) {
  std::unique_ptr<Bzip2State> state(static_cast<Bzip2State *>(self->data));
  self->data = nullptr;
  if (state && state->decoder_valid && BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC,
                      "Failed to clean up decompressor");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int bzip2_reader_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_BZIP2;
  self->name = "bzip2";
  std::unique_ptr<Bzip2State> state = __archive_read_filter_new_state<Bzip2State>(self, "bzip2");
  if (!state) return ARCHIVE_FATAL;
  __archive_read_filter_install(self, state.release(), bzip2_filter_read, bzip2_filter_close);
  return ARCHIVE_OK;
}

int bzip2_reader_free(struct archive_read_filter_bidder *) { return ARCHIVE_OK; }

}  // namespace

extern "C" int archive_read_support_compression_bzip2(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_bzip2");
  return __archive_read_filter_register(a, bzip2_reader_bid, bzip2_reader_init, bzip2_reader_free);
}
