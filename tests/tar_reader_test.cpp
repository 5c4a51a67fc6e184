// Tar reader: header blocks, GNU and Solaris extensions, pax records and
// sparse files. Hand-made archives pin the field rules and the damaged-input
// behaviour; archives written by GNU tar and Python's tarfile in a temporary
// directory must read back with the names, metadata and bytes of the tree
// they were made from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

using namespace std::literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Building archives by hand.

std::string octal(int64_t value, size_t width) {
  // Fills the digits from the right and leaves the last byte for a NUL, so octal(0644, 8) gives
  // "0000644\0". A value with more digits than fit loses its high digits silently, and zero or a
  // negative value leaves the field full of zeros.
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && value > 0; value /= 8) digits[i] = char('0' + value % 8);
  return digits + '\0';
}

// One 512-byte header; fields are written raw, the checksum last.
struct Header {
  // Stays 512 bytes as long as each put() ends inside the block, since replace() swaps equal
  // lengths. A write past the end would lengthen the string and shift whatever follows in the
  // archive.
  std::string b = std::string(512, '\0');
  // The defaults here are what tests compare against when no later header overrides them: mode
  // 0644, uid 1000, gid 100 and mtime 1234567890. The size is only a claim in the header; the
  // caller must append matching data, or leave it out on purpose.
  Header(std::string_view name, char type, int64_t size = 0) {
    put(0, name);
    put(100, octal(0644, 8));
    put(108, octal(1000, 8));
    put(116, octal(100, 8));
    put(124, octal(size, 12));
    put(136, octal(1234567890, 12));
    b[156] = type;
    ustar();
  }
  Header &put(size_t offset, std::string_view bytes) {
    b.replace(offset, bytes.size(), bytes);
    return *this;
  }
  // The literal is split because "\000" would be read as one octal escape. The sv suffix keeps the
  // embedded NUL, so the full eight bytes of magic and version are written; the GNU form below is
  // eight bytes as well.
  Header &ustar() { return put(257, "ustar\0" "00"sv); }
  Header &gnu() { return put(257, "ustar  \0"sv); }
  Header &v7() { return put(257, std::string(8, '\0')); }
  Header &link(std::string_view target) { return put(157, target); }
  Header &size_field(std::string_view raw) { return put(124, raw); }
  // Works on a copy, so a Header can still be edited after being emitted, and the sum covers the
  // latest field values. The checksum field counts as eight blanks while summing. It is then
  // stored as six octal digits, a NUL and a blank. With signed_sum, a byte from 0x80 up adds 256
  // less than in the unsigned sum.
  std::string block(bool signed_sum = false) const {
    std::string out = b;
    out.replace(148, 8, "        ");
    int64_t sum = 0;
    for (char c : out) sum += signed_sum ? int64_t(static_cast<signed char>(c)) : int64_t(static_cast<unsigned char>(c));
    out.replace(148, 8, octal(sum & 0777777, 7) + ' ');
    return out;
  }
};

std::string padded(std::string body) {
  // Rounds up to a whole number of 512-byte blocks: 5 bytes become 512, 512 stay 512, and an empty
  // body adds no block.
  body.resize((body.size() + 511) / 512 * 512, '\0');
  return body;
}

// Two zero blocks, the regular end of a tar archive.
std::string end_mark() { return std::string(1024, '\0'); }

std::string pax_record(std::string_view key, std::string_view value) {
  // The length in front counts its own digits, so it is found by trial from the smallest possible
  // value. For mtime=1234567890.123456789 the tail is 28 bytes; 29 fails because two digits plus
  // 28 make 30, and 30 then fits.
  std::string tail = " " + std::string(key) + "=" + std::string(value) + "\n";
  size_t length = tail.size() + 1;
  while (std::to_string(length).size() + tail.size() != length) ++length;
  return std::to_string(length) + tail;
}

// A special header ('x', 'g', 'L', 'K', 'A') with its body.
std::string special(char type, std::string_view body) {
  // The size field is the exact body length without a terminating NUL, so the reader has to take
  // the length from the header and not from the text.
  return Header("././@Special", type, int64_t(body.size())).block() + padded(std::string(body));
}

// The size comes from the data, so the next member starts right after the padding. Tests that need
// a false size build a Header themselves.
std::string member(std::string_view name, std::string_view data, char type = '0') {
  return Header(name, type, int64_t(data.size())).block() + padded(std::string(data));
}

// ---------------------------------------------------------------------------
// Reading through the public API.

struct Piece {
  // Position in the unpacked file, not in the archive. For sparse entries the gap between one
  // piece's end and the next offset is a hole.
  int64_t offset;
  std::string bytes;
};

// Holds copies of what the library reports, so an Entry can be kept and compared after the reader
// has moved on to the next header.
struct Entry {
  int status = 0;
  std::string path, hardlink, symlink, uname, gname;
  mode_t type = 0, perm = 0;
  int64_t size = 0, uid = 0, gid = 0, mtime = 0;
  long mtime_ns = 0;
  bool atime_set = false, ctime_set = false;
  int64_t atime = 0, ctime = 0;
  dev_t rdevmajor = 0, rdevminor = 0;
  std::vector<Piece> pieces;
  // Stays 0, which equals ARCHIVE_OK, when the data was not read or the header was unusable. Tests
  // that want a complete read must therefore check for ARCHIVE_EOF, not for the absence of an
  // error.
  int data_status = 0;
  // Offset reported together with the end of data, or -1 if the end was not reached. For a sparse
  // file it shows how far the trailing hole extends.
  int64_t eof_offset = -1;
  std::string data;  // pieces laid out with holes as zeros
  std::map<std::string, std::string> xattrs;
  std::string acl;
  std::string format_name;
};

