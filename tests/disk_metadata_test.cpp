// Linux file metadata through the disk reader and the disk writer: extended
// attributes (binary values, every namespace), POSIX ACLs with masks and
// defaults, inode flags restored last (a directory's at close), capabilities
// kept across the owner step, holes found on reading. Needs root for the
// trusted namespace, capabilities and flags; skips without it or where the
// file system lacks a feature.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <acl/libacl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "disk_fixture.h"

using namespace std::literals;
using namespace disk_test;

namespace {

std::string xattr_of(const fs::path &p, const char *name) {
  char buffer[256];
  ssize_t n = lgetxattr(p.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? "<" + std::string(std::strerror(errno)) + ">" : std::string(buffer, n);
}

// The ACL of one type in libacl's short text ("u::rw-,u:nobody:r--,...").
std::string acl_text(const fs::path &p, acl_type_t type) {
  acl_t acl = acl_get_file(p.c_str(), type);
  if (acl == nullptr) return "<none>";
  char *text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string out = text != nullptr ? std::string(text) : "<error>";
  acl_free(text);
  acl_free(acl);
  return out;
}

unsigned long inode_flags(const fs::path &p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return static_cast<unsigned>(flags);
}

void clear_inode_flags(const fs::path &p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

class DiskMetadata : public DiskTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DiskTest::SetUp();
    archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER |
                                            ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_ACL |
                                            ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_TIME);
  }
  void TearDown() override {
    if (!base_.empty()) {
      for (auto it = fs::recursive_directory_iterator(base_); it != fs::end(it); ++it)
        clear_inode_flags(it->path());
      clear_inode_flags(base_);
    }
    DiskTest::TearDown();
  }
};

TEST_F(DiskMetadata, ExtendedAttributesOfEveryNamespace) {
  const std::string capability = "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                 "\x00\x00\x00\x00"s;
  EntryPtr e = make_entry("f", AE_IFREG | 0755, 3);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_xattr_add_entry(e.get(), "user.bin", "\0\n\xff", 3);
  archive_entry_xattr_add_entry(e.get(), "trusted.t", "tv", 2);
  // Owner and mode are set first: chown would clear a capability.
  archive_entry_xattr_add_entry(e.get(), "security.capability", capability.data(),
                                capability.size());
  ASSERT_EQ(ARCHIVE_OK, put(e.get(), "abc")) << error();
  EXPECT_EQ(xattr_of("f", "user.bin"), "\0\n\xff"s);
  EXPECT_EQ(xattr_of("f", "trusted.t"), "tv");
  EXPECT_EQ(xattr_of("f", "security.capability"), capability);
  EXPECT_EQ(read_file("f"), "abc");

  // Without the option nothing is set.
  archive_write_disk_set_options(d(), ARCHIVE_EXTRACT_PERM);
  EntryPtr plain = make_entry("g", AE_IFREG | 0644, 0);
  archive_entry_xattr_add_entry(plain.get(), "user.k", "v", 1);
  ASSERT_EQ(ARCHIVE_OK, put(plain.get()));
  EXPECT_EQ(xattr_of("g", "user.k"), "<" + std::string(std::strerror(ENODATA)) + ">");
}

