// The shar writers (text and dump kinds): the exact script text, quoting of
// every word taken from an entry, the mkdir bookkeeping, each entry kind, the
// uuencoded lines, piece boundaries in the data, the unpadded end, and
// scripts run by sh in a scratch directory: the tree they make, and no
// hostile name or file content changing what they do.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Opens each script that holds at least one entry. body_of checks and strips it, so the exact
// texts below leave it out unless they compare a whole script.
constexpr std::string_view kPrologue = "#!/bin/sh\n# This is a shell archive\n";

// The size is set for every file type, even those without data, so a test can see what the header
// call does to it.
EntryPtr entry(const std::string &path, mode_t mode, int64_t size = 0) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  archive_entry_set_size(e.get(), size);
  return e;
}

// Only the length of the data goes into the entry. The caller has to pass the same bytes to
// SharArchive::add to write the contents.
EntryPtr file(const std::string &path, std::string_view data, mode_t perm = 0644) {
  return entry(path, AE_IFREG | perm, static_cast<int64_t>(data.size()));
}

EntryPtr symlink_entry(const std::string &path, const std::string &target) {
  EntryPtr e = entry(path, AE_IFLNK | 0777);
  archive_entry_copy_symlink(e.get(), target.c_str());
  return e;
}

// A write callback that takes nothing: it records an error on the handle and answers -1, which the
// writer has to treat as a failed write.
ssize_t refuse(struct archive *a, void *, const void *, size_t) {
  archive_set_error(a, EIO, "sink refuses");
  return -1;
}

// An open shar writer collecting its output. The default block size is kept
// on purpose: the script must come out unpadded all the same.
struct SharArchive {
  // The write callback is given the address of this string, so a SharArchive must stay where it
  // was built. A copy would also share the handle, and both destructors would finish it.
  std::string bytes;
  struct archive *a = archive_write_new();
  explicit SharArchive(bool dump) {
    if (dump)
      archive_write_set_format_shar_dump(a);
    else
      archive_write_set_format_shar(a);
    // The format is chosen before this call because the handle has to know its format when it is
    // opened.
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr);
  }
  // Runs on early returns from a failed ASSERT too, so no test has to release the handle itself.
  ~SharArchive() { archive_write_finish(a); }
  // Header, then the data in pieces of `piece` bytes (0: in one call).
  int add(struct archive_entry *e, std::string_view data = {}, size_t piece = 0) {
    int r = archive_write_header(a, e);
    // ARCHIVE_WARN itself passes this check, so an entry refused with a warning still reaches the
    // loop. It writes nothing there when the caller gave no data.
    if (r < ARCHIVE_WARN) return r;
    // Piece 0 becomes the whole length, so one call carries everything, and empty data makes no
    // call. Five bytes in pieces of 3 go out as 3 and then 2, since substr clamps the last one.
    if (piece == 0) piece = std::max<size_t>(data.size(), 1);
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view part = data.substr(at, piece);
      EXPECT_EQ(archive_write_data(a, part.data(), part.size()),
                static_cast<ssize_t>(part.size()));
    }
    return r;
  }
  // The script is complete only after the close, which adds the closing "exit" and, for the dump
  // kind, the delayed directory modes. Read the result from here, not from bytes beforehand.
  std::string close() {
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    return bytes;
  }
};

// The script's text between the prologue and the final "exit\n".
std::string body_of(const std::string &script) {
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_EQ(script.substr(0, kPrologue.size()), kPrologue);
  // The 5 is the length of "exit\n". The prologue has 36 bytes, so the shortest accepted script
  // has 41 and an empty body, as for an entry that names the directory "." itself.
  EXPECT_GE(script.size(), kPrologue.size() + 5);
  EXPECT_EQ(script.substr(script.size() - 5), "exit\n");
  return script.substr(kPrologue.size(), script.size() - kPrologue.size() - 5);
}

// Each call uses a fresh writer, so no directory remembered from an earlier entry can change the
// text. The entry must be accepted with ARCHIVE_OK, which rules out sockets.
std::string one_entry_body(bool dump, struct archive_entry *e, std::string_view data = {}) {
  SharArchive out(dump);
  EXPECT_EQ(out.add(e, data), ARCHIVE_OK);
  return body_of(out.close());
}