// Owns the libarchive handle and turns header and data calls into one next(). Copying is disabled
// because the destructor releases the handle, and a copy would release it a second time.
struct Reader {
  struct archive *a = archive_read_new();
  std::string bytes;  // the archive in memory outlives the handle's reads
  // Enables the tar format alone, so input that is not recognised as tar fails instead of being
  // claimed by another format.
  explicit Reader(std::string archive) : bytes(std::move(archive)) {
    archive_read_support_format_tar(a);
    open_status = archive_read_open_memory(a, bytes.data(), bytes.size());
  }
  // Enables all formats and filters and reads from disk in 10240-byte blocks. This is the route
  // used for archives made by other programs and for the test where unread data is skipped by
  // seeking.
  explicit Reader(const fs::path &file) {
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    open_status = archive_read_open_filename(a, file.c_str(), 10240);
  }
  ~Reader() { archive_read_finish(a); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Reads the next header and, when it is usable, all of its data.
  Entry next(bool read_data = true) {
    // Call it once per member, in archive order. With read_data false the data stays unread, and
    // the following call has to skip it, which is what the skipping tests exercise.
    Entry e;
    if (dead) {  // the handle may only be closed now
      e.status = ARCHIVE_FATAL;
      return e;
    }
    struct archive_entry *ae = nullptr;
    e.status = archive_read_next_header(a, &ae);
    if (e.status == ARCHIVE_FATAL) dead = true;
    // Taken before the status check because the empty-archive test expects a format name together
    // with ARCHIVE_EOF.
    e.format_name = archive_format_name(a) ? archive_format_name(a) : "";
    // For any other status, such as ARCHIVE_RETRY or ARCHIVE_FAILED, the metadata stays at its
    // defaults and no data is read. The handle remains usable unless the status was fatal.
    if (e.status != ARCHIVE_OK && e.status != ARCHIVE_WARN) return e;
    auto text = [](const char *s) { return s ? std::string(s) : std::string(); };
    e.path = text(archive_entry_pathname(ae));
    e.hardlink = text(archive_entry_hardlink(ae));
    e.symlink = text(archive_entry_symlink(ae));
    e.uname = text(archive_entry_uname(ae));
    e.gname = text(archive_entry_gname(ae));
    e.type = archive_entry_filetype(ae);
    e.perm = archive_entry_mode(ae) & 07777;
    e.size = archive_entry_size(ae);
    e.uid = archive_entry_uid(ae);
    e.gid = archive_entry_gid(ae);
    e.mtime = archive_entry_mtime(ae);
    e.atime_set = archive_entry_atime_is_set(ae);
    e.ctime_set = archive_entry_ctime_is_set(ae);
    e.atime = archive_entry_atime(ae);
    e.ctime = archive_entry_ctime(ae);
    e.mtime_ns = archive_entry_mtime_nsec(ae);
    e.rdevmajor = archive_entry_rdevmajor(ae);
    e.rdevminor = archive_entry_rdevminor(ae);
    // The attribute cursor must be rewound before the loop. Values are copied by length, so NUL
    // bytes inside them survive.
    archive_entry_xattr_reset(ae);
    const char *name;
    const void *value;
    size_t vsize;
    while (archive_entry_xattr_next(ae, &name, &value, &vsize) == ARCHIVE_OK)
      e.xattrs[name] = std::string(static_cast<const char *>(value), vsize);
    if (archive_entry_acl_count(ae, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0) {
      const wchar_t *w = archive_entry_acl_text_w(ae, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
      // Narrows the wide text one character at a time, which is enough for the ASCII ACLs used in
      // these tests.
      for (; w && *w; ++w) e.acl.push_back(char(*w));
    }
    if (!read_data) return e;
    // The bound keeps a reader that never reports an end from hanging the test. If it is reached,
    // data_status stays 0 and an expectation of ARCHIVE_EOF fails.
    for (int guard = 0; guard < 1000000; ++guard) {
      const void *block;
      size_t size;
      int64_t offset;
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) {
        e.data_status = ARCHIVE_EOF;
        e.eof_offset = offset;
        break;
      }
      // Warnings end the loop too. The unknown sparse version test depends on this, since it
      // expects ARCHIVE_WARN as the data status.
      if (r != ARCHIVE_OK) {
        e.data_status = r;
        if (r == ARCHIVE_FATAL) dead = true;
        break;
      }
      e.pieces.push_back({offset, std::string(static_cast<const char *>(block), size)});
    }
    // Holes up to the entry's size read as zeros; absurd sizes are not laid out.
    int64_t length = e.size > 0 && e.size < (int64_t{1} << 26) ? e.size : 0;
    // A size of 64 MiB or more counts as 0, and the pieces alone then decide the length. With
    // pieces at 0 (10 bytes) and 20 (5 bytes) and size 40, data becomes 10 bytes, 10 zeros, 5
    // bytes and 15 zeros.
    for (const Piece &p : e.pieces) length = std::max<int64_t>(length, p.offset + int64_t(p.bytes.size()));
    e.data.assign(size_t(length), '\0');
    for (const Piece &p : e.pieces) e.data.replace(size_t(p.offset), p.bytes.size(), p.bytes);
    return e;
  }
  std::string error() const {
    const char *s = archive_error_string(a);
    // The library may have no message and return null; mapping that to an empty string lets tests
    // compare with "" directly.
    return s ? s : "";
  }
  // Default member initializers run before the constructor body, so the 0 here does not overwrite
  // the status stored by either constructor, although the member is declared after them.
  int open_status = 0;
  // Set once a header or data call returns ARCHIVE_FATAL. From then on next() answers
  // ARCHIVE_FATAL by itself without touching the handle.
  bool dead = false;
};

// ---------------------------------------------------------------------------
// Fixed-width numeric fields.

struct NumberCase {
  std::string_view field;  // the 12-byte size field
  int64_t want;
};
// Each field is exactly 12 bytes, and the sv suffix keeps the NULs inside. In the base-256 rows
// the first byte is the marker and the rest is a big-endian number: 2 followed by four zero bytes
// is 2 * 2^32 = 2^33, and 0x10 followed by one zero byte is 4096.
const NumberCase kSizeFields[] = {
    {"00000000764\0"sv, 0764},
    {"   764 \0\0\0\0\0"sv, 0764},                     // blanks around the digits
    {"\t\t 17\0      "sv, 017},                        // tabs too, NUL ends the digits
    {"000000000017"sv, 017},                           // twelve digits, no terminator
    {"\x80\0\0\0\0\0\0\x02\0\0\0\0"sv, int64_t{1} << 33},  // base-256
    {"\x80\0\0\0\0\0\0\0\0\0\x10\0"sv, 4096},
    {"            "sv, 0},                             // blank field
    {"12z45\0      "sv, 012},                          // garbage stops the number
};

TEST(TarNumbers, SizeFieldForms) {
  for (const NumberCase &c : kSizeFields) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.field)));
    Header h("file", '5');  // a directory: the size field is decoded, no data is read
    h.size_field(c.field);
    // Directories force their size to 0, so read it as a 'D' dump directory
    // whose size is kept but whose data we do not read.
    h.b[156] = 'D';
    // The type can be changed this late because block() computes the checksum at this point. Sizes
    // such as 2^33 have no data behind them, so reading the data would fail before the size could
    // be judged.
    Reader r(h.block() + end_mark());
    Entry e = r.next(false);
    ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
    EXPECT_EQ(e.size, c.want);
  }
}

TEST(TarNumbers, BigIdsAndNegativeBase256) {
  Header h("ids", '0');
  h.gnu();
  // The bytes 2d c6 c0 are 0x2dc6c0 = 3000000. Seven octal digits reach only 2097151, so this id
  // cannot be written as octal text in the field.
  h.put(108, "\x80\0\0\0\0\x2d\xc6\xc0"sv);  // uid 3000000, base-256
  h.put(116, "0013344\0"sv);
  Reader r(h.block() + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK);
  EXPECT_EQ(e.uid, 3000000);
  EXPECT_EQ(e.gid, 013344);

  // A negative size can say nothing about where the next header starts.
  Header neg("neg", '0');
  // Twelve 0xff bytes are -1 in two's complement. The reader must stop with a fatal error, since
  // no skip distance can be derived from it.
  neg.size_field("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv);
  Reader r2(neg.block() + end_mark());
  Entry e2 = r2.next();
  EXPECT_EQ(e2.status, ARCHIVE_FATAL);
  EXPECT_NE(r2.error(), "");
}

// ---------------------------------------------------------------------------
// Block structure: end marks, checksums, truncation.

TEST(TarBlocks, EndOfArchive) {
  {  // a zero block alone is an empty archive of format "tar"
    Reader r(std::string(512, '\0'));
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_EOF);
    EXPECT_EQ(e.format_name, "tar");
  }
  {  // the block after one zero block is consumed whatever it holds
    // A block of 'G' bytes has no valid checksum, so treating it as a header would give an error
    // instead of the expected clean end.
    Reader r(member("a", "hello") + std::string(512, '\0') + std::string(512, 'G'));
    EXPECT_EQ(r.next().data, "hello");
    EXPECT_EQ(r.next().status, ARCHIVE_EOF);
  }
  {  // no end mark: the archive ends after the last member's padding
    Reader r(member("a", "hello") + member("b", "bye"));
    EXPECT_EQ(r.next().path, "a");
    Entry b = r.next();
    EXPECT_EQ(b.path, "b");
    EXPECT_EQ(b.data, "bye");
    EXPECT_EQ(r.next().status, ARCHIVE_EOF);
  }
}

TEST(TarBlocks, Checksums) {
  // Two bytes lie above 0x7f, so the signed sum is 512 lower than the unsigned one. The reader has
  // to accept a header that matches either way of summing.
  Header h("s\xe9\xff", '0', 3);  // high bytes make the signed and unsigned sums differ
  Reader r(h.block(true) + padded("abc") + end_mark());
  Entry e = r.next();
  EXPECT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.data, "abc");

  std::string bad = Header("bad", '0').block();
  // Altering a name byte after the sum was stored leaves the checksum off by one. The header
  // claims no data, so the next block is already the header of "good", where reading resumes after
  // ARCHIVE_RETRY.
  bad[0] = 'c';
  Reader r2(member("first", "1") + bad + member("good", "ok") + end_mark());
  EXPECT_EQ(r2.next().path, "first");
  Entry first = r2.next();
  EXPECT_EQ(first.status, ARCHIVE_RETRY);
  EXPECT_EQ(r2.error(), "Damaged tar archive");
  Entry second = r2.next();
  EXPECT_EQ(second.status, ARCHIVE_OK);
  EXPECT_EQ(second.path, "good");
}

