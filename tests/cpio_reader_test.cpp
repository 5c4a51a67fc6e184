// The cpio reader: header variants, padding, resynchronisation, trailer, hard
// links, and archives written by GNU cpio.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace fs = std::filesystem;

namespace {

// Values must fit 32 bits: the format sets a minimum width, so a larger value would print more
// digits and shift every later header field.
std::string hex8(uint64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(v));
  return b;
}

// The width is again only a minimum. Six digits hold at most 0777777, and a bigger value would
// push the following fields out of place.
std::string oct(uint64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*llo", width, static_cast<unsigned long long>(v));
  return b;
}

struct Member {
  std::string name;
  unsigned mode = 0100644;
  std::string data;
  uint64_t ino = 1;
  unsigned nlink = 1;
};

// Builds one member: the 6-byte magic and 13 fields of 8 hex digits make a 110-byte header,
// followed by name and data, each padded to a multiple of 4. The name size counts the terminator.
// The last field is a fixed value, not a checksum of the data.
std::string newc_member(const Member &m, const char *magic = "070701") {
  std::string h = magic;
  h += hex8(m.ino) + hex8(m.mode) + hex8(0) + hex8(0) + hex8(m.nlink) + hex8(1000) +
       hex8(m.data.size()) + hex8(8) + hex8(1) + hex8(0) + hex8(0) + hex8(m.name.size() + 1) +
       hex8(0xdeadbeef);
  h += m.name;
  h.push_back('\0');
  while (h.size() % 4) h.push_back('\0');
  // Padding is counted from the start of this member, so its total length is a multiple of 4 and
  // members can simply be joined. With the name "a" the data begins at 112; five bytes end at 117
  // and are padded to 120.
  h += m.data;
  while (h.size() % 4) h.push_back('\0');
  return h;
}

std::string newc_archive(const std::vector<Member> &members, const char *magic = "070701") {
  std::string out;
  for (const auto &m : members) out += newc_member(m, magic);
  // The end marker is an ordinary member with this name, no data and a link count of 1.
  out += newc_member({"TRAILER!!!", 0, "", 0, 1}, magic);
  return out;
}

// Builds one octal member: magic, seven 6-digit fields, an 11-digit time, a 6-digit name size and
// an 11-digit file size, 76 bytes in all. Name and data follow without padding.
std::string odc_member(const Member &m) {
  std::string h = "070707";
  h += oct(8, 6) + oct(m.ino, 6) + oct(m.mode, 6) + oct(0, 6) + oct(0, 6) + oct(m.nlink, 6) +
       oct(0, 6) + oct(1000, 11) + oct(m.name.size() + 1, 6) + oct(m.data.size(), 11);
  h += m.name;
  h.push_back('\0');
  h += m.data;
  return h;
}

struct Read {
  std::string name;
  std::string hardlink;
  std::string symlink;
  int64_t size;
  std::string data;
  int header_status;
};

// Reads every entry of an in-memory archive; `last` receives the final status.
std::vector<Read> read_all(const std::string &bytes, int *last, std::string *message = nullptr,
                           int *format = nullptr) {
  std::vector<Read> out;
  struct archive *a = archive_read_new();
  archive_read_support_format_cpio(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry *e;
  int r;
  // A warning still delivers a usable entry, so the loop goes on for it; any other status ends the
  // loop and becomes the final one.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    // The getters may return null, which std::string cannot be built from, so null becomes an
    // empty string.
    Read item{archive_entry_pathname(e) ? archive_entry_pathname(e) : "",
              archive_entry_hardlink(e) ? archive_entry_hardlink(e) : "",
              archive_entry_symlink(e) ? archive_entry_symlink(e) : "",
              archive_entry_size(e), "", r};
    // Saved before the data is read, while the text still belongs to this header.
    if (r == ARCHIVE_WARN && message) *message = archive_error_string(a);
    char buf[4096];
    ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) item.data.append(buf, n);
    if (n < 0) {
      // A failed data read becomes the final status, and the incomplete entry is left out of the
      // result.
      r = static_cast<int>(n);
      break;
    }
    out.push_back(item);
  }
  if (format) *format = archive_format(a);
  // Keeps the text of a real error only. End of archive is not below the warning level, so a
  // warning message saved earlier survives it.
  if (message && r < ARCHIVE_WARN) *message = archive_error_string(a);
  *last = r;
  // Frees the handle, so the format and the message had to be copied out first.
  archive_read_finish(a);
  return out;
}

TEST(CpioReader, NewcNamePaddingAndData) {
  // namesize 2 needs no padding, namesize 4 needs 2 bytes: both must land
  // exactly on the next header.
  std::string bytes = newc_archive({{"a", 0100644, "12345"}, {"abc", 0100600, "xyz", 2}});
  int last;
  int format;
  auto got = read_all(bytes, &last, nullptr, &format);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(last, ARCHIVE_EOF);
  EXPECT_EQ(format, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].data, "12345");
  EXPECT_EQ(got[1].name, "abc");
  EXPECT_EQ(got[1].data, "xyz");
}

