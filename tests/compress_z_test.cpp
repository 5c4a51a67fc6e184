// compress (.Z): the compressor's streams (round trips through this library's
// reader and gzip, the dictionary restart on data that stops compressing,
// blocking, padding, failures) and the read filter on streams packed by hand
// from code lists (the code equal to the next free code, block mode off, a
// clear code inside a group, a 12-bit dictionary that fills up) and on damaged
// ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"
#include "write/archive_write_private.h"

#include "compression_test_support.h"
#include "compressor_test_support.h"
#include "read_test_support.h"

using namespace std::literals;

namespace {

using namespace compression_test;  // peers, TempDir, whole-file I/O
using namespace compressor_test;   // the raw format, the sink

constexpr std::string_view kHeader16 = "\x1f\x9d\x90"sv;

std::string random_bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (char &c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

std::string sample_text(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "entry " + std::to_string(i % 777) + " of the text\n";
  s.resize(size);
  return s;
}

// ---- Writing: the raw format and the sink of compressor_test_support.h -----

struct Settings {
  int bytes_per_block = 10240;
  int bytes_in_last_block = 1;
  bool pad_uncompressed = false;
  bool fail = false;
};

struct Written {
  int open_status = ARCHIVE_OK;
  int status = ARCHIVE_OK;  // the first failure, else the close result
  std::string error;
  std::string bytes;
  std::vector<size_t> offers;
  bool opened = false;
  int64_t position_uncompressed = 0;
  int64_t position_compressed = 0;
};

Written compress(std::string_view data, Settings settings = {}) {
  Written w;
  Sink sink;
  sink.fail = settings.fail;
  struct archive *a = archive_write_new();
  EXPECT_EQ(archive_write_set_compression_compress(a), ARCHIVE_OK);
  select_raw_format(a, settings.pad_uncompressed);
  archive_write_set_bytes_per_block(a, settings.bytes_per_block);
  archive_write_set_bytes_in_last_block(a, settings.bytes_in_last_block);
  w.open_status = archive_write_open(a, &sink, sink_open, sink_write, nullptr);
  w.status = w.open_status;
  if (w.open_status == ARCHIVE_OK) {
    struct archive_entry *entry = archive_entry_new();
    archive_entry_copy_pathname(entry, "data");
    archive_write_header(a, entry);
    archive_entry_free(entry);
    constexpr size_t kPiece = 7000;  // pieces that do not line up with anything
    for (size_t at = 0; at < data.size() && w.status == ARCHIVE_OK; at += kPiece) {
      const size_t n = std::min(kPiece, data.size() - at);
      const ssize_t got = archive_write_data(a, data.data() + at, n);
      if (got != static_cast<ssize_t>(n)) w.status = static_cast<int>(got);
    }
    const int closed = archive_write_close(a);
    if (w.status == ARCHIVE_OK) w.status = closed;
  }
  w.error = archive_error_string(a);
  w.position_uncompressed = archive_position_uncompressed(a);
  w.position_compressed = archive_position_compressed(a);
  archive_write_finish(a);
  w.bytes = sink.bytes;
  w.offers = sink.offers;
  w.opened = sink.opened;
  return w;
}

// Counts the clear codes of a block-mode stream with 16-bit codes by walking
// its code widths; only the structure is followed, nothing is decoded.
int count_clear_codes(std::string_view stream) {
  size_t pos = 3 * 8;
  size_t section_start = pos;
  int width = 9, section_end = 511, next_free = 257, clears = 0;
  bool first = true;
  const size_t total = stream.size() * 8;
  auto align = [&](int w) {
    const size_t group = static_cast<size_t>(w) * 8;
    pos = section_start + (pos - section_start + group - 1) / group * group;
    section_start = pos;
  };
  while (pos + static_cast<size_t>(width) <= total) {
    uint32_t code = 0;
    for (int i = 0; i < width; ++i, ++pos)
      code |= ((static_cast<unsigned char>(stream[pos / 8]) >> (pos % 8)) & 1U) << i;
    if (code == 256) {
      ++clears;
      align(width);
      width = 9, section_end = 511, next_free = 257, first = true;
      continue;
    }
    if (!first && next_free < 65536) ++next_free;
    first = false;
    if (next_free > section_end) {
      section_start = pos;
      ++width;
      section_end = width == 16 ? 65536 : (1 << width) - 1;
    }
  }
  return clears;
}

// ---- Reading ----------------------------------------------------------------

struct ChunkSource {
  std::string_view bytes;
  size_t chunk;
  bool fail_after = false;  // fail once the bytes are used up instead of ending
};

ssize_t chunk_read(struct archive *a, void *data, const void **block) {
  auto *s = static_cast<ChunkSource *>(data);
  if (s->bytes.empty() && s->fail_after) {
    archive_set_error(a, EIO, "the device went away");
    return ARCHIVE_FATAL;
  }
  const size_t n = std::min(s->chunk, s->bytes.size());
  *block = s->bytes.data();
  s->bytes.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

struct Decoded {
  int status;  // ARCHIVE_OK when the whole stream decoded, else the failure
  std::string bytes;
  std::string error;
  std::string filter_name;
};

Decoded decompress(std::string_view stream, size_t chunk = SIZE_MAX, bool fail_after = false) {
  Decoded d{ARCHIVE_OK, {}, {}, {}};
  struct archive *a = archive_read_new();
  archive_read_support_compression_all(a);
  readtest::register_drain_format(a, &d.bytes);
  ChunkSource source{stream, chunk, fail_after};
  d.status = archive_read_open(a, &source, nullptr, chunk_read, nullptr);
  if (d.status == ARCHIVE_OK) {
    d.filter_name = archive_compression_name(a);
    struct archive_entry *entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    d.status = r == ARCHIVE_EOF ? ARCHIVE_OK : r;
  }
  d.error = archive_error_string(a);
  archive_read_finish(a);
  return d;
}

std::string peer_decompress(std::string_view stream, int *status) {
  TempDir dir;
  write_file(dir.file("in"), stream);
  *status = std::system(
      ("gzip -dc < '" + dir.file("in") + "' > '" + dir.file("out") + "' 2>/dev/null").c_str());
  return read_file(dir.file("out"));
}

// Packs codes least significant bit first, the way a writer does; the caller
// says where groups are padded.
class CodePacker {
 public:
  explicit CodePacker(unsigned char flags) : bytes_("\x1f\x9d"s + static_cast<char>(flags)) {}

  CodePacker &code(uint32_t value, int width) {
    pending_ |= static_cast<uint64_t>(value) << bits_;
    bits_ += width;
    group_bits_ += width;
    while (bits_ >= 8) {
      bytes_.push_back(static_cast<char>(pending_ & 0xFF));
      pending_ >>= 8;
      bits_ -= 8;
    }
    return *this;
  }
  // Pads the current group of eight `width`-bit codes to its end.
  CodePacker &end_group(int width) {
    const int group = 8 * width;
    if (group_bits_ % group != 0) code(0, group - group_bits_ % group);
    group_bits_ = 0;
    return *this;
  }
  // The stream so far, its last byte completed with zero bits.
  std::string finish() const {
    std::string s = bytes_;
    if (bits_ > 0) s.push_back(static_cast<char>(pending_ & 0xFF));
    return s;
  }

 private:
  std::string bytes_;
  uint64_t pending_ = 0;
  int bits_ = 0;
  int group_bits_ = 0;
};

// ---- Compressor ---------------------------------------------------------

struct RoundTripCase {
  const char *what;
  std::string data;
  int clears;  // clear codes expected, or -1 for any number
};

TEST(CompressWriter, RoundTripsThroughOwnReaderAndGzip) {
  const bool gzip = have_program("gzip");
  const RoundTripCase cases[] = {
      {"one byte", "A", 0},
      {"two bytes", "AB", 0},
      // Every other code is the code about to be defined.
      {"repeated pair",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "ab";
         return s;
       }(),
       0},
      {"text", sample_text(300000), 0},
      // Fills the dictionary only slowly and keeps compressing: never cleared.
      {"1 MiB of one byte value", std::string(1 << 20, 'z'), 0},
      // Fills the dictionary; the ratio stops improving and the table restarts.
      {"random bytes", random_bytes(1500000, 11), -1},
      {"text after random bytes", random_bytes(600000, 12) + sample_text(900000), -1},
  };
  for (const RoundTripCase &c : cases) {
    SCOPED_TRACE(c.what);
    const Written w = compress(c.data);
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    ASSERT_GE(w.bytes.size(), 3U);
    EXPECT_EQ(std::string_view(w.bytes).substr(0, 3), kHeader16);
    EXPECT_EQ(w.position_uncompressed, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(w.position_compressed, static_cast<int64_t>(w.bytes.size()));

    const int clears = count_clear_codes(w.bytes);
    if (c.clears >= 0) {
      EXPECT_EQ(clears, c.clears);
    } else {
      EXPECT_GT(clears, 0);
    }

    const Decoded d = decompress(w.bytes);
    EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
    EXPECT_EQ(d.filter_name, "compress (.Z)");
    EXPECT_TRUE(d.bytes == c.data) << "own reader decoded " << d.bytes.size() << " bytes";
    if (gzip) {
      int status = 0;
      const std::string peer = peer_decompress(w.bytes, &status);
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(peer == c.data) << "gzip decoded " << peer.size() << " bytes";
    }
  }
  if (!gzip) GTEST_SKIP() << "gzip is not installed: only the own reader was checked";
}

TEST(CompressWriter, EmptyInputIsTheHeaderAlone) {
  const Written w = compress("", {.bytes_per_block = 10240, .bytes_in_last_block = 1});
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  EXPECT_EQ(w.bytes, kHeader16);
  const Decoded d = decompress(w.bytes);
  EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
  EXPECT_EQ(d.bytes, "");
}

TEST(CompressWriter, ClientGetsWholeBlocks) {
  const std::string data = sample_text(200000) + random_bytes(50000, 3);
  struct BlockCase {
    int per_block, in_last_block;
  };
  for (const BlockCase c :
       {BlockCase{512, 1}, BlockCase{512, 0}, BlockCase{4, 1}, BlockCase{10240, 0}}) {
    SCOPED_TRACE(testing::Message() << c.per_block << "/" << c.in_last_block);
    const Written w =
        compress(data, {.bytes_per_block = c.per_block, .bytes_in_last_block = c.in_last_block});
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    ASSERT_FALSE(w.offers.empty());
    for (size_t i = 0; i + 1 < w.offers.size(); ++i)
      ASSERT_EQ(w.offers[i], static_cast<size_t>(c.per_block)) << "offer " << i;
    if (c.in_last_block == 0) {
      EXPECT_EQ(w.offers.back(), static_cast<size_t>(c.per_block));
    }
    // The stream has no end marker: zeros that fill the last block decode
    // as codes for zero bytes, which an archive reader finds after its end.
    const Decoded d = decompress(w.bytes);
    EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
    ASSERT_GE(d.bytes.size(), data.size());
    EXPECT_TRUE(d.bytes.compare(0, data.size(), data) == 0);
    EXPECT_EQ(d.bytes.find_first_not_of('\0', data.size()), std::string::npos);
    if (c.in_last_block == 1) {
      EXPECT_EQ(d.bytes.size(), data.size());
    }
  }
}

TEST(CompressWriter, PadsTheUncompressedStreamToWholeBlocks) {
  const std::string data = sample_text(25000);
  const Written w = compress(data, {.pad_uncompressed = true});
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  const Decoded d = decompress(w.bytes);
  ASSERT_EQ(d.status, ARCHIVE_OK) << d.error;
  ASSERT_EQ(d.bytes.size(), 30720U);
  EXPECT_EQ(d.bytes.substr(0, data.size()), data);
  EXPECT_EQ(d.bytes.find_first_not_of('\0', data.size()), std::string::npos);
}

TEST(CompressWriter, BlockTooSmallForTheHeaderFailsBeforeOpening) {
  const Written w = compress("data", {.bytes_per_block = 3});
  EXPECT_EQ(w.open_status, ARCHIVE_FATAL);
  EXPECT_EQ(w.error, "Can't write Compress header as single block");
  EXPECT_FALSE(w.opened);
  EXPECT_TRUE(w.bytes.empty());
}

TEST(CompressWriter, ClientFailureIsFatal) {
  const Written w = compress(random_bytes(100000, 5), {.fail = true});
  EXPECT_EQ(w.status, ARCHIVE_FATAL);
  EXPECT_EQ(w.error, "sink refuses");
}

TEST(CompressWriter, NoClientWriter) {
  struct archive *a = archive_write_new();
  archive_write_set_compression_compress(a);
  select_raw_format(a, false);
  ASSERT_EQ(archive_write_open(a, nullptr, nullptr, nullptr, nullptr), ARCHIVE_OK);
  struct archive_write *w = as_write(a);
  EXPECT_EQ(w->compressor.write(w, "abc", 3), ARCHIVE_FATAL);
  EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_PROGRAMMER);
  EXPECT_EQ(archive_write_close(a), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(a),
               "No write callback is registered?  This is probably an internal programming error.");
  archive_write_finish(a);
}

TEST(CompressWriter, SelectionNameAndNoOptions) {
  struct archive *a = archive_write_new();
  EXPECT_EQ(archive_write_set_compression_gzip(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_compress(a), ARCHIVE_OK);  // releases gzip's settings
  EXPECT_EQ(archive_compression(a), ARCHIVE_COMPRESSION_COMPRESS);
  EXPECT_STREQ(archive_compression_name(a), "compress");
  EXPECT_NE(archive_write_set_compressor_options(a, "compression-level=9"), ARCHIVE_OK);
  EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);
}

// ---- Read filter ----------------------------------------------------------

constexpr unsigned char kBlock16 = 0x90;
constexpr unsigned char kNoBlock16 = 0x10;

struct StreamCase {
  const char *what;
  std::string stream;
  int status;
  std::string want;          // decoded bytes when status is OK
  std::string_view message;  // part of the error when it is not
};

std::vector<StreamCase> stream_cases() {
  const uint32_t a = 'a', b = 'b';
  std::vector<StreamCase> cases = {
      {"the magic alone", "\x1f\x9d"s, ARCHIVE_OK, "", ""},
      {"the header alone", std::string(kHeader16), ARCHIVE_OK, "", ""},
      {"literal codes", CodePacker(kBlock16).code('x', 9).code('y', 9).code('z', 9).finish(),
       ARCHIVE_OK, "xyz", ""},
      // 257 = "ab"; 259 is the code being defined: "ab" + 'a'.
      {"code equal to the next free code",
       CodePacker(kBlock16).code(a, 9).code(b, 9).code(257, 9).code(259, 9).finish(), ARCHIVE_OK,
       "abababa", ""},
      {"256 is an ordinary code without block mode",
       CodePacker(kNoBlock16).code(a, 9).code(b, 9).code(256, 9).finish(), ARCHIVE_OK, "abab", ""},
      // The clear code is the third of its group: the rest of the group's 9
      // bytes is skipped. After the restart 257 is the code being defined
      // ("cc"), not the "ab" of before.
      {"clear code inside a group",
       CodePacker(kBlock16)
           .code(a, 9)
           .code(b, 9)
           .code(256, 9)
           .end_group(9)
           .code('c', 9)
           .code(257, 9)
           .finish(),
       ARCHIVE_OK, "abccc", ""},
      {"clear codes back to back",
       CodePacker(kBlock16)
           .code(a, 9)
           .code(256, 9)
           .end_group(9)
           .code(256, 9)
           .end_group(9)
           .code(b, 9)
           .finish(),
       ARCHIVE_OK, "ab", ""},
      {"partial code at the end", CodePacker(kBlock16).code(a, 9).code(b, 9).code(0x1F, 5).finish(),
       ARCHIVE_OK, "ab", ""},
      {"code above the next free code right after the header",
       CodePacker(kBlock16).code(300, 9).finish(), ARCHIVE_FATAL, "", "Invalid compressed data"},
      {"first code is the next free code", CodePacker(kBlock16).code(257, 9).finish(),
       ARCHIVE_FATAL, "", "Invalid compressed data"},
      {"first code after a clear is not a byte",
       CodePacker(kBlock16).code(a, 9).code(b, 9).code(256, 9).end_group(9).code(258, 9).finish(),
       ARCHIVE_FATAL, "", "Invalid compressed data"},
      {"code beyond the table later on",
       CodePacker(kBlock16).code(a, 9).code(b, 9).code(0x1FF, 9).finish(), ARCHIVE_FATAL, "",
       "Invalid compressed data"},
      {"more than 16-bit codes", CodePacker(0x91).code(a, 9).finish(), ARCHIVE_FATAL, "",
       "17-bit codes"},
      {"31-bit codes", CodePacker(0x9F).code(a, 9).finish(), ARCHIVE_FATAL, "", "31-bit codes"},
  };

  // A 12-bit dictionary: 3840 byte codes define entries 257 to 4095 (widths
  // 9, 10, 11, then 12); after that nothing is added and codes stay 12 bits.
  CodePacker full(0x8C);
  std::string want;
  for (int k = 1; k <= 3840; ++k) {
    const int width = k <= 256 ? 9 : k <= 768 ? 10 : k <= 1792 ? 11 : 12;
    const char c = static_cast<char>('A' + k % 26);
    full.code(static_cast<unsigned char>(c), width);
    want.push_back(c);
  }
  full.code(4095, 12).code('!', 12).code(4095, 12);
  const std::string last_pair = want.substr(want.size() - 2);
  want += last_pair + "!" + last_pair;
  cases.push_back({"12-bit dictionary stops at 4095", full.finish(), ARCHIVE_OK, want, ""});
  return cases;
}

TEST(CompressReader, CraftedAndDamagedStreams) {
  for (const StreamCase &c : stream_cases()) {
    SCOPED_TRACE(c.what);
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      const Decoded d = decompress(c.stream, chunk);
      EXPECT_EQ(d.status, c.status) << d.error;
      if (c.status == ARCHIVE_OK) {
        EXPECT_EQ(d.filter_name, "compress (.Z)");
        EXPECT_EQ(d.bytes, c.want);
      } else {
        EXPECT_NE(d.error.find(c.message), std::string::npos) << d.error;
      }
    }
  }
}

TEST(CompressReader, OtherBytesAreNotClaimed) {
  const Decoded d = decompress("\x1f\x8c plain bytes"sv);
  EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
  EXPECT_EQ(d.filter_name, "none");
  EXPECT_EQ(d.bytes, "\x1f\x8c plain bytes"sv);
}

TEST(CompressReader, UpstreamFailureIsFatal) {
  const Written w = compress(sample_text(100000));
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  // The client fails where the stream would go on.
  const Decoded d = decompress(std::string_view(w.bytes).substr(0, w.bytes.size() / 2), 4096, true);
  EXPECT_EQ(d.status, ARCHIVE_FATAL);
  EXPECT_EQ(d.error, "the device went away");
}

TEST(CompressReader, ClientBlocksOfAnySize) {
  const std::string data = random_bytes(400000, 9) + sample_text(400000);
  const Written w = compress(data);
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4093}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    const Decoded d = decompress(w.bytes, chunk);
    EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
    EXPECT_TRUE(d.bytes == data);
  }
}

}  // namespace
