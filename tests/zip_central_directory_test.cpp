// The zip reader on seekable sources: archives made by the peers read from
// a file and from memory against what the peers themselves extract, the same
// archives through a pipe, damaged central directories, encrypted members,
// names without the UTF-8 flag, and Zip64 archives of our writer checked by
// the peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "writer_test_support.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

constexpr time_t kMtime = 1500000000;

bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What a reader or an extracted tree says about one name.
struct Fact {
  mode_t mode = 0;  // type and permissions
  std::string link;
  std::string data;
  time_t mtime = 0;
  bool operator==(const Fact &o) const {
    return mode == o.mode && link == o.link && data == o.data && mtime == o.mtime;
  }
};
using Facts = std::map<std::string, Fact>;

std::ostream &operator<<(std::ostream &out, const Fact &f) {
  return out << "mode 0" << std::oct << f.mode << std::dec << " link '" << f.link << "' "
             << f.data.size() << " bytes mtime " << f.mtime;
}

std::ostream &operator<<(std::ostream &out, const Facts &facts) {
  for (const auto &[name, f] : facts) out << "\n  " << name << " " << f;
  return out;
}

// One read of an archive: the facts, and the status of every header call.
struct Reading {
  Facts facts;
  std::vector<int> statuses;
  std::vector<std::string> messages;
};

enum class Source { kFile, kMemory, kPipe };

Reading read_archive(const fs::path &path, Source source, const char *options = nullptr) {
  Reading out;
  std::string bytes = writer_test::read_file_bytes(path);
  struct archive *a = archive_read_new();
  archive_read_support_format_all(a);
  if (options != nullptr) {
    EXPECT_EQ(archive_read_set_options(a, options), ARCHIVE_OK);
  }
  FILE *pipe = nullptr;
  int r = ARCHIVE_FATAL;
  switch (source) {
    case Source::kFile: r = archive_read_open_filename(a, path.c_str(), 10240); break;
    case Source::kMemory: r = archive_read_open_memory(a, bytes.data(), bytes.size()); break;
    case Source::kPipe:
      pipe = popen(("cat '" + path.string() + "'").c_str(), "r");
      r = archive_read_open_fd(a, fileno(pipe), 10240);
      break;
  }
  EXPECT_EQ(r, ARCHIVE_OK) << archive_error_string(a);
  for (;;) {
    struct archive_entry *e;
    r = archive_read_next_header(a, &e);
    out.statuses.push_back(r);
    out.messages.push_back(r == ARCHIVE_OK ? "" : archive_error_string(a));
    if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) continue;
    std::string name = archive_entry_pathname(e);
    if (!name.empty() && name.back() == '/') name.pop_back();
    Fact f;
    f.mode = archive_entry_mode(e);
    if (archive_entry_symlink(e) != nullptr) f.link = archive_entry_symlink(e);
    if ((f.mode & AE_IFMT) == AE_IFREG) f.mtime = archive_entry_mtime(e);
    char buf[8192];
    ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) f.data.append(buf, n);
    EXPECT_EQ(n, 0) << name << ": " << archive_error_string(a);
    out.facts[name] = f;
  }
  archive_read_finish(a);
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// What an extracted tree holds, by the same rules.
Facts facts_of_tree(const fs::path &root) {
  Facts facts;
  for (const auto &item : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(item.path().c_str(), &st) != 0) continue;
    Fact f;
    f.mode = st.st_mode & (S_IFMT | 07777);
    if (S_ISLNK(st.st_mode)) f.link = fs::read_symlink(item.path()).string();
    if (S_ISREG(st.st_mode)) {
      f.data = writer_test::read_file_bytes(item.path());
      f.mtime = st.st_mtime;
    }
    facts[item.path().lexically_relative(root).string()] = f;
  }
  return facts;
}

void put(const fs::path &p, const std::string &data, mode_t mode) {
  writer_test::write_file_bytes(p, data);
  chmod(p.c_str(), mode);
  struct utimbuf times {kMtime, kMtime};
  utime(p.c_str(), &times);
}

