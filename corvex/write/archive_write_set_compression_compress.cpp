// compress (.Z) compressor: an LZW encoder writing the stream the compress
// read filter decodes (magic 1F 9D, flags 0x90: block mode, 16-bit maximum).
//
// The dictionary is an open-addressing hash table of (prefix code, next byte)
// keys; codes grow from 9 to 16 bits. Once every code is assigned, the
// encoder checks the compression ratio every 10,000 input bytes and, when it
// no longer improves, empties the table and emits the clear code.
//
// Codes are packed least significant bit first straight into the output
// block, with at most one byte of pending bits; the block goes to the client
// whenever it is full, and the last one by the last-block rule.
#include <cerrno>
#include <cstdint>
#include <memory>

#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

constexpr int kHashSize = 69001;  // prime, about 95% of it ever in use
constexpr int kHashShift = 8;
constexpr int kClearCode = 256;
constexpr int kFirstFreeCode = 257;
constexpr int kInitialWidth = 9;
constexpr int kMaxWidth = 16;
constexpr int kNeverAssigned = 1 << kMaxWidth;  // codes end below this one
constexpr int64_t kCheckInterval = 10000;
constexpr int kMinimumBlockSize = 4;  // the header must fit in the first block
constexpr unsigned char kHeader[3] = {0x1F, 0x9D, 0x80 | kMaxWidth};
constexpr unsigned char kLowBits[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

struct CompressState {
  int64_t in_count = 0;
  int64_t out_count = sizeof(kHeader);
  int64_t checkpoint = kCheckInterval;

  int width = kInitialWidth;
  int maxcode = (1 << kInitialWidth) - 1;  // largest code of the current width

  int32_t hash_keys[kHashSize];  // -1: empty slot
  uint16_t hash_codes[kHashSize];
  int next_free = kFirstFreeCode;
  int64_t best_ratio = 0;

  int prefix = 0;  // code of the string matched so far

  int bit_position = 0;       // within the current group of eight codes
  unsigned char pending = 0;  // bits of the next byte already known

  CompressorBlock out;  // filled byte by byte, sent whole when full
  size_t used = 0;      // bytes of `out` filled
};

void clear_table(CompressState &st) {
  for (int32_t &key : st.hash_keys) key = -1;
}

int output_byte(struct archive_write *a, CompressState &st, unsigned char byte) {
  st.out.data()[st.used++] = byte;
  ++st.out_count;
  if (st.used < st.out.size()) return ARCHIVE_OK;
  st.used = 0;
  return __archive_write_client_all(a, st.out.data(), st.out.size());
}

int output_code(struct archive_write *a, CompressState &st, int code) {
  const int w = st.width;
  const int b = st.bit_position % 8;
  uint32_t bits = static_cast<uint32_t>(code);

  if (output_byte(a, st, static_cast<unsigned char>(st.pending | (bits << b))) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  bits >>= 8 - b;
  int left = w - (8 - b);
  if (left >= 8) {
    if (output_byte(a, st, static_cast<unsigned char>(bits)) != ARCHIVE_OK) return ARCHIVE_FATAL;
    bits >>= 8;
    left -= 8;
  }
  st.pending = static_cast<unsigned char>(bits & kLowBits[left]);

  st.bit_position += w;
  if (st.bit_position == 8 * w) st.bit_position = 0;

  if (code == kClearCode || st.next_free > st.maxcode) {
    // Finish the group of eight codes: a reader skips to its end after a
    // clear code and the wider codes start at a group boundary.
    if (st.bit_position != 0) {
      int group_bytes = st.bit_position / 8;
      if (st.bit_position % 8 != 0) {
        if (output_byte(a, st, st.pending) != ARCHIVE_OK) return ARCHIVE_FATAL;
        ++group_bytes;
      }
      for (; group_bytes < w; ++group_bytes)
        if (output_byte(a, st, 0) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    st.pending = 0;
    st.bit_position = 0;
    st.width = code == kClearCode ? kInitialWidth : st.width + 1;
    st.maxcode = st.width == kMaxWidth ? kNeverAssigned : (1 << st.width) - 1;
  }
  return ARCHIVE_OK;
}

// The ratio of input to output bytes, scaled by 256, without overflowing.
int64_t current_ratio(const CompressState &st) {
  if (st.in_count <= 0x7FFFFF) return st.in_count * 256 / st.out_count;
  const int64_t q = st.out_count / 256;
  return q == 0 ? 0x7FFFFFFF : st.in_count / q;
}

int compress_bytes(struct archive_write *a, CompressState &st, const unsigned char *p,
                   size_t length) {
  if (length == 0) return ARCHIVE_OK;
  size_t i = 0;
  if (st.in_count == 0) {
    st.prefix = p[0];
    ++st.in_count;
    i = 1;
  }
  for (; i < length; ++i) {
    const int c = p[i];
    ++st.in_count;
    const int32_t key = (c << 16) + st.prefix;
    int slot = (c << kHashShift) ^ st.prefix;

    if (st.hash_keys[slot] == key) {
      st.prefix = st.hash_codes[slot];
      continue;
    }
    if (st.hash_keys[slot] >= 0) {
      const int displacement = slot == 0 ? 1 : kHashSize - slot;
      bool found = false;
      do {
        slot -= displacement;
        if (slot < 0) slot += kHashSize;
        if (st.hash_keys[slot] == key) {
          found = true;
          break;
        }
      } while (st.hash_keys[slot] >= 0);
      if (found) {
        st.prefix = st.hash_codes[slot];
        continue;
      }
    }

    if (output_code(a, st, st.prefix) != ARCHIVE_OK) return ARCHIVE_FATAL;
    st.prefix = c;
    if (st.next_free < kNeverAssigned) {
      st.hash_codes[slot] = static_cast<uint16_t>(st.next_free++);
      st.hash_keys[slot] = key;
      continue;
    }

    // Every code is in use: restart the dictionary once it stops paying.
    if (st.in_count < st.checkpoint) continue;
    st.checkpoint = st.in_count + kCheckInterval;
    const int64_t ratio = current_ratio(st);
    if (ratio > st.best_ratio) {
      st.best_ratio = ratio;
      continue;
    }
    st.best_ratio = 0;
    clear_table(st);
    st.next_free = kFirstFreeCode;
    if (output_code(a, st, kClearCode) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int finish_stream(struct archive_write *a, CompressState &st) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  const int padded = __archive_write_pad_uncompressed(
      a, static_cast<uint64_t>(st.in_count),
      [&](const unsigned char *zeros, size_t n) { return compress_bytes(a, st, zeros, n); });
  if (padded != ARCHIVE_OK) return ARCHIVE_FATAL;
  // An empty stream has no string to end; its output is the header alone.
  if (st.in_count > 0) {
    if (output_code(a, st, st.prefix) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (st.bit_position % 8 != 0 && output_byte(a, st, st.pending) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
  }
  return __archive_write_client_last_block(a, st.out.data(), st.out.size(), st.used);
}

int archive_compressor_compress_finish(struct archive_write *a) {
  const auto state = __archive_write_take<CompressState>(a->compressor.data);
  if (!state) return ARCHIVE_OK;
  return finish_stream(a, *state);
}

int archive_compressor_compress_init(struct archive_write *a) {
  a->archive.compression = ARCHIVE_COMPRESSION_COMPRESS;
  a->archive.compression_name = "compress";
  if (a->bytes_per_block < kMinimumBlockSize) {
    archive_set_error(&a->archive, EINVAL, "Can't write Compress header as single block");
    return ARCHIVE_FATAL;
  }
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;

  std::unique_ptr<CompressState> state = __archive_write_new_compressor_state<CompressState>(a);
  if (!state) return ARCHIVE_FATAL;
  clear_table(*state);
  for (unsigned char byte : kHeader) state->out.data()[state->used++] = byte;

  a->compressor.data = state.release();
  a->compressor.write = __archive_write_compressor_write<CompressState, compress_bytes>;
  a->compressor.finish = archive_compressor_compress_finish;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_compress(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_compress");
  // No configuration: nothing to release before init, so no finish yet.
  __archive_write_install_compressor(as_write(_a), nullptr, archive_compressor_compress_init,
                                     nullptr, nullptr, ARCHIVE_COMPRESSION_COMPRESS, "compress");
  return ARCHIVE_OK;
}
