// Read filters uu and rpm: their bids, decoding of uuencoded and base64 text
// (from the peer uuencode and from hand-made cases), unwrapping of RPM
// packages built here, and damaged input (always an error with a message).
//
// Decoded bytes are collected by the shared test format that drains the top
// stage of the filter chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "read/archive_read_private.h"

#include "compression_test_support.h"
#include "read_test_support.h"

using namespace std::literals;
using namespace compression_test;

namespace {

// ---- Draining the top stage ------------------------------------------------

struct Decoded {
  // Both statuses start as fatal, so a decode that stops at opening counts as failed without
  // further bookkeeping.
  int open_status = ARCHIVE_FATAL;
  int header_status = ARCHIVE_FATAL;  // ARCHIVE_EOF: drained to the end cleanly
  std::string out;
  std::string compression_name;
  std::string error;
  int error_number = 0;
  int client_skips = 0;

  // Success needs both steps. Opening only builds the filter chain, while the data is drained
  // during the header call, so damage further into the input appears in header_status.
  bool ok() const { return open_status == ARCHIVE_OK && header_status == ARCHIVE_EOF; }
};

// Reads `input` through every filter kind, handed out in blocks of `chunk`
// bytes by a client that can also skip.
Decoded decode(std::string_view input, size_t chunk = 4093) {
  Decoded result;
  struct archive *a = archive_read_new();
  EXPECT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
  std::string drained;
  // The drain format keeps a pointer to drained and fills it while the header is being read, so
  // the string has to outlive the handle.
  EXPECT_EQ(readtest::register_drain_format(a, &drained), ARCHIVE_OK);
  readtest::ChunkClient client;
  client.bytes = std::string(input);
  client.block = chunk;
  // The open2 variant is used because it takes a skip callback. The client counts its calls, and
  // the test of large RPM sections depends on that count.
  result.open_status = archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read,
                                          readtest::ChunkClient::skip, nullptr);
  if (result.open_status == ARCHIVE_OK) {
    result.compression_name = archive_compression_name(a);
    struct archive_entry *entry = nullptr;
    result.header_status = archive_read_next_header(a, &entry);
  }
  result.out = drained;
  // The message and error number belong to the handle and must be copied before
  // archive_read_finish releases it.
  result.error = archive_error_string(a);
  result.error_number = archive_errno(a);
  result.client_skips = client.skips;
  archive_read_finish(a);
  return result;
}

// Sizes from single bytes up to 4 MiB, which is more than any input run through this list, so the
// last one delivers everything in one block. Decoders have to give the same result wherever a
// block boundary cuts a line or header.
const size_t kChunks[] = {1, 7, 100, 4093, 30000, size_t{1} << 22};

// The bid of one filter kind on `input`, asked directly on the client stage.
int bid_of(int (*support)(struct archive *), std::string_view input, size_t chunk = 4093) {
  struct archive *a = archive_read_new();
  // The handle is new, so the one kind registered here lands in slot 0, from which it is copied
  // next.
  EXPECT_EQ(support(a), ARCHIVE_OK);
  // Take the kind out of the handle so that opening does not stack it.
  struct archive_read_filter_bidder kind = as_read(a)->bidders[0];
  as_read(a)->bidders[0] = {};
  std::string drained;
  readtest::register_drain_format(a, &drained);
  readtest::ChunkClient client;
  client.bytes = std::string(input);
  client.block = chunk;
  EXPECT_EQ(archive_read_open(a, &client, nullptr, readtest::ChunkClient::read, nullptr),
            ARCHIVE_OK);
  // With the slot cleared, no filter was stacked during opening and the top of the chain is the
  // client stage itself. The bid therefore sees the raw input.
  const int bid = kind.bid(&kind, as_read(a)->filter);
  archive_read_finish(a);
  return bid;
}

// ---- Encoders used to build cases ------------------------------------------

char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 0x20); }

