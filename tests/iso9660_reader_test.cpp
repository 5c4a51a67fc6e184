// The ISO9660 reader on images built here sector by sector: bidding, names,
// order of entries, hard links, multi-extent files, Rock Ridge entries
// (names, links, times, attributes, continuation areas), zisofs data, and
// damaged images that must end in an error with a message, never a hang.
//
// With ISO9660_SEED_DIR set, the images of the good cases are also written
// there as fuzzing seeds (an image is too large to keep in the tree).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

#include "writer_test_support.h"

using namespace std::literals;

namespace {

constexpr size_t kSector = 2048;
// The builders use a fixed layout: descriptors from sector 16, path table locations 19 and 20
// (left as zeros), the root directory at 21. Tests put their own directories and file data from 22
// up, so moving this constant means checking the literal sector numbers in the tests as well.
constexpr uint32_t kRootSector = 21;
// 2000-01-02 03:04:05 UTC in the 7-byte form, and as seconds.
const std::string kDate7 = "\x64\x01\x02\x03\x04\x05\x00"s;
constexpr time_t kDateSeconds = 946782245;

// The cast keeps the low byte of each shift, so byte i holds bits 8*i to 8*i+7: 2048 (0x800)
// becomes 00 08 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[3 - i] = static_cast<char>(v >> (8 * i));
  return s;
}
// ISO9660 stores many numbers twice, little-endian first and then big-endian. both32(22) gives 16
// 00 00 00 00 00 00 16, eight bytes, which is why its callers replace eight bytes at a time.
std::string both32(uint32_t v) { return le32(v) + be32(v); }
std::string both16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8),
                     static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// One directory record.
std::string record(std::string_view id, uint32_t location, uint32_t size, uint8_t flags,
                   std::string_view system_use = {}, const std::string &date = kDate7) {
  // The fixed part is 33 bytes. With a one-byte identifier and no system use data the record is
  // exactly 34 bytes, the size of the slot for the root record in the volume descriptor.
  std::string r(33, '\0');
  r.replace(2, 8, both32(location));
  r.replace(10, 8, both32(size));
  r.replace(18, 7, date);
  r[25] = static_cast<char>(flags);
  r.replace(28, 4, "\x01\x00\x00\x01"s);
  r[32] = static_cast<char>(id.size());
  r += id;
  // The system use area must start at an even offset. "SUBDIR" ends at 33 + 6 = 39 and gets one
  // pad byte, while "F;1" ends at 36 and gets none.
  if (id.size() % 2 == 0) r += '\0';
  r += system_use;
  // The length is known only after everything is appended, so it is written last. It is a single
  // byte, so identifier, padding and system use data together must keep the record within 255
  // bytes.
  r[0] = static_cast<char>(r.size());
  return r;
}

// One System Use entry, version 1.
std::string su(std::string_view signature, std::string_view data) {
  std::string e(signature);
  // The length byte counts the four header bytes (signature, length, version) as well as the data,
  // so three data bytes give 7. The data can therefore be at most 251 bytes.
  e += static_cast<char>(4 + data.size());
  e += '\x01';
  e += data;
  return e;
}
// Put in the "." record of the root directory, this entry announces that system use fields follow
// the sharing protocol. Images built without it are the ones where Rock Ridge names must be
// ignored.
const std::string kSP = su("SP", "\xBE\xEF\x00"s);

// An image of `blocks` sectors: primary descriptor at 16, terminator at 17,
// root directory at sector 21 (one sector) with "." and ".." records.
struct Image {
  // The raw image is public so that tests can damage it or cut it short after it is built. A cut
  // leaves the block count in the descriptor as it was, which is how the truncated cases are made.
  std::string bytes;
  explicit Image(uint32_t blocks = 40, std::string_view root_system_use = {}) {
    bytes.assign(blocks * kSector, '\0');
    std::string pvd(kSector, '\0');
    pvd[0] = 1;
    pvd.replace(1, 5, "CD001");
    pvd[6] = 1;
    pvd.replace(80, 8, both32(blocks));
    pvd.replace(128, 4, both16(2048));
    pvd.replace(140, 4, le32(19));
    pvd.replace(148, 4, be32(20));
    // This copy of the root record has room for 34 bytes only, so the system use data goes into
    // the "." record of the directory itself, below.
    pvd.replace(156, 34, record("\0"sv, kRootSector, kSector, 2));
    pvd[881] = 1;
    put(16, 0, pvd);
    std::string term(kSector, '\0');
    term[0] = '\xff';
    term.replace(1, 5, "CD001");
    term[6] = 1;
    put(17, 0, term);
    root_ = record("\0"sv, kRootSector, kSector, 2, root_system_use) +
            record("\x01"sv, kRootSector, kSector, 2);
    put(kRootSector, 0, root_);
  }
  // Overwrites bytes in place and does not check sector limits: data longer than a sector runs on
  // into the next one. The range must lie inside the image, or the string would grow or throw.
  void put(uint32_t sector, size_t offset, std::string_view data) {
    bytes.replace(sector * kSector + offset, data.size(), data);
  }
  // Appends records to the root directory.
  void add_root(std::string_view records) {
    // The length of root_ is the append position, so the new records must be written before root_
    // grows. The bytes after them stay zero, and a zero length byte marks the end of the records
    // in a sector. All records have to fit in the one root sector.
    put(kRootSector, root_.size(), records);
    root_ += records;
  }
  // A directory at `sector` holding "." and ".." and `records`.
  void put_dir(uint32_t sector, uint32_t parent, std::string_view records) {
    // Writes the directory in one go from the start of the sector. A second call for the same
    // sector overwrites the first instead of appending, unlike add_root.
    put(sector, 0, record("\0"sv, sector, kSector, 2) + record("\x01"sv, parent, kSector, 2) +
                       std::string(records));
  }

