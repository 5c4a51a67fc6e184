// An entry used again and again: archive_entry_clear keeps small text
// buffers for the next entry, and __archive_entry_copy_into fills a used
// entry the way archive_entry_clone fills a fresh one. Nothing of the
// previous entry may show through either.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"

namespace {

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

// An entry with every text, both lists and a status record in use.
Entry busy_entry(const std::string &path) {
  Entry e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_copy_uname(e.get(), "someone-with-a-long-user-name");
  archive_entry_copy_gname(e.get(), "a-group");
  archive_entry_set_hardlink(e.get(), "old/hard/link/target");
  archive_entry_copy_sourcepath(e.get(), "source");
  archive_entry_copy_fflags_text(e.get(), "nodump");
  archive_entry_set_mode(e.get(), AE_IFREG | 04755);
  archive_entry_set_size(e.get(), 77);
  archive_entry_set_mtime(e.get(), 100, 5);
  archive_entry_set_atime(e.get(), 200, 6);
  archive_entry_set_uid(e.get(), 1234);
  archive_entry_set_ino64(e.get(), 99);
  archive_entry_set_nlink(e.get(), 3);
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER,
                              7, "op");
  archive_entry_xattr_add_entry(e.get(), "user.x", "v", 1);
  EXPECT_NE(nullptr, archive_entry_stat(e.get()));
  EXPECT_NE(nullptr, archive_entry_pathname_w(e.get()));  // a wide form too
  return e;
}

// The few values the second entry has.
Entry plain_entry(const char *path) {
  Entry e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path);
  archive_entry_set_mode(e.get(), AE_IFDIR | 0700);
  archive_entry_set_mtime(e.get(), 300, 0);
  return e;
}

void expect_only_plain_values(struct archive_entry *e, const char *path) {
  EXPECT_STREQ(path, archive_entry_pathname(e));
  EXPECT_EQ(std::wstring(path, path + std::char_traits<char>::length(path)),
            archive_entry_pathname_w(e));
  EXPECT_EQ(nullptr, archive_entry_uname(e));
  EXPECT_EQ(nullptr, archive_entry_gname(e));
  EXPECT_EQ(nullptr, archive_entry_hardlink(e));
  EXPECT_EQ(nullptr, archive_entry_symlink(e));
  EXPECT_EQ(nullptr, archive_entry_sourcepath(e));
  EXPECT_EQ(nullptr, archive_entry_fflags_text(e));
  EXPECT_EQ(static_cast<mode_t>(AE_IFDIR | 0700), archive_entry_mode(e));
  EXPECT_FALSE(archive_entry_size_is_set(e));
  EXPECT_EQ(0, archive_entry_size(e));
  EXPECT_EQ(300, archive_entry_mtime(e));
  EXPECT_FALSE(archive_entry_atime_is_set(e));
  EXPECT_EQ(0U, archive_entry_uid(e));
  EXPECT_EQ(0, archive_entry_ino64(e));
  EXPECT_EQ(0U, archive_entry_nlink(e));
  EXPECT_EQ(0, archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS));
  EXPECT_EQ(0, archive_entry_xattr_count(e));
  const struct stat *st = archive_entry_stat(e);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(0, st->st_size);
  EXPECT_EQ(static_cast<mode_t>(AE_IFDIR | 0700), st->st_mode);
}

TEST(EntryReuse, CopyIntoAUsedEntryLeavesNothingOfItBehind) {
  struct Case {
    const char *label;
    std::string old_path;  // short, and longer than the kept buffer size
    const char *new_path;
  };
  const Case cases[] = {
      {"short names", "an/old/path/name", "d"},
      {"long old name", std::string(5000, 'x'), "dir/sub"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Entry dest = busy_entry(c.old_path);
    Entry src = plain_entry(c.new_path);
    __archive_entry_copy_into(dest.get(), src.get());
    expect_only_plain_values(dest.get(), c.new_path);
    // The source is untouched and independent of the copy.
    archive_entry_copy_pathname(dest.get(), "changed");
    EXPECT_STREQ(c.new_path, archive_entry_pathname(src.get()));

    // And the copy of a busy entry into a cleared one carries everything.
    Entry back = busy_entry(c.old_path);
    __archive_entry_copy_into(src.get(), back.get());
    EXPECT_EQ(c.old_path, archive_entry_pathname(src.get()));
    EXPECT_STREQ("someone-with-a-long-user-name", archive_entry_uname(src.get()));
    EXPECT_STREQ("old/hard/link/target", archive_entry_hardlink(src.get()));
    EXPECT_STREQ("nodump", archive_entry_fflags_text(src.get()));
    EXPECT_EQ(200, archive_entry_atime(src.get()));
    EXPECT_EQ(4, archive_entry_acl_count(src.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS));
    EXPECT_EQ(1, archive_entry_xattr_count(src.get()));
  }
}

TEST(EntryReuse, ClearThenShorterTextsReadBackExactly) {
  Entry e = busy_entry("a/rather/long/path/name/for/the/first/entry");
  archive_entry_clear(e.get());
  EXPECT_EQ(nullptr, archive_entry_pathname(e.get()));
  EXPECT_EQ(nullptr, archive_entry_pathname_w(e.get()));
  EXPECT_EQ(nullptr, archive_entry_uname(e.get()));
  archive_entry_copy_pathname(e.get(), "b");
  archive_entry_copy_uname(e.get(), "");
  EXPECT_STREQ("b", archive_entry_pathname(e.get()));
  EXPECT_EQ(std::wstring(L"b"), archive_entry_pathname_w(e.get()));
  ASSERT_NE(nullptr, archive_entry_uname(e.get()));
  EXPECT_STREQ("", archive_entry_uname(e.get()));
  EXPECT_EQ(nullptr, archive_entry_gname(e.get()));
  // Copying an entry onto itself changes nothing.
  __archive_entry_copy_into(e.get(), e.get());
  EXPECT_STREQ("b", archive_entry_pathname(e.get()));
}

}  // namespace