// Traditional encoding of `data` under a begin line naming `name`.
std::string uuencode(std::string_view data, std::string_view name = "file",
                     std::string_view eol = "\n") {
  std::string s = "begin 644 " + std::string(name) + std::string(eol);
  // A full line holds 45 bytes: the count character 'M' (45 + 32 = 77) and 60 characters of data.
  // Empty data skips the loop and leaves just the closing lines.
  for (size_t at = 0; at < data.size(); at += 45) {
    const size_t n = std::min<size_t>(45, data.size() - at);
    s += uu_char(static_cast<unsigned>(n));
    for (size_t i = 0; i < n; i += 3) {
      // Zero filling lets a short last group still produce four characters. The count at the start
      // of the line tells the decoder how many bytes are real: "a" alone becomes "!80``", where
      // '!' stands for one byte.
      unsigned char b[3] = {};
      for (size_t k = 0; k < 3 && i + k < n; ++k) b[k] = static_cast<unsigned char>(data[at + i + k]);
      // Three bytes are cut into four 6-bit values. The masks drop the high bits left over from
      // the byte before, which the shifts push above bit 5.
      s += uu_char(b[0] >> 2);
      s += uu_char((b[0] << 4 | b[1] >> 4) & 0x3F);
      s += uu_char((b[1] << 2 | b[2] >> 6) & 0x3F);
      s += uu_char(b[2] & 0x3F);
    }
    s += eol;
  }
  // The backquote is a line with a count of 0 and closes the data, and "end" closes the section.
  return s + "`" + std::string(eol) + "end" + std::string(eol);
}

std::string base64_body(std::string_view data, size_t line_chars = 76) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Up to three bytes are packed into 24 bits and read out six at a time. Missing bytes stay
    // zero and the positions they alone would fill become '=': "tiny" gives "dGlueQ==", its last
    // group holding just the 'y'.
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    chars += kAlphabet[v >> 18 & 63];
    chars += kAlphabet[v >> 12 & 63];
    chars += i + 1 < data.size() ? kAlphabet[v >> 6 & 63] : '=';
    chars += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  std::string s;
  // The default of 76 is a multiple of 4, so no group is split across two lines. The last line may
  // be shorter.
  for (size_t at = 0; at < chars.size(); at += line_chars) s += chars.substr(at, line_chars) + "\n";
  return s;
}

// A base64 section is closed by "====" where the traditional form has a zero-count line and "end".
std::string base64_encode(std::string_view data, std::string_view name = "file") {
  return "begin-base64 644 " + std::string(name) + "\n" + base64_body(data) + "====\n";
}

