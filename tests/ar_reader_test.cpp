// The ar reader: name schemes (GNU string table, BSD in-data names, symbol
// tables), the variant guess, padding, damaged headers and tables, bidding
// against other formats, skipping, and archives written by binutils ar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_test_support.h"
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

using writer_test::read_file_bytes;
using writer_test::ScratchDir;
using writer_test::write_file_bytes;

// The signature is 8 bytes long, so the first member header starts at offset 8. The newline is
// part of it, which the bidding test relies on.
constexpr std::string_view kMagic = "!<arch>\n";

// Cuts text that is too long and pads short text with blanks, so the result is exactly `width`
// bytes. field("1000", 6) gives the four digits and two blanks; an empty string gives a field of
// blanks only.
std::string field(std::string_view text, size_t width) {
  std::string f(text.substr(0, width));
  f.resize(width, ' ');
  return f;
}

// A 60-byte member header; `size` is the size field as text.
std::string header(std::string_view name, std::string_view size, std::string_view mode = "100644",
                   std::string_view date = "1234567890", std::string_view uid = "1000",
                   std::string_view gid = "100", std::string_view fmag = "`\n") {
  // The order in the file differs from the order of the parameters: name, date, uid, gid, mode,
  // size, terminator. The widths 16+12+6+6+8+10 make 58, and `fmag` is appended without padding,
  // so it has to be two bytes long to reach 60.
  return field(name, 16) + field(date, 12) + field(uid, 6) + field(gid, 6) + field(mode, 8) +
         field(size, 10) + std::string(fmag);
}

// A whole member: header, data and the padding byte of odd sizes.
std::string member(std::string_view name, std::string_view data, std::string_view mode = "100644") {
  // The size field holds the length without padding. For "abc" it says 3, while the member takes
  // 60+3+1 = 64 bytes, so that the next header starts at an even offset.
  std::string m = header(name, std::to_string(data.size()), mode) + std::string(data);
  if (data.size() % 2 != 0) m += '\n';
  return m;
}

// A copy of what the reader reported for one member. Values are copied out because the reader's
// entry and data block are only good until later calls on the handle.
struct Entry {
  int status;
  std::string path;
  int64_t size;
  mode_t mode;
  time_t mtime;
  uid_t uid;
  gid_t gid;
  std::string data;
  // The status that ended the data loop: ARCHIVE_EOF after a complete read, something else when
  // the data could not be read.
  int data_status;
  std::string error;  // after the header call, when it was not ARCHIVE_OK
};

struct Reading {
  std::vector<Entry> entries;
  // A fatal error while reading data is stored here too. It stays ARCHIVE_OK if the walk runs into
  // its limit of 1000 headers, so a test expecting ARCHIVE_EOF then fails.
  int last = ARCHIVE_OK;  // the header status that ended the walk
  std::string error;      // message at the end
  int format = 0;
  std::string format_name;
};

