// The ar writers (BSD and GNU/SVR4): header fields, long names in both
// schemes, pseudo-members, padding, refused members, short data, round trips
// through the reader, and archives checked by binutils ar and through tessel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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
using writer_test::read_file_bytes;
using writer_test::ScratchDir;
using writer_test::write_file_bytes;

// The time, owner and group are fixed, so want_header() can spell out those columns as constants;
// a test that needs other values sets them on the returned entry. Change a number here and
// want_header(), and the times checked after reading back, must change with it.
EntryPtr entry(const std::string &path, int64_t size, mode_t mode = AE_IFREG | 0644) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 1234567890, 0);
  archive_entry_set_uid(e.get(), 1000);
  archive_entry_set_gid(e.get(), 100);
  return e;
}

// An open writer whose output collects in `bytes`. The writer holds the address of `bytes`, so an
// object must stay where it was built: a copy or move would leave the callback appending to the
// old string.
struct ArArchive {
  std::string bytes;
  struct archive *a = archive_write_new();
  explicit ArArchive(int (*set_format)(struct archive *)) {
    EXPECT_EQ(set_format(a), ARCHIVE_OK);
    // A block size of 0 turns blocking off, so the output gets no filler at its end and the tests
    // can compare the whole archive byte for byte.
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr);
  }
  // The destructor body runs before the members are destroyed, so `bytes` still exists if
  // finishing the writer produces more output.
  ~ArArchive() { archive_write_finish(a); }
  // Writes the header and, when it was accepted, the data; the header status.
  int add(const std::string &path, std::string_view data, mode_t mode = AE_IFREG | 0644) {
    EntryPtr e = entry(path, static_cast<int64_t>(data.size()), mode);
    int r = archive_write_header(a, e.get());
    // Status codes fall as they get worse (ARCHIVE_OK is 0, ARCHIVE_WARN -20, ARCHIVE_FAILED -25),
    // so this lets a member with a mere warning have its data and skips a refused one.
    if (r >= ARCHIVE_WARN && !data.empty()) {
      EXPECT_EQ(archive_write_data(a, data.data(), data.size()),
                static_cast<ssize_t>(data.size()));
    }
    return r;
  }
  // Call this before looking at `bytes`: closing completes the last member, including its padding
  // byte when the size is odd.
  void close() { EXPECT_EQ(archive_write_close(a), ARCHIVE_OK); }
};

// Cuts the text to the width or fills it up with blanks on the right: field("100", 6) is "100" and
// three blanks. Text that is too long is cut silently, so expected values have to fit their
// column.
std::string field(std::string_view text, size_t width) {
  std::string f(text.substr(0, width));
  f.resize(width, ' ');
  return f;
}

// The header the writer must produce for a member of `entry()`'s metadata.
std::string want_header(std::string_view name, size_t size, std::string_view mode = "100644") {
  // The columns are name 16, time 12, owner 6, group 6, mode 8 and size 10, then the two-byte end
  // mark: 60 bytes in all. `size` is the number printed in the header, which for a BSD long name
  // counts the name bytes as well as the data.
  return field(name, 16) + field("1234567890", 12) + field("1000", 6) + field("100", 6) +
         field(mode, 8) + field(std::to_string(size), 10) + "`\n";
}

