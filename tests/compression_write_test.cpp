// gzip, bzip2, xz and lzma compressors: streams the peer programs accept and
// decode to what went in, the gzip framing, padding of the uncompressed stream,
// the blocking of the output, compression-level options and failures.
//
// A tiny test-local format writer passes entry data straight to the
// compressor, so the compressed stream holds exactly the bytes written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Tests differ only in the length they ask for; the remaining arguments are fixed here.
std::string sample_data(size_t size) {
  return mixed_sample(size, 777, "entry ", " written through the compressor\n");
}

// ---- The test-local format writer and client: compressor_test_support.h --

struct Settings {
  // One of the archive_write_set_compression_* functions. compress() calls it on a fresh handle
  // before any other setting.
  int (*select)(struct archive *);
  const char *options = nullptr;
  // The padding tests count on this default: with it, a padded stream of one short entry comes out
  // at 10240 bytes.
  int bytes_per_block = 10240;
  int bytes_in_last_block = 1;  // as on a regular file
  bool pad_uncompressed = false;
  // SIZE_MAX makes the sink's min() pick the full length, so every offer is taken whole unless a
  // test lowers this.
  size_t accept_at_most = SIZE_MAX;
};

// Holds copies of what the handle and the sink knew, because both are gone when compress()
// returns.
struct Written {
  int status = ARCHIVE_FATAL;  // the first failing step, else the close result
  std::string bytes;
  // Lengths as offered, recorded before the sink decides how much to take. When an offer is taken
  // only in part, their sum exceeds bytes.size().
  std::vector<size_t> offers;
  std::string error;
  std::string compression_name;
  int compression = -1;
  int64_t position_uncompressed = 0;
  int64_t position_compressed = 0;
};

// Writes `data` as one entry in pieces of `piece` bytes.
Written compress(const Settings &s, std::string_view data, size_t piece = 9000) {
  // The settings are applied in a fixed order: compressor, format, block sizes, options, and only
  // then the open, which hands the finished setup to the compressor.
  Written w;
  Sink sink;
  sink.accept_at_most = s.accept_at_most;
  struct archive *a = archive_write_new();
  EXPECT_EQ(s.select(a), ARCHIVE_OK);
  select_raw_format(a, s.pad_uncompressed);
  EXPECT_EQ(archive_write_set_bytes_per_block(a, s.bytes_per_block), ARCHIVE_OK);
  archive_write_set_bytes_in_last_block(a, s.bytes_in_last_block);
  // The option string is meant for the compressor that select() installed, so this has to come
  // after it. A null string leaves the compressor at its defaults.
  if (s.options != nullptr) {
    EXPECT_EQ(archive_write_set_compressor_options(a, s.options), ARCHIVE_OK) << s.options;
  }
  // Taken before the open, so that name and code are filled in even when a later step fails.
  w.compression_name = archive_compression_name(a);
  w.compression = archive_compression(a);
  // Common exit for a step that fails. Status, message and positions must be read before
  // archive_write_finish releases the handle. The sink is copied afterwards, so anything it
  // receives during the finish is included.
  auto finish = [&](int status) {
    w.status = status;
    w.error = archive_error_string(a);
    w.position_uncompressed = archive_position_uncompressed(a);
    w.position_compressed = archive_position_compressed(a);
    archive_write_finish(a);
    w.bytes = sink.bytes;
    w.offers = sink.offers;
    return w;
  };
  // The sink is passed by address and used until archive_write_finish, so it must stay alive for
  // the whole of this function. No close callback is needed because the sink holds nothing to
  // release.
  int r = archive_write_open(a, &sink, sink_open, sink_write, nullptr);
  if (r != ARCHIVE_OK) return finish(r);
  // raw_write_header ignores the entry, so a blank one is enough.
  struct archive_entry *entry = archive_entry_new();
  r = archive_write_header(a, entry);
  // Freed before the result is checked, so the failing path does not leak it.
  archive_entry_free(entry);
  if (r != ARCHIVE_OK) return finish(r);
  // The last piece may be shorter: 250000 bytes in pieces of 9000 make 27 full pieces and one of
  // 7000. Empty data writes nothing, and a piece of 0 would never advance.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    const ssize_t got = archive_write_data(a, data.data() + at, n);
    // raw_write_data returns either the full size or the error code from the compressor, so a
    // value other than n is kept as the status.
    if (got != static_cast<ssize_t>(n)) return finish(static_cast<int>(got));
  }
  // Closed explicitly, not left to the finish, so that the result of the final flush can be
  // reported. The positions are read after it because closing still produces compressed output.
  const int closed = archive_write_close(a);
  w.position_uncompressed = archive_position_uncompressed(a);
  w.position_compressed = archive_position_compressed(a);
  w.status = closed;
  // After success this is the text "(Empty error message)", not a null pointer, which std::string
  // could not be assigned from.
  w.error = archive_error_string(a);
  archive_write_finish(a);
  w.bytes = sink.bytes;
  w.offers = sink.offers;
  return w;
}

