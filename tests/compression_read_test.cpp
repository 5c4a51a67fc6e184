// Read filters gzip, bzip2, xz and lzma: recognition, decoding of streams made
// by the peer programs, concatenated members, header fields, and damaged or
// truncated streams (always an error with a message).
//
// The decoded bytes are collected by a tiny format (read_test_support.h) that
// drains the top stage of the filter chain, so these tests need no archive
// format.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "read/archive_read_private.h"

#include "compression_test_support.h"
#include "read_test_support.h"

using namespace std::literals;

namespace {

// ---- Peers -----------------------------------------------------------------

using namespace compression_test;  // peers, TempDir, whole-file I/O

// Runs `command` with the file `in` on standard input and returns its output.
std::string peer_compress(const std::string &command, std::string_view input) {
  // The directory goes away when the function returns, so the output is read into the returned
  // string while `dir` is still in scope.
  TempDir dir;
  write_file(dir.file("in"), input);
  std::string cmd = command + " < '" + dir.file("in") + "' > '" + dir.file("out") + "'";
  // A failing command is recorded but does not stop the helper: whatever is in `out` is still
  // returned, and the caller's own checks then run on it.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir.file("out"));
}

// Mixed content: text-like runs (compressible) and noise, over several
// 64 KiB output blocks.
std::string sample_data(size_t size) {
  // The seed is fixed, so a shorter sample is a prefix of a longer one: sample_data(1000) equals
  // the first 1000 bytes of sample_data(70000). Tests that join two samples need something extra
  // to tell them apart.
  return mixed_sample(size, 12345, "line ", " of the sample text\n");
}

// ---- A gzip member made by hand, for header fields and damaged trailers ----

void put_le32(std::string &s, uint32_t v) {
  // Low byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// `with_extra` is separate from `extra` because a present but empty extra field is legal and is
// written as a zero length. Name and comment have no such switch; an empty string leaves the field
// out.
struct MemberFields {
  std::string extra{};    // FEXTRA content, when `with_extra`
  bool with_extra = false;
  std::string name{};     // FNAME when not empty
  std::string comment{};  // FCOMMENT when not empty
  bool header_crc = false;
};

// Builds the member in the order the gzip format fixes: ten header bytes, then extra, name,
// comment and header CRC as far as flagged, then the deflate data and the eight-byte trailer. The
// flag bits must match the fields appended below, or a reader would take field bytes for deflate
// data.
std::string gzip_member(std::string_view data, const MemberFields &f = {}) {
  // The two magic bytes and method 8, deflate. The flags follow at index 3, which the recognition
  // test relies on when it patches bytes 2 and 3.
  std::string m = "\x1f\x8b\x08"s;
  unsigned char flags = 0;
  if (f.header_crc) flags |= 0x02;
  if (f.with_extra) flags |= 0x04;
  if (!f.name.empty()) flags |= 0x08;
  if (!f.comment.empty()) flags |= 0x10;
  m.push_back(static_cast<char>(flags));
  // Modification time 0 (four bytes), extra flags 0 and system code 3, Unix. The `sv` suffix keeps
  // the embedded zero bytes, which a plain C string would cut at the first one.
  m += "\0\0\0\0\0\3"sv;
  if (f.with_extra) {
    // Two-byte little-endian length, so `extra` must stay below 65536 bytes. A 40-byte field is
    // announced as 28 00.
    m.push_back(static_cast<char>(f.extra.size() & 0xff));
    m.push_back(static_cast<char>(f.extra.size() >> 8));
    m += f.extra;
  }
  // The terminating zero byte is part of the field; a reader finds the end of the name, and of the
  // comment below, only by it.
  if (!f.name.empty()) m += f.name + '\0';
  if (!f.comment.empty()) m += f.comment + '\0';
  if (f.header_crc) {
    // Covers the header bytes written so far, so this step has to come after the optional fields
    // and before the deflate data. Only the low 16 bits are stored.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(m.data()), m.size());
    m.push_back(static_cast<char>(crc & 0xff));
    m.push_back(static_cast<char>((crc >> 8) & 0xff));
  }
  m += raw_deflate(data);
  // The trailer describes the uncompressed data: CRC-32 first, then the length modulo 2^32. The
  // damage cases count back from the end of the member to hit one or the other.
  put_le32(m, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef *>(data.data()), data.size())));
  put_le32(m, static_cast<uint32_t>(data.size()));
  return m;
}