// Reads every entry and all its data; stops at EOF or FATAL.
Reading read_all(const std::string &bytes, bool all_formats = false, size_t block = 7) {
  Reading out;
  readtest::ChunkClient client;
  client.bytes = bytes;
  client.block = block;  // small blocks: headers and names straddle them
  struct archive *a = archive_read_new();
  if (all_formats)
    archive_read_support_format_all(a);
  else
    archive_read_support_format_ar(a);
  // The handle keeps a pointer to `client`, a local variable, so the handle has to be finished
  // before this function returns.
  EXPECT_EQ(archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read, nullptr,
                               readtest::ChunkClient::close),
            ARCHIVE_OK);
  // The bound keeps a reader that stops advancing from hanging the test run.
  for (int guard = 0; guard < 1000; ++guard) {
    struct archive_entry *e;
    int r = archive_read_next_header(a, &e);
    // ARCHIVE_WARN does not end the walk. Such a header is recorded as an entry with its status
    // and message, which is where the damaged-input tests look for it.
    if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) {
      out.last = r;
      break;
    }
    // The pathname may be null, and building a std::string from null is undefined, so it becomes
    // "". The message is fetched now because later calls on the handle can replace it.
    Entry got{r, archive_entry_pathname(e) ? archive_entry_pathname(e) : "",
              archive_entry_size(e), archive_entry_mode(e), archive_entry_mtime(e),
              archive_entry_uid(e), archive_entry_gid(e), "", ARCHIVE_OK,
              r == ARCHIVE_OK ? "" : archive_error_string(a)};
    const void *blk;
    size_t len;
    int64_t off;
    int d;
    while ((d = archive_read_data_block(a, &blk, &len, &off)) == ARCHIVE_OK) {
      // Blocks have to follow each other without gaps or overlap: each offset must equal the
      // number of bytes collected so far. Without this check, appending would hide a wrong offset.
      EXPECT_EQ(static_cast<size_t>(off), got.data.size());
      got.data.append(static_cast<const char *>(blk), len);
    }
    got.data_status = d;
    // A failed data read replaces the message kept from the header call, so `error` describes the
    // later of the two problems.
    if (d != ARCHIVE_EOF) got.error = archive_error_string(a);
    // The entry is stored before the fatal check below, so a member whose data is cut short is
    // still the last one in the list. DamagedInput reads its status from there.
    out.entries.push_back(got);
    if (d == ARCHIVE_FATAL) {
      out.last = d;
      break;
    }
  }
  // The message, format and format name belong to the handle, so they are copied before it is
  // finished. The format is asked for after the walk because the members decide which variant is
  // reported.
  out.error = archive_error_string(a);
  out.format = archive_format(a);
  out.format_name = archive_format_name(a) ? archive_format_name(a) : "";
  archive_read_finish(a);
  return out;
}

std::vector<std::string> names(const Reading &r) {
  std::vector<std::string> v;
  for (const Entry &e : r.entries) v.push_back(e.path);
  return v;
}

TEST(ArReader, GnuStringTableAndLongNames) {
  // The first name takes 25 bytes with its slash and newline, so the second starts at offset 25,
  // which is what "/25" refers to. The whole table is 52 bytes, an even size, and needs no padding
  // byte.
  const std::string table = "averyveryverylongname.o/\nanother_quite_long_name.c/\n";
  const std::string bytes = std::string(kMagic) + member("/", "\0\0\0\0"sv, "0") +
                            header("//", std::to_string(table.size()), "") + table +
                            member("/0", "abc") + member("/25", "defg") +
                            member("hello.o/", "xyz");
  // The default block of 7 bytes splits headers, the table and the data across reads.
  Reading r = read_all(bytes);
  EXPECT_EQ(r.last, ARCHIVE_EOF);
  EXPECT_EQ(names(r), (std::vector<std::string>{"/", "//", "averyveryverylongname.o",
                                                "another_quite_long_name.c", "hello.o"}));
  ASSERT_EQ(r.entries.size(), 5u);
  // The symbol table is a regular file with its data.
  EXPECT_EQ(r.entries[0].mode & AE_IFMT, AE_IFREG);
  // The sv literal keeps its NUL bytes; a plain C string would compare as empty.
  EXPECT_EQ(r.entries[0].data, "\0\0\0\0"sv);
  // The string table itself comes out empty.
  EXPECT_EQ(r.entries[1].status, ARCHIVE_OK);
  // The table's contents are used to resolve names, so the entry reports size 0 and not the 52
  // bytes given in its header.
  EXPECT_EQ(r.entries[1].size, 0);
  EXPECT_EQ(r.entries[1].data, "");
  EXPECT_EQ(r.entries[1].mode & AE_IFMT, AE_IFREG);
  EXPECT_EQ(r.entries[2].data, "abc");  // odd size: the padding byte was skipped
  EXPECT_EQ(r.entries[3].data, "defg");
  EXPECT_EQ(r.entries[4].data, "xyz");
  EXPECT_EQ(r.entries[4].mode, AE_IFREG | 0644);
  EXPECT_EQ(r.entries[4].mtime, 1234567890);
  EXPECT_EQ(r.entries[4].uid, 1000u);
  EXPECT_EQ(r.entries[4].gid, 100u);
  EXPECT_EQ(r.format, ARCHIVE_FORMAT_AR_GNU);
  EXPECT_EQ(r.format_name, "ar (GNU/SVR4)");
}