// Decompresses with the peer program; the peer also checks the stream.
std::string peer_decompress(const char *command, std::string_view stream, int *status) {
  // Input and output go through files because std::system offers no pipe. The status is the raw
  // std::system value: 0 means that the shell ran and the program reported success.
  TempDir dir;
  write_file(dir.file("in"), stream);
  // The single quotes keep a directory name with spaces in one piece. The program's messages go to
  // a file of their own, so they cannot mix with the decoded bytes.
  const std::string cmd = std::string(command) + " < '" + dir.file("in") + "' > '" +
                          dir.file("out") + "' 2>'" + dir.file("err") + "'";
  *status = std::system(cmd.c_str());
  // Read even after a failure; the caller has to look at the status as well as at the bytes.
  return read_file(dir.file("out"));
}

// Unlike peer_decompress, this gives the program a file name instead of standard input. Only the
// raw std::system value comes back, and 0 means the stream passed the check.
int peer_test(const char *command, std::string_view stream) {
  TempDir dir;
  write_file(dir.file("in.x"), stream);
  const std::string cmd = std::string(command) + " '" + dir.file("in.x") + "' 2>/dev/null";
  return std::system(cmd.c_str());
}

// Reads a stream back through this library's own read filters.
ssize_t memory_read(struct archive *, void *data, const void **block) {
  // The client data is a string_view that serves as the read position. The first call hands out
  // the whole stream and leaves the view empty, so the next call returns 0, which is the end of
  // input. The block points into the caller's memory without a copy, so the stream must outlive
  // the reader.
  auto *view = static_cast<std::string_view *>(data);
  *block = view->data();
  // The size has to be taken before the view is moved to its end, or the first call would already
  // report the end of input.
  const ssize_t n = static_cast<ssize_t>(view->size());
  *view = view->substr(view->size());
  return n;
}

// The compressor is not named to the reader: all read filters are enabled, and the one that
// recognises the stream is reported through `name`. Tests compare that with the compressor that
// wrote the stream.
std::string own_decompress(std::string_view stream, std::string *name) {
  std::string out;
  struct archive *a = archive_read_new();
  archive_read_support_compression_all(a);
  // The drain format gets the address of `out`, so the string must live until archive_read_finish.
  readtest::register_drain_format(a, &out);
  std::string_view view = stream;
  EXPECT_EQ(archive_read_open(a, &view, nullptr, memory_read, nullptr), ARCHIVE_OK);
  *name = archive_compression_name(a);
  struct archive_entry *entry = nullptr;
  // The drain format is expected to yield no entry, so the first header call already reports the
  // end of the archive.
  EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF) << archive_error_string(a);
  archive_read_finish(a);
  return out;
}

// ---- Round trips -----------------------------------------------------------

struct RoundTrip {
  const char *what;
  int (*select)(struct archive *);
  // Null keeps the compressor's default level; compress() then skips the option call altogether.
  const char *options;
  const char *name;
  int code;
  // Looked up separately from the commands below, because lzma streams are checked by xz with
  // --format=lzma.
  const char *program;
  const char *decompress;  // peer command: stdin to stdout
  const char *test;        // peer command that checks a file
};