// ---- Reading through the filter chain --------------------------------------

// The client hands out the input in pieces of `chunk` bytes, so look-ahead
// across block boundaries is exercised.
struct Source {
  // Only a view: the string behind it must outlive the reads.
  std::string_view bytes;
  size_t chunk;
  size_t offset = 0;
};

ssize_t source_read(struct archive *, void *data, const void **block) {
  auto *s = static_cast<Source *>(data);
  // Once the input is used up this is 0, which tells the library that the input has ended. With
  // 10000 bytes and a chunk of 4093 the calls return 4093, 4093, 1814 and then 0.
  const size_t n = std::min(s->chunk, s->bytes.size() - s->offset);
  *block = s->bytes.data() + s->offset;
  s->offset += n;
  return static_cast<ssize_t>(n);
}

// The result of one decoding run. Both statuses start as fatal, so when opening fails and no
// header is requested, `header_status` still reads as a failure.
struct Decoded {
  int open_status = ARCHIVE_FATAL;
  int header_status = ARCHIVE_FATAL;  // ARCHIVE_EOF: drained to the end cleanly
  std::string out;
  std::string compression_name;
  // Stays -1 when opening fails, as the code is queried only after a successful open.
  int compression = -1;
  std::string error;
  int error_number = 0;

  bool ok() const { return open_status == ARCHIVE_OK && header_status == ARCHIVE_EOF; }
};

// Runs one input through a fresh handle: registers the filters through `support`, adds the
// draining format, opens the source and asks for a header. That single header call drives the
// whole decoding, because the format drains the chain there and reports ARCHIVE_EOF at a proper
// end. Passing another `support` limits which filters can bid.
Decoded decode(std::string_view input, size_t chunk = 4093,
               int (*support)(struct archive *) = archive_read_support_compression_all) {
  Decoded result;
  struct archive *a = archive_read_new();
  EXPECT_EQ(support(a), ARCHIVE_OK);
  std::string drained;
  EXPECT_EQ(readtest::register_drain_format(a, &drained), ARCHIVE_OK);
  Source source{input, chunk};
  result.open_status = archive_read_open(a, &source, nullptr, source_read, nullptr);
  if (result.open_status == ARCHIVE_OK) {
    result.compression_name = archive_compression_name(a);
    result.compression = archive_compression(a);
    struct archive_entry *entry = nullptr;
    result.header_status = archive_read_next_header(a, &entry);
  }
  // Taken on failure too, so `out` then holds what was collected before the error.
  result.out = drained;
  // The message belongs to the handle, so it is copied before archive_read_finish releases it.
  result.error = archive_error_string(a);
  result.error_number = archive_errno(a);
  archive_read_finish(a);
  return result;
}

// ---- Streams made by the peer programs -------------------------------------

struct PeerCase {
  const char *program;
  const char *command;
  const char *name;
  int code;
};

