// The ustar writer and its header formatter: name splitting, number fields in
// strict and lenient modes, type flags, refused entries (which must leave no
// bytes and a failure status), and padding of short data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "writer_test_support.h"
#include "write/archive_write_private.h"

using namespace std::literals;

namespace {

using writer_test::append_to_string;

// Deleter for the smart pointer below, so an entry is freed on every way out of a test, including
// the early return an ASSERT makes.
struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// Baseline entry that the strict formatter accepts as it stands. Tests then change one property,
// so a refusal can be put down to that change alone.
EntryPtr regular(const std::string &path, int64_t size = 0) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 1000000000, 0);
  return e;
}

// A ustar handle writing into a string without blocking.
struct UstarArchive {
  std::string bytes;
  // Declared after bytes, and the open call hands the address of bytes to the write callback. The
  // object therefore has to stay where it was built: a copy would still write into the first
  // string and would finish the same handle a second time.
  struct archive *a = archive_write_new();
  UstarArchive() {
    archive_write_set_format_ustar(a);
    // With a block size of 0 the output is not filled up to a full tape record, so the tests can
    // work out exact totals: headers, data rounded up to 512, and 1024 bytes of end marker.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr);
  }
  // Runs after close() in a normal test and alone when an ASSERT leaves early, so close() holds
  // the status check and this only releases the handle.
  ~UstarArchive() { archive_write_finish(a); }
  void close() { EXPECT_EQ(archive_write_close(a), ARCHIVE_OK); }
};

// Cuts the field at its first NUL. A field with no NUL, such as a name of exactly 100 bytes, keeps
// its whole width because find returns npos. Trailing spaces are kept, so they show up in
// comparisons.
std::string field(const std::string &h, size_t at, size_t width) {
  std::string f = h.substr(at, width);
  return f.substr(0, f.find('\0'));
}

// Fills one header with the shared formatter.
struct Formatted {
  int status;
  std::string error;
  std::string header;
};
// Calls the formatter on a handle that is never opened, so no output is involved. A tartype of -1
// lets the formatter derive the type flag from the entry. The header has meaning only when status
// is ARCHIVE_OK, so callers look at status first.
Formatted format(struct archive_entry *e, bool strict = true, int tartype = -1) {
  struct archive *a = archive_write_new();
  char h[512];
  Formatted f;
  f.status = __archive_write_format_header_ustar(as_write(a), h, e, tartype, strict ? 1 : 0);
  f.error = archive_error_string(a);
  f.header.assign(h, 512);
  archive_write_finish(a);
  return f;
}

struct NameCase {
  std::string path;
  bool fits;
  std::string prefix, name;
};

// The name field holds 100 bytes and the prefix 155, and the slash at the split is stored in
// neither. "a/" plus 99 bytes is 101 long, one too many for the name alone, so "a" moves to the
// prefix. In the last row the split falls on the second slash and the leading one stays in the
// prefix, which keeps the path absolute. A split that would leave either part empty is refused.
TEST(UstarWriter, PathsAreSplitAtASlashOrRefused) {
  const std::string p155(155, 'p'), n99(99, 'n');
  const NameCase cases[] = {
      {std::string(100, 'a'), true, "", std::string(100, 'a')},
      {"a/" + n99, true, "a", n99},
      {p155 + "/" + n99, true, p155, n99},                     // 255 bytes: both fields full
      {std::string(120, 'x'), false, "", ""},                  // no slash at all
      {std::string(200, 'p') + "/" + n99, false, "", ""},      // prefix would be 200 bytes
      {"/" + std::string(150, 'x'), false, "", ""},            // only slash is the first byte
      {std::string(149, 'd') + "/", false, "", ""},            // name would be empty
      {"/" + std::string(20, 'q') + "/" + n99, true, "/" + std::string(20, 'q'), n99},
  };
  for (const NameCase &c : cases) {
    auto e = regular(c.path);
    Formatted f = format(e.get());
    if (!c.fits) {
      EXPECT_EQ(f.status, ARCHIVE_FAILED) << c.path.size();
      EXPECT_EQ(f.error, "Pathname too long");
      continue;
    }
    EXPECT_EQ(f.status, ARCHIVE_OK) << c.path.size();
    EXPECT_EQ(field(f.header, 345, 155), c.prefix);
    EXPECT_EQ(field(f.header, 0, 100), c.name);
  }
}