// Some rows put the compressor's name before the option and some leave it out, and both spellings
// have to be accepted. Level 0 for bzip2 is included because the compressor turns it into another
// level, and the result must still decode.
const RoundTrip kRoundTrips[] = {
    {"gzip default", archive_write_set_compression_gzip, nullptr, "gzip",
     ARCHIVE_COMPRESSION_GZIP, "gzip", "gzip -dc", "gzip -t"},
    {"gzip level 0", archive_write_set_compression_gzip, "compression-level=0", "gzip",
     ARCHIVE_COMPRESSION_GZIP, "gzip", "gzip -dc", "gzip -t"},
    {"gzip level 1", archive_write_set_compression_gzip, "compression-level=1", "gzip",
     ARCHIVE_COMPRESSION_GZIP, "gzip", "gzip -dc", "gzip -t"},
    {"gzip level 9", archive_write_set_compression_gzip, "gzip:compression-level=9", "gzip",
     ARCHIVE_COMPRESSION_GZIP, "gzip", "gzip -dc", "gzip -t"},
    {"bzip2 default", archive_write_set_compression_bzip2, nullptr, "bzip2",
     ARCHIVE_COMPRESSION_BZIP2, "bzip2", "bzip2 -dc", "bzip2 -t"},
    {"bzip2 level 0", archive_write_set_compression_bzip2, "compression-level=0", "bzip2",
     ARCHIVE_COMPRESSION_BZIP2, "bzip2", "bzip2 -dc", "bzip2 -t"},
    {"bzip2 level 5", archive_write_set_compression_bzip2, "compression-level=5", "bzip2",
     ARCHIVE_COMPRESSION_BZIP2, "bzip2", "bzip2 -dc", "bzip2 -t"},
    {"xz default", archive_write_set_compression_xz, nullptr, "xz", ARCHIVE_COMPRESSION_XZ,
     "xz", "xz -dc", "xz -t"},
    {"xz level 0", archive_write_set_compression_xz, "compression-level=0", "xz",
     ARCHIVE_COMPRESSION_XZ, "xz", "xz -dc", "xz -t"},
    {"xz level 9", archive_write_set_compression_xz, "xz:compression-level=9", "xz",
     ARCHIVE_COMPRESSION_XZ, "xz", "xz -dc", "xz -t"},
    {"lzma default", archive_write_set_compression_lzma, nullptr, "lzma",
     ARCHIVE_COMPRESSION_LZMA, "xz", "xz --format=lzma -dc", "xz --format=lzma -t"},
    {"lzma level 1", archive_write_set_compression_lzma, "lzma:compression-level=1", "lzma",
     ARCHIVE_COMPRESSION_LZMA, "xz", "xz --format=lzma -dc", "xz --format=lzma -t"},
};

TEST(CompressionWrite, RoundTripsThroughPeersAndOwnReader) {
  // Large enough to need many blocks: gzip level 0 stores the data and adds framing, so its output
  // exceeds 250000 bytes and fills more than 24 blocks of 10240.
  const std::string data = sample_data(250000);
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(c.what);
    const Written w = compress({.select = c.select, .options = c.options}, data);
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    EXPECT_EQ(w.compression_name, c.name);
    EXPECT_EQ(w.compression, c.code);
    // Equal to the input because the raw format was not asked to pad. With padding, the compressor
    // would be given zeros after the data.
    EXPECT_EQ(w.position_uncompressed, static_cast<int64_t>(data.size()));
    // This holds only because compress() reads the position after the close, when the last partial
    // block has gone out.
    EXPECT_EQ(w.position_compressed, static_cast<int64_t>(w.bytes.size()));

    std::string read_name;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 250000 bytes.
    EXPECT_TRUE(own_decompress(w.bytes, &read_name) == data);
    EXPECT_EQ(read_name, c.name);

    if (!have_program(c.program)) continue;  // our own reader checked it above
    int status = -1;
    const std::string peer = peer_decompress(c.decompress, w.bytes, &status);
    EXPECT_EQ(status, 0) << c.decompress;
    EXPECT_TRUE(peer == data);
    EXPECT_EQ(peer_test(c.test, w.bytes), 0) << c.test;
  }
}