// Used with both the large sample and empty input. Some rows change the stream layout rather than
// the level: a block size of 50000 splits the 300000-byte sample into six xz blocks, and `lz4 -l`
// writes the legacy frame format.
const PeerCase kPeerStreams[] = {
    {"gzip", "gzip -c", "gzip", ARCHIVE_COMPRESSION_GZIP},
    {"gzip", "gzip -1 -c", "gzip", ARCHIVE_COMPRESSION_GZIP},
    {"gzip", "gzip -9 -c", "gzip", ARCHIVE_COMPRESSION_GZIP},
    {"bzip2", "bzip2 -c", "bzip2", ARCHIVE_COMPRESSION_BZIP2},
    {"bzip2", "bzip2 -1 -c", "bzip2", ARCHIVE_COMPRESSION_BZIP2},
    {"xz", "xz -c", "xz", ARCHIVE_COMPRESSION_XZ},
    {"xz", "xz -0 -c", "xz", ARCHIVE_COMPRESSION_XZ},
    {"xz", "xz --check=sha256 -c", "xz", ARCHIVE_COMPRESSION_XZ},
    {"xz", "xz --format=lzma -c", "lzma", ARCHIVE_COMPRESSION_LZMA},
    {"xz", "xz --format=lzma -0 -c", "lzma", ARCHIVE_COMPRESSION_LZMA},
    {"xz", "xz --format=lzma -9 -c", "lzma", ARCHIVE_COMPRESSION_LZMA},
    {"xz", "xz -T3 --block-size=50000 -c", "xz", ARCHIVE_COMPRESSION_XZ},
    {"zstd", "zstd -q -1 -c", "zstd", ARCHIVE_COMPRESSION_ZSTD},
    {"zstd", "zstd -q -19 --no-check -c", "zstd", ARCHIVE_COMPRESSION_ZSTD},
    {"zstd", "zstd -q --fast=3 -B20000 -T2 -c", "zstd", ARCHIVE_COMPRESSION_ZSTD},
    {"lz4", "lz4 -q -1 -c", "lz4", ARCHIVE_COMPRESSION_LZ4},
    {"lz4", "lz4 -q -12 -BX -B4 -c", "lz4", ARCHIVE_COMPRESSION_LZ4},
    {"lz4", "lz4 -q -BD --no-frame-crc -c", "lz4", ARCHIVE_COMPRESSION_LZ4},
    {"lz4", "lz4 -q -l -c", "lz4", ARCHIVE_COMPRESSION_LZ4},
    {"lzip", "lzip -0 -c", "lzip", ARCHIVE_COMPRESSION_LZIP},
    {"lzip", "lzip -9 -c", "lzip", ARCHIVE_COMPRESSION_LZIP},
    {"lzip", "lzip -b 100000 -c", "lzip", ARCHIVE_COMPRESSION_LZIP},  // several members
};

TEST(CompressionRead, PeerStreamsDecodeExactly) {
  // 300000 bytes are four full 64 KiB output blocks plus 37856 bytes, so both full and partial
  // blocks are drained.
  const std::string data = sample_data(300000);
  for (const PeerCase &c : kPeerStreams) {
    SCOPED_TRACE(c.command);
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
    const std::string stream = peer_compress(c.command, data);
    // The first size delivers the whole stream in one block. The last is shorter than the ten-byte
    // gzip header, so recognition itself has to join several client blocks.
    for (size_t chunk : {size_t{1} << 20, size_t{4093}, size_t{7}}) {
      SCOPED_TRACE(chunk);
      const Decoded d = decode(stream, chunk);
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, c.name);
      EXPECT_EQ(d.compression, c.code);
      EXPECT_EQ(d.out.size(), data.size());
      // Compared as a boolean so that a mismatch does not print both 300000-byte strings; the size
      // check above gives the readable hint.
      EXPECT_TRUE(d.out == data);
    }
  }
}

// A peer still writes its framing when there is no payload, so the filter must be recognised by
// name even though nothing comes out.
TEST(CompressionRead, EmptyInputsOfEachPeer) {
  for (const PeerCase &c : kPeerStreams) {
    SCOPED_TRACE(c.command);
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
    const Decoded d = decode(peer_compress(c.command, ""));
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.compression_name, c.name);
    EXPECT_EQ(d.out, "");
  }
}

// ---- Concatenation ---------------------------------------------------------