// The tree every peer archives: an executable script, a read-only file, a
// private directory, links to a file and to a directory, a UTF-8 name.
void make_tree(const fs::path &root) {
  fs::create_directories(root / "sub");
  put(root / "run.sh", "#!/bin/sh\necho hi\n", 0755);
  put(root / "plain.txt", std::string(3000, 'p') + "end\n", 0644);
  put(root / "ro.txt", "read only\n", 0444);
  put(root / "sub/deep.txt", "deep\n", 0600);
  put(root / "na\xc3\xafve.txt", "utf-8 name\n", 0644);
  fs::create_symlink("plain.txt", root / "link");
  fs::create_symlink("sub", root / "dirlink");
  chmod((root / "sub").c_str(), 0750);
}

struct Peer {
  const char *label;
  const char *tool;
  std::string command;  // run in the scratch directory; makes out.zip from tree/
  const char *extract;  // extracts out.zip into x/
};

std::vector<Peer> peers() {
  const char *unzip = "unzip -qo out.zip -d x";
  const char *seven = "7zz x -snld -y -ox out.zip >/dev/null";
  const std::string python_zip64 = R"(python3 -c '
import os, stat, zipfile
with zipfile.ZipFile("out.zip", "w", zipfile.ZIP_DEFLATED) as z:
    top = zipfile.ZipInfo.from_file("tree")
    top.external_attr = (os.lstat("tree").st_mode & 0xFFFF) << 16
    z.writestr(top, b"")
    for top, dirs, files in os.walk("tree"):
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(top, name)
            st = os.lstat(path)
            info = zipfile.ZipInfo.from_file(path)
            info.external_attr = (st.st_mode & 0xFFFF) << 16
            if stat.S_ISLNK(st.st_mode):
                info.compress_type = zipfile.ZIP_STORED
                z.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                z.writestr(info, b"")
            else:
                with open(path, "rb") as f, z.open(info, "w", force_zip64=True) as out:
                    out.write(f.read())
')";
  return {
      {"zip -ry", "zip", "zip -qry out.zip tree", unzip},
      {"zip -ry to a pipe (data descriptors)", "zip", "zip -qry - tree > out.zip", unzip},
      {"zip -ry -fz (Zip64)", "zip", "zip -qry -fz out.zip tree", unzip},
      {"stub adjusted by zip -A", "zip",
       "zip -qry in.zip tree && head -c 5000 /dev/urandom > out.zip && cat in.zip >> out.zip && "
       "zip -qA out.zip",
       unzip},
      {"shell script with a zip appended", "zip",
       "zip -qry in.zip tree && printf '#!/bin/sh\\nexit 0\\n' > out.zip && cat in.zip >> out.zip",
       "unzip -qo out.zip -d x; test $? -le 1"},  // 1: unzip's warning about the prefix
      {"Python zipfile, Zip64 forced", "python3", python_zip64, unzip},
      {"7zz a -tzip", "7zz", "7zz a -tzip -snl out.zip tree >/dev/null", seven},
  };
}

