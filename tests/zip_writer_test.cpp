// The zip writer: the byte layout of members, central directory and end
// record, stored and deflated members, options, refused entries, and
// archives checked and extracted by unzip and Python's zipfile.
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
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;
using writer_test::EntryPtr;

namespace {

using writer_test::append_to_string;

// Reads two bytes as a little-endian number. The casts matter: plain char may be signed, and a
// byte such as 0xff would otherwise spread its sign over the high bits. Nothing checks the range,
// so at + 1 must lie inside the string.
uint32_t u16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// Built from two u16 reads, low half first, so the bytes 50 4B 01 02 give 0x02014B50. u16 returns
// an unsigned 32-bit value, so the shift by 16 can't overflow a signed int.
uint32_t u32(const std::string &s, size_t at) { return u16(s, at) | u16(s, at + 2) << 16; }

// Computes the expected checksum with zlib, independently of the writer. Zero is the start value
// of a fresh CRC.
uint32_t crc_of(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

// Builds an entry whose times and owners all differ: atime is mtime + 1, ctime is mtime + 2, and
// uid and gid are unlike each other. A writer or reader that swapped two of them would therefore
// fail the comparisons.
EntryPtr entry(const std::string &path, mode_t mode, int64_t size = 0, time_t mtime = 1234567890) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime, 0);
  archive_entry_set_atime(e.get(), mtime + 1, 0);
  archive_entry_set_ctime(e.get(), mtime + 2, 0);
  archive_entry_set_uid(e.get(), 1001);
  archive_entry_set_gid(e.get(), 2002);
  return e;
}

// An in-memory archive: the open call hands the address of bytes to the write callback, so the
// object must stay where it is while the archive is open. It also owns the handle, so a copy would
// finish the same handle twice.
struct ZipArchive {
  std::string bytes;
  struct archive *a = archive_write_new();
  explicit ZipArchive(const char *options = nullptr) {
    EXPECT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    // Zero turns blocking off. Output then reaches bytes without padding, which the exact sizes
    // and the offsets counted back from the end depend on.
    archive_write_set_bytes_per_block(a, 0);
    if (options != nullptr) {
      // Options have to be in place before the archive is opened and the first header is written.
      EXPECT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
    }
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr);
  }
  // The destructor body runs before the members are destroyed, so bytes still exists if finishing
  // the archive writes more output.
  ~ZipArchive() { archive_write_finish(a); }
  // Writes the header, then the data in one call, and returns the header's result for the caller
  // to check. Data is offered only after OK or WARN; the result codes grow more negative with
  // severity, hence the >= comparison.
  int add(struct archive_entry *e, std::string_view data = {}) {
    int r = archive_write_header(a, e);
    if (r >= ARCHIVE_WARN && !data.empty()) {
      EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    return r;
  }
  // Closing finishes the last member and writes the central directory and end record, so offsets
  // near the end hold only after this call. The result refers to the member string and is valid
  // only as long as this object lives.
  const std::string &close() {
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    return bytes;
  }
};

// What our reader makes of an archive.
struct ReadBack {
  std::string name;
  std::string data;
  // Kept apart from one another so that a test can see which of the three times the reader took
  // from which field.
  time_t mtime, atime, ctime;
  int64_t uid, gid;
  mode_t mode;
};

// Reads all members in archive order through the library's own reader. Problems are recorded as
// non-fatal failures, so the caller still gets the members read up to that point and should check
// the count before indexing.
std::vector<ReadBack> read_back(const std::string &bytes) {
  std::vector<ReadBack> out;
  struct archive *a = archive_read_new();
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry *e;
  // Declared outside the loop because its last value is needed afterwards: only ARCHIVE_EOF means
  // a proper end, while any other code stopped the reading early.
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadBack rb{archive_entry_pathname(e), "",
                archive_entry_mtime(e),    archive_entry_atime(e),
                archive_entry_ctime(e),    archive_entry_uid(e),
                archive_entry_gid(e),      archive_entry_mode(e)};
    char buf[8192];
    ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) rb.data.append(buf, n);
    // The data loop ends on zero as well as on a negative error code, and this tells the two
    // apart.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(rb);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_finish(a);
  return out;
}