// One numeric field under test: set changes the baseline entry, at and width locate the raw bytes
// in the header. An empty want marks a row that must fail, and only such rows carry an error text.
struct NumberCase {
  const char *what;
  void (*set)(struct archive_entry *);
  bool strict;
  size_t at, width;
  std::string_view want;  // field bytes; empty when the header must fail
  const char *error;
};
// Strict mode keeps the terminators: 262143 is octal 777777, six digits followed by a space and a
// NUL. One more is octal 1000000, which lenient mode fits by giving up the space. 3000000000 is
// 0xB2D05E00, too big for seven octal digits, so it is stored as big-endian binary with the top
// bit of the first byte set. Likewise 10 << 30 needs twelve octal digits and takes the
// terminator's place in the size field. The sv suffix matters, since it keeps the NULs inside the
// literals.
const NumberCase kNumbers[] = {
    {"uid max", [](archive_entry *e) { archive_entry_set_uid(e, 262143); }, true, 108, 8,
     "777777 \0"sv, nullptr},
    {"uid over", [](archive_entry *e) { archive_entry_set_uid(e, 262144); }, true, 108, 8, {},
     "Numeric user ID too large"},
    {"uid lenient", [](archive_entry *e) { archive_entry_set_uid(e, 262144); }, false, 108, 8,
     "1000000\0"sv, nullptr},
    {"uid base-256", [](archive_entry *e) { archive_entry_set_uid(e, 3000000000U); }, false, 108,
     8, "\x80\0\0\0\xb2\xd0\x5e\0"sv, nullptr},
    {"gid over", [](archive_entry *e) { archive_entry_set_gid(e, 300000); }, true, 116, 8, {},
     "Numeric group ID too large"},
    {"size max", [](archive_entry *e) { archive_entry_set_size(e, (1LL << 33) - 1); }, true, 124,
     12, "77777777777 "sv, nullptr},
    {"size over", [](archive_entry *e) { archive_entry_set_size(e, 9LL << 30); }, true, 124, 12,
     {}, "File size out of range"},
    {"size 12 digits", [](archive_entry *e) { archive_entry_set_size(e, 10LL << 30); }, false,
     124, 12, "120000000000"sv, nullptr},
    {"mtime negative", [](archive_entry *e) { archive_entry_set_mtime(e, -1, 0); }, true, 136, 12,
     {}, "File modification time too large"},
    {"mtime base-256", [](archive_entry *e) { archive_entry_set_mtime(e, -1, 0); }, false, 136,
     12, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff "sv, nullptr},
    {"mode", [](archive_entry *e) { archive_entry_set_mode(e, AE_IFREG | 04755); }, true, 100, 8,
     "004755 \0"sv, nullptr},
    {"devmajor over",
     [](archive_entry *e) {
       // The type is changed first because ustar device numbers belong to device entries, and the
       // baseline is a regular file.
       archive_entry_set_mode(e, AE_IFCHR | 0600);
       archive_entry_set_rdevmajor(e, 262144);
     },
     true, 329, 8, {}, "Major device number too large"},
};

TEST(UstarWriter, NumberFields) {
  for (const NumberCase &c : kNumbers) {
    auto e = regular("n");
    c.set(e.get());
    Formatted f = format(e.get(), c.strict);
    if (c.want.empty()) {
      EXPECT_EQ(f.status, ARCHIVE_FAILED) << c.what;
      EXPECT_EQ(f.error, c.error) << c.what;
    } else {
      EXPECT_EQ(f.status, ARCHIVE_OK) << c.what;
      // Compares raw bytes instead of using field(), which would stop at the first NUL and hide
      // the terminators and the binary form.
      EXPECT_EQ(f.header.substr(c.at, c.width), c.want) << c.what;
    }
  }
}

// The checksum is the sum of all 512 bytes as unsigned values, with its own eight bytes counted as
// spaces since they cannot include themselves. Even 512 bytes of 255 add up to 130560, below the
// 262144 that would need a seventh octal digit.
TEST(UstarWriter, TemplateAndChecksum) {
  auto e = regular("f", 3);
  archive_entry_copy_uname(e.get(), std::string(32, 'u').c_str());
  Formatted f = format(e.get());
  ASSERT_EQ(f.status, ARCHIVE_OK);
  // The literal is split because "\000" would be read as a single octal escape, losing the two
  // version digits.
  EXPECT_EQ(f.header.substr(257, 8), "ustar\0" "00"sv);
  EXPECT_EQ(f.header.substr(329, 16), "000000 \0" "000000 \0"sv);
  EXPECT_EQ(f.header.substr(265, 32), std::string(32, 'u'));  // full field, no NUL
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(f.header[i]);
  EXPECT_EQ(std::stoul(f.header.substr(148, 6), nullptr, 8), sum);
  EXPECT_EQ(f.header.substr(154, 2), "\0 "sv);
}

struct TypeCase {
  mode_t type;
  const char *hardlink;
  char flag;
};

// A hard link target decides the flag before the file type does: the last row has no type bits at
// all and still gives '1', where the same mode without a link is refused further down.
TEST(UstarWriter, TypeFlags) {
  const TypeCase cases[] = {
      {AE_IFREG, nullptr, '0'}, {AE_IFLNK, nullptr, '2'}, {AE_IFCHR, nullptr, '3'},
      {AE_IFBLK, nullptr, '4'}, {AE_IFDIR, nullptr, '5'}, {AE_IFIFO, nullptr, '6'},
      {AE_IFREG, "target", '1'}, {0, "target", '1'},
  };
  for (const TypeCase &c : cases) {
    auto e = regular("t");
    archive_entry_set_mode(e.get(), c.type | 0644);
    if (c.hardlink != nullptr) archive_entry_copy_hardlink(e.get(), c.hardlink);
    Formatted f = format(e.get());
    EXPECT_EQ(f.status, ARCHIVE_OK);
    EXPECT_EQ(f.header[156], c.flag) << std::oct << c.type;
    if (c.hardlink != nullptr) {
      EXPECT_EQ(field(f.header, 157, 100), c.hardlink);
    }
  }
  auto x = regular("x");
  // An explicit tartype goes into the header as given and overrides the '0' this regular file
  // would get.
  EXPECT_EQ(format(x.get(), true, 'x').header[156], 'x');
}

// Every refused entry fails with its message and leaves no bytes behind; the
// entry after it is written normally.
struct RefusalCase {
  const char *what;
  void (*set)(struct archive_entry *);
  const char *error;
};
// Each length is one byte past its field (101 for a link, 33 for the names), except the path,
// which has no slash to split at. The uid row shows that writing through the handle applies the
// strict limits, as the lenient formatter accepts 262144.
const RefusalCase kRefusals[] = {
    {"socket", [](archive_entry *e) { archive_entry_set_mode(e, AE_IFSOCK | 0755); },
     "tar format cannot archive socket"},
    {"unknown type", [](archive_entry *e) { archive_entry_set_mode(e, 0644); },
     "tar format cannot archive this (mode=0644)"},
    {"long link",
     [](archive_entry *e) { archive_entry_copy_symlink(e, std::string(101, 'l').c_str()); },
     "Link contents too long"},
    {"long uname",
     [](archive_entry *e) { archive_entry_copy_uname(e, std::string(33, 'u').c_str()); },
     "Username too long"},
    {"long gname",
     [](archive_entry *e) { archive_entry_copy_gname(e, std::string(33, 'g').c_str()); },
     "Group name too long"},
    {"long path",
     [](archive_entry *e) { archive_entry_copy_pathname(e, std::string(300, 'p').c_str()); },
     "Pathname too long"},
    {"uid", [](archive_entry *e) { archive_entry_set_uid(e, 262144); }, "Numeric user ID too large"},
};

// After a refusal no entry is open, so the data call takes 0 bytes. The total then covers the good
// entry only: a 512-byte header, 2 bytes padded to 512, and the 1024-byte end marker. Its name at
// offset 0 proves that nothing came before it.
TEST(UstarWriter, RefusedEntriesFailAndLeaveNoBytes) {
  for (const RefusalCase &c : kRefusals) {
    UstarArchive out;
    auto bad = regular("bad", 10);
    c.set(bad.get());
    EXPECT_EQ(archive_write_header(out.a, bad.get()), ARCHIVE_FAILED) << c.what;
    EXPECT_STREQ(archive_error_string(out.a), c.error) << c.what;
    EXPECT_EQ(archive_write_data(out.a, "0123456789", 10), 0) << c.what;
    auto good = regular("good", 2);
    EXPECT_EQ(archive_write_header(out.a, good.get()), ARCHIVE_OK) << c.what;
    EXPECT_EQ(archive_write_data(out.a, "ok", 2), 2);
    out.close();
    ASSERT_EQ(out.bytes.size(), 512u * 2 + 1024) << c.what;
    EXPECT_EQ(field(out.bytes, 0, 100), "good") << c.what;
  }
}

// The writer changes the caller's entry: the path gains its slash and the size of 4096 drops to 0.
// Without the reset, the header would announce data that never follows and a reader would skip
// into the next entry.
TEST(UstarWriter, DirectoriesGetASlashAndNoData) {
  UstarArchive out;
  EntryPtr d(archive_entry_new());
  archive_entry_copy_pathname(d.get(), "d");
  archive_entry_set_mode(d.get(), AE_IFDIR | 0755);
  archive_entry_set_size(d.get(), 4096);
  EXPECT_EQ(archive_write_header(out.a, d.get()), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(d.get()), "d/");
  EXPECT_EQ(archive_entry_size(d.get()), 0);
  out.close();
  ASSERT_EQ(out.bytes.size(), 512u + 1024);
  EXPECT_EQ(field(out.bytes, 0, 100), "d/");
  EXPECT_EQ(out.bytes[156], '5');
  EXPECT_EQ(field(out.bytes, 124, 12), "00000000000 ");
}

// Entry data always takes the announced size rounded up to 512, whatever the caller supplies. For
// 1000 bytes that is 1024, so the 600 written leave 424 zeros. The 700 of the second entry also
// take 1024, leaving 324.
TEST(UstarWriter, ShortDataIsCompletedWithZerosAndExtraDataRefused) {
  UstarArchive out;
  auto e = regular("short", 1000);
  ASSERT_EQ(archive_write_header(out.a, e.get()), ARCHIVE_OK);
  std::string data(1500, 'D');
  EXPECT_EQ(archive_write_data(out.a, data.data(), 600), 600);
  auto next = regular("next", 700);
  // Starting the next header is what completes the previous entry, so the zeros must be in place
  // before these 512 bytes, which begin at 512 + 1024 = 1536.
  ASSERT_EQ(archive_write_header(out.a, next.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_data(out.a, data.data(), data.size()), 700);  // clipped to the size
  out.close();
  ASSERT_EQ(out.bytes.size(), 512u + 1024 + 512 + 1024 + 1024);
  EXPECT_EQ(out.bytes.substr(512, 600), std::string(600, 'D'));
  EXPECT_EQ(out.bytes.substr(512 + 600, 424), std::string(424, '\0'));  // 400 missing + 24 pad
  EXPECT_EQ(field(out.bytes, 1536, 100), "next");
  EXPECT_EQ(out.bytes.substr(2048 + 700, 324), std::string(324, '\0'));
}

// Both entries ask for 50 bytes and are reset to 0, for a symlink by its type and for a hard link
// by its target alone, as its mode is still that of a regular file. Two bare headers and the end
// marker remain.
TEST(UstarWriter, SymlinksAndHardLinksCarryNoData) {
  UstarArchive out;
  auto s = regular("s", 50);
  archive_entry_set_mode(s.get(), AE_IFLNK | 0777);
  archive_entry_copy_symlink(s.get(), "target");
  EXPECT_EQ(archive_write_header(out.a, s.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(s.get()), 0);
  auto h = regular("h", 50);
  archive_entry_copy_hardlink(h.get(), "s");
  EXPECT_EQ(archive_write_header(out.a, h.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(h.get()), 0);
  EXPECT_EQ(archive_write_data(out.a, "x", 1), 0);
  out.close();
  EXPECT_EQ(out.bytes.size(), 512u * 2 + 1024);
}

}  // namespace