 private:
  // A copy of the root directory records written so far, kept to find where the next ones go. Root
  // bytes changed directly through put() are not reflected here.
  std::string root_;
};

// A copy of what the reader reported for one entry. The strings are copied because the archive
// entry they come from is reused for the next header.
struct Got {
  std::string path;
  mode_t mode = 0;
  int64_t size = 0;
  bool size_set = false;
  unsigned nlink = 0;
  std::string hardlink, symlink;
  time_t mtime = 0, atime = 0, ctime = 0, birthtime = 0;
  bool birthtime_set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;
  int header_status = 0;
};

// A message can be present even when the walk ended with ARCHIVE_EOF: a warning on one entry is
// kept in error while the walk goes on. Some damaged images rely on this pair.
struct ReadResult {
  std::vector<Got> entries;
  int last = ARCHIVE_OK;  // the status that ended the walk
  std::string error;
  int format = 0;
};

void maybe_write_seed(const std::string &bytes) {
  const char *dir = std::getenv("ISO9660_SEED_DIR");
  if (dir == nullptr) return;
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The image size modulo 9973 tells apart images of different sizes made by one test: a 40-sector
  // image is 81920 bytes and gets the suffix 2136. The suite and test names come from the running
  // test, so this must be called from within one.
  std::string name = std::string(dir) + "/" + info->test_suite_name() + "_" + info->name() +
                     "_" + std::to_string(bytes.size() % 9973);
  writer_test::write_file_bytes(name, bytes);
}

// Reads every entry and its data. Bounded: a reader that keeps returning
// entries without end fails the test instead of hanging it.
ReadResult read_image(const std::string &bytes, const char *options = nullptr) {
  ReadResult run;
  struct archive *a = archive_read_new();
  archive_read_support_format_iso9660(a);
  if (options != nullptr) {
    EXPECT_EQ(ARCHIVE_OK, archive_read_set_format_options(a, options));
  }
  EXPECT_EQ(ARCHIVE_OK, archive_read_open_memory(a, bytes.data(), bytes.size()));
  struct archive_entry *entry;
  for (int guard = 0; guard < 1000; ++guard) {
    int r = archive_read_next_header(a, &entry);
    // A warning still delivers a usable entry, so it does not end the walk. Any other status does,
    // and its message is taken except at a normal end, where an earlier warning text must survive.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      run.last = r;
      if (r != ARCHIVE_EOF) run.error = archive_error_string(a);
      break;
    }
    Got g;
    g.header_status = r;
    if (r == ARCHIVE_WARN) run.error = archive_error_string(a);
    g.path = archive_entry_pathname(entry);
    g.mode = archive_entry_mode(entry);
    // Kept apart from the size because a hard link entry reports no size at all, which is
    // different from a file of size 0.
    g.size_set = archive_entry_size_is_set(entry);
    g.size = archive_entry_size(entry);
    g.nlink = archive_entry_nlink(entry);
    if (archive_entry_hardlink(entry)) g.hardlink = archive_entry_hardlink(entry);
    if (archive_entry_symlink(entry)) g.symlink = archive_entry_symlink(entry);
    g.mtime = archive_entry_mtime(entry);
    g.atime = archive_entry_atime(entry);
    g.ctime = archive_entry_ctime(entry);
    g.birthtime_set = archive_entry_birthtime_is_set(entry);
    g.birthtime = archive_entry_birthtime(entry);
    g.uid = archive_entry_uid(entry);
    g.gid = archive_entry_gid(entry);
    const void *block;
    size_t length;
    int64_t offset;
    int d;
    int blocks = 0;
    while ((d = archive_read_data_block(a, &block, &length, &offset)) == ARCHIVE_OK) {
      // Blocks carry their own offset and may leave holes. If 3 bytes are held and a block comes
      // at offset 10, the data is first padded with zeros to 10. The replace below then appends,
      // or overwrites where bytes already exist.
      if (g.data.size() < static_cast<size_t>(offset)) g.data.resize(offset, '\0');
      g.data.replace(offset, length, static_cast<const char *>(block), length);
      if (++blocks > 100000) break;
    }
    run.entries.push_back(g);
    // The data loop should stop at ARCHIVE_EOF. Another status is recorded with its message, but
    // only ARCHIVE_FATAL ends the walk; after a lesser one the next header is tried and its final
    // status replaces this one.
    if (d != ARCHIVE_EOF) {
      run.last = d;
      run.error = archive_error_string(a);
      if (d == ARCHIVE_FATAL) break;
    }
  }
  run.format = archive_format(a);
  archive_read_finish(a);
  // Images whose walk ended in an error are not written, and neither are those stopped by the
  // guard, since last is then not ARCHIVE_EOF.
  if (run.last == ARCHIVE_EOF) maybe_write_seed(bytes);
  return run;
}