TEST(CpioReader, CrcVariantReadsWithoutVerifying) {
  int last, format;
  // The check field holds 0xdeadbeef, while the bytes of "data" add up to 100 + 97 + 116 + 97 =
  // 410. The entry must read normally despite the mismatch.
  auto got = read_all(newc_archive({{"f", 0100644, "data"}}, "070702"), &last, nullptr, &format);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "data");
  EXPECT_EQ(format, ARCHIVE_FORMAT_CPIO_SVR4_CRC);
}

TEST(CpioReader, TrailerOnlyWhenExactName) {
  // A reader comparing only the first ten characters would stop at this member and report no
  // entries.
  std::string bytes = newc_member({"TRAILER!!!x", 0100644, "q"}) + newc_archive({});
  int last;
  auto got = read_all(bytes, &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "TRAILER!!!x");
  EXPECT_EQ(last, ARCHIVE_EOF);
}

struct ResyncCase {
  std::string garbage;
  bool odc;
};

TEST(CpioReader, ResynchronisesWithoutPassingAHeader) {
  // The garbage "0707" before a newc header spells "070707", the odc magic, at its first byte and
  // again two bytes later. The reader must get past both and settle on the real header, four bytes
  // in.
  const ResyncCase cases[] = {
      {std::string(100, 'g'), true},
      {std::string(100, 'g'), false},
      // The sixth byte at offset 0 is the '7' of a newc magic starting 2
      // bytes later: a step of 6 there would jump over the header.
      {"xx", false},
      {"xxxx", false},
      {"0707", false},
      {"07070", true},
      {"x", true},
      {"0", false},
  };
  for (const auto &c : cases) {
    Member m{"file", 0100644, "payload"};
    std::string body = c.odc ? odc_member(m) + odc_member({"TRAILER!!!", 0, ""})
                             : newc_member(m) + newc_member({"TRAILER!!!", 0, ""});
    // The bid looks at the first bytes, so start with a valid header and
    // put the garbage in front of the second.
    Member first{"first", 0100644, ""};
    std::string lead = c.odc ? odc_member(first) : newc_member(first);
    std::string bytes = lead + c.garbage + body;
    int last;
    std::string message;
    auto got = read_all(bytes, &last, &message);
    ASSERT_EQ(got.size(), 2u) << c.garbage << " odc=" << c.odc;
    EXPECT_EQ(got[1].name, "file");
    EXPECT_EQ(got[1].data, "payload");
    EXPECT_EQ(got[1].header_status, ARCHIVE_WARN);
    // The message counts only the garbage, so "xx" must report 2 bytes. A different number would
    // mean the search started late or ran past the header.
    EXPECT_EQ(message, "Skipped " + std::to_string(c.garbage.size()) +
                           " bytes before finding valid header");
    EXPECT_EQ(last, ARCHIVE_EOF);
  }
}

TEST(CpioReader, HardLinksNameTheFirstAndLastCarriesData) {
  // All three share inode 7 and a link count of 3. The reader has to remember the first name, and
  // the last entry must come back as both a link and a carrier of data.
  std::string bytes = newc_archive({{"one", 0100644, "", 7, 3},
                                    {"two", 0100644, "", 7, 3},
                                    {"three", 0100644, "shared", 7, 3}});
  int last;
  auto got = read_all(bytes, &last);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hardlink, "");
  EXPECT_EQ(got[1].hardlink, "one");
  EXPECT_EQ(got[2].hardlink, "one");
  EXPECT_EQ(got[2].data, "shared");
}

TEST(CpioReader, SymlinkTargetIsNotData) {
  int last;
  // The target is stored as the member's 11-byte body. The reader consumes it as the link text, so
  // nothing is left to read as data.
  auto got = read_all(newc_archive({{"ln", 0120777, "target/path"}}), &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].symlink, "target/path");
  EXPECT_EQ(got[0].data, "");
}

TEST(CpioReader, BinaryLittleEndianSizeWords) {
  // Header words: magic, dev, ino, mode, uid, gid, nlink, rdev, mtime(2),
  // namesize, filesize(2) with the most significant word first.
  auto le = [](std::string &s, unsigned w) {
    s.push_back(static_cast<char>(w & 0xff));
    s.push_back(static_cast<char>(w >> 8));
  };
  std::string h;
  // Each word is written low byte first, but the two words of a size go high word first: 1 and 0
  // mean 1 * 65536 + 0. Read in the other order, the size would be 1.
  for (unsigned w : {0x71C7u, 1u, 2u, 0100644u, 0u, 0u, 1u, 0u, 0u, 1000u, 2u, 1u, 0u}) le(h, w);
  h += "f";
  h.push_back('\0');
  h += std::string(65536, 'z');
  std::string trailer;
  for (unsigned w : {0x71C7u, 0u, 0u, 0u, 0u, 0u, 1u, 0u, 0u, 0u, 11u, 0u, 0u}) le(trailer, w);
  // The name and its terminator take 11 bytes; the second NUL pads them to an even length.
  trailer += std::string("TRAILER!!!") + '\0' + '\0';
  int last, format;
  auto got = read_all(h + trailer, &last, nullptr, &format);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 65536);
  EXPECT_EQ(got[0].data.size(), 65536u);
  EXPECT_EQ(format, ARCHIVE_FORMAT_CPIO_BIN_LE);
  EXPECT_EQ(last, ARCHIVE_EOF);
}