TEST(TarBlocks, TruncatedArchivesFailWithMessage) {
  // Layout: header of "a" at 0, its data at 512 to 3512, padding up to 3584, and the header of "b"
  // from 3584. The cuts below fall at 100, 1512, 3522 and 3784 bytes.
  std::string full = member("a", std::string(3000, 'x')) + member("b", "bb") + end_mark();
  struct Cut {
    size_t length;
    bool header_fails;  // else the data read of "a" fails
  };
  const Cut cuts[] = {
      {100, true},    // inside the first header
      {512 + 1000, false},  // inside the data
      {512 + 3000 + 10, false},  // inside the padding
      {512 + 3072 + 200, true},  // inside the second header
  };
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.length);
    Reader r(full.substr(0, c.length));
    Entry a = r.next();
    if (c.header_fails && c.length < 512) {
      // fewer than 512 bytes: no format recognises the input
      EXPECT_LT(a.status, ARCHIVE_WARN);
      EXPECT_NE(r.error(), "");
      continue;
    }
    ASSERT_EQ(a.status, ARCHIVE_OK);
    if (!c.header_fails) {
      // The padding belongs to the member: with the cut at 3522, all 3000 data bytes are present
      // and the end of data still cannot be reached.
      EXPECT_EQ(a.data_status, ARCHIVE_FATAL);
      EXPECT_NE(r.error(), "");
      continue;
    }
    EXPECT_EQ(a.data_status, ARCHIVE_EOF);
    Entry b = r.next();
    EXPECT_EQ(b.status, ARCHIVE_FATAL);
    EXPECT_EQ(r.error(), "Truncated tar archive");
  }
  {  // skipping unread data past the end is reported too
    Reader r(full.substr(0, 512 + 1000));
    // The first call succeeds because the header is intact. The missing bytes come to light when
    // the second call tries to skip them.
    ASSERT_EQ(r.next(false).status, ARCHIVE_OK);
    Entry b = r.next();
    EXPECT_EQ(b.status, ARCHIVE_FATAL);
    EXPECT_NE(r.error(), "");
  }
  {  // the same on a regular file, where the skip is a seek
    fs::path file = fs::temp_directory_path() / ("tar_reader_cut_" + std::to_string(::getpid()) + ".tar");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the reader opens it. The process id in the name keeps parallel runs apart.
    std::ofstream(file, std::ios::binary) << full.substr(0, 512 + 1000);
    Reader r(file);
    ASSERT_EQ(r.next(false).status, ARCHIVE_OK);
    Entry b = r.next();
    EXPECT_EQ(b.status, ARCHIVE_FATAL);
    EXPECT_NE(r.error(), "");
    fs::remove(file);
  }
  {  // the end of the archive inside a chain of special headers
    Reader r(special('L', "long/name"));
    EXPECT_EQ(r.next().status, ARCHIVE_FATAL);
    EXPECT_EQ(r.error(), "Damaged tar archive");
  }
}

TEST(TarBlocks, AbsurdSizes) {
  {  // a member claiming far more data than the input holds
    Header h("huge", '0');
    // Eleven octal sevens are 8 GiB minus 1, the largest value an octal size field with a
    // terminator can hold.
    h.size_field("77777777777\0"sv);
    Reader r(h.block() + padded("abc") + end_mark());
    Entry e = r.next();
    ASSERT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.size, 077777777777);
    EXPECT_EQ(e.data_status, ARCHIVE_FATAL);
    EXPECT_NE(r.error(), "");
  }
  // A size of 2^63-1 (a saturated base-256 field, a saturated pax record)
  // whose data is skipped unread: skipping it plus its padding must report
  // the missing data, not wrap around and read the end mark as the next header.
  for (const std::string &archive :
       {Header("max", '0').size_field("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv).block() +
            end_mark(),
        special('x', pax_record("size", "99999999999999999999")) + member("max", "") +
            end_mark()}) {
    Reader r(archive);
    Entry e = r.next(false);
    ASSERT_EQ(e.status, ARCHIVE_OK);
    // Eleven 0xff bytes and the twenty-digit record both exceed the signed 64-bit range and are
    // clamped. This value is one short of a multiple of 512, so adding its single byte of padding
    // gives 2^63, just past what int64_t holds.
    EXPECT_EQ(e.size, INT64_MAX);
    EXPECT_EQ(r.next().status, ARCHIVE_FATAL);
    EXPECT_NE(r.error().find("Truncated input file"), std::string::npos) << r.error();
  }
  {  // a special header body is read into memory only up to 1 MiB
    Header h("././@LongLink", 'L');
    h.size_field("\x80\0\0\0\0\0\0\x01\0\0\0\0"sv);  // 2^32
    Reader r(h.block() + end_mark());
    EXPECT_EQ(r.next().status, ARCHIVE_FATAL);
    EXPECT_EQ(r.error(), "Special header too large");
  }
  {
    // Exactly 1 MiB, the longest body accepted. One more byte in the second archive must be
    // refused, which pins both sides of the limit.
    std::string name(1048576, 'n');
    Reader ok(special('L', name) + member("short", "") + end_mark());
    Entry e = ok.next();
    EXPECT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.path.size(), name.size());
    Reader too_big(special('L', name + "n") + member("short", "") + end_mark());
    EXPECT_EQ(too_big.next().status, ARCHIVE_FATAL);
    EXPECT_EQ(too_big.error(), "Special header too large");
  }
}

// ---------------------------------------------------------------------------
// Header dialects.

TEST(TarHeaders, NamesTypesAndFormats) {
  Header prefixed("c", '0');
  // Offset 345 is the ustar prefix field. The reader joins it to the name with one slash, so "a/b"
  // and "a/b/" must both lead to "a/b/c".
  prefixed.put(345, "a/b");
  Header prefixed_slash("c", '0');
  prefixed_slash.put(345, "a/b/");
  // In this old header the trailing slash is the sole sign of a directory, because the type byte
  // says regular file.
  Header slash_file("dir/", '0');
  slash_file.v7();
  // Claims 99 bytes, but the next header follows at once. If the reader skipped data by this size,
  // it would miss the character device; the symbolic link's size of 10 tests the same rule.
  Header fifo("fifo", '6', 99);
  Header chr("tty", '3');
  chr.put(329, octal(4, 8)).put(337, octal(64, 8));
  Header sym("sym", '2', 10);
  sym.link("target/of/link");
  std::string archive = prefixed.block() + prefixed_slash.block() + slash_file.block() +
                        fifo.block() + chr.block() + sym.block() + end_mark();
  Reader r(archive);
  Entry e = r.next();
  EXPECT_EQ(e.path, "a/b/c");
  EXPECT_EQ(e.format_name, "POSIX ustar format");
  EXPECT_EQ(e.type, AE_IFREG);
  EXPECT_EQ(e.perm, 0644u);
  EXPECT_EQ(e.mtime, 1234567890);
  EXPECT_EQ(r.next().path, "a/b/c");
  e = r.next();
  EXPECT_EQ(e.type, AE_IFDIR);
  EXPECT_EQ(e.format_name, "tar (non-POSIX)");
  e = r.next();
  EXPECT_EQ(e.type, AE_IFIFO);
  EXPECT_EQ(e.size, 0);  // the size of a FIFO is never data
  e = r.next();
  EXPECT_EQ(e.type, AE_IFCHR);
  EXPECT_EQ(e.rdevmajor, 4u);
  EXPECT_EQ(e.rdevminor, 64u);
  e = r.next();
  EXPECT_EQ(e.type, AE_IFLNK);
  EXPECT_EQ(e.symlink, "target/of/link");
  EXPECT_EQ(e.size, 0);
  EXPECT_EQ(r.next().status, ARCHIVE_EOF);
}