// ---- Layout. ----

TEST(ZipWriter, OneStoredFileLayout) {
  // Stored data keeps every offset below predictable, since the three data bytes take exactly
  // three bytes in the archive.
  ZipArchive zip("compression=store");
  auto e = entry("a", AE_IFREG | 0644, 3);
  ASSERT_EQ(zip.add(e.get(), "abc"), ARCHIVE_OK);
  const std::string &z = zip.close();
  // Local part: 30 header + 1 name + 32 extra + 3 data + 16 descriptor = 82. Central directory: 46
  // header + 1 name + 24 extra = 71. With the 22-byte end record that makes 175.
  ASSERT_EQ(z.size(), 175u);
  // Local header.
  EXPECT_EQ(z.substr(0, 4), "PK\3\4"s);
  EXPECT_EQ(u16(z, 4), 20u);
  EXPECT_EQ(u16(z, 6), 8u);   // data descriptor
  EXPECT_EQ(u16(z, 8), 0u);   // stored
  EXPECT_EQ(u32(z, 14), 0u);  // CRC only in the descriptor
  // A stored member's compressed size equals its declared size, so both sizes can stand in the
  // local header even though the CRC has to wait for the data.
  EXPECT_EQ(u32(z, 18), 3u);
  EXPECT_EQ(u32(z, 22), 3u);
  EXPECT_EQ(u16(z, 26), 1u);
  // UT takes 4 + 13 = 17 bytes and ux takes 4 + 11 = 15, together 32. That puts ux at 31 + 17 = 48
  // and the data at 63.
  EXPECT_EQ(u16(z, 28), 32u);
  EXPECT_EQ(z[30], 'a');
  // Local extra: UT with three times, ux with 32-bit uid and gid.
  EXPECT_EQ(u16(z, 31), 0x5455u);
  EXPECT_EQ(u16(z, 33), 13u);
  // One flag bit for each time present: 1 for mtime, 2 for atime and 4 for ctime.
  EXPECT_EQ(z[35], 7);
  EXPECT_EQ(u32(z, 36), 1234567890u);
  EXPECT_EQ(u32(z, 40), 1234567891u);
  EXPECT_EQ(u32(z, 44), 1234567892u);
  EXPECT_EQ(u16(z, 48), 0x7875u);
  EXPECT_EQ(u16(z, 50), 11u);
  // Field version 1, then the length in bytes of the uid that follows.
  EXPECT_EQ(z.substr(52, 2), "\1\4"s);
  EXPECT_EQ(u32(z, 54), 1001u);
  EXPECT_EQ(z[58], 4);
  EXPECT_EQ(u32(z, 59), 2002u);
  EXPECT_EQ(z.substr(63, 3), "abc");
  // Descriptor.
  EXPECT_EQ(u32(z, 66), 0x08074B50u);
  EXPECT_EQ(u32(z, 70), crc_of("abc"));
  EXPECT_EQ(u32(z, 74), 3u);
  EXPECT_EQ(u32(z, 78), 3u);
  // Central directory at 82.
  EXPECT_EQ(u32(z, 82), 0x02014B50u);
  EXPECT_EQ(u16(z, 86), 0x032du);  // Unix, 4.5
  EXPECT_EQ(u16(z, 88), 20u);
  EXPECT_EQ(u16(z, 90), 8u);
  EXPECT_EQ(u16(z, 92), 0u);
  EXPECT_EQ(u32(z, 94), u32(z, 10));  // same DOS time as the local header
  EXPECT_EQ(u32(z, 98), crc_of("abc"));
  EXPECT_EQ(u32(z, 102), 3u);
  EXPECT_EQ(u32(z, 106), 3u);
  EXPECT_EQ(u16(z, 110), 1u);
  // The central UT field carries only the mtime, 4 + 5 = 9 bytes; with the 15 bytes of ux that
  // gives 24.
  EXPECT_EQ(u16(z, 112), 24u);
  // The Unix mode sits in the upper half of the external attributes. 0100644 shifted by 16 sets
  // the top bit, so the arithmetic is kept unsigned.
  EXPECT_EQ(u32(z, 120), (AE_IFREG | 0644u) << 16);
  // Offset of the member's local header, zero because it is the first thing in the archive.
  EXPECT_EQ(u32(z, 124), 0u);
  EXPECT_EQ(z[128], 'a');
  EXPECT_EQ(u16(z, 129), 0x5455u);
  EXPECT_EQ(u16(z, 131), 5u);
  // The flags still name all three times although only the mtime follows here; they describe the
  // local field.
  EXPECT_EQ(z[133], 7);
  EXPECT_EQ(u32(z, 134), 1234567890u);
  EXPECT_EQ(u16(z, 138), 0x7875u);
  EXPECT_EQ(u16(z, 140), 11u);
  EXPECT_EQ(u32(z, 144), 1001u);
  EXPECT_EQ(u32(z, 149), 2002u);
  // End record.
  EXPECT_EQ(u32(z, 153), 0x06054B50u);
  EXPECT_EQ(u16(z, 161), 1u);
  EXPECT_EQ(u16(z, 163), 1u);
  // Size of the central directory, followed by its offset; 82 + 71 = 153 is where the end record
  // begins.
  EXPECT_EQ(u32(z, 165), 71u);
  EXPECT_EQ(u32(z, 169), 82u);
  EXPECT_EQ(u16(z, 173), 0u);
}