TEST(SharWriter, SelectionSetsCodesAndNames) {
  struct Case {
    int (*set)(struct archive *);
    int code;
    const char *name;
  };
  const Case cases[] = {
      {archive_write_set_format_shar, ARCHIVE_FORMAT_SHAR_BASE, "shar"},
      {archive_write_set_format_shar_dump, ARCHIVE_FORMAT_SHAR_DUMP, "shar dump"},
  };
  // The handle is never opened here: the code and name have to be in place as soon as the format
  // is selected.
  for (const Case &c : cases) {
    struct archive *a = archive_write_new();
    ASSERT_EQ(c.set(a), ARCHIVE_OK);
    EXPECT_EQ(archive_format(a), c.code);
    EXPECT_STREQ(archive_format_name(a), c.name);
    archive_write_finish(a);
  }
}

TEST(SharWriter, TextFileScriptIsExact) {
  struct Case {
    const char *what;
    std::string_view data;
    size_t piece;  // data call size, 0: one call
    std::string_view here_document;
  };
  // The X belongs to the start of a line, not of a call, so "hi\n" sent a byte at a time still
  // gets a single X. It also keeps a content line SHAR_END from closing the here-document, because
  // the script holds XSHAR_END.
  const Case cases[] = {
      {"two lines", "hi\nyo\n", 0, "Xhi\nXyo\n"},
      {"one byte per call", "hi\nyo\n", 1, "Xhi\nXyo\n"},
      {"newline ends a call", "hi\nyo\n", 3, "Xhi\nXyo\n"},
      {"no final newline", "hi\nyo", 0, "Xhi\nXyo\n"},
      {"empty lines", "\n\n", 1, "X\nX\n"},
      {"end marker in the content", "SHAR_END\nSHAR_END", 0, "XSHAR_END\nXSHAR_END\n"},
  };
  // Every case needs at least one byte of data, because the last byte decides whether the trimming
  // line is expected.
  for (const Case &c : cases) {
    SharArchive out(false);
    auto e = file("a/b.txt", c.data);
    ASSERT_EQ(out.add(e.get(), c.data, c.piece), ARCHIVE_OK);
    // Data without a final newline gets the here-document's newline taken
    // off again.
    const std::string trim = c.data.back() == '\n'
                                 ? ""
                                 : "shar_text=$(cat -- a/b.txt) && printf '%s' \"$shar_text\" > a/b.txt\n";
    // For "hi\nyo", sed writes "hi\nyo\n", the command substitution drops the trailing newline,
    // and printf '%s' writes "hi\nyo" back without adding one. Only the newline the writer added
    // is lost, since the data itself did not end in one.
    EXPECT_EQ(out.close(), std::string(kPrologue) +
                               "echo x a/b.txt\n"
                               "mkdir -p a > /dev/null 2>&1\n"
                               "sed 's/^X//' > a/b.txt << 'SHAR_END'\n" +
                               std::string(c.here_document) + "SHAR_END\n" + trim + "exit\n")
        << c.what;
  }
}