std::vector<std::string> paths(const ReadResult &run) {
  std::vector<std::string> out;
  for (const Got &g : run.entries) out.push_back(g.path);
  return out;
}

// ------------------------------------------------------------ plain images

TEST(Iso9660Plain, NamesOrderModesAndData) {
  Image img;
  // README.TXT is recorded before NOEXT but its data lies after it (24 against 23), so the
  // expected list can tell data order from directory order. It also shows that the version ";1"
  // and a trailing dot are dropped from names.
  img.add_root(record("SUBDIR", 22, kSector, 2) + record("README.TXT;1", 24, 5, 0) +
               record("NOEXT.;1", 23, 3, 0));
  img.put_dir(22, kRootSector, record("INNER.C;1", 25, 4, 0));
  img.put(23, 0, "abc");
  img.put(24, 0, "hello");
  img.put(25, 0, "int;");
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  EXPECT_EQ(ARCHIVE_FORMAT_ISO9660, run.format);
  // Directories first, then files in the order of their data.
  EXPECT_EQ((std::vector<std::string>{".", "SUBDIR", "NOEXT", "README.TXT", "SUBDIR/INNER.C"}),
            paths(run));
  EXPECT_EQ(AE_IFDIR | 0700u, run.entries[0].mode);
  EXPECT_EQ(3u, run.entries[0].nlink);  // 2 + one subdirectory
  EXPECT_EQ(AE_IFREG | 0400u, run.entries[2].mode);
  EXPECT_EQ("abc", run.entries[2].data);
  EXPECT_EQ("hello", run.entries[3].data);
  EXPECT_EQ("int;", run.entries[4].data);
  // A plain directory record holds one date, and the reader uses it for all three times.
  EXPECT_EQ(kDateSeconds, run.entries[3].mtime);
  EXPECT_EQ(kDateSeconds, run.entries[3].atime);
  EXPECT_EQ(kDateSeconds, run.entries[3].ctime);
}

TEST(Iso9660Plain, DateOffsetFromGmt) {
  // +8 quarter hours (GMT+2): the recorded 03:04:05 is 01:04:05 UTC.
  std::string date = kDate7;
  date[6] = 8;
  Image img;
  img.add_root(record("F;1", 23, 1, 0, {}, date));
  img.put(23, 0, "x");
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(2u, run.entries.size());
  EXPECT_EQ(kDateSeconds - 7200, run.entries[1].mtime);
}

struct BidCase {
  const char *what;
  void (*damage)(Image &);
};
// Each function damages one thing in a fresh, otherwise valid image, so a refusal points to that
// one check. Offsets are within the primary descriptor: 158 is the location in the root record
// (156 + 2), 140 the little-endian path table location, 128 the block size.
const BidCase kRefusedImages[] = {
    {"no terminator", [](Image &i) { i.put(17, 0, "\x05"); }},
    {"bad identifier", [](Image &i) { i.put(16, 1, "CD002"); }},
    {"root at sector 16", [](Image &i) { i.put(16, 158, le32(16)); }},
    {"second primary", [](Image &i) {
       // The primary descriptor is copied over the terminator in sector 17, and a new terminator
       // goes to 18. The set is thus properly ended, and the duplicate primary is what is left to
       // refuse.
       i.put(17, 0, std::string_view(i.bytes.data() + 16 * kSector, kSector));
       std::string term(kSector, '\0');
       term[0] = '\xff';
       term.replace(1, 5, "CD001");
       term[6] = 1;
       i.put(18, 0, term);
     }},
    {"path table inside system area", [](Image &i) { i.put(16, 140, le32(10)); }},
    {"block size 0", [](Image &i) { i.put(16, 128, both16(0)); }},
};

