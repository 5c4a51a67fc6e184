// Extraction through the read handle: archives crafted with Python's tarfile
// are read and restored with archive_read_extract, with the programs'
// default guards; nothing outside the extraction directory may change.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk_fixture.h"

using namespace disk_test;

namespace {

// Restores owner, mode and times under both guards, against links on the way and '..' in names.
// Tests that want holes kept add ARCHIVE_EXTRACT_SPARSE to it.
constexpr int kSecure = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

struct ReadFinish {
  void operator()(struct archive *a) const { archive_read_finish(a); }
};
using ReadPtr = std::unique_ptr<struct archive, ReadFinish>;

// One result per entry. The message is empty when the status is ARCHIVE_OK.
struct Outcome {
  std::string path;
  int status;
  std::string message;
};

// Builds archives with craft and restores them with extract. Extraction takes no target argument
// and works relative to the current directory, so a test that wants a separate tree changes
// directory first.
class ExtractTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (std::system("python3 -c 'import tarfile' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3 with tarfile is not available";
  }

  // Runs a Python body with `t` an open tarfile writing `archive`, `O` the
  // outside directory, and helpers `reg(name, data)`, `add(info, data)`.
  fs::path craft(const std::string &body) {
    // Both names are fixed, so a later call overwrites the archive of an earlier one; extract it
    // before crafting the next.
    fs::path archive = base_ / "crafted.tar";
    fs::path script = base_ / "craft.py";
    // add sets the header's size from the data it is given, so the two agree. ent only returns the
    // header, which lets a body add it bare with t.addfile or, for a hard link that carries data,
    // pass it to add.
    write_file(script,
               "import io, sys, tarfile\n"
               "O = sys.argv[2]\n"
               "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
               "def add(info, data=b''):\n"
               "    info.size = len(data)\n"
               "    t.addfile(info, io.BytesIO(data) if data else None)\n"
               "def reg(name, data=b'', mode=0o644, mtime=1000000):\n"
               "    i = tarfile.TarInfo(name); i.mode = mode; i.mtime = mtime; add(i, data)\n"
               "def ent(name, kind, linkname='', mode=0o755, mtime=1000000):\n"
               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = linkname\n"
               "    i.mode = mode; i.mtime = mtime; return i\n" +
                   body + "\nt.close()\n");
    // The paths reach the shell unquoted, so they must hold no spaces or other characters special
    // to it.
    std::string cmd = "python3 " + script.string() + " " + archive.string() + " " +
                      outside_.string();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_EQ(0, std::system(cmd.c_str())) << body;
    return archive;
  }

  // Extracts every entry, as the front ends do, and records each result.
  std::vector<Outcome> extract(const fs::path &archive, int flags, int *progress = nullptr) {
    std::vector<Outcome> outcomes;
    ReadPtr a(archive_read_new());
    archive_read_support_compression_all(a.get());
    archive_read_support_format_all(a.get());
    EXPECT_EQ(ARCHIVE_OK, archive_read_open_filename(a.get(), archive.c_str(), 10240));
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through the data pointer.
    if (progress != nullptr)
      archive_read_extract_set_progress_callback(
          a.get(), [](void *p) { ++*static_cast<int *>(p); }, progress);
    struct archive_entry *entry = nullptr;
    for (;;) {
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // Worse results have lower codes, so this lets ARCHIVE_OK and ARCHIVE_WARN pass. Anything
      // below ends the loop, since a broken header would make the remaining outcomes meaningless.
      EXPECT_GE(r, ARCHIVE_WARN) << archive_error_string(a.get());
      if (r < ARCHIVE_WARN) break;
      // Copied because the entry belongs to the reader and is reused for the next header.
      std::string path = archive_entry_pathname(entry);
      int x = archive_read_extract(a.get(), entry, flags);
      // The message is taken straight away, before another call on the handle can replace it. A
      // bad status does not end the loop, so later entries are still tried.
      outcomes.push_back({path, x, x == ARCHIVE_OK ? "" : archive_error_string(a.get())});
    }
    // Directory modes and times are applied here, so a test may check them only after this
    // function has returned.
    EXPECT_EQ(ARCHIVE_OK, archive_read_close(a.get()));
    return outcomes;
  }
};

TEST_F(ExtractTest, OrdinaryTreeIsRestored) {
  // The directory 'ro' is read-only and comes before its contents. Applying its mode at once would
  // keep an ordinary user from creating the files in it, and each new file would change its time
  // from 5000.
  fs::path archive = craft(
      "t.addfile(ent('ro', tarfile.DIRTYPE, mode=0o555, mtime=5000))\n"
      "reg('ro/file', b'hello world', mode=0o640, mtime=6000)\n"
      "t.addfile(ent('ro/sym', tarfile.SYMTYPE, 'file'))\n"
      "t.addfile(ent('ro/hard', tarfile.LNKTYPE, 'ro/file'))\n"
      "t.addfile(ent('fifo', tarfile.FIFOTYPE, mode=0o600))\n"
      "reg('big', bytes(range(256)) * 4096)\n");
  int progress = 0;
  std::vector<Outcome> got = extract(archive, kSecure, &progress);
  for (const auto &o : got) EXPECT_EQ(ARCHIVE_OK, o.status) << o.path << ": " << o.message;
  EXPECT_EQ("hello world", read_file("ro/file"));
  EXPECT_EQ(0640U, lstat_of("ro/file").st_mode & 07777);
  EXPECT_EQ(6000, lstat_of("ro/file").st_mtime);
  EXPECT_EQ("file", fs::read_symlink("ro/sym").string());
  // Equal inode numbers show a true hard link and not a copy.
  EXPECT_EQ(lstat_of("ro/file").st_ino, lstat_of("ro/hard").st_ino);
  EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_mode));
  EXPECT_EQ(0555U, lstat_of("ro").st_mode & 07777);  // set at close, after its contents
  EXPECT_EQ(5000, lstat_of("ro").st_mtime);
  std::string big = read_file("big");
  ASSERT_EQ(256U * 4096, big.size());
  // The data repeats the bytes 0 to 255, so index 255 holds 255. The cast is needed because char
  // may be signed, which makes that byte -1.
  EXPECT_EQ(static_cast<char>(255), big[255]);
  EXPECT_GE(progress, 2);  // once per data block written
}

