// The mtree writer: the keyword line of each type, name quoting, keyword
// options, digests and the cksum CRC, /set and /unset lines, the directory-
// only and indented layouts, and reading the output back with the reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "writer_test_support.h"

using writer_test::EntryPtr;
using namespace std::literals;

namespace {

// Builds entries in memory, sends them through the mtree writer and checks the text that comes
// out. The make helper gives an entry fixed times, names and link count, so the expected lines do
// not depend on the machine, and a test then changes what it needs. One archive is driven by
// write_mtree through options, open, headers, data and close, while collect gathers the bytes in a
// string. The table rows compare that string whole, and the last test hands it to the reader and
// compares the entries.
EntryPtr make(const char *path, mode_t mode, int64_t size = 0) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path);
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_nlink(e.get(), 1);
  archive_entry_set_mtime(e.get(), 1000, 0);
  archive_entry_copy_uname(e.get(), "root");
  archive_entry_copy_gname(e.get(), "root");
  return e;
}

// The data may be longer than the size set in the entry; the clipping test depends on that.
struct Item {
  EntryPtr entry;
  std::string data;
};

// Write callback: out is the string given to archive_write_open. Returning n reports the whole
// block as taken.
ssize_t collect(struct archive *, void *out, const void *buf, size_t n) {
  static_cast<std::string *>(out)->append(static_cast<const char *>(buf), n);
  return static_cast<ssize_t>(n);
}

// Writes `items` with the writer's `options`; returns the text.
std::string write_mtree(std::vector<Item> &items, const char *options = nullptr,
                        int *data_consumed = nullptr) {
  std::string out;
  struct archive *a = archive_write_new();
  EXPECT_EQ(archive_write_set_format_mtree(a), ARCHIVE_OK);
  // Options are handled by the format, so it has to be set first. Null leaves the default keywords
  // in force.
  if (options != nullptr) {
    EXPECT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
  }
  EXPECT_EQ(archive_write_open(a, &out, nullptr, collect, nullptr), ARCHIVE_OK);
  for (Item &item : items) {
    EXPECT_EQ(archive_write_header(a, item.entry.get()), ARCHIVE_OK);
    // An empty string makes no data call at all, even for a regular file, so the digest of an
    // empty file must come out right without one.
    if (!item.data.empty()) {
      ssize_t n = archive_write_data(a, item.data.data(), item.data.size());
      if (data_consumed != nullptr) *data_consumed = static_cast<int>(n);
    }
  }
  // Closing pushes out what the writer still buffers, so the string is complete only after this
  // call.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  return out;
}

struct LineCase {
  const char *what;
  // A function, so the entries are built when the row runs; lambdas without captures convert to
  // this pointer type.
  std::vector<Item> (*items)();
  const char *options;
  // The complete text, signature line included, except that an archive without entries gives an
  // empty string.
  std::string_view want;
};