TEST(Iso9660Bid, RefusesDamagedDescriptorSets) {
  for (const BidCase &c : kRefusedImages) {
    Image img;
    c.damage(img);
    struct archive *a = archive_read_new();
    archive_read_support_format_iso9660(a);
    // Opening succeeds even for these images; the refusal appears at the first header. With
    // ISO9660 the only format enabled, no other one can take the image over.
    ASSERT_EQ(ARCHIVE_OK, archive_read_open_memory(a, img.bytes.data(), img.bytes.size()));
    struct archive_entry *entry;
    EXPECT_EQ(ARCHIVE_FATAL, archive_read_next_header(a, &entry)) << c.what;
    archive_read_finish(a);
  }
}

TEST(Iso9660Bid, ChosenAmongAllFormats) {
  Image img;
  struct archive *a = archive_read_new();
  archive_read_support_format_all(a);
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_memory(a, img.bytes.data(), img.bytes.size()));
  struct archive_entry *entry;
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header(a, &entry));
  EXPECT_EQ(ARCHIVE_FORMAT_ISO9660, archive_format(a));
  EXPECT_STREQ(".", archive_entry_pathname(entry));
  archive_read_finish(a);
}

TEST(Iso9660Links, SharedExtentIsHardLinkAndEmptyFilesAreNot) {
  Image img;
  // A and B point at the same extent. E1 and E2 also share a location, 0, but have no data, so the
  // equal location must not make them links.
  img.add_root(record("A;1", 23, 5, 0) + record("B;1", 23, 5, 0) + record("E1;1", 0, 0, 0) +
               record("E2;1", 0, 0, 0));
  img.put(23, 0, "hello");
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  ASSERT_EQ(5u, run.entries.size());
  int links = 0, empties = 0;
  for (const Got &g : run.entries) {
    if (g.path == "." ) continue;
    if (g.path[0] == 'E') {
      ++empties;
      EXPECT_TRUE(g.hardlink.empty()) << g.path;
      EXPECT_EQ(0, g.size);
      continue;
    }
    // Either name may come first. The first one carries the data and a link count of 2, and the
    // other must name it as the link target.
    if (g.hardlink.empty()) {
      EXPECT_EQ(2u, g.nlink);
      EXPECT_EQ("hello", g.data);
    } else {
      ++links;
      EXPECT_FALSE(g.size_set);
      EXPECT_EQ(g.path == "A" ? "B" : "A", g.hardlink);
    }
  }
  EXPECT_EQ(1, links);
  EXPECT_EQ(2, empties);
}

TEST(Iso9660Extents, MultiExtentFileIsJoined) {
  Image img;
  // Flag 0x80 says that another extent of the same file follows, and the last record leaves it
  // clear. The sizes add up: 2048 + 2048 + 100 = 4196 bytes.
  img.add_root(record("BIG;1", 23, kSector, 0x80) + record("BIG;1", 24, kSector, 0x80) +
               record("BIG;1", 26, 100, 0));
  std::string part1(kSector, 'a'), part2(kSector, 'b'), part3(100, 'c');
  img.put(23, 0, part1);
  img.put(24, 0, part2);
  img.put(25, 0, std::string(kSector, 'X'));  // gap between extents, not data
  img.put(26, 0, part3);
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  ASSERT_EQ(2u, run.entries.size());
  EXPECT_EQ("BIG", run.entries[1].path);
  EXPECT_EQ(static_cast<int64_t>(2 * kSector + 100), run.entries[1].size);
  EXPECT_EQ(part1 + part2 + part3, run.entries[1].data);
}

// ---------------------------------------------------------------- Rock Ridge

std::string px(uint32_t mode, uint32_t links, uint32_t uid, uint32_t gid) {
  return su("PX", both32(mode) + both32(links) + both32(uid) + both32(gid));
}

