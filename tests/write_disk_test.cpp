// The disk writer: path cleaning, existing objects, object kinds, modes and
// the umask, data with holes, size restoration, owner, times, fix-ups at
// close, deep paths and the standard lookups.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "disk_fixture.h"

using namespace disk_test;

namespace {

// One row of the path table: the pathname and mode go into an entry, flags are set on the handle
// before it, and the status, the error text and the directories that must exist afterwards are
// compared. want_dirs is checked even for refused names, where it is an empty list.
struct PathCase {
  const char *name;
  mode_t mode;
  int flags;
  int want_status;
  const char *want_message;  // null: no check
  std::vector<const char *> want_dirs;
};

// Rows run in order on one handle in one directory, so a later row sees what earlier ones made.
// "a//b/./c/" must collapse to a/b/c. "foo/../bar" without the NODOTDOT flag makes both foo and
// bar. "..foo/x" passes with the flag because only a whole component equal to ".." counts, not a
// name that merely starts with two dots. The second "./" row shows that the current directory
// counts as an object that already exists.
const PathCase kPathCases[] = {
    {"a//b/./c/", AE_IFDIR | 0755, 0, ARCHIVE_OK, nullptr, {"a", "a/b", "a/b/c"}},
    {"./", AE_IFDIR | 0755, 0, ARCHIVE_OK, nullptr, {"."}},
    {"./", AE_IFDIR | 0755, ARCHIVE_EXTRACT_NO_OVERWRITE, ARCHIVE_FAILED, "Already exists", {}},
    {"../x", AE_IFREG | 0644, ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED,
     "Path contains '..'", {}},
    {"a/../../x", AE_IFREG | 0644, ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED,
     "Path contains '..'", {}},
    {"foo/../bar", AE_IFDIR | 0755, 0, ARCHIVE_OK, nullptr, {"foo", "bar"}},
    {"..foo/x", AE_IFREG | 0644, ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_OK, nullptr, {"..foo"}},
    {"", AE_IFREG | 0644, 0, ARCHIVE_FAILED, "Invalid empty pathname", {}},
};

TEST_F(DiskTest, PathCleaning) {
  for (const auto &c : kPathCases) {
    SCOPED_TRACE(c.name);
    // Options stay on the handle until they are set again, so each row has to set its own, even
    // when they are 0.
    archive_write_disk_set_options(d(), c.flags);
    EntryPtr e = make_entry(c.name, c.mode, 0);
    int r = put(e.get());
    EXPECT_EQ(c.want_status, r) << error();
    if (c.want_message != nullptr) {
      EXPECT_EQ(c.want_message, error());
    }
    for (const char *dir : c.want_dirs) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // Both refused names, "../x" and "a/../../x", resolve to x one level above the extraction
  // directory. A failing status alone would not show that nothing was created there first.
  EXPECT_FALSE(exists_nofollow(base_ / "x"));
}

TEST_F(DiskTest, RegularFileWithDataAndModeUnderUmask) {
  archive_write_disk_set_options(d(), 0);
  // The mode asks for SUID and SGID on top of 0777. With a umask of 022 the result is 06777 & 0777
  // & ~022 = 0755. The parents sub and sub/dir have no entries of their own and must be made on
  // the way.
  EntryPtr e = make_entry("sub/dir/f", AE_IFREG | 06777, 5);
  ASSERT_EQ(ARCHIVE_OK, put(e.get(), "hello"));
  EXPECT_EQ("hello", read_file("sub/dir/f"));
  // Without ARCHIVE_EXTRACT_PERM the umask applies and SUID/SGID/sticky go.
  EXPECT_EQ(0755U, lstat_of("sub/dir/f").st_mode & 07777);
  EXPECT_EQ(0755U, lstat_of("sub").st_mode & 07777);  // implicit: 0777 less umask
}

TEST_F(DiskTest, PermKeepsSpecialBitsWhenOwnerMatches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  // Both flags are needed together: the special bits are kept only if the file really ends up with
  // the entry's owner and group. The order inside the writer matters too, since on Linux changing
  // the owner of an executable file clears SUID and SGID; a mode set before the chown would come
  // back as 0755.
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER);
  EntryPtr e = make_entry("suid", AE_IFREG | 06755, 0);
  archive_entry_set_uid(e.get(), 1234);
  archive_entry_set_gid(e.get(), 5678);
  ASSERT_EQ(ARCHIVE_OK, put(e.get()));
  struct stat s = lstat_of("suid");
  EXPECT_EQ(1234U, s.st_uid);
  EXPECT_EQ(5678U, s.st_gid);
  EXPECT_EQ(06755U, s.st_mode & 07777);  // chown succeeded, so the bits stay
}

TEST_F(DiskTest, PermWithoutOwnerDropsSuidOfForeignFileSilently) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The entry belongs to uid 1234 but OWNER is not asked: the file stays
  // root's, so SUID must not survive (and no warning is given).
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr e = make_entry("suid", AE_IFREG | 04755, 0);
  archive_entry_set_uid(e.get(), 1234);
  // ARCHIVE_OK rather than ARCHIVE_WARN is part of the check: 04755 loses its 04000 bit and the
  // caller hears nothing, because ownership was not requested.
  ASSERT_EQ(ARCHIVE_OK, put(e.get()));
  EXPECT_EQ(0755U, lstat_of("suid").st_mode & 07777);
}