TEST(TarHeaders, GnuSpecialTypesAndSunPax) {
  Header multi("part", 'M', 5);
  multi.gnu();
  Header rename("script", 'N', 3);
  rename.gnu();
  // The first two members have bodies that must be delivered or skipped by their size. If either
  // type were treated as having no data, the Sun header would not be found where expected.
  Reader r(multi.block() + padded("multi") + rename.block() + padded("mv\n") +
           special('X', pax_record("path", "sun/name")) + member("short", "") + end_mark());
  Entry e = r.next();
  EXPECT_EQ(e.type, 0u);  // a continuation carries no file type of its own
  EXPECT_EQ(e.data, "multi");
  e = r.next();
  EXPECT_EQ(e.type, AE_IFREG);
  EXPECT_EQ(e.data, "mv\n");
  e = r.next();
  EXPECT_EQ(e.path, "sun/name");
  EXPECT_EQ(e.format_name, "POSIX pax interchange format (Sun variant)");
}

TEST(TarHeaders, GnuAccessAndChangeTimesOnlyWhenStored) {
  // GNU headers carry atime and ctime fields that writers leave empty; an
  // empty field must not read as the epoch.
  Header empty("plain", '0');
  empty.gnu();
  Header kept("kept", '0');
  // In GNU headers these offsets hold atime and ctime, where ustar has its prefix. Octal 1750 is
  // 1000 and octal 3720 is 2000.
  kept.gnu().put(345, "00000001750\0"sv).put(357, "00000003720\0"sv);
  Reader r(empty.block() + kept.block() + end_mark());
  Entry e = r.next();
  EXPECT_FALSE(e.atime_set);
  EXPECT_FALSE(e.ctime_set);
  e = r.next();
  EXPECT_TRUE(e.atime_set);
  EXPECT_EQ(e.atime, 1000);
  EXPECT_TRUE(e.ctime_set);
  EXPECT_EQ(e.ctime, 2000);
}

TEST(TarHeaders, HardLinkBodies) {
  // ustar: a valid header right after the link means it carries no body.
  Header link("link", '1', 100);
  link.link("file");
  {
    Reader r(link.block() + member("next", "n") + end_mark());
    Entry e = r.next();
    // The header of "next" sits where the body would be. The claimed size has to be dropped,
    // otherwise the link would swallow that member.
    EXPECT_EQ(e.hardlink, "file");
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(r.next().path, "next");
  }
  {  // pax: the body is there and is the link's data
    std::string body(100, 'B');
    // The pax record is there to mark the format, which is what makes the size of 100 count as
    // real data.
    Reader r(special('x', pax_record("mtime", "1")) + link.block() + padded(body) +
             member("next", "n") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.format_name, "POSIX pax interchange format");
    EXPECT_EQ(e.hardlink, "file");
    EXPECT_EQ(e.size, 100);
    EXPECT_EQ(e.data, body);
    EXPECT_EQ(r.next().path, "next");
  }
}

TEST(TarHeaders, SpecialHeaderPrecedence) {
  {  // 'L' outside 'x': the long name wins
    Reader r(special('L', "from/L") + special('x', pax_record("path", "from/x")) +
             member("short", "") + end_mark());
    EXPECT_EQ(r.next().path, "from/L");
  }
  {  // 'x' outside 'L': the pax path wins
    Reader r(special('x', pax_record("path", "from/x")) + special('L', "from/L") +
             member("short", "") + end_mark());
    EXPECT_EQ(r.next().path, "from/x");
  }
  {  // a chain of 31 'L' headers reads, the outermost name winning
    std::string chain;
    for (int i = 0; i < 31; ++i) chain += special('L', "name" + std::to_string(i));
    Reader r(chain + member("short", "data") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.path, "name0");
    EXPECT_EQ(e.data, "data");
  }
  {  // 'K' sets the target of a symbolic link
    Header sym("s", '2');
    sym.gnu();
    sym.link("short");
    Reader r(special('K', std::string(300, 't')) + sym.block() + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.symlink, std::string(300, 't'));
    EXPECT_EQ(e.format_name, "GNU tar format");
  }
  {  // a volume label contributes nothing; a global "path" renames nothing
    Reader r(Header("LABEL", 'V').block() + special('g', pax_record("path", "global")) +
             member("plain", "") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.path, "plain");
  }
}

TEST(TarHeaders, SolarisAcl) {
  {
    // An octal number and a NUL come before the ACL text. The s suffix keeps those NULs in the
    // string and in the size field computed from it.
    Reader r(special('A', "01000003\0user::rw-,group::r--,other::r--,user:bin:rwx:2,mask::rwx\0"s) +
             member("f", "") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_OK) << r.error();
    EXPECT_EQ(e.format_name, "Solaris tar");
    EXPECT_NE(e.acl.find("user:bin:rwx"), std::string::npos) << e.acl;
  }
  {
    // This kind of ACL costs a warning, not the member: the path that follows must still be read.
    Reader r(special('A', "03000002\0owner@:rwx\0"s) + member("f", "") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_WARN);
    EXPECT_EQ(r.error(), "Solaris NFSv4 ACLs not supported");
    EXPECT_EQ(e.path, "f");
  }
  {
    // The 'x' is not an octal digit, so the number before the ACL text cannot be parsed. Again the
    // result is a warning, not a failure.
    Reader r(special('A', "0100x\0"s) + member("f", "") + end_mark());
    EXPECT_EQ(r.next().status, ARCHIVE_WARN);
    EXPECT_EQ(r.error(), "Malformed Solaris ACL attribute (invalid digit)");
  }
}

// The old GNU sparse map: four descriptors in the header, then extension blocks.
TEST(TarHeaders, OldGnuSparseWithExtensionBlocks) {
  // A descriptor takes 24 bytes, 12 for the offset and 12 for the length, in octal. An extension
  // block holds 21 of them in 504 bytes, with a flag at byte 504 that announces another block.
  const int kBlocks = 30;  // 4 in the header, 21 in one extension, 5 in another
  Header h("sparse", 'S', kBlocks * 10);
  h.gnu();
  auto descriptor = [](int i) { return octal(i * 1000, 12) + octal(10, 12); };
  for (int i = 0; i < 4; ++i) h.put(386 + 24 * i, descriptor(i));
  // Byte 482 comes right after the four header descriptors (386 + 4 * 24) and says that an
  // extension block follows. The next field is the full size, 30000, while the header's size field
  // holds just the 300 stored bytes.
  h.put(482, "\1");
  h.put(483, octal(kBlocks * 1000, 12));
  std::string ext1(512, '\0'), ext2(512, '\0');
  for (int i = 0; i < 21; ++i) ext1.replace(24 * i, 24, descriptor(4 + i));
  ext1[504] = 1;
  for (int i = 0; i < 5; ++i) ext2.replace(24 * i, 24, descriptor(25 + i));
  std::string data;
  for (int i = 0; i < kBlocks; ++i) data += std::string(10, char('a' + i % 26));
  // The extension blocks stand between header and data and are not part of the size field. Reading
  // "after" at the end shows that they were counted correctly when moving on.
  Reader r(h.block() + ext1 + ext2 + padded(data) + member("after", "x") + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.size, kBlocks * 1000);
  ASSERT_EQ(e.pieces.size(), size_t(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(e.pieces[i].offset, i * 1000);
    EXPECT_EQ(e.pieces[i].bytes, std::string(10, char('a' + i % 26)));
  }
  // The last piece ends at 29010, so the trailing hole of 990 bytes is visible only through this
  // offset.
  EXPECT_EQ(e.eof_offset, kBlocks * 1000);
  EXPECT_EQ(r.next().path, "after");

  // An extension block cut off by the end of the input.
  Reader cut(h.block() + ext1.substr(0, 300));
  EXPECT_EQ(cut.next().status, ARCHIVE_FATAL);
  EXPECT_EQ(cut.error(), "Truncated tar archive detected while reading sparse file data");
}

// ---------------------------------------------------------------------------
// pax records.

TEST(TarPax, TimesWithFractions) {
  struct TimeCase {
    std::string_view value;
    int64_t seconds;
    long nanoseconds;
  };
  // Nanoseconds count forward from the whole second, so -1.5 is -2 s plus 500000000 ns. Seconds
  // beyond 64 bits are clamped to INT64_MAX, with no fraction.
  const TimeCase cases[] = {
      {"1234567890.123456789", 1234567890, 123456789},
      {"1234567890.5", 1234567890, 500000000},
      {"7.1234567891234", 7, 123456789},  // digits beyond nine are ignored
      {"-1.5", -2, 500000000},            // 1.5 s before the epoch
      {"-3", -3, 0},
      {"99999999999999999999999", INT64_MAX, 0},
  };
  for (const TimeCase &c : cases) {
    SCOPED_TRACE(std::string(c.value));
    Reader r(special('x', pax_record("mtime", c.value)) + member("t", "") + end_mark());
    Entry e = r.next();
    ASSERT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.mtime, c.seconds);
    EXPECT_EQ(e.mtime_ns, c.nanoseconds);
  }
  // A record of exactly 30 bytes.
  EXPECT_EQ(pax_record("mtime", "1234567890.123456789"), "30 mtime=1234567890.123456789\n");
}