TEST(ArReader, VariantGuessAndNameSchemes) {
  struct Case {
    const char *what;
    std::string first_member;
    std::string want_name;
    std::string want_data;
    int want_format;
    const char *want_format_name;
  };
  // For "#1/N" names the size field counts the name as well as the data. In the first BSD case 25
  // is 20 bytes of name and 5 of data, and the odd total calls for a padding byte. In the second,
  // 14 is 12 bytes of name, five of them NUL padding that must be dropped, and 2 of data.
  const Case cases[] = {
      {"GNU name with slash and blanks", member("hello.o/", "1234"), "hello.o", "1234",
       ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
      {"BSD in-data name", header("#1/20", "25") + "a_twenty_byte_name.o" + "hello" + "\n",
       "a_twenty_byte_name.o", "hello", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
      {"BSD name padded with NULs", header("#1/12", "14") + "short.o\0\0\0\0\0"s + "hi",
       "short.o", "hi", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
      {"BSD symbol table", member("__.SYMDEF", "tab"), "__.SYMDEF", "tab",
       ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
      {"plain name: no variant yet", member("plain.o", "pp"), "plain.o", "pp", ARCHIVE_FORMAT_AR,
       "ar"},
      {"64-bit symbol table keeps its name", member("/SYM64/", "s"), "/SYM64/", "s",
       ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
  };
  for (const Case &c : cases) {
    Reading r = read_all(std::string(kMagic) + c.first_member);
    ASSERT_EQ(r.entries.size(), 1u) << c.what;
    EXPECT_EQ(r.entries[0].status, ARCHIVE_OK) << c.what << ": " << r.entries[0].error;
    EXPECT_EQ(r.entries[0].path, c.want_name) << c.what;
    EXPECT_EQ(r.entries[0].data, c.want_data) << c.what;
    // The reported size covers the data alone: 25-20 = 5 for the first BSD name.
    EXPECT_EQ(r.entries[0].size, static_cast<int64_t>(c.want_data.size())) << c.what;
    EXPECT_EQ(r.last, ARCHIVE_EOF) << c.what << ": " << r.error;
    EXPECT_EQ(r.format, c.want_format) << c.what;
    EXPECT_EQ(r.format_name, c.want_format_name) << c.what;
  }
}

TEST(ArReader, HeaderNumbers) {
  struct Case {
    std::string_view date, uid, gid, mode;
    time_t mtime;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  };
  // Date, uid and gid are decimal, mode is octal. That is why "6449" stops at the 9 and gives
  // 0644. The last row fills its fields to their full width; its date of twelve nines needs more
  // than 32 bits.
  const Case cases[] = {
      {"0", "0", "0", "644", 0, 0, 0, AE_IFREG | 0644},  // deterministic writers: no type bits
      {"  42", "\t7", " 8", "100755", 42, 7, 8, AE_IFREG | 0755},  // leading blanks and tabs
      {"", "", "", "", 0, 0, 0, AE_IFREG},                       // empty fields are 0
      {"12x45", "9z", "1 2", "6449", 12, 9, 1, AE_IFREG | 0644},  // stop at the first non-digit
      {"999999999999", "999999", "999999", "77777777", 999999999999, 999999, 999999,
       077777777},
  };
  for (const Case &c : cases) {
    // The member has size 0, so the archive ends right after the header and only the number fields
    // matter.
    std::string bytes = std::string(kMagic) + header("n/", "0", c.mode, c.date, c.uid, c.gid);
    Reading r = read_all(bytes);
    ASSERT_EQ(r.entries.size(), 1u) << c.date;
    EXPECT_EQ(r.entries[0].mtime, c.mtime) << c.date;
    EXPECT_EQ(r.entries[0].uid, c.want_uid) << c.date;
    EXPECT_EQ(r.entries[0].gid, c.want_gid) << c.date;
    EXPECT_EQ(r.entries[0].mode, c.want_mode) << c.date;
  }
}

TEST(ArReader, EndsAndPadding) {
  // Only the signature: no entries.
  Reading empty = read_all(std::string(kMagic));
  // An archive without members is valid, so the walk ends with ARCHIVE_EOF and not with an error.
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.last, ARCHIVE_EOF);
  // Fewer than 60 trailing bytes end the archive silently.
  Reading tail = read_all(std::string(kMagic) + member("a/", "1") + std::string(59, ' '));
  // The tail of 59 blanks is one byte short of a header. With 60 it would be read as a header with
  // a wrong terminator.
  EXPECT_EQ(names(tail), std::vector<std::string>{"a"});
  EXPECT_EQ(tail.last, ARCHIVE_EOF);
  // The padding byte is skipped whatever it holds, whether the data is read
  // (read_all) or skipped (below).
  std::string odd = header("a/", "3") + "abcX" + member("b/", "22");
  // The X is the padding byte of a three-byte member. Taken as the start of the next header, it
  // would shift each field of "b" by one byte.
  Reading r = read_all(std::string(kMagic) + odd);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.entries[1].data, "22");

  // This half passes a skip callback and does not read the first member's data, so moving past the
  // data and its padding is left to the second header call.
  readtest::ChunkClient client;
  client.bytes = std::string(kMagic) + odd;
  struct archive *a = archive_read_new();
  archive_read_support_format_ar(a);
  ASSERT_EQ(archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read,
                               readtest::ChunkClient::skip, nullptr),
            ARCHIVE_OK);
  struct archive_entry *e;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "b");
  char buf[8];
  // The buffer is larger than the member, so a result of 2 shows that the read stops at the
  // member's end.
  EXPECT_EQ(archive_read_data(a, buf, sizeof(buf)), 2);
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
  archive_read_finish(a);
}

TEST(ArReader, UnreadDataIsSkippedWithOneRequest) {
  // One more byte is added below to make the size odd, 100001, so the padding byte has to be
  // covered by the same skip.
  const std::string big(100000, 'x');
  readtest::ChunkClient client;
  client.bytes = std::string(kMagic) + member("big/", big + "y") + member("next/", "n");
  client.block = 4096;
  struct archive *a = archive_read_new();
  archive_read_support_format_ar(a);
  ASSERT_EQ(archive_read_open2(a, &client, nullptr, readtest::ChunkClient::read,
                               readtest::ChunkClient::skip, nullptr),
            ARCHIVE_OK);
  struct archive_entry *e;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "next");
  EXPECT_EQ(client.skips, 1);
  // Reading the roughly 100000 bytes in blocks of 4096 would take more than 20 reads. A count
  // below 5 leaves room only for the blocks around the two headers and the end.
  EXPECT_LT(client.reads, 5);  // the skipped data was never read
  archive_read_finish(a);
}

