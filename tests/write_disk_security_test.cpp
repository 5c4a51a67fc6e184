// The disk writer's guards: with ARCHIVE_EXTRACT_SECURE_SYMLINKS and
// ARCHIVE_EXTRACT_SECURE_NODOTDOT nothing outside the extraction directory
// is created, modified or chmod'ed, whatever sequence of entries arrives.
// Each case builds entries by hand and checks the sibling "outside"
// directory afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "disk_fixture.h"

using namespace disk_test;

namespace {

// The programs' defaults when run as root: every restoring option and both
// guards.
constexpr int kSecure = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                        ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

class SecurityTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    archive_write_disk_set_options(d(), kSecure);
  }
  std::string out(const char *name) { return (outside_ / name).string(); }
};

// A step of a crafted sequence: an entry to write and what the writer must
// answer. `kind`: 'f' file, 'd' directory, 'l' symlink, 'h' hard link.
struct Step {
  char kind;
  std::string path;
  std::string target;  // symlink or hard-link target
  std::string data;
  int want_status;
  std::string want_message;  // empty: not checked
};

struct Sequence {
  const char *label;
  int extra_flags;
  std::vector<Step> steps;
};

EntryPtr entry_for(const Step &s) {
  switch (s.kind) {
    case 'd':
      return make_entry(s.path, AE_IFDIR | 0777, 0);
    case 'l':
      return make_symlink(s.path, s.target);
    case 'h':
      return make_hardlink(s.path, s.target, static_cast<int64_t>(s.data.size()));
    default:
      return make_entry(s.path, AE_IFREG | 0777, static_cast<int64_t>(s.data.size()));
  }
}