TEST_F(ExtractTest, CraftedArchivesStayInside) {
  struct Case {
    const char *label;
    const char *body;
  };
  // The cases try to leave by name, through a link made earlier in the same archive, and by hard
  // link. The one with a mode carries no data: it would show as a changed mode on the outside
  // directory.
  const Case cases[] = {
      {"dot-dot names",
       "reg('../outside/victim', b'pwned')\n"
       "reg('a/../../outside/new', b'pwned')\n"},
      {"absolute names", "reg(O + '/victim', b'pwned')\nreg(O + '/new', b'pwned')\n"},
      {"symlink then through it",
       "t.addfile(ent('evil', tarfile.SYMTYPE, O))\n"
       "reg('evil/victim', b'pwned')\n"
       "reg('evil/new', b'pwned')\n"},
      {"directory replaced by symlink",
       "t.addfile(ent('d', tarfile.DIRTYPE))\n"
       "t.addfile(ent('d', tarfile.SYMTYPE, O))\n"
       "reg('d/victim', b'pwned')\n"},
      {"directory over symlink, then a mode for it",
       "t.addfile(ent('m', tarfile.SYMTYPE, O))\n"
       "t.addfile(ent('m', tarfile.DIRTYPE, mode=0o700))\n"},
      {"hard links out",
       "t.addfile(ent('h1', tarfile.LNKTYPE, '../outside/victim'))\n"
       "t.addfile(ent('h2', tarfile.LNKTYPE, O + '/victim'))\n"
       "t.addfile(ent('l', tarfile.SYMTYPE, O))\n"
       "t.addfile(ent('h3', tarfile.LNKTYPE, 'l/victim'))\n"
       "i = ent('h4', tarfile.LNKTYPE, O + '/victim'); add(i, b'pwned')\n"},
      {"symlink chain",
       "t.addfile(ent('s1', tarfile.SYMTYPE, '.'))\n"
       "t.addfile(ent('s2', tarfile.SYMTYPE, 's1/s1/../../outside'))\n"
       "reg('s2/victim', b'pwned')\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The loop variable is a reference into the array, so the subtraction gives the case's index,
    // x0 for the first. With a copy it would not.
    fs::path dir = target_ / ("x" + std::to_string(&c - cases));
    // A new directory for each case keeps links left by one from affecting the next.
    fs::create_directory(dir);
    fs::current_path(dir);
    fs::path archive = craft(c.body);
    std::vector<Outcome> got = extract(archive, kSecure);
    for (const auto &o : got) {
      // Refusals reach the caller as warnings: the read handle goes on.
      EXPECT_GE(o.status, ARCHIVE_WARN) << o.path;
    }
    fs::current_path(target_);
    // The statuses only show that the reader could go on; this check shows whether anything got
    // out.
    expect_outside_untouched();
  }
}

TEST_F(ExtractTest, RefusedEntriesAreWarningsWithTheDiskMessage) {
  fs::path archive = craft(
      "reg('../escape', b'x')\n"
      "t.addfile(ent('l', tarfile.SYMTYPE, O))\n"
      "reg('l/victim', b'pwned')\n"
      "t.addfile(ent('h', tarfile.LNKTYPE, 'missing'))\n"
      "reg('after', b'still here')\n");
  std::vector<Outcome> got = extract(archive, kSecure);
  // Five entries in and five outcomes back: no refusal ended the extraction.
  ASSERT_EQ(5U, got.size());
  EXPECT_EQ(ARCHIVE_WARN, got[0].status);
  EXPECT_EQ("Path contains '..'", got[0].message);
  // Creating a link that points outside is allowed; what is refused is going through it, as the
  // next entry tries to.
  EXPECT_EQ(ARCHIVE_OK, got[1].status);
  EXPECT_EQ(ARCHIVE_WARN, got[2].status);
  // The message names the link that was in the way, not the entry 'l/victim'.
  EXPECT_EQ("Cannot extract through symlink l", got[2].message);
  EXPECT_EQ(ARCHIVE_WARN, got[3].status);
  EXPECT_EQ("Can't create 'h'", got[3].message);
  EXPECT_EQ(ARCHIVE_OK, got[4].status);
  EXPECT_EQ("still here", read_file("after"));
  expect_outside_untouched();
}

TEST_F(ExtractTest, HardLinkWithDataIntoForeignFileIsRefused) {
  // Both this file and the FIFO exist before extraction, so the archive's hard links would carry
  // data into something it did not create.
  write_file("existing", "keep me");
  ASSERT_EQ(0, ::mkfifo("fifo", 0644));
  fs::path archive = craft(
      "i = ent('h1', tarfile.LNKTYPE, 'existing'); add(i, b'pwned')\n"
      "i = ent('h2', tarfile.LNKTYPE, 'fifo'); add(i, b'pwned')\n"
      "reg('mine', b'abc')\n"
      "i = ent('h3', tarfile.LNKTYPE, 'mine'); add(i, b'fresh!')\n"
      "reg('after', b'ok')\n");
  alarm(30);  // a FIFO opened for writing would block
  std::vector<Outcome> got = extract(archive, kSecure);
  // Cancels the alarm, which would otherwise end the whole test program during a later test.
  alarm(0);
  ASSERT_EQ(5U, got.size());
  EXPECT_EQ(ARCHIVE_WARN, got[0].status);
  EXPECT_EQ(ARCHIVE_WARN, got[1].status);
  EXPECT_EQ("keep me", read_file("existing"));
  // 'mine' was made by this same archive, so data arriving with the link h3 is accepted. Both
  // names share one file, and 'abc' becomes 'fresh!'.
  EXPECT_EQ("fresh!", read_file("mine"));
  EXPECT_EQ("ok", read_file("after"));
}

TEST_F(ExtractTest, SparseDataKeepsHolesAndSize) {
  // The zeros are stored in full in the archive, so holes can come only from the extraction flag.
  // The 65536 zeros at the end check that the file gets its full size even when nothing is written
  // last.
  fs::path archive = craft("reg('zeros', b'start' + bytes(3 * 1024 * 1024) + b'end' + bytes(65536))\n");
  std::vector<Outcome> got = extract(archive, kSecure | ARCHIVE_EXTRACT_SPARSE);
  ASSERT_EQ(1U, got.size());
  EXPECT_EQ(ARCHIVE_OK, got[0].status) << got[0].message;
  std::string content = read_file("zeros");
  ASSERT_EQ(5U + 3 * 1024 * 1024 + 3 + 65536, content.size());
  EXPECT_EQ("end", content.substr(5 + 3 * 1024 * 1024, 3));
  // st_blocks counts units of 512 bytes. The file is a little over 3 MiB long, so less than 1 MiB
  // allocated means the long run of zeros became a hole. The file system must support holes.
  EXPECT_LT(lstat_of("zeros").st_blocks * 512, 1024 * 1024);
}

// A tree archived by GNU tar (pax and GNU formats, sparse files included)
// comes back with the same names, kinds, modes, sizes, times, links and
// contents.
TEST_F(ExtractTest, TreeFromGnuTarMatches) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU tar is absent";
  fs::path src = base_ / "src";
  std::string s = src.string();
  // Modes and times are set last, because writing into a directory changes its time and a mode of
  // 0555 would stop an ordinary user from adding files. The sparse file is 5 MiB long with just
  // four data bytes, at offset 2000000.
  std::string make_tree =
      "set -e; mkdir -p " + s + "/a/b/c " + s + "/ro; cd " + s +
      "; echo one > a/one; printf 'x%.0s' $(seq 1 10000) > a/b/ten_k;"
      " ln a/one a/b/one_hard; ln -s ../one a/b/one_sym; ln -s missing dangling;"
      " mkfifo a/fifo; truncate -s 5M a/sparse; printf data | dd of=a/sparse bs=1 seek=2000000"
      " conv=notrunc status=none; echo r > ro/r; chmod 0555 ro; chmod 0700 a/b/c;"
      " chmod 0751 a; touch -d @1234567 a/one ro";
  ASSERT_EQ(0, std::system(make_tree.c_str()));
  // The extraction directory itself is not compared: it is the caller's.
  std::string listing = "find . -mindepth 1 -printf '%P %y %m %s %Ts %n %l\n' | LC_ALL=C sort";
  for (const char *format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    fs::path dir = target_ / format;
    fs::create_directory(dir);
    fs::path archive = base_ / (std::string(format) + ".tar");
    // With -S tar records the holes as sparse maps, so each format's own sparse headers are read
    // back here.
    std::string cmd = "cd " + s + " && tar --format=" + format + " -S -cf " + archive.string() +
                      " .";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    fs::current_path(dir);
    std::vector<Outcome> got = extract(archive, kSecure | ARCHIVE_EXTRACT_SPARSE);
    for (const auto &o : got) EXPECT_EQ(ARCHIVE_OK, o.status) << o.path << ": " << o.message;
    fs::current_path(target_);
    // Names are listed relative to each tree, which makes the two lists comparable. The lists are
    // written outside both trees so that they do not appear in themselves.
    std::string want_cmd = "cd " + s + " && " + listing + " > " + (base_ / "want").string();
    std::string got_cmd = "cd " + dir.string() + " && " + listing + " > " + (base_ / "got").string();
    ASSERT_EQ(0, std::system(want_cmd.c_str()));
    ASSERT_EQ(0, std::system(got_cmd.c_str()));
    EXPECT_EQ(read_file(base_ / "want"), read_file(base_ / "got"));
    // The lists cover names and attributes, and this covers contents. Links are compared as links,
    // since one of them dangles, and the FIFO is left out because it has no contents to compare.
    std::string diff = "diff -r --no-dereference -x fifo " + s + " " + dir.string() + " >/dev/null";
    EXPECT_EQ(0, std::system(diff.c_str()));
  }
}

}  // namespace