// Damaged input: a status and a message, never a crash or a huge allocation.
TEST(ArReader, DamagedInput) {
  struct Case {
    const char *what;
    std::string body;  // after the signature
    int status;        // of the header call that fails (or of the data read)
    // Selects where the check looks: the last entry's data status, or the header statuses.
    bool in_data;      // the failure comes from reading the data
    // Compared as a prefix, so the reader may add details after it.
    const char *message;
  };
  // The table is 24 bytes long, so its last valid offset is 23 and the "/24" case below is the
  // first one outside it.
  const std::string table = "long_name_number_one.o/\n";
  const std::string gnu_table = header("//", std::to_string(table.size()), "") + table;
  // Sizes are chosen to reach one particular check each. The name of a billion bytes sits in a
  // member one byte larger, so it fits the member and meets the length limit instead of "Bad input
  // file size". The offset of 15 nines fills the 16-byte name field together with its slash. The
  // oversized fields have almost no data behind them, so a reader that trusted them would allocate
  // far more than the input holds.
  const Case cases[] = {
      {"data cut short", header("a/", "100") + "only this", ARCHIVE_FATAL, true,
       "Truncated ar archive"},
      {"size field of nine billion, no data", header("a/", "9999999999"), ARCHIVE_FATAL, true,
       "Truncated ar archive"},
      {"string table of nine billion bytes", header("//", "9999999999"), ARCHIVE_FATAL, false,
       "Filename table too large"},
      {"string table larger than what follows", header("//", "100000") + "a.o/\n",
       ARCHIVE_FATAL, false, "Truncated input file"},
      {"empty string table", header("//", "0"), ARCHIVE_WARN, false, "Invalid string table"},
      {"slash inside the table not followed by newline", header("//", "8") + "ab/cd/\n\n",
       ARCHIVE_WARN, false, "Invalid string table"},
      {"table ending in neither newline nor backquote", header("//", "6") + "ab/\ncd",
       ARCHIVE_WARN, false, "Invalid string table"},
      {"second string table", gnu_table + gnu_table, ARCHIVE_WARN, false,
       "More than one string tables exist"},
      {"long name without a table", member("/0", "x"), ARCHIVE_WARN, false,
       "Can't find long filename for entry"},
      {"long name offset past the table", gnu_table + member("/24", "x"), ARCHIVE_WARN, false,
       "Can't find long filename for entry"},
      {"long name offset of 15 nines", gnu_table + member("/999999999999999", "x"),
       ARCHIVE_WARN, false, "Can't find long filename for entry"},
      {"BSD name longer than the member", header("#1/9999999999", "10") + "0123456789",
       ARCHIVE_FATAL, false, "Bad input file size"},
      {"BSD name of a billion bytes", header("#1/1000000000", "1000000001") + "abc",
       ARCHIVE_FATAL, false, "BSD long name of 1000000000 bytes is too long"},
      {"BSD name cut short", header("#1/30", "40") + "short", ARCHIVE_FATAL, false,
       "Truncated input file"},
      {"bad terminator", header("a/", "0", "644", "0", "0", "0", "XX"), ARCHIVE_WARN, false,
       "Incorrect file header signature"},
  };
  for (const Case &c : cases) {
    Reading r = read_all(std::string(kMagic) + c.body);
    std::string got_message;
    // Starts as ARCHIVE_OK so that a warning which does not appear shows up as a status mismatch.
    int got_status = ARCHIVE_OK;
    if (c.in_data) {
      // The back() calls below need at least one entry, so an empty list has to stop the test
      // here.
      ASSERT_FALSE(r.entries.empty()) << c.what;
      got_status = r.entries.back().data_status;
      got_message = r.entries.back().error;
    } else if (c.status == ARCHIVE_FATAL) {
      got_status = r.last;
      got_message = r.error;
    } else {
      // Takes the first entry that is not ARCHIVE_OK, because some inputs begin with a good string
      // table before the damaged member.
      for (const Entry &e : r.entries)
        if (e.status != ARCHIVE_OK) {
          got_status = e.status;
          got_message = e.error;
          break;
        }
    }
    EXPECT_EQ(got_status, c.status) << c.what;
    EXPECT_EQ(got_message.substr(0, std::strlen(c.message)), c.message) << c.what;
    // After a warning the archive goes on to its end.
    if (c.status == ARCHIVE_WARN) {
      EXPECT_EQ(r.last, ARCHIVE_EOF) << c.what << ": " << r.error;
    }
  }
}

