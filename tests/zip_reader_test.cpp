// The zip reader: stored, deflated and descriptor-terminated members, extra
// fields, end-of-member checks, damaged input, executable stubs, skipping,
// and archives written by zip and by Python's zipfile read back whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "compression_test_support.h"
#include "read_test_support.h"
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

// ---- Building members by hand. ----

std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// Low half first, so 0x12345678 comes out as the bytes 78 56 34 12, the little-endian order that
// zip records use.
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// Runs zlib's CRC-32 over the uncompressed bytes, which is what a zip header or descriptor carries
// whatever the method.
uint32_t crc_of(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

using compression_test::raw_deflate;

// Describes one member for local() to turn into bytes. Each setter returns a changed copy and
// leaves its object alone, so calls can be chained and a shared base member stays as it was.
// Setters whose name would clash with a field end in an underscore.
struct Member {
  std::string name;
  std::string data;  // uncompressed
  // Zip method number, 0 for stored and 8 for deflated. Only 8 makes payload_of() compress; with
  // any other number the data goes out as it is unless a payload is given.
  int method = 0;
  bool descriptor = false;  // sizes and CRC after the data; zeros in the header
  // Widens the sizes in the descriptor only. Without `descriptor` it changes nothing, because
  // local() looks at it just there.
  bool zip64 = false;
  std::string extra;
  // Ten times the zip version, so 20 reads as 2.0. Only its low byte is written.
  int version = 20;
  // The date packs the day in bits 0-4, the month in bits 5-8 and the years since 1980 above them.
  // Zero would give month 0 and day 0, hence the two ones.
  uint32_t dos_time = 0, dos_date = (1 << 5) | 1;  // 1980-01-01 00:00
  // Overrides of what goes on the wire, for lies and damage.
  std::string payload_override;
  // A separate flag, so that an empty string can also serve as an explicit payload.
  bool payload_set = false;
  // A negative value means "work it out from the member"; anything else is cut to 32 bits and
  // written as it is. The 64-bit type keeps 0xffffffff distinct from -1.
  int64_t crc = -1, csize = -1, usize = -1;  // in the header or the descriptor

  explicit Member(std::string n, std::string d = "") : name(std::move(n)), data(std::move(d)) {}
  Member method_(int m) const {
    Member c = *this;
    c.method = m;
    return c;
  }
  Member desc() const {
    Member c = *this;
    c.descriptor = true;
    return c;
  }
  // A Zip64 block in the local header, and 8-byte sizes in the descriptor.
  Member desc64() const {
    // Appends to `extra`, while extra_() replaces it, so an extra_() called after this one would
    // drop the Zip64 block again.
    Member c = *this;
    c.descriptor = c.zip64 = true;
    // Block id 1 and length 16, both little-endian, then two 8-byte sizes left at zero because the
    // descriptor brings the real ones. The literal holds NUL bytes and needs the `s` suffix to
    // keep its full length.
    c.extra += "\1\0\x10\0"s + std::string(16, '\0');
    return c;
  }
  Member extra_(std::string e) const {
    Member c = *this;
    c.extra = std::move(e);
    return c;
  }
  Member version_(int v) const {
    Member c = *this;
    c.version = v;
    return c;
  }
  // Replaces only the bytes after the header. The CRC and the uncompressed size still come from
  // `data`, and the compressed size follows the new payload, so a damaged payload stays correctly
  // framed.
  Member payload(std::string p) const {
    Member c = *this;
    c.payload_override = std::move(p);
    c.payload_set = true;
    return c;
  }
  // The value lands in the descriptor when there is one and in the header otherwise, since local()
  // writes zeros in the header of a descriptor member.
  Member crc_(int64_t v) const {
    Member c = *this;
    c.crc = v;
    return c;
  }
  Member csize_(int64_t v) const {
    Member c = *this;
    c.csize = v;
    return c;
  }
  Member usize_(int64_t v) const {
    Member c = *this;
    c.usize = v;
    return c;
  }
};

// An override wins over the method, which lets a test put corrupt or cut deflate data, or bytes
// for a method that cannot be produced here, behind an otherwise normal header.
std::string payload_of(const Member &m) {
  if (m.payload_set) return m.payload_override;
  return m.method == 8 ? raw_deflate(m.data) : m.data;
}

// Builds a local header of 30 fixed bytes, then name, extra field, payload and, if asked for, a
// descriptor. Tests that cut the result with substr() count on those 30 bytes: for a one-letter
// name and no extra field the payload starts at offset 31.
std::string local(const Member &m) {
  std::string payload = payload_of(m);
  // Taken from `data` even when the payload is overridden; that difference is what makes a
  // replaced payload fail the CRC check.
  uint32_t crc = m.crc >= 0 ? static_cast<uint32_t>(m.crc) : crc_of(m.data);
  uint32_t csize =
      m.csize >= 0 ? static_cast<uint32_t>(m.csize) : static_cast<uint32_t>(payload.size());
  uint32_t usize =
      m.usize >= 0 ? static_cast<uint32_t>(m.usize) : static_cast<uint32_t>(m.data.size());
  std::string h = "PK\3\4"s;
  h += static_cast<char>(m.version);
  h += '\3';
  // Bit 3 of the flags, value 8, tells the reader that CRC and sizes follow the data.
  h += le16(m.descriptor ? 8 : 0) + le16(static_cast<uint32_t>(m.method)) + le16(m.dos_time) +
       le16(m.dos_date);
  // The overrides are not lost here: for a descriptor member the same three values are written
  // after the payload instead.
  if (m.descriptor)
    h += le32(0) + le32(0) + le32(0);
  else
    h += le32(crc) + le32(csize) + le32(usize);
  h += le16(static_cast<uint32_t>(m.name.size())) + le16(static_cast<uint32_t>(m.extra.size()));
  h += m.name + m.extra + payload;
  // Zip64 sizes take 8 bytes, written as the 32-bit value and a zero upper half. The record is
  // then 24 bytes long, against 16 for the plain one.
  if (m.descriptor && m.zip64)
    h += "PK\7\x08"s + le32(crc) + le32(csize) + le32(0) + le32(usize) + le32(0);
  else if (m.descriptor)
    h += "PK\7\x08"s + le32(crc) + le32(csize) + le32(usize);
  return h;
}

// The 22-byte end-of-central-directory record with its counts, offsets and comment length all
// zero. Meeting its signature where a member header could start is what lets the reader finish
// with ARCHIVE_EOF.
const std::string kEnd = "PK\5\6"s + std::string(18, '\0');

// Writes no central directory, so the result suits a reader that walks the local headers from
// front to back.
std::string zip_of(const std::vector<Member> &members) {
  std::string out;
  for (const Member &m : members) out += local(m);
  return out + kEnd;
}

// ---- Reading back. ----

struct Got {
  std::string name;
  mode_t mode = 0;
  // False for members whose sizes come in a descriptor, as they are not known yet when the header
  // is read.
  bool size_set = false;
  int64_t size = 0;
  time_t mtime = 0, atime = 0, ctime = 0;
  int64_t uid = 0, gid = 0;
  std::string data;
  // ARCHIVE_OK or ARCHIVE_WARN; a header call with another result adds no entry and ends the walk.
  int header_status = 0;
  int data_status = 0;  // the call that ended the data: EOF, or the failure
  std::string data_message;
  std::string format_name;
};

struct ReadRun {
  std::vector<Got> entries;
  int end_status = 0;  // of the header call that ended the walk
  // Stays empty when a data call was the fatal one. The message is then in the last entry's
  // `data_message`.
  std::string end_message;
  int skips = 0;
};

// Reads every entry (with its data unless `read_data` is false) from
// `bytes` served in blocks of `block` bytes.
ReadRun read_zip(const std::string &bytes, size_t block = 7, bool read_data = true,
                 bool all_formats = false) {
  ReadRun run;
  // The archive holds a pointer to this object and calls back into it, so it has to outlive
  // archive_read_finish() below.
  readtest::ChunkClient client;
  client.bytes = bytes;
  // A block smaller than the 30-byte header, such as the default 7, forces the reader to gather
  // every header from several reads.
  client.block = block;
  struct archive *a = archive_read_new();
  if (all_formats)
    archive_read_support_format_all(a);
  else
    archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read,
                               readtest::ChunkClient::skip, nullptr),
            ARCHIVE_OK);
  for (;;) {
    struct archive_entry *e;
    int r = archive_read_next_header(a, &e);
    // A warning still delivers a usable entry, so only the other results, end of archive included,
    // stop the loop.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      run.end_status = r;
      run.end_message = archive_error_string(a);
      break;
    }
    // Everything is copied out at once, because the entry belongs to the archive and the next
    // header call reuses it.
    Got g;
    g.header_status = r;
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // one.
    g.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    g.mode = archive_entry_mode(e);
    g.size_set = archive_entry_size_is_set(e);
    g.size = archive_entry_size(e);
    g.mtime = archive_entry_mtime(e);
    g.atime = archive_entry_atime(e);
    g.ctime = archive_entry_ctime(e);
    g.uid = archive_entry_uid(e);
    g.gid = archive_entry_gid(e);
    g.format_name = archive_format_name(a) ? archive_format_name(a) : "";
    // Without this the body is left untouched, `data_status` stays 0, and the next header call has
    // to get past the data by itself.
    if (read_data) {
      for (;;) {
        const void *p;
        size_t n;
        int64_t offset;
        int d = archive_read_data_block(a, &p, &n, &offset);
        if (d == ARCHIVE_OK) {
          // Zip members have no holes, so each block must start exactly where the bytes gathered
          // so far end.
          EXPECT_EQ(offset, static_cast<int64_t>(g.data.size()));
          g.data.append(static_cast<const char *>(p), n);
          continue;
        }
        // Any result but ARCHIVE_OK ends this member. After a warning the outer loop still goes on
        // to the next header, which is how the tests see that the archive remains readable.
        g.data_status = d;
        if (d != ARCHIVE_EOF) g.data_message = archive_error_string(a);
        break;
      }
    }
    // The entry is recorded before the loop stops, so a test can still see the data and the
    // message of the member that failed.
    bool fatal = g.data_status == ARCHIVE_FATAL;
    run.entries.push_back(g);
    if (fatal) {
      run.end_status = ARCHIVE_FATAL;
      break;
    }
  }
  run.skips = client.skips;
  archive_read_finish(a);
  return run;
}