TEST(CpioReader, DamagedInputIsAnErrorWithAMessage) {
  std::string whole = newc_archive({{"file", 0100644, std::string(1000, 'd')}});
  struct Case {
    std::string bytes;
    const char *what;
  };
  // Offset 94 is 6 + 11 * 8, the name size field, and offset 54 is 6 + 6 * 8, the file size. Each
  // is made to claim 2147483647 bytes in a tiny archive.
  std::string huge_name = newc_member({"x", 0100644, ""});
  huge_name.replace(94, 8, "7fffffff");
  std::string huge_link = newc_member({"ln", 0120777, "t"});
  huge_link.replace(54, 8, "7fffffff");
  // The header ends at 110, the name at 115 and its padding at 116, so cuts at 60, 112 and 500
  // fall in the header, the name and the data.
  const Case cases[] = {
      {whole.substr(0, 60), "cut in the first header"},
      {whole.substr(0, 500), "cut in the data"},
      {whole.substr(0, 112), "cut in the name"},
      {huge_name, "absurd name size"},
      {huge_link, "absurd symlink size"},
  };
  for (const auto &c : cases) {
    int last;
    std::string message;
    read_all(c.bytes, &last, &message);
    EXPECT_EQ(last, ARCHIVE_FATAL) << c.what;
    EXPECT_NE(message, "(Empty error message)") << c.what;
  }
}

// GNU cpio writes each of its formats; every one reads back with the same
// names, sizes, contents and links.
TEST(CpioReader, ReadsWhatGnuCpioWrites) {
  if (std::system("cpio --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU cpio missing";
  fs::path dir = fs::temp_directory_path() / ("cpio-read-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tree/sub");
  // 70000 bytes do not fit 16 bits, so the binary format needs both size words: 1 * 65536 + 4464.
  // The three-byte file makes the padded formats pad its data.
  std::map<std::string, std::string> files = {
      {"tree/sub/b.bin", std::string(70000, '\x01')},
      {"tree/empty", ""},
      {"tree/odd", "123"},
  };
  for (const auto &[name, content] : files) std::ofstream(dir / name, std::ios::binary) << content;
  // Kept out of the table because it has a second name, and some formats store the data under just
  // one of the two.
  std::ofstream(dir / "tree/a.txt") << "alpha\n";
  fs::create_symlink("a.txt", dir / "tree/link");
  fs::create_hard_link(dir / "tree/a.txt", dir / "tree/hard");
  for (const char *fmt : {"bin", "odc", "newc", "crc"}) {
    std::string archive = (dir / (std::string(fmt) + ".cpio")).string();
    // Changing directory first keeps the stored names relative, beginning with "tree".
    std::string cmd = "cd " + dir.string() + " && find tree | cpio -o --quiet -H " + fmt + " > " +
                      archive;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << fmt;
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int last;
    auto got = read_all(bytes, &last);
    EXPECT_EQ(last, ARCHIVE_EOF) << fmt;
    std::map<std::string, Read> by_name;
    for (const auto &r : got) by_name[r.name] = r;
    for (const auto &[name, content] : files) {
      // Must come before the lookup: operator[] would insert an empty record for a missing name,
      // and the empty file would then seem to match.
      ASSERT_TRUE(by_name.count(name)) << fmt << " " << name;
      EXPECT_EQ(by_name[name].data, content) << fmt << " " << name;
    }
    EXPECT_EQ(by_name["tree/link"].symlink, "a.txt") << fmt;
    // One of the two names of the linked file names the other.
    const Read &a = by_name["tree/a.txt"], &h = by_name["tree/hard"];
    // The order in which find lists the two names decides which becomes the link, so either
    // direction is accepted.
    EXPECT_TRUE(a.hardlink == "tree/hard" || h.hardlink == "tree/a.txt") << fmt;
    // newc carries the data with the last link only; the others with every name.
    EXPECT_TRUE(a.data + h.data == "alpha\n" || (a.data == "alpha\n" && h.data == "alpha\n"))
        << fmt;
    EXPECT_TRUE(by_name.count("tree/sub")) << fmt;
  }
  fs::remove_all(dir);
}

}  // namespace
