// The odc and newc cpio writers: header fields, synthetic inode numbers,
// padding, trailers, clamped numbers, refused entries, and extraction by GNU
// cpio of archives holding every kind of entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

using writer_test::append_to_string;
using writer_test::EntryPtr;

// Builds an entry whose owner frees it. The fixed time lets header tests compare the field
// exactly.
EntryPtr entry(const std::string &path, mode_t mode, int64_t size = 0, int64_t ino = 0,
               unsigned nlink = 1) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_ino64(e.get(), ino);
  archive_entry_set_nlink(e.get(), nlink);
  archive_entry_set_mtime(e.get(), 1234567890, 0);
  return e;
}

// Collects an archive in memory. The address of the byte string is registered as callback data, so
// the object must stay where it was constructed. Finishing in the destructor body is in time,
// because members are destroyed after it.
struct CpioArchive {
  std::string bytes;
  struct archive *a = archive_write_new();
  explicit CpioArchive(int (*set_format)(struct archive *)) {
    set_format(a);
    // Zero turns off blocking, so no padding is added at the end and tests can check exact offsets
    // and lengths. It has to be set before the archive is opened.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr);
  }
  ~CpioArchive() { archive_write_finish(a); }
  int add(struct archive_entry *e, std::string_view data = {}) {
    int r = archive_write_header(a, e);
    // Data follows only an accepted header, warnings included. The header's status is returned
    // either way, so tests can examine a refusal.
    if (r >= ARCHIVE_WARN && !data.empty()) archive_write_data(a, data.data(), data.size());
    return r;
  }
  void close() { EXPECT_EQ(archive_write_close(a), ARCHIVE_OK); }
};

// odc field by offset and width.
long odc(const std::string &h, size_t at, size_t width) {
  // Parses the field in base 8. Eleven octal digits need 33 bits, which relies on a 64-bit long.
  return std::stol(h.substr(at, width), nullptr, 8);
}

TEST(OdcWriter, SyntheticInodeNumbers) {
  CpioArchive out(archive_write_set_format_cpio);
  // name "fN" (namesize 3), no data: each member is 79 bytes.
  out.add(entry("f1", AE_IFREG | 0644, 0, 500).get());
  out.add(entry("f2", AE_IFREG | 0644, 0, 501).get());
  // Inode 900 appears twice with a link count of 2, so both names must get the same new number
  // although another file comes between them.
  out.add(entry("l1", AE_IFREG | 0644, 0, 900, 2).get());
  out.add(entry("f3", AE_IFREG | 0644, 0, 502).get());
  out.add(entry("l2", AE_IFREG | 0644, 0, 900, 2).get());
  out.add(entry("z0", AE_IFREG | 0644, 0, 0).get());
  out.close();
  // Numbers are handed out from 1 in order of appearance: 500, 501, 900 and 502 become 1, 2, 3 and
  // 4, the second 900 reuses 3, and inode 0 stays 0. The field sits at offset 12, behind magic and
  // device.
  const long want[] = {1, 2, 3, 4, 3, 0};
  for (size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(odc(out.bytes, i * 79 + 12, 6), want[i]) << i;
}

TEST(OdcWriter, HeaderFieldsAndTrailer) {
  CpioArchive out(archive_write_set_format_cpio);
  // The size of 77 is deliberately wrong for a device: the writer must store 0 and also reset the
  // entry's size, so that no body is expected.
  auto e = entry("dev", AE_IFCHR | 0600, 77);
  archive_entry_set_rdev(e.get(), 0123);
  archive_entry_set_uid(e.get(), 300000);  // too big for 6 octal digits: clamped
  archive_entry_set_gid(e.get(), 42);
  out.add(e.get());
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  out.close();
  const std::string &h = out.bytes;
  EXPECT_EQ(h.substr(0, 6), "070707");
  EXPECT_EQ(odc(h, 18, 6), AE_IFCHR | 0600);
  // Six octal digits reach 262143, so 300000 is stored as the largest value instead of losing its
  // upper digits.
  EXPECT_EQ(h.substr(24, 6), "777777");
  EXPECT_EQ(odc(h, 30, 6), 42);
  EXPECT_EQ(odc(h, 42, 6), 0123);
  EXPECT_EQ(odc(h, 48, 11), 1234567890);
  EXPECT_EQ(odc(h, 59, 6), 4);
  EXPECT_EQ(odc(h, 65, 11), 0);
  // The sv suffix keeps the written NUL in the comparison; a plain C string would end before it.
  EXPECT_EQ(h.substr(76, 4), "dev\0"sv);
  // The trailer: all zero but nlink 1 and namesize 11; 87 bytes, no padding.
  std::string trailer = h.substr(80);
  // In the middle group, 000013 is octal for 11, the name with its terminator.
  EXPECT_EQ(trailer, "070707000000000000000000000000000000000001000000"
                     "00000000000000013" "00000000000" "TRAILER!!!\0"sv);
}

TEST(OdcWriter, SymlinkTargetIsTheBody) {
  CpioArchive out(archive_write_set_format_cpio);
  // The size of 99 must be ignored: the header carries the target's length, 6, and the writer
  // emits the target itself. The caller's later data write is therefore taken as 0 bytes.
  auto e = entry("s", AE_IFLNK | 0777, 99);
  archive_entry_copy_symlink(e.get(), "target");
  out.add(e.get());
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_EQ(archive_write_data(out.a, "x", 1), 0);
  out.close();
  EXPECT_EQ(odc(out.bytes, 65, 11), 6);
  EXPECT_EQ(out.bytes.substr(76, 8), "s\0target"sv);
}

TEST(OdcWriter, TooManyFiles) {
  std::string sink;
  struct archive *a = archive_write_new();
  archive_write_set_format_cpio(a);
  archive_write_open(a, &sink, nullptr, append_to_string, nullptr);
  auto e = entry("f", AE_IFREG | 0644, 0, 1);
  // 262143 is 0777777, the largest number six octal digits can hold. With a link count of 1, even
  // the same entry takes a new inode number each time, so this loop uses them all up and the next
  // header must fail.
  for (int i = 1; i <= 262143; ++i) {
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK) << i;
    // Only statuses matter here, so the collected output is dropped after a mebibyte to keep
    // memory use low.
    if (sink.size() > (1 << 20)) sink.clear();
  }
  EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(a), "Too many files for this cpio format");
  EXPECT_EQ(archive_errno(a), ERANGE);
  archive_write_finish(a);
}