TEST(ArReader, AfterAWarningTheNextHeaderIsRead) {
  const std::string table = "long_name_number_one.o/\n";
  // A table that fails to parse is dropped; a later good one is loaded.
  std::string bytes = std::string(kMagic) + header("//", "4") + "ab/c" +
                      header("//", std::to_string(table.size())) + table + member("/0", "d") +
                      header("a/", "2", "644", "0", "0", "0", "XX") + member("b/", "bb");
  Reading r = read_all(bytes);
  // Both bad headers count as entries, which gives five: broken table, good table, long name, bad
  // terminator, "b".
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].status, ARCHIVE_WARN);
  EXPECT_EQ(r.entries[1].status, ARCHIVE_OK);
  // Shows that the failed first table does not block the second: "/0" resolves to its first name,
  // with no complaint about more than one table.
  EXPECT_EQ(r.entries[2].path, "long_name_number_one.o");
  // A header with a bad terminator is passed over as 60 bytes; the next
  // call reads the 60 that follow it.
  EXPECT_EQ(r.entries[3].status, ARCHIVE_WARN);
  EXPECT_EQ(r.entries[3].error, "Incorrect file header signature");
  // The bad header gives a size of 2 but has no data behind it. Skipping those 2 bytes would start
  // the next header inside that of "b", and this name would be wrong.
  EXPECT_EQ(r.entries[4].path, "b");
  EXPECT_EQ(r.entries[4].data, "bb");
  EXPECT_EQ(r.last, ARCHIVE_EOF);
}