// A linear congruential generator, so a given seed yields the same bytes on each run. The unsigned
// multiplication wraps at 32 bits by definition, and the top byte is taken because the low bits of
// such a generator repeat quickly.
std::string binary_sample(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (char &c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// ---- uu bids ---------------------------------------------------------------

const std::string kMail = "From: someone\nSubject: the archive\n\n";

struct BidCase {
  const char *what;
  std::string input;
  int want;
};

// A begin line alone earns nothing: the data line after it must fit its count and be followed by a
// plausible next line. Text before the begin line lowers the bid from 50 to 30. The substr(15)
// calls drop "begin 644 file\n", exactly 15 characters, to put a faulty begin line in front of
// good data. 'N' stands for 46, one over the limit. "#(3!!N" passes because one extra character
// after the four that a count of 3 needs is taken as a checksum.
TEST(UuBid, Table) {
  const std::string data = binary_sample(200, 1);
  const BidCase cases[] = {
      {"begin line first", uuencode(data), 50},
      {"after mail headers", kMail + uuencode(data), 30},
      {"short file: a single line under 45 bytes", uuencode("hello, world\n"), 50},
      {"CR LF line ends", uuencode(data, "file", "\r\n"), 50},
      {"one-character name", uuencode(data, "a"), 50},
      {"base64, single data line then ====", base64_encode("tiny"), 60},
      {"base64, more data lines", base64_encode(data), 50},
      {"base64 after mail headers", kMail + base64_encode(data), 30},
      {"mode of two digits", "begin 64 file\n" + uuencode(data).substr(15), 0},
      {"mode not octal", "begin 648 file\n" + uuencode(data).substr(15), 0},
      {"begin line without a name", "begin 644 \n" + uuencode(data).substr(15), 0},
      {"nothing after the begin line", "begin 644 file\n", 0},
      {"begin line without a line end", "begin 644 file", 0},
      {"data line count above 45", "begin 644 f\nN" + std::string(62, 'A') + "\nM\n", 0},
      {"data line shorter than its count", "begin 644 f\nM" + std::string(40, 'A') + "\nM\n", 0},
      {"data line with a lower-case byte inside", "begin 644 f\n#ab!!\n`\n", 0},
      {"data line with a checksum character", "begin 644 f\n#(3!!N\n`\nend\n", 50},
      {"data line not followed by another", "begin 644 f\n#(3!!\n", 0},
      {"base64 line with a bad character", "begin-base64 644 f\naGVs*G8=\n====\n", 0},
      {"a tab before the begin line", "x\ty\n" + uuencode(data), 0},
      {"binary input", "\x1f\x8b\x08\0\0\0"s, 0},
      {"empty input", "", 0},
      {"begin line 128 KiB down", std::string(128 * 1024, 'x') + "\n" + uuencode(data), 0},
  };
  for (const BidCase &c : cases) {
    // A bid has to look across several lines, so small blocks make it gather input from many
    // reads. The answer must not depend on that.
    for (size_t chunk : {size_t{1}, size_t{50}, size_t{4093}}) {
      SCOPED_TRACE(c.what + " / chunk "s + std::to_string(chunk));
      EXPECT_EQ(bid_of(archive_read_support_compression_uu, c.input, chunk), c.want);
    }
  }
}

// ---- uu decoding -----------------------------------------------------------

struct DecodeCase {
  const char *what;
  std::string input;
  std::string want;
};

// Some expected values worked out: "YQ==" is "a" and ends its line, so "ignored" is dropped and
// "YmM=" adds "bc". "YWJjZA" is "abcd" without padding and "ZQ" adds "e", so the group state
// starts afresh on each line. A final line with no line end is dropped without an error, leaving
// "abc" from "YWJj". A 40000-byte line is fine as long as it comes before a section.
TEST(UuRead, DecodesTable) {
  const std::string big = binary_sample(300000, 2);
  const std::string small = binary_sample(1000, 3);
  const DecodeCase cases[] = {
      {"traditional, several output blocks", uuencode(big), big},
      {"base64, several output blocks", base64_encode(big), big},
      {"after mail headers", kMail + uuencode(small), small},
      {"CR LF line ends", uuencode(small, "f", "\r\n"), small},
      {"carriage returns alone", uuencode(small, "f", "\r"), small},
      {"one-character name", uuencode(small, "a"), small},
      // "!!!!" is the group of values 1, 1, 1, 1: the bytes 04 10 41.
      {"M line of 60 characters", "begin 644 f\nM" + std::string(60, '!') + "\n`\nend\n",
       repeat("\x04\x10\x41", 15)},
      {"two sections decode one after the other",
       uuencode("first part\n") + "text between\n" + uuencode("second part\n"),
       "first part\nsecond part\n"},
      {"base64 then traditional", base64_encode(small) + uuencode("tail"), small + "tail"},
      {"text after the end line is ignored", uuencode("abc") + "-- \nsignature\n", "abc"},
      {"base64 padding in the middle of a line ends its data",
       "begin-base64 644 f\nYQ==ignored\nYmM=\n====\n", "abc"},
      {"base64 line without padding", "begin-base64 644 f\nYWJjZA\nZQ\n====\n", "abcde"},
      {"group padding with spaces instead of backquotes",
       "begin 644 f\n!80  \n`\nend\n", "a"},
      {"last line without a line end is dropped",
       "begin-base64 644 f\nYWJj\nZGVm", "abc"},
      {"long text line before the begin line", std::string(40000, 'x') + "\n" + uuencode(small),
       small},
  };
  for (const DecodeCase &c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(c.what + " / chunk "s + std::to_string(chunk));
      const Decoded d = decode(c.input, chunk);
      // ASSERT leaves the test at the first failed decode, as comparing its output would add
      // nothing. The trace above names the case and block size.
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, "uu");
      EXPECT_EQ(d.out.size(), c.want.size());
      // Compared as a plain condition, so a mismatch does not print hundreds of thousands of
      // binary bytes. The size check before it gives the readable hint.
      EXPECT_TRUE(d.out == c.want);
    }
  }
}