TEST(Iso9660RockRidge, EntriesApplyToRecords) {
  // The flag byte tells which times follow: 0x0E has bits 1, 2 and 3, for modification, access and
  // attribute change, in that order. The seconds are 6, 7 and 8, so a swapped pair would show.
  std::string tf7 = su("TF", "\x0E"s + "\x64\x01\x02\x03\x04\x06\x00"s +
                                 "\x64\x01\x02\x03\x04\x07\x00"s + "\x64\x01\x02\x03\x04\x08\x00"s);
  // 0x83 is bit 0 (creation), bit 1 (modification) and bit 7, which selects the 17-byte form: 16
  // digits down to hundredths of a second, then a zone offset byte.
  std::string tf17 = su("TF", "\x83"s + "2001030405060700\x00"s + "2001030405060800\x00"s);
  Image img(40, kSP);
  // The first NM entry has flag 1, meaning the name continues, so "long" and "name" join. In the
  // SL entries each component has a flag and a length byte: flag 8 is the root and 4 the parent
  // directory, giving "/usr" and "../x". Literals are split where a letter such as "a" would be
  // read as part of the hex escape.
  img.add_root(
      record("LONG.;1", 23, 1, 0, su("NM", "\x01long"s) + su("NM", "\x00name"s)) +
      record("L1.;1", 0, 0, 0,
             px(AE_IFLNK | 0777, 1, 0, 0) + su("SL", "\x00"s + "\x00\x01"s + "a" + "\x00\x01"s + "b")) +
      record("L2.;1", 0, 0, 0,
             px(AE_IFLNK | 0777, 1, 0, 0) + su("SL", "\x00\x08\x00"s + "\x00\x03usr"s)) +
      record("L3.;1", 0, 0, 0,
             px(AE_IFLNK | 0777, 1, 0, 0) + su("SL", "\x00\x04\x00"s + "\x00\x01x"s)) +
      record("T7.;1", 24, 1, 0, tf7) + record("T17.;1", 25, 1, 0, tf17) +
      record("P.;1", 26, 1, 0, px(AE_IFREG | 0640, 1, 1001, 1002)));
  for (uint32_t s = 23; s <= 26; ++s) img.put(s, 0, "z");
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  EXPECT_EQ(ARCHIVE_FORMAT_ISO9660_ROCKRIDGE, run.format);
  // Looked up by name so that the checks do not depend on the order of entries, in particular that
  // of the links, which have no data.
  std::map<std::string, Got> by_name;
  for (const Got &g : run.entries) by_name[g.path] = g;
  ASSERT_TRUE(by_name.count("longname"));
  EXPECT_EQ("a/b", by_name["L1"].symlink);
  EXPECT_EQ("/usr", by_name["L2"].symlink);
  EXPECT_EQ("../x", by_name["L3"].symlink);
  EXPECT_EQ(AE_IFLNK | 0777u, by_name["L1"].mode);
  const Got &t7 = by_name["T7"];
  EXPECT_EQ(kDateSeconds + 1, t7.mtime);
  EXPECT_EQ(kDateSeconds + 2, t7.atime);
  EXPECT_EQ(kDateSeconds + 3, t7.ctime);
  EXPECT_FALSE(t7.birthtime_set);
  const Got &t17 = by_name["T17"];
  // 2001-03-04 05:06:07 and :08 UTC: month 03 is March.
  EXPECT_TRUE(t17.birthtime_set);
  EXPECT_EQ(983682367, t17.birthtime);
  EXPECT_EQ(983682368, t17.mtime);
  const Got &p = by_name["P"];
  EXPECT_EQ(AE_IFREG | 0640u, p.mode);
  EXPECT_EQ(1001u, p.uid);
  EXPECT_EQ(1002u, p.gid);
}

TEST(Iso9660RockRidge, SerialNumberGroupsHardLinksOnlyWithFullPx) {
  // The serial number adds eight bytes, so this entry is 44 bytes long against 36 for px().
  auto px44 = [](uint32_t serial) {
    return su("PX", both32(AE_IFREG | 0644) + both32(2) + both32(0) + both32(0) + both32(serial));
  };
  // Full PX entries: the same serial number makes the two records one file.
  Image full(40, kSP);
  full.add_root(record("A.;1", 23, 1, 0, px44(7)) + record("B.;1", 24, 1, 0, px44(7)));
  full.put(23, 0, "a");
  full.put(24, 0, "b");
  ReadResult run = read_image(full.bytes);
  ASSERT_EQ(3u, run.entries.size());
  EXPECT_EQ("A", run.entries[2].hardlink);
  // Four fields only: the numbers stay the extent locations.
  Image part(40, kSP);
  // Both records claim two links, but with different extents and no serial number there is nothing
  // to join them, so the second must come with its own data.
  part.add_root(record("A.;1", 23, 1, 0, px(AE_IFREG | 0644, 2, 0, 0)) +
                record("B.;1", 24, 1, 0, px(AE_IFREG | 0644, 2, 0, 0)));
  part.put(23, 0, "a");
  part.put(24, 0, "b");
  run = read_image(part.bytes);
  ASSERT_EQ(3u, run.entries.size());
  EXPECT_EQ("", run.entries[2].hardlink);
  EXPECT_EQ("b", run.entries[2].data);
}

TEST(Iso9660RockRidge, ContinuationAreaAfterDirectoryIsRead) {
  Image img(40, kSP);
  // Points to 20 bytes at offset 100 of sector 22, between the root directory (21) and the file
  // data (23), so the reader can reach it moving forward. The entry there takes 9 bytes and zeros
  // fill the rest.
  std::string ce = su("CE", both32(22) + both32(100) + both32(20));
  // Flag 1 leaves the name open for the part in the continuation area: "fr" + "omce". The literal
  // is split because "f" would otherwise extend the hex escape.
  img.add_root(record("SHORT.;1", 23, 1, 0, su("NM", "\x01" "fr"s) + ce));
  img.put(22, 100, su("NM", "\x00omce"s));
  img.put(23, 0, "q");
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  EXPECT_EQ((std::vector<std::string>{".", "fromce"}), paths(run));
}