// Whole blocks go to the client; only the last one follows the last-block
// rule, and the client sees one call per block.
TEST(CompressionWrite, ClientReceivesWholeBlocks) {
  // The data must still fill more than one block of 4096 bytes after compression, which the check
  // on the number of offers confirms.
  const std::string data = sample_data(300000);
  struct Case {
    int (*select)(struct archive *);
    int bytes_in_last_block;
  };
  // The second value is the last-block rule. If 700 bytes remain, 1 lets them go out as they are,
  // 512 asks for a multiple such as 1024, and -1 asks for the full 4096.
  const Case cases[] = {
      {archive_write_set_compression_gzip, 1},    {archive_write_set_compression_gzip, -1},
      {archive_write_set_compression_gzip, 512},  {archive_write_set_compression_bzip2, 1},
      {archive_write_set_compression_bzip2, -1},  {archive_write_set_compression_xz, 512},
      {archive_write_set_compression_lzma, -1},
  };
  for (const Case &c : cases) {
    const Written w = compress(
        {.select = c.select, .bytes_per_block = 4096, .bytes_in_last_block = c.bytes_in_last_block},
        data);
    // Set only after compress() has run, because the label uses the name found there.
    SCOPED_TRACE(w.compression_name + " last block " + std::to_string(c.bytes_in_last_block));
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    // With fewer than two offers, the loop below would check nothing.
    ASSERT_GE(w.offers.size(), 2U);
    // Comparing i + 1 leaves out the last offer and also avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < w.offers.size(); ++i) EXPECT_EQ(w.offers[i], 4096U) << i;
    const size_t last = w.offers.back();
    EXPECT_GE(last, 1U);
    EXPECT_LE(last, 4096U);
    if (c.bytes_in_last_block == -1) {
      EXPECT_EQ(last, 4096U);
    }
    if (c.bytes_in_last_block == 512) {
      // Zero would pass this too, but the lower bound above has already excluded an empty offer.
      EXPECT_EQ(last % 512, 0U);
    }
    std::string name;
    EXPECT_TRUE(own_decompress(w.bytes, &name) == data);  // the zero padding is ignored
  }
}

// A client that takes half of every offer loses nothing.
TEST(CompressionWrite, ShortClientWritesLoseNothing) {
  const std::string data = sample_data(120000);
  for (auto select : {archive_write_set_compression_gzip, archive_write_set_compression_bzip2,
                      archive_write_set_compression_xz}) {
    // The default block is 10240 bytes, so a full offer is taken as 5120, and the remaining 5120
    // must be offered again before new output replaces them.
    const Written w = compress({.select = select, .accept_at_most = 5120}, data);
    SCOPED_TRACE(w.compression_name);
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    // The position must count accepted bytes. Adding up the offers would count the repeated part
    // twice.
    EXPECT_EQ(w.position_compressed, static_cast<int64_t>(w.bytes.size()));
    std::string name;
    EXPECT_TRUE(own_decompress(w.bytes, &name) == data);
  }
}

// ---- gzip framing ----------------------------------------------------------