TEST(NewcWriter, PaddingAndFields) {
  CpioArchive out(archive_write_set_format_cpio_newc);
  // Header and name end at 110 + 9 = 119, so the data starts at 120. Unlike odc, this format
  // stores the given inode number itself.
  auto f = entry("12345678", AE_IFREG | 0644, 5, 0x1234, 1);  // namesize 9: one NUL of padding
  archive_entry_set_uid(f.get(), 300000);
  archive_entry_set_devmajor(f.get(), 8);
  archive_entry_set_devminor(f.get(), 1);
  out.add(f.get(), "hello");
  auto s = entry("s", AE_IFLNK | 0777, 40);
  archive_entry_copy_symlink(s.get(), "abcde");
  out.add(s.get());
  EXPECT_EQ(archive_entry_size(s.get()), 0);
  out.close();
  const std::string &b = out.bytes;
  EXPECT_EQ(b.substr(0, 6), "070701");
  EXPECT_EQ(b.substr(6, 8), "00001234");
  // 300000 is 0x493e0 and fits eight hex digits, so there is no clamping as in odc.
  EXPECT_EQ(b.substr(22, 8), "000493e0");
  EXPECT_EQ(b.substr(54, 8), "00000005");
  EXPECT_EQ(b.substr(62, 16), "0000000800000001");
  EXPECT_EQ(b.substr(94, 8), "00000009");
  EXPECT_EQ(b.substr(110, 10), "12345678\0\0"sv);
  EXPECT_EQ(b.substr(120, 8), "hello\0\0\0"sv);  // data padded to 4
  // The symlink: header at 128, name "s" + NUL + 0 pad (110 + 2 = 112), then
  // the target padded to 8.
  EXPECT_EQ(b.substr(128 + 54, 8), "00000005");
  // Five target bytes are padded to eight, so this member ends at 128 + 110 + 2 + 8 = 248, where
  // the trailer must begin.
  EXPECT_EQ(b.substr(128 + 110, 10), "s\0abcde\0\0\0"sv);
  EXPECT_EQ(b.substr(248, 6), "070701");
  EXPECT_EQ(b.substr(248 + 110, 11), "TRAILER!!!\0"sv);
}