// A linear congruential generator with a fixed seed. Equal lengths give equal bytes, and a shorter
// result is a prefix of a longer one, so tests may call it again for the expected data. The output
// hardly compresses, which keeps deflated members large.
std::string bytes_pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char &c : s) {
    // Unsigned arithmetic, so the overflow wraps modulo 2^32 by definition.
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after very short periods.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// ---- Well-formed members. ----

TEST(ZipReader, ReadsEveryMemberKind) {
  const std::string text = "The quick brown fox PK\x07\x08 jumps\n"s;
  std::string big = bytes_pattern(100000);
  struct Case {
    const char *label;
    Member m;
    bool size_set;
    mode_t mode;
  } cases[] = {
      {"stored", Member("s.txt", text), true, AE_IFREG | 0644},
      {"deflated", Member("d.bin", big).method_(8), true, AE_IFREG | 0644},
      {"deflated with descriptor", Member("dd.bin", big).method_(8).desc(), false, AE_IFREG | 0644},
      // Nothing marks the end of stored data but the descriptor; the text
      // holds a descriptor signature whose sizes do not match, which must
      // not end the member.
      {"stored with descriptor", Member("sd.txt", text + big).desc(), false, AE_IFREG | 0644},
      {"deflated with Zip64 descriptor", Member("d64", big).method_(8).desc64(), false,
       AE_IFREG | 0644},
      {"stored with Zip64 descriptor", Member("s64", text + big).desc64(), false, AE_IFREG | 0644},
      {"stored empty with descriptor", Member("e").desc(), false, AE_IFREG | 0644},
      {"empty stored", Member("empty"), true, AE_IFREG | 0644},
      {"directory", Member("dir/"), true, AE_IFDIR | 0755},
      {"deflated directory", Member("ddir/").method_(8).desc(), false, AE_IFDIR | 0755},
  };
  // One byte at a time splits every field of every record, 7 falls across the field boundaries,
  // and 4096 brings the small members in whole.
  for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.label) + " block " + std::to_string(block));
      // A second member after it shows that the first ended exactly.
      ReadRun run = read_zip(zip_of({c.m, Member("after", "next")}), block);
      ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
      ASSERT_EQ(run.entries.size(), 2u);
      const Got &g = run.entries[0];
      EXPECT_EQ(g.header_status, ARCHIVE_OK);
      EXPECT_EQ(g.name, c.m.name);
      EXPECT_EQ(g.mode, c.mode);
      EXPECT_EQ(g.size_set, c.size_set);
      // The size is compared only where the header could carry it; for descriptor members the
      // length is checked through the data instead.
      if (c.size_set) {
        EXPECT_EQ(g.size, static_cast<int64_t>(c.m.data.size()));
      }
      EXPECT_EQ(g.data_status, ARCHIVE_EOF) << g.data_message;
      // Directories have no contents to compare. The deflated one still has a short deflate stream
      // and a descriptor, which the reader must step over to reach "after".
      if ((c.mode & AE_IFMT) == AE_IFREG) {
        EXPECT_TRUE(g.data == c.m.data);
      }
      EXPECT_EQ(run.entries[1].name, "after");
      EXPECT_EQ(run.entries[1].data, "next");
    }
  }
}