// Each case writes one member to a new archive and compares every byte. The directory part of a
// path is dropped in both schemes, and the limits are probed from both sides: 16 bytes fit a BSD
// name field and 17 do not, while GNU needs one byte for the closing slash and so fits 15.
TEST(ArWriter, MemberNames) {
  struct Case {
    const char *what;
    int (*set_format)(struct archive *);
    std::string path;
    std::string want;  // header and data as written, the data being "abcd"
  };
  const std::string d = "abcd";
  // A BSD name that is too long or has a blank moves in front of the data, and "#1/" gives its
  // length. For "my long name.o" that is 14, and the size is 14 + 4 = 18. For the 17-byte name the
  // size is 21, which is odd, so a newline follows to bring the next header to an even offset. The
  // pseudo-members "/" and "__.SYMDEF" keep their names unchanged, without an added slash.
  const Case cases[] = {
      {"BSD base name", archive_write_set_format_ar_bsd, "lib/foo.o",
       want_header("foo.o", 4) + d},
      {"BSD 16 bytes", archive_write_set_format_ar_bsd, "sixteen_bytes_.o",
       want_header("sixteen_bytes_.o", 4) + d},
      {"BSD name with blanks", archive_write_set_format_ar_bsd, "x/my long name.o",
       want_header("#1/14", 18) + "my long name.o" + d},
      {"BSD 17 bytes", archive_write_set_format_ar_bsd, "seventeen_bytes.o",
       want_header("#1/17", 21) + "seventeen_bytes.o" + d + "\n"},
      {"GNU base name", archive_write_set_format_ar_svr4, "/abs/dir/foo.o",
       want_header("foo.o/", 4) + d},
      {"GNU 15 bytes", archive_write_set_format_ar_svr4, "fifteen_bytes.o",
       want_header("fifteen_bytes.o/", 4) + d},
      {"GNU symbol table", archive_write_set_format_ar_svr4, "/", want_header("/", 4) + d},
      {"BSD symbol table", archive_write_set_format_ar_bsd, "__.SYMDEF",
       want_header("__.SYMDEF", 4) + d},
  };
  for (const Case &c : cases) {
    ArArchive out(c.set_format);
    EXPECT_EQ(out.add(c.path, d), ARCHIVE_OK) << c.what << ": " << archive_error_string(out.a);
    out.close();
    // The 8 bytes of the archive magic come first and appear once, before any member.
    EXPECT_EQ(out.bytes, "!<arch>\n" + c.want) << c.what;
  }
}

// Long GNU names are looked up in a table member that the caller writes first, and the header then
// holds "/" and the byte offset of the name. The test checks the offsets, the lookup failures and
// that a failure leaves the writer usable.
TEST(ArWriter, GnuStringTable) {
  ArArchive out(archive_write_set_format_ar_svr4);
  const std::string table = "averyveryverylongname.o/\nsecond_long_member_name.c/\n";
  // Written by hand rather than through add(), because add() passes all data in a single call.
  EntryPtr t = entry("//", static_cast<int64_t>(table.size()));
  ASSERT_EQ(archive_write_header(out.a, t.get()), ARCHIVE_OK);
  // The table may come in pieces.
  ASSERT_EQ(archive_write_data(out.a, table.data(), 10), 10);
  ASSERT_EQ(archive_write_data(out.a, table.data() + 10, table.size() - 10),
            static_cast<ssize_t>(table.size() - 10));
  // The base name is what gets looked up, not the path: "src/" is dropped and the name is found at
  // offset 0.
  EXPECT_EQ(out.add("src/averyveryverylongname.o", "x"), ARCHIVE_OK);
  EXPECT_EQ(out.add("second_long_member_name.c", "yy"), ARCHIVE_OK);
  // A suffix of a name in the table is found inside it.
  EXPECT_EQ(out.add("ong_member_name.c", "z"), ARCHIVE_OK);
  // The header call fails, so add() writes no data, and neither this member nor the second table
  // below shows up in the expected bytes.
  EXPECT_EQ(out.add("not_in_the_table_at_all.o", "w"), ARCHIVE_FAILED);
  EXPECT_STREQ(archive_error_string(out.a), "Invalid string table");
  EXPECT_EQ(out.add("//", "other/\n"), ARCHIVE_FAILED);
  EXPECT_STREQ(archive_error_string(out.a), "More than one string tables exist");
  out.close();
  // The table member has blank date, owner and mode fields.
  const std::string want =
      "!<arch>\n" + field("//", 48) + field(std::to_string(table.size()), 10) + "`\n" + table +
      want_header("/0", 1) + "x\n" + want_header("/25", 2) + "yy" + want_header("/33", 1) +
      "z\n";
  EXPECT_EQ(out.bytes, want);
}