// Every word taken from an entry stands for exactly its bytes: written bare
// only when nothing in it is special to the shell.
TEST(SharWriter, NamesBecomeSafeShellWords) {
  struct Case {
    std::string name;
    std::string word;
  };
  // A quote inside a word closes the quoting, adds an escaped quote and reopens it, so it's
  // becomes 'it'\''s'. Quoting cannot stop a command from reading a leading dash as an option, so
  // such names get ./ in front, outside the quotes.
  const Case cases[] = {
      {"name-1_2.c,+%=@:", "name-1_2.c,+%=@:"},
      {"my file", "'my file'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(touch pwned)", "'$(touch pwned)'"},
      {"`touch pwned`", "'`touch pwned`'"},
      {"a;b&c|d>e<f", "'a;b&c|d>e<f'"},
      {"a\nb", "'a\nb'"},
      {"*?[x]", "'*?[x]'"},
      {"~user", "'~user'"},
      {"back\\slash", "'back\\slash'"},
      {"tab\there", "'tab\there'"},
      {"\"dq\"", "'\"dq\"'"},
      {"#hash", "'#hash'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"-rf", "./-rf"},
      {"-r f", "./'-r f'"},
  };
  for (const Case &c : cases) {
    // A FIFO gives the shortest script that uses the word, once in echo and once in mkfifo. None
    // of the names has a slash, so no parent mkdir line comes between them.
    auto e = entry(c.name, AE_IFIFO | 0644);
    EXPECT_EQ(one_entry_body(false, e.get()),
              "echo x " + c.word + "\nmkfifo " + c.word + "\n")
        << c.name;
  }
}

TEST(SharWriter, ParentDirectoriesAreMadeOnce) {
  struct Step {
    std::string path;
    mode_t type;
    std::string mkdir;  // the parent mkdir line, empty when none is due
  };
  // The order of the steps matters, as each expectation depends on the directory made last. After
  // a/b/c, the parent a/b needs no line; a/bc does, because a match must end at a slash and not
  // just share leading letters.
  const Step steps[] = {
      {"top", AE_IFREG, ""},
      {"./dot", AE_IFREG, ""},
      {"a/b", AE_IFDIR, ""},     // a directory makes itself with -p
      {"a/b/c/x", AE_IFREG, "a/b/c"},
      {"a/b/y", AE_IFREG, ""},   // ancestor of the last directory made
      {"a/x", AE_IFREG, ""},
      {"a/bc/x", AE_IFREG, "a/bc"},  // a/b is no ancestor of a/bc
      {"a/bc/y", AE_IFREG, ""},
      {"-d/z", AE_IFREG, "./-d"},
      {"/x", AE_IFREG, ""},
  };
  // One writer takes all the steps, since the remembered directory lives in its state.
  SharArchive out(false);
  std::string want;
  for (const Step &s : steps) {
    // The size stays 0, so each regular file yields the "test -e" line, which creates the file
    // only if it is missing, and no here-document.
    auto e = entry(s.path, s.type | 0755);
    ASSERT_EQ(out.add(e.get()), ARCHIVE_OK) << s.path;
    // Repeats the writer's rule for a leading dash. The paths in the steps need no quoting, so no
    // other rule has to be copied here.
    std::string word = s.path[0] == '-' ? "./" + s.path : s.path;
    want += "echo x " + word + "\n";
    if (!s.mkdir.empty()) want += "mkdir -p " + s.mkdir + " > /dev/null 2>&1\n";
    if (s.type == AE_IFDIR)
      want += "mkdir -p " + word + " > /dev/null 2>&1\n";
    else
      want += "test -e " + word + " || :> " + word + "\n";
  }
  EXPECT_EQ(body_of(out.close()), want);
}

TEST(SharWriter, EachEntryKind) {
  struct Case {
    const char *what;
    EntryPtr e;
    std::string body;
    int64_t size_after;  // the caller's entry after the header call
  };
  // The entry is a regular file of 4 bytes that also has a link target. The target decides the
  // outcome: the script says ln, and the size stays 4 where the other kinds end at 0.
  auto hard = file("h", "data");
  archive_entry_copy_hardlink(hard.get(), "-target it");
  auto chr = entry("tty", AE_IFCHR | 0600);
  archive_entry_set_rdevmajor(chr.get(), 4);
  archive_entry_set_rdevminor(chr.get(), 64);
  auto blk = entry("disk", AE_IFBLK | 0600);
  archive_entry_set_rdevmajor(blk.get(), 8);
  archive_entry_set_rdevminor(blk.get(), 1);
  Case cases[] = {
      {"empty file", file("e", ""), "echo x e\ntest -e e || :> e\n", 0},
      {"directory, trailing slash", entry("d/", AE_IFDIR | 0755, 4096),
       "echo x d/\nmkdir -p d/ > /dev/null 2>&1\n", 0},
      {"symbolic link", symlink_entry("l", "-x $(y)"), "echo x l\nln -fs -- '-x $(y)' l\n", 0},
      {"hard link", std::move(hard), "echo x h\nln -f -- '-target it' h\n", 4},
      {"fifo", entry("f", AE_IFIFO | 0644, 9), "echo x f\nmkfifo f\n", 0},
      {"character device", std::move(chr), "echo x tty\nmknod tty c 4 64\n", 0},
      {"block device", std::move(blk), "echo x disk\nmknod disk b 8 1\n", 0},
      {"the directory .", entry(".", AE_IFDIR | 0755, 4096), "", 0},
      {"the directory ./", entry("./", AE_IFDIR | 0755), "", 0},
  };
  for (Case &c : cases) {
    SharArchive out(false);
    ASSERT_EQ(out.add(c.e.get()), ARCHIVE_OK) << c.what;
    EXPECT_EQ(body_of(out.close()), c.body) << c.what;
    // The header call changes the caller's own entry: a directory given with 4096 or a FIFO with 9
    // comes back with 0, which tells the caller that no data is to follow.
    EXPECT_EQ(archive_entry_size(c.e.get()), c.size_after) << c.what;
  }
}

TEST(SharWriter, LinkDataIsNotWritten) {
  SharArchive out(false);
  auto hard = file("h", "data\n");
  archive_entry_copy_hardlink(hard.get(), "t");
  // The header and data calls are made directly because add() expects every byte to be accepted,
  // while a link's data must be answered with 0.
  ASSERT_EQ(archive_write_header(out.a, hard.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_data(out.a, "data\n", 5), 0);
  EXPECT_EQ(body_of(out.close()), "echo x h\nln -f -- t h\n");
}

TEST(SharWriter, SocketsAreRefusedWithoutText) {
  for (bool dump : {false, true}) {
    SharArchive out(dump);
    auto sock = entry("s", AE_IFSOCK | 0755, 10);
    EXPECT_EQ(out.add(sock.get()), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(out.a), "shar format cannot archive this");
    EXPECT_EQ(archive_errno(out.a), ARCHIVE_ERRNO_MISC);
    EXPECT_EQ(archive_entry_size(sock.get()), 0);
    // A second entry shows that the refusal leaves the writer usable and that none of the socket's
    // text was held back to appear later.
    auto next = entry("f", AE_IFIFO | 0600);
    EXPECT_EQ(out.add(next.get()), ARCHIVE_OK);
    // Nothing about the socket, not even the dump kind's chmod.
    EXPECT_EQ(body_of(out.close()), dump ? "echo x f\nmkfifo f\nchmod 600 f\n"
                                         : "echo x f\nmkfifo f\n");
  }
}

TEST(SharWriter, UuencodedLines) {
  struct Case {
    const char *what;
    std::string data;
    std::string lines;
  };
  // "Cat" shows the coding: the length 3 plus 32 is '#', and the 24 bits split into 16, 54, 5 and
  // 52, which plus 32 give 0V%T. A full line of 45 bytes starts with 'M' (77) and has 60
  // characters. Missing bytes of the last group count as zero, and a zero is written as a
  // backquote, not a space.
  const Case cases[] = {
      {"three bytes", "Cat", "#0V%T\n"},
      {"zero bits as backquote", std::string("\0\0\0", 3), "#````\n"},
      {"one byte", "A", "!00``\n"},
      {"full line",
       std::string(45, '\xff'), "M" + std::string(60, '_') + "\n"},
      {"full line and two bytes", std::string(47, '\xff'),
       "M" + std::string(60, '_') + "\n\"__\\`\n"},
  };
  for (const Case &c : cases) {
    // Pieces of 44 end one byte short of a full line, so the writer has to carry the rest over to
    // the next call. The split must not show in the output.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{44}}) {
      SharArchive out(true);
      auto e = file("f", c.data, 0640);
      ASSERT_EQ(out.add(e.get(), c.data, piece), ARCHIVE_OK);
      // The lone backquote is the zero-length line that ends the data. The file is named by the
      // shell redirection, with uudecode told to write to standard output.
      EXPECT_EQ(body_of(out.close()),
                "echo x f\nuudecode -o /dev/stdout > f << 'SHAR_END'\nbegin 640 f\n" + c.lines +
                    "`\nend\nSHAR_END\nchmod 640 f\n")
          << c.what << " in pieces of " << piece;
    }
  }
}

TEST(SharWriter, DumpRestoresOwnerModeAndFlags) {
  struct Case {
    const char *what;
    EntryPtr e;
    std::string tail;  // what follows the entry's creating line
  };
  // The set-user-ID bit is what makes the order matter: changing a file's owner can clear it, so
  // chmod 4755 has to follow chown.
  auto owned = entry("f", AE_IFIFO | 04755);
  archive_entry_copy_uname(owned.get(), "$(id)");
  archive_entry_copy_gname(owned.get(), "staff");
  auto user_only = entry("f", AE_IFIFO | 0600);
  archive_entry_copy_uname(user_only.get(), "-u");
  auto group_only = entry("f", AE_IFIFO | 0600);
  archive_entry_copy_gname(group_only.get(), "g g");
  auto flagged = entry("f", AE_IFIFO | 0600);
  archive_entry_copy_fflags_text(flagged.get(), "nodump");
  // For a link, chown needs -h to change the link and not its target, and no chmod follows because
  // that would reach the target.
  auto link = symlink_entry("f", "t");
  archive_entry_copy_uname(link.get(), "u");
  Case cases[] = {
      {"owner before mode", std::move(owned), "chown -- '$(id)':staff f\nchmod 4755 f\n"},
      {"user only", std::move(user_only), "chown -- -u f\nchmod 600 f\n"},
      {"group only", std::move(group_only), "chown -- :'g g' f\nchmod 600 f\n"},
      {"symbolic link", std::move(link), "chown -h -- u f\n"},
  };
  for (Case &c : cases) {
    std::string body = one_entry_body(true, c.e.get());
    // The inner find ends the echo line and the outer one ends the mkfifo or ln line, so the tail
    // starts with the third line.
    size_t first = body.find('\n', body.find('\n') + 1) + 1;  // after echo and create
    EXPECT_EQ(body.substr(first), c.tail) << c.what << ": " << body;
  }
  // File flags come last; their text form depends on the platform's flag names.
  std::string body = one_entry_body(true, flagged.get());
  const char *text = archive_entry_fflags_text(flagged.get());
  // The flag text may be null or empty where the platform has no such flag, and then there is no
  // line to look for. Flags come after chmod because some of them forbid later changes to the
  // file.
  if (text != nullptr && *text != '\0') {
    EXPECT_NE(body.find("chmod 600 f\nchflags " + std::string(text) + " f\n"), std::string::npos)
        << body;
  }
}

TEST(SharWriter, DumpRestoresDirectoriesLastDeepestFirst) {
  SharArchive out(true);
  auto top = entry("d", AE_IFDIR | 0555);
  auto sub = entry("d/s", AE_IFDIR | 0500);
  auto inner = entry("d/s/p", AE_IFIFO | 0600);
  out.add(top.get());
  out.add(sub.get());
  out.add(inner.get());
  // Both directory modes wait until the end: an early 0500 or 0555 could keep the script from
  // creating what lies inside. Going from d/s up to d means a parent's restrictive mode cannot
  // block the way to its child.
  EXPECT_EQ(body_of(out.close()),
            "echo x d\nmkdir -p d > /dev/null 2>&1\n"
            "echo x d/s\nmkdir -p d/s > /dev/null 2>&1\n"
            "echo x d/s/p\nmkfifo d/s/p\nchmod 600 d/s/p\n"
            "chmod 500 d/s\nchmod 555 d\n");
}

// Data longer than one piece of the work buffer, lines longer than a piece,
// and every split of the input: the here-document still decodes to the data.
TEST(SharWriter, LargeDataKeepsItsLines) {
  // Builds 478891 bytes: 208890 in short lines, one line of 200000 bytes, and 70000 more without a
  // final newline.
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
  data += std::string(200000, 'y') + "\n" + std::string(70000, 'z');
  for (size_t piece : {size_t{0}, size_t{4096}, size_t{65533}, size_t{7}}) {
    SharArchive out(false);
    auto e = file("big", data);
    ASSERT_EQ(out.add(e.get(), data, piece), ARCHIVE_OK);
    std::string script = out.close();
    const std::string open = "sed 's/^X//' > big << 'SHAR_END'\n";
    size_t at = script.find(open);
    ASSERT_NE(at, std::string::npos);
    at += open.size();
    std::string decoded;
    for (;;) {
      size_t end = script.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      std::string_view line(script.data() + at, end - at);
      // Only the real end marker can match, since a content line of the same text would begin with
      // X.
      if (line == "SHAR_END") break;
      ASSERT_FALSE(line.empty()) << "piece " << piece;
      ASSERT_EQ(line[0], 'X') << "piece " << piece;
      // Takes off exactly one X, so a second one, added where a long line was split between
      // pieces, would stay in the result and fail the comparison.
      decoded.append(line.substr(1));
      decoded += '\n';
      at = end + 1;
    }
    // The loop stops at the end marker, before the line that trims the file, so the newline the
    // writer added is still there.
    EXPECT_EQ(decoded, data + "\n") << "piece " << piece;
  }
}

TEST(SharWriter, EndIsUnpaddedAndEmptyArchiveIsEmpty) {
  {
    SharArchive out(false);
    auto e = entry("d", AE_IFDIR | 0755);
    out.add(e.get());
    EXPECT_EQ(out.close(),
              std::string(kPrologue) + "echo x d\nmkdir -p d > /dev/null 2>&1\nexit\n");
  }
  {
    SharArchive out(true);
    // With no entry there is not even a prologue: the closing text depends on something having
    // been written.
    EXPECT_EQ(out.close(), "");
  }
}

TEST(SharWriter, SinkFailureIsFatal) {
  struct archive *a = archive_write_new();
  archive_write_set_format_shar(a);
  // A block size of 0 turns off the handle's output blocking, so what the format passes on goes to
  // the sink without waiting for a full block.
  archive_write_set_bytes_per_block(a, 0);
  ASSERT_EQ(archive_write_open(a, nullptr, nullptr, refuse, nullptr), ARCHIVE_OK);
  std::string data(300000, 'q');
  auto e = file("f", data);
  // The header succeeds although the sink refuses everything, so its text is still held in memory.
  // The 300000 bytes that follow are enough to force output, and the failure shows in the data
  // call.
  ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_data(a, data.data(), data.size()), ARCHIVE_FATAL);
  archive_write_finish(a);
}

