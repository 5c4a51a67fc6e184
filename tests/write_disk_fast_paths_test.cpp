// The disk writer's short cuts must not change what it does.
//
// The symlink guard's treatment of the entry's own last element: whatever
// already stands at the path (a symbolic link to something outside, a
// dangling link, a real file or directory) must be handled exactly as if it
// had been examined before the object was made. A link is replaced, never
// followed, also under ARCHIVE_EXTRACT_NO_OVERWRITE (the guard removes it
// first); a real object meets the existing-object rules.
//
// The record of the files an extraction made (which a hard link carrying
// data may rewrite) holds every one of them, however many there are.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disk_fixture.h"

using namespace disk_test;

namespace {

constexpr int kGuards = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

class FastPathTest : public DiskTest {};

// What stands at "p" before the entry arrives.
enum class Before { kLinkToOutsideFile, kLinkToOutsideDir, kDanglingLink, kFile, kDir };

struct Case {
  const char *label;
  Before before;
  char kind;  // 'f' file "new", 'd' directory, 'l' symlink to "t2", 'p' FIFO
  int extra_flags;
  int want_status;
  const char *want_message;  // nullptr: no message
  mode_t want_type;          // file type at "p" afterwards (not following a link)
};

void make_before(Before b, const fs::path &outside) {
  switch (b) {
    case Before::kLinkToOutsideFile:
      fs::create_symlink(outside / "victim", "p");
      break;
    case Before::kLinkToOutsideDir:
      fs::create_symlink(outside, "p");
      break;
    case Before::kDanglingLink:
      fs::create_symlink(outside / "nothing-here", "p");
      break;
    case Before::kFile:
      write_file("p", "old");
      break;
    case Before::kDir:
      fs::create_directory("p");
      break;
  }
}

EntryPtr entry_of(char kind) {
  switch (kind) {
    case 'd':
      return make_entry("p", AE_IFDIR | 0755, 0);
    case 'l':
      return make_symlink("p", "t2");
    case 'p':
      return make_entry("p", AE_IFIFO | 0644, 0);
    default:
      return make_entry("p", AE_IFREG | 0644, 3);
  }
}

TEST_F(FastPathTest, ExistingObjectAtThePath) {
  const int kNoOverwrite = ARCHIVE_EXTRACT_NO_OVERWRITE;
  const Case cases[] = {
      {"file over link to a file", Before::kLinkToOutsideFile, 'f', 0, ARCHIVE_OK,
       "Removing symlink p", S_IFREG},
      {"file over link, no overwrite", Before::kLinkToOutsideFile, 'f', kNoOverwrite, ARCHIVE_OK,
       "Removing symlink p", S_IFREG},
      {"directory over link to a directory", Before::kLinkToOutsideDir, 'd', 0, ARCHIVE_OK,
       "Removing symlink p", S_IFDIR},
      {"directory over link, no overwrite", Before::kLinkToOutsideDir, 'd', kNoOverwrite,
       ARCHIVE_OK, "Removing symlink p", S_IFDIR},
      {"symlink over link", Before::kLinkToOutsideDir, 'l', 0, ARCHIVE_OK, nullptr, S_IFLNK},
      {"fifo over dangling link", Before::kDanglingLink, 'p', 0, ARCHIVE_OK, "Removing symlink p",
       S_IFIFO},
      {"file over file", Before::kFile, 'f', 0, ARCHIVE_OK, nullptr, S_IFREG},
      {"file over file, no overwrite", Before::kFile, 'f', kNoOverwrite, ARCHIVE_FAILED,
       "Already exists", S_IFREG},
      {"file over file not older", Before::kFile, 'f', ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER,
       ARCHIVE_FAILED, "File on disk is not older; skipping.", S_IFREG},
      {"directory over directory", Before::kDir, 'd', 0, ARCHIVE_OK, nullptr, S_IFDIR},
      {"directory over directory, no overwrite", Before::kDir, 'd', kNoOverwrite, ARCHIVE_FAILED,
       "Already exists", S_IFDIR},
      {"file over directory", Before::kDir, 'f', 0, ARCHIVE_OK, nullptr, S_IFREG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::path dir = target_ / ("case" + std::to_string(&c - cases));
    fs::create_directory(dir);
    fs::current_path(dir);
    make_before(c.before, outside_);
    DiskPtr disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), kGuards | c.extra_flags);
    EntryPtr e = entry_of(c.kind);
    // An mtime of 0 is older than anything made now, so only "not older"
    // applies to the file made above.
    archive_entry_set_mtime(e.get(), c.extra_flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER ? 0 : 1, 0);
    int r = archive_write_header(disk.get(), e.get());
    const char *message = archive_error_string(disk.get());
    EXPECT_EQ(std::string(c.want_message != nullptr ? c.want_message : "(Empty error message)"),
              std::string(message));
    if (r == ARCHIVE_OK && c.kind == 'f') {
      EXPECT_EQ(3, archive_write_data(disk.get(), "new", 3));
    }
    int f = archive_write_finish_entry(disk.get());
    EXPECT_EQ(c.want_status, r < f ? r : f);
    EXPECT_EQ(ARCHIVE_OK, archive_write_close(disk.get()));
    disk.reset();
    EXPECT_EQ(c.want_type, lstat_of("p").st_mode & S_IFMT);
    if (c.kind == 'f' && c.want_status == ARCHIVE_OK) {
      EXPECT_EQ("new", read_file("p"));
    }
    if (c.kind == 'l') {
      EXPECT_EQ("t2", fs::read_symlink("p").string());
    }
    fs::current_path(target_);
    expect_outside_untouched();
  }
}