// Each case breaks one rule of the header, then checks the status, the message and the error
// number, and that the same writer still produces a complete next member.
TEST(ArWriter, RefusedMembersLeaveNothingBehind) {
  struct Case {
    const char *what;
    int (*set_format)(struct archive *);
    std::string path;
    mode_t mode;
    // Applied to the entry after the common metadata is set, so a case can push a single field out
    // of range. It is called for every case and must not be null; `none` serves the cases that
    // need no change.
    void (*tweak)(struct archive_entry *);
    int error_number;
    const char *message;
  };
  auto none = [](struct archive_entry *) {};
  // The numeric cases are one digit too wide for their column: 13 digits for a time of 12, 7 for
  // an owner of 6, 11 for a size of 10. In the last case the size alone fits with its 10 digits,
  // but the 20 bytes of the BSD long name are added to it: 9999999990 + 20 = 10000000010, which
  // has 11.
  const Case cases[] = {
      {"empty name", archive_write_set_format_ar_bsd, "", AE_IFREG | 0644, none, EINVAL,
       "Invalid filename"},
      {"name ending in a slash", archive_write_set_format_ar_svr4, "dir/", AE_IFREG | 0644, none,
       EINVAL, "Invalid filename"},
      {"GNU long name without a table", archive_write_set_format_ar_svr4, "sixteen_bytes_.o",
       AE_IFREG | 0644, none, EINVAL, "Can't find string table"},
      {"directory", archive_write_set_format_ar_bsd, "dir", AE_IFDIR | 0755, none, EINVAL,
       "Regular file required for non-pseudo member"},
      {"symbolic link", archive_write_set_format_ar_svr4, "link", AE_IFLNK | 0777, none, EINVAL,
       "Regular file required for non-pseudo member"},
      {"mtime of 13 digits", archive_write_set_format_ar_bsd, "f", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_mtime(e, 1000000000000, 0); }, ERANGE,
       "File modification time too large"},
      {"negative mtime", archive_write_set_format_ar_bsd, "f", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_mtime(e, -1, 0); }, ERANGE,
       "File modification time too large"},
      {"uid of 7 digits", archive_write_set_format_ar_svr4, "f", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_uid(e, 1000000); }, ERANGE,
       "Numeric user ID too large"},
      {"gid of 7 digits", archive_write_set_format_ar_svr4, "f", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_gid(e, 1000000); }, ERANGE,
       "Numeric group ID too large"},
      {"size of 11 digits", archive_write_set_format_ar_bsd, "f", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_size(e, 10000000000); }, ERANGE,
       "File size out of range"},
      {"BSD long name pushing the size past 10 digits", archive_write_set_format_ar_bsd,
       "a_long_member_name.o", AE_IFREG | 0644,
       [](struct archive_entry *e) { archive_entry_set_size(e, 9999999990); }, ERANGE,
       "File size out of range"},
  };
  for (const Case &c : cases) {
    ArArchive out(c.set_format);
    EntryPtr e = entry(c.path, 3, c.mode);
    c.tweak(e.get());
    EXPECT_EQ(archive_write_header(out.a, e.get()), ARCHIVE_FAILED) << c.what;
    EXPECT_STREQ(archive_error_string(out.a), c.message) << c.what;
    EXPECT_EQ(archive_errno(out.a), c.error_number) << c.what;
    // The refused member's data goes nowhere; the next member is whole.
    EXPECT_EQ(archive_write_data(out.a, "abc", 3), 0) << c.what;
    EXPECT_EQ(out.add("next", "n"), ARCHIVE_OK) << c.what;
    out.close();
    // The member "next" carries the closing slash in the GNU scheme alone, so the expected name
    // depends on the format function of the case. One byte of data is odd and gets its newline.
    EXPECT_EQ(out.bytes, "!<arch>\n" +
                             want_header(c.set_format == archive_write_set_format_ar_bsd
                                             ? "next" : "next/", 1) + "n\n")
        << c.what;
  }
}