// The peers' own extraction and our reading agree on every name, type, mode,
// link target, file time and content, from a file and from memory.
TEST(ZipCentralDirectory, PeerArchivesReadAsThePeersExtractThem) {
  if (!have("unzip")) GTEST_SKIP() << "unzip missing";
  for (const Peer &peer : peers()) {
    SCOPED_TRACE(peer.label);
    if (!have(peer.tool)) continue;
    writer_test::ScratchDir scratch("zipcd_peer");
    const fs::path &dir = scratch.path();
    make_tree(dir / "tree");
    auto made = writer_test::run_command("cd '" + dir.string() + "' && " + peer.command + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    auto extracted =
        writer_test::run_command("cd '" + dir.string() + "' && " + peer.extract + " 2>&1");
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    Facts want = facts_of_tree(dir / "x");
    ASSERT_EQ(want.count("tree/link"), 1u) << extracted.output << want;
    ASSERT_EQ(want["tree/link"].mode & S_IFMT, static_cast<mode_t>(S_IFLNK)) << want;
    for (Source source : {Source::kFile, Source::kMemory}) {
      SCOPED_TRACE(source == Source::kFile ? "file" : "memory");
      Reading got = read_archive(dir / "out.zip", source);
      EXPECT_EQ(got.statuses.back(), ARCHIVE_EOF) << got.messages.back();
      for (size_t i = 0; i + 1 < got.statuses.size(); ++i)
        EXPECT_EQ(got.statuses[i], ARCHIVE_OK) << got.messages[i];
      EXPECT_EQ(got.facts, want);
    }
  }
}

// Through a pipe nothing can be read from the end: the stream reader's
// results, with its default modes and links as small files.
TEST(ZipCentralDirectory, PipesKeepTheStreamReader) {
  if (!have("zip")) GTEST_SKIP() << "zip missing";
  writer_test::ScratchDir scratch("zipcd_pipe");
  const fs::path &dir = scratch.path();
  make_tree(dir / "tree");
  ASSERT_EQ(writer_test::run_command("cd '" + dir.string() + "' && zip -qry out.zip tree").status, 0);
  Reading got = read_archive(dir / "out.zip", Source::kPipe);
  EXPECT_EQ(got.statuses.back(), ARCHIVE_EOF) << got.messages.back();
  EXPECT_EQ(got.facts["tree/run.sh"].mode, static_cast<mode_t>(AE_IFREG | 0644));
  EXPECT_EQ(got.facts["tree/link"].mode, static_cast<mode_t>(AE_IFREG | 0644));
  EXPECT_EQ(got.facts["tree/link"].data, "plain.txt");
  EXPECT_EQ(got.facts["tree/sub"].mode, static_cast<mode_t>(AE_IFDIR | 0755));
  // The same archive from the file has the real ones.
  Reading file = read_archive(dir / "out.zip", Source::kFile);
  EXPECT_EQ(file.facts["tree/run.sh"].mode, static_cast<mode_t>(AE_IFREG | 0755));
  EXPECT_EQ(file.facts["tree/link"].link, "plain.txt");
}

// ---- Damaged central directories. ----

uint32_t u16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t u32(const std::string &s, size_t at) { return u16(s, at) | u16(s, at + 2) << 16; }
void set32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void set16(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 2; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Two stored members "first" and "second", made by our writer.
std::string two_members() {
  std::string bytes;
  struct archive *w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_set_format_options(w, "compression=store");
  archive_write_set_bytes_per_block(w, 0);
  archive_write_open(w, &bytes, nullptr, writer_test::append_to_string, nullptr);
  for (const char *name : {"first", "second"}) {
    struct archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, name);
    archive_entry_set_mode(e, AE_IFREG | 0755);
    archive_entry_set_size(e, 6);
    archive_write_header(w, e);
    archive_write_data(w, name, 6);
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_finish(w);
  return bytes;
}

struct Layout {
  size_t end;       // end record
  size_t cd;        // central directory
  size_t cd2;       // second central record
  size_t local2;    // second local header
};

Layout layout_of(const std::string &z) {
  Layout l{};
  l.end = z.size() - 22;
  l.cd = u32(z, l.end + 16);
  l.cd2 = l.cd + 46 + u16(z, l.cd + 28) + u16(z, l.cd + 30) + u16(z, l.cd + 32);
  l.local2 = u32(z, l.cd2 + 42);
  return l;
}

// What each header call of the reading gave: the status and a piece of the
// message, for the calls up to the end.
struct Step {
  int status;
  const char *name;     // entry name for OK/WARN/FAILED, or null
  const char *message;  // part of the message, or null
};

struct DamageCase {
  const char *what;
  std::function<void(std::string &, const Layout &)> damage;
  std::vector<Step> steps;
};

std::vector<DamageCase> damage_cases() {
  const Step ok1{ARCHIVE_OK, "first", nullptr}, ok2{ARCHIVE_OK, "second", nullptr},
      eof{ARCHIVE_EOF, nullptr, nullptr};
  // The stream reader takes over, warning once; it knows no modes.
  auto fallback = [&](const char *message) {
    return std::vector<Step>{{ARCHIVE_WARN, "first", message}, ok2, eof};
  };
  return {
      {"untouched", [](std::string &, const Layout &) {}, {ok1, ok2, eof}},
      {"end record names an offset past itself",
       [](std::string &z, const Layout &l) { set32(z, l.end + 16, l.end + 1); },
       fallback("offset past the record")},
      {"central directory larger than the archive",
       [](std::string &z, const Layout &l) { set32(z, l.end + 12, 0x7fffffff); },
       fallback("larger than the archive")},
      {"member count differs",
       [](std::string &z, const Layout &l) {
         set16(z, l.end + 8, 3);
         set16(z, l.end + 10, 3);
       },
       fallback("member count")},
      {"record signature broken", [](std::string &z, const Layout &l) { z[l.cd2 + 2] = 9; },
       fallback("bad record signature")},
      {"record runs past the directory",
       [](std::string &z, const Layout &l) { set16(z, l.cd2 + 28, 0x4000); },
       fallback("runs past its end")},
      {"end record missing", [](std::string &z, const Layout &l) { z.resize(l.end); },
       fallback("No ZIP end of central directory record")},
      {"Zip64 locator without its record",
       [](std::string &z, const Layout &l) {
         std::string locator = "PK\6\7"s + std::string(16, '\0');
         z.insert(l.end, locator);
       },
       fallback("Zip64 end of central directory record not found")},
      {"local offset far outside",
       [](std::string &z, const Layout &l) { set32(z, l.cd2 + 42, 0x7fff0000); },
       {ok1, {ARCHIVE_FAILED, "second", "outside the archive"}, eof}},
      {"local offset into the central directory",
       [](std::string &z, const Layout &l) { set32(z, l.cd2 + 42, l.cd - 10); },
       {ok1, {ARCHIVE_FAILED, "second", "outside the archive"}, eof}},
      {"compressed size past the directory",
       [](std::string &z, const Layout &l) { set32(z, l.cd + 20, 0x10000000); },
       {{ARCHIVE_FAILED, "first", "outside the archive"}, ok2, eof}},
      {"two members at one offset",
       [](std::string &z, const Layout &l) { set32(z, l.cd2 + 42, 0); },
       {ok1, {ARCHIVE_FAILED, "second", "overlaps"}, eof}},
      {"offset into the first member's data",
       [](std::string &z, const Layout &l) { set32(z, l.cd2 + 42, 40); },
       {ok1, {ARCHIVE_FAILED, "second", "overlaps"}, eof}},
      {"name differs from the local header",
       [](std::string &z, const Layout &l) { z[l.local2 + 30] = 'S'; },
       {ok1, {ARCHIVE_FAILED, "second", "name differs"}, eof}},
      {"no local header at the offset",
       [](std::string &z, const Layout &l) { z[l.local2 + 3] = 9; },
       {ok1, {ARCHIVE_FAILED, "second", "local header missing"}, eof}},
  };
}

TEST(ZipCentralDirectory, DamagedDirectoriesEndInMessages) {
  const std::string good = two_members();
  const Layout l = layout_of(good);
  for (const DamageCase &c : damage_cases()) {
    SCOPED_TRACE(c.what);
    std::string z = good;
    c.damage(z, l);
    // A copy of exactly the damaged size: a read past it is an ASan error.
    std::vector<char> exact(z.begin(), z.end());
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_memory(a, exact.data(), exact.size()), ARCHIVE_OK);
    for (const Step &step : c.steps) {
      struct archive_entry *e;
      int r = archive_read_next_header(a, &e);
      std::string message = archive_error_string(a);
      ASSERT_EQ(r, step.status) << message;
      if (step.name != nullptr) {
        EXPECT_STREQ(archive_entry_pathname(e), step.name);
      }
      if (step.message != nullptr) {
        EXPECT_NE(message.find(step.message), std::string::npos) << message;
      }
    }
    archive_read_finish(a);
  }
}

// A size that claims more than the member holds fails that member's data
// check with a message, and the next member still reads.
TEST(ZipCentralDirectory, WrongSizeInTheDirectoryFailsTheData) {
  std::string z = two_members();
  Layout l = layout_of(z);
  set32(z, l.cd + 20, 8);
  set32(z, l.cd + 24, 8);
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_memory(a, z.data(), z.size()), ARCHIVE_OK);
  struct archive_entry *e;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  char buf[64];
  ssize_t n;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
  }
  EXPECT_LT(n, 0);
  EXPECT_NE(std::string(archive_error_string(a)).find("ZIP bad CRC"), std::string::npos)
      << archive_error_string(a);
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "second");
  EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 6);
  archive_read_finish(a);
}