// A non-root extraction of a SUID file owned by another user: the owner step
// warns, then the mode step warns, and the bit is not set.
TEST_F(DiskTest, NonRootOwnerAndSuidWarnings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The child gives up root before it extracts, so the target directory must let any user create
  // files in it.
  chmod(target_.c_str(), 0777);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through a distinct exit code for each step, because a gtest assertion
  // failing here would be recorded only in the child's copy of the test state. _exit also keeps
  // the child from running the exit handlers and static destructors inherited from the parent.
  if (pid == 0) {
    // The group must change first: after setuid the process no longer has the privilege to call
    // setgid.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The child makes its own handle after the switch, so whatever the handle learns about its
    // user at creation is about the unprivileged one.
    struct archive *a = archive_write_disk_new();
    archive_write_disk_set_options(a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER);
    EntryPtr e = make_entry("nobody_suid", AE_IFREG | 04755, 0);
    archive_entry_set_uid(e.get(), 1234);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) _exit(11);
    if (archive_write_finish_entry(a) != ARCHIVE_WARN) _exit(12);
    // The owner warning and the SUID warning share one error string, and the later one is what
    // remains to be read here. The status stays ARCHIVE_WARN for the entry as a whole.
    if (std::string(archive_error_string(a)) != "Can't make file SUID") _exit(13);
    struct stat s;
    if (lstat("nobody_suid", &s) != 0 || (s.st_mode & 07777) != 0755) _exit(14);
    archive_write_finish(a);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only for a normal exit, so a child killed by a signal must stop the
  // test here. Otherwise the code names the step that failed; 12, for example, means that
  // finishing the entry did not return ARCHIVE_WARN.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(DiskTest, ObjectKinds) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr fifo = make_entry("fifo", AE_IFIFO | 0640, 0);
  ASSERT_EQ(ARCHIVE_OK, put(fifo.get()));
  EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_mode));
  EXPECT_EQ(0640U, lstat_of("fifo").st_mode & 07777);

  // The target does not exist, which must not matter: a symbolic link is stored text, and
  // read_symlink returns that text without following it.
  EntryPtr link = make_symlink("sym", "no/such/target");
  ASSERT_EQ(ARCHIVE_OK, put(link.get()));
  EXPECT_EQ("no/such/target", fs::read_symlink("sym").string());

  // Making a device node needs root on Linux, so this part is left out for other users while the
  // FIFO and symbolic link checks still run.
  if (geteuid() == 0) {
    EntryPtr dev = make_entry("null", AE_IFCHR | 0600, 0);
    archive_entry_set_rdev(dev.get(), makedev(1, 3));
    ASSERT_EQ(ARCHIVE_OK, put(dev.get())) << error();
    struct stat s = lstat_of("null");
    EXPECT_TRUE(S_ISCHR(s.st_mode));
    EXPECT_EQ(makedev(1, 3), s.st_rdev);
  }
}

// A hard link shares its inode with the target, so applying the link entry's own mode and time
// would change f as well. The entry for h asks for 0777 and 2000000 with size 0; the shared inode
// must still show 0600 and 1000000 from f.
TEST_F(DiskTest, HardLinkWithoutDataLeavesTargetMetadataAlone) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  EntryPtr f = make_entry("f", AE_IFREG | 0600, 3);
  archive_entry_set_mtime(f.get(), 1000000, 0);
  ASSERT_EQ(ARCHIVE_OK, put(f.get(), "abc"));
  EntryPtr h = make_hardlink("h", "f", 0);
  archive_entry_set_mode(h.get(), AE_IFREG | 0777);
  archive_entry_set_mtime(h.get(), 2000000, 0);
  ASSERT_EQ(ARCHIVE_OK, put(h.get()));
  struct stat s = lstat_of("h");
  EXPECT_EQ(lstat_of("f").st_ino, s.st_ino);
  EXPECT_EQ(0600U, s.st_mode & 07777);
  EXPECT_EQ(1000000, s.st_mtime);
  EXPECT_EQ("abc", read_file("f"));
}

// A hard-link entry with a size above 0 carries the file's contents. The five bytes written
// through h replace the three in the shared inode, so reading f gives "hello", and equal inode
// numbers show that h did not become a separate file.
TEST_F(DiskTest, HardLinkWithDataRewritesFileOfThisExtraction) {
  EntryPtr f = make_entry("f", AE_IFREG | 0644, 3);
  ASSERT_EQ(ARCHIVE_OK, put(f.get(), "abc"));
  EntryPtr h = make_hardlink("h", "f", 5);
  ASSERT_EQ(ARCHIVE_OK, put(h.get(), "hello"));
  EXPECT_EQ("hello", read_file("f"));
  EXPECT_EQ(lstat_of("f").st_ino, lstat_of("h").st_ino);
}