// The largest values that fit take up their whole column, so time and owner run together with no
// blank between them. Zero is written as the digit "0", not as an empty column, and the mode is
// octal with the file type included: 0100000 | 04755 gives "104755".
TEST(ArWriter, NumbersFillTheirFields) {
  ArArchive out(archive_write_set_format_ar_bsd);
  EntryPtr e = entry("f", 0, AE_IFREG | 04755);
  archive_entry_set_mtime(e.get(), 999999999999, 0);  // 12 digits: fits
  archive_entry_set_uid(e.get(), 999999);
  archive_entry_set_gid(e.get(), 0);
  ASSERT_EQ(archive_write_header(out.a, e.get()), ARCHIVE_OK);
  out.close();
  // Offset 8 skips the archive magic.
  EXPECT_EQ(out.bytes.substr(8), field("f", 16) + "999999999999" + "999999" + field("0", 6) +
                                     field("104755", 8) + field("0", 10) + "`\n");
}

TEST(ArWriter, ShortDataAndEmptyArchive) {
  {
    // An archive without members is just the magic.
    ArArchive out(archive_write_set_format_ar_bsd);
    out.close();
    EXPECT_EQ(out.bytes, "!<arch>\n");
  }
  {
    ArArchive out(archive_write_set_format_ar_svr4);
    EntryPtr e = entry("short", 3);
    ASSERT_EQ(archive_write_header(out.a, e.get()), ARCHIVE_OK);
    // Two of the three declared bytes; the call itself succeeds, as more data could still follow.
    EXPECT_EQ(archive_write_data(out.a, "ab", 2), 2);
    // Finishing the member reports the missing byte; the member is filled
    // up so that the next header is where the size says.
    EXPECT_EQ(archive_write_finish_entry(out.a), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(out.a), "Entry remaining bytes larger than 0");
    EXPECT_EQ(archive_errno(out.a), ARCHIVE_ERRNO_MISC);
    // Data beyond the declared size is cut.
    EXPECT_EQ(out.add("next", "n"), ARCHIVE_OK);
    EntryPtr big = entry("big", 2);
    ASSERT_EQ(archive_write_header(out.a, big.get()), ARCHIVE_OK);
    // The return value is the number of bytes accepted, 2 of the 5 offered, and not an error.
    EXPECT_EQ(archive_write_data(out.a, "12345", 5), 2);
    out.close();
    // "short" gets a zero byte up to its declared size of 3 and then the newline for the odd size.
    // The s suffix matters: it makes a std::string that keeps the zero byte, where a plain literal
    // would end at it. "big" has an even size and ends without padding.
    EXPECT_EQ(out.bytes, "!<arch>\n" + want_header("short/", 3) + "ab\0\n"s +
                             want_header("next/", 1) + "n\n" + want_header("big/", 2) + "12");
  }
}

// What the reader makes of what the writer wrote.
struct ReadBack {
  std::string path;
  int64_t size;
  mode_t mode;
  time_t mtime;
  std::string data;
};

// Reads every member into memory. The loop stops at the first status other than ARCHIVE_OK, and
// the check after it accepts nothing but a regular end of archive, so a damaged header fails the
// test instead of shortening the list. The format is asked for after the headers are read and
// before the reader is freed.
std::vector<ReadBack> read_back(const std::string &bytes, int *format) {
  std::vector<ReadBack> out;
  struct archive *a = archive_read_new();
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry *e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // The values are copied out here because the next header call reuses the entry.
    ReadBack rb{archive_entry_pathname(e), archive_entry_size(e), archive_entry_mode(e),
                archive_entry_mtime(e), ""};
    char buf[4096];
    ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) rb.data.append(buf, n);
    out.push_back(rb);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  *format = archive_format(a);
  archive_read_finish(a);
  return out;
}