TEST(Iso9660RockRidge, WithoutSpEntriesAreIgnored) {
  Image img;
  img.add_root(record("PLAIN.;1", 23, 1, 0, su("NM", "\x00other"s)));
  img.put(23, 0, "q");
  ReadResult run = read_image(img.bytes);
  EXPECT_EQ((std::vector<std::string>{".", "PLAIN"}), paths(run));
  EXPECT_EQ(ARCHIVE_FORMAT_ISO9660, run.format);
  // The option turns Rock Ridge off even when "SP" is present.
  Image rr(40, kSP);
  rr.add_root(record("PLAIN.;1", 23, 1, 0, su("NM", "\x00other"s)));
  EXPECT_EQ((std::vector<std::string>{".", "other"}), paths(read_image(rr.bytes)));
  EXPECT_EQ((std::vector<std::string>{".", "PLAIN"}), paths(read_image(rr.bytes, "!rockridge")));
}

// Joliet names are big-endian 16-bit units, so each ASCII character gets a zero byte in front:
// "lo" becomes 00 6C 00 6F.
std::string ucs2(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += "\0"s + c;
  return out;
}

// Adds a Joliet descriptor at sector 18 (the terminator moves to 19) whose
// root directory is at sector 30.
void add_joliet(Image &img, std::string_view records) {
  // Starts from a copy of the primary descriptor, so volume size, block size and path tables
  // agree. Type 2 and the escape sequence at 88 mark it as Joliet, and the root record is pointed
  // at sector 30.
  std::string svd(img.bytes.substr(16 * kSector, kSector));
  svd[0] = 2;
  svd.replace(88, 3, "%/E");
  svd.replace(156, 34, record("\0"sv, 30, kSector, 2));
  // The terminator must be saved before sector 17 is overwritten. The new descriptor takes its
  // place in 17 and the terminator moves to 18, keeping the set without a gap.
  std::string term(img.bytes.substr(17 * kSector, kSector));
  img.put(17, 0, svd);
  img.put(18, 0, term);
  img.put_dir(30, 30, records);
}

TEST(Iso9660Joliet, NamesFromJolietTreeUnlessDisabled) {
  // The primary root also asks for a continuation area right after the
  // Joliet root: it must be served safely (or not at all) after the switch.
  Image img(40, kSP + su("CE", both32(31) + both32(0) + both32(20)));
  // Both trees name the same data in sector 33, so the path shows which tree was read.
  img.add_root(record("LONGNA~1.TXT;1", 33, 2, 0));
  add_joliet(img, record(ucs2("long name.text"), 33, 2, 0));
  img.put(33, 0, "jj");
  img.put(31, 0, su("NM", "\x00fromce"s));
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  EXPECT_EQ((std::vector<std::string>{".", "long name.text"}), paths(run));
  EXPECT_EQ("jj", run.entries[1].data);
  EXPECT_EQ((std::vector<std::string>{".", "LONGNA~1.TXT"}),
            paths(read_image(img.bytes, "!joliet")));
}

// -------------------------------------------------------------------- zisofs

std::string zisofs_file(uint32_t size, int log2, const std::vector<std::string> &blocks,
                        int64_t first_pointer_delta = 0) {
  // The 16-byte header is the magic, the uncompressed size, the header size in units of four bytes
  // (4), the base-2 logarithm of the block size and two zero bytes.
  std::string header = "\x37\xE4\x53\x96\xC9\xDB\xD6\x07"s + le32(size) + "\x04"s +
                       static_cast<char>(log2) + "\x00\x00"s;
  // The table has one pointer more than there are blocks, since block i runs from pointer i to
  // pointer i + 1. Four blocks start at 16 + 20 = 36. An empty block gives two equal pointers. The
  // delta shifts the first pointer only, which makes the table disagree with the layout.
  uint32_t at = 16 + 4 * (blocks.size() + 1);
  std::string table = le32(static_cast<uint32_t>(at + first_pointer_delta)), body;
  for (const std::string &b : blocks) {
    body += b;
    at += static_cast<uint32_t>(b.size());
    table += le32(at);
  }
  return header + table + body;
}

std::string deflate_block(const std::string &plain) {
  // n goes in as the room available and comes back as the length of the compressed stream, so the
  // buffer is cut to it afterwards.
  uLongf n = compressBound(plain.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef *>(out.data()), &n,
           reinterpret_cast<const Bytef *>(plain.data()), plain.size());
  out.resize(n);
  return out;
}

std::string zf(uint32_t size, int log2) {
  return su("ZF", "pz\x04"s + static_cast<char>(log2) + both32(size));
}

Image zisofs_image(const std::string &file, uint32_t size, int log2) {
  Image img(120, kSP);
  // The record holds the stored, compressed size and the ZF entry the size after inflating. A test
  // can thus make the entry disagree with the file's own header.
  img.add_root(record("Z.;1", 23, static_cast<uint32_t>(file.size()), 0, zf(size, log2)));
  img.put(23, 0, file);
  return img;
}