TEST(ArReader, BidsOnlyOnTheSignature) {
  struct Case {
    const char *what;
    std::string bytes;
    bool ar;
  };
  std::string tar_block(512, '\0');
  // Copies 7 bytes without the newline. The eighth byte stays NUL, so the block differs from the
  // signature in its last byte only.
  std::memcpy(tar_block.data(), "!<arch>", 7);  // a tar member whose name looks like it
  // The near misses differ from the 8-byte signature in one respect each where possible: a blank
  // in place of the newline, "thin" in place of "arch", or only 5 bytes of input.
  const Case cases[] = {
      {"signature", std::string(kMagic), true},
      {"signature and member", std::string(kMagic) + member("x/", "1"), true},
      {"no newline", "!<arch> and more text here", false},
      {"thin archive", "!<thin>\n", false},
      {"short", "!<arc", false},
      {"cpio", "070707" + std::string(70, '0'), false},
      {"tar-like block", tar_block + std::string(1024, '\0'), false},
  };
  for (const Case &c : cases) {
    struct archive *a = archive_read_new();
    archive_read_support_format_all(a);
    ASSERT_EQ(archive_read_open_memory(a, c.bytes.data(), c.bytes.size()), ARCHIVE_OK);
    struct archive_entry *e;
    // Formats bid during the first header call. Its status is ignored because several inputs hold
    // no valid archive; only the chosen format matters.
    archive_read_next_header(a, &e);
    // The mask removes the variant bits, so plain, GNU and BSD ar all count as ar.
    bool is_ar = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_AR;
    EXPECT_EQ(is_ar, c.ar) << c.what << " -> " << std::hex << archive_format(a);
    archive_read_finish(a);
  }
  // A handle already reading another format does not bid.
  struct archive *a = archive_read_new();
  archive_read_support_format_ar(a);
  // Set directly on the handle before the first header call, so the ar bidder finds a format
  // already in place although the data is a perfect signature. With no other format registered,
  // nothing accepts the input and the call is fatal.
  as_read(a)->archive.format = ARCHIVE_FORMAT_TAR_USTAR;
  std::string sig(kMagic);
  ASSERT_EQ(archive_read_open_memory(a, sig.data(), sig.size()), ARCHIVE_OK);
  struct archive_entry *e;
  EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(a), "Unrecognized archive format");
  archive_read_finish(a);
}

TEST(ArReader, RegisteringTwiceIsAWarning) {
  struct archive *a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_ar(a), ARCHIVE_OK);
  // A repeated registration is reported as a warning, neither silently accepted nor fatal.
  EXPECT_EQ(archive_read_support_format_ar(a), ARCHIVE_WARN);
  archive_read_finish(a);
}

// ---- archives written by binutils ar ----

bool have_ar() { return std::system("ar --version >/dev/null 2>&1") == 0; }