// Checks the decoder against an independent encoder, since a mistake shared by the helpers above
// and the decoder would cancel out. The empty flag gives the traditional form and -m gives base64.
TEST(UuRead, PeerUuencode) {
  if (!have_program("uuencode")) GTEST_SKIP() << "uuencode (sharutils) is not installed";
  const std::string data = binary_sample(150000, 4);
  TempDir dir;
  write_file(dir.file("in"), data);
  for (const char *flags : {"", "-m"}) {
    SCOPED_TRACE(flags);
    const std::string cmd = "uuencode "s + flags + " '" + dir.file("in") + "' payload.bin > '" +
                            dir.file("out") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string text = read_file(dir.file("out"));
    for (size_t chunk : {size_t{13}, size_t{10240}}) {
      const Decoded d = decode(text, chunk);
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, "uu");
      EXPECT_TRUE(d.out == data);
    }
  }
}

// All of these share one message and error number. 'M' announces 45 bytes and needs 60 characters,
// and '$' announces 4 and needs 8, so four characters are too few for either. "YWJjY" leaves one
// character over, whose 6 bits cannot make a byte. The 40000-character line that is skipped as
// text outside a section is an error inside one, with or without a line end.
TEST(UuRead, DamagedInputIsAnError) {
  // Each case passes the bid (a begin line, a good data line, a line that
  // starts like one) and is damaged further on.
  const std::string good = "begin 644 f\nM" + std::string(60, '!') + "\n";
  const std::string good64 = "begin-base64 644 f\nYWJj\n";
  const DecodeCase cases[] = {
      {"character outside the uu range", good + "#a!!!\n`\nend\n", ""},
      {"count larger than the characters", good + "M!!!!\n`\nend\n", ""},
      {"characters missing for the count", good + "$!!!!\n`\nend\n", ""},
      {"empty line in a section", good + "M" + std::string(60, '!') + "\n\n`\nend\n", ""},
      {"no end line", good + "`\nthe end\n", ""},
      {"non-text byte", good + "M!!!\x01!!\n", ""},
      {"non-text byte outside a section", uuencode("abc") + "\x80\n", ""},
      {"base64 bad character", good64 + "YW*j\n====\n", ""},
      {"base64 lone character", good64 + "YWJjY\n====\n", ""},
      {"over-long line in a section", good + "M" + std::string(40000, '!') + "\n", ""},
      {"over-long line without an end in a section", good + "M" + std::string(40000, '!'), ""},
  };
  for (const DecodeCase &c : cases) {
    for (size_t chunk : {size_t{1}, size_t{100}, size_t{1} << 20}) {
      SCOPED_TRACE(c.what + " / chunk "s + std::to_string(chunk));
      const Decoded d = decode(c.input, chunk);
      EXPECT_FALSE(d.ok());
      // The loop uses just the label and input of each row. Bytes decoded before the damage may
      // already have been delivered, so the output is not compared.
      EXPECT_EQ(d.error, "Insufficient compressed data");
      EXPECT_EQ(d.error_number, ARCHIVE_ERRNO_MISC);
    }
  }
}

// ---- RPM packages ----------------------------------------------------------