// Takes ordinary calendar numbers and converts them to the bases struct tm uses: years since 1900
// and months from zero.
struct tm local_tm(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies, so the hour given is
  // the local wall-clock hour in any time zone.
  t.tm_isdst = -1;
  return t;
}

TEST(ZipWriter, DosTime) {
  struct Case {
    struct tm when;
    // Date in the upper 16 bits and time in the lower. For 2024-07-14 13:45:31 the year is 2024 -
    // 1980 = 44 and the seconds are stored in steps of two, 31 / 2 = 15, so the odd second is
    // lost.
    uint32_t want;
  } cases[] = {
      {local_tm(2024, 7, 14, 13, 45, 31),
       (44u << 9 | 7u << 5 | 14u) << 16 | (13u << 11 | 45u << 5 | 15u)},
      // Before 1980 the form has no room; the earliest time it has is used.
      {local_tm(1970, 1, 1, 12, 0, 0), (1u << 5 | 1u) << 16},
  };
  // Copied rather than taken by const reference because mktime writes normalized values back into
  // the struct it is given.
  for (Case c : cases) {
    time_t t = mktime(&c.when);
    ZipArchive zip;
    auto e = entry("f", AE_IFREG | 0644, 0, t);
    ASSERT_EQ(zip.add(e.get()), ARCHIVE_OK);
    const std::string &z = zip.close();
    EXPECT_EQ(u32(z, 10), c.want);
    // Skips the 30-byte header, the one-byte name, and the UT field's 4-byte head and flag byte to
    // reach the mtime.
    EXPECT_EQ(u32(z, 30 + 1 + 5), static_cast<uint32_t>(t));  // exact in the UT field
  }
}