// "./f" cleans to "f", so the link and its target are the same name. With ARCHIVE_EXTRACT_UNLINK,
// removing the existing object before linking would delete the only copy of the data and leave
// nothing to link to; the writer has to notice the match and report success.
TEST_F(DiskTest, HardLinkToItselfKeepsTheFile) {
  EntryPtr f = make_entry("f", AE_IFREG | 0644, 3);
  ASSERT_EQ(ARCHIVE_OK, put(f.get(), "abc"));
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_UNLINK);
  EntryPtr h = make_hardlink("./f", "f", 0);
  EXPECT_EQ(ARCHIVE_OK, put(h.get())) << error();
  EXPECT_EQ("abc", read_file("f"));
}

// One row for a file that is already on disk. The entry's time is split into seconds and
// nanoseconds to allow a difference of a single nanosecond; replaced tells which content must be
// found afterwards, "new" or "old".
struct ExistingCase {
  const char *label;
  int flags;
  int64_t entry_mtime;
  long entry_nsec;
  int want_status;
  const char *want_message;
  bool replaced;
};

TEST_F(DiskTest, ExistingFileDecisions) {
  // The file on disk is given the time 5000 s + 7000 ns before each row. With NO_OVERWRITE_NEWER
  // an entry at 5000/7000 is equal and skipped, one at 4000/0 is older and skipped, and one at
  // 5000/7001 is newer by 1 ns and replaces the file. Comparing whole seconds alone would get the
  // last row wrong.
  const ExistingCase cases[] = {
      {"plain overwrite", 0, 100, 0, ARCHIVE_OK, nullptr, true},
      {"no overwrite", ARCHIVE_EXTRACT_NO_OVERWRITE, 100, 0, ARCHIVE_FAILED, "Already exists",
       false},
      {"newer: same time kept", ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 5000, 7000, ARCHIVE_FAILED,
       "File on disk is not older; skipping.", false},
      {"newer: entry older kept", ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 4000, 0, ARCHIVE_FAILED,
       "File on disk is not older; skipping.", false},
      {"newer: entry newer by ns replaces", ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 5000, 7001,
       ARCHIVE_OK, nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // An earlier row may have replaced f, so its content is put back each time. The time is set
    // after the write, because writing would move it to the present.
    write_file("f", "old");
    struct timespec ts[2] = {{5000, 7000}, {5000, 7000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "f", ts, 0));
    archive_write_disk_set_options(d(), c.flags);
    EntryPtr e = make_entry("f", AE_IFREG | 0644, 3);
    archive_entry_set_mtime(e.get(), c.entry_mtime, c.entry_nsec);
    int r = put(e.get(), "new");
    EXPECT_EQ(c.want_status, r) << error();
    if (c.want_message != nullptr) {
      EXPECT_EQ(c.want_message, error());
    }
    EXPECT_EQ(c.replaced ? "new" : "old", read_file("f"));
  }
}

TEST_F(DiskTest, RefusesToOverwriteTheArchive) {
  write_file("archive.tar", "archive bytes");
  struct stat s = lstat_of("archive.tar");
  // The file to protect is identified by device and inode, not by name, so the pair is read from
  // the file as it stands on disk. The refusal is ARCHIVE_FAILED, which concerns this entry only.
  archive_write_disk_set_skip_file(d(), s.st_dev, static_cast<int64_t>(s.st_ino));
  EntryPtr e = make_entry("archive.tar", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_FAILED, put(e.get(), "x"));
  EXPECT_EQ("Refusing to overwrite archive", error());
  EXPECT_EQ("archive bytes", read_file("archive.tar"));
  // The handle goes on with the next entry.
  EntryPtr next = make_entry("next", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_OK, put(next.get(), "y"));
}

TEST_F(DiskTest, FileOverDirectory) {
  // The directory "full" has a child, so it cannot be removed to make room for a file and the
  // entry fails. "empty" below has none and is replaced by a regular file of the same name.
  fs::create_directories("full/inner");
  EntryPtr e = make_entry("full", AE_IFREG | 0644, 0);
  EXPECT_EQ(ARCHIVE_FAILED, put(e.get()));
  EXPECT_EQ("Can't remove already-existing dir", error());
  fs::create_directory("empty");
  EntryPtr e2 = make_entry("empty", AE_IFREG | 0644, 2);
  EXPECT_EQ(ARCHIVE_OK, put(e2.get(), "ok"));
  EXPECT_EQ("ok", read_file("empty"));
}

TEST_F(DiskTest, NoAutodirAndMissingLinkTarget) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_NO_AUTODIR);
  EntryPtr e = make_entry("missing/f", AE_IFREG | 0644, 0);
  EXPECT_EQ(ARCHIVE_FAILED, put(e.get()));
  EXPECT_EQ("Can't create 'missing/f'", error());
  // The message names the entry, and the system's reason stays available as the errno: ENOENT, as
  // the parent directory was not made.
  EXPECT_EQ(ENOENT, archive_errno(d()));

  // NO_AUTODIR has to be cleared, or it would carry over to the entries below. The hard link then
  // fails because its target is missing, and the message names the link, not the target.
  archive_write_disk_set_options(d(), 0);
  EntryPtr h = make_hardlink("h", "nothing-here", 0);
  EXPECT_EQ(ARCHIVE_FAILED, put(h.get()));
  EXPECT_EQ("Can't create 'h'", error());
  EntryPtr ok = make_entry("f", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_OK, put(ok.get(), "z"));
}