TEST(ArReaderInterop, ArchivesWrittenByBinutils) {
  // A missing tool skips the test, so the suite can still pass on machines without binutils.
  if (!have_ar()) GTEST_SKIP() << "binutils ar is not installed";
  ScratchDir dir("ar_reader_test");
  struct File {
    std::string name;
    std::string data;
    mode_t mode;
  };
  // The names lie on both sides of the limit of the 16-byte field: 15 characters plus the closing
  // slash fit, 16 do not and go to the string table. The data covers odd sizes, an empty file, and
  // bytes including NUL, for which the length is passed explicitly.
  const std::vector<File> files = {
      {"short.o", "odd", 0644},
      {"exactly15chars.", std::string(1000, 'q'), 0600},
      {"sixteen_chars__.", "", 0644},
      {"a_name_longer_than_fifteen_bytes.o", std::string("\0\x01\x02\xff", 4), 0755},
      {"second_long_name_for_the_table.c", "int x;\n", 0640},
  };
  std::string list;
  for (const File &f : files) {
    write_file_bytes(dir.path() / f.name, f.data);
    // The mode is set explicitly because the umask affects newly created files.
    ASSERT_EQ(::chmod((dir.path() / f.name).c_str(), f.mode), 0);
    // Known times, so that real-time archives can be checked.
    std::string cmd = "touch -d @1300000000 '" + (dir.path() / f.name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    list += " '" + f.name + "'";
  }
  struct Variant {
    const char *flags;
    bool real_metadata;  // U keeps times, owners and modes; D zeroes them
  };
  // "rc" and "rcS" name neither D nor U but expect zeroed metadata, so they depend on the
  // installed ar being deterministic by default.
  for (Variant v : {Variant{"rc", false}, Variant{"rcS", false}, Variant{"rcD", false},
                    Variant{"rcU", true}}) {
    // Each set of flags writes its own file, because "r" would update an existing archive instead
    // of starting a new one.
    fs::path archive = dir.path() / (std::string(v.flags) + ".a");
    // Changing into the directory lets the members be given by bare name, in the order of `files`,
    // which the comparison by index relies on.
    std::string cmd = "cd '" + dir.path().string() + "' && ar " + v.flags + " '" +
                      archive.string() + "'" + list;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // With all formats enabled, ar also has to win the bidding on real archives.
    Reading r = read_all(read_file_bytes(archive), true, 512);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << v.flags << ": " << r.error;
    EXPECT_EQ(r.format, ARCHIVE_FORMAT_AR_GNU) << v.flags;
    std::vector<Entry> members;
    for (const Entry &e : r.entries) {
      EXPECT_EQ(e.status, ARCHIVE_OK) << v.flags << " " << e.path << ": " << e.error;
      // Only the string table is dropped. A "/" symbol table would stay and upset the count below;
      // none is expected, since the files hold no object code.
      if (e.path != "//") members.push_back(e);
    }
    ASSERT_EQ(members.size(), files.size()) << v.flags;
    for (size_t i = 0; i < files.size(); ++i) {
      const File &f = files[i];
      EXPECT_EQ(members[i].path, f.name) << v.flags;
      EXPECT_EQ(members[i].size, static_cast<int64_t>(f.data.size())) << f.name;
      EXPECT_EQ(members[i].data, f.data) << f.name;
      if (v.real_metadata) {
        EXPECT_EQ(members[i].mode, AE_IFREG | f.mode) << f.name;
        EXPECT_EQ(members[i].mtime, 1300000000) << f.name;
        EXPECT_EQ(members[i].uid, ::getuid()) << f.name;
        EXPECT_EQ(members[i].gid, ::getgid()) << f.name;
      } else {
        // Deterministic archives store 0644 for all members, whatever the file had: the 0755 file
        // comes out as 0644 too.
        EXPECT_EQ(members[i].mode, AE_IFREG | 0644) << f.name;
        EXPECT_EQ(members[i].mtime, 0) << f.name;
        EXPECT_EQ(members[i].uid, 0u) << f.name;
      }
    }
  }
}

TEST(ArReaderInterop, SymbolTableOfARealLibrary) {
  if (!have_ar()) GTEST_SKIP() << "binutils ar is not installed";
  if (std::system("cc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  ScratchDir dir("ar_reader_test");
  write_file_bytes(dir.path() / "f.c", "int corvex_test_symbol(void) { return 42; }\n");
  // The object's name has 28 characters, too many for the name field, which forces a string table.
  // The "s" flag asks for the symbol table.
  std::string cmd = "cd '" + dir.path().string() +
                    "' && cc -c f.c -o an_object_with_a_long_name.o && ar rcs lib.a "
                    "an_object_with_a_long_name.o";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Reading r = read_all(read_file_bytes(dir.path() / "lib.a"), true, 10240);
  EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
  // GNU ar puts the symbol table first and the string table second, ahead of the members. ASSERT
  // is needed because the checks below index the entries.
  ASSERT_EQ(names(r), (std::vector<std::string>{"/", "//", "an_object_with_a_long_name.o"}));
  EXPECT_EQ(r.entries[0].mode & AE_IFMT, AE_IFREG);
  // The symbol table stores names as plain text after its binary offsets, so a substring search
  // finds the function without parsing the table.
  EXPECT_NE(r.entries[0].data.find("corvex_test_symbol"), std::string::npos);
  EXPECT_EQ(r.entries[2].data, read_file_bytes(dir.path() / "an_object_with_a_long_name.o"));
}

}  // namespace