TEST(CompressionRead, ConcatenatedStreamsDecodeAsOne) {
  const std::string first = sample_data(70000);
  // The leading text makes the second part differ from the start of the first. Without it, output
  // that repeated the first stream's beginning would look correct.
  const std::string second = "second part\n"s + sample_data(1000);
  struct Case {
    const char *program;
    const char *command;
    std::string trailing;  // after the last stream
  };
  const Case cases[] = {
      {"gzip", "gzip -c", ""},
      {"gzip", "gzip -c", std::string(1024, '\0')},  // zero padding after the last member
      {"gzip", "gzip -c", "not a gzip header"},
      {"bzip2", "bzip2 -c", ""},
      {"bzip2", "bzip2 -c", std::string(100, '\0')},
      {"xz", "xz -c", ""},
      {"xz", "xz -c", std::string(8, '\0')},  // stream padding, a multiple of 4
      {"zstd", "zstd -q -c", ""},
      {"zstd", "zstd -q -c", std::string(10240, '\0')},  // block padding after the last frame
      {"lz4", "lz4 -q -c", ""},
      {"lz4", "lz4 -q -c", std::string(3, '\0')},
      {"lz4", "lz4 -q -l -c", ""},  // two legacy frames
      {"lzip", "lzip -c", ""},
      {"lzip", "lzip -c", std::string(512, '\0')},
  };
  for (const Case &c : cases) {
    // The commands repeat between rows, so the trailing length is added to tell them apart.
    SCOPED_TRACE(c.command + " + "s + std::to_string(c.trailing.size()) + " trailing bytes");
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
    const std::string stream =
        peer_compress(c.command, first) + peer_compress(c.command, second) + c.trailing;
    const Decoded d = decode(stream);
    ASSERT_TRUE(d.ok()) << d.error;
    // What follows the last stream must neither fail the run nor show up in the output, be it zero
    // padding or, for gzip, plain text that is no member header.
    EXPECT_TRUE(d.out == first + second);
  }
}

// ---- gzip header fields ----------------------------------------------------

TEST(CompressionRead, GzipHeaderFieldsAreSkipped) {
  const std::string data = "payload after an elaborate header\n"s + sample_data(5000);
  struct Case {
    const char *what;
    MemberFields fields;
  };
  // The 300-byte name makes a header of 311 bytes: ten fixed, the name and its zero. The extra
  // field in the last row contains a zero byte, so it is skipped correctly only by its length, not
  // by looking for a terminator.
  const Case cases[] = {
      {"plain", {}},
      {"300-byte name", {.name = std::string(300, 'n')}},
      {"name and comment", {.name = "file.tar", .comment = "a comment"}},
      {"extra field", {.extra = std::string(40, 'x'), .with_extra = true}},
      {"empty extra field", {.with_extra = true}},
      {"header CRC", {.header_crc = true}},
      {"all fields",
       {.extra = "xy\0z"s, .with_extra = true, .name = "n", .comment = "c", .header_crc = true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // With one-byte blocks each multi-byte header field is split between client reads.
    for (size_t chunk : {size_t{65536}, size_t{1}}) {
      const Decoded d = decode(gzip_member(data, c.fields), chunk);
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, "gzip");
      EXPECT_TRUE(d.out == data);
    }
  }
}

// ---- Recognition -----------------------------------------------------------

// Inputs that no filter may claim: they come out as they went in.
TEST(CompressionRead, NotRecognisedInputsPassThrough) {
  const std::string gz = gzip_member("x");
  std::string reserved_flag = gz;
  // Index 3 is the flags byte. Bit 0x20 is reserved in the gzip format, so the header must not be
  // accepted.
  reserved_flag[3] = '\x20';
  std::string not_deflate = gz;
  // Index 2 is the method, where 8 means deflate.
  not_deflate[2] = '\x07';
  // The inputs sit just outside what is accepted. A complete empty bzip2 stream has 14 bytes, so
  // 13 are too few. An lzma properties byte is at most (4 * 5 + 4) * 9 + 8 = 224, and 0xe1 is 225.
  // Dictionary sizes are little-endian in bytes 1 to 4: 00 00 50 00 is 5 MiB, here with properties
  // 0x40 instead of the usual 0x5d, and 01 00 80 00 is 8 MiB plus one.
  const std::pair<const char *, std::string> cases[] = {
      {"empty", ""},
      {"text", "just some text that is long enough\n"},
      {"gzip reserved flag bit", reserved_flag},
      {"gzip method other than deflate", not_deflate},
      {"gzip header cut before its name ends", "\x1f\x8b\x08\x08\0\0\0\0\0\3name"s},
      {"13-byte bzip2 start", "BZh91AY&SY\0\0\0"s},
      {"bzip2 with block size digit 0", "BZh01AY&SY\0\0\0\0"s},
      {"xz magic cut short", "\xfd" "7zXZ"s},
      {"lzma properties above 224", "\xe1\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff\0"s},
      {"lzma unusual properties and MiB dictionary",
       "\x40\0\0\x50\0\xff\xff\xff\xff\xff\xff\xff\xff\0"s},
      {"lzma dictionary not a power of two", "\x5d\x01\0\x80\0\0\0\0\0\0\0\0\0\0"s},
  };
  for (const auto &[what, input] : cases) {
    SCOPED_TRACE(what);
    const Decoded d = decode(input);
    // Passing through counts as success: the run must end with a clean end of input, not with an
    // error about an unknown format.
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.compression_name, "none");
    EXPECT_EQ(d.compression, ARCHIVE_COMPRESSION_NONE);
    EXPECT_EQ(d.out, input);
  }
}