void put_be32(std::string &s, uint32_t v) {
  // Most significant byte first, as RPM stores its numbers: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

// The fixed 96-byte block that opens a package. Major version and type are parameters because the
// bid depends on them: they land at offsets 4 and 7, the type being the low byte of a two-byte
// number.
std::string rpm_lead(unsigned char major = 3, unsigned char type = 0) {
  std::string lead = "\xED\xAB\xEE\xDB"s;
  lead.push_back(static_cast<char>(major));
  lead.push_back('\0');
  lead.push_back('\0');
  lead.push_back(static_cast<char>(type));
  // Must come before the name is copied in, as that writes to offsets 10 to 19 of a string that is
  // only 8 bytes long until here.
  lead.resize(96, '\0');
  std::copy_n("name-1.0-1", 10, lead.begin() + 10);
  return lead;
}

// A header section of `count` index entries and `size` bytes of data (the
// contents are skipped by the reader, so they are filler).
std::string rpm_section(uint32_t count, uint32_t size) {
  // The s suffix keeps the four NULs, which a plain C string would cut off. A section takes 16
  // bytes of header, 16 for each index entry and then its data, so rpm_section(2, 21) is 16 + 32 +
  // 21 = 69 bytes.
  std::string s = "\x8E\xAD\xE8\x01\0\0\0\0"s;
  put_be32(s, count);
  put_be32(s, size);
  for (uint32_t i = 0; i < count; ++i) {
    put_be32(s, 1000 + i);
    put_be32(s, 6);
    put_be32(s, i);
    put_be32(s, 1);
  }
  for (uint32_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Lead, signature section padded to a multiple of 8, main section, payload.
std::string rpm_package(std::string_view payload, uint32_t main_size = 300) {
  std::string s = rpm_lead() + rpm_section(2, 21);
  // Rounds the whole string, which aligns the signature section too because the 96-byte lead is
  // itself a multiple of 8. Here 165 bytes grow to 168, adding three zeros.
  s.resize((s.size() + 7) / 8 * 8, '\0');
  // The main section gets no padding: with 300 bytes of data it takes 428 and ends at 596, which
  // is not a multiple of 8. The reader has to find the payload right there.
  return s + rpm_section(7, main_size) + std::string(payload);
}

// Versions 3 and 4 and types 0 and 1 are accepted. Blocks of 3 bytes make the bid collect the
// first 8 bytes over three reads, and 7 bytes are too few even when the magic matches.
TEST(RpmBid, Table) {
  const BidCase cases[] = {
      {"binary package, version 3", rpm_lead(3, 0), 56},
      {"source package, version 4", rpm_lead(4, 1), 56},
      {"version 2", rpm_lead(2, 0), 0},
      {"package type 2", rpm_lead(3, 2), 0},
      {"wrong magic", "\xED\xAB\xEE\xDC\3\0\0\0"s, 0},
      {"fewer than 8 bytes", "\xED\xAB\xEE\xDB\3\0\0"s, 0},
  };
  for (const BidCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bid_of(archive_read_support_compression_rpm, c.input, 3), c.want);
  }
}

TEST(RpmRead, PassesThePayloadOn) {
  // Begins with a printable character, so zero padding ahead of the payload can be told apart from
  // its first byte.
  const std::string payload = "0707010000" + binary_sample(100000, 5);
  // The first section is 16 + 16 + 3 = 35 bytes, and five zeros bring it to 40. The empty one is
  // already 16 bytes, yet three zeros follow, so the reader must pass over padding that alignment
  // does not call for.
  const std::string padded_payload = rpm_lead() + rpm_section(1, 3) + std::string(5, '\0') +
                                     rpm_section(0, 0) + std::string(3, '\0') + payload;
  struct Case {
    const char *what;
    std::string package;
  };
  const Case cases[] = {
      {"signature padded to 8, then the main section", rpm_package(payload)},
      {"padding after every section", padded_payload},
      {"sections of no entries", rpm_lead() + rpm_section(0, 0) + rpm_section(0, 0) + payload},
  };
  for (const Case &c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(c.what + " / chunk "s + std::to_string(chunk));
      const Decoded d = decode(c.package, chunk);
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, "rpm");
      EXPECT_TRUE(d.out == payload);
    }
  }
}