TEST_F(SecurityTest, CraftedSequencesStayInside) {
  const std::string o = outside_.string();
  const std::vector<Sequence> sequences = {
      {"dot-dot file", 0,
       {{'f', "../outside/victim", "", "pwned", ARCHIVE_FAILED, "Path contains '..'"}}},
      {"dot-dot deep", 0,
       {{'f', "a/b/../../../outside/new", "", "x", ARCHIVE_FAILED, "Path contains '..'"}}},
      {"symlink in archive, then through it", 0,
       {{'l', "evil", o, "", ARCHIVE_OK, ""},
        {'f', "evil/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink evil"},
        {'d', "evil/newdir", "", "", ARCHIVE_FAILED, "Cannot extract through symlink evil"},
        {'l', "evil/l2", "/", "", ARCHIVE_FAILED, "Cannot extract through symlink evil"}}},
      {"relative symlink climbing out", 0,
       {{'d', "a", "", "", ARCHIVE_OK, ""},
        {'l', "a/up", "../../outside", "", ARCHIVE_OK, ""},
        {'f', "a/up/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink a/up"}}},
      // The memory of checked paths compares whole elements: "ab" having
      // been checked says nothing about "a".
      {"byte prefix of a checked path", 0,
       {{'f', "ab/x", "", "1", ARCHIVE_OK, ""},
        {'l', "a", o, "", ARCHIVE_OK, ""},
        {'f', "a/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink a"}}},
      // A directory checked for one entry is later replaced by a symlink.
      {"checked directory replaced by symlink", 0,
       {{'d', "d", "", "", ARCHIVE_OK, ""},
        {'h', "d/f", "no-such-target", "", ARCHIVE_FAILED, "Can't create 'd/f'"},
        {'l', "d", o, "", ARCHIVE_OK, ""},
        {'f', "d/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink d"}}},
      {"deeper checked directory replaced by symlink", 0,
       {{'d', "p/q", "", "", ARCHIVE_OK, ""},
        {'f', "p/q2", "", "k", ARCHIVE_OK, ""},
        {'l', "p/q", o, "", ARCHIVE_OK, ""},
        {'f', "p/q/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink p/q"}}},
      // A hard link to a symlink makes another symlink; going through it is
      // refused as well.
      {"hard link to a symlink", 0,
       {{'l', "s", o, "", ARCHIVE_OK, ""},
        {'h', "s2", "s", "", ARCHIVE_OK, ""},
        {'f', "s2/victim", "", "pwned", ARCHIVE_FAILED, "Cannot extract through symlink s2"}}},
      {"hard link target with dot-dot", 0,
       {{'h', "h", "../outside/victim", "", ARCHIVE_FAILED, ""},
        {'h', "h2", "a/../../outside/victim", "", ARCHIVE_FAILED, ""}}},
      {"absolute hard link target", 0,
       {{'h', "h", o + "/victim", "", ARCHIVE_FAILED, ""},
        {'h', "h2", o + "/victim", "pwned", ARCHIVE_FAILED, ""}}},
      {"hard link target through symlink", 0,
       {{'l', "l", o, "", ARCHIVE_OK, ""},
        {'h', "h", "l/victim", "", ARCHIVE_FAILED, "Cannot extract hard link through symlink l"},
        {'h', "h2", "l/victim", "pwned", ARCHIVE_FAILED,
         "Cannot extract hard link through symlink l"}}},
      {"symlink replaced by a directory, then a symlink again", 0,
       {{'l', "x", o, "", ARCHIVE_OK, ""},
        {'d', "x", "", "", ARCHIVE_OK, ""},
        {'f', "x/inside", "", "ok", ARCHIVE_OK, ""},
        {'h', "x/gone", "nothing", "", ARCHIVE_FAILED, ""},
        {'f', "x/inside2", "", "ok", ARCHIVE_OK, ""}}},
      {"unlink removes intervening symlinks", ARCHIVE_EXTRACT_UNLINK,
       {{'l', "u", o, "", ARCHIVE_OK, ""}, {'f', "u/victim", "", "mine", ARCHIVE_OK, ""}}},
  };
  for (const auto &seq : sequences) {
    SCOPED_TRACE(seq.label);
    fs::path dir = target_ / ("seq" + std::to_string(&seq - sequences.data()));
    fs::create_directory(dir);
    fs::current_path(dir);
    DiskPtr disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), kSecure | seq.extra_flags);
    for (const auto &step : seq.steps) {
      SCOPED_TRACE(step.path);
      EntryPtr e = entry_for(step);
      int r = archive_write_header(disk.get(), e.get());
      if (r >= ARCHIVE_WARN && !step.data.empty())
        archive_write_data(disk.get(), step.data.data(), step.data.size());
      int f = archive_write_finish_entry(disk.get());
      if (f < r) r = f;
      EXPECT_EQ(step.want_status, r) << archive_error_string(disk.get());
      if (!step.want_message.empty()) {
        EXPECT_EQ(step.want_message, archive_error_string(disk.get()));
      }
    }
    EXPECT_EQ(ARCHIVE_OK, archive_write_close(disk.get()));
    disk.reset();
    fs::current_path(target_);
    expect_outside_untouched();
  }
}

TEST_F(SecurityTest, SymlinkAlreadyOnDisk) {
  fs::create_symlink(outside_, "d");
  fs::create_directory("a");
  fs::create_symlink(outside_, "a/d");
  struct Case {
    const char *path;
    const char *want;
  };
  const Case cases[] = {
      {"d/victim", "Cannot extract through symlink d"},
      {"d/new/f", "Cannot extract through symlink d"},
      {"a/d/victim", "Cannot extract through symlink a/d"},
      {"./a//d/victim", "Cannot extract through symlink a/d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EntryPtr e = make_entry(c.path, AE_IFREG | 0777, 5);
    EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), e.get()));
    EXPECT_EQ(c.want, error());
  }
  expect_outside_untouched();
}

// The memory of checked paths compares whole elements: having checked "ab"
// says nothing about the on-disk link "a".
TEST_F(SecurityTest, CheckedPathMemoryIsPerElement) {
  fs::create_symlink(outside_, "a");
  EntryPtr ab = make_entry("ab/x", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, put(ab.get(), "1"));
  EntryPtr through = make_entry("a/victim", AE_IFREG | 0644, 5);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), through.get()));
  EXPECT_EQ("Cannot extract through symlink a", error());
  EntryPtr sibling = make_entry("ab/y", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, put(sibling.get(), "2"));
  EntryPtr again = make_entry("a/new", AE_IFREG | 0644, 5);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), again.get()));
  expect_outside_untouched();
}