// The version is the stored number divided by ten, so 45 gives 4.5. One question mark in the
// expected text is escaped because two of them followed by a parenthesis would form a trigraph.
TEST(ZipReader, FormatNameNamesVersionAndMethod) {
  struct Case {
    int version, method;
    const char *want;
  } cases[] = {
      {20, 8, "ZIP 2.0 (deflation)"},
      {10, 0, "ZIP 1.0 (uncompressed)"},
      {20, 99, "ZIP 2.0 (?\?)"},
      {45, 6, "ZIP 4.5 (imploded)"},
  };
  for (const Case &c : cases) {
    Member m = Member("f", "abc").method_(c.method).version_(c.version);
    // For methods other than stored and deflated the payload is arbitrary; the run below never
    // asks for the data, so nothing tries to decode it.
    if (c.method != 0 && c.method != 8) {
      m.payload_override = "xyz";
      m.payload_set = true;
    }
    ReadRun run = read_zip(zip_of({m}), 7, false);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(run.entries[0].format_name, c.want);
  }
}

// The second round also checks that a lone 22-byte end record is enough for zip to be picked among
// all the formats.
TEST(ZipReader, EmptyArchiveHasNoEntries) {
  for (bool all : {false, true}) {
    ReadRun run = read_zip(kEnd, 7, true, all);
    EXPECT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    EXPECT_TRUE(run.entries.empty());
  }
}

TEST(ZipReader, ChosenAmongAllFormats) {
  ReadRun run = read_zip(zip_of({Member("a", "1")}), 512, true, true);
  ASSERT_EQ(run.entries.size(), 1u);
  EXPECT_EQ(run.entries[0].data, "1");
}

// MS-DOS times are local time at 2-second resolution.
TEST(ZipReader, DosTimeIsLocalTime) {
  Member m = Member("t", "x");
  // 44 is the number of years since 1980, shifted above the four month bits and five day bits.
  m.dos_date = (44u << 9) | (7u << 5) | 14u;  // 2024-07-14
  // Seconds are stored halved: 31 / 2 is 15, which reads back as 30, the value expected below.
  m.dos_time = (13u << 11) | (45u << 5) | (31u / 2);
  struct tm want {};
  // struct tm counts years from 1900 and months from 0, so 124 is 2024 and 6 is July.
  want.tm_year = 124;
  want.tm_mon = 6;
  want.tm_mday = 14;
  want.tm_hour = 13;
  want.tm_min = 45;
  want.tm_sec = 30;
  // Lets mktime() decide whether summer time applies on that date in the local zone, so the test
  // does not depend on the time zone it runs in.
  want.tm_isdst = -1;
  ReadRun run = read_zip(zip_of({m}));
  ASSERT_EQ(run.entries.size(), 1u);
  EXPECT_EQ(run.entries[0].mtime, mktime(&want));
}