// ---- Encrypted members. ----

TEST(ZipCentralDirectory, EncryptedMembersAreRefusedBeforeTheirData) {
  if (!have("zip")) GTEST_SKIP() << "zip missing";
  writer_test::ScratchDir scratch("zipcd_crypt");
  const fs::path &dir = scratch.path();
  put(dir / "secret.txt", "the secret text\n", 0644);
  put(dir / "open.txt", "open text\n", 0644);
  for (const char *method : {"-0", "-9"}) {
    SCOPED_TRACE(method);
    fs::remove(dir / "out.zip");
    auto r = writer_test::run_command("cd '" + dir.string() + "' && zip -q " + method +
                                      " -P pw out.zip secret.txt && zip -q out.zip open.txt");
    ASSERT_EQ(r.status, 0);
    for (Source source : {Source::kFile, Source::kMemory, Source::kPipe}) {
      SCOPED_TRACE(static_cast<int>(source));
      Reading got = read_archive(dir / "out.zip", source);
      ASSERT_GE(got.statuses.size(), 2u);
      EXPECT_EQ(got.statuses[0], ARCHIVE_FAILED);
      EXPECT_NE(got.messages[0].find("encrypt"), std::string::npos) << got.messages[0];
      // No entry reaches the caller, so the message is what names the member.
      EXPECT_NE(got.messages[0].find("secret.txt"), std::string::npos) << got.messages[0];
      EXPECT_EQ(got.facts.count("secret.txt"), 0u);
      EXPECT_EQ(got.facts["open.txt"].data, "open text\n");
      EXPECT_EQ(got.statuses.back(), ARCHIVE_EOF) << got.messages.back();
    }
  }
}

