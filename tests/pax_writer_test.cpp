// The pax writer (interchange and restricted): which records it emits and
// when, how it names the extended headers, and, through GNU tar and Python's
// tarfile, that archives of every kind of entry in ustar, pax and restricted
// pax read back as they were written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clocale>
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
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

using writer_test::EntryPtr;

// Writes entries to archives in memory and takes the bytes apart to check each header field and
// extended record. Most tests build an entry with regular, pass it to write_one, which collects
// the output through capture_write, then split the result with extended_of and parse the record
// body with records. Writing can change the entry, for example by setting its size to 0, and
// several tests check the entry afterwards. The last test instead writes the rows of members to
// real files and gives each one, with a text list of expectations, to a Python script that runs
// tarfile and tar.
EntryPtr regular(const char *path, int64_t size = 0) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path);
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 1000000000, 0);
  archive_entry_set_nlink(e.get(), 1);
  return e;
}

// Collects everything the writer sends; bpb 0 so that every piece arrives at
// once, and a limit after which the client fails (to inspect the headers of
// huge entries without writing their data).
struct Capture {
  std::string bytes;
  size_t limit = SIZE_MAX;
};
// Refuses a piece that would pass the limit as a whole, before storing any of it, so `bytes` holds
// complete pieces and never grows past `limit`. Returning the full length reports the piece as
// consumed, and -1 reports the failure together with the error set on the archive.
ssize_t capture_write(struct archive *a, void *data, const void *buffer, size_t length) {
  auto *c = static_cast<Capture *>(data);
  if (c->bytes.size() + length > c->limit) {
    archive_set_error(a, ENOSPC, "capture full");
    return -1;
  }
  c->bytes.append(static_cast<const char *>(buffer), length);
  return static_cast<ssize_t>(length);
}

// The status and the error text belong to the header call alone, not to the data or the finish
// that follow it.
struct Written {
  int status;
  std::string error;
  std::string bytes;
};

// Writes `entry` (with `data` as its content) in the given format.
Written write_one(int (*set_format)(struct archive *), struct archive_entry *entry,
                  std::string_view data = {}, size_t limit = SIZE_MAX) {
  Capture capture;
  capture.limit = limit;
  struct archive *a = archive_write_new();
  set_format(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(a, &capture, nullptr, capture_write, nullptr);
  Written w;
  w.status = archive_write_header(a, entry);
  // Copied at once, since the data and finish calls below work on the same archive and may set
  // another error.
  w.error = archive_error_string(a);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  // The closing zero blocks are sent during finish, so the captured bytes are copied only after
  // it.
  archive_write_finish(a);
  w.bytes = capture.bytes;
  return w;
}

// Cuts at the first NUL, or returns the full width when there is none. Other padding stays, which
// is why size fields are compared with "00000000000 ", blank included. The block must reach at
// least to `at`, or substr throws.
std::string field(const std::string &block, size_t at, size_t width) {
  std::string f = block.substr(at, width);
  return f.substr(0, f.find('\0'));
}

// The extended header at the start of the archive: its name and body.
struct Extended {
  // Stays false when the archive starts with an ordinary header; name and body are then empty and
  // main_header is the first block.
  bool present = false;
  std::string name;
  std::string body;
  // The 512-byte header of the entry itself, which follows the extended header and its padded body
  // when there is one.
  std::string main_header;
};
Extended extended_of(const std::string &archive) {
  Extended x;
  if (archive.size() < 512) return x;
  // Byte 156 of a tar header is the type flag, and 'x' marks an extended header for the next
  // entry.
  if (archive[156] != 'x') {
    x.main_header = archive.substr(0, 512);
    return x;
  }
  x.present = true;
  x.name = field(archive, 0, 100);
  std::string prefix = field(archive, 345, 155);
  // A ustar name can be split in two, with the leading directories in the prefix field at 345, so
  // the parts are joined with '/' again.
  if (!prefix.empty()) x.name = prefix + "/" + x.name;
  size_t size = std::stoul(field(archive, 124, 12), nullptr, 8);
  x.body = archive.substr(512, size);
  // The body is padded to whole blocks: a size of 900 gives (900 + 511) / 512 = 2 blocks, so the
  // main header starts at 512 + 1024 = 1536.
  size_t main_at = 512 + (size + 511) / 512 * 512;
  x.main_header = archive.substr(main_at, 512);
  return x;
}

// Steps through the body by the length that starts each record, not by newlines, so values may
// hold any bytes. For "21 hdrcharset=BINARY\n" the 21 counts its own digits, the blank and the
// newline; the blank is at 2, so the text is 21 - 3 - 1 = 17 bytes from position 3. The first '='
// ends the keyword, and a repeated keyword keeps its last value.
std::map<std::string, std::string> records(const std::string &body) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t space = body.find(' ', at);
    size_t length = std::stoul(body.substr(at, space - at));
    std::string record = body.substr(space + 1, length - (space + 1 - at) - 1);
    size_t eq = record.find('=');
    out[record.substr(0, eq)] = record.substr(eq + 1);
    at += length;
  }
  return out;
}

// Holds the character locale the name conversions depend on. The setting is process-wide, so
// TearDown puts "C" back for tests that run later in the same program.
class PaxWriter : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on in a locale that
  // cannot decode UTF-8.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(PaxWriter, RestrictedShortFileIsPlainUstar) {
  auto e = regular("plain.txt", 3);
  Written pax = write_one(archive_write_set_format_pax_restricted, e.get(), "abc");
  // A second entry is built because the writer may alter the one it is given, and the two outputs
  // must start from equal input.
  auto e2 = regular("plain.txt", 3);
  Written ustar = write_one(archive_write_set_format_ustar, e2.get(), "abc");
  EXPECT_EQ(pax.status, ARCHIVE_OK);
  EXPECT_EQ(pax.bytes, ustar.bytes);
}