TEST(ZipWriter, DirectoriesGetASlashAndNoData) {
  for (const char *options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    ZipArchive zip(options);
    // The nonzero size imitates what lstat reports for a directory. The writer drops it and also
    // changes the caller's entry, as the size check below shows.
    auto d = entry("d", AE_IFDIR | 0755, 4096);
    ASSERT_EQ(zip.add(d.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(d.get()), 0);
    // A name that already ends in a slash must not get a second one.
    auto d2 = entry("e/", AE_IFDIR | 0700);
    ASSERT_EQ(zip.add(d2.get()), ARCHIVE_OK);
    const std::string &z = zip.close();
    EXPECT_EQ(u16(z, 26), 2u);
    EXPECT_EQ(z.substr(30, 2), "d/");
    EXPECT_EQ(u32(z, 22), 0u);
    bool deflate = std::string(options) == "compression=deflate";
    EXPECT_EQ(u16(z, 8), deflate ? 8u : 0u);
    // The empty deflate stream is two bytes.
    size_t descriptor = 30 + 2 + 32 + (deflate ? 2 : 0);
    EXPECT_EQ(u32(z, descriptor), 0x08074B50u);
    // Compressed size in the descriptor: even a member without data has a two-byte stream under
    // deflate, but nothing at all when stored.
    EXPECT_EQ(u32(z, descriptor + 8), deflate ? 2u : 0u);
    auto back = read_back(z);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "d/");
    EXPECT_EQ(back[1].name, "e/");
    EXPECT_EQ(back[0].mode & AE_IFMT, static_cast<mode_t>(AE_IFDIR));
  }
}

TEST(ZipWriter, Options) {
  struct Case {
    const char *options;
    int want;
  } cases[] = {
      {"compression=store", ARCHIVE_OK},     {"compression=deflate", ARCHIVE_OK},
      {"zip:compression=store", ARCHIVE_OK}, {"compression=lzma", ARCHIVE_WARN},
      {"compression", ARCHIVE_WARN},         {"level=9", ARCHIVE_WARN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    // Uses a bare handle because the ZipArchive constructor expects its options to be accepted,
    // while half of these must give a warning.
    struct archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_options(a, c.options), c.want);
    archive_write_finish(a);
  }
}

TEST(ZipWriter, DeflatedMembersHaveTheirSizesInTheDescriptor) {
  ZipArchive zip;  // deflate is the default
  const std::string data(5000, 'z');
  auto first = entry("deflated", AE_IFREG | 0644, 5000);
  ASSERT_EQ(zip.add(first.get(), data), ARCHIVE_OK);
  auto second = entry("next", AE_IFREG | 0644, 1);
  ASSERT_EQ(zip.add(second.get(), "n"), ARCHIVE_OK);
  const std::string &z = zip.close();
  EXPECT_EQ(u16(z, 8), 8u);
  EXPECT_EQ(u32(z, 18), 0u);  // compressed size only in the descriptor
  EXPECT_EQ(u32(z, 22), 5000u);
  // The search starts at 4 to step over the first member's own signature at offset 0.
  size_t second_header = z.find("PK\3\4"s, 4);
  ASSERT_NE(second_header, std::string::npos);
  ASSERT_LT(second_header, 200u);  // 5000 equal bytes deflate to little
  // The 16-byte descriptor ends exactly where the next local header starts, so it can be found
  // without knowing the compressed length.
  size_t descriptor = second_header - 16;
  EXPECT_EQ(u32(z, descriptor), 0x08074B50u);
  EXPECT_EQ(u32(z, descriptor + 4), crc_of(data));
  // What lies between the local header (30 bytes, 8 of name, 32 of extra) and the descriptor is
  // the compressed data, so its length must equal the recorded size.
  EXPECT_EQ(u32(z, descriptor + 8), descriptor - 30 - 8 - 32);
  EXPECT_EQ(u32(z, descriptor + 12), 5000u);
  auto back = read_back(z);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data, data);
  EXPECT_EQ(back[1].data, "n");
}