const LineCase kLines[] = {
    {"regular file, default keywords",
     [] {
       std::vector<Item> v;
       // Time is printed as seconds, a point and nanoseconds, mode in octal, and a link count of 1
       // gives no nlink keyword.
       v.push_back({make("a", AE_IFREG | 0644, 3), "abc"});
       return v;
     },
     nullptr, "#mtree\na gname=root uname=root time=1000.0 mode=644 gid=0 uid=0 type=file size=3\n"},
    {"quoting, links, devices, nanoseconds",
     [] {
       std::vector<Item> v;
       v.push_back({make("a b", AE_IFREG | 0600), ""});
       // Special bytes become a backslash and three octal digits: '=' is 0x3d, so \075, and 0xc3
       // becomes \303. A bare space would end the name when the line is read.
       v.push_back({make("x=y#\\\x7f\xc3", AE_IFDIR | 0755), ""});
       EntryPtr l = make("l", AE_IFLNK | 0777);
       archive_entry_copy_symlink(l.get(), "t a");
       archive_entry_set_mtime(l.get(), 5, 5);
       v.push_back({std::move(l), ""});
       EntryPtr c = make("c", AE_IFCHR | 0620);
       archive_entry_set_rdevmajor(c.get(), 4);
       archive_entry_set_rdevminor(c.get(), 64);
       // Overrides the count of 1 from make, so this is the one line in the row with nlink.
       archive_entry_set_nlink(c.get(), 2);
       v.push_back({std::move(c), ""});
       return v;
     },
     "!uname,!gname,!time,!uid,!gid",
     "#mtree\n"
     "a\\040b mode=600 type=file size=0\n"
     "x\\075y\\043\\134\\177\\303 mode=755 type=dir\n"
     "l mode=777 type=link link=t\\040a\n"
     "c nlink=2 mode=620 type=char device=native,4,64\n"},
    {"cksum of an empty file, fifo and socket",
     [] {
       std::vector<Item> v;
       // The POSIX cksum of no bytes is a CRC of 0 with its bits inverted, 4294967295. The fifo
       // and the socket get no cksum, as they have no contents to sum.
       v.push_back({make("e", AE_IFREG | 0644), ""});
       v.push_back({make("f", AE_IFIFO | 0644), ""});
       v.push_back({make("s", AE_IFSOCK | 0644), ""});
       return v;
     },
     "!all,type,cksum", "#mtree\ne type=file cksum=4294967295\nf type=fifo\ns type=socket\n"},
    {"every digest, in order",
     [] {
       std::vector<Item> v;
       // The message abc is a standard test input for these hashes, so the values can be checked
       // against the published ones.
       v.push_back({make("d", AE_IFREG | 0644, 3), "abc"});
       return v;
     },
     "!all,cksum,md5,rmd160,sha1,sha256,sha384,sha512",
     "#mtree\nd cksum=1219131554 md5digest=900150983cd24fb0d6963f7d28e17f72"
     " rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"
     " sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d"
     " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
     " sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7"
     "cc2358baeca134c825a7"
     " sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274f"
     "c1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\n"},
    {"use-set: one /set per directory, /unset for a name that goes",
     [] {
       std::vector<Item> v;
       v.push_back({make("d", AE_IFDIR | 0755), ""});
       v.push_back({make("d/a", AE_IFREG | 0644, 0), ""});
       v.push_back({make("d/b", AE_IFREG | 0644, 0), ""});
       // Only differences from the values in force are written here: uid goes from 0 to 7 and mode
       // from 644 to 600, while type, gname and gid carry over.
       EntryPtr c = make("e/c", AE_IFREG | 0600, 0);
       // Without an /unset line, a reader would give this entry the uname root from the earlier
       // /set.
       archive_entry_copy_uname(c.get(), nullptr);
       archive_entry_set_uid(c.get(), 7);
       v.push_back({std::move(c), ""});
       return v;
     },
     "use-set,!time",
     "#mtree\n"
     "d gname=root uname=root mode=755 gid=0 uid=0 type=dir\n"
     "/set type=file uname=root uid=0 gname=root gid=0 mode=644\n"
     "d/a size=0\n"
     "d/b size=0\n"
     "/unset uname\n"
     "/set uid=7 mode=600\n"
     "e/c size=0\n"},
    {"dironly",
     [] {
       std::vector<Item> v;
       v.push_back({make("d", AE_IFDIR | 0755), ""});
       // The file still goes through header and data calls that succeed, but leaves no line. Nor
       // does md5 show, since the remaining entries are directories.
       v.push_back({make("d/a", AE_IFREG | 0644, 3), "abc"});
       v.push_back({make("d/s", AE_IFDIR | 0700), ""});
       return v;
     },
     "dironly,!time,md5",
     "#mtree\nd gname=root uname=root mode=755 gid=0 uid=0 type=dir\n"
     "d/s gname=root uname=root mode=700 gid=0 uid=0 type=dir\n"},
    {"indent",
     [] {
       std::vector<Item> v;
       // Keywords start after 16 columns: short is padded with 11 spaces, while the next name, 21
       // characters long, gets a line of its own ending in a continuation backslash.
       v.push_back({make("short", AE_IFREG | 0644, 3), "abc"});
       v.push_back({make("a-name-longer-than-15", AE_IFDIR | 0755), ""});
       return v;
     },
     "indent,sha1",
     "#mtree\n"
     "short           gname=root uname=root time=1000.0 mode=644 gid=0 uid=0 \\\n"
     "                type=file size=3 \\\n"
     "                sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d\n"
     "a-name-longer-than-15 \\\n"
     "                gname=root uname=root time=1000.0 mode=755 gid=0 uid=0 \\\n"
     "                type=dir\n"},
    {"no entries, nothing at all", [] { return std::vector<Item>{}; }, nullptr, ""},
};