// A named entry makes the mode's group bits the mask: the mask survives
// both the file's chmod and, for a directory, the chmod at close.
TEST_F(DiskMetadata, AclsWithMasksAndDefaults) {
  EntryPtr f = make_entry("f", AE_IFREG | 0640, 0);
  archive_entry_acl_add_entry(f.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER,
                              65534, nullptr);
  archive_entry_acl_add_entry(f.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7, ARCHIVE_ENTRY_ACL_MASK,
                              -1, nullptr);
  EntryPtr dir = make_entry("d", AE_IFDIR | 0750, 0);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 5, ARCHIVE_ENTRY_ACL_GROUP,
                              65534, nullptr);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7, ARCHIVE_ENTRY_ACL_MASK,
                              -1, nullptr);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 7,
                              ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5,
                              ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 0,
                              ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr);
  archive_entry_acl_add_entry(dir.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 4,
                              ARCHIVE_ENTRY_ACL_USER, 65534, nullptr);
  ASSERT_EQ(ARCHIVE_OK, put(f.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, put(dir.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  EXPECT_EQ(acl_text("f", ACL_TYPE_ACCESS), "u::rw-,u:65534:rw-,g::r--,m::rwx,o::---");
  EXPECT_EQ(lstat_of("f").st_mode & 07777, 0670u);
  EXPECT_EQ(acl_text("d", ACL_TYPE_ACCESS), "u::rwx,g::r-x,g:65534:r-x,m::rwx,o::---");
  // No mask among the default entries: the one the system computes.
  EXPECT_EQ(acl_text("d", ACL_TYPE_DEFAULT), "u::rwx,u:65534:r--,g::r-x,m::r-x,o::---");
  EXPECT_EQ(lstat_of("d").st_mode & 07777, 0770u);
}

// Flags come last: an immutable file still gets its times, an append-only
// directory still gets its contents, mode and times.
TEST_F(DiskMetadata, InodeFlagsAfterEverythingElse) {
  EntryPtr dir = make_entry("d", AE_IFDIR | 0700, 0);
  archive_entry_set_mtime(dir.get(), 1000000000, 0);
  archive_entry_copy_fflags_text(dir.get(), "append");
  EntryPtr f = make_entry("d/f", AE_IFREG | 0600, 2);
  archive_entry_set_mtime(f.get(), 1000000000, 0);
  archive_entry_copy_fflags_text(f.get(), "immutable,nodump");
  ASSERT_EQ(ARCHIVE_OK, put(dir.get())) << error();
  ASSERT_EQ(ARCHIVE_OK, put(f.get(), "hi")) << error();
  ASSERT_EQ(ARCHIVE_OK, archive_write_close(d()));
  const unsigned long file_flags = inode_flags("d/f");
  if (file_flags == static_cast<unsigned long>(-1)) GTEST_SKIP() << "no inode flags here";
  EXPECT_EQ(file_flags & (FS_IMMUTABLE_FL | FS_NODUMP_FL), unsigned(FS_IMMUTABLE_FL | FS_NODUMP_FL));
  EXPECT_EQ(inode_flags("d") & FS_APPEND_FL, unsigned(FS_APPEND_FL));
  EXPECT_EQ(read_file("d/f"), "hi");
  EXPECT_EQ(lstat_of("d/f").st_mtime, 1000000000);
  EXPECT_EQ(lstat_of("d").st_mtime, 1000000000);
  EXPECT_EQ(lstat_of("d").st_mode & 07777, 0700u);
}

// The disk reader: what each setter switches, on a file with attributes,
// an ACL, a flag and holes.
TEST_F(DiskMetadata, ReaderSettersChooseWhatIsRead) {
  write_file("f", "");
  {
    int fd = ::open("f", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "x", 1, 1 << 20));
    ASSERT_EQ(1, pwrite(fd, "y", 1, 8 << 20));
    ASSERT_EQ(0, ftruncate(fd, 16 << 20));
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_NODUMP_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  ASSERT_EQ(0, lsetxattr("f", "user.k", "v", 1, 0));
  ASSERT_EQ(0, lsetxattr("f", "security.selinux", "ctx", 3, 0)) << std::strerror(errno);
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(0, acl_set_file("f", ACL_TYPE_ACCESS, acl));
  acl_free(acl);
  write_file("plain", "p");
  ::chmod("plain", 0644);

  struct ReaderCase {
    const char *label;
    int (*setter)(struct archive *, int);
    int enable;
    int xattrs;      // attributes the entry gets
    int acl_count;   // access ACL entries (3 mode entries + named ones)
    bool fflags;
    int sparse_runs;
  };
  // Defaults: attributes but security.selinux, ACLs, flags; no holes.
  const ReaderCase kCases[] = {
      {"defaults", nullptr, 0, 1, 5, true, 0},
      {"no xattrs", archive_read_disk_set_xattrs, 0, 0, 5, true, 0},
      {"selinux", archive_read_disk_set_selinux, 1, 2, 5, true, 0},
      {"no acls", archive_read_disk_set_acls, 0, 1, 0, true, 0},
      {"no fflags", archive_read_disk_set_fflags, 0, 1, 5, false, 0},
      {"sparse", archive_read_disk_set_sparse, 1, 1, 5, true, 3},
  };
  for (const ReaderCase &c : kCases) {
    SCOPED_TRACE(c.label);
    struct archive *r = archive_read_disk_new();
    if (c.setter != nullptr) {
      ASSERT_EQ(ARCHIVE_OK, c.setter(r, c.enable));
    }
    EntryPtr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "f");
    ASSERT_EQ(ARCHIVE_OK, archive_read_disk_entry_from_file(r, e.get(), -1, nullptr))
        << archive_error_string(r);
    EXPECT_EQ(archive_entry_xattr_count(e.get()), c.xattrs);
    EXPECT_EQ(archive_entry_acl_count(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), c.acl_count);
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(e.get(), &set, &clear);
    if (inode_flags("f") & FS_NODUMP_FL) {
      EXPECT_EQ(set == FS_NODUMP_FL, c.fflags);
    }
    EXPECT_EQ(archive_entry_sparse_count(e.get()), c.sparse_runs);
    if (c.sparse_runs > 0) {
      int64_t offset, length;
      archive_entry_sparse_reset(e.get());
      std::vector<int64_t> starts;
      while (archive_entry_sparse_next(e.get(), &offset, &length) == ARCHIVE_OK)
        starts.push_back(offset);
      EXPECT_EQ(starts.back(), 16 << 20);  // the empty run marking the final hole
      EXPECT_LE(starts[0], 1 << 20);
    }
    // A file with only mode bits and no attributes gets none of them.
    EntryPtr p(archive_entry_new());
    archive_entry_copy_pathname(p.get(), "plain");
    ASSERT_EQ(ARCHIVE_OK, archive_read_disk_entry_from_file(r, p.get(), -1, nullptr));
    EXPECT_EQ(archive_entry_xattr_count(p.get()), 0);
    EXPECT_EQ(archive_entry_acl_count(p.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(archive_entry_sparse_count(p.get()), 0);
    archive_read_finish(r);
  }
}

// With a descriptor, everything is read through it (the path need not be
// valid), and its offset is where the caller left it: the caller goes on
// reading the data from there.
TEST_F(DiskMetadata, ReaderUsesTheCallersDescriptor) {
  write_file("f", "");
  int fd = ::open("f", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, pwrite(fd, "x", 1, 1 << 20));
  ASSERT_EQ(0, ftruncate(fd, 4 << 20));
  ASSERT_EQ(0, fsetxattr(fd, "user.k", "v", 1, 0));
  ASSERT_EQ(3, lseek(fd, 3, SEEK_SET));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  struct archive *r = archive_read_disk_new();
  archive_read_disk_set_sparse(r, 1);
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "no/such/path");
  ASSERT_EQ(ARCHIVE_OK, archive_read_disk_entry_from_file(r, e.get(), fd, &st))
      << archive_error_string(r);
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 1);
  if (st.st_blocks * 512 < st.st_size) {
    EXPECT_EQ(archive_entry_sparse_count(e.get()), 2);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  archive_read_finish(r);
  ::close(fd);
}

// A symbolic link is read as itself: the attributes of its target are not
// its own.
TEST_F(DiskMetadata, ReaderDoesNotFollowLinks) {
  write_file("target", "t");
  ASSERT_EQ(0, lsetxattr("target", "user.k", "v", 1, 0));
  ASSERT_EQ(0, symlink("target", "link"));
  struct archive *r = archive_read_disk_new();
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "link");
  ASSERT_EQ(ARCHIVE_OK, archive_read_disk_entry_from_file(r, e.get(), -1, nullptr));
  EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(AE_IFLNK));
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
  archive_read_disk_set_symlink_logical(r);
  EntryPtr followed(archive_entry_new());
  archive_entry_copy_pathname(followed.get(), "link");
  ASSERT_EQ(ARCHIVE_OK, archive_read_disk_entry_from_file(r, followed.get(), -1, nullptr));
  EXPECT_EQ(archive_entry_xattr_count(followed.get()), 1);
  archive_read_finish(r);
}

}  // namespace