TEST_F(DiskTest, ConflictingParentFailsAndHandleGoesOn) {
  write_file("notadir", "x");
  // The parent name is taken by a regular file, and NO_OVERWRITE forbids replacing it with a
  // directory. The entry must fail with ENOTDIR, and the file in the way must keep its content.
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_NO_OVERWRITE);
  EntryPtr e = make_entry("notadir/f", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_FAILED, put(e.get()));
  EXPECT_EQ("Can't create 'notadir/f'", error());
  EXPECT_EQ(ENOTDIR, archive_errno(d()));
  EXPECT_EQ("x", read_file("notadir"));
  archive_write_disk_set_options(d(), 0);
  EntryPtr next = make_entry("next", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_OK, put(next.get(), "y"));
}

// Root ignores permissions, so the unwritable directory is tried by an
// unprivileged child process.
TEST_F(DiskTest, UnwritableDirectoryFailsAndHandleGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fs::create_directory("ro");
  // Root owns this directory, so the child is covered by the bits for others, r-x: it may look
  // names up but not create them, which gives EACCES. Without the switch of user the mode would
  // have no effect.
  chmod("ro", 0555);
  chmod(target_.c_str(), 0777);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    struct archive *a = archive_write_disk_new();
    EntryPtr e = make_entry("ro/f", AE_IFREG | 0644, 1);
    if (archive_write_header(a, e.get()) != ARCHIVE_FAILED) _exit(11);
    if (std::string(archive_error_string(a)) != "Can't create 'ro/f'") _exit(12);
    if (archive_errno(a) != EACCES) _exit(13);
    EntryPtr next = make_entry("writable", AE_IFREG | 0644, 1);
    // The failed header must not leave the handle stuck: the same handle takes a second entry,
    // whose parent is writable.
    if (archive_write_header(a, next.get()) != ARCHIVE_OK) _exit(14);
    if (archive_write_data(a, "w", 1) != 1) _exit(15);
    // The last entry has not been finished explicitly, so finishing the handle has to complete it.
    // The parent reads the file only after waitpid, when that is done.
    if (archive_write_finish(a) != ARCHIVE_OK) _exit(16);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("w", read_file("writable"));
  EXPECT_FALSE(exists_nofollow("ro/f"));
}

TEST_F(DiskTest, DataClippedToEntrySize) {
  std::string hundred(100, 'x');
  EntryPtr e = make_entry("f", AE_IFREG | 0644, 60);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), e.get()));
  // archive_write_data returns a count, so clipping shows as a short result: 60 of the 100 bytes,
  // then 0 once the entry is full.
  EXPECT_EQ(60, archive_write_data(d(), hundred.data(), hundred.size()));
  EXPECT_EQ(0, archive_write_data(d(), hundred.data(), hundred.size()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_EQ(60U, fs::file_size("f"));

  EntryPtr g = make_entry("g", AE_IFREG | 0644, 60);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), g.get()));
  // archive_write_data_block returns a status, not a count, so a clipped block is reported as
  // ARCHIVE_WARN. The first 60 bytes are still written, as the content check at the end shows.
  EXPECT_EQ(ARCHIVE_WARN, archive_write_data_block(d(), hundred.data(), hundred.size(), 0));
  EXPECT_EQ("Write request too large", error());
  // A block wholly past the end writes nothing.
  EXPECT_EQ(ARCHIVE_WARN, archive_write_data_block(d(), "tail", 4, 60));
  // Offset 60 is the first position past a 60-byte entry, and 1000 is far beyond it. Neither call
  // may extend the file, which must still be 60 bytes when finished.
  EXPECT_EQ(ARCHIVE_WARN, archive_write_data_block(d(), "tail", 4, 1000));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_EQ(60U, fs::file_size("g"));
  EXPECT_EQ(hundred.substr(0, 60), read_file("g"));
}

TEST_F(DiskTest, DataForEmptyObjects) {
  // Neither a directory nor a file of size 0 has room for data, so a write gives a warning and the
  // entry can still be finished. The directory is left open here, and the next header has to
  // finish it.
  EntryPtr dir = make_entry("dir", AE_IFDIR | 0755, 0);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), dir.get()));
  EXPECT_EQ(ARCHIVE_WARN, archive_write_data(d(), "x", 1));
  EXPECT_EQ("Attempt to write to an empty file", error());
  EntryPtr empty = make_entry("empty", AE_IFREG | 0644, 0);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), empty.get()));
  EXPECT_EQ(ARCHIVE_WARN, archive_write_data(d(), "x", 1));
  EXPECT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_EQ(0U, fs::file_size("empty"));
}

