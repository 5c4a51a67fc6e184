// uu read filter: decodes text made by uuencode, in the traditional encoding
// ("begin MODE NAME", length-prefixed lines, "`", "end") and in base64
// ("begin-base64 MODE NAME", base64 lines, "===="), so an archive mailed as
// text reads directly. Text before, between and after the encoded sections
// is ignored; every section found is decoded, one after the other.
//
// Complete lines are decoded straight from the upstream block; only a line
// cut by the end of a block is copied, into the carry buffer, until its end
// arrives. Bounds that protect memory: a line inside an encoded section may
// not be longer than half the output block (no encoder writes lines a
// hundredth of that long), so the carry buffer stays small and every line's
// output fits the block; an over-long line outside a section is passed over
// without being kept; the bid looks at most 128 KiB ahead.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "read/archive_read_private.h"
#include "read/filters/filter_support.h"

namespace {

constexpr size_t kOutBlockSize = 65536;
constexpr size_t kInitialCarry = 1024;
constexpr size_t kMaxSectionLine = kOutBlockSize / 2;  // line end included
constexpr size_t kBidStep = 160;
constexpr size_t kBidMaxRead = 128 * 1024;
constexpr size_t kMaxUuLineCount = 45;  // longest line uuencode writes, in bytes
constexpr int kFirstLineBonus = 20;

// ---- Character classes -----------------------------------------------------

// Printable ASCII and the two line-end bytes; anything else (tabs included)
// means the input is not text.
constexpr bool is_line_char(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r';
}
constexpr bool is_uu_char(unsigned char c) { return c >= 0x20 && c <= 0x60; }
constexpr unsigned uu_value(unsigned char c) { return (c - 0x20u) & 0x3Fu; }

// Value of each byte as a base64 character ("=" counts as 0), -1 for bytes
// that are not one.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value{} {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<signed char>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<signed char>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0' + 52);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
    value[static_cast<unsigned char>('=')] = 0;
  }
};
constexpr Base64Table kBase64;

constexpr int base64_value(unsigned char c) { return kBase64.value[c]; }

// ---- Lines -------------------------------------------------------------------

// One line of `length` bytes, its end included: `ending` is 1 (newline, or a
// carriage return alone), 2 (carriage return + newline), or 0 when the bytes
// ran out first (length is then all of them). length < 0: a non-text byte.
struct LineSplit {
  ssize_t length;
  size_t ending;
};

// Splits the line at the start of p[0, n), scanning from `from` (the bytes
// before it are known to be text without a line end). A carriage return that
// is the last byte available ends the line only at the end of the input:
// otherwise the newline of the pair may still come.
LineSplit get_line(const unsigned char *p, size_t n, bool at_end, size_t from = 0) {
  for (size_t i = from; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '\n') return {static_cast<ssize_t>(i + 1), 1};
    if (c == '\r') {
      if (i + 1 < n) {
        if (p[i + 1] == '\n') return {static_cast<ssize_t>(i + 2), 2};
        return {static_cast<ssize_t>(i + 1), 1};
      }
      if (at_end) return {static_cast<ssize_t>(i + 1), 1};
      return {static_cast<ssize_t>(n), 0};
    }
    if (!is_line_char(c)) return {-1, 0};
  }
  return {static_cast<ssize_t>(n), 0};
}

enum class Position { kBegin, kUuBody, kEndLine, kBase64Body };

// The section a begin line (line end excluded) opens, or kBegin when the line
// is not one: "begin " or "begin-base64 ", three octal digits, a blank and a
// name of at least one character. A line too long to be kept is none.
Position begin_line_kind(std::string_view line) {
  if (line.size() + 2 > kMaxSectionLine) return Position::kBegin;
  size_t prefix;
  Position kind;
  if (line.starts_with("begin-base64 ")) {
    prefix = 13;
    kind = Position::kBase64Body;
  } else if (line.starts_with("begin ")) {
    prefix = 6;
    kind = Position::kUuBody;
  } else {
    return Position::kBegin;
  }
  if (line.size() < prefix + 5) return Position::kBegin;
  for (size_t i = prefix; i < prefix + 3; ++i) {
    if (line[i] < '0' || line[i] > '7') return Position::kBegin;
  }
  return line[prefix + 3] == ' ' ? kind : Position::kBegin;
}

std::string_view as_text(const unsigned char *p, size_t n) {
  return {reinterpret_cast<const char *>(p), n};
}

// ---- Bid -------------------------------------------------------------------

// The bidder's view of the stage's upcoming bytes, extended on demand.
struct BidInput {
  struct archive_read_filter *stage;
  const unsigned char *p = nullptr;
  size_t avail = 0;
  bool at_end = false;