TEST(ZipWriter, RefusedEntriesLeaveAValidArchive) {
  ZipArchive zip;
  auto before = entry("before", AE_IFREG | 0644, 2);
  ASSERT_EQ(zip.add(before.get(), "b1"), ARCHIVE_OK);
  struct Case {
    const char *label;
    EntryPtr e;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"symlink without target", entry("link", AE_IFLNK | 0777),
                   "Symbolic link without a target"});
  cases.push_back({"fifo", entry("fifo", AE_IFIFO | 0644), "Filetype not supported"});
  // A link entry copied from another archive has no data to give.
  cases.push_back({"hard link", entry("second name", AE_IFREG | 0644), "Hard link without its data"});
  // Both calls act on the case just added, so they must stay directly after its push_back.
  archive_entry_unset_size(cases.back().e.get());
  archive_entry_copy_hardlink(cases.back().e.get(), "before");
  for (Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Completes the previous member first. Otherwise its remaining compressed bytes and descriptor
    // could come out during the refused header call and be counted as output of the refused entry.
    archive_write_finish_entry(zip.a);
    size_t size_before = zip.bytes.size();
    // FAILED rather than FATAL: this entry is lost, but the archive stays usable, which the
    // "after" member then proves.
    EXPECT_EQ(archive_write_header(zip.a, c.e.get()), ARCHIVE_FAILED);
    // Only the beginning is compared, so the message may go on with further detail.
    EXPECT_EQ(std::string(archive_error_string(zip.a)).substr(0, c.want.size()), c.want);
    EXPECT_EQ(archive_errno(zip.a), ARCHIVE_ERRNO_MISC);
    // Data offered for a refused entry goes nowhere.
    EXPECT_EQ(archive_write_data(zip.a, "xx", 2), 0);
    EXPECT_EQ(zip.bytes.size(), size_before);
  }
  auto after = entry("after", AE_IFREG | 0644, 2);
  ASSERT_EQ(zip.add(after.get(), "a2"), ARCHIVE_OK);
  auto back = read_back(zip.close());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data, "b1");
  EXPECT_EQ(back[1].data, "a2");
  // The total member count is at offset 10 of the 22-byte end record, that is 12 bytes before the
  // end. Refused entries must not be counted.
  EXPECT_EQ(u16(zip.bytes, zip.bytes.size() - 12), 2u);  // member count
}

// Data that is missing or beyond the declared size keeps the declared size.
TEST(ZipWriter, DataIsHeldToTheDeclaredSize) {
  for (const char *options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    ZipArchive zip(options);
    auto short_entry = entry("short", AE_IFREG | 0644, 10);
    ASSERT_EQ(archive_write_header(zip.a, short_entry.get()), ARCHIVE_OK);
    // Only 4 of the 10 declared bytes are supplied. The missing 6 are filled with zeros when the
    // next header closes this member.
    EXPECT_EQ(archive_write_data(zip.a, "1234", 4), 4);
    auto long_entry = entry("long", AE_IFREG | 0644, 3);
    ASSERT_EQ(archive_write_header(zip.a, long_entry.get()), ARCHIVE_OK);
    // The return value is the number of bytes taken, 3 of 6; once the declared size is reached,
    // further writes take nothing and return 0 rather than an error.
    EXPECT_EQ(archive_write_data(zip.a, "abcdef", 6), 3);
    EXPECT_EQ(archive_write_data(zip.a, "gh", 2), 0);
    auto back = read_back(zip.close());
    ASSERT_EQ(back.size(), 2u);
    // The s suffix keeps the embedded zeros; a plain C string would end after "1234".
    EXPECT_EQ(back[0].data, "1234\0\0\0\0\0\0"s);
    EXPECT_EQ(back[1].data, "abc");
  }
}