TEST_F(SecurityTest, AbsolutePaths) {
  std::string path = (outside_ / "abs_new").string();
  EntryPtr refused = make_entry(path, AE_IFREG | 0777, 5);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), refused.get()));
  EXPECT_EQ("Path is absolute", error());
  EXPECT_EQ(5, archive_entry_size(refused.get()));
  // Under the symlink guard alone an absolute name is kept, and checked
  // element by element.
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::string inside = (target_ / "abs_ok").string();
  EntryPtr kept = make_entry(inside, AE_IFREG | 0644, 2);
  EXPECT_EQ(ARCHIVE_OK, put(kept.get(), "ok"));
  EXPECT_EQ("ok", read_file("abs_ok"));
  expect_outside_untouched();
}

TEST_F(SecurityTest, AbsolutePathThroughSymlink) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  fs::create_symlink(outside_, "t");
  std::string path = (target_ / "t" / "victim").string();
  EntryPtr e = make_entry(path, AE_IFREG | 0777, 5);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), e.get()));
  EXPECT_EQ("Cannot extract through symlink " + (target_ / "t").string(), error());
  expect_outside_untouched();
}

TEST_F(SecurityTest, EntryOverExistingSymlinkReplacesTheLink) {
  fs::create_symlink(outside_ / "victim", "f");
  fs::create_symlink(outside_, "dirlink");
  EntryPtr file = make_entry("f", AE_IFREG | 0600, 3);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), file.get()));
  EXPECT_EQ("Removing symlink f", error());
  ASSERT_EQ(3, archive_write_data(d(), "new", 3));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_FALSE(fs::is_symlink("f"));
  EntryPtr dir = make_entry("dirlink", AE_IFDIR | 0700, 0);
  archive_entry_set_mtime(dir.get(), 12345, 0);
  ASSERT_EQ(ARCHIVE_OK, put(dir.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("dirlink")));
  EXPECT_EQ(0700U, lstat_of("dirlink").st_mode & 07777);
  expect_outside_untouched();
}

// Without the symlink guard (the user asked for it), a directory entry over a
// symbolic link to a directory still never changes what the link points to:
// the link is examined with lstat and replaced.
TEST_F(SecurityTest, DirectoryOverSymlinkWithoutGuards) {
  fs::create_symlink(outside_, "linkdir");
  struct stat before = lstat_of(outside_);
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  EntryPtr dir = make_entry("linkdir", AE_IFDIR | 0700, 0);
  archive_entry_set_mtime(dir.get(), 12345, 0);
  ASSERT_EQ(ARCHIVE_OK, put(dir.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_FALSE(fs::is_symlink("linkdir"));
  EXPECT_EQ(0700U, lstat_of("linkdir").st_mode & 07777);
  struct stat after = lstat_of(outside_);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  expect_outside_untouched();
}

// A directory that receives a deferred fix-up and is then replaced by a
// symbolic link: the fix-up at close must not reach the link's target.
TEST_F(SecurityTest, FixupsSkipReplacedDirectories) {
  struct Case {
    const char *label;
    int flags;
  };
  const Case cases[] = {{"guards on", kSecure}, {"guards off", ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::path dir = target_ / (std::string("fx") + std::to_string(&c - cases));
    fs::create_directory(dir);
    fs::current_path(dir);
    DiskPtr disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), c.flags);
    EntryPtr d1 = make_entry("d", AE_IFDIR | 0500, 0);
    archive_entry_set_mtime(d1.get(), 1, 0);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), d1.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));
    // An implicit parent with a fix-up (umask 0 makes create and final differ).
    ::umask(0);
    EntryPtr implicit = make_entry("imp/f", AE_IFREG | 0644, 0);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), implicit.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));
    ::umask(022);
    fs::remove("imp/f");
    EntryPtr l1 = make_symlink("d", outside_.string());
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), l1.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));
    EntryPtr l2 = make_symlink("imp", outside_.string());
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), l2.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));
    EXPECT_EQ(ARCHIVE_OK, archive_write_close(disk.get()));
    disk.reset();
    EXPECT_TRUE(fs::is_symlink("d"));
    fs::current_path(target_);
    expect_outside_untouched();
  }
}