// Entries of the same directory one after the other: the object step makes
// each without examining the path first, and an entry that finds a link left
// by an earlier entry of the same archive still replaces the link.
TEST_F(FastPathTest, LinkLeftByAnEarlierEntry) {
  archive_write_disk_set_options(d(), kGuards);
  EntryPtr dir = make_entry("a", AE_IFDIR | 0755, 0);
  ASSERT_EQ(ARCHIVE_OK, put(dir.get()));
  EntryPtr f1 = make_entry("a/one", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, put(f1.get(), "1"));
  EntryPtr link = make_symlink("a/two", (outside_ / "victim").string());
  ASSERT_EQ(ARCHIVE_OK, put(link.get()));
  EntryPtr f2 = make_entry("a/two", AE_IFREG | 0644, 5);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), f2.get()));
  EXPECT_EQ("Removing symlink a/two", error());
  ASSERT_EQ(5, archive_write_data(d(), "pwned", 5));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EntryPtr f3 = make_entry("a/three", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, put(f3.get(), "3"));
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(S_IFREG, lstat_of("a/two").st_mode & S_IFMT);
  EXPECT_EQ("pwned", read_file("a/two"));
  EXPECT_EQ("1", read_file("a/one"));
  EXPECT_EQ("3", read_file("a/three"));
  expect_outside_untouched();
}

// Thousands of files, then hard links with data to the first, a middle and
// the last one made: each may be rewritten. A file that was there before the
// extraction may not, however many files the extraction made.
TEST_F(FastPathTest, HardLinkDataReachesAnyFileThisExtractionMade) {
  archive_write_disk_set_options(d(), kGuards);
  write_file("before", "old");
  fs::create_directory("many");
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    EntryPtr f = make_entry("many/f" + std::to_string(i), AE_IFREG | 0644, 1);
    ASSERT_EQ(ARCHIVE_OK, put(f.get(), "x")) << i;
  }
  struct Case {
    std::string target;
    int want_status;
    const char *want_data;
  };
  const Case cases[] = {
      {"many/f0", ARCHIVE_OK, "new"},
      {"many/f1500", ARCHIVE_OK, "new"},
      {"many/f2999", ARCHIVE_OK, "new"},
      {"before", ARCHIVE_WARN, "old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    std::string link = "link-to-" + c.target.substr(c.target.rfind('/') + 1);
    EntryPtr h = make_hardlink(link, c.target, 3);
    int r = archive_write_header(d(), h.get());
    EXPECT_EQ(c.want_status, r) << error();
    if (r == ARCHIVE_OK) {
      EXPECT_EQ(3, archive_write_data(d(), "new", 3));
    }
    EXPECT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
    EXPECT_EQ(c.want_data, read_file(c.target));
  }
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ("x", read_file("many/f1"));
}

}  // namespace
