// compress (.Z) read filter: decodes the LZW stream of the traditional
// compress utility with the library's own decoder.
//
// Stream layout: 0x1F 0x9D, a flags byte (bits 0-4 the maximum code width,
// bit 7 block mode, i.e. code 256 clears the dictionary), then codes packed
// least significant bit first. Codes start 9 bits wide and grow by one bit
// whenever the next free code passes the largest code of the current width,
// up to the maximum. Writers emit codes in groups of eight (a group of width w
// is w bytes) and pad the group out when a clear code is written or the width
// changes; the decoder skips that padding.
//
// Bounds that protect memory: the dictionary holds at most 65,536 codes
// (streams announcing wider codes are refused), every code is checked against
// the next free code before it is used, and every dictionary entry points at
// a smaller code, so walking a string ends after at most 65,281 steps, which
// the output stack holds.
//
// The stage keeps a pointer into the upstream block instead of copying it,
// and pops decoded strings straight into its own 64 KiB output block.
#include <cstdint>
#include <memory>

#include "read/filters/filter_support.h"

namespace {

constexpr size_t kStackSize = 65300;
constexpr int kMaxWidth = 16;
constexpr int kInitialWidth = 9;
constexpr int kClearCode = 256;
constexpr int kFirstBlockModeCode = 257;
constexpr int kBidBits = 16;
constexpr unsigned char kFlagWidthMask = 0x1F;
constexpr unsigned char kFlagBlockMode = 0x80;

// getbits() and next_code() results besides a code / ARCHIVE_OK.
constexpr int kEndOfInput = -1;

struct CompressState {
  // From the header.
  int max_width = 0;
  int maxcode = 0;  // 2^max_width: the first code never assigned
  bool block_mode = false;

  int width = kInitialWidth;
  int section_end = (1 << kInitialWidth) - 1;  // largest code of this width
  int next_free = 0;
  int previous_code = -1;        // -1 after the start and after a clear
  unsigned char first_byte = 0;  // first byte of the last decoded string
  // The width grew after the last code; the rest of the group of narrower
  // codes is padding, skipped before the next code.
  int pending_group_width = 0;

  uint32_t bit_buffer = 0;
  int bits_buffered = 0;
  uint64_t section_bytes = 0;  // bytes taken since the width last changed

  // Borrowed upstream block: consumed as a whole once it is used up.
  const unsigned char *in_next = nullptr;
  size_t in_left = 0;
  size_t in_taken = 0;

  bool end_of_stream = false;

  uint16_t prefix[1 << kMaxWidth];
  unsigned char suffix[1 << kMaxWidth];
  unsigned char stack[kStackSize];  // a decoded string, last byte first
  size_t stack_top = 0;