TEST(TarPax, MalformedRecords) {
  struct BadCase {
    std::string body;
    int status;
    std::string_view message;
  };
  // Several rows differ from a valid record in one detail. The first declares 29 bytes but has 30,
  // so it would end before its newline. "12 pathname" has the right length but no equals sign, and
  // "9 =value" has the right length but an empty key, which is fatal.
  const BadCase cases[] = {
      {"29 mtime=1234567890.123456789\n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute"},
      {"9999 path=runs/past/the/header\n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute"},
      {"1x path=a\n", ARCHIVE_WARN, "Ignoring malformed pax extended attributes"},
      {"12345678 path=a\n", ARCHIVE_WARN, "Rejecting pax extended attribute > 1MB"},
      {"12 pathname\n", ARCHIVE_WARN, "Invalid pax extended attributes"},
      {"0 \n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute"},
      {"9 =value\n", ARCHIVE_FATAL, ""},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.body);
    Reader r(special('x', c.body) + member("ustar/name", "") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, c.status);
    EXPECT_NE(r.error(), "");
    // An empty message in the table means that any non-empty error text is accepted.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message);
    }
    if (c.status == ARCHIVE_WARN) {
      // A refused record must leave no trace, so the path and mtime of the member's own header
      // stand.
      EXPECT_EQ(e.path, "ustar/name");
      EXPECT_EQ(e.mtime, 1234567890);
    }
  }
}

TEST(TarPax, NamesIdsAndCharsets) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  std::string body = pax_record("path", "d/\xc3\xa9t\xc3\xa9") + pax_record("uid", "3000000") +
                     pax_record("gid", "4000000") + pax_record("uname", "\xc3\xbcser") +
                     pax_record("gname", "grp") + pax_record("comment", "ignored") +
                     pax_record("SCHILY.devmajor", "8") + pax_record("SCHILY.devminor", "17");
  Header dev("short", '4');
  Reader r(special('x', body) + dev.block() + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.path, "d/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(e.uid, 3000000);
  EXPECT_EQ(e.gid, 4000000);
  EXPECT_EQ(e.uname, "\xc3\xbcser");
  EXPECT_EQ(e.gname, "grp");
  EXPECT_EQ(e.type, AE_IFBLK);
  EXPECT_EQ(e.rdevmajor, 8u);
  EXPECT_EQ(e.rdevminor, 17u);

  {  // raw bytes arrive unchanged with hdrcharset BINARY
    Reader raw(special('x', pax_record("hdrcharset", "BINARY") + pax_record("path", "bad\xff")) +
               member("short", "") + end_mark());
    Entry b = raw.next();
    EXPECT_EQ(b.status, ARCHIVE_OK);
    EXPECT_EQ(b.path, "bad\xff");
  }
  {  // without it, names that are no UTF-8 (some writers store them so) are
     // taken as the bytes they are, without a warning
    Reader raw(special('x', pax_record("path", "bad\xff")) + member("short", "") + end_mark());
    Entry b = raw.next();
    EXPECT_EQ(b.status, ARCHIVE_OK) << raw.error();
    EXPECT_EQ(b.path, "bad\xff");
  }
  {  // the same for a link target
    Header link("l", '2');
    Reader raw(special('x', pax_record("linkpath", "t\xe9")) + link.block() + end_mark());
    Entry b = raw.next();
    EXPECT_EQ(b.status, ARCHIVE_OK) << raw.error();
    EXPECT_EQ(b.symlink, "t\xe9");
  }
  for (bool name_first : {true, false}) {  // GNU.sparse.name wins over path in either order
    std::string a = pax_record("GNU.sparse.name", "real"), b = pax_record("path", "other");
    Reader o(special('x', name_first ? a + b : b + a) + member("short", "") + end_mark());
    EXPECT_EQ(o.next().path, "real");
  }
  {  // a long link target for a hard link
    Header link("l", '1');
    link.link("short");
    Reader l(special('x', pax_record("linkpath", std::string(200, 'k'))) + link.block() + end_mark());
    EXPECT_EQ(l.next().hardlink, std::string(200, 'k'));
  }
  std::setlocale(LC_ALL, "C");
}

// Global records hold for every member after them, under each member's own
// extended header, until a later global header changes or drops them.
TEST(TarPax, GlobalRecordsHoldUntilChanged) {
  const std::string first = special('g', pax_record("uid", "7") + pax_record("mtime", "100.5") +
                                             pax_record("uname", "glob") + pax_record("size", "1"));
  const std::string own = special('x', pax_record("uid", "8"));
  const std::string second = special('g', pax_record("uname", "") + pax_record("mtime", "200"));
  Reader r(first + member("a", "AA") + own + member("b", "BB") + second + member("c", "CC") +
           end_mark());
  struct Want {
    const char *path;
    int64_t uid, mtime;
    long mtime_ns;
    const char *uname;
  };
  const Want kWant[] = {
      {"a", 7, 100, 500000000, "glob"},
      {"b", 8, 100, 500000000, "glob"},  // its own header wins
      {"c", 7, 200, 0, ""},              // dropped: the ustar field (empty) again
  };
  for (const Want &w : kWant) {
    Entry e = r.next();
    SCOPED_TRACE(w.path);
    ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
    EXPECT_EQ(e.path, w.path);
    EXPECT_EQ(e.uid, w.uid);
    EXPECT_EQ(e.mtime, w.mtime);
    EXPECT_EQ(e.mtime_ns, w.mtime_ns);
    EXPECT_EQ(e.uname, w.uname);
    EXPECT_EQ(e.data, std::string(2, char(std::toupper(w.path[0]))));  // a global size frames nothing
  }
  EXPECT_EQ(r.next().status, ARCHIVE_EOF);
}

TEST(TarPax, ExtendedAttributes) {
  // The part of the key after the prefix is percent-encoded and the value is base64. One value has
  // a line break inside, which decoding must ignore, and a key with nothing after the prefix
  // yields no attribute, so two are expected from three records.
  Reader r(special('x', pax_record("CORVEX.xattr.user.a%20b", "aGVs\nbG8=") +
                            pax_record("CORVEX.xattr.", "ignored") +
                            pax_record("CORVEX.xattr.user.bin", "AP8A")) +
           member("f", "") + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK);
  ASSERT_EQ(e.xattrs.size(), 2u);
  EXPECT_EQ(e.xattrs["user.a b"], "hello");
  EXPECT_EQ(e.xattrs["user.bin"], "\0\xff\0"s);
}