TEST(MtreeWriter, Lines) {
  for (const LineCase &c : kLines) {
    std::vector<Item> items = c.items();
    EXPECT_EQ(write_mtree(items, c.options), c.want) << c.what;
  }
}

TEST(MtreeWriter, DataIsClippedToTheDeclaredSize) {
  std::vector<Item> items;
  // Declares 2 bytes and offers 6: the writer reports 2 as taken and the digest covers those
  // alone.
  items.push_back({make("a", AE_IFREG | 0644, 2), "abcdef"});
  // Starts at a value that cannot pass the check if no data call is made.
  int consumed = -1;
  std::string text = write_mtree(items, "!all,md5", &consumed);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(text, "#mtree\na md5digest=187ef4436122d1cc2f40dc2b92f0eba0\n");  // md5("ab")
}

TEST(MtreeWriter, OptionsAndMisuse) {
  struct archive *a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_by_name(a, "mtree"), ARCHIVE_OK);
  EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_MTREE);
  EXPECT_STREQ(archive_format_name(a), "mtree");
  // An unknown option is a warning, not a failure, and the same archive accepts the next options.
  EXPECT_EQ(archive_write_set_format_options(a, "colour"), ARCHIVE_WARN);
  // The prefix before the colon names the format the options are for.
  EXPECT_EQ(archive_write_set_format_options(a, "mtree:sha256,!nlink"), ARCHIVE_OK);
  archive_write_finish(a);
}

TEST(MtreeWriter, ManyEntriesAreFlushedInPieces) {
  std::vector<Item> items;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "file" + std::to_string(i);
    items.push_back({make(name.c_str(), AE_IFREG | 0644, 0), ""});
  }
  std::string text = write_mtree(items);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  // 2000 entry lines and the signature line; without indent each entry takes one line.
  EXPECT_EQ(lines, 2001u);
  // The leading newline ties the name to the start of a line. This is the last entry, so a lost
  // tail would show here.
  EXPECT_NE(text.find("\nfile1999 gname=root"), std::string::npos);
}

// What the writer writes, the reader reads back.
TEST(MtreeWriter, ReadsBack) {
  std::vector<Item> items;
  items.push_back({make("top", AE_IFDIR | 0750), ""});
  items.push_back({make("top/with space", AE_IFREG | 0640, 3), "abc"});
  EntryPtr l = make("top/l", AE_IFLNK | 0777);
  archive_entry_copy_symlink(l.get(), "target");
  items.push_back({std::move(l), ""});
  // 4 + 200 = 204 characters, far past the name column of the indented layout.
  std::string long_name = "top/" + std::string(200, 'n');
  items.push_back({make(long_name.c_str(), AE_IFREG | 0600, 0), ""});
  // With use-set some values stand only in /set lines, and indent spreads an entry over several
  // physical lines; each layout must still read back as the same entries.
  for (const char *options : {"", "use-set", "indent,sha512,rmd160", "use-set,indent,all"}) {
    std::string text = write_mtree(items, options);
    struct archive *a = archive_read_new();
    archive_read_support_format_all(a);
    ASSERT_EQ(archive_read_open_memory(a, text.data(), text.size()), ARCHIVE_OK);
    struct archive_entry *e;
    // Entries come back in the order written, so both lists are walked in step. The reader owns e,
    // and it is not freed here.
    for (const Item &item : items) {
      ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK)
          << options << ": " << archive_error_string(a) << "\n" << text;
      EXPECT_STREQ(archive_entry_pathname(e), archive_entry_pathname(item.entry.get()));
      // The mode includes the file type bits, so this compares the type as well as the
      // permissions.
      EXPECT_EQ(archive_entry_mode(e), archive_entry_mode(item.entry.get())) << options;
      EXPECT_EQ(archive_entry_mtime(e), 1000);
      EXPECT_STREQ(archive_entry_uname(e), "root");
    }
    // The /set lines and continuations must not turn into entries of their own.
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
    archive_read_finish(a);
  }
}

}  // namespace