uint32_t le32(std::string_view s, size_t at) {
  // Builds the value from the highest byte down: the bytes 01 02 00 00 give 0, 0, 2 and then 2 *
  // 256 + 1 = 513. The caller must make sure that four bytes exist at `at`, as the view does not
  // check.
  uint32_t v = 0;
  // The cast matters for bytes from 0x80 up: where char is signed, they would be sign-extended and
  // set all the higher bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(CompressionWrite, GzipHeaderAndTrailer) {
  const std::string data = sample_data(30000);
  const Written w = compress({.select = archive_write_set_compression_gzip}, data);
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  // A header of 10 bytes and a trailer of 8. Checking this first also keeps the offsets counted
  // from the end from wrapping below zero.
  ASSERT_GE(w.bytes.size(), 18U);
  // The gzip signature, method 8 for deflate, and no flags, so no file name or other optional
  // field follows the fixed header. The s suffix keeps the NUL byte in the expected string.
  EXPECT_EQ(w.bytes.substr(0, 4), "\x1f\x8b\x08\x00"s);
  // The modification time is always 0: the same data gives the same bytes.
  EXPECT_EQ(le32(w.bytes, 4), 0U);
  // No extra flags, and 3 for Unix as the operating system.
  EXPECT_EQ(w.bytes.substr(8, 2), "\x00\x03"s);
  // The trailer's checksum covers the uncompressed data, so it can be computed from the input
  // alone.
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
  EXPECT_EQ(le32(w.bytes, w.bytes.size() - 8), crc);
  // The field holds the length modulo 2^32, which for 30000 bytes is the length itself.
  EXPECT_EQ(le32(w.bytes, w.bytes.size() - 4), data.size());
}

// The trailer may not fit behind the deflate data: it then starts a new block.
TEST(CompressionWrite, GzipTrailerAcrossABlockBoundary) {
  const std::string data = sample_data(5000);
  bool saw_split = false;
  // 10 is the smallest block size gzip accepts. Trying 31 sizes in a row moves the end of the
  // deflate data to different places within a block.
  for (int block = 10; block <= 40; ++block) {
    const Written w = compress(
        {.select = archive_write_set_compression_gzip, .bytes_per_block = block}, data, 777);
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    ASSERT_GE(w.offers.size(), 2U);
    // A last offer under 8 bytes cannot hold the whole trailer. For example, 1003 bytes in blocks
    // of 20 end with an offer of 3, so 5 trailer bytes went out in the block before. This works
    // because the last block is not padded here.
    if (w.offers.back() < 8) saw_split = true;
    std::string name;
    ASSERT_TRUE(own_decompress(w.bytes, &name) == data) << "block size " << block;
  }
  // Without this, the sweep could pass without having met the case it is for.
  EXPECT_TRUE(saw_split);
}

// ---- Padding of the uncompressed stream ------------------------------------

TEST(CompressionWrite, PadUncompressedToWholeBlocks) {
  const std::string data = sample_data(3000);
  for (auto select : {archive_write_set_compression_gzip, archive_write_set_compression_bzip2,
                      archive_write_set_compression_xz, archive_write_set_compression_lzma}) {
    // The format decides about padding through its pad_uncompressed flag, so every compressor has
    // to obey both values.
    for (bool pad : {true, false}) {
      const Written w = compress({.select = select, .pad_uncompressed = pad}, data);
      SCOPED_TRACE(w.compression_name + (pad ? " padded" : " not padded"));
      ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
      std::string name;
      const std::string out = own_decompress(w.bytes, &name);
      if (pad) {
        // The 3000 data bytes are followed by 7240 zeros, which fill one block of the default
        // size.
        ASSERT_EQ(out.size(), 10240U);
        EXPECT_TRUE(out.substr(0, data.size()) == data);
        EXPECT_EQ(out.substr(data.size()), std::string(10240 - data.size(), '\0'));
      } else {
        EXPECT_TRUE(out == data);
      }
      // The compressed stream itself is not padded on a regular file.
      EXPECT_LT(w.bytes.size(), 10240U);
      if (select == archive_write_set_compression_gzip && pad) {
        EXPECT_EQ(le32(w.bytes, w.bytes.size() - 4), 10240U);  // length after padding
      }
    }
  }
}

TEST(CompressionWrite, AlreadyWholeBlocksGetNoPadding) {
  // Exactly two blocks of 10240. The remainder is 0, and that must add nothing instead of a third
  // block of zeros.
  const std::string data = sample_data(20480);
  const Written w =
      compress({.select = archive_write_set_compression_gzip, .pad_uncompressed = true}, data);
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  std::string name;
  EXPECT_EQ(own_decompress(w.bytes, &name).size(), 20480U);
}