// The records GNU tar writes with --xattrs --acls: raw attribute values
// (a file capability holds NULs), ACL texts with one entry a line.
TEST(TarPax, GnuTarAttributesAndAcls) {
  const std::string capability = "\x01\x00\x00\x02\x00\x20\x00\x00\n\x00"s;
  const std::string body =
      pax_record("SCHILY.xattr.security.capability", capability) +
      pax_record("SCHILY.xattr.user.note", "v=1") + pax_record("SCHILY.xattr.", "ignored") +
      pax_record("SCHILY.acl.access",
                 "user::rw-\nuser:nobody:r--\ngroup::r--\nmask::r--\nother::r--\n");
  Reader r(special('x', body) + member("cap", "") + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  ASSERT_EQ(e.xattrs.size(), 2u);
  EXPECT_EQ(e.xattrs["security.capability"], capability);
  EXPECT_EQ(e.xattrs["user.note"], "v=1");
  EXPECT_EQ(e.acl, "user::rw-,group::r--,other::r--,user:nobody:r--,mask::r--");
}

// Members over 8 GiB store 0 or an overflowed octal number in the ustar size
// field; the "size" record is the entry's size.
TEST(TarPax, SizeRecordSetsTheEntrySize) {
  std::string data(5000, 'd');
  // The record has to win over a zero, over a value far too large, and over a plausible but wrong
  // 10 (octal 12).
  for (std::string_view field : {"00000000000\0"sv, "77777777777\0"sv, "00000000012\0"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(field)));
    Header h("big", '0');
    h.size_field(field);
    Reader r(special('x', pax_record("size", "5000")) + h.block() + padded(data) +
             member("next", "n") + end_mark());
    Entry e = r.next();
    ASSERT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.size, 5000);
    EXPECT_EQ(e.data, data);
    // Finding "next" shows that the distance to the following header also comes from the record,
    // not just the reported size.
    EXPECT_EQ(r.next().path, "next");
  }
  // A negative size or sparse real size is refused with a warning and the
  // header's size stands.
  for (std::string_view key : {"size", "GNU.sparse.realsize", "GNU.sparse.size",
                               "SCHILY.realsize"}) {
    SCOPED_TRACE(std::string(key));
    // The real data is 3 bytes long, so the refused value must change neither the reported size
    // nor the amount read.
    Header h("neg", '0', 3);
    Reader r(special('x', pax_record(key, "-5")) + h.block() + padded("abc") + end_mark());
    Entry e = r.next();
    EXPECT_EQ(e.status, ARCHIVE_WARN);
    EXPECT_EQ(e.size, 3);
    EXPECT_EQ(e.data, "abc");
  }
}

// ---------------------------------------------------------------------------
// GNU sparse encodings in pax headers.

TEST(TarSparse, Map01) {
  // The 15 stored bytes are the two data runs, 10 + 5, joined without holes. The map lists offset
  // and length in pairs, which leaves holes at 10 to 20 and at 25 to 40.
  Header h("s", '0', 15);
  Reader r(special('x', pax_record("GNU.sparse.size", "40") + pax_record("GNU.sparse.map", "0,10,20,5")) +
           h.block() + padded(std::string(10, 'a') + std::string(5, 'b')) + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.size, 40);
  ASSERT_EQ(e.pieces.size(), 2u);
  EXPECT_EQ(e.pieces[0].offset, 0);
  EXPECT_EQ(e.pieces[0].bytes, std::string(10, 'a'));
  EXPECT_EQ(e.pieces[1].offset, 20);
  EXPECT_EQ(e.pieces[1].bytes, std::string(5, 'b'));
  EXPECT_EQ(e.eof_offset, 40);
}

TEST(TarSparse, Map00) {
  // Here the map is a series of repeated records, so their order in the body matters. The second
  // pair gives its length before its offset, and a pair must be accepted either way round.
  std::string body = pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.numblocks", "2") +
                     pax_record("GNU.sparse.offset", "100") + pax_record("GNU.sparse.numbytes", "3") +
                     pax_record("GNU.sparse.numbytes", "2") + pax_record("GNU.sparse.offset", "2998");
  Header h("s", '0', 5);
  Reader r(special('x', body) + h.block() + padded("abcde") + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.size, 3000);
  ASSERT_EQ(e.pieces.size(), 2u);
  EXPECT_EQ(e.pieces[0].offset, 100);
  EXPECT_EQ(e.pieces[0].bytes, "abc");
  EXPECT_EQ(e.pieces[1].offset, 2998);
  EXPECT_EQ(e.pieces[1].bytes, "de");
}

TEST(TarSparse, Map10) {
  // This encoding keeps the map at the front of the member's data: a count, then offset and length
  // per run, one decimal number per line, padded to a full block.
  std::string map = padded("2\n0\n512\n1024\n512\n");
  std::string data = std::string(512, 'x') + std::string(512, 'y');
  // The size covers the map as well: 512 + 1024 = 1536. It happens to equal the real size, because
  // the file also has one 512-byte hole.
  Header h("GNUSparseFile.1/s", '0', int64_t(map.size() + data.size()));
  std::string pax = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                    pax_record("GNU.sparse.name", "s") + pax_record("GNU.sparse.realsize", "1536");
  Reader r(special('x', pax) + h.block() + map + data + member("next", "n") + end_mark());
  Entry e = r.next();
  ASSERT_EQ(e.status, ARCHIVE_OK) << r.error();
  EXPECT_EQ(e.path, "s");
  EXPECT_EQ(e.size, 1536);
  ASSERT_EQ(e.pieces.size(), 2u);
  EXPECT_EQ(e.pieces[0].offset, 0);
  EXPECT_EQ(e.pieces[0].bytes, std::string(512, 'x'));
  EXPECT_EQ(e.pieces[1].offset, 1024);
  EXPECT_EQ(e.pieces[1].bytes, std::string(512, 'y'));
  EXPECT_EQ(e.eof_offset, 1536);
  EXPECT_EQ(r.next().path, "next");

  {  // a 1.0 entry whose data is skipped leaves nothing pending for the next one
    Reader s(special('x', pax) + h.block() + map + data + member("next", "plain") + end_mark());
    ASSERT_EQ(s.next(false).status, ARCHIVE_OK);
    Entry n = s.next();
    EXPECT_EQ(n.data, "plain");
  }
  {  // an unknown version gives no data
    std::string other = pax_record("GNU.sparse.major", "2") + pax_record("GNU.sparse.minor", "0");
    // The header itself can be read; the version matters once data is requested, so the warning is
    // expected in data_status.
    Reader s(special('x', other) + h.block() + map + data + end_mark());
    Entry n = s.next();
    EXPECT_EQ(n.data_status, ARCHIVE_WARN);
    EXPECT_EQ(s.error(), "Unrecognized GNU sparse file format");
  }
}