TEST_F(DiskTest, PositionCounters) {
  std::string buf(100, 'a');
  EntryPtr a = make_entry("a", AE_IFREG | 0644, 100);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), a.get()));
  ASSERT_EQ(100, archive_write_data(d(), buf.data(), 100));
  EntryPtr b = make_entry("b", AE_IFREG | 0644, 50);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), b.get()));  // finishes "a"
  ASSERT_EQ(50, archive_write_data(d(), buf.data(), 50));
  // The count runs on across entries: 100 bytes for a plus 50 for b.
  EXPECT_EQ(150, archive_position_uncompressed(d()));
  EXPECT_EQ(150, archive_position_compressed(d()));
  EntryPtr c = make_entry("c", AE_IFREG | 0644, 8192);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), c.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_data_block(d(), buf.data(), 10, 4096));
  // After a block write the position follows the offset within the entry: 4096 + 10 = 4106. It is
  // neither the sum of bytes handed over, 160, nor 150 + 4106. Both counters report the same
  // value.
  EXPECT_EQ(4106, archive_position_uncompressed(d()));
  EXPECT_EQ(4106, archive_position_compressed(d()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_EQ(8192U, fs::file_size("c"));  // short data: the size is restored
}

// Holes are detected by comparing the space allocated with the size. The data is 5 bytes at 1 MiB
// inside 4 MiB of zeros, passed in a single call, so the writer itself has to find the runs of
// zeros. As the file ends in zeros, its length must be set separately, or it would stop at 1048581
// bytes.
TEST_F(DiskTest, SparseDataLeavesHolesAndFullSize) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_SPARSE);
  const size_t size = 4 * 1024 * 1024;
  std::string data(size, '\0');
  data.replace(1024 * 1024, 5, "hello");  // one short run of data in 4 MiB of zeros
  EntryPtr e = make_entry("sparse", AE_IFREG | 0644, static_cast<int64_t>(size));
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), e.get()));
  ASSERT_EQ(static_cast<ssize_t>(size), archive_write_data(d(), data.data(), data.size()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  EXPECT_EQ(size, fs::file_size("sparse"));  // trailing zeros still counted
  EXPECT_EQ(data, read_file("sparse"));
  struct stat s = lstat_of("sparse");
  // st_blocks counts units of 512 bytes whatever the filesystem's block size. The bound of a
  // quarter, 1 MiB, leaves ample room for the blocks around "hello" and for metadata, yet fails if
  // the zeros were stored.
  EXPECT_LT(s.st_blocks * 512, static_cast<blkcnt_t>(size / 4)) << "zeros were written";

  // Without the option the zeros are written out.
  archive_write_disk_set_options(d(), 0);
  EntryPtr dense = make_entry("dense", AE_IFREG | 0644, static_cast<int64_t>(size));
  ASSERT_EQ(ARCHIVE_OK, put(dense.get(), data));
  EXPECT_GE(lstat_of("dense").st_blocks * 512, static_cast<blkcnt_t>(size));
}

// Here the caller leaves the gaps by giving offsets. The 1048572 bytes between "head" and "mid"
// and everything after "mid" must read as zeros, with the size brought up to 3 MiB although the
// last data ends at 1 MiB + 3.
TEST_F(DiskTest, SparseBlocksAtOffsets) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_SPARSE);
  EntryPtr e = make_entry("blocks", AE_IFREG | 0644, 3 * 1024 * 1024);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), e.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_data_block(d(), "head", 4, 0));
  ASSERT_EQ(ARCHIVE_OK, archive_write_data_block(d(), "mid", 3, 1024 * 1024));
  ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
  std::string content = read_file("blocks");
  ASSERT_EQ(3U * 1024 * 1024, content.size());
  EXPECT_EQ("head", content.substr(0, 4));
  EXPECT_EQ("mid", content.substr(1024 * 1024, 3));
  EXPECT_EQ(std::string(1024 * 1024 - 4, '\0'), content.substr(4, 1024 * 1024 - 4));
}

TEST_F(DiskTest, TimesWithNanoseconds) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_TIME);
  // The handle may have noted its start time a little before this reading, so the comparisons
  // below allow two seconds.
  time_t before = time(nullptr);
  EntryPtr both = make_entry("both", AE_IFREG | 0644, 0);
  archive_entry_set_mtime(both.get(), 123456789, 987654321);
  archive_entry_set_atime(both.get(), 23456789, 5);
  ASSERT_EQ(ARCHIVE_OK, put(both.get()));
  struct stat s = lstat_of("both");
  EXPECT_EQ(123456789, s.st_mtim.tv_sec);
  EXPECT_EQ(987654321, s.st_mtim.tv_nsec);
  EXPECT_EQ(23456789, s.st_atim.tv_sec);

  EntryPtr only_m = make_entry("only_m", AE_IFREG | 0644, 0);
  archive_entry_set_mtime(only_m.get(), 1000, 0);
  ASSERT_EQ(ARCHIVE_OK, put(only_m.get()));
  s = lstat_of("only_m");
  EXPECT_EQ(1000, s.st_mtime);
  EXPECT_GE(s.st_atime + 2, before);  // the handle's start time
  // The substituted access time has whole seconds only. A zero nanosecond part tells it from a
  // time the filesystem set when the file was made.
  EXPECT_EQ(0, s.st_atim.tv_nsec);

  // With no times in the entry, ARCHIVE_EXTRACT_TIME must leave the file with a current time and
  // not set it to zero.
  EntryPtr none = make_entry("none", AE_IFREG | 0644, 0);
  ASSERT_EQ(ARCHIVE_OK, put(none.get()));
  EXPECT_GE(lstat_of("none").st_mtime + 2, before);
}