// ---- Options ---------------------------------------------------------------

struct OptionCase {
  int (*select)(struct archive *);
  const char *options;
  // ARCHIVE_WARN stands for an option that was refused; the handle stays usable and is finished
  // normally.
  int want;
  const char *message;  // for ARCHIVE_WARN
};

// An option without a value is parsed as "1", which is a valid level. A leading exclamation mark
// gives an empty value, which is not. Besides these, the rows try levels outside 0 to 9, a value
// that is no digit, and an unknown key.
const OptionCase kOptionCases[] = {
    {archive_write_set_compression_gzip, "compression-level=9", ARCHIVE_OK, nullptr},
    {archive_write_set_compression_gzip, "compression-level", ARCHIVE_OK, nullptr},  // "1"
    {archive_write_set_compression_gzip, "compression-level=10", ARCHIVE_WARN,
     "Unsupported option ``compression-level''"},
    {archive_write_set_compression_gzip, "compression-level=x", ARCHIVE_WARN,
     "Unsupported option ``compression-level''"},
    {archive_write_set_compression_gzip, "!compression-level", ARCHIVE_WARN,
     "Unsupported option ``compression-level''"},
    {archive_write_set_compression_gzip, "window=15", ARCHIVE_WARN,
     "Unsupported option ``window''"},
    {archive_write_set_compression_bzip2, "compression-level=0", ARCHIVE_OK, nullptr},
    {archive_write_set_compression_bzip2, "compression-level=-1", ARCHIVE_WARN,
     "Unsupported option ``compression-level''"},
    {archive_write_set_compression_xz, "compression-level=9", ARCHIVE_OK, nullptr},
    {archive_write_set_compression_xz, "compression-level=99", ARCHIVE_WARN,
     "Unsupported option ``compression-level''"},
    {archive_write_set_compression_lzma, "lzma:compression-level=3", ARCHIVE_OK, nullptr},
};

TEST(CompressionWrite, CompressionLevelOption) {
  for (const OptionCase &c : kOptionCases) {
    SCOPED_TRACE(c.options);
    struct archive *a = archive_write_new();
    ASSERT_EQ(c.select(a), ARCHIVE_OK);
    // Options are judged as soon as they are set, so the handle needs no format and is never
    // opened.
    EXPECT_EQ(archive_write_set_compressor_options(a, c.options), c.want);
    if (c.message != nullptr) {
      EXPECT_STREQ(archive_error_string(a), c.message);
    }
    archive_write_finish(a);
  }
}

// What the level does is visible in the output.
TEST(CompressionWrite, CompressionLevelTakesEffect) {
  const std::string data = sample_data(100000);
  auto with = [&](int (*select)(struct archive *), const char *options) {
    const Written w = compress({.select = select, .options = options}, data);
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used where a
    // string must be returned.
    EXPECT_EQ(w.status, ARCHIVE_OK) << w.error;
    return w.bytes;
  };
  // gzip level 0 stores: the output is larger than the input.
  EXPECT_GT(with(archive_write_set_compression_gzip, "compression-level=0").size(), data.size());
  EXPECT_LT(with(archive_write_set_compression_gzip, "compression-level=9").size(), data.size());
  // bzip2 has no level 0: it becomes 1, which the stream header names.
  EXPECT_EQ(with(archive_write_set_compression_bzip2, "compression-level=0").substr(0, 4), "BZh1");
  // The digit after "BZh" is the level used, so the default level is 9.
  EXPECT_EQ(with(archive_write_set_compression_bzip2, nullptr).substr(0, 4), "BZh9");
  // lzma's header holds the preset's dictionary size: level 9 is held at 6 (8 MiB).
  EXPECT_EQ(le32(with(archive_write_set_compression_lzma, "compression-level=9"), 1), 8U << 20);
  // Offset 1 skips the properties byte in front of the little-endian dictionary size. Level 1
  // gives 1 << 20, which is 1 MiB.
  EXPECT_EQ(le32(with(archive_write_set_compression_lzma, "compression-level=1"), 1), 1U << 20);
  // The xz container: same data at level 9 and 6 is the same stream.
  EXPECT_EQ(with(archive_write_set_compression_xz, "compression-level=9"),
            with(archive_write_set_compression_xz, nullptr));
}