// ---- scripts run by sh ------------------------------------------------------

struct Node {
  char type;  // f, d, l, p
  std::string content;  // file data or link target
  unsigned perms;
  // Lets googletest compare whole maps of nodes, so a missing, extra or differing file fails in
  // one check.
  bool operator==(const Node &) const = default;
};

// googletest finds this by name to print a Node. Modes appear in octal, and content is cut at 40
// bytes so a failure on a 100000-byte file stays readable.
void PrintTo(const Node &n, std::ostream *os) {
  *os << n.type << " " << std::oct << n.perms << std::dec << " \"" << n.content.substr(0, 40)
      << "\"";
}

std::map<std::string, Node> tree_of(const fs::path &root) {
  std::map<std::string, Node> nodes;
  // The iterator does not descend through links to directories, and lstat looks at the link
  // itself, so each node describes what the script created and not what it points to.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path &p = it->path();
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    // The type '?' stays for kinds not handled below, so an unexpected device or socket matches no
    // planned node.
    Node n{'?', {}, static_cast<unsigned>(st.st_mode & 07777)};
    if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      std::ifstream in(p, std::ios::binary);
      n.content.assign(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      n.content = fs::read_symlink(p).string();
      // Link permissions differ between systems and carry no meaning here, so they are fixed at 0
      // for comparison.
      n.perms = 0;
    } else if (S_ISFIFO(st.st_mode)) {
      n.type = 'p';
    }
    nodes[p.lexically_relative(root).string()] = n;
  }
  return nodes;
}