TEST(CompressionRead, EmptyBzip2StreamIsRecognised) {
  // What bzip2 makes of empty input: signature, end-of-stream magic, CRC 0.
  const std::string empty = "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"s;
  // These 14 bytes contain no block at all, so recognition has to accept the end-of-stream magic
  // where a block signature would otherwise stand.
  const Decoded d = decode(empty);
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.compression_name, "bzip2");
  EXPECT_EQ(d.out, "");
}

// lzma headers with a dictionary size that is a whole number of MiB but not a
// power of two are trusted only with the usual properties and unknown size.
TEST(CompressionRead, LzmaDictionaryOfWholeMebibytes) {
  if (!have_program("xz")) GTEST_SKIP() << "xz is not installed";
  const std::string data = sample_data(20000);
  std::string stream = peer_compress("xz --format=lzma -c", data);
  // Checks the layout that the replacements below depend on: properties in byte 0, dictionary size
  // in bytes 1 to 4.
  ASSERT_EQ(stream.substr(0, 5), "\x5d\0\0\x80\0"s);  // preset 6: 8 MiB
  // Matches cannot reach back further than the 20000 bytes of data, so the smaller window does not
  // affect decoding.
  stream.replace(1, 4, "\0\0\x50\0"s);                 // 5 MiB: still enough to decode
  const Decoded d = decode(stream);
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.compression_name, "lzma");
  EXPECT_TRUE(d.out == data);

  // Bytes 5 to 12 hold the uncompressed size, with eight 0xff bytes for "unknown". Properties and
  // dictionary stay as they were, so the size field alone makes the filter decline.
  stream.replace(5, 8, "\1\0\0\0\0\0\0\0"s);  // a known size instead of "unknown"
  EXPECT_EQ(decode(stream).compression_name, "none");
}

// With several kinds registered the exact bids decide; a kind registered alone
// still recognises its own streams.
TEST(CompressionRead, EachKindRegistersAlone) {
  // Checked once for the whole table; the lzma row needs no program of its own because xz writes
  // that format.
  if (!have_program("xz") || !have_program("bzip2") || !have_program("gzip"))
    GTEST_SKIP() << "a peer is missing";
  const std::string data = sample_data(3000);
  const struct {
    int (*support)(struct archive *);
    const char *command;
    const char *name;
  } cases[] = {
      {archive_read_support_compression_gzip, "gzip -c", "gzip"},
      {archive_read_support_compression_bzip2, "bzip2 -c", "bzip2"},
      {archive_read_support_compression_xz, "xz -c", "xz"},
      {archive_read_support_compression_lzma, "xz --format=lzma -c", "lzma"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Only `c.support` is registered, so no other filter bids on the stream.
    const Decoded d = decode(peer_compress(c.command, data), 4093, c.support);
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.compression_name, c.name);
    EXPECT_TRUE(d.out == data);
  }
}

TEST(CompressionRead, NestedGzipGetsTwoStages) {
  const std::string data = sample_data(10000);
  // The outer member's payload is itself a gzip member. A chain that stopped after one stage would
  // return the inner member's bytes instead of `data`.
  const Decoded d = decode(gzip_member(gzip_member(data)));
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.compression_name, "gzip");
  EXPECT_TRUE(d.out == data);
}