TEST_F(PaxWriter, InterchangeAlwaysWritesAnExtendedHeader) {
  auto e = regular("dir/file", 0);
  archive_entry_set_ino64(e.get(), 77);
  archive_entry_set_atime(e.get(), 1000000005, 0);
  Written w = write_one(archive_write_set_format_pax, e.get());
  Extended x = extended_of(w.bytes);
  ASSERT_TRUE(x.present);
  EXPECT_EQ(x.name, "dir/PaxHeader/file");
  auto r = records(x.body);
  EXPECT_EQ(r["SCHILY.ino"], "77");
  EXPECT_EQ(r["SCHILY.nlink"], "1");
  // The device was never set on this entry, yet its record is expected; only its presence is
  // checked. Looking for absence must use count and come before any r[key] for the same key, since
  // indexing a map adds the missing key.
  EXPECT_EQ(r.count("SCHILY.dev"), 1u);
  EXPECT_EQ(r["atime"], "1000000005");
  EXPECT_EQ(r.count("ctime"), 0u);  // unset, so 0: not written
  EXPECT_EQ(r.count("mtime"), 0u);  // whole seconds fit the header
}

// The restricted variant writes an extended header only for what ustar cannot
// hold, and then without the device, inode and link count records that only
// the interchange variant carries (readers that do not know them warn).
TEST_F(PaxWriter, RestrictedExtendedHeaderHasNoDeviceInodeOrLinkCount) {
  const std::string long_name(120, 'n');
  // Each name needs a path record for its own reason: 120 bytes without a '/' cannot be split over
  // the ustar fields, and the other name is not ASCII.
  for (const std::string &name : {long_name, std::string("caf\xc3\xa9")}) {
    auto e = regular(name.c_str(), 0);
    archive_entry_set_ino64(e.get(), 77);
    archive_entry_set_dev(e.get(), 5);
    Written w = write_one(archive_write_set_format_pax_restricted, e.get());
    Extended x = extended_of(w.bytes);
    ASSERT_TRUE(x.present) << name;
    auto r = records(x.body);
    EXPECT_EQ(r["path"], name);
    for (const char *key : {"SCHILY.dev", "SCHILY.ino", "SCHILY.nlink"})
      EXPECT_EQ(r.count(key), 0u) << key << " for " << name;
  }
}

// "delete=PATTERN" drops the matching records (shell patterns, one option per
// pattern) but never the size, without which the data could not be found.
TEST_F(PaxWriter, DeleteOptionDropsMatchingRecords) {
  // Names the patterns to set on one writer and the keywords that must then be present or absent.
  // The keywords listed as dropped are ones the entry below would otherwise produce.
  struct Case {
    std::vector<const char *> patterns;
    std::vector<const char *> kept, dropped;
  };
  const Case cases[] = {
      {{"atime", "ctime"}, {"SCHILY.dev", "SCHILY.ino", "mtime", "path"}, {"atime", "ctime"}},
      {{"SCHILY.*"}, {"atime", "ctime", "path"}, {"SCHILY.dev", "SCHILY.ino", "SCHILY.nlink"}},
      {{"?time"}, {"SCHILY.nlink"}, {"atime", "ctime", "mtime"}},
      {{"*"}, {"size"}, {"path", "atime", "SCHILY.dev"}},
      {{"SCHILY.[di]*"}, {"SCHILY.nlink"}, {"SCHILY.dev", "SCHILY.ino"}},
  };
  for (const Case &c : cases) {
    auto e = regular(std::string(120, 'p').c_str(), 0);
    // The entry is built so that many records appear without any option: a flat 120-byte path, a
    // size of 17179869184, which is above the 8589934591 that eleven octal digits hold, and an
    // mtime with 5 nanoseconds, as whole seconds alone would give no mtime record.
    archive_entry_set_size(e.get(), int64_t{1} << 34);
    archive_entry_set_atime(e.get(), 1000000005, 0);
    archive_entry_set_ctime(e.get(), 1000000006, 0);
    archive_entry_set_mtime(e.get(), 1000000007, 5);
    struct archive *a = archive_write_new();
    archive_write_set_format_pax(a);
    for (const char *pattern : c.patterns) {
      const std::string option = std::string("pax:delete=") + pattern;
      // Each call adds one pattern to those already set, so the first case drops both atime and
      // ctime.
      ASSERT_EQ(archive_write_set_format_options(a, option.c_str()), ARCHIVE_OK) << option;
    }
    Capture capture;
    capture.limit = 8192;  // the headers only: the data would be 16 GiB
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &capture, nullptr, capture_write, nullptr);
    EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    archive_write_finish(a);
    Extended x = extended_of(capture.bytes);
    ASSERT_TRUE(x.present);
    auto r = records(x.body);
    // Copied into std::string first so that the label prints the pattern text; googletest prints a
    // char pointer together with its address.
    const std::string label = ::testing::PrintToString(std::vector<std::string>(c.patterns.begin(), c.patterns.end()));
    EXPECT_EQ(r["size"], std::to_string(int64_t{1} << 34)) << label;
    for (const char *key : c.kept) EXPECT_EQ(r.count(key), 1u) << key << " under " << label;
    for (const char *key : c.dropped) EXPECT_EQ(r.count(key), 0u) << key << " under " << label;
  }
}

// Unknown pax writer options are reported, not taken silently.
TEST_F(PaxWriter, UnknownOptionIsReported) {
  struct archive *a = archive_write_new();
  archive_write_set_format_pax(a);
  // The options are judged when they are set, so the archive needs neither a client nor an open
  // call.
  EXPECT_EQ(archive_write_set_format_options(a, "pax:nosuch=1"), ARCHIVE_WARN);
  archive_write_finish(a);
}

// Times are timespecs: the nanoseconds count forward from the seconds, so the
// text must name the same instant (before 1970 included).
struct TimeCase {
  int64_t seconds;
  long nanoseconds;
  const char *text;
};
// The nanoseconds are added to the seconds, so -2 s and 500000000 ns is -1.5, and -1 s and
// 999999999 ns is -0.000000001. Trailing zeros of the fraction are dropped and leading ones kept.
// The last two rows have whole seconds and still get a record, one for being negative and one for
// being 0x7FFFFFFF, while 1000000000 with no fraction gets none in the interchange test above.
const TimeCase kTimes[] = {
    {1000000000, 250000000, "1000000000.25"},
    {5, 1, "5.000000001"},
    {-2, 500000000, "-1.5"},
    {-1, 500000000, "-0.5"},
    {-1, 999999999, "-0.000000001"},
    {-3, 0, "-3"},
    {0x7FFFFFFF, 0, "2147483647"},
};