// Maps that cannot be honoured fail with a message and leave the rest of the
// archive readable when they are known at header time.
TEST(TarSparse, BadMaps) {
  struct MapCase {
    std::string_view name;
    std::string pax;
  };
  // In the first three maps the lengths add up to the 15 stored bytes, so the named problem is the
  // only one. "past size" ends at 98 + 10 = 108 of 100, and "more than stored" asks for 80 bytes.
  const MapCase header_maps[] = {
      {"overlap", pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "0,10,5,5")},
      {"past size", pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "0,5,98,10")},
      {"backwards", pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "50,5,0,10")},
      {"more than stored", pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "0,40,50,40")},
  };
  for (const MapCase &c : header_maps) {
    SCOPED_TRACE(std::string(c.name));
    Header h("s", '0', 15);
    Reader r(special('x', c.pax) + h.block() + padded(std::string(15, 'z')) + member("next", "n") +
             end_mark());
    Entry e = r.next();
    // ARCHIVE_FAILED concerns this member alone. The handle stays usable, and the next call skips
    // the stored bytes to reach "next".
    EXPECT_EQ(e.status, ARCHIVE_FAILED);
    EXPECT_NE(r.error().find("sparse map"), std::string::npos) << r.error();
    Entry n = r.next();
    EXPECT_EQ(n.path, "next");
    EXPECT_EQ(n.data, "n");
  }
  {  // a malformed 0.1 list warns
    Header h("s", '0', 15);
    Reader r(special('x', pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "0,x")) +
             h.block() + padded(std::string(15, 'z')) + end_mark());
    EXPECT_EQ(r.next().status, ARCHIVE_WARN);
  }
  std::string pax10 = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                      pax_record("GNU.sparse.realsize", "1000");
  // With a real size of 1000, the second row ends at 1010. The last row promises three runs and
  // supplies one.
  const MapCase maps10[] = {
      {"overlap", "2\n0\n100\n50\n100\n"},
      {"past size", "1\n990\n20\n"},
      {"garbage", "1\n0x\n20\n"},
      {"negative count", "-1\n"},
      {"count beyond data", "99999999\n0\n1\n"},
      {"line too long", std::string(200, '1') + "\n"},
      {"cut short", "3\n0\n1\n"},
  };
  for (const MapCase &c : maps10) {
    SCOPED_TRACE(std::string(c.name));
    std::string map = padded(c.pax);
    Header h("s", '0', int64_t(map.size() + 200));
    Reader r(special('x', pax10) + h.block() + map + padded(std::string(200, 'q')) + end_mark());
    Entry e = r.next();
    // These maps sit in the data, so the header still reads well and the failure shows up, as
    // fatal, with the first data call.
    ASSERT_EQ(e.status, ARCHIVE_OK);
    EXPECT_EQ(e.data_status, ARCHIVE_FATAL);
    EXPECT_NE(r.error(), "");
  }
}

// ---------------------------------------------------------------------------
// Archives written by the peers.

bool have(const char *program) {
  std::string cmd = "command -v "s + program + " >/dev/null 2>&1";
  // The shell's own lookup is used, so zero means the program can be run by the commands below.
  return std::system(cmd.c_str()) == 0;
}

int run(const std::string &cmd) { return std::system(cmd.c_str()); }