// Both schemes have to give back base name, size, data, mode and time. "name with blanks" has 16
// bytes, so it needs the long form either way: in BSD because of its blanks, in GNU because just
// 15 bytes fit. The 5000-byte member is larger than the 4096-byte buffer of read_back(), and
// "empty" has no data call at all.
TEST(ArWriter, RoundTripThroughTheReader) {
  struct Member {
    std::string path;
    std::string data;
  };
  const std::vector<Member> members = {
      {"dir/short.o", "odd"},
      {"a_name_well_over_sixteen_bytes.o", std::string(5000, 'z')},
      {"name with blanks", "x"},
      {"empty", ""},
  };
  for (auto set_format : {archive_write_set_format_ar_bsd, archive_write_set_format_ar_svr4}) {
    const bool gnu = set_format == archive_write_set_format_ar_svr4;
    ArArchive out(set_format);
    if (gnu) {
      // The table must be the first member, since a long name is resolved when its header is
      // written. Here it lists the short names too.
      std::string table;
      for (const Member &m : members) table += fs::path(m.path).filename().string() + "/\n";
      out.add("//", table);
    }
    // 0751 differs from the default mode of entry(), so a mode that was lost or replaced would
    // show.
    for (const Member &m : members)
      EXPECT_EQ(out.add(m.path, m.data, AE_IFREG | 0751), ARCHIVE_OK) << m.path;
    out.close();
    int format = 0;
    std::vector<ReadBack> got = read_back(out.bytes, &format);
    EXPECT_EQ(format, gnu ? ARCHIVE_FORMAT_AR_GNU : ARCHIVE_FORMAT_AR_BSD);
    if (gnu) {
      // Stops the test before got[0] is touched on an empty list.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].path, "//");
      // The reader reports the table as a member of its own; dropping it lines up the indexes of
      // `got` and `members`.
      got.erase(got.begin());
    }
    // A fatal check, because the loop below indexes `got` by the length of `members`.
    ASSERT_EQ(got.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(got[i].path, fs::path(members[i].path).filename().string());
      EXPECT_EQ(got[i].size, static_cast<int64_t>(members[i].data.size())) << got[i].path;
      EXPECT_EQ(got[i].data, members[i].data) << got[i].path;
      EXPECT_EQ(got[i].mode, AE_IFREG | 0751) << got[i].path;
      EXPECT_EQ(got[i].mtime, 1234567890) << got[i].path;
    }
  }
}