// ---- With a real format writer ---------------------------------------------

struct TarCase {
  int (*select)(struct archive *);
  const char *program;
  const char *decompress;  // peer command: stdin to stdout
};

const TarCase kTarCases[] = {
    {archive_write_set_compression_gzip, "gzip", "gzip -dc"},
    {archive_write_set_compression_bzip2, "bzip2", "bzip2 -dc"},
    {archive_write_set_compression_xz, "xz", "xz -dc"},
    {archive_write_set_compression_lzma, "xz", "xz --format=lzma -dc"},
};

// A ustar archive of one small file, written to a regular file: the archive
// decompresses to exactly one 10240-byte block (the uncompressed stream is
// padded), while the compressed file itself ends with the compressed data.
// GNU tar reads the member back.
TEST(CompressionWrite, UstarArchiveToRegularFile) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
  const std::string content = "hello from the compressor\n";
  for (const TarCase &c : kTarCases) {
    // GTEST_SKIP returns from the whole test, so the rows after a missing program are not tried.
    if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
    TempDir dir;
    const std::string archive_path = dir.file("a.tar.x");
    struct archive *a = archive_write_new();
    ASSERT_EQ(c.select(a), ARCHIVE_OK);
    SCOPED_TRACE(archive_compression_name(a));
    ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
    // No last-block size is set here, unlike in compress(). The open call itself must notice that
    // the target is a regular file.
    ASSERT_EQ(archive_write_open_filename(a, archive_path.c_str()), ARCHIVE_OK)
        << archive_error_string(a);
    struct archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, "greeting.txt");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The ustar header records the size, so it has to be set before the header is written and must
    // match the data that follows.
    archive_entry_set_size(entry, static_cast<int64_t>(content.size()));
    archive_entry_set_mtime(entry, 1700000000, 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_data(a, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // The file is complete only after the close, which writes the end of the archive, the padding
    // and the last compressed bytes.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_finish(a);

    const std::string stream = read_file(archive_path);
    EXPECT_LT(stream.size(), 10240U);  // not padded on a regular file
    int status = -1;
    const std::string tar = peer_decompress(c.decompress, stream, &status);
    EXPECT_EQ(status, 0);
    // The content is 26 bytes: a 512-byte header, one 512-byte data block and 1024 bytes of end
    // marker make 2048, and zeros fill the rest.
    EXPECT_EQ(tar.size(), 10240U);

    write_file(dir.file("a.tar"), tar);
    // The directory change happens in the shell that std::system starts, so the test process stays
    // where it is.
    const std::string extract = "cd '" + dir.file("") + "' && tar -xf a.tar greeting.txt";
    ASSERT_EQ(std::system(extract.c_str()), 0);
    EXPECT_EQ(read_file(dir.file("greeting.txt")), content);
  }
}

// ---- Failures --------------------------------------------------------------