TEST(ZipWriter, RoundTripThroughTheReader) {
  // One MiB in which every third byte is pseudo-random and the rest are 'q'. It compresses, but
  // not to next to nothing, so the deflate path has to emit a good deal of output. The unsigned
  // arithmetic wraps by definition, so the data is the same on every run.
  std::string big(1 << 20, '\0');
  uint32_t x = 7;
  for (size_t i = 0; i < big.size(); ++i) {
    x = x * 1103515245 + 12345;
    big[i] = static_cast<char>(i % 3 == 0 ? x >> 16 : 'q');
  }
  for (const char *options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    ZipArchive zip(options);
    auto d = entry("dir", AE_IFDIR | 0755);
    ASSERT_EQ(zip.add(d.get()), ARCHIVE_OK);
    auto f = entry("dir/big", AE_IFREG | 0600, static_cast<int64_t>(big.size()), 1600000001);
    ASSERT_EQ(archive_write_header(zip.a, f.get()), ARCHIVE_OK);
    // Many small writes, as a copy loop does.
    for (size_t at = 0; at < big.size(); at += 1000) {
      // The last write is shorter: 1048576 bytes leave 576 after 1048 full pieces.
      size_t n = std::min<size_t>(1000, big.size() - at);
      ASSERT_EQ(archive_write_data(zip.a, big.data() + at, n), static_cast<ssize_t>(n));
    }
    auto empty = entry("empty", AE_IFREG | 0644, 0);
    ASSERT_EQ(zip.add(empty.get()), ARCHIVE_OK);
    auto back = read_back(zip.close());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].name, "dir/");
    EXPECT_EQ(back[1].name, "dir/big");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of binary data.
    EXPECT_TRUE(back[1].data == big);
    // An odd second, which the two-second DOS time can't hold, so the exact value has to come from
    // the UT field.
    EXPECT_EQ(back[1].mtime, 1600000001);
    EXPECT_EQ(back[1].atime, 1600000002);
    EXPECT_EQ(back[1].ctime, 1600000003);
    EXPECT_EQ(back[1].uid, 1001);
    EXPECT_EQ(back[1].gid, 2002);
    EXPECT_EQ(back[2].data, "");
  }
}

TEST(ZipWriter, SelectedByCodeAndName) {
  for (int by_name : {0, 1}) {
    struct archive *a = archive_write_new();
    ASSERT_EQ(by_name ? archive_write_set_format_by_name(a, "zip")
                      : archive_write_set_format(a, ARCHIVE_FORMAT_ZIP),
              ARCHIVE_OK)
        << archive_error_string(a);
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_ZIP);
    EXPECT_STREQ(archive_format_name(a), "ZIP");
    archive_write_finish(a);
  }
}

// Past 65,535 members the counts go into the Zip64 end record; the 16-bit
// ones say "look there".
TEST(ZipWriter, MemberCountPastSixteenBitsUsesZip64) {
  ZipArchive zip;
  EntryPtr e = entry("", AE_IFDIR | 0755);
  for (int i = 0; i < 65536; ++i) {
    // One entry serves for all members, so its name is set anew each time. Directories keep the
    // loop free of data writes.
    archive_entry_copy_pathname(e.get(), std::to_string(i).c_str());
    ASSERT_EQ(archive_write_header(zip.a, e.get()), ARCHIVE_OK) << i;
  }
  const std::string &z = zip.close();
  // 65536 doesn't fit in 16 bits, so the field is filled with ones instead of wrapping to 0.
  EXPECT_EQ(u16(z, z.size() - 12), 0xffffu);
  // The end of the archive is read backwards: the 22-byte end record comes last, before it the
  // 20-byte Zip64 locator, and before that the 56-byte Zip64 end record.
  size_t locator = z.size() - 22 - 20;
  EXPECT_EQ(u32(z, locator), 0x07064B50u);
  size_t end64 = locator - 56;
  EXPECT_EQ(u32(z, end64), 0x06064B50u);
  // The locator's offset and the count below are 64-bit fields; their low halves are enough for
  // values this small.
  EXPECT_EQ(u32(z, locator + 8), end64);
  EXPECT_EQ(u32(z, end64 + 32), 65536u);
  auto back = read_back(z);
  ASSERT_EQ(back.size(), 65536u);
  EXPECT_EQ(back.back().name, "65535/");
}

// ---- Peers. ----

bool have(const char *tool) {
  // The shell's command -v succeeds only if the tool is found. The name goes into the command line
  // unquoted, so it must be a plain word.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PeerMember {
  std::string name;
  mode_t mode;
  std::string data;
};