// Plain "ar" selects the BSD variant. The format code and name are already known once the format
// is selected, so these writers are never opened.
TEST(ArWriter, SelectionByName) {
  struct Case {
    const char *name;
    int format;
    const char *format_name;
  };
  const Case cases[] = {
      {"ar", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
      {"arbsd", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
      {"argnu", ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
      {"arsvr4", ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
  };
  for (const Case &c : cases) {
    struct archive *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, c.name), ARCHIVE_OK) << c.name;
    EXPECT_EQ(archive_format(a), c.format) << c.name;
    EXPECT_STREQ(archive_format_name(a), c.format_name) << c.name;
    archive_write_finish(a);
  }
}

// ---- binutils ar and tessel as peers ----

bool have_ar() { return std::system("ar --version >/dev/null 2>&1") == 0; }

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string &command, int *status) {
  // The result holds standard output only; a command that wants its error text included adds 2>&1.
  // The status is -1 when the command could not be started or did not exit normally, for instance
  // when a signal ended it.
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Called after reading to the end of the output, so the child cannot be stuck on a full pipe
  // while this waits for it.
  int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Single quotes keep blanks and other shell characters literal; the path must not contain a single
// quote itself.
std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

// The same members go through `ar t`, `ar tv` and `ar x`, which check the names, the header
// columns and the data in turn.
TEST(ArWriterInterop, BinutilsListsAndExtractsBothKinds) {
  if (!have_ar()) GTEST_SKIP() << "binutils ar is not installed";
  struct Member {
    std::string name;
    std::string data;
  };
  // The binary member passes its length explicitly, as its data starts with a zero byte that would
  // otherwise end the string.
  const std::vector<Member> members = {
      {"short.o", "odd"},
      // binutils reads at most 15 bytes of a name field (it would list a
      // 16-byte BSD name without its last byte), so the longest short name
      // used here has 15.
      {"exactly15bytes_", std::string(777, 'q')},
      {"a_name_longer_than_sixteen_bytes.o", std::string("\0\x01\x02\xff\n", 5)},
      {"another_long_member_name.c", "int x;\n"},
  };
  for (auto set_format : {archive_write_set_format_ar_bsd, archive_write_set_format_ar_svr4}) {
    const bool gnu = set_format == archive_write_set_format_ar_svr4;
    const char *kind = gnu ? "GNU" : "BSD";
    ScratchDir dir("ar_writer_test");
    ArArchive out(set_format);
    if (gnu) {
      // Only names over 15 bytes are listed, as the shorter ones fit the header with their slash.
      std::string table;
      for (const Member &m : members)
        if (m.name.size() > 15) table += m.name + "/\n";
      out.add("//", table);
    }
    for (const Member &m : members) {
      EntryPtr e = entry("some/dir/" + m.name, static_cast<int64_t>(m.data.size()),
                         AE_IFREG | 0640);
      // This time is Mar 13 07:06:40 2011 in UTC, the date expected in the verbose listing; the
      // command sets TZ so that the local zone does not shift it.
      archive_entry_set_mtime(e.get(), 1300000000, 0);
      ASSERT_EQ(archive_write_header(out.a, e.get()), ARCHIVE_OK) << kind << " " << m.name;
      if (!m.data.empty()) archive_write_data(out.a, m.data.data(), m.data.size());
    }
    out.close();
    fs::path archive = dir.path() / "x.a";
    write_file_bytes(archive, out.bytes);

    int status;
    std::string listing = run("ar t " + quoted(archive), &status);
    EXPECT_EQ(status, 0) << kind;
    std::string want;
    // The GNU table is not expected here, because binutils uses it to resolve names and does not
    // list it.
    for (const Member &m : members) want += m.name + "\n";
    EXPECT_EQ(listing, want) << kind;

    // ar tv: mode, owner, size, date and name of each member.
    std::string verbose = run("TZ=UTC ar tv " + quoted(archive), &status);
    EXPECT_EQ(status, 0) << kind;
    std::istringstream lines(verbose);
    std::string line;
    for (const Member &m : members) {
      ASSERT_TRUE(std::getline(lines, line)) << kind;
      std::string want_line = "rw-r----- 1000/100 " + std::to_string(m.data.size());
      // The first 19 characters are the mode, owner and group with their blanks. The comparison
      // stops there because ar pads the size column to a width of its own; size, date and name are
      // searched for separately below.
      EXPECT_EQ(line.substr(0, 19), want_line.substr(0, 19)) << kind << ": " << line;
      EXPECT_NE(line.find(" " + std::to_string(m.data.size()) + " Mar 13 07:06 2011 " + m.name),
                std::string::npos)
          << kind << ": " << line;
    }

    fs::path xdir = dir.path() / "x";
    fs::create_directory(xdir);
    // ar extracts into the current directory, hence the cd; the members carry no "some/dir/", so
    // the files land directly in it.
    run("cd " + quoted(xdir) + " && ar x ../x.a", &status);
    EXPECT_EQ(status, 0) << kind;
    for (const Member &m : members)
      EXPECT_EQ(read_file_bytes(xdir / m.name), m.data) << kind << " " << m.name;
  }
}

fs::path tessel() { return fs::path(CORVEX_BINARY_DIR) / "tar" / "tessel"; }

TEST(ArWriterInterop, TesselWritesAndListsAr) {
  if (!have_ar()) GTEST_SKIP() << "binutils ar is not installed";
  ASSERT_TRUE(fs::exists(tessel())) << tessel();
  ScratchDir dir("ar_writer_test");
  fs::create_directory(dir.path() / "sub");
  write_file_bytes(dir.path() / "a.txt", "hello\n");
  write_file_bytes(dir.path() / "sub" / "b.c", "odd");
  write_file_bytes(dir.path() / "a_long_name_for_bsd_members.o", "long");
  struct Case {
    const char *format;
    std::string files;
    std::string want_listing;
  };
  // The long name appears only with the BSD variant: in the GNU scheme it would need a table,
  // which is the case at the end of this test. The listings show base names in the order given on
  // the command line.
  const Case cases[] = {
      {"ar", "a.txt sub/b.c a_long_name_for_bsd_members.o",
       "a.txt\nb.c\na_long_name_for_bsd_members.o\n"},
      {"arbsd", "a.txt sub/b.c", "a.txt\nb.c\n"},
      {"argnu", "a.txt sub/b.c", "a.txt\nb.c\n"},
      {"arsvr4", "sub/b.c a.txt", "b.c\na.txt\n"},
  };
  for (const Case &c : cases) {
    fs::path archive = dir.path() / (std::string(c.format) + ".a");
    int status;
    run("cd " + quoted(dir.path()) + " && " + quoted(tessel()) + " --format " + c.format +
            " -cf " + quoted(archive) + " " + c.files + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << c.format;
    EXPECT_EQ(run("ar t " + quoted(archive), &status), c.want_listing) << c.format;
    EXPECT_EQ(status, 0) << c.format;
    // tessel must list its own archive exactly as binutils does.
    EXPECT_EQ(run(quoted(tessel()) + " -tf " + quoted(archive), &status), c.want_listing)
        << c.format;
    EXPECT_EQ(status, 0) << c.format;
  }
  // Written to a pipe, an ar archive still ends with its last member: zero
  // padding would read as a damaged member header.
  int status;
  fs::path piped = dir.path() / "piped.a";
  // The shell reports the status of cat, the last command in the pipe, so the file size and the
  // listing below are what check the output of tessel.
  run("cd " + quoted(dir.path()) + " && " + quoted(tessel()) + " --format ar -cf - a.txt | cat > " +
          quoted(piped),
      &status);
  EXPECT_EQ(status, 0);
  // Magic, one header and the 6 bytes of "hello\n", an even size without padding.
  EXPECT_EQ(fs::file_size(piped), 8u + 60u + 6u);
  EXPECT_EQ(run("ar t " + quoted(piped), &status), "a.txt\n");
  EXPECT_EQ(status, 0);
  // An archive of binutils ar, listed by tessel.
  run("cd " + quoted(dir.path()) + " && ar rc gnu.a a.txt a_long_name_for_bsd_members.o", &status);
  ASSERT_EQ(status, 0);
  // Unlike `ar t`, tessel lists the string table as a member named "//".
  EXPECT_EQ(run(quoted(tessel()) + " -tf " + quoted(dir.path() / "gnu.a"), &status),
            "//\na.txt\na_long_name_for_bsd_members.o\n");
  EXPECT_EQ(status, 0);
  // A GNU long name has no table when tessel writes: that member is missing
  // and the run says so.
  std::string err = run("cd " + quoted(dir.path()) + " && " + quoted(tessel()) +
                            " --format argnu -cf nolong.a a.txt a_long_name_for_bsd_members.o 2>&1",
                        &status);
  // The failure of one member sets the exit status but does not stop the run: a.txt is still
  // archived, as the last listing shows.
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Can't find string table"), std::string::npos) << err;
  EXPECT_EQ(run("ar t " + quoted(dir.path() / "nolong.a"), &status), "a.txt\n");
}

}  // namespace