TEST(Iso9660Zisofs, BlocksInflateAndEmptyBlockIsZeros) {
  const uint32_t size = 100000;
  std::string plain;
  for (uint32_t i = 0; plain.size() < size; ++i) plain += "row " + std::to_string(i) + "\n";
  plain.resize(size);
  // Blocks are 2^15 = 32768 bytes, so 100000 bytes need four, the last one 1696 bytes long. The
  // second is zeros here and is stored as an empty string below.
  std::fill(plain.begin() + 32768, plain.begin() + 65536, '\0');
  std::vector<std::string> blocks = {deflate_block(plain.substr(0, 32768)), "",
                                     deflate_block(plain.substr(65536, 32768)),
                                     deflate_block(plain.substr(98304))};
  Image img = zisofs_image(zisofs_file(size, 15, blocks), size, 15);
  ReadResult run = read_image(img.bytes);
  ASSERT_EQ(ARCHIVE_EOF, run.last) << run.error;
  ASSERT_EQ(2u, run.entries.size());
  EXPECT_EQ(size, run.entries[1].size);
  EXPECT_EQ(plain, run.entries[1].data);
}

struct DamageCase {
  const char *what;
  std::string image;
  int status;  // the status that ends the walk
  const char *message;
};

std::vector<DamageCase> damaged_images() {
  std::vector<DamageCase> cases;
  std::string small = deflate_block(std::string(100, 'a'));
  // With one block the first pointer should be 16 + 8 = 24; the delta makes it 28.
  cases.push_back({"zisofs first pointer", zisofs_image(zisofs_file(100, 15, {small}, 4), 100, 15).bytes,
                   ARCHIVE_FATAL, "Illegal zisofs block pointers(cannot seek)"});
  cases.push_back({"zisofs absurd block size", zisofs_image(zisofs_file(100, 40, {small}), 100, 40).bytes,
                   ARCHIVE_FATAL, "Illegal zisofs file body"});
  // The ZF entry claims 0xFFFFFFF0 bytes. In 32768-byte blocks that is 131072 blocks and a table
  // of 524292 bytes, far more than the file holds.
  cases.push_back({"zisofs table larger than the file",
                   zisofs_image(zisofs_file(100, 15, {small}), 0xFFFFFFF0u, 15).bytes,
                   ARCHIVE_FATAL, "Illegal zisofs file body"});
  cases.push_back({"zisofs bad magic",
                   zisofs_image("XXXX" + zisofs_file(100, 15, {small}).substr(4), 100, 15).bytes,
                   ARCHIVE_FATAL, "Illegal zisofs file body"});
  cases.push_back({"zisofs garbage block",
                   zisofs_image(zisofs_file(100, 15, {std::string(40, 'g')}), 100, 15).bytes,
                   ARCHIVE_FATAL, "zisofs decompression failed"});
  {
    Image img;
    std::string r = record("F;1", 23, 1, 0);
    // The shortest possible record is 34 bytes: the 33 fixed ones and a one-byte identifier.
    r[0] = 20;
    img.add_root(r);
    cases.push_back({"record length below 34", img.bytes, ARCHIVE_FATAL,
                     "Invalid length of directory record"});
  }
  {
    Image img;
    std::string r = record("F;1", 23, 1, 0);
    // The record is 36 bytes long, but 33 + 60 = 93 would run past its end.
    r[32] = 60;
    img.add_root(r);
    cases.push_back({"identifier longer than record", img.bytes, ARCHIVE_FATAL,
                     "Invalid length of file identifier"});
  }
  {
    Image img;
    img.add_root(record("F;1", 4000, 1, 0));
    cases.push_back({"extent past the volume", img.bytes, ARCHIVE_FATAL,
                     "Invalid location of extent of file"});
  }
  {
    Image img;
    // The start is inside the 40-sector volume and only the length is absurd, so this does not
    // stop the walk: it goes on to ARCHIVE_EOF with the message kept.
    img.add_root(record("F;1", 30, 0x7FFFFFFF, 0));
    cases.push_back({"file past the end of media", img.bytes, ARCHIVE_EOF,
                     "File is beyond end-of-media: F"});
  }
  {
    // A subdirectory whose extent is the root again: the tree would loop.
    Image img;
    img.add_root(record("LOOP", kRootSector, kSector, 2));
    cases.push_back({"directory loop", img.bytes, ARCHIVE_EOF,
                     "Ignoring out-of-order directory (LOOP)"});
  }
  {
    // A directory claiming more blocks than the image holds.
    Image img(60);
    img.add_root(record("HUGE", 22, 30 * kSector, 2));
    // The descriptor still says 60 sectors, so the directory at 22 to 51 passes as part of the
    // volume. The bytes stop after sector 29, and the failure comes while reading it.
    img.bytes.resize(30 * kSector);
    cases.push_back({"directory cut short", img.bytes, ARCHIVE_FATAL,
                     "Failed to read full block when scanning ISO9660 directory list"});
  }
  {
    // A continuation area that names itself as its own continuation.
    Image img(40, kSP);
    // The entry is 28 bytes long, the same length it gives for the area at sector 22. The copy
    // placed there leads back to itself.
    std::string ce = su("CE", both32(22) + both32(0) + both32(28));
    img.add_root(record("F.;1", 23, 1, 0, ce));
    img.put(22, 0, ce);
    cases.push_back({"continuation loop", img.bytes, ARCHIVE_FATAL,
                     "Invalid location in SUSP \"CE\" extension"});
  }
  {
    Image img(40, kSP);
    // Sector 5 lies before the root directory, which has already been read by the time this entry
    // is seen.
    img.add_root(record("F.;1", 23, 1, 0, su("CE", both32(5) + both32(0) + both32(28))));
    cases.push_back({"continuation behind the position", img.bytes, ARCHIVE_FATAL,
                     "Invalid location in SUSP \"CE\" extension"});
  }
  {
    Image img(60);
    img.add_root(record("F;1", 50, 100, 0));
    img.bytes.resize(30 * kSector);
    cases.push_back({"file data missing", img.bytes, ARCHIVE_FATAL, "Truncated input file"});
  }
  return cases;
}