// Called both for writing and for checking, so it has to return the same members each time.
// Directories come before their contents, and the order is the one the listings are compared with.
std::vector<PeerMember> peer_members() {
  std::string big(300000, '\0');
  // The product alone repeats every 256 bytes; the shifted term changes every 512, so the data
  // compresses without being uniform.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return {
      {"top", AE_IFDIR | 0755, ""},
      {"top/sub", AE_IFDIR | 0700, ""},
      {"top/big.bin", AE_IFREG | 0644, big},
      {"top/sub/run.sh", AE_IFREG | 0755, "#!/bin/sh\necho hi\n"},
      {"top/empty", AE_IFREG | 0600, ""},
  };
}

const time_t kPeerMtime = 1500000000;  // even: the DOS time holds it exactly

// Returns void because the ASSERT macros need it. A failed one leaves only this function, which is
// why callers test HasFatalFailure afterwards.
void write_peer_archive(const fs::path &path, const char *options) {
  struct archive *a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const PeerMember &m : peer_members()) {
    auto e = entry(m.name, m.mode, static_cast<int64_t>(m.data.size()), kPeerMtime);
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    if (!m.data.empty()) {
      ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                static_cast<ssize_t>(m.data.size()));
    }
  }
  // Closed and checked here, before finishing, so that an error in writing the directory is
  // noticed before another program opens the file.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
}