  std::unique_ptr<unsigned char[]> out_block;
};

// The next `n` (<= 16) bits of the code stream, kEndOfInput when the input
// ends first, or ARCHIVE_FATAL when upstream failed (its message is set).
int getbits(struct archive_read_filter *self, CompressState &st, int n) {
  while (st.bits_buffered < n) {
    if (st.in_left == 0) {
      if (st.in_taken > 0) {
        __archive_read_filter_consume(self->upstream, static_cast<int64_t>(st.in_taken));
        st.in_taken = 0;
      }
      ssize_t avail = 0;
      const void *p = __archive_read_filter_ahead(self->upstream, 1, &avail);
      if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : kEndOfInput;
      st.in_next = static_cast<const unsigned char *>(p);
      st.in_left = st.in_taken = static_cast<size_t>(avail);
    }
    st.bit_buffer |= static_cast<uint32_t>(*st.in_next++) << st.bits_buffered;
    st.bits_buffered += 8;
    --st.in_left;
    ++st.section_bytes;
  }
  const int code = static_cast<int>(st.bit_buffer & ((1U << n) - 1));
  st.bit_buffer >>= n;
  st.bits_buffered -= n;
  return code;
}

// Skips to the end of the current group of `group_width`-bit codes: drops
// the bits left of the current byte, then whole bytes up to the group end.
int skip_group_padding(struct archive_read_filter *self, CompressState &st, int group_width) {
  st.bit_buffer = 0;
  st.bits_buffered = 0;
  const uint64_t w = static_cast<uint64_t>(group_width);
  uint64_t skip = (w - st.section_bytes % w) % w;
  while (skip-- > 0) {
    const int r = getbits(self, st, 8);
    if (r < 0) return r;
  }
  st.section_bytes = 0;
  return ARCHIVE_OK;
}

int invalid_data(struct archive_read_filter *self) {
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Invalid compressed data");
  return ARCHIVE_FATAL;
}

// Decodes one code onto the stack. ARCHIVE_OK, kEndOfInput, or ARCHIVE_FATAL
// with a message.
int next_code(struct archive_read_filter *self, CompressState &st) {
  int code;
  for (;;) {
    if (st.pending_group_width != 0) {
      const int r = skip_group_padding(self, st, st.pending_group_width);
      st.pending_group_width = 0;
      if (r < 0) return r;
    }
    code = getbits(self, st, st.width);
    if (code < 0) return code;
    if (!st.block_mode || code != kClearCode) break;
    // A loop rather than a call per clear: a run of clear codes costs no stack.
    const int r = skip_group_padding(self, st, st.width);
    if (r < 0) return r;
    st.width = kInitialWidth;
    st.section_end = (1 << kInitialWidth) - 1;
    st.next_free = kFirstBlockModeCode;
    st.previous_code = -1;
  }

  // The first code after the start or a clear must be a literal byte: there
  // is no previous string to extend.
  if (code > st.next_free || (st.previous_code < 0 && code >= kClearCode))
    return invalid_data(self);

  const int this_code = code;
  size_t top = st.stack_top;
  if (code == st.next_free) {
    // Not defined yet: the previous string followed by its own first byte.
    st.stack[top++] = st.first_byte;
    code = st.previous_code;
  }
  while (code >= kClearCode) {
    // Cannot happen with prefix[c] < c, but the stack is never overrun.
    if (top >= kStackSize - 1) return invalid_data(self);
    st.stack[top++] = st.suffix[code];
    code = st.prefix[code];
  }
  st.first_byte = static_cast<unsigned char>(code);
  st.stack[top++] = st.first_byte;
  st.stack_top = top;

  if (st.next_free < st.maxcode && st.previous_code >= 0) {
    st.prefix[st.next_free] = static_cast<uint16_t>(st.previous_code);
    st.suffix[st.next_free] = st.first_byte;
    ++st.next_free;
  }
  if (st.next_free > st.section_end) {
    // Writers complete the group of narrower codes before the wider ones
    // start (in block mode it is already complete here; without block mode
    // the width changes in the middle of a group and the rest is padding).
    st.pending_group_width = st.width;
    ++st.width;
    st.section_end = st.width == st.max_width ? st.maxcode : (1 << st.width) - 1;
  }
  st.previous_code = this_code;
  return ARCHIVE_OK;
}

ssize_t compress_filter_read(struct archive_read_filter *self, const void **block) {
  auto &st = *static_cast<CompressState *>(self->data);
  *block = nullptr;
  if (st.end_of_stream) return 0;

  unsigned char *const out = st.out_block.get();
  size_t filled = 0;
  while (filled < kFilterOutBlockSize) {
    if (st.stack_top > 0) {
      const size_t room = kFilterOutBlockSize - filled;
      size_t n = st.stack_top < room ? st.stack_top : room;
      while (n-- > 0) out[filled++] = st.stack[--st.stack_top];
      continue;
    }
    const int r = next_code(self, st);
    if (r == kEndOfInput) {
      st.end_of_stream = true;
      break;
    }
    if (r < 0) return ARCHIVE_FATAL;
  }
  if (filled > 0) *block = out;
  return static_cast<ssize_t>(filled);
}

// Reads the three header bytes. A header cut short is a stream with no codes;
// an upstream failure is FATAL (its message is set).
int read_header(struct archive_read_filter *self, CompressState &st) {
  int flags = 0;
  for (int i = 0; i < 3; ++i) {
    flags = getbits(self, st, 8);
    if (flags == ARCHIVE_FATAL) return ARCHIVE_FATAL;
    if (flags < 0) {
      st.end_of_stream = true;
      return ARCHIVE_OK;
    }
  }
  st.max_width = flags & kFlagWidthMask;
  if (st.max_width > kMaxWidth) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "compress (.Z) stream uses %d-bit codes; at most 16 are supported",
                      st.max_width);
    return ARCHIVE_FATAL;
  }
  st.maxcode = 1 << st.max_width;
  st.block_mode = (flags & kFlagBlockMode) != 0;
  st.next_free = st.block_mode ? kFirstBlockModeCode : kClearCode;
  // Groups of codes are counted from the first byte after the header.
  st.section_bytes = 0;
  return ARCHIVE_OK;
}

int compress_reader_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_COMPRESS;
  self->name = "compress (.Z)";
  std::unique_ptr<CompressState> state =
      __archive_read_filter_new_state<CompressState>(self, self->name);
  if (!state) return ARCHIVE_FATAL;
  for (int c = 0; c < 256; ++c) {
    state->prefix[c] = 0;
    state->suffix[c] = static_cast<unsigned char>(c);
  }
  // The stage owns the state from here on, also when the header is refused.
  CompressState &st = *state;
  __archive_read_filter_install(self, state.release(), compress_filter_read,
                                __archive_read_filter_close<CompressState>);
  // The first code is decoded by the first read, so that an invalid one is
  // reported rather than passed over.
  return read_header(self, st);
}

int compress_reader_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 2, nullptr));
  if (p == nullptr) return 0;
  return p[0] == 0x1F && p[1] == 0x9D ? kBidBits : 0;
}

int compress_reader_free(struct archive_read_filter_bidder *bidder) {
  bidder->data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_compress(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_compress");
  return __archive_read_filter_register(a, compress_reader_bid, compress_reader_init,
                                        compress_reader_free);
}