TEST_F(DiskTest, DirectoryModesAndTimesAtClose) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  EntryPtr dir = make_entry("ro", AE_IFDIR | 0555, 0);
  archive_entry_set_mtime(dir.get(), 777777, 0);
  ASSERT_EQ(ARCHIVE_OK, put(dir.get()));
  EXPECT_EQ(0755U, lstat_of("ro").st_mode & 07777);  // (0555 | 0700) & 0775 until close
  // Making this file needs write permission on ro and changes its modification time. That is why
  // both the entry's mode 0555 and its time 777777 are put off until close.
  EntryPtr inside = make_entry("ro/f", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, put(inside.get(), "x"));
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  struct stat s = lstat_of("ro");
  EXPECT_EQ(0555U, s.st_mode & 07777);
  EXPECT_EQ(777777, s.st_mtime);  // not disturbed by the file made inside
}

TEST_F(DiskTest, ExistingDirectoryModeOnlyWithPerm) {
  fs::create_directory("d");
  ::chmod("d", 0700);
  // ARCHIVE_EXTRACT_TIME without PERM: the directory that was already there receives the entry's
  // time at close, but its mode stays 0700 although the entry says 0751.
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_TIME);
  EntryPtr e = make_entry("d", AE_IFDIR | 0751, 0);
  archive_entry_set_mtime(e.get(), 4242, 0);
  ASSERT_EQ(ARCHIVE_OK, put(e.get()));
  write_file("d/new", "x");  // contents written later do not undo the times
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(4242, lstat_of("d").st_mtime);  // times at close, like a made directory
  EXPECT_EQ(0700U, lstat_of("d").st_mode & 07777);

  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  // The same entry again, now with PERM. The new mode is only recorded at this point, so 0700 is
  // still seen until close applies 0751.
  ASSERT_EQ(ARCHIVE_OK, put(e.get()));
  EXPECT_EQ(0700U, lstat_of("d").st_mode & 07777);
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(0751U, lstat_of("d").st_mode & 07777);
}

// Without the symlink guard an existing link to a directory may stand in the
// path; the directory made beneath it still gets its deferred mode.
// An archive's "./" entry (the first entry of an archive made from ".", the
// root of an ISO9660 image) gives the extraction directory its mode and its
// modification time, even though entries below it change it afterwards.
TEST_F(DiskTest, DotEntryGivesTheExtractionDirectoryModeAndTime) {
  for (const char *dot : {"./", ".", "./."}) {
    SCOPED_TRACE(dot);
    // Each spelling gets a new directory to extract into, starting at 0700 so that 0751 can only
    // come from the entry. The handle is made after the chdir, with this directory as the current
    // one.
    fs::create_directory(target_ / "x");
    ASSERT_EQ(0, ::chdir("x"));
    ::chmod(".", 0700);
    DiskPtr w(archive_write_disk_new());
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    EntryPtr root = make_entry(dot, AE_IFDIR | 0751, 0);
    archive_entry_set_mtime(root.get(), 86400 * 365, 5);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(w.get(), root.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(w.get()));
    // Creating f changes the directory's modification time after the root entry was handled. It is
    // left unfinished, so close must first complete it and then apply the recorded time and mode.
    EntryPtr f = make_entry("./f", AE_IFREG | 0644, 0);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(w.get(), f.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_close(w.get()));
    struct stat s = lstat_of(".");
    EXPECT_EQ(86400 * 365, s.st_mtim.tv_sec);
    EXPECT_EQ(5, s.st_mtim.tv_nsec);
    EXPECT_EQ(0751U, s.st_mode & 07777);
    // Step out before removing x: the next round enters it by a relative name, which works only
    // from the target directory.
    ASSERT_EQ(0, ::chdir(target_.c_str()));
    fs::remove_all(target_ / "x");
  }
}