// A fix-up also skips a directory that was removed and made again by someone
// else: only the directory this extraction made is changed.
TEST_F(SecurityTest, FixupsSkipADifferentDirectoryAtThePath) {
  EntryPtr d1 = make_entry("d", AE_IFDIR | 0500, 0);
  ASSERT_EQ(ARCHIVE_OK, put(d1.get()));
  // The extracted directory moves aside (so its inode stays in use and
  // cannot be handed to the newcomer) and another directory takes its path.
  ASSERT_EQ(0, ::rename("d", "moved"));
  ASSERT_EQ(0, ::mkdir("d", 0755));
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(0755U, lstat_of("d").st_mode & 07777);
  EXPECT_EQ(0700U, lstat_of("moved").st_mode & 07777);  // created writable, never fixed
}

TEST_F(SecurityTest, HardLinkWithDataNeverRewritesForeignFiles) {
  write_file("existing", "keep me");
  ASSERT_EQ(0, ::mkfifo("fifo", 0644));
  struct Case {
    const char *target;
    const char *label;
  };
  const Case cases[] = {{"existing", "file that was there before"}, {"fifo", "FIFO"}};
  // A FIFO opened for writing would block forever; make that a failure.
  alarm(20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = std::string("link_to_") + c.target;
    EntryPtr h = make_hardlink(name, c.target, 6);
    int r = archive_write_header(d(), h.get());
    EXPECT_EQ(ARCHIVE_WARN, r) << error();
    EXPECT_EQ(0, archive_entry_size(h.get()));  // the caller sends no data
    EXPECT_EQ(ARCHIVE_WARN, archive_write_data(d(), "pwned!", 6));
    EXPECT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  }
  alarm(0);
  EXPECT_EQ("keep me", read_file("existing"));
  EXPECT_EQ(0644U, lstat_of("existing").st_mode & 07777);
  // A link to a file of this extraction takes the data.
  EntryPtr mine = make_entry("mine", AE_IFREG | 0644, 3);
  ASSERT_EQ(ARCHIVE_OK, put(mine.get(), "abc"));
  EntryPtr h = make_hardlink("link_to_mine", "mine", 6);
  ASSERT_EQ(ARCHIVE_OK, put(h.get(), "fresh!"));
  EXPECT_EQ("fresh!", read_file("mine"));
}

TEST_F(SecurityTest, HardLinkWithoutGuardsStillNeverOpensAFifo) {
  archive_write_disk_set_options(d(), 0);
  ASSERT_EQ(0, ::mkfifo("fifo", 0644));
  alarm(20);
  EntryPtr h = make_hardlink("h", "fifo", 4);
  EXPECT_EQ(ARCHIVE_WARN, archive_write_header(d(), h.get()));
  EXPECT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  alarm(0);
  EXPECT_TRUE(S_ISFIFO(lstat_of("h").st_mode));
}

TEST_F(SecurityTest, OwnerAndModeNeverFollowALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  // A symlink entry carries an owner and a mode; neither reaches the target.
  EntryPtr l = make_symlink("l", (outside_ / "victim").string());
  archive_entry_set_uid(l.get(), 4321);
  archive_entry_set_perm(l.get(), 0777);
  ASSERT_EQ(ARCHIVE_OK, put(l.get()));
  EXPECT_EQ(4321U, lstat_of("l").st_uid);
  expect_outside_untouched();
}

}  // namespace