bool have_uudecode() { return std::system("command -v uudecode > /dev/null 2>&1") == 0; }

// Runs `script` with sh inside the empty directory `dir`/out; returns the
// tree it made. The script's own messages are kept out of the test log.
std::map<std::string, Node> run_script(const fs::path &dir, const std::string &script) {
  // The script and its log sit beside out, not in it, so the tree holds only what the script made.
  fs::create_directories(dir / "out");
  { std::ofstream(dir / "script.sh", std::ios::binary) << script; }
  // The empty environment and fixed PATH keep the tester's own settings out of the run. The
  // directory is put in plain single quotes, so its path must not contain one.
  std::string command = "cd '" + (dir / "out").string() +
                        "' && env -i PATH=/usr/bin:/bin sh ../script.sh > ../log 2>&1";
  // A bare "exit" passes on the status of the command before it, so this sees only a failure at
  // the end. Earlier failures have to show in the returned tree.
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
  return tree_of(dir / "out");
}

struct PlannedFile {
  std::string name;
  std::string data;
  unsigned perm;
};

std::string binary_bytes(size_t n) {
  std::string s;
  // As 131 is odd, the values run through all 256 bytes before repeating: 7, 138, 13 and so on.
  // NUL, newline and high bytes thus occur in any longer run.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + 7) % 256);
  return s;
}