TEST(ZipWriterInterop, UnzipTestsListsAndExtracts) {
  if (!have("unzip")) GTEST_SKIP() << "unzip missing";
  writer_test::ScratchDir scratch("zip_writer_unzip");
  const fs::path &dir = scratch.path();
  for (const char *options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    fs::path archive = dir / "out.zip";
    write_peer_archive(archive, options);
    if (HasFatalFailure()) return;
    writer_test::CommandResult t = writer_test::run_command("unzip -t '" + archive.string() + "'");
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;

    writer_test::CommandResult l = writer_test::run_command("unzip -Z1 '" + archive.string() + "'");
    EXPECT_EQ(l.status, 0);
    // With -Z1 unzip prints bare names, one per line in central directory order, so this checks
    // the order and the added slashes together.
    EXPECT_EQ(l.output, "top/\ntop/sub/\ntop/big.bin\ntop/sub/run.sh\ntop/empty\n");
    writer_test::CommandResult sizes =
        writer_test::run_command("unzip -l '" + archive.string() + "' | grep big.bin");
    EXPECT_NE(sizes.output.find("300000"), std::string::npos) << sizes.output;

    fs::path out = dir / "x";
    // Both passes use the same directory; files left from the first would make unzip ask about
    // overwriting and could hide a failed extraction.
    fs::remove_all(out);
    fs::create_directories(out);
    writer_test::CommandResult x = writer_test::run_command(
        "cd '" + out.string() + "' && unzip -q '" + archive.string() + "' 2>&1");
    EXPECT_EQ(x.status, 0) << x.output;
    for (const PeerMember &m : peer_members()) {
      SCOPED_TRACE(m.name);
      struct stat st;
      // Asserted, since st is unset if the call fails. lstat looks at the extracted object itself
      // and wouldn't follow a link.
      ASSERT_EQ(lstat((out / m.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & AE_IFMT, m.mode & AE_IFMT);
      // Directories are checked for their type only; contents, permissions and time are compared
      // for regular files.
      if ((m.mode & AE_IFMT) == AE_IFREG) {
        EXPECT_TRUE(slurp(out / m.name) == m.data);
        EXPECT_EQ(st.st_mode & 07777, m.mode & 07777);
        EXPECT_EQ(st.st_mtime, kPeerMtime);
      }
    }
  }
}

TEST(ZipWriterInterop, PythonZipfileReadsIdentically) {
  if (!have("python3")) GTEST_SKIP() << "python3 missing";
  writer_test::ScratchDir scratch("zip_writer_py");
  const fs::path &dir = scratch.path();
  // Python prints each member's name, mode, DOS time, size and CRC-checked
  // bytes (testzip reads every member) and extracts them.
  const std::string script = R"PY(
import sys, time, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        data = z.read(i)
        stamp = '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time
        print(i.filename, oct(i.external_attr >> 16), i.compress_type, stamp, len(data))
    z.extractall(sys.argv[2])
)PY";
  fs::path py = dir / "check.py";
  { std::ofstream(py) << script; }
  struct tm local {};
  // DOS times are local times without a zone, so the expected stamp is made in the local zone too.
  localtime_r(&kPeerMtime, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  for (const char *options : {"compression=deflate", "compression=store"}) {
    SCOPED_TRACE(options);
    fs::path archive = dir / "out.zip";
    write_peer_archive(archive, options);
    if (HasFatalFailure()) return;
    fs::path out = dir / "x";
    fs::remove_all(out);
    writer_test::CommandResult r = writer_test::run_command(
        "python3 '" + py.string() + "' '" + archive.string() + "' '" + out.string() + "' 2>&1");
    // A failed assert or a CRC error in the script ends Python with a nonzero status, and its
    // traceback is in the output.
    ASSERT_EQ(r.status, 0) << r.output;
    // The ZIP method numbers: 0 for stored, 8 for deflated.
    int method = std::string(options) == "compression=store" ? 0 : 8;
    std::string want;
    for (const PeerMember &m : peer_members()) {
      char mode[16];
      // Matches Python's oct(), which puts 0o in front: 0100644 becomes 0o100644. The file type
      // bits are included.
      snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(m.mode));
      std::string name = m.name + ((m.mode & AE_IFMT) == AE_IFDIR ? "/" : "");
      want += name + " " + mode + " " + std::to_string(method) + " " + stamp + " " +
              std::to_string(m.data.size()) + "\n";
      if ((m.mode & AE_IFMT) == AE_IFREG) {
        EXPECT_TRUE(slurp(out / m.name) == m.data) << m.name;
      }
    }
    EXPECT_EQ(r.output, want);
  }
}

TEST(ZipWriterInterop, TesselCreatesZipThatUnzipAccepts) {
  if (!have("unzip")) GTEST_SKIP() << "unzip missing";
  // The path comes from the build directory macro. Unlike unzip, tessel belongs to the build, so
  // its absence fails the test instead of skipping it.
  const fs::path tessel = fs::path(CORVEX_BINARY_DIR) / "tar/tessel";
  ASSERT_TRUE(fs::exists(tessel)) << tessel;
  writer_test::ScratchDir scratch("zip_writer_tessel");
  const fs::path &dir = scratch.path();
  fs::create_directories(dir / "tree/a/b");
  std::string text;
  for (int i = 0; i < 30000; ++i) text += std::to_string(i * 7) + "\n";
  { std::ofstream(dir / "tree/a/b/numbers") << text; }
  { std::ofstream(dir / "tree/top") << "top\n"; }
  // Run from inside the scratch directory so that the stored names are relative and begin with
  // tree/.
  writer_test::CommandResult c = writer_test::run_command(
      "cd '" + dir.string() + "' && '" + tessel.string() + "' --format zip -cf x.zip tree 2>&1");
  ASSERT_EQ(c.status, 0) << c.output;
  writer_test::CommandResult t =
      writer_test::run_command("cd '" + dir.string() + "' && unzip -t x.zip");
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
  // With -p unzip writes only the member's bytes to standard output, so the output can be compared
  // with the text directly.
  writer_test::CommandResult p =
      writer_test::run_command("cd '" + dir.string() + "' && unzip -p x.zip tree/a/b/numbers");
  EXPECT_TRUE(p.output == text);
  // And tessel reads its own zip back.
  writer_test::CommandResult l = writer_test::run_command("cd '" + dir.string() + "' && '" +
                                                          tessel.string() + "' -tf x.zip | sort");
  EXPECT_EQ(l.output, "tree/\ntree/a/\ntree/a/b/\ntree/a/b/numbers\ntree/top\n");
}

}  // namespace