  // Makes at least `n` bytes visible; false when the input ends first (the
  // bytes there are stay visible) or fails.
  bool want(size_t n) {
    if (n <= avail) return true;
    if (at_end) return false;
    ssize_t got = 0;
    const void *q = __archive_read_filter_ahead(stage, n, &got);
    if (q != nullptr) {
      p = static_cast<const unsigned char *>(q);
      avail = static_cast<size_t>(got);
      return true;
    }
    at_end = true;
    if (got < 0) {
      p = nullptr;
      avail = 0;
    }
    if (got <= 0) return false;
    q = __archive_read_filter_ahead(stage, static_cast<size_t>(got), &got);
    if (q != nullptr) {
      p = static_cast<const unsigned char *>(q);
      avail = static_cast<size_t>(got);
    }
    return false;
  }

  // The line at `offset`, extending the look-ahead until its end is found,
  // the input ends or the look-ahead limit is reached.
  LineSplit line(size_t offset) {
    if (avail <= offset) want(offset + kBidStep);
    size_t scanned = 0;
    for (;;) {
      if (avail <= offset) return {0, 0};
      const size_t n = avail - offset;
      const LineSplit s = get_line(p + offset, n, at_end, scanned);
      if (s.length < 0 || s.ending > 0 || at_end || avail >= kBidMaxRead) return s;
      scanned = n > 0 ? n - 1 : 0;  // a trailing carriage return is looked at again
      const size_t next = avail + kBidStep < kBidMaxRead ? avail + kBidStep : kBidMaxRead;
      want(next);
    }
  }

  int byte_at(size_t offset) {
    want(offset + 1);
    return offset < avail ? p[offset] : -1;
  }
};