TEST_F(DiskTest, FixupThroughLinkedParentWithoutGuard) {
  fs::create_directory("real");
  fs::create_symlink("real", "link");
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr e = make_entry("link/sub", AE_IFDIR | 0500, 0);
  ASSERT_EQ(ARCHIVE_OK, put(e.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  // The link must still be a link, not a real directory put in its place; the deferred mode 0500
  // is looked for on real/sub, the object it leads to.
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(0500U, lstat_of("real/sub").st_mode & 07777);
}

// Two deferred modes are recorded for d, 0700 and then 0751. The later entry has to win, so they
// must be applied in the order given; the reverse would leave 0700. The deeper directory shows
// that its own mode is still applied when d has two.
TEST_F(DiskTest, FixupsForSamePathAppliedOldestFirst) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr first = make_entry("d", AE_IFDIR | 0700, 0);
  ASSERT_EQ(ARCHIVE_OK, put(first.get()));
  EntryPtr second = make_entry("d", AE_IFDIR | 0751, 0);
  ASSERT_EQ(ARCHIVE_OK, put(second.get()));
  EntryPtr deep = make_entry("d/e/f", AE_IFDIR | 0500, 0);
  ASSERT_EQ(ARCHIVE_OK, put(deep.get()));
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(0751U, lstat_of("d").st_mode & 07777);
  EXPECT_EQ(0500U, lstat_of("d/e/f").st_mode & 07777);
}

TEST_F(DiskTest, ImplicitDirectoriesFollowUmask) {
  struct Case {
    mode_t umask_value;
    mode_t want;
  };
  // The wanted mode is 0777 with the umask bits removed: 022 gives 0755, 077 gives 0700, 0 leaves
  // 0777 and 027 gives 0750. The trace prints the umask in decimal, so 022 appears as 18.
  const Case cases[] = {{022, 0755}, {077, 0700}, {0, 0777}, {027, 0750}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.umask_value);
    ::umask(c.umask_value);
    // A new top-level name for each case, since a directory left by an earlier case would keep the
    // mode made under that umask.
    std::string top = "u" + std::to_string(n++);
    archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);  // not for implicit dirs
    EntryPtr e = make_entry(top + "/mid/f", AE_IFREG | 0644, 0);
    ASSERT_EQ(ARCHIVE_OK, put(e.get()));
    ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
    EXPECT_EQ(c.want, lstat_of(top).st_mode & 07777);
    EXPECT_EQ(c.want, lstat_of(top + "/mid").st_mode & 07777);
    // umask returns the previous value, so setting the same value again reads it without changing
    // it. This catches a writer that alters the umask while it works and does not put it back.
    EXPECT_EQ(c.umask_value, ::umask(c.umask_value)) << "umask not restored";
  }
}

TEST_F(DiskTest, DeepPaths) {
  // The two lengths lie on either side of the Linux path limit of 4096 bytes. The finished paths
  // have 3013 and 5013 characters, so the second cannot be given to a system call whole.
  for (size_t length : {3000U, 5000U}) {
    SCOPED_TRACE(length);
    std::string path = "deep" + std::to_string(length);
    while (path.size() < length) path += "/abcdefghi";
    path += "/file";
    archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    EntryPtr e = make_entry(path, AE_IFREG | 0600, 4);
    archive_entry_set_mtime(e.get(), 99999, 0);
    ASSERT_EQ(ARCHIVE_OK, put(e.get(), "deep")) << error();
    // The process must be back in its starting directory, whatever the writer did to get down the
    // path.
    EXPECT_EQ(target_, fs::current_path());
    // Reach the file from the starting directory in steps, as no single
    // system call can for the longer path.
    int dirfd = open(".", O_RDONLY | O_DIRECTORY);
    std::string rest = path;
    while (rest.size() > 1000) {
      // Cut at the last slash at or before index 1000, so each step stays well under the limit.
      // For "deep3000" slashes stand at 8, 18 and so on, and the first cut is at 998. The slash
      // itself is dropped, which keeps the rest relative to the directory just opened.
      size_t cut = rest.rfind('/', 1000);
      int next = openat(dirfd, rest.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(next, 0);
      // The old descriptor may be closed only now, because openat resolved the next step relative
      // to it.
      close(dirfd);
      dirfd = next;
      rest = rest.substr(cut + 1);
    }
    struct stat s;
    ASSERT_EQ(0, fstatat(dirfd, rest.c_str(), &s, AT_SYMLINK_NOFOLLOW));
    close(dirfd);
    EXPECT_EQ(4, s.st_size);
    EXPECT_EQ(0600U, s.st_mode & 07777);
    EXPECT_EQ(99999, s.st_mtime);
  }
}

// The mode of a directory is applied at close, long after the entry was handled, so the writer has
// to find its way down the long path a second time. At 2507 characters the path is still short
// enough for a single lstat.
TEST_F(DiskTest, DeepPathDirectoryFixupReachesIt) {
  std::string path = "deepdir";
  while (path.size() < 2500) path += "/abcdefghi";
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr e = make_entry(path, AE_IFDIR | 0511, 0);
  ASSERT_EQ(ARCHIVE_OK, put(e.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(0511U, lstat_of(path).st_mode & 07777);
}

TEST_F(DiskTest, OwnerRestoredThroughStandardLookup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  // Copy the id at once: getpwnam may return a static buffer that later lookups overwrite, and the
  // writer performs such lookups itself.
  uid_t nobody = pw->pw_uid;
  ASSERT_EQ(ARCHIVE_OK, archive_write_disk_set_standard_lookup(d()));
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_OWNER);
  struct Case {
    const char *path;
    const char *uname;
    uid_t uid;
    uid_t want;
  };
  // The order of the rows matters, as they share one handle and so whatever the lookup remembers.
  // An unknown name seen with uid 4321 comes again with 999, and must not give back the first
  // row's id.
  const Case cases[] = {
      {"by_name", "nobody", 4321, nobody},                   // the name wins
      {"unknown_name", "no-such-user-corvex", 4321, 4321},   // falls back to the id
      {"unknown_again", "no-such-user-corvex", 999, 999},    // its own id, not the first's
      {"unknown_third", "no-such-user-corvex", 4321, 4321},
      {"by_name_again", "nobody", 1, nobody},               // cached name
      {"no_name", nullptr, 2222, 2222},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EntryPtr e = make_entry(c.path, AE_IFREG | 0644, 0);
    archive_entry_set_uid(e.get(), c.uid);
    archive_entry_set_gid(e.get(), 77);
    if (c.uname != nullptr) archive_entry_copy_uname(e.get(), c.uname);
    ASSERT_EQ(ARCHIVE_OK, put(e.get())) << error();
    EXPECT_EQ(c.want, lstat_of(c.path).st_uid);
    EXPECT_EQ(77U, lstat_of(c.path).st_gid);
  }
  // Groups: the same rule, an unknown name keeps each entry's own gid.
  const std::pair<const char *, gid_t> groups[] = {
      {"g_first", 3001}, {"g_second", 3002}, {"g_third", 3001}};
  for (const auto &[path, gid] : groups) {
    SCOPED_TRACE(path);
    EntryPtr e = make_entry(path, AE_IFREG | 0644, 0);
    archive_entry_set_gid(e.get(), gid);
    archive_entry_copy_gname(e.get(), "no-such-group-corvex");
    ASSERT_EQ(ARCHIVE_OK, put(e.get())) << error();
    EXPECT_EQ(gid, lstat_of(path).st_gid);
  }
  // Symbolic links get their own owner, not their target's.
  write_file("plain", "x");
  EntryPtr l = make_symlink("link", "plain");
  archive_entry_set_uid(l.get(), 5555);
  ASSERT_EQ(ARCHIVE_OK, put(l.get()));
  EXPECT_EQ(5555U, lstat_of("link").st_uid);
  EXPECT_EQ(0U, lstat_of("plain").st_uid);
}

TEST_F(DiskTest, CloseLeavesHandleUsable) {
  EntryPtr a = make_entry("a", AE_IFREG | 0644, 1);
  ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), a.get()));
  ASSERT_EQ(1, archive_write_data(d(), "1", 1));
  // No finish call comes before this one, so close has to complete the entry that is still open.
  // The entry after it shows that closing does not end the handle's use.
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));  // finishes the open entry
  EXPECT_EQ("1", read_file("a"));
  EntryPtr b = make_entry("b", AE_IFREG | 0644, 1);
  EXPECT_EQ(ARCHIVE_OK, put(b.get(), "2"));
}