// ---- Names. ----

// A name that is not UTF-8 and has no flag is code page 437, unless the
// caller asks for the stored bytes.
TEST(ZipCentralDirectory, NamesWithoutTheUtf8Flag) {
  writer_test::ScratchDir scratch("zipcd_names");
  const fs::path path = scratch.path() / "names.zip";
  std::string bytes;
  struct archive *w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_set_bytes_per_block(w, 0);
  archive_write_open(w, &bytes, nullptr, writer_test::append_to_string, nullptr);
  for (const char *name : {"caf\xe9", "ok-\xc3\xa9", "plain"}) {
    struct archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, name);
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 0);
    archive_write_header(w, e);
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_finish(w);
  writer_test::write_file_bytes(path, bytes);
  // The writer flags the UTF-8 name only: each local header's bit 11.
  std::map<std::string, bool> flagged;
  for (size_t at = bytes.find("PK\3\4"); at != std::string::npos; at = bytes.find("PK\3\4", at + 4))
    flagged[bytes.substr(at + 30, bytes[at + 26])] = (bytes[at + 7] & 0x08) != 0;
  EXPECT_EQ(flagged, (std::map<std::string, bool>{
                         {"caf\xe9", false}, {"ok-\xc3\xa9", true}, {"plain", false}}));
  struct Case {
    const char *options;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, {"caf\xce\x98", "ok-\xc3\xa9", "plain"}},  // 0xE9 is capital theta in CP437
      {"zip:rawnames", {"caf\xe9", "ok-\xc3\xa9", "plain"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options ? c.options : "default");
    for (Source source : {Source::kFile, Source::kPipe}) {
      Reading got = read_archive(path, source, c.options);
      std::vector<std::string> names;
      for (const auto &[name, fact] : got.facts) names.push_back(name);
      std::vector<std::string> want = c.names;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
    }
  }
}

// The Info-ZIP Unicode path field names the member when its check matches
// the stored name; a stale one (the name changed after it was written) is
// ignored.
TEST(ZipCentralDirectory, UnicodePathField) {
  if (!have("python3")) GTEST_SKIP() << "python3 missing";
  writer_test::ScratchDir scratch("zipcd_upath");
  const fs::path path = scratch.path() / "u.zip";
  auto r = writer_test::run_command("python3 -c '" R"(
import struct, sys, zipfile, zlib
def field(stored, utf8):
    body = b"" + struct.pack("<I", zlib.crc32(stored)) + utf8
    return struct.pack("<HH", 0x7075, len(body)) + body
with zipfile.ZipFile(sys.argv[1], "w") as z:
    fresh = zipfile.ZipInfo("cafX")
    fresh.extra = field(b"cafX", "café".encode())
    z.writestr(fresh, b"1")
    stale = zipfile.ZipInfo("oldname")
    stale.extra = field(b"something else", "newé".encode())
    z.writestr(stale, b"2")
)" "' '" + path.string() + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  for (Source source : {Source::kFile, Source::kPipe}) {
    SCOPED_TRACE(source == Source::kFile ? "file" : "pipe");
    Reading got = read_archive(path, source);
    EXPECT_EQ(got.facts.count("caf\xc3\xa9"), 1u) << got.facts;
    EXPECT_EQ(got.facts.count("oldname"), 1u) << got.facts;
  }
}