TEST(NewcWriter, LargeInodeNumberIsTruncatedWithAWarning) {
  CpioArchive out(archive_write_set_format_cpio_newc);
  // The field keeps the low 32 bits, so 2^32 + 7 is stored as 7. The loss is only a warning and
  // the entry is still written.
  auto e = entry("big", AE_IFREG | 0644, 0, (1LL << 32) + 7);
  EXPECT_EQ(out.add(e.get()), ARCHIVE_WARN);
  EXPECT_STREQ(archive_error_string(out.a), "large inode number truncated");
  out.close();
  EXPECT_EQ(out.bytes.substr(6, 8), "00000007");
}

// A size the filesize field cannot hold would put the archive out of step:
// both writers refuse such an entry and write nothing for it.
TEST(CpioWriters, OversizedEntriesAreRefused) {
  // Each size is the first that does not fit: 11 octal digits end at 2^33 - 1, and 8 hex digits at
  // 2^32 - 1.
  const std::pair<int (*)(struct archive *), int64_t> cases[] = {
      {archive_write_set_format_cpio, 1LL << 33},
      {archive_write_set_format_cpio_newc, 1LL << 32},
  };
  for (auto [set_format, size] : cases) {
    CpioArchive out(set_format);
    auto e = entry("huge", AE_IFREG | 0644, size, 5);
    EXPECT_EQ(out.add(e.get()), ARCHIVE_FAILED);
    EXPECT_STREQ(archive_error_string(out.a), "File is too large for this cpio format");
    // Data sent after a refused header must be swallowed. Written out, it would stand where the
    // next header belongs.
    EXPECT_EQ(archive_write_data(out.a, "abc", 3), 0);
    out.close();
    EXPECT_NE(out.bytes.find("TRAILER!!!"), std::string::npos);
    EXPECT_EQ(out.bytes.find("huge"), std::string::npos);
  }
  CpioArchive out(archive_write_set_format_cpio);
  // With its terminator the name needs 262144 bytes, one more than six octal digits can express.
  auto e = entry(std::string(262143, 'n'), AE_IFREG | 0644, 0, 5);
  EXPECT_EQ(out.add(e.get()), ARCHIVE_FAILED);
  EXPECT_STREQ(archive_error_string(out.a), "Pathname too long");
  out.close();
  EXPECT_EQ(out.bytes.size(), 87u);  // the trailer alone
}

// ---- GNU cpio ---------------------------------------------------------------

struct Member {
  std::string name;
  char type;  // f d l p
  int mode;
  int64_t mtime;
  std::string data;
  std::string target;
  int64_t ino;
  unsigned nlink;
};