TEST(Iso9660Damaged, ErrorsWithMessages) {
  for (const DamageCase &c : damaged_images()) {
    ReadResult run = read_image(c.image);
    EXPECT_EQ(c.status, run.last) << c.what << ": " << run.error;
    // Looks for the text anywhere in the message, so the reader may add details around it.
    EXPECT_NE(std::string::npos, run.error.find(c.message)) << c.what << ": " << run.error;
  }
}

// Listing an image from a source that can seek reads the directories and
// seeks over the file data; from a stream it must read its way through.
struct CountingSource {
  const std::string *bytes;
  size_t next = 0;
  int64_t handed_out = 0;
  static ssize_t read(struct archive *, void *data, const void **block) {
    auto *s = static_cast<CountingSource *>(data);
    // Hands out at most 8192 bytes, four sectors, per call. At the end n is 0, which tells the
    // library that the input is finished.
    size_t n = std::min<size_t>(8192, s->bytes->size() - s->next);
    *block = s->bytes->data() + s->next;
    s->next += n;
    s->handed_out += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
  }
  static int64_t seek(struct archive *, void *data, int64_t offset, int whence) {
    auto *s = static_cast<CountingSource *>(data);
    int64_t target = whence == SEEK_END ? static_cast<int64_t>(s->bytes->size()) + offset : offset;
    // Only seeks from the start or the end are supported, and only to positions inside the image,
    // its end included. A refused seek leaves next unchanged.
    if (whence == SEEK_CUR || target < 0 || target > static_cast<int64_t>(s->bytes->size()))
      return ARCHIVE_FATAL;
    s->next = static_cast<size_t>(target);
    return target;
  }
};

TEST(Iso9660Seek, ListingSeeksOverFileData) {
  Image img(1000);
  // BIG.BIN fills sectors 30 to 929, about 1.8 MB, and LAST.TXT lies behind it, so reaching the
  // last file means passing over all of that data.
  img.add_root(record("BIG.BIN;1", 30, 900 * kSector, 0) + record("LAST.TXT;1", 950, 5, 0));
  img.put(950, 0, "last!");
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "stream");
    // A new source for each pass, so that position and byte count start at zero.
    CountingSource source{&img.bytes};
    struct archive *a = archive_read_new();
    archive_read_support_format_iso9660(a);
    if (seekable) archive_read_set_seek_callback(a, CountingSource::seek);
    ASSERT_EQ(archive_read_open(a, &source, nullptr, CountingSource::read, nullptr), ARCHIVE_OK);
    struct archive_entry *e;
    std::vector<std::string> names;
    std::string last;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      names.push_back(archive_entry_pathname(e));
      // Only this file's data is read. BIG.BIN is left to the next header call to skip, and that
      // skip is what the byte counts below measure.
      if (names.back() == "LAST.TXT") {
        char buf[16];
        ssize_t n = archive_read_data(a, buf, sizeof buf);
        last.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
    EXPECT_EQ(names, (std::vector<std::string>{".", "BIG.BIN", "LAST.TXT"}));
    EXPECT_EQ(last, "last!");
    // With seeking, at most 100 KiB of the 2048000-byte image may be handed out; as a stream, at
    // least the 950 sectors before LAST.TXT must be.
    if (seekable)
      EXPECT_LT(source.handed_out, 100 * 1024) << "of " << img.bytes.size();
    else
      EXPECT_GE(source.handed_out, 950 * static_cast<int64_t>(kSector));
    archive_read_finish(a);
  }
}

}  // namespace