namespace {

// Descends `levels` elements named `elem` from the working directory without following a
// link; returns the descriptor of the last directory reached (or -1) and
// counts in `*reached` how many levels were real directories.
int descend(const char *elem, int levels, int *reached) {
  int cur = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  *reached = 0;
  for (int i = 0; i < levels; ++i) {
    int next = ::openat(cur, elem, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    if (next < 0) return -1;
    cur = next;
    ++*reached;
  }
  return cur;
}

}  // namespace

// 3000 nested directories, each with a mode that waits for close: every one
// is fixed, in time that grows with the number of directories (a release
// build takes about a second; fix-ups that open every path from the top took
// five; sanitized builds get a bound ten times as wide). One level swapped
// for a symbolic link to the outside before
// close stops the fix-ups below it and never reaches the outside.
TEST_F(SecurityTest, DeepTreeFixupsAreLinearAndKeepTheirGuard) {
  constexpr int kDepth = 3000;
  constexpr int kSwapped = 1000;  // level (1-based) replaced by a link
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "intact");
    fs::path dir = target_ / (swap ? "swapped" : "intact");
    fs::create_directory(dir);
    fs::current_path(dir);
    auto started = std::chrono::steady_clock::now();
    {
      DiskPtr disk(archive_write_disk_new());
      archive_write_disk_set_options(disk.get(), kSecure);
      std::string path;
      for (int i = 0; i < kDepth; ++i) {
        path += i == 0 ? "d51" : "/d51";
        EntryPtr e = make_entry(path, AE_IFDIR | 0555, 0);
        archive_entry_set_mtime(e.get(), 1000 + i, 0);
        ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), e.get())) << i;
        ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));
      }
      if (swap) {
        int reached = 0;
        int parent = descend("d51", kSwapped - 1, &reached);
        ASSERT_GE(parent, 0);
        ASSERT_EQ(0, ::renameat(parent, "d51", parent, "moved"));
        ASSERT_EQ(0, ::symlinkat(outside_.c_str(), parent, "d51"));
        ::close(parent);
      }
      EXPECT_EQ(ARCHIVE_OK, archive_write_close(disk.get()));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
#ifdef __SANITIZE_ADDRESS__
    constexpr double kBound = 40.0;  // the sanitizers slow every call several times
#else
    constexpr double kBound = 4.0;
#endif
    EXPECT_LT(seconds, kBound);

    // Walk down checking each level's mode and time.
    int cur = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fixed = 0;
    for (int i = 0; i < kDepth; ++i) {
      int next = ::openat(cur, "d51", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && swap && i == kSwapped - 1)
        next = ::openat(cur, "moved", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(cur);
      ASSERT_GE(next, 0) << i;
      cur = next;
      struct stat s;
      ASSERT_EQ(0, ::fstat(cur, &s));
      bool want_fixed = !swap || i < kSwapped - 1;
      if (want_fixed) {
        EXPECT_EQ(0555U, s.st_mode & 07777) << i;
        EXPECT_EQ(1000 + i, s.st_mtim.tv_sec) << i;
        ++fixed;
      } else {
        // The moved directory and those below it: made writable, never fixed.
        EXPECT_EQ(0755U, s.st_mode & 07777) << i;
      }
    }
    ::close(cur);
    EXPECT_EQ(swap ? kSwapped - 1 : kDepth, fixed);
    fs::current_path(target_);
    expect_outside_untouched();
  }
}

// While files are extracted into "box", another thread keeps swapping the
// directory for a symbolic link to the outside and back. Entries may fail,
// but nothing may land outside, serially or with worker threads.
TEST_F(SecurityTest, SymlinkSwapRacesTheExtraction) {
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    fs::path dir = target_ / ("race" + std::to_string(threads));
    fs::create_directory(dir);
    fs::current_path(dir);
    DiskPtr disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), kSecure);
    ASSERT_EQ(ARCHIVE_OK, archive_write_disk_set_threads(disk.get(), threads));
    EntryPtr box = make_entry("box", AE_IFDIR | 0755, 0);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(disk.get(), box.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(disk.get()));

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::string outside = outside_.string();
    std::thread racer([&] {
      while (!stop.load()) {
        if (::rename("box", "box.real") != 0) continue;
        if (::symlink(outside.c_str(), "box") == 0) {
          ++swaps;
          std::this_thread::yield();
          ::unlink("box");
        }
        ::rename("box.real", "box");
      }
    });
    const std::string data(100, 'x');
    for (int i = 0; i < 3000; ++i) {
      EntryPtr f = make_entry("box/f" + std::to_string(i), AE_IFREG | 0644, 100);
      if (archive_write_header(disk.get(), f.get()) >= ARCHIVE_WARN)
        archive_write_data(disk.get(), data.data(), data.size());
      archive_write_finish_entry(disk.get());
    }
    stop = true;
    racer.join();
    archive_write_close(disk.get());
    disk.reset();
    EXPECT_GT(swaps.load(), 0) << "the race never ran";
    fs::current_path(target_);
    expect_outside_untouched();
  }
}