// A caller that extracts after every header, the failed one included, gets
// ARCHIVE_FAILED with the header's own message, and nothing of the damaged
// entry is made on disk; the entry after it is restored.
TEST_F(ExtractTest, NoEntryOpenAfterAFailedHeaderMakesNothing) {
  // The map gives two regions of 5 bytes at offsets 0 and 3. The first covers bytes 0 to 4, so the
  // second starts inside it. The lengths add up to the 10 bytes of data, which leaves the overlap
  // as the fault.
  fs::path archive = craft(
      "i = tarfile.TarInfo('sparse')\n"
      "i.pax_headers = {'GNU.sparse.size': '100', 'GNU.sparse.map': '0,5,3,5',"
      " 'GNU.sparse.name': 'sparse'}\n"
      "add(i, b'x' * 10)\n"
      "reg('after', b'still here')\n");
  // Reads the headers itself because extract stops at a failed header, and this test has to go on
  // past it.
  ReadPtr a(archive_read_new());
  archive_read_support_format_all(a.get());
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(a.get(), archive.c_str(), 10240));
  struct archive_entry *entry = nullptr;
  ASSERT_EQ(ARCHIVE_FAILED, archive_read_next_header(a.get(), &entry));
  EXPECT_EQ(ARCHIVE_FAILED, archive_read_extract(a.get(), entry, kSecure));
  EXPECT_NE(nullptr, std::strstr(archive_error_string(a.get()), "Invalid sparse map"));
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status("sparse")));

  // A failed header is not fatal: the reader skips the damaged entry's data and finds the next
  // header.
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header(a.get(), &entry));
  EXPECT_EQ(ARCHIVE_OK, archive_read_extract(a.get(), entry, kSecure));
  EXPECT_EQ("still here", read_file("after"));
  ASSERT_EQ(ARCHIVE_EOF, archive_read_next_header(a.get(), &entry));
  // After the end no entry is open either.
  EXPECT_EQ(ARCHIVE_FAILED, archive_read_extract(a.get(), entry, kSecure));
  EXPECT_EQ(ARCHIVE_OK, archive_read_close(a.get()));
}