// ---- Zip64 from our writer. ----

// A member of 4 GiB and one behind it (offset past 4 GiB): written by the
// writer into a sparse file, then tested by the peers and read back.
TEST(ZipCentralDirectory, Zip64OutputIsAcceptedByThePeers) {
  writer_test::ScratchDir scratch("zipcd_zip64");
  const fs::path path = scratch.path() / "big.zip";
  struct SparseFile {
    int fd;
    static ssize_t write(struct archive *, void *data, const void *buffer, size_t length) {
      auto *f = static_cast<SparseFile *>(data);
      const char *p = static_cast<const char *>(buffer);
      bool zero = length > 0 && p[0] == 0 && std::memcmp(p, p + 1, length - 1) == 0;
      if (zero) return lseek(f->fd, static_cast<off_t>(length), SEEK_CUR) < 0 ? -1 : length;
      return ::write(f->fd, p, length);
    }
  } file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  ASSERT_GE(file.fd, 0);
  const int64_t big = (int64_t{1} << 32) + 5;
  struct archive *w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_set_format_options(w, "compression=store");
  archive_write_set_bytes_per_block(w, 0);
  ASSERT_EQ(archive_write_open(w, &file, nullptr, SparseFile::write, nullptr), ARCHIVE_OK);
  struct archive_entry *e = archive_entry_new();
  archive_entry_copy_pathname(e, "big.bin");
  archive_entry_set_mode(e, AE_IFREG | 0644);
  archive_entry_set_size(e, big);
  ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(w, "head", 4), 4);  // the rest is zeros
  archive_entry_copy_pathname(e, "after.txt");
  archive_entry_set_size(e, 6);
  ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(w, "after\n", 6), 6);
  archive_entry_free(e);
  ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
  archive_write_finish(w);
  ftruncate(file.fd, lseek(file.fd, 0, SEEK_CUR));
  close(file.fd);

  // The big member's size was known only as "may pass 4 GiB": its local
  // header has a Zip64 block and its data descriptor 64-bit sizes.
  {
    int fd = open(path.c_str(), O_RDONLY);
    std::string head(64, '\0'), descriptor(24, '\0');
    ASSERT_EQ(pread(fd, head.data(), head.size(), 0), 64);
    off_t after = 30 + 7 + u16(head, 28) + big;
    ASSERT_EQ(pread(fd, descriptor.data(), descriptor.size(), after), 24);
    close(fd);
    EXPECT_EQ(u16(head, 4), 45u);
    EXPECT_EQ(u32(head, 18), 0xffffffffu);
    EXPECT_EQ(u16(head, 37), 0x0001u);  // the Zip64 block comes first
    EXPECT_EQ(u32(descriptor, 0), 0x08074B50u);
    EXPECT_EQ(u32(descriptor, 8) + (uint64_t{u32(descriptor, 12)} << 32), uint64_t(big));
    EXPECT_EQ(u32(descriptor, 16) + (uint64_t{u32(descriptor, 20)} << 32), uint64_t(big));
  }
  if (have("unzip")) {
    // Only the member behind the big one: testing 4 GiB of zeros costs
    // seconds and shows nothing more of the layout.
    auto r = writer_test::run_command("unzip -tq '" + path.string() + "' after.txt 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  if (have("python3")) {
    auto r = writer_test::run_command(
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print([(i.filename, i.file_size, i.header_offset > 2**32) for i in z.infolist()]); "
        "print(z.read(\"after.txt\"))' '" + path.string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "[('big.bin', 4294967301, False), ('after.txt', 6, True)]\nb'after\\n'\n");
  }
  if (have("7zz")) {
    auto r = writer_test::run_command("7zz t '" + path.string() + "' after.txt 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // Our reader, skipping the big member's data by the directory's sizes.
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry *entry;
  ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(entry), big);
  ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK) << archive_error_string(a);
  EXPECT_STREQ(archive_entry_pathname(entry), "after.txt");
  char buf[16];
  EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 6);
  EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
  archive_read_finish(a);
}

}  // namespace