// ---- Damaged and truncated streams -----------------------------------------

struct DamageCase {
  const char *what;
  std::string input;
  const char *message;  // expected to be contained in the handle's message
};

// Changes one byte in a copy. XOR with 0x55 inverts four bits, so the result differs from the
// original whatever the byte was. `at` must be less than the size.
std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x55);
  return s;
}

// Builds the damaged inputs. Cases for bzip2 and xz are added only when those programs are
// installed; the gzip ones are made by hand and do not depend on a peer.
std::vector<DamageCase> damage_cases() {
  const std::string data = sample_data(200000);
  const std::string gz = gzip_member(data);
  // The last eight bytes of a member are CRC then length, so size - 6 is the third CRC byte and
  // size - 2 the third length byte. The length 200000 is 0x00030D40, so flipping turns its 03 into
  // 56 while the CRC still matches. Cutting three bytes leaves five of the trailer's eight. In the
  // reserved block case 0x07 has its low three bits set: final block, type 3, which deflate does
  // not define.
  std::vector<DamageCase> cases = {
      {"gzip trailer CRC wrong", flip(gz, gz.size() - 6), "gzip CRC-32 mismatch"},
      {"gzip trailer length wrong", flip(gz, gz.size() - 2), "gzip length mismatch"},
      {"gzip cut in the deflate data", gz.substr(0, gz.size() / 2), "Truncated gzip input"},
      {"gzip cut in the trailer", gz.substr(0, gz.size() - 3), "Truncated gzip input"},
      {"gzip cut before the trailer", gz.substr(0, gz.size() - 8), "Truncated gzip input"},
      {"gzip cut right after the header", gz.substr(0, 10), "Truncated gzip input"},
      {"second gzip member cut in its header", gz + "\x1f\x8b\x08\0\0"s,
       "Truncated gzip input"},
      {"second gzip member cut in its data", gz + gz.substr(0, 5000), "Truncated gzip input"},
      {"gzip reserved deflate block type", gzip_member("") .substr(0, 10) + "\x07\0\0\0\0"s,
       "gzip decompression failed"},
  };
  if (have_program("bzip2")) {
    const std::string bz = peer_compress("bzip2 -c", data);
    cases.push_back({"bzip2 cut in its data", bz.substr(0, bz.size() / 2), "Truncated bzip2 input"});
    cases.push_back({"bzip2 cut in the end-of-stream mark", bz.substr(0, bz.size() - 3),
                     "Truncated bzip2 input"});
    cases.push_back({"bzip2 byte damaged", flip(bz, bz.size() / 2), "bzip decompression failed"});
    // The stream ends with its combined CRC, so the blocks themselves decode and the failure comes
    // only at the very end.
    cases.push_back({"bzip2 stream CRC damaged", flip(bz, bz.size() - 2),
                     "bzip decompression failed"});
    // The extra bytes are a full "BZh9" and the first two bytes of a block signature: too much to
    // be ignored as trailing data, too little to be a stream.
    cases.push_back({"second bzip2 stream cut in its signature", bz + "BZh9\x31\x41"s,
                     "Truncated bzip2 input"});
  }
  if (have_program("xz")) {
    const std::string xz = peer_compress("xz -c", data);
    // Written from standard input, so the header gives no size and the end marker is what finishes
    // the stream. Cutting two bytes therefore has to be noticed as truncation.
    const std::string lz = peer_compress("xz --format=lzma -c", data);
    // For xz and lzma, truncation is reported in the wording of the library error rather than as
    // "Truncated". The text is searched for literally, including the two spaces after the colon.
    cases.push_back({"xz cut in its data", xz.substr(0, xz.size() / 2),
                     "Lzma library error:  No progress is possible"});
    cases.push_back({"xz cut in its footer", xz.substr(0, xz.size() - 4),
                     "Lzma library error:  No progress is possible"});
    cases.push_back({"xz byte damaged", flip(xz, xz.size() / 2),
                     "Lzma library error: Corrupted input data"});
    cases.push_back({"lzma cut in its data", lz.substr(0, lz.size() / 2),
                     "Lzma library error:  No progress is possible"});
    cases.push_back({"lzma cut before its end marker", lz.substr(0, lz.size() - 2),
                     "Lzma library error:  No progress is possible"});
  }
  return cases;
}