TEST_F(PaxWriter, TimesReadBackAsTheSameInstant) {
  for (const TimeCase &c : kTimes) {
    auto e = regular("t", 0);
    archive_entry_set_mtime(e.get(), c.seconds, c.nanoseconds);
    Written w = write_one(archive_write_set_format_pax, e.get());
    auto r = records(extended_of(w.bytes).body);
    EXPECT_EQ(r["mtime"], c.text) << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST_F(PaxWriter, RestrictedDropsFractionsUnlessSomethingElseNeedsTheHeader) {
  auto e = regular("t", 0);
  archive_entry_set_mtime(e.get(), 1000000000, 250000000);
  EXPECT_FALSE(extended_of(write_one(archive_write_set_format_pax_restricted, e.get()).bytes).present);

  // 3000000 does not fit seven octal digits, whose largest value is 2097151, so an extended header
  // is now needed, and the mtime with its fraction goes into it as well.
  archive_entry_set_uid(e.get(), 3000000);
  auto r = records(extended_of(write_one(archive_write_set_format_pax_restricted, e.get()).bytes).body);
  EXPECT_EQ(r["uid"], "3000000");
  EXPECT_EQ(r["mtime"], "1000000000.25");

  // A time before 1970 asks for the extended header by itself, with no other oversized field.
  auto old = regular("old", 0);
  archive_entry_set_mtime(old.get(), -2, 500000000);
  r = records(extended_of(write_one(archive_write_set_format_pax_restricted, old.get()).bytes).body);
  EXPECT_EQ(r["mtime"], "-1.5");
}

TEST_F(PaxWriter, RecordLengthCountsItsOwnDigits) {
  // keyword "uname", 91-byte value: the other parts make 99 bytes, so the
  // length needs three digits and the record is 102 bytes long.
  std::string name(91, 'u');
  auto e = regular("f", 0);
  archive_entry_copy_uname(e.get(), name.c_str());
  Written w = write_one(archive_write_set_format_pax_restricted, e.get());
  Extended x = extended_of(w.bytes);
  ASSERT_TRUE(x.present);
  // The 99 bytes are the 91 of the value, the 5 of the keyword, and the blank, '=' and newline.
  // Two digits would make 101, which itself needs three, so the length settles at 102.
  EXPECT_NE(x.body.find("102 uname=" + name + "\n"), std::string::npos);
  // Both headers hold the first 32 bytes.
  EXPECT_EQ(field(x.main_header, 265, 32), name.substr(0, 32));
  // The archive begins with the extended header, so offset 265 here is that header's own user name
  // field. All 32 bytes are used, with no NUL at the end.
  EXPECT_EQ(field(w.bytes, 265, 32), name.substr(0, 32));
}

TEST_F(PaxWriter, LongPathsGetRecordsOnlyWhenUstarCannotSplitThem) {
  // 150 bytes with the '/' after 100 of them: the first part fits the 155-byte prefix field and
  // the other 49 fit the name field, so no record is needed.
  std::string splittable = std::string(100, 'd') + "/" + std::string(49, 'f');
  auto e = regular(splittable.c_str(), 0);
  EXPECT_FALSE(extended_of(write_one(archive_write_set_format_pax_restricted, e.get()).bytes).present);

  // The same 150 bytes without a '/' leave nowhere to split, so the path must go into a record.
  std::string flat(150, 'f');
  auto e2 = regular(flat.c_str(), 0);
  Extended x = extended_of(write_one(archive_write_set_format_pax_restricted, e2.get()).bytes);
  ASSERT_TRUE(x.present);
  EXPECT_EQ(records(x.body)["path"], flat);
  // The main header keeps the first 99 bytes, leaving room for a NUL in the 100-byte field.
  EXPECT_EQ(field(x.main_header, 0, 100), flat.substr(0, 99));
  // "PaxHeader/" takes 10 bytes and 88 of the name follow, so the shortened name of 98 bytes fits
  // the name field.
  EXPECT_EQ(x.name, "PaxHeader/" + flat.substr(0, 88));
}

TEST_F(PaxWriter, LongHardLinkTarget) {
  std::string target(200, 't');
  auto e = regular("link", 4096);
  archive_entry_copy_hardlink(e.get(), target.c_str());
  Written w = write_one(archive_write_set_format_pax_restricted, e.get());
  Extended x = extended_of(w.bytes);
  EXPECT_EQ(records(x.body)["linkpath"], target);
  // A target of 200 bytes is over the 100 of the link field, which therefore holds a fixed text
  // while the record holds the real target. Type flag '1' still marks the entry as a hard link.
  EXPECT_EQ(field(x.main_header, 157, 100), "././@LongHardLink");
  EXPECT_EQ(x.main_header[156], '1');
  EXPECT_EQ(field(x.main_header, 124, 12), "00000000000 ");
  // The entry claimed 4096 bytes. The writer sets the size to 0 in the caller's entry too, which
  // tells the caller to send no data.
  EXPECT_EQ(archive_entry_size(e.get()), 0);
}

TEST_F(PaxWriter, HugeFileGetsSizeRecordAndFullWidthOctal) {
  auto e = regular("huge", 10LL << 30);
  // The client fails once the headers are out: the data is not needed.
  Written w = write_one(archive_write_set_format_pax_restricted, e.get(), {}, 4096);
  EXPECT_EQ(w.status, ARCHIVE_OK);
  Extended x = extended_of(w.bytes);
  EXPECT_EQ(records(x.body)["size"], std::to_string(10LL << 30));
  // 10 x 2^30 is 120000000000 in octal, twelve digits, so the number fills the field and leaves no
  // room for a blank or NUL. It is read with substr because the whole width matters.
  EXPECT_EQ(x.main_header.substr(124, 12), "120000000000");
}

TEST_F(PaxWriter, SizeRecordOnlyDescribesDataThatFollows) {
  // A symbolic link carries no data, whatever size its entry claims.
  auto e = regular("sl", 10LL << 30);
  // Replaces the regular-file type set by regular but leaves the huge size in place, so the size
  // is wrong for the new type on purpose.
  archive_entry_set_mode(e.get(), AE_IFLNK | 0777);
  archive_entry_copy_symlink(e.get(), "target");
  Written w = write_one(archive_write_set_format_pax, e.get());
  Extended x = extended_of(w.bytes);
  EXPECT_EQ(records(x.body).count("size"), 0u);
  EXPECT_EQ(field(x.main_header, 124, 12), "00000000000 ");
  // As with hard links, the size in the caller's entry is reset, so that it agrees with the zero
  // in the header.
  EXPECT_EQ(archive_entry_size(e.get()), 0);
}

TEST_F(PaxWriter, IdsAreWrittenUnsigned) {
  auto e = regular("ids", 0);
  // Held in a signed 32-bit number this would be -2, so the expected text shows that no sign is
  // introduced.
  archive_entry_set_uid(e.get(), 4294967294U);
  // 262144 is 1000000 in octal, the first value with a seventh digit, and it already gets a
  // record.
  archive_entry_set_gid(e.get(), 262144);
  auto r = records(extended_of(write_one(archive_write_set_format_pax_restricted, e.get()).bytes).body);
  EXPECT_EQ(r["uid"], "4294967294");
  EXPECT_EQ(r["gid"], "262144");
}

TEST_F(PaxWriter, ExtendedAttributesKeepTheirRawValues) {
  using namespace std::literals;
  auto e = regular("x", 0);
  // A file capability: binary, with NULs and a newline-sized byte inside.
  const std::string capability = "\x01\x00\x00\x02\x00\x20\x00\n\x00\x00"s;
  // The length is passed along with the pointer because the value contains NULs. The newline
  // inside it is harmless to records, which goes by length.
  archive_entry_xattr_add_entry(e.get(), "security.capability", capability.data(),
                                capability.size());
  // The percent sign and the blank must come back unchanged; a name used as a printf format would
  // be damaged here. The blank is no trouble for the parser either, since only the first blank of
  // a record ends the length.
  archive_entry_xattr_add_entry(e.get(), "user.%sp ace", "abc", 3);
  archive_entry_xattr_add_entry(e.get(), "user.empty", nullptr, 0);
  // '=' cannot stand in a keyword: this system's own encoded record.
  archive_entry_xattr_add_entry(e.get(), "user.a=b", "\x00\x01", 2);
  auto r = records(extended_of(write_one(archive_write_set_format_pax_restricted, e.get()).bytes).body);
  EXPECT_EQ(r["SCHILY.xattr.security.capability"], capability);
  EXPECT_EQ(r["SCHILY.xattr.user.%sp ace"], "abc");
  // The count is taken before the value is read, because r[key] would add a missing key with an
  // empty value and make both checks pass.
  EXPECT_EQ(r.count("SCHILY.xattr.user.empty"), 1u);
  EXPECT_EQ(r["SCHILY.xattr.user.empty"], "");
  // '=' becomes %3D in the keyword, and the value is base64 without padding: the bytes 00 01 give
  // the six-bit groups 0, 0 and 4, which are "AAE".
  EXPECT_EQ(r["CORVEX.xattr.user.a%3Db"], "AAE");
  EXPECT_EQ(r.count("SCHILY.xattr.user.a=b"), 0u);
}

// A file with holes: GNU sparse 1.0, the map at the start of the data, the
// real name in a record and a stand-in name in the header; the caller sends
// only the runs' bytes and its entry keeps the real size. Read back by this
// system's reader, the holes read as zeros.
TEST_F(PaxWriter, SparseEntriesAreGnuSparse10) {
  auto e = regular("dir/holes", 300);
  archive_entry_sparse_add_entry(e.get(), 0, 10);
  archive_entry_sparse_add_entry(e.get(), 100, 5);
  archive_entry_sparse_add_entry(e.get(), 300, 0);  // ends in a hole
  const std::string runs = std::string(10, 'a') + "bbbbb";
  // Only the 15 bytes of the two runs are sent, although the entry says 300.
  Written w = write_one(archive_write_set_format_pax_restricted, e.get(), runs);
  ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
  EXPECT_EQ(archive_entry_size(e.get()), 300);
  EXPECT_EQ(archive_entry_sparse_count(e.get()), 3);

  Extended x = extended_of(w.bytes);
  ASSERT_TRUE(x.present);
  auto r = records(x.body);
  EXPECT_EQ(r["GNU.sparse.major"], "1");
  EXPECT_EQ(r["GNU.sparse.minor"], "0");
  EXPECT_EQ(r["GNU.sparse.name"], "dir/holes");
  EXPECT_EQ(r["GNU.sparse.realsize"], "300");
  // The real name is in GNU.sparse.name; a path record would compete with it.
  EXPECT_EQ(r.count("path"), 0u);
  EXPECT_EQ(field(x.main_header, 0, 100), "dir/GNUSparseFile.0/holes");
  // What the archive stores is one 512-byte block for the map and then the 15 bytes of the runs,
  // so the header size is 527 and not 300.
  EXPECT_EQ(std::stoul(field(x.main_header, 124, 12), nullptr, 8), 512u + 15u);
  // Skips the extended header, its body padded to whole blocks, and the main header. A body of 150
  // bytes gives 512 + 512 + 512 = 1536.
  const size_t data_at = 512 + (x.body.size() + 511) / 512 * 512 + 512;
  // Decimal numbers, one to a line: the count 3, then an offset and a length for each run, which
  // are 0 and 10, 100 and 5, 300 and 0. These 19 bytes are followed by 493 NULs to fill the block.
  const std::string map = "3\n0\n10\n100\n5\n300\n0\n";
  EXPECT_EQ(w.bytes.substr(data_at, map.size()), map);
  EXPECT_EQ(w.bytes.substr(data_at + map.size(), 512 - map.size()),
            std::string(512 - map.size(), '\0'));
  EXPECT_EQ(w.bytes.substr(data_at + 512, 15), runs);

  struct archive *in = archive_read_new();
  archive_read_support_format_tar(in);
  ASSERT_EQ(archive_read_open_memory(in, w.bytes.data(), w.bytes.size()), ARCHIVE_OK);
  struct archive_entry *back = nullptr;
  ASSERT_EQ(archive_read_next_header(in, &back), ARCHIVE_OK) << archive_error_string(in);
  EXPECT_STREQ(archive_entry_pathname(back), "dir/holes");
  EXPECT_EQ(archive_entry_size(back), 300);
  std::string content(300, 'z');
  const void *block;
  size_t size;
  int64_t offset;
  std::string expected(300, '\0');
  expected.replace(0, 10, std::string(10, 'a'));
  expected.replace(100, 5, "bbbbb");
  // Starts as zeros and is filled only where blocks arrive, so a hole passes whether the reader
  // skips it or hands out zeros for it.
  std::string got(300, '\0');
  int status;
  while ((status = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
    // Checked before the copy, as replace would lengthen the string if a block ran past the end of
    // the file.
    ASSERT_LE(offset + static_cast<int64_t>(size), 300);
    got.replace(static_cast<size_t>(offset), size, static_cast<const char *>(block), size);
  }
  EXPECT_EQ(status, ARCHIVE_EOF);
  EXPECT_EQ(got, expected);
  archive_read_finish(in);
}

// Formats that cannot store holes drop the map, so the caller sends the
// whole data; a hard link never carries data and keeps no map either.
TEST_F(PaxWriter, EntriesStoredWithoutHolesLoseTheirMap) {
  for (auto set : {archive_write_set_format_ustar, archive_write_set_format_cpio}) {
    auto e = regular("holes", 300);
    archive_entry_sparse_add_entry(e.get(), 100, 5);
    Written w = write_one(set, e.get(), std::string(300, 'd'));
    EXPECT_EQ(w.status, ARCHIVE_OK) << w.error;
    // An empty map tells the caller that the holes are not stored, so all 300 bytes have to be
    // sent.
    EXPECT_EQ(archive_entry_sparse_count(e.get()), 0);
    // A search is used because the two formats have headers of different lengths, so the data
    // starts at different offsets.
    EXPECT_NE(w.bytes.find(std::string(300, 'd')), std::string::npos);
  }
  auto link = regular("link", 300);
  archive_entry_copy_hardlink(link.get(), "target");
  archive_entry_sparse_add_entry(link.get(), 100, 5);
  Written w = write_one(archive_write_set_format_pax, link.get());
  EXPECT_EQ(archive_entry_sparse_count(link.get()), 0);
  EXPECT_EQ(records(extended_of(w.bytes).body).count("GNU.sparse.major"), 0u);
}

// Formats without room for attributes, ACLs or flags say so once per
// archive, on the first entry that has any, and keep writing.
TEST_F(PaxWriter, OtherFormatsWarnOnceAboutLostMetadata) {
  // A null message means that the format can store the metadata, so neither of the two entries may
  // cause a warning.
  struct LossCase {
    int (*set)(struct archive *);
    const char *message;
  };
  const LossCase kCases[] = {
      {archive_write_set_format_ustar,
       "POSIX ustar format cannot store extended attributes, ACLs and file flags; they are left "
       "out of this archive"},
      {archive_write_set_format_cpio_newc,
       "SVR4 cpio nocrc format cannot store extended attributes, ACLs and file flags; they are "
       "left out of this archive"},
      {archive_write_set_format_pax, nullptr},
  };
  for (const LossCase &c : kCases) {
    Capture capture;
    struct archive *a = archive_write_new();
    c.set(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &capture, nullptr, capture_write, nullptr);
    SCOPED_TRACE(archive_format_name(a));
    // Comes first to show that the warning waits for an entry that really has something to lose.
    auto plain = regular("plain", 0);
    EXPECT_EQ(archive_write_header(a, plain.get()), ARCHIVE_OK);
    // Both entries carry an attribute, an ACL entry and a flag. The first must warn where the
    // format cannot hold them, and the second must return ARCHIVE_OK because the warning was
    // already given for this archive.
    for (int i = 0; i < 2; ++i) {
      auto rich = regular(i == 0 ? "rich1" : "rich2", 0);
      archive_entry_xattr_add_entry(rich.get(), "user.k", "v", 1);
      archive_entry_acl_add_entry(rich.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4,
                                  ARCHIVE_ENTRY_ACL_USER, 1001, "operator");
      archive_entry_set_fflags(rich.get(), 1, 0);
      const int r = archive_write_header(a, rich.get());
      if (c.message != nullptr && i == 0) {
        EXPECT_EQ(r, ARCHIVE_WARN);
        EXPECT_STREQ(archive_error_string(a), c.message);
      } else {
        EXPECT_EQ(r, ARCHIVE_OK);
      }
    }
    // The earlier warning concerns one header call and must not show up again in the status of the
    // close.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
  }
}

TEST_F(PaxWriter, NamesWithoutUnicodeFormAreStoredRaw) {
  // "\xff" is not UTF-8, so the name has no wide form in this locale.
  auto e = regular("caf\xff", 0);
  Written w = write_one(archive_write_set_format_pax_restricted, e.get());
  // A warning, not a failure: the entry is still written, and the checks below look at its
  // records.
  EXPECT_EQ(w.status, ARCHIVE_WARN);
  EXPECT_EQ(w.error, "Can't translate pathname 'caf\xff' to UTF-8");
  Extended x = extended_of(w.bytes);
  ASSERT_TRUE(x.present);
  // rfind with position 0 matches only at the start, so this asks for the record to come first,
  // ahead of the path whose raw bytes it announces.
  EXPECT_EQ(x.body.rfind("21 hdrcharset=BINARY\n", 0), 0u);
  EXPECT_EQ(records(x.body)["path"], "caf\xff");
}

TEST_F(PaxWriter, RefusedTypesFailAndWriteNothing) {
  auto e = regular("sock", 0);
  archive_entry_set_mode(e.get(), AE_IFSOCK | 0755);
  Written w = write_one(archive_write_set_format_pax, e.get());
  EXPECT_EQ(w.status, ARCHIVE_FAILED);
  EXPECT_EQ(w.error, "tar format cannot archive socket");
  EXPECT_EQ(w.bytes, std::string(1024, '\0'));  // end blocks only
}

struct AttributeNameCase {
  const char *path;  // null: no pathname
  mode_t type;
  const char *header_name;
};
// The extended header takes the entry's path with PaxHeader put in before the last element, so
// "a/b/c" becomes "a/b/PaxHeader/c". A path that is missing, "/" or "." has no ordinary last
// element, and a fixed word stands in its place.
const AttributeNameCase kAttributeNames[] = {
    {nullptr, AE_IFREG, "PaxHeader/blank"},
    {"/", AE_IFDIR, "/PaxHeader/rootdir"},
    {".", AE_IFDIR, "PaxHeader/currentdir"},
    {"a/b/c", AE_IFDIR, "a/b/PaxHeader/c"},
    {"dir/file", AE_IFREG, "dir/PaxHeader/file"},
    {"file", AE_IFREG, "PaxHeader/file"},
};

TEST_F(PaxWriter, ExtendedHeaderNames) {
  for (const auto &c : kAttributeNames) {
    EntryPtr e(archive_entry_new());
    // A null path leaves the entry without any pathname, which is a different case from an empty
    // one.
    if (c.path != nullptr) archive_entry_copy_pathname(e.get(), c.path);
    archive_entry_set_mode(e.get(), c.type | 0755);
    Written w = write_one(archive_write_set_format_pax, e.get());
    EXPECT_EQ(extended_of(w.bytes).name, c.header_name) << (c.path ? c.path : "(none)");
  }
}

// ---- Interoperability --------------------------------------------------------

// Every kind of entry the acceptance asks for; `pax_only` rows are beyond what
// ustar can hold.
struct Member {
  std::string name;
  char type;  // f d l h p c b
  int mode;
  unsigned uid, gid;
  // An empty string means that the name is not set on the entry at all, and the readers must then
  // report an empty name.
  std::string uname, gname;
  int64_t mtime;
  long mtime_nsec;
  std::string data;    // content of regular files
  std::string target;  // symlink target or hard-link target
  // Used for 'c' and 'b' rows only; to_entry leaves them out for the other types.
  unsigned major = 0, minor = 0;
  bool pax_only = false;
};

// The bytes repeat every 251 positions, as 7 and 251 have no common factor. That period does not
// divide 512, so blocks that are lost or swapped change the content. The cast wraps large sums,
// which brings in NULs and high bytes.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

std::vector<Member> members() {
  // 255 bytes is the most ustar can hold here: "n255/" and 150 bytes fill the 155-byte prefix, and
  // 99 are left for the name.
  std::string n255 = "n255/" + std::string(150, 'p') + "/" + std::string(99, 'q');
  // The part before the last '/' is 205 bytes, over the 155 of the prefix field, so this name
  // needs pax.
  std::string n300 = "n300/" + std::string(200, 'r') + "/" + std::string(94, 's');
  // The order matters: a hard link must come after the row it names, because tar links to a file
  // it has already extracted. Several rows sit at a limit, such as names of 100 and 101 bytes and
  // a link target of exactly 100.
  return {
      {"file3", 'f', 0644, 1000, 1000, "user", "group", 1700000000, 123456789, "abc", ""},
      {"n100/" + std::string(95, 'a'), 'f', 0600, 0, 0, "root", "root", 1600000000, 0,
       pattern(100000, 'x'), ""},
      {"n101/" + std::string(96, 'b'), 'f', 0640, 1, 2, "", "", 1600000001, 0, "101", ""},
      {n255, 'f', 0644, 5, 6, "u", "g", 1600000002, 0, "255", ""},
      {n300, 'f', 0644, 5, 6, "u", "g", 1600000003, 0, "300", "", 0, 0, true},
      {"\xc3\xbcnic\xc3\xb6" "de/\xe6\x97\xa5\xe6\x9c\xac.txt", 'f', 0644, 7, 8, "", "",
       1600000004, 0, "utf8", ""},
      {"dir", 'd', 0755, 0, 0, "", "", 1500000000, 0, "", ""},
      {"sym100", 'l', 0777, 0, 0, "", "", 1500000001, 0, "", std::string(100, 'L')},
      {"symlong", 'l', 0777, 0, 0, "", "", 1500000001, 0, "", std::string(180, 'M'), 0, 0,
       true},
      {"file3.link", 'h', 0644, 1000, 1000, "user", "group", 1700000000, 0, "", "file3"},
      {"n300.link", 'h', 0644, 5, 6, "u", "g", 1600000003, 0, "", n300, 0, 0, true},
      {"fifo", 'p', 0600, 0, 0, "", "", 1500000002, 0, "", ""},
      {"chr", 'c', 0600, 0, 0, "", "", 1500000003, 0, "", "", 1, 3},
      {"blk", 'b', 0640, 0, 0, "", "", 1500000004, 0, "", "", 7, 0},
      {"bigid", 'f', 0644, 3000000, 3000001, "", "", 1500000005, 0, "id", "", 0, 0, true},
      {"old", 'f', 0644, 0, 0, "", "", -2, 250000000, "old", "", 0, 0, true},
      {"older", 'f', 0644, 0, 0, "", "", -31536000, 0, "older", "", 0, 0, true},
      {"longuname", 'f', 0644, 9, 9, std::string(40, 'U'), std::string(35, 'G'), 1500000006, 0,
       "", "", 0, 0, true},
  };
}

EntryPtr to_entry(const Member &m) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), m.name.c_str());
  // A hard link has no file type of its own, so 'h' falls through to a regular file, and the
  // hard-link target set below makes the difference.
  mode_t type = m.type == 'd' ? AE_IFDIR : m.type == 'l' ? AE_IFLNK : m.type == 'p' ? AE_IFIFO
              : m.type == 'c' ? AE_IFCHR : m.type == 'b' ? AE_IFBLK : AE_IFREG;
  archive_entry_set_mode(e.get(), type | static_cast<mode_t>(m.mode));
  archive_entry_set_uid(e.get(), m.uid);
  archive_entry_set_gid(e.get(), m.gid);
  if (!m.uname.empty()) archive_entry_copy_uname(e.get(), m.uname.c_str());
  if (!m.gname.empty()) archive_entry_copy_gname(e.get(), m.gname.c_str());
  archive_entry_set_mtime(e.get(), m.mtime, m.mtime_nsec);
  // Rows other than regular files have empty data, so their size is 0.
  archive_entry_set_size(e.get(), static_cast<int64_t>(m.data.size()));
  archive_entry_set_nlink(e.get(), m.type == 'h' ? 2 : 1);
  if (m.type == 'l') archive_entry_copy_symlink(e.get(), m.target.c_str());
  if (m.type == 'h') archive_entry_copy_hardlink(e.get(), m.target.c_str());
  if (m.type == 'c' || m.type == 'b') {
    archive_entry_set_rdevmajor(e.get(), m.major);
    archive_entry_set_rdevminor(e.get(), m.minor);
  }
  return e;
}

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0xc3 would be negative and the shift
    // would give an index before the table. The mask on the next line cannot give a negative
    // index.
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// One line of blank-separated fields per member, for the checker below.
std::string expectations(const std::vector<Member> &list, bool exact_times) {
  std::string out;
  for (const Member &m : list) {
    // A format that drops fractions still keeps them for times before 1970, since those force an
    // mtime record. The row "old", at -2 s and 250000000 ns, is therefore compared exactly in
    // restricted pax too.
    bool exact = exact_times || m.mtime < 0;
    // Holds just the numeric fields. The strings, some of them long, are appended separately and
    // so need no bound.
    char line[256];
    std::snprintf(line, sizeof(line), " %c %o %u %u %lld %ld %d %u %u ", m.type, m.mode, m.uid,
                  m.gid, static_cast<long long>(m.mtime), m.mtime_nsec, exact ? 1 : 0, m.major,
                  m.minor);
    // The "x" before these fields keeps an empty string from vanishing when the script splits the
    // line at blanks; unhex removes it. The member name goes without one because it is not empty
    // in any row.
    out += hex(m.name) + line + "x" + hex(m.uname) + " x" + hex(m.gname) + " x" + hex(m.data) +
           " x" + hex(m.target) + "\n";
  }
  return out;
}