// Once the RPM wrapper is removed, the payload has to go through bidding again so that a
// decompressor is stacked on top. The name reported is that of the top stage, hence "gzip" and not
// "rpm". The sample joins random bytes with a long run of one letter, giving both poorly and
// highly compressible data.
TEST(RpmRead, CompressedPayloadGetsItsDecompressor) {
  const std::string payload = binary_sample(50000, 6) + std::string(50000, 'z');
  TempDir dir;
  write_file(dir.file("in"), payload);
  struct Case {
    const char *program;
    const char *name;
  };
  for (const Case c : {Case{"gzip", "gzip"}, Case{"xz", "xz"}, Case{"bzip2", "bzip2"}}) {
    SCOPED_TRACE(c.program);
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
    const std::string cmd = std::string(c.program) + " -c < '" + dir.file("in") + "' > '" +
                            dir.file("out") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string package = rpm_package(read_file(dir.file("out")));
    for (size_t chunk : {size_t{1}, size_t{4093}}) {
      const Decoded d = decode(package, chunk);
      ASSERT_TRUE(d.ok()) << d.error;
      EXPECT_EQ(d.compression_name, c.name);
      EXPECT_TRUE(d.out == payload);
    }
  }
}

// A main section of 1 MiB is far larger than the 4096-byte blocks, so passing over it should reach
// the client's skip callback instead of reading every block. The exact payload shows that the skip
// ended at the right byte.
TEST(RpmRead, LargeSectionIsSkippedBySeeking) {
  const std::string payload = "payload bytes";
  const Decoded d = decode(rpm_package(payload, 1 << 20), 4096);
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.out, payload);
  EXPECT_GT(d.client_skips, 0);
}

// The two out-of-range headers claim about 4 billion entries or bytes. The 64 bytes after them
// keep the 16-byte header complete, so the range check answers and not the one for truncation.
// Cutting 200 bytes from the good package removes the 7 of the payload and 193 of the 300 data
// bytes, ending inside the main section. Cutting only 7 leaves both sections whole with nothing
// after them, which has its own message.
TEST(RpmRead, DamagedPackagesAreErrors) {
  std::string absurd_count = rpm_lead() + "\x8E\xAD\xE8\x01\0\0\0\0"s;
  put_be32(absurd_count, 0xFFFFFFFF);
  put_be32(absurd_count, 16);
  std::string absurd_size = rpm_lead() + "\x8E\xAD\xE8\x01\0\0\0\0"s;
  put_be32(absurd_size, 1);
  put_be32(absurd_size, 0xFFFFFFF0);
  const std::string whole = rpm_package("payload");
  struct Case {
    const char *what;
    std::string input;
    const char *message;
  };
  const Case cases[] = {
      {"lead followed by something else", rpm_lead() + "\x1f\x8b\x08\0 not a header here"s,
       "Unrecoginized rpm header"},
      {"index count out of range", absurd_count + std::string(64, 'x'),
       "Damaged rpm header: 4294967295 index entries, 16 bytes of data"},
      {"data size out of range", absurd_size + std::string(64, 'x'),
       "Damaged rpm header: 1 index entries, 4294967280 bytes of data"},
      {"cut inside the lead", rpm_lead().substr(0, 50), "Truncated rpm package"},
      {"cut inside a section", whole.substr(0, whole.size() - 200), "Truncated rpm package"},
      {"cut after the headers", whole.substr(0, whole.size() - 7),
       "Truncated rpm package: no payload after the headers"},
  };
  for (const Case &c : cases) {
    for (size_t chunk : {size_t{1}, size_t{4093}}) {
      SCOPED_TRACE(c.what + " / chunk "s + std::to_string(chunk));
      const Decoded d = decode(c.input, chunk);
      EXPECT_FALSE(d.ok());
      // Compared in full, including the counts printed as unsigned numbers: 0xFFFFFFFF has to
      // appear as 4294967295 and not as -1.
      EXPECT_EQ(d.error, c.message);
      EXPECT_EQ(d.error_number, ARCHIVE_ERRNO_FILE_FORMAT);
    }
  }
}

}  // namespace