TEST(CompressionWrite, GzipNeedsTenByteBlocks) {
  Sink sink;
  struct archive *a = archive_write_new();
  archive_write_set_compression_gzip(a);
  select_raw_format(a, false);
  // Half of the 10 bytes that the gzip header alone takes up.
  archive_write_set_bytes_per_block(a, 5);
  EXPECT_EQ(archive_write_open(a, &sink, sink_open, sink_write, nullptr), ARCHIVE_FATAL);
  EXPECT_TRUE(sink.opened);  // the destination was opened first
  EXPECT_STREQ(archive_error_string(a), "GZip compressor requires a minimum 10 byte block size");
  EXPECT_EQ(archive_errno(a), EINVAL);
  archive_write_finish(a);
  // Checked after the finish, so that neither the failed open nor the cleanup has sent anything to
  // the client.
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(CompressionWrite, ZeroBlockSizeIsRefused) {
  for (auto select : {archive_write_set_compression_bzip2, archive_write_set_compression_xz,
                      archive_write_set_compression_gzip}) {
    Sink sink;
    struct archive *a = archive_write_new();
    select(a);
    select_raw_format(a, false);
    archive_write_set_bytes_per_block(a, 0);
    EXPECT_EQ(archive_write_open(a, &sink, sink_open, sink_write, nullptr), ARCHIVE_FATAL);
    // Only the common words are looked for, because the compressors word the message differently.
    EXPECT_NE(std::string(archive_error_string(a)).find("block size"), std::string::npos);
    archive_write_finish(a);
  }
}

TEST(CompressionWrite, ClientWriteFailureIsFatal) {
  const std::string data = sample_data(200000);
  for (auto select : {archive_write_set_compression_gzip, archive_write_set_compression_bzip2,
                      archive_write_set_compression_xz}) {
    Sink sink;
    sink.fail = true;
    struct archive *a = archive_write_new();
    select(a);
    select_raw_format(a, false);
    // The sink already refuses writes, yet the open must succeed, since no output reaches the
    // client at that point.
    ASSERT_EQ(archive_write_open(a, &sink, nullptr, sink_write, nullptr), ARCHIVE_OK);
    struct archive_entry *entry = archive_entry_new();
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    // Either a data write or the close meets the refusing client.
    const ssize_t got = archive_write_data(a, data.data(), data.size());
    // Called even when the data write has failed, because compressed output may stay in the buffer
    // until the close.
    const int closed = archive_write_close(a);
    EXPECT_TRUE(got == ARCHIVE_FATAL || closed == ARCHIVE_FATAL);
    // The client's own message must still be there after the close, not replaced by a more general
    // one.
    EXPECT_STREQ(archive_error_string(a), "sink refuses");
    archive_write_finish(a);
  }
}

TEST(CompressionWrite, NoClientWriter) {
  const struct {
    int (*select)(struct archive *);
    // The texts on closing differ between compressors: bzip2 has a line break where the others
    // have two spaces.
    const char *close_message;
  } cases[] = {
      {archive_write_set_compression_gzip,
       "No write callback is registered?  This is probably an internal programming error."},
      {archive_write_set_compression_bzip2,
       "No write callback is registered?\nThis is probably an internal programming error."},
      {archive_write_set_compression_xz,
       "No write callback is registered?  This is probably an internal programming error."},
  };
  for (const auto &c : cases) {
    struct archive *a = archive_write_new();
    c.select(a);
    select_raw_format(a, false);
    ASSERT_EQ(archive_write_open(a, nullptr, nullptr, nullptr, nullptr), ARCHIVE_OK);
    struct archive_write *w = as_write(a);
    // Calls the compressor directly, past the header and data functions, so that its own check for
    // a missing writer is the one that answers.
    EXPECT_EQ(w->compressor.write(w, "abc", 3), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a),
                 "No write callback is registered?  This is probably an internal programming "
                 "error.");
    EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_PROGRAMMER);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), c.close_message);
    archive_write_finish(a);
  }
}

// Selecting one compressor after another, and never opening, releases every
// configuration (the leak checker of the sanitizer build watches this).
TEST(CompressionWrite, ReselectionAndUnopenedHandle) {
  struct archive *a = archive_write_new();
  EXPECT_EQ(archive_write_set_compression_gzip(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_bzip2(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_xz(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_lzma(a), ARCHIVE_OK);
  // The last selection wins, in name as well as in code.
  EXPECT_STREQ(archive_compression_name(a), "lzma");
  EXPECT_EQ(archive_compression(a), ARCHIVE_COMPRESSION_LZMA);
  // Gives the lzma configuration a level of its own before the next selection discards it.
  EXPECT_EQ(archive_write_set_compressor_options(a, "compression-level=2"), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_none(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compression_gzip(a), ARCHIVE_OK);
  // No open took place, so the finish has only the gzip configuration to release.
  EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);
}

}  // namespace