// archive_write_header may change the entry it is given. A name refused by the path check leaves
// the size at 10; a failure while making the object, here for want of the parent directory, sets
// it to 0. Callers that read the size after a failure see this difference.
TEST_F(DiskTest, FailedHeaderKeepsSizeOnlyBeforeObjectStep) {
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  EntryPtr dotdot = make_entry("../x", AE_IFREG | 0644, 10);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), dotdot.get()));
  EXPECT_EQ(10, archive_entry_size(dotdot.get()));
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_NO_AUTODIR);
  EntryPtr noparent = make_entry("none/x", AE_IFREG | 0644, 10);
  EXPECT_EQ(ARCHIVE_FAILED, archive_write_header(d(), noparent.get()));
  EXPECT_EQ(0, archive_entry_size(noparent.get()));
}

}  // namespace

namespace {

// Data blocks given out of order or with gaps: the gathered pieces must
// still land at their own offsets.
TEST_F(DiskTest, GatheredPiecesLandAtTheirOffsets) {
  struct Piece {
    int64_t offset;
    std::string bytes;
  };
  struct Case {
    const char *name;
    int64_t size;
    std::vector<Piece> pieces;
  };
  const std::string big(3 << 20, 'B');  // larger than a chunk: written directly
  // "gap" leaves bytes 4 to 9 and 14 to 19 unwritten, and they must read as zeros. "rewrite"
  // overlaps data already given, so the later piece must win: "abXYefgh". "around_a_big_piece"
  // puts small pieces on both sides of a large one, so the order between gathered and direct
  // writes is covered.
  const Case cases[] = {
      {"in_order", 12, {{0, "abcd"}, {4, "efgh"}, {8, "ijkl"}}},
      {"gap", 20, {{0, "abcd"}, {10, "klmn"}}},
      {"backwards", 12, {{8, "ijkl"}, {0, "abcd"}, {4, "efgh"}}},
      {"rewrite", 8, {{0, "abcdefgh"}, {2, "XY"}}},
      {"around_a_big_piece", static_cast<int64_t>(big.size()) + 8,
       {{0, "head"}, {4, big}, {static_cast<int64_t>(big.size()) + 4, "tail"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The expected content starts as zeros and takes the pieces in the same order as the writer,
    // so gaps and overlaps follow the same rule on both sides.
    std::string want(static_cast<size_t>(c.size), '\0');
    for (const auto &p : c.pieces) want.replace(static_cast<size_t>(p.offset), p.bytes.size(), p.bytes);
    EntryPtr e = make_entry(c.name, AE_IFREG | 0644, c.size);
    ASSERT_EQ(ARCHIVE_OK, archive_write_header(d(), e.get()));
    for (const auto &p : c.pieces)
      ASSERT_EQ(ARCHIVE_OK, archive_write_data_block(d(), p.bytes.data(), p.bytes.size(), p.offset));
    ASSERT_EQ(ARCHIVE_OK, archive_write_finish_entry(d()));
    EXPECT_EQ(want, read_file(c.name));
  }
}

}  // namespace