void write_file(const fs::path &p, const std::string &data) {
  // The stream is a temporary, so the file is complete and closed when the statement ends and can
  // be read, linked or archived right away.
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Switches for features that some formats cannot store. A feature that is off is left out of the
// tree, so the comparison can demand that whatever is in the tree comes back.
struct TreeOptions {
  bool long_names = true;  // components and links beyond what ustar holds
  bool ustar_split = true;  // names over 100 bytes that ustar can split
  bool fifo = true;
  bool non_ascii = true;
  bool sparse = false;
  bool devices = false;
};

constexpr int64_t kMtime = 1600000000;
constexpr long kMtimeNs = 123456789;

struct Expected {
  mode_t type;
  mode_t perm;
  std::string data;
  std::string symlink;
  // Identifies hard links: two names with the same inode are one file, whichever of them the
  // archive stores as the link.
  ino_t ino;
  dev_t rdev;
};

// Builds the tree and returns what each archive member must read back as,
// keyed by relative path.
std::map<std::string, Expected> make_tree(const fs::path &root, const TreeOptions &o) {
  fs::create_directories(root / "dir/sub");
  write_file(root / "dir/file.txt", "hello, world\n");
  write_file(root / "empty", "");
  std::string big;
  // The pattern repeats after 26 bytes, which does not divide 512, so a block lost or shifted by
  // one changes the content and is noticed.
  for (int i = 0; i < 70000; ++i) big += char('A' + (i * 7) % 26);
  write_file(root / "dir/sub/big", big);
  ::chmod((root / "dir/sub/big").c_str(), 0751);
  fs::create_hard_link(root / "dir/file.txt", root / "hardlink");
  fs::create_symlink("dir/file.txt", root / "symlink");
  if (o.fifo) ::mkfifo((root / "fifo").c_str(), 0640);
  if (o.ustar_split) {
    // The path is 60 + 1 + 60 + 1 + 90 = 212 bytes. Ustar can still hold it, with 121 bytes in the
    // prefix field and 90 in the name field.
    fs::path deep = root / std::string(60, 'p') / std::string(60, 'q');
    fs::create_directories(deep);
    write_file(deep / std::string(90, 'f'), "in a long path\n");
  }
  if (o.long_names) {
    // The 200-byte file name has no slash to split at, so it cannot fit a 100-byte name field. The
    // link target made below is 187 bytes and does not need to exist.
    fs::path deep = root / std::string(120, 'L') / std::string(150, 'M');
    fs::create_directories(deep);
    write_file(deep / std::string(200, 'n'), "past 255 bytes\n");
    fs::create_symlink(std::string(180, 't') + "/target", root / "longlink");
    fs::create_hard_link(deep / std::string(200, 'n'), root / "hard_to_long");
  }
  if (o.non_ascii) write_file(root / "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac", "non-ascii\n");
  if (o.sparse) {
    int fd = ::open((root / "sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string chunk(5000, 'S');
    // Writing at 100000 and at 1 MiB without touching the rest leaves holes. The file is 1048580
    // bytes long but just 5004 were written.
    EXPECT_EQ(::pwrite(fd, chunk.data(), chunk.size(), 100000), ssize_t(chunk.size()));
    EXPECT_EQ(::pwrite(fd, "tail", 4, 1 << 20), 4);
    ::close(fd);
  }
  if (o.devices) {
    ::mknod((root / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3));
    ::mknod((root / "blk").c_str(), S_IFBLK | 0600, makedev(7, 42));
  }
  std::map<std::string, Expected> want;
  // Runs after the whole tree is built, because creating an entry would change its directory's
  // mtime again. The iterator does not descend through symbolic links.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // Set with AT_SYMLINK_NOFOLLOW so that a symbolic link gets the time itself instead of its
    // target.
    struct timespec times[2] = {{kMtime, kMtimeNs}, {kMtime, kMtimeNs}};
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    Expected e{st.st_mode & S_IFMT, st.st_mode & 07777, "", "", st.st_ino, st.st_rdev};
    if (S_ISREG(st.st_mode)) e.data = read_file(it->path());
    if (S_ISLNK(st.st_mode)) e.symlink = fs::read_symlink(it->path()).string();
    want[it->path().lexically_relative(root).string()] = e;
  }
  return want;
}

std::string clean_name(std::string name) {
  // Tools may write "./dir/" for "dir". "./" turns into an empty name and "." stays as it is; the
  // caller skips both, since the root is not in the expected map.
  if (name.starts_with("./")) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

struct PeerCase {
  // Serves as the test's name and as part of the temporary directory, so it must consist of
  // letters, digits and underscores.
  std::string label;
  std::string command;       // makes archive.tar from the tree in "root"
  TreeOptions tree;
  std::string format_name;   // archive_format_name after the first member
  bool big_ids;              // owner 3000000, group 3000001
  // False for Python's pax archives as well: tarfile keeps mtime as a float, and near 1.6e9 a
  // double has steps of about 2.4e-7 s, too coarse for exact nanoseconds.
  bool fractions;            // mtime nanoseconds survive
  bool python;
};

class PeerArchives : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerArchives, ReadBackTheTree) {
  const PeerCase &c = GetParam();
  if (!have(c.python ? "python3" : "tar")) GTEST_SKIP() << "peer missing";
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  fs::path dir = fs::temp_directory_path() / ("tar_reader_" + c.label + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  TreeOptions tree = c.tree;
  // Creating device nodes needs root. The local copy of the options is changed, so the tree and
  // the later checks agree.
  if (tree.devices && ::geteuid() != 0) tree.devices = false;
  auto want = make_tree(dir / "root", tree);
  // The redirection applies to the last command in the string, whose exit status is also the one
  // tested. The archive is written next to "root", not inside it, so it cannot contain itself.
  std::string cmd = "cd '" + dir.string() + "' && " + c.command + " >log 2>&1";
  ASSERT_EQ(run(cmd), 0) << read_file(dir / "log");

  Reader r(dir / "archive.tar");
  ASSERT_EQ(r.open_status, ARCHIVE_OK) << r.error();
  std::map<std::string, Entry> got;
  bool first = true;
  for (;;) {
    Entry e = r.next();
    if (e.status == ARCHIVE_EOF) break;
    ASSERT_EQ(e.status, ARCHIVE_OK) << r.error() << " after " << got.size() << " entries";
    ASSERT_EQ(e.data_status, ARCHIVE_EOF) << e.path << ": " << r.error();
    if (first) {
      EXPECT_EQ(e.format_name, c.format_name);
      first = false;
    }
    std::string name = clean_name(e.path);
    if (name == "." || name.empty()) continue;
    got[name] = e;
  }
  for (const auto &[name, w] : want) {
    SCOPED_TRACE(name);
    auto found = got.find(name);
    // Stops at the first missing member, because the checks below use the iterator.
    ASSERT_NE(found, got.end());
    const Entry &e = found->second;
    EXPECT_EQ(e.mtime, kMtime);
    if (c.fractions) {
      EXPECT_EQ(e.mtime_ns, kMtimeNs);
    }
    if (c.big_ids) {
      EXPECT_EQ(e.uid, 3000000);
      EXPECT_EQ(e.gid, 3000001);
    }
    // Which name becomes the link depends on the order in which the tool walked the tree, so the
    // inode is compared instead of a fixed target. A link repeats no data, hence size 0 and no
    // content check.
    if (!e.hardlink.empty()) {
      // the target must be a member of the same file
      std::string target = clean_name(e.hardlink);
      ASSERT_TRUE(want.count(target)) << target;
      EXPECT_EQ(want[target].ino, w.ino);
      EXPECT_EQ(e.size, 0);
      continue;
    }
    if (w.type != S_IFLNK) {
      EXPECT_EQ(e.perm, w.perm);
    }
    EXPECT_EQ(e.type, w.type);
    if (w.type == S_IFREG) {
      EXPECT_EQ(e.size, int64_t(w.data.size()));
      // Compared as a boolean so that a mismatch reports a length instead of printing the full
      // contents, which can exceed 1 MiB.
      EXPECT_TRUE(e.data == w.data) << "data differs, " << e.data.size() << " bytes read";
      for (size_t i = 1; i < e.pieces.size(); ++i) {
        // Pieces must come in rising order without overlap, though gaps between them are allowed.
        EXPECT_GE(e.pieces[i].offset, e.pieces[i - 1].offset + int64_t(e.pieces[i - 1].bytes.size()));
      }
    }
    if (w.type == S_IFLNK) {
      EXPECT_EQ(e.symlink, w.symlink);
    }
    if (w.type == S_IFCHR || w.type == S_IFBLK) {
      EXPECT_EQ(e.rdevmajor, major(w.rdev));
      EXPECT_EQ(e.rdevminor, minor(w.rdev));
    }
  }
  if (tree.sparse) {
    // the sparse member came back in pieces, not as one block of zeros
    auto found = got.find("sparse");
    ASSERT_NE(found, got.end());
    EXPECT_GE(found->second.pieces.size(), 2u);
    int64_t stored = 0;
    for (const Piece &p : found->second.pieces) stored += int64_t(p.bytes.size());
    // The leading hole alone is 100000 bytes, so a reader that handed out holes as zeros would
    // exceed this.
    EXPECT_LT(stored, 100000);
  }
  // The other direction: nothing may be reported that was not in the tree.
  for (const auto &[name, e] : got) EXPECT_TRUE(want.count(name)) << "unexpected member " << name;
  std::setlocale(LC_ALL, "C");
  fs::remove_all(dir);
}

// Both ids are above 2097151, the most that seven octal digits hold, which forces the formats that
// can store them to use their extensions. The v7 and ustar cases run without these options.
const char kIds[] = " --owner=3000000 --group=3000001 --numeric-owner";

// This format has neither a prefix field for split names nor a type for FIFOs, so those are left
// out. Non-ASCII names stay in.
TreeOptions v7_tree() {
  TreeOptions o;
  o.long_names = false;
  o.ustar_split = false;
  o.fifo = false;
  return o;
}
TreeOptions ustar_tree() {
  TreeOptions o;
  o.long_names = false;
  o.devices = true;
  return o;
}
TreeOptions full_tree(bool sparse) {
  TreeOptions o;
  o.sparse = sparse;
  o.devices = true;
  return o;
}

// Python: add the tree under its own names, with big ids where the format holds them.
std::string python(const char *format, bool big_ids) {
  // The newlines and indentation are part of the generated Python source. tarfile calls the filter
  // for each member it adds, nested ones included.
  std::string filter = big_ids ? "def f(t):\n    t.uid=3000000; t.gid=3000001; return t\n" : "def f(t):\n    return t\n";
  // The archive is opened before the change into "root", so it is created beside the tree while
  // the members get names without a leading "./".
  std::string script = "import tarfile,os\n" + filter +
                       "t=tarfile.open('archive.tar','w',format=tarfile." + format + ")\n"
                       "os.chdir('root')\n"
                       "for n in sorted(os.listdir('.')):\n    t.add(n, filter=f)\n"
                       "t.close()\n";
  // Quoting 'EOF' keeps the shell from expanding anything in the script. The interpreter call
  // comes last, so its exit status is what the test sees.
  return "cat > make.py <<'EOF'\n" + script + "EOF\npython3 make.py";
}

// The sparse trees go only to commands run with --sparse. The posix format appears with versions
// 0.0, 0.1 and 1.0, so the three pax encodings tested by hand above are also read from real
// archives.
const PeerCase kPeerCases[] = {
    {"gnutar_v7", "tar --format=v7 -cf archive.tar -C root .", v7_tree(), "tar (non-POSIX)", false, false, false},
    {"gnutar_ustar", "tar --format=ustar -cf archive.tar -C root .", ustar_tree(), "POSIX ustar format", false, false, false},
    {"gnutar_oldgnu", "tar --format=oldgnu -cf archive.tar -C root ."s + kIds, full_tree(false), "GNU tar format", true, false, false},
    {"gnutar_gnu", "tar --format=gnu -cf archive.tar -C root ."s + kIds, full_tree(false), "GNU tar format", true, false, false},
    {"gnutar_posix", "tar --format=posix -cf archive.tar -C root ."s + kIds, full_tree(false), "POSIX pax interchange format", true, true, false},
    {"gnutar_oldgnu_sparse", "tar --sparse --format=oldgnu -cf archive.tar -C root ."s + kIds, full_tree(true), "GNU tar format", true, false, false},
    {"gnutar_gnu_sparse", "tar --sparse --format=gnu -cf archive.tar -C root ."s + kIds, full_tree(true), "GNU tar format", true, false, false},
    {"gnutar_posix_sparse00", "tar --sparse --sparse-version=0.0 --format=posix -cf archive.tar -C root ."s + kIds, full_tree(true), "POSIX pax interchange format", true, true, false},
    {"gnutar_posix_sparse01", "tar --sparse --sparse-version=0.1 --format=posix -cf archive.tar -C root ."s + kIds, full_tree(true), "POSIX pax interchange format", true, true, false},
    {"gnutar_posix_sparse10", "tar --sparse --sparse-version=1.0 --format=posix -cf archive.tar -C root ."s + kIds, full_tree(true), "POSIX pax interchange format", true, true, false},
    {"python_gnu", python("GNU_FORMAT", true), full_tree(false), "GNU tar format", true, false, true},
    {"python_pax", python("PAX_FORMAT", true), full_tree(false), "POSIX pax interchange format", true, false, true},
    {"python_ustar", python("USTAR_FORMAT", false), ustar_tree(), "POSIX ustar format", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Peers, PeerArchives, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase> &info) { return info.param.label; });

}  // namespace