TEST(ZipReader, ExtraFields) {
  // One extra-field block: a 2-byte id, the 2-byte length of its data, then the data. The
  // malformed cases spell the bytes out instead, since this would always write a true length.
  auto block = [](uint32_t id, const std::string &data) {
    return le16(id) + le16(static_cast<uint32_t>(data.size())) + data;
  };
  struct Case {
    const char *label;
    std::string extra;
    // An mtime of -1 marks a case whose extra field sets no time, so the DOS time must survive.
    // Timestamps are signed 32-bit values: 0xffffff00 means 256 seconds before 1970.
    time_t mtime, atime, ctime;
    int64_t uid, gid;
  } cases[] = {
      {"UT mtime", block(0x5455, "\1"s + le32(1600000000)), 1600000000, 0, 0, 0, 0},
      {"UT all three",
       block(0x5455, "\7"s + le32(1600000000) + le32(1600000001) + le32(1600000002)), 1600000000,
       1600000001, 1600000002, 0, 0},
      // Flags promise atime too, but only mtime's four bytes are there.
      {"UT short", block(0x5455, "\3"s + le32(1700000000)), 1700000000, 0, 0, 0, 0},
      {"UT negative", block(0x5455, "\1"s + le32(0xffffff00u)), -256, 0, 0, 0, 0},
      {"Ux", block(0x7855, le16(1001) + le16(2002)), -1, 0, 0, 1001, 2002},
      {"Ux uid only", block(0x7855, le16(7)), -1, 0, 0, 7, 0},
      {"unknown then UT", block(0x9999, "abc") + block(0x5455, "\1"s + le32(5)), 5, 0, 0, 0, 0},
      // A block that claims more bytes than the field holds ends the walk.
      {"overlong block", le16(0x5455) + le16(200) + "\1"s + le32(5), -1, 0, 0, 0, 0},
      {"overlong after good", block(0x7855, le16(3) + le16(4)) + le16(0x5455) + le16(60000), -1, 0,
       0, 3, 4},
      {"stray bytes", "\1\2\3"s, -1, 0, 0, 0, 0},
  };
  Member plain = Member("f", "data");
  // Reads the same member without an extra field to learn what its DOS time becomes here, which
  // spares the table any time zone arithmetic.
  ReadRun reference = read_zip(zip_of({plain}));
  ASSERT_EQ(reference.entries.size(), 1u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Member m = plain;
    m.extra = c.extra;
    // The second member shows that a malformed block does not upset the position in the stream:
    // the header's length for the whole field still counts.
    ReadRun run = read_zip(zip_of({m, Member("g", "2")}));
    ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    ASSERT_EQ(run.entries.size(), 2u);
    const Got &g = run.entries[0];
    EXPECT_EQ(g.mtime, c.mtime == -1 ? reference.entries[0].mtime : c.mtime);
    EXPECT_EQ(g.atime, c.atime);
    EXPECT_EQ(g.ctime, c.ctime);
    EXPECT_EQ(g.uid, c.uid);
    EXPECT_EQ(g.gid, c.gid);
    EXPECT_EQ(g.data, "data");
  }
}

TEST(ZipReader, Zip64ExtraGivesSizes) {
  Member m = Member("f", "hello");
  // All ones in the 32-bit fields say that the true sizes are in the Zip64 block.
  m.csize = m.usize = 0xffffffff;
  // The block holds the uncompressed size first, then the compressed one, 8 bytes each, hence the
  // length of 16. Both are 5 here because the member is stored.
  m.extra = le16(1) + le16(16) + le32(5) + le32(0) + le32(5) + le32(0);
  ReadRun run = read_zip(zip_of({m, Member("g", "2")}));
  ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].size, 5);
  EXPECT_EQ(run.entries[0].data, "hello");
}

// ---- Checks at the end of a member. ----

TEST(ZipReader, EndChecksWarnAndKeepTheArchiveUsable) {
  const std::string data = bytes_pattern(3000);
  std::string flipped = data;
  // Changes a single bit, so length and framing stay right and only the CRC can tell.
  flipped[1234] ^= 0x20;
  // The lying descriptors all belong to deflated members. A deflate stream marks its own end, so
  // the reader finds the descriptor whatever sizes it claims, and can then compare. In the Zip64
  // case the claimed size is 4294967296 + 3000, against 3000 bytes really there.
  struct Case {
    const char *label;
    Member m;
    std::string want_message;  // prefix
    std::string want_data;
  } cases[] = {
      {"stored CRC", Member("c", data).payload(flipped),
       "ZIP bad CRC: 0x" +
           [&] {
             // A 32-bit CRC prints as at most eight hex digits. `%lx` adds no leading zeros, so
             // the expected text has none either.
             char b[16];
             snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(crc_of(flipped)));
             return std::string(b);
           }() +
           " should be 0x" +
           [&] {
             // The CRC of the undamaged data is the one the header carries, hence the "should be"
             // side of the message.
             char b[16];
             snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(crc_of(data)));
             return std::string(b);
           }(),
       flipped},
      {"descriptor CRC lies", Member("c", data).method_(8).desc().crc_(0x1234), "ZIP bad CRC: 0x",
       data},
      {"descriptor compressed size lies", Member("c", data).method_(8).desc().csize_(7),
       "ZIP compressed data is wrong size", data},
      {"descriptor uncompressed size lies", Member("c", data).method_(8).desc().usize_(99),
       "ZIP uncompressed data is wrong size", data},
      {"header uncompressed size lies", Member("c", data).method_(8).usize_(10),
       "ZIP uncompressed data is wrong size", data},
      // The low 32 bits agree, but a Zip64 size is compared whole.
      {"Zip64 uncompressed size lies",
       Member("c", data).extra_(le16(1) + le16(16) + le32(3000) + le32(1) + le32(3000) + le32(0)),
       "ZIP uncompressed data is wrong size", data},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ReadRun run = read_zip(zip_of({c.m, Member("next", "ok")}));
    ASSERT_EQ(run.entries.size(), 2u) << run.end_message;
    const Got &g = run.entries[0];
    // A failed check is only a warning, because the member's end was found and the next header can
    // still be read.
    EXPECT_EQ(g.data_status, ARCHIVE_WARN);
    EXPECT_EQ(g.data_message.substr(0, c.want_message.size()), c.want_message) << g.data_message;
    // Every byte was still handed out before the warning.
    EXPECT_TRUE(g.data == c.want_data);
    EXPECT_EQ(run.entries[1].data, "ok");
    EXPECT_EQ(run.end_status, ARCHIVE_EOF);
  }
}