TEST(CompressionRead, DamagedStreamsFailWithAMessage) {
  for (const DamageCase &c : damage_cases()) {
    SCOPED_TRACE(c.what);
    // One block for the whole input, then many small ones, so the same message must come out
    // wherever the block boundaries fall.
    for (size_t chunk : {size_t{1} << 20, size_t{509}}) {
      const Decoded d = decode(c.input, chunk);
      EXPECT_FALSE(d.ok());
      // Opening already decodes a first block, so early damage can fail there, while later damage
      // shows up only when the format drains the rest.
      EXPECT_TRUE(d.open_status == ARCHIVE_FATAL || d.header_status == ARCHIVE_FATAL);
      EXPECT_NE(d.error.find(c.message), std::string::npos) << "message: " << d.error;
    }
  }
}

// A client read error inside a member keeps the client's message.
TEST(CompressionRead, ClientErrorIsNotReportedAsTruncation) {
  // Large enough that the open succeeds on the first part of the stream and the failure at the
  // halfway point is met while draining.
  const std::string gz = gzip_member(sample_data(1000000));
  struct Failing {
    std::string_view bytes;
    size_t served = 0;
  } source{gz};
  auto reader = [](struct archive *a, void *data, const void **block) -> ssize_t {
    auto *s = static_cast<Failing *>(data);
    // Stopping at half also keeps the fixed 1000-byte pieces inside the buffer, as the compressed
    // sample is far longer than 2000 bytes.
    if (s->served >= s->bytes.size() / 2) {
      archive_set_error(a, EIO, "client read failed");
      return -1;
    }
    *block = s->bytes.data() + s->served;
    s->served += 1000;
    return 1000;
  };
  struct archive *a = archive_read_new();
  archive_read_support_compression_all(a);
  std::string drained;
  readtest::register_drain_format(a, &drained);
  ASSERT_EQ(archive_read_open(a, &source, nullptr, reader, nullptr), ARCHIVE_OK);
  struct archive_entry *entry = nullptr;
  EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_FATAL);
  // A filter that took the negative return for an ordinary end of input would replace this message
  // with its own about truncated gzip input.
  EXPECT_STREQ(archive_error_string(a), "client read failed");
  EXPECT_EQ(archive_errno(a), EIO);
  archive_read_finish(a);
}

// Decoded blocks are the stage's own buffer: successive reads of the same
// stage return the same address (no copy into a fresh buffer each time).
TEST(CompressionRead, StageHandsOutItsOwnBlock) {
  // Must exceed three 64 KiB blocks (196608 bytes): one is read during opening and the two direct
  // reads below expect full ones.
  const std::string data = sample_data(400000);
  const std::string gz = gzip_member(data);
  struct archive *a = archive_read_new();
  archive_read_support_compression_gzip(a);
  Source source{gz, 1 << 20};
  // No format is registered, since the test never asks for a header and reads from the filter
  // directly.
  ASSERT_EQ(archive_read_open(a, &source, nullptr, source_read, nullptr), ARCHIVE_OK);
  struct archive_read_filter *top = as_read(a)->filter;
  // An upstream means that a decoding stage sits above the client's own; otherwise the reads below
  // would return raw input.
  ASSERT_NE(top->upstream, nullptr);
  const void *first = nullptr;
  const void *later = nullptr;
  // The chain builder already read one block; read the next two directly.
  EXPECT_EQ(top->read(top, &first), 65536);
  EXPECT_EQ(top->read(top, &later), 65536);
  // It follows that the second read has overwritten what `first` points to. A caller has to finish
  // with a block, or copy it, before reading the next.
  EXPECT_EQ(first, later);
  archive_read_finish(a);
}

}  // namespace