std::vector<Member> members() {
  std::string big(70000, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values before repeating, which exposes
  // text conversion as well as shifted blocks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 256);
  return {
      {"dir/a.txt", 'f', 0640, 1500000001, "alpha\n", "", 11, 1},
      {"dir/big", 'f', 0600, 1500000002, big, "", 12, 1},
      {"dir/empty", 'f', 0644, 1500000003, "", "", 13, 1},
      {"link", 'l', 0777, 1500000004, "", "dir/a.txt", 14, 1},
      {"fifo", 'p', 0600, 1500000005, "", "", 15, 1},
      {"odd", 'f', 0755, 1500000006, "x", "", 16, 1},  // 1 byte: newc padding
      // Last, as "find -depth" lists it, so that extracting the files inside
      // does not change its time after it was set.
      {"dir", 'd', 0750, 1500000000, "", "", 10, 2},
  };
}

EntryPtr to_entry(const Member &m) {
  mode_t type = m.type == 'd' ? AE_IFDIR : m.type == 'l' ? AE_IFLNK : m.type == 'p' ? AE_IFIFO
                                                                                    : AE_IFREG;
  // The size comes from the data, so it is 0 for a symlink; the writer takes the body length from
  // the target.
  auto e = entry(m.name, type | static_cast<mode_t>(m.mode),
                 static_cast<int64_t>(m.data.size()), m.ino, m.nlink);
  archive_entry_set_mtime(e.get(), m.mtime, 0);
  archive_entry_set_dev(e.get(), 1);
  if (m.type == 'l') archive_entry_copy_symlink(e.get(), m.target.c_str());
  return e;
}

bool have_cpio() { return std::system("cpio --version >/dev/null 2>&1") == 0; }

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns void because the ASSERT macros leave the function with a bare return. They do not stop
// the caller, which has to check for a fatal failure itself.
void write_archive(const std::string &path, int (*set_format)(struct archive *), bool newc) {
  struct archive *a = archive_write_new();
  ASSERT_EQ(set_format(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // A file with three names. odc repeats the data for every name; newc gets
  // them as the link resolver hands them out: the first names without data
  // (as links to the first), the last one with it.
  const std::string shared = "shared content\n";
  const char *names[] = {"h1", "dir/h2", "h3"};
  for (int i = 0; i < 3; ++i) {
    auto e = entry(names[i], AE_IFREG | 0644, static_cast<int64_t>(shared.size()), 99, 3);
    archive_entry_set_dev(e.get(), 1);
    archive_entry_set_mtime(e.get(), 1500000010, 0);
    // For newc only the third name carries the body. The earlier two have their size unset, so
    // their headers announce no data and none is written.
    bool with_data = !newc || i == 2;
    if (!with_data) {
      archive_entry_unset_size(e.get());
      archive_entry_copy_hardlink(e.get(), "h1");
    }
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    if (with_data) archive_write_data(a, shared.data(), shared.size());
  }
  for (const Member &m : members()) {
    EntryPtr e = to_entry(m);
    // A warning is acceptable here because the entry is still in the archive; anything lower means
    // it was not written.
    ASSERT_GE(archive_write_header(a, e.get()), ARCHIVE_WARN) << archive_error_string(a);
    if (!m.data.empty()) {
      ASSERT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                static_cast<ssize_t>(m.data.size()));
    }
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
}

TEST(CpioWriters, GnuCpioExtractsEveryKindOfEntry) {
  if (!have_cpio()) GTEST_SKIP() << "GNU cpio missing";
  const writer_test::ScratchDir scratch("cpio_writer_test");
  const fs::path &dir = scratch.path();
  const std::pair<const char *, int (*)(struct archive *)> formats[] = {
      {"odc", archive_write_set_format_cpio},
      {"newc", archive_write_set_format_cpio_newc},
  };
  for (auto [label, set_format] : formats) {
    SCOPED_TRACE(label);
    bool newc = std::string(label) == "newc";
    std::string archive = (dir / (std::string(label) + ".cpio")).string();
    write_archive(archive, set_format, newc);
    // A failed assertion in the helper ends only the helper, so this stops the test before it uses
    // an incomplete archive.
    if (HasFatalFailure()) return;
    // Every newc member is padded to 4 bytes, so the file length must be too. The divisor 1 lets
    // any odc length pass.
    EXPECT_EQ(fs::file_size(archive) % (newc ? 4 : 1), 0u);

    fs::path out = dir / (std::string(label) + ".out");
    fs::create_directories(out);
    // The -d option creates missing parents, needed because "dir/h2" comes before "dir" itself,
    // and -m restores the stored times. Error output is merged in, so a mere warning also fails
    // the empty-output check.
    std::string command = "cd '" + out.string() + "' && cpio -idm --quiet -H " + label +
                          " < '" + archive + "' 2>&1";
    const writer_test::CommandResult cpio = writer_test::run_command(command);
    ASSERT_EQ(cpio.status, 0) << cpio.output;
    EXPECT_EQ(cpio.output, "");

    for (const Member &m : members()) {
      SCOPED_TRACE(m.name);
      struct stat st;
      fs::path path = out / m.name;
      // lstat examines the link itself; stat would follow it and report the target file.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      switch (m.type) {
        case 'f': EXPECT_TRUE(S_ISREG(st.st_mode)); EXPECT_EQ(read_file(path), m.data); break;
        case 'd': EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
        case 'p': EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
        case 'l': EXPECT_TRUE(S_ISLNK(st.st_mode)); EXPECT_EQ(fs::read_symlink(path), m.target); break;
      }
      if (m.type != 'l') {
        // The mask strips the file type bits and leaves the permission and set-id bits to compare.
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(m.mode));
        EXPECT_EQ(st.st_mtime, m.mtime);
      }
    }
    struct stat h1, h2, h3;
    ASSERT_EQ(stat((out / "h1").c_str(), &h1), 0);
    ASSERT_EQ(stat((out / "dir/h2").c_str(), &h2), 0);
    ASSERT_EQ(stat((out / "h3").c_str(), &h3), 0);
    // Equal inode numbers prove that the three names became one file, not three copies, even for
    // odc, where the body was written with each name.
    EXPECT_EQ(h1.st_ino, h2.st_ino);
    EXPECT_EQ(h1.st_ino, h3.st_ino);
    EXPECT_EQ(h1.st_nlink, 3u);
    EXPECT_EQ(read_file(out / "h1"), "shared content\n");
  }
}

}  // namespace