// Reads the archive with tarfile, lists it and extracts it with GNU tar, and
// compares both with the expectations. Prints every mismatch; exit status 0
// only when there is none.
constexpr const char *kChecker = R"PY(
import os, stat, subprocess, sys, tarfile
archive, expect_file, outdir, as_root = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
bad = []
def unhex(s): return bytes.fromhex(s[1:] if s.startswith("x") else s)
rows = []
for line in open(expect_file):
    f = line.split()
    rows.append(dict(name=unhex(f[0]), type=f[1], mode=int(f[2], 8), uid=int(f[3]), gid=int(f[4]),
                     mtime=int(f[5]), nsec=int(f[6]), exact=f[7] == "1", major=int(f[8]),
                     minor=int(f[9]), uname=unhex(f[10]).decode(), gname=unhex(f[11]).decode(),
                     data=unhex(f[12]), target=unhex(f[13])))
types = dict(f=tarfile.REGTYPE, d=tarfile.DIRTYPE, l=tarfile.SYMTYPE, h=tarfile.LNKTYPE,
             p=tarfile.FIFOTYPE, c=tarfile.CHRTYPE, b=tarfile.BLKTYPE)
def want_time(r): return r["mtime"] + r["nsec"] / 1e9
with tarfile.open(archive, errors="surrogateescape") as t:
    members = t.getmembers()
    if len(members) != len(rows): bad.append("tarfile: %d members, want %d" % (len(members), len(rows)))
    for m, r in zip(members, rows):
        name = os.fsencode(m.name)
        want = r["name"].rstrip(b"/")
        where = "tarfile %r" % want
        if name.rstrip(b"/") != want: bad.append("%s: name %r" % (where, name))
        if m.type != types[r["type"]]: bad.append("%s: type %r" % (where, m.type))
        if m.mode != r["mode"]: bad.append("%s: mode %o" % (where, m.mode))
        if (m.uid, m.gid) != (r["uid"], r["gid"]): bad.append("%s: ids %d %d" % (where, m.uid, m.gid))
        if m.uname != r["uname"] or m.gname != r["gname"]: bad.append("%s: names %r %r" % (where, m.uname, m.gname))
        t_ok = abs(m.mtime - want_time(r)) < 1e-6 if r["exact"] else int(m.mtime // 1) == r["mtime"]
        if not t_ok: bad.append("%s: mtime %r" % (where, m.mtime))
        if r["type"] in "lh" and os.fsencode(m.linkname) != r["target"]: bad.append("%s: link %r" % (where, m.linkname))
        if r["type"] in "cb" and (m.devmajor, m.devminor) != (r["major"], r["minor"]): bad.append("%s: dev" % where)
        if r["type"] == "f":
            data = t.extractfile(m).read()
            if data != r["data"]: bad.append("%s: data differs (%d bytes)" % (where, len(data)))
# SCHILY.dev/ino/nlink are unknown to some GNU tar versions, and GNU tar
# warns about times before 1970: neither is a fault of the archive.
quiet = ["--warning=no-unknown-keyword", "--warning=no-timestamp"]
listing = subprocess.run(["tar", "-tvf", archive] + quiet, capture_output=True)
if listing.returncode != 0 or listing.stderr: bad.append("tar -tvf: %r" % listing.stderr)
names = subprocess.run(["tar", "--quoting-style=literal", "-tf", archive], capture_output=True).stdout
if [n.rstrip(b"/") for n in names.split(b"\n") if n] != [r["name"].rstrip(b"/") for r in rows]:
    bad.append("tar -tf names differ: %r" % names)
opts = ["--numeric-owner"] if as_root else ["--no-same-owner"]
x = subprocess.run(["tar", "-xf", archive, "-C", outdir] + opts + quiet, capture_output=True)
if x.returncode != 0 or x.stderr: bad.append("tar -xf: %r" % x.stderr)
kinds = dict(f=stat.S_ISREG, d=stat.S_ISDIR, l=stat.S_ISLNK, h=stat.S_ISREG, p=stat.S_ISFIFO,
             c=stat.S_ISCHR, b=stat.S_ISBLK)
for r in rows:
    if not as_root and r["type"] in "cb": continue
    path = os.path.join(os.fsencode(outdir), r["name"])
    where = "extracted %r" % r["name"]
    try: st = os.lstat(path)
    except OSError as e: bad.append("%s: %s" % (where, e)); continue
    if not kinds[r["type"]](st.st_mode): bad.append("%s: kind %o" % (where, st.st_mode)); continue
    if r["type"] != "l" and stat.S_IMODE(st.st_mode) != r["mode"]: bad.append("%s: mode %o" % (where, st.st_mode))
    if as_root and (st.st_uid, st.st_gid) != (r["uid"], r["gid"]): bad.append("%s: ids" % where)
    want_ns = r["mtime"] * 10**9 + (r["nsec"] if r["exact"] else 0)
    if r["type"] not in "lh" and st.st_mtime_ns != want_ns: bad.append("%s: mtime %d, want %d" % (where, st.st_mtime_ns, want_ns))
    if r["type"] == "f" and open(path, "rb").read() != r["data"]: bad.append("%s: data" % where)
    if r["type"] == "l" and os.readlink(path) != r["target"]: bad.append("%s: target" % where)
    if r["type"] == "h" and st.st_ino != os.lstat(os.path.join(os.fsencode(outdir), r["target"])).st_ino: bad.append("%s: not linked" % where)
    if r["type"] in "cb" and (os.major(st.st_rdev), os.minor(st.st_rdev)) != (r["major"], r["minor"]): bad.append("%s: rdev" % where)
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";

// `pax` decides whether the rows marked pax_only are included, and `exact_times` whether the
// fraction of every time is expected to survive. Restricted pax has the first without the second,
// because a fraction alone does not make it write an extended header.
struct FormatCase {
  const char *label;
  int (*set_format)(struct archive *);
  bool pax;
  bool exact_times;
};
const FormatCase kFormats[] = {
    {"ustar", archive_write_set_format_ustar, false, false},
    {"pax", archive_write_set_format_pax, true, true},
    {"pax restricted", archive_write_set_format_pax_restricted, true, false},
};

// The shell returns a non-zero status when a program cannot be found, so a machine without these
// tools skips the test and does not fail it.
bool have_peers() {
  return std::system("tar --version >/dev/null 2>&1") == 0 &&
         std::system("python3 -c 'import tarfile' >/dev/null 2>&1") == 0;
}

TEST_F(PaxWriter, ArchivesReadBackIdenticallyByGnuTarAndTarfile) {
  if (!have_peers()) GTEST_SKIP() << "GNU tar or python3 missing";
  const writer_test::ScratchDir scratch("pax_writer_test");
  const fs::path &dir = scratch.path();
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before it is run. The expectations file below relies on the same thing.
  std::ofstream(dir / "checker.py") << kChecker;

  for (const FormatCase &format : kFormats) {
    SCOPED_TRACE(format.label);
    std::vector<Member> list;
    for (const Member &m : members()) {
      if (format.pax || !m.pax_only) list.push_back(m);
    }

    std::string archive = (dir / (std::string(format.label) + ".tar")).string();
    // The label "pax restricted" contains a blank, so its archive is named pax_restricted.tar.
    std::replace(archive.begin(), archive.end(), ' ', '_');
    struct archive *a = archive_write_new();
    ASSERT_EQ(format.set_format(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, archive.c_str()), ARCHIVE_OK);
    for (const Member &m : list) {
      EntryPtr e = to_entry(m);
      ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK) << m.name << ": "
                                                             << archive_error_string(a);
      // Rows without content have a size of 0 in the header, so no data call is made for them.
      if (!m.data.empty()) {
        ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                  static_cast<ssize_t>(m.data.size()));
      }
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    // Read after the close, which writes the end blocks, and before finish, which releases the
    // archive.
    int64_t produced = archive_position_uncompressed(a);
    archive_write_finish(a);

    // A regular file ends with the data: no padding beyond the end blocks.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(archive)), produced);
    // Every header, padded body and end block is a multiple of 512 bytes.
    EXPECT_EQ(fs::file_size(archive) % 512, 0u);

    std::string expect_file = archive + ".expect";
    std::ofstream(expect_file) << expectations(list, format.exact_times);
    fs::path out = archive + ".out";
    // The directory has to exist before the script runs, because tar changes into it with -C.
    fs::create_directories(out);
    // The last argument says whether the test runs as root. Only then does the script compare
    // owners on disk and look for the extracted device nodes, which an ordinary user cannot
    // create. The UTF-8 locale is for the non-ASCII member name, and 2>&1 puts Python's own errors
    // into the failure message.
    std::string command = "LC_ALL=C.UTF-8 python3 " + (dir / "checker.py").string() + " '" +
                          archive + "' '" + expect_file + "' '" + out.string() + "' " +
                          (geteuid() == 0 ? "1" : "0") + " 2>&1";
    const writer_test::CommandResult checker = writer_test::run_command(command);
    EXPECT_EQ(checker.status, 0) << checker.output;
  }
}

}  // namespace