TEST(ZipReader, CrcMismatchReachesReadData) {
  Member m = Member("c", "abcdef").crc_(1);
  readtest::ChunkClient client;
  client.bytes = zip_of({m});
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read, nullptr, nullptr),
            ARCHIVE_OK);
  struct archive_entry *e;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  // Larger than the six bytes of data, so the one call runs on to the end of the member, where the
  // CRC is checked. It then returns the warning instead of a byte count.
  char buf[64];
  EXPECT_EQ(archive_read_data(a, buf, sizeof buf), ARCHIVE_WARN);
  EXPECT_NE(std::string(archive_error_string(a)).find("ZIP bad CRC"), std::string::npos);
  archive_read_finish(a);
}

// ---- Damaged input. ----

TEST(ZipReader, DamagedInputFailsWithAMessage) {
  // 36 bytes with no end record: 30 of fixed header, 2 of name and 4 of data. Cutting at 20
  // therefore lands in the fixed part, at 31 between the two letters of the name, and two bytes
  // short of the end inside the data.
  const std::string good = local(Member("ok", "fine"));
  const std::string text = bytes_pattern(5000);
  std::string deflated = raw_deflate(text);
  std::string corrupt = deflated;
  // The lowest three bits of the first byte hold the final-block flag and the two-bit block type.
  // Type 3 makes zlib return Z_DATA_ERROR, the -3 in the expected message.
  corrupt[0] = static_cast<char>(0xff);  // reserved block type
  // Claims almost 2 GiB of stored data where only four bytes follow.
  Member stored_big = Member("big", "tiny").csize_(0x7fffffff);
  std::string stored_big_bytes = local(stored_big);
  struct Case {
    const char *label;
    std::string bytes;
    size_t entries_before;  // entries whose header came out
    // In the unknown-record case the pair in brackets is the two bytes after "PK" as signed
    // numbers, so 0xfe shows as -2. The descriptor cut keeps 8 of the 16 descriptor bytes; the
    // case after it drops the descriptor altogether, which leaves stored data without an end.
    std::string want;       // message prefix
  } cases[] = {
      {"junk after a member", good + "XYZW"s + std::string(40, '\0'), 1, "Bad ZIP file"},
      {"unexpected descriptor", "PK\7\x08"s + std::string(40, '\0'), 0,
       "Bad ZIP file: Unexpected end-of-entry record"},
      {"unknown record", good + "PK\x09\xfe"s + std::string(40, '\0'), 1,
       "Damaged ZIP file or unsupported format variant (9,-2)"},
      {"split marker then junk", "PK00XXXX"s, 0, "Bad ZIP file"},
      {"header cut", good.substr(0, 20), 0, "Truncated ZIP file header"},
      {"name cut", good.substr(0, 31), 0, "Truncated ZIP file header"},
      {"extra cut", local(Member("e").extra_(std::string(100, 'x'))).substr(0, 60), 0,
       "Truncated ZIP file header"},
      {"no end record", good, 1, "Truncated ZIP file header"},
      {"stored data cut", good.substr(0, good.size() - 2), 1, "Truncated ZIP file data"},
      {"absurd stored size", stored_big_bytes + kEnd, 1, "Truncated ZIP file data"},
      {"deflate corrupt", local(Member("d", text).method_(8).payload(corrupt)) + kEnd, 1,
       "ZIP decompression failed (-3)"},
      {"deflate truncated", local(Member("d", text).method_(8).payload(deflated.substr(0, 100))), 1,
       "Truncated ZIP file body"},
      {"descriptor cut",
       local(Member("d", text).method_(8).desc()).substr(0, 30 + 1 + deflated.size() + 8), 1,
       "Truncated ZIP end-of-file record"},
      {"stored descriptor never found", local(Member("d", text).desc()).substr(0, 31 + text.size()),
       1, "Truncated ZIP file data"},
      {"unsupported method with descriptor",
       local(Member("i", "abc").method_(6).desc().payload("zzz")) + kEnd, 1,
       "Unsupported ZIP compression method (imploded)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // With 3 bytes per read even the 4-byte signatures arrive in pieces, while 10240 holds each of
    // these inputs whole. The outcome must not depend on which it is.
    for (size_t block : {size_t{3}, size_t{10240}}) {
      ReadRun run = read_zip(c.bytes, block);
      EXPECT_EQ(run.end_status, ARCHIVE_FATAL);
      ASSERT_EQ(run.entries.size(), c.entries_before) << run.end_message;
      // When a data call failed, read_zip() stopped there and the message is with the last entry;
      // otherwise it came from the header call.
      std::string message = run.entries.empty() || run.entries.back().data_message.empty()
                                ? run.end_message
                                : run.entries.back().data_message;
      EXPECT_EQ(message.substr(0, c.want.size()), c.want) << message;
    }
  }
}

TEST(ZipReader, UnsupportedMethodIsSkippedBySize) {
  // No descriptor here, so the header's compressed size of 5 tells the reader how far to skip.
  // That is why the result is a warning, while the same method with a descriptor is fatal in the
  // damaged-input table.
  Member imploded = Member("old", "abcdef").method_(6).payload("\1\2\3\4\5");
  ReadRun run = read_zip(zip_of({imploded, Member("new", "fresh")}));
  ASSERT_EQ(run.entries.size(), 2u) << run.end_message;
  EXPECT_EQ(run.entries[0].data_status, ARCHIVE_WARN);
  EXPECT_EQ(run.entries[0].data_message, "Unsupported ZIP compression method (imploded)");
  EXPECT_EQ(run.entries[0].data, "");
  EXPECT_EQ(run.entries[1].data, "fresh");
  EXPECT_EQ(run.end_status, ARCHIVE_EOF);
}

// Absurd sizes in the Zip64 block: negative sizes read as empty members; a
// huge one fails when the data runs out, without a huge allocation.
TEST(ZipReader, AbsurdZip64Sizes) {
  struct Case {
    // Read as signed 64-bit numbers, these are the smallest and the largest possible value.
    uint64_t compressed;
    std::string want;
  } cases[] = {{0x8000000000000000ULL, "Bad ZIP file"}, {0x7fffffffffffffffULL, "Truncated"}};
  for (const Case &c : cases) {
    // Reading the data and skipping it get past the body in different ways, and both must cope
    // with the sizes.
    for (bool read_data : {true, false}) {
      Member m = Member("z", "abc");
      // The compressed size is the second of the two, split into its low and high halves. The
      // header's own 32-bit fields still say 3, so the expected failures also show that the block
      // takes precedence.
      m.extra = le16(1) + le16(16) + le32(3) + le32(0) + le32(static_cast<uint32_t>(c.compressed)) +
                le32(static_cast<uint32_t>(c.compressed >> 32));
      ReadRun run = read_zip(zip_of({m}), 64, read_data);
      ASSERT_GE(run.entries.size(), 1u);
      // Either way the walk ends with a message: the huge member runs out
      // of data, and after the negative one its data is no header.
      EXPECT_EQ(run.end_status, ARCHIVE_FATAL);
      const std::string &message = read_data && !run.entries.back().data_message.empty()
                                       ? run.entries.back().data_message
                                       : run.end_message;
      EXPECT_NE(message.find(c.want), std::string::npos) << message;
    }
  }
}

// ---- Executable stubs, bidding and skipping. ----

TEST(ZipReader, SelfExtractingStubIsSkipped) {
  // "MZ" is how DOS and Windows executables begin. The stub is 70002 bytes long, so the first
  // member header lies well beyond the first block at either block size used below.
  std::string stub = "MZ"s + bytes_pattern(70000);
  // Nothing in the stub may look like a member header.
  for (size_t i = 0; i + 1 < stub.size(); ++i)
    if (stub[i] == 'P' && stub[i + 1] == 'K') stub[i + 1] = 'k';
  // The first member is deflated on purpose: as the last part of this test shows, that is what the
  // search through a stub relies on.
  std::string archive =
      stub + zip_of({Member("x", bytes_pattern(900)).method_(8), Member("y", "yy")});
  for (size_t block : {size_t{1000}, size_t{10240}}) {
    ReadRun run = read_zip(archive, block, true, true);
    ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_TRUE(run.entries[0].data == bytes_pattern(900));
    EXPECT_EQ(run.entries[1].data, "yy");
  }
  // A stub with no deflated member within reach is not a zip archive.
  ReadRun refused = read_zip(
      "MZ"s + std::string(200000, 'x') + zip_of({Member("x", "1").method_(8)}), 10240, true, true);
  // Here the member comes after 200002 bytes, and with every format enabled none of the others may
  // claim the input either.
  EXPECT_TRUE(refused.entries.empty());
  EXPECT_EQ(refused.end_status, ARCHIVE_FATAL);
}

TEST(ZipReader, UnreadMembersAreSkipped) {
  std::string big = bytes_pattern(200000);
  // Covers both ways past a body: the first two members state their size in the header, while "dd"
  // and "sd" have to be followed to their descriptor. Reaching "last" shows that each ended in the
  // right place.
  std::string archive = zip_of({Member("stored", big), Member("deflated", big).method_(8),
                                Member("dd", big).method_(8).desc(), Member("sd", big).desc(),
                                Member("last", "end")});
  ReadRun run = read_zip(archive, 4096, false);
  ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
  ASSERT_EQ(run.entries.size(), 5u);
  EXPECT_EQ(run.entries[4].name, "last");
  EXPECT_GT(run.skips, 0);  // sized members go by the client's skip
}

// ---- Peers. ----

bool have(const char *tool) {
  // `command -v` exits with 0 only if the shell can find the tool. The name goes into the command
  // unquoted, so pass a plain program name.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives an empty string, not an error, so comparing with non-empty
// contents also proves that the file exists.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns on every format, so an archive from a real tool must also be recognised as zip before it
// can be read.
ReadRun read_file(const fs::path &p) { return read_zip(slurp(p), 10240, true, true); }

// Returns the first match, or null if there is none. The pointer goes into `run.entries`, so it is
// good only while `run` lives and its entries are not changed.
const Got *find(const ReadRun &run, const std::string &name) {
  for (const Got &g : run.entries)
    if (g.name == name) return &g;
  return nullptr;
}

TEST(ZipReaderInterop, ArchivesWrittenByZip) {
  if (!have("zip")) GTEST_SKIP() << "zip missing";
  writer_test::ScratchDir scratch("zip_reader_zip");
  const fs::path &dir = scratch.path();
  fs::create_directories(dir / "tree/sub");
  const std::string big = bytes_pattern(300000);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + "\n";
  { std::ofstream(dir / "tree/big.bin", std::ios::binary) << big; }
  { std::ofstream(dir / "tree/sub/text.txt") << text; }
  { std::ofstream(dir / "tree/empty"); }
  fs::create_symlink("sub/text.txt", dir / "tree/link");
  const time_t mtime = 1500000001;  // odd: the DOS time alone would lose a second
  // Runs after everything has been created, because adding an entry to a directory updates that
  // directory's time. The link is left out, and its time is not compared later.
  for (const char *p : {"tree/big.bin", "tree/sub/text.txt", "tree/empty", "tree/sub", "tree"}) {
    std::string touch = "touch -h -d @" + std::to_string(mtime) + " '" + (dir / p).string() + "'";
    ASSERT_EQ(std::system(touch.c_str()), 0);
  }
  struct Case {
    const char *label;
    // `-r` descends into the directory, `-y` stores the link itself instead of the file it points
    // to, and `-0` turns compression off.
    const char *flags;
  } cases[] = {{"deflated", "-r -y"}, {"stored", "-r -y -0"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    fs::path archive = dir / (std::string(c.label) + ".zip");
    // Changes into the scratch directory first so that the stored names start with "tree/".
    std::string cmd =
        "cd '" + dir.string() + "' && zip -q " + c.flags + " '" + archive.string() + "' tree";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ReadRun run = read_file(archive);
    ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    // Two directories, three files and the link.
    ASSERT_EQ(run.entries.size(), 6u);
    struct Want {
      const char *name;
      std::string data;
      mode_t type;
    } wants[] = {
        {"tree/", "", AE_IFDIR},
        {"tree/sub/", "", AE_IFDIR},
        {"tree/big.bin", big, AE_IFREG},
        {"tree/sub/text.txt", text, AE_IFREG},
        {"tree/empty", "", AE_IFREG},
        // The link's type lives only in the central directory; a stream
        // reader sees a file holding the target.
        {"tree/link", "sub/text.txt", AE_IFREG},
    };
    for (const Want &w : wants) {
      SCOPED_TRACE(w.name);
      // Looked up by name, since the order of the members depends on how zip walked the directory.
      const Got *g = find(run, w.name);
      ASSERT_NE(g, nullptr);
      // The permissions are the same fixed ones that the hand-built members get, whatever the
      // files on disk have.
      EXPECT_EQ(g->mode, w.type | (w.type == AE_IFDIR ? 0755 : 0644));
      EXPECT_EQ(g->data_status, ARCHIVE_EOF) << g->data_message;
      EXPECT_TRUE(g->data == w.data);
      if (g->size_set) {
        EXPECT_EQ(g->size, static_cast<int64_t>(w.data.size()));
      }
      // zip's extended timestamp carries the exact second.
      if (std::string(w.name) != "tree/link") {
        EXPECT_EQ(g->mtime, mtime);
      }
    }
  }
}

TEST(ZipReaderInterop, ZipThroughAPipeUsesADescriptor) {
  if (!have("zip")) GTEST_SKIP() << "zip missing";
  writer_test::ScratchDir scratch("zip_reader_pipe");
  fs::path archive = scratch.path() / "pipe.zip";
  for (const char *level : {"-1", "-9"}) {
    SCOPED_TRACE(level);
    // The first "-" makes zip read standard input, the second write to standard output. Sending
    // that through `cat` makes it a pipe, where zip cannot go back to fill in the header. The
    // shell reports the status of `cat`, so a failure of zip shows up in the checks on the
    // contents.
    std::string cmd =
        "seq 1 5000 | zip -q " + std::string(level) + " - - | cat > '" + archive.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string expected;
    for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
    ReadRun run = read_file(archive);
    ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    ASSERT_EQ(run.entries.size(), 1u);
    // zip names a member read from standard input "-".
    EXPECT_EQ(run.entries[0].name, "-");
    EXPECT_EQ(run.entries[0].data_status, ARCHIVE_EOF) << run.entries[0].data_message;
    EXPECT_TRUE(run.entries[0].data == expected);
  }
}

TEST(ZipReaderInterop, ArchivesWrittenByPythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "python3 missing";
  writer_test::ScratchDir scratch("zip_reader_py");
  fs::path out = scratch.path();
  // Members with a fixed DOS time (odd seconds are rounded down) and, for
  // the unseekable stream, data descriptors.
  const std::string script = R"PY(
import io, sys, zipfile
out = sys.argv[1]
class Pipe(io.RawIOBase):
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)
    def seekable(self): return False
payload = bytes((i * 7 + i // 251) & 0xff for i in range(70000))
for method, label in ((zipfile.ZIP_STORED, 'stored'), (zipfile.ZIP_DEFLATED, 'deflated')):
    for stream in (False, True):
        target = Pipe() if stream else open('%s/%s-%d.zip' % (out, label, stream), 'wb')
        with zipfile.ZipFile(target, 'w', method) as z:
            info = zipfile.ZipInfo('dir/payload.bin', (2021, 3, 4, 5, 6, 7))
            info.compress_type = method
            with z.open(info, 'w') as f: f.write(payload)
            info = zipfile.ZipInfo('note.txt', (1999, 12, 31, 23, 59, 58))
            info.compress_type = method
            z.writestr(info, b'PK\x07\x08 inside\n' * 3)
            z.writestr(zipfile.ZipInfo('dir/', (2001, 1, 1, 0, 0, 0)), b'')
        if stream:
            open('%s/%s-%d.zip' % (out, label, stream), 'wb').write(target.data)
        else:
            target.close()
)PY";
  fs::path py = out / "make.py";
  { std::ofstream(py) << script; }
  ASSERT_EQ(std::system(("python3 '" + py.string() + "' '" + out.string() + "'").c_str()), 0);
  std::string payload(70000, '\0');
  // Must match the formula in the script byte for byte. The i / 251 term shifts the pattern as it
  // goes, so a misplaced piece would not compare equal.
  for (int i = 0; i < 70000; ++i) payload[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  std::string note;
  // Puts a descriptor signature inside the data, which a reader scanning a stored member for its
  // end must not take for the real one.
  for (int i = 0; i < 3; ++i) note += "PK\x07\x08 inside\n"s;
  // Takes the calendar numbers as the script writes them, converts them to struct tm's offsets,
  // and leaves summer time to mktime().
  auto local_time = [](int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
  };
  // The digit is Python's `stream` flag printed as a number: 0 for a seekable file, 1 for the
  // unseekable pipe.
  for (const char *name : {"stored-0", "stored-1", "deflated-0", "deflated-1"}) {
    SCOPED_TRACE(name);
    ReadRun run = read_file(out / (std::string(name) + ".zip"));
    ASSERT_EQ(run.end_status, ARCHIVE_EOF) << run.end_message;
    ASSERT_EQ(run.entries.size(), 3u);
    // Members come back in the order the script wrote them, with the directory last.
    const Got &p = run.entries[0], &n = run.entries[1], &d = run.entries[2];
    EXPECT_EQ(p.name, "dir/payload.bin");
    EXPECT_EQ(p.data_status, ARCHIVE_EOF) << p.data_message;
    EXPECT_TRUE(p.data == payload);
    // The script asks for 7 seconds, which the DOS time stores as 3 and gives back as 6. The
    // note's 58 is even and survives unchanged.
    EXPECT_EQ(p.mtime, local_time(2021, 3, 4, 5, 6, 6));
    EXPECT_EQ(n.name, "note.txt");
    EXPECT_EQ(n.data, note);
    EXPECT_EQ(n.mtime, local_time(1999, 12, 31, 23, 59, 58));
    EXPECT_EQ(d.name, "dir/");
    EXPECT_EQ(d.mode, AE_IFDIR | 0755);
  }
}

// Names are only names to the reader; extraction through tessel keeps them
// inside the target directory.
TEST(ZipReaderInterop, TesselExtractsHostileNamesSafely) {
  const fs::path tessel = fs::path(CORVEX_BINARY_DIR) / "tar/tessel";
  ASSERT_TRUE(fs::exists(tessel)) << tessel;
  writer_test::ScratchDir scratch("zip_reader_evil");
  const fs::path &dir = scratch.path();
  // Extraction runs one level below the scratch directory, so a name that climbs out with ".."
  // would land where the checks below can see it.
  fs::create_directories(dir / "out");
  // Points into the scratch directory as well, so even an extraction to the absolute path would
  // stay within the test's own files.
  const std::string absolute = (dir / "absolute.txt").string();
  std::string archive =
      zip_of({Member("../escaped.txt", "up"), Member(absolute, "abs"),
              Member("inside/../../escaped2.txt", "up2"), Member("fine.txt", "ok")});
  { std::ofstream(dir / "evil.zip", std::ios::binary) << archive; }
  ReadRun run = read_zip(archive);
  ASSERT_EQ(run.entries.size(), 4u);
  // The reader hands the names over untouched; keeping files inside the target is left to the
  // program that extracts.
  EXPECT_EQ(run.entries[0].name, "../escaped.txt");
  EXPECT_EQ(run.entries[1].name, absolute);

  std::string cmd =
      "cd '" + (dir / "out").string() + "' && '" + tessel.string() + "' -xf ../evil.zip 2>&1";
  writer_test::CommandResult r = writer_test::run_command(cmd);
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(absolute));
  // Shows that the extraction really ran. Without it, the checks that files are absent would also
  // pass if nothing had been unpacked.
  EXPECT_EQ(slurp(dir / "out/fine.txt"), "ok");
  // Whatever tessel kept of the other names, it kept inside "out".
  for (const auto &p : fs::recursive_directory_iterator(dir))
    if (p.is_regular_file() && p.path().filename() != "evil.zip") {
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // path begins with the "out" directory.
      EXPECT_EQ(p.path().string().rfind((dir / "out").string(), 0), 0u) << p.path();
    }
}

TEST(ZipReaderInterop, TesselListsAndExtractsZipR) {
  if (!have("zip")) GTEST_SKIP() << "zip missing";
  const fs::path tessel = fs::path(CORVEX_BINARY_DIR) / "tar/tessel";
  ASSERT_TRUE(fs::exists(tessel)) << tessel;
  writer_test::ScratchDir scratch("zip_reader_tessel");
  const fs::path &dir = scratch.path();
  fs::create_directories(dir / "src/d/e");
  const std::string big = bytes_pattern(150000);
  { std::ofstream(dir / "src/d/big", std::ios::binary) << big; }
  { std::ofstream(dir / "src/d/e/small") << "small\n"; }
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && zip -qr a.zip src").c_str()), 0);
  writer_test::CommandResult list =
      writer_test::run_command("cd '" + dir.string() + "' && '" + tessel.string() + "' -tf a.zip");
  EXPECT_EQ(list.status, 0);
  // The listing follows the order of the members in the archive, so this text also fixes the order
  // in which zip stored them.
  EXPECT_EQ(list.output, "src/\nsrc/d/\nsrc/d/e/\nsrc/d/e/small\nsrc/d/big\n");
  fs::create_directories(dir / "x");
  writer_test::CommandResult x = writer_test::run_command("cd '" + dir.string() + "/x' && '" +
                                                          tessel.string() + "' -xf ../a.zip 2>&1");
  EXPECT_EQ(x.status, 0) << x.output;
  EXPECT_TRUE(slurp(dir / "x/src/d/big") == big);
  EXPECT_EQ(slurp(dir / "x/src/d/e/small"), "small\n");
  // Directories are checked by themselves, apart from the files that would need them.
  EXPECT_TRUE(fs::is_directory(dir / "x/src/d/e"));
  struct stat st;
  ASSERT_EQ(stat((dir / "src/d/big").c_str(), &st), 0);
  struct stat xt;
  ASSERT_EQ(stat((dir / "x/src/d/big").c_str(), &xt), 0);
  // Compares whole seconds, the resolution of the timestamp that zip stores in the extra field.
  EXPECT_EQ(xt.st_mtime, st.st_mtime);
}

}  // namespace