// Hostile names and hostile content, in both kinds. If any name or line
// were read as shell code, a "pwned" file would appear or the tree would
// differ from the plan.
TEST(SharWriterScript, HostileNamesAndContentRecreateExactly) {
  // plain.txt must come before the hard link added later, which needs an existing target. The
  // marker file holds the end lines of both encodings, and the name with newlines would run its
  // middle line as a command if left unquoted.
  const std::vector<PlannedFile> files = {
      {"plain.txt", "hello\nworld\n", 0644},
      {"no final newline", "tail", 0644},
      {"empty", "", 0600},
      {"$(touch pwned)", "x\n", 0644},
      {"`touch pwned`", "x\n", 0644},
      {"; touch pwned", "x\n", 0644},
      {"a\ntouch pwned\nb", "x\n", 0644},
      {"'; touch pwned; '", "x\n", 0644},
      {"\"$(touch pwned)\"", "x\n", 0644},
      {"-rf", "dash\n", 0644},
      {"d1/-n", "nested dash\n", 0644},
      {"with space/and 'quote'/f", "deep\n", 0640},
      {"marker", "SHAR_END\nend\n`\nSHAR_END", 0644},
      {"star*", "glob\n", 0755},
  };
  // The text kind goes first because the skip leaves the whole test, so it has already run when
  // uudecode is missing.
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump" : "text");
    if (dump && !have_uudecode()) {
      GTEST_SKIP() << "uudecode is not installed; the dump kind is not run";
    }
    writer_test::ScratchDir scratch(dump ? "shar-hostile-dump" : "shar-hostile-text");
    SharArchive out(dump);
    auto dir = entry("$(touch pwned)dir", AE_IFDIR | 0755);
    out.add(dir.get());
    for (const PlannedFile &f : files) {
      // Pieces of 5 bytes split the 8-byte SHAR_END lines in the marker file across calls.
      auto e = file(f.name, f.data, f.perm);
      ASSERT_EQ(out.add(e.get(), f.data, 5), ARCHIVE_OK) << f.name;
    }
    auto link = symlink_entry("link", "$(touch pwned)");
    out.add(link.get());
    auto dashlink = symlink_entry("dashlink", "-n");
    out.add(dashlink.get());
    auto hard = file("hard 'link'", "hello\nworld\n");
    archive_entry_copy_hardlink(hard.get(), "plain.txt");
    out.add(hard.get());
    auto fifo = entry("fifo `x`", AE_IFIFO | 0644);
    out.add(fifo.get());
    auto tree = run_script(scratch.path(), out.close());

    // The script runs inside out, so a stray command would leave its file at the top of the tree.
    // The other checks cover a nested out and the scratch directory above.
    EXPECT_EQ(tree.count("pwned"), 0u);
    EXPECT_EQ(tree.count("out/pwned"), 0u);
    EXPECT_FALSE(fs::exists(scratch.path() / "pwned"));
    for (const PlannedFile &f : files) {
      // This has to come before the lookup, because operator[] would quietly add an empty node for
      // a missing name.
      ASSERT_EQ(tree.count(f.name), 1u) << f.name;
      const Node &n = tree[f.name];
      EXPECT_EQ(n.type, 'f') << f.name;
      // Both kinds restore the data exactly, a last line without its
      // newline included.
      EXPECT_EQ(n.content, f.data) << f.name;
      // The text kind writes no chmod, so its modes depend on the umask and are not compared.
      if (dump) {
        EXPECT_EQ(n.perms, f.perm) << f.name;
      }
    }
    EXPECT_EQ(tree["$(touch pwned)dir"].type, 'd');
    EXPECT_EQ(tree["link"], (Node{'l', "$(touch pwned)", 0}));
    EXPECT_EQ(tree["dashlink"], (Node{'l', "-n", 0}));
    EXPECT_EQ(tree["hard 'link'"].content, "hello\nworld\n");
    EXPECT_EQ(tree["fifo `x`"].type, 'p');
    struct stat a, b;
    ASSERT_EQ(stat((scratch.path() / "out/plain.txt").c_str(), &a), 0);
    ASSERT_EQ(stat((scratch.path() / "out/hard 'link'").c_str(), &b), 0);
    // Equal inode numbers prove a real hard link, which equal content alone would not.
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

// Binary data of every length around a line's 45 bytes, in awkward pieces;
// and modes including set-user-ID, restored after the owner.
TEST(SharWriterScript, DumpRoundTripsBinaryDataAndModes) {
  if (!have_uudecode()) GTEST_SKIP() << "uudecode is not installed";
  writer_test::ScratchDir scratch("shar-dump-binary");
  SharArchive out(true);
  std::map<std::string, Node> want;
  // The lengths cover one, two and three bytes in the last group and both sides of the line ends
  // at 45 and 90. Their order matters too, as it decides which mode each file gets.
  const size_t lengths[] = {1, 2, 3, 44, 45, 46, 89, 90, 91, 4096, 100000};
  const unsigned perms[] = {0600, 0644, 0755, 04755, 0700};
  int i = 0;
  std::string uname, gname;
  // The tester's own user and group are used, so the chown lines work without privileges. A name
  // that cannot be looked up stays empty and is left out of the entry.
  if (struct passwd *pw = getpwuid(geteuid())) uname = pw->pw_name;
  if (struct group *gr = getgrgid(getegid())) gname = gr->gr_name;
  for (size_t length : lengths) {
    std::string name = "bin" + std::to_string(length);
    std::string data = binary_bytes(length);
    // The modes are dealt out in turn, so the fourth length, 44, gets 04755. The check on bin44 at
    // the end relies on that pairing.
    unsigned perm = perms[i++ % std::size(perms)];
    auto e = file(name, data, perm);
    if (!uname.empty()) archive_entry_copy_uname(e.get(), uname.c_str());
    if (!gname.empty()) archive_entry_copy_gname(e.get(), gname.c_str());
    // Piece sizes run from 1 to 17 and rarely fit a 45-byte line: 44 bytes go in pieces of 11, 45
    // in pieces of 12.
    ASSERT_EQ(out.add(e.get(), data, 1 + length % 17), ARCHIVE_OK);
    want[name] = Node{'f', data, perm};
  }
  auto dir = entry("sub", AE_IFDIR | 0750);
  out.add(dir.get());
  want["sub"] = Node{'d', "", 0750};
  auto in_dir = file("sub/inner", "\x01\x02\n", 0444);
  out.add(in_dir.get(), "\x01\x02\n");
  want["sub/inner"] = Node{'f', "\x01\x02\n", 0444};
  auto link = symlink_entry("sub/up", "../bin44");
  out.add(link.get());
  want["sub/up"] = Node{'l', "../bin44", 0};
  EXPECT_EQ(run_script(scratch.path(), out.close()), want);
  // The link's target kept its own mode: no chmod went through the link.
  struct stat st;
  ASSERT_EQ(stat((scratch.path() / "out/bin44").c_str(), &st), 0);
  // The link entry carries mode 0777, so a chmod that followed it would have replaced 04755 here.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

// Without the privilege to ignore modes, a read-only directory must still
// receive its contents: its mode is set only at the end.
TEST(SharWriterScript, ReadOnlyDirectoryKeepsItsContents) {
  if (!have_uudecode()) GTEST_SKIP() << "uudecode is not installed";
  std::string as_user;
  // Root ignores directory modes, so the test would prove nothing with its privileges. The script
  // is run under another user id, or the test is skipped.
  if (geteuid() == 0) {
    if (std::system("command -v setpriv > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "running as root without setpriv to drop privileges";
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  writer_test::ScratchDir scratch("shar-readonly");
  SharArchive out(true);
  auto dir = entry("ro", AE_IFDIR | 0555);
  out.add(dir.get());
  auto f = file("ro/f", "kept\n", 0444);
  out.add(f.get(), "kept\n");
  { std::ofstream(scratch.path() / "script.sh", std::ios::binary) << out.close(); }
  fs::create_directories(scratch.path() / "out");
  if (!as_user.empty()) {
    // The new user must be able to enter the scratch directory and create files in out, both of
    // which root made.
    ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((scratch.path() / "out").c_str(), 65534, 65534), 0);
  }
  // The outer shell opens the log before setpriv changes the user, so only the script itself runs
  // with reduced rights.
  std::string command = "cd '" + (scratch.path() / "out").string() +
                        "' && env -i PATH=/usr/bin:/bin " + as_user + "sh ../script.sh > ../log 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  auto tree = tree_of(scratch.path() / "out");
  // Had the mode 0555 been set right after mkdir, creating ro/f would have failed, and both this
  // node and the next check the delayed order.
  EXPECT_EQ(tree["ro"], (Node{'d', "", 0555}));
  EXPECT_EQ(tree["ro/f"], (Node{'f', "kept\n", 0444}));
  // Let the scratch directory be removed.
  fs::permissions(scratch.path() / "out/ro", fs::perms::owner_all);
}

}  // namespace