// A uu data line (line end excluded) as uuencode writes it: a length
// character of at most 45 bytes, the characters of that many bytes (2 for the
// first byte of a group of three, 1 for each of the other two), then at most
// the padding of the last group and one checksum character.
bool plausible_uu_line(std::string_view line) {
  if (line.empty()) return false;
  const auto first = static_cast<unsigned char>(line[0]);
  if (!is_uu_char(first)) return false;
  size_t count = uu_value(first);
  if (count > kMaxUuLineCount) return false;
  size_t i = 1;
  auto take = [&](size_t chars) {
    for (size_t k = 0; k < chars; ++k, ++i) {
      if (i >= line.size() || !is_uu_char(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
  };
  while (count > 0) {
    if (!take(2)) return false;
    --count;
    for (int extra = 0; extra < 2 && count > 0; ++extra, --count) {
      if (!take(1)) return false;
    }
  }
  if (line.size() - i > 3) return false;
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (!is_uu_char(c) && !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

int uu_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  BidInput in{stage};
  size_t offset = 0;
  bool first_line = true;
  Position kind;
  LineSplit s;
  for (;;) {
    s = in.line(offset);
    if (s.length <= 0 || s.ending == 0) return 0;
    kind = begin_line_kind(as_text(in.p + offset, static_cast<size_t>(s.length) - s.ending));
    offset += static_cast<size_t>(s.length);
    if (kind != Position::kBegin) break;
    first_line = false;
  }
  const int bonus = first_line ? kFirstLineBonus : 0;

  s = in.line(offset);
  if (s.length <= 0 || s.ending == 0) return 0;
  const std::string_view data = as_text(in.p + offset, static_cast<size_t>(s.length) - s.ending);
  offset += static_cast<size_t>(s.length);

  if (kind == Position::kUuBody) {
    if (!plausible_uu_line(data)) return 0;
    const int next = in.byte_at(offset);
    return next >= 0 && is_uu_char(static_cast<unsigned char>(next)) ? 30 + bonus : 0;
  }
  for (char c : data) {
    if (base64_value(static_cast<unsigned char>(c)) < 0) return 0;
  }
  in.want(offset + 6);
  const std::string_view rest =
      offset < in.avail ? as_text(in.p + offset, in.avail - offset) : std::string_view{};
  if (rest.starts_with("====\n") || rest.starts_with("====\r\n")) return 40 + bonus;
  if (!rest.empty() && base64_value(static_cast<unsigned char>(rest[0])) >= 0) return 30 + bonus;
  return 0;
}

// ---- Decoding --------------------------------------------------------------

struct UuState {
  std::unique_ptr<unsigned char[]> carry;  // an incomplete line
  size_t carry_capacity = 0;
  size_t carry_fill = 0;
  // A line outside any section grew too long to keep: its bytes are dropped
  // up to its end.
  bool dropping_line = false;
  std::unique_ptr<unsigned char[]> out_block;
  Position position = Position::kBegin;
};

int damaged(struct archive_read_filter *self) {
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Insufficient compressed data");
  return ARCHIVE_FATAL;
}

// Appends p[0, n) to the carry buffer, doubling it as needed.
int carry_append(struct archive_read_filter *self, UuState &st, const unsigned char *p, size_t n) {
  if (st.carry_fill + n > st.carry_capacity) {
    size_t capacity = st.carry_capacity;
    while (capacity < st.carry_fill + n) capacity *= 2;
    try {
      auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      if (st.carry_fill > 0) std::memcpy(grown.get(), st.carry.get(), st.carry_fill);
      st.carry = std::move(grown);
      st.carry_capacity = capacity;
    } catch (const std::bad_alloc &) {
      archive_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for uudecode");
      return ARCHIVE_FATAL;
    }
  }
  std::memcpy(st.carry.get() + st.carry_fill, p, n);
  st.carry_fill += n;
  return ARCHIVE_OK;
}

// Decodes one uu data line into out[total...].
int decode_uu_line(struct archive_read_filter *self, UuState &st, std::string_view line,
                   unsigned char *out, size_t &total) {
  if (line.empty() || !is_uu_char(static_cast<unsigned char>(line[0]))) return damaged(self);
  size_t count = uu_value(static_cast<unsigned char>(line[0]));
  if (count > line.size() - 1) return damaged(self);
  if (count == 0) {
    st.position = Position::kEndLine;
    return ARCHIVE_OK;
  }
  size_t i = 1;
  // The value of the character at `i`, or -1 when it is missing or not a uu
  // character.
  auto next_value = [&]() -> int {
    if (i >= line.size()) return -1;
    const auto c = static_cast<unsigned char>(line[i++]);
    return is_uu_char(c) ? static_cast<int>(uu_value(c)) : -1;
  };
  while (count > 0) {
    const int c1 = next_value();
    const int c2 = next_value();
    if (c1 < 0 || c2 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>(c1 << 2 | c2 >> 4);
    if (--count == 0) break;
    const int c3 = next_value();
    if (c3 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>((c2 << 4 | c3 >> 2) & 0xFF);
    if (--count == 0) break;
    const int c4 = next_value();
    if (c4 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>((c3 << 6 | c4) & 0xFF);
    --count;
  }
  return ARCHIVE_OK;
}

// Decodes one base64 line into out[total...]. "=" (or the line's end) in the
// third or fourth place of a group ends the line's data; any other stop is
// damage.
int decode_base64_line(struct archive_read_filter *self, std::string_view line,
                       unsigned char *out, size_t &total) {
  size_t i = 0;
  while (i < line.size()) {
    if (line.size() - i < 2) return damaged(self);
    const int c1 = base64_value(static_cast<unsigned char>(line[i]));
    const int c2 = base64_value(static_cast<unsigned char>(line[i + 1]));
    if (c1 < 0 || c2 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>(c1 << 2 | c2 >> 4);
    if (i + 2 >= line.size()) break;
    const auto third = static_cast<unsigned char>(line[i + 2]);
    if (third == '=') break;
    const int c3 = base64_value(third);
    if (c3 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>((c2 << 4 | c3 >> 2) & 0xFF);
    if (i + 3 >= line.size()) break;
    const auto fourth = static_cast<unsigned char>(line[i + 3]);
    if (fourth == '=') break;
    const int c4 = base64_value(fourth);
    if (c4 < 0) return damaged(self);
    out[total++] = static_cast<unsigned char>((c3 << 6 | c4) & 0xFF);
    i += 4;
  }
  return ARCHIVE_OK;
}

// Handles one complete line (`length` bytes, `ending` of them the line end).
// The caller has made sure that its output fits the block.
int take_line(struct archive_read_filter *self, UuState &st, const unsigned char *p,
              size_t length, size_t ending, size_t &total) {
  const std::string_view line = as_text(p, length - ending);
  unsigned char *out = st.out_block.get();
  switch (st.position) {
    case Position::kBegin:
      st.position = begin_line_kind(line);
      return ARCHIVE_OK;
    case Position::kUuBody:
      return decode_uu_line(self, st, line, out, total);
    case Position::kEndLine:
      if (line != "end") return damaged(self);
      st.position = Position::kBegin;
      return ARCHIVE_OK;
    case Position::kBase64Body:
      if (line.starts_with("===")) {
        st.position = Position::kBegin;
        return ARCHIVE_OK;
      }
      return decode_base64_line(self, line, out, total);
  }
  return ARCHIVE_OK;
}

// Whether a line of `length` bytes may be handled now: its output must fit
// behind the `total` bytes already decoded (twice the line's length is more
// than any line decodes to). A first line always fits: section lines are
// bounded, other lines produce nothing.
bool line_fits(size_t total, size_t length) {
  return total == 0 || total + 2 * length <= kOutBlockSize;
}

// Too long to be a line of an encoded section.
bool too_long(const UuState &st, size_t length) {
  return st.position != Position::kBegin && length > kMaxSectionLine;
}

// Keeps the incomplete line p[0, n) (n > 0) for the next block.
int keep_partial(struct archive_read_filter *self, UuState &st, const unsigned char *p, size_t n) {
  if (st.carry_fill + n > kMaxSectionLine) {
    if (st.position != Position::kBegin) return damaged(self);
    st.carry_fill = 0;
    st.dropping_line = true;
    return ARCHIVE_OK;
  }
  return carry_append(self, st, p, n);
}

ssize_t uu_filter_read(struct archive_read_filter *self, const void **block) {
  auto &st = *static_cast<UuState *>(self->data);
  *block = nullptr;
  size_t total = 0;
  for (;;) {
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__archive_read_filter_ahead(self->upstream, 1, &avail));
    if (p == nullptr) {
      if (avail < 0) return ARCHIVE_FATAL;
      // End of input. A carried line ending in a lone carriage return is
      // complete; any other carried line has no end and is dropped.
      if (st.carry_fill > 0 && st.carry[st.carry_fill - 1] == '\r') {
        if (!line_fits(total, st.carry_fill)) break;
        const size_t length = st.carry_fill;
        st.carry_fill = 0;
        if (take_line(self, st, st.carry.get(), length, 1, total) != ARCHIVE_OK)
          return ARCHIVE_FATAL;
      }
      st.carry_fill = 0;
      st.dropping_line = false;
      break;
    }
    const size_t have = static_cast<size_t>(avail);
    size_t used = 0;

    if (st.dropping_line) {
      const LineSplit s = get_line(p, have, false);
      if (s.length < 0) return damaged(self);
      used = static_cast<size_t>(s.length);
      if (s.ending > 0) st.dropping_line = false;
    } else if (st.carry_fill > 0) {
      // Complete the carried line with the bytes up to its end.
      size_t take;
      size_t ending;
      if (st.carry[st.carry_fill - 1] == '\r') {
        take = p[0] == '\n' ? 1 : 0;
        ending = take + 1;
      } else {
        const LineSplit s = get_line(p, have, false);
        if (s.length < 0) return damaged(self);
        take = static_cast<size_t>(s.length);
        ending = s.ending;
      }
      const size_t length = st.carry_fill + take;
      if (ending == 0) {
        if (keep_partial(self, st, p, take) != ARCHIVE_OK) return ARCHIVE_FATAL;
        used = take;
      } else if (length > kMaxSectionLine) {
        if (st.position != Position::kBegin) return damaged(self);
        // Too long to be a begin line: passed over without being kept.
        used = take;
        st.carry_fill = 0;
      } else {
        if (!line_fits(total, length)) break;
        if (carry_append(self, st, p, take) != ARCHIVE_OK) return ARCHIVE_FATAL;
        used = take;
        st.carry_fill = 0;
        if (take_line(self, st, st.carry.get(), length, ending, total) != ARCHIVE_OK)
          return ARCHIVE_FATAL;
      }
    }

    // Complete lines straight from the block.
    bool full = false;
    while (used < have && !st.dropping_line && st.carry_fill == 0) {
      const LineSplit s = get_line(p + used, have - used, false);
      if (s.length < 0) return damaged(self);
      const auto length = static_cast<size_t>(s.length);
      if (s.ending == 0) {
        if (keep_partial(self, st, p + used, length) != ARCHIVE_OK) return ARCHIVE_FATAL;
        used = have;
        break;
      }
      if (too_long(st, length)) return damaged(self);
      if (!line_fits(total, length)) {
        full = true;
        break;
      }
      if (take_line(self, st, p + used, length, s.ending, total) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
      used += length;
    }
    __archive_read_filter_consume(self->upstream, static_cast<int64_t>(used));
    // Go on until the output block is full: fewer, larger blocks for the
    // stages above, and damage near the start is found while the chain is
    // being built, where its message reaches the caller.
    if (full) break;
  }
  if (total == 0) return 0;
  *block = st.out_block.get();
  return static_cast<ssize_t>(total);
}

int uu_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_UU;
  self->name = "uu";
  self->read = uu_filter_read;
  self->skip = nullptr;
  self->close = __archive_read_filter_close<UuState>;
  try {
    auto state = std::make_unique<UuState>();
    state->out_block = std::make_unique_for_overwrite<unsigned char[]>(kOutBlockSize);
    state->carry = std::make_unique_for_overwrite<unsigned char[]>(kInitialCarry);
    state->carry_capacity = kInitialCarry;
    self->data = state.release();  // owned by the stage; see close
  } catch (const std::bad_alloc &) {
    archive_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for uudecode");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_uu(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_uu");
  int r = __archive_read_filter_register(a, uu_bidder_bid, uu_bidder_init);
  archive_clear_error(a);
  return r;
}
