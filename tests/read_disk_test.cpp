// Disk reader: entries from files, symbolic-link policies, pluggable and
// standard name lookups with their cache.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "disk/archive_read_disk_name_cache.h"

namespace fs = std::filesystem;

namespace {

// ---- The cache on its own, with a database that counts its queries.

struct FakeDatabase {
  // An id that is absent here is answered as having no name, which is a real answer and not a
  // failure.
  std::map<uint64_t, std::string> names;
  // Filled before the failure check, so failed queries are recorded too. The tests read it to tell
  // an answer from the cache from one that needed the database.
  std::vector<uint64_t> queries;
  int failures_left = 0;  // this many queries fail before the database answers
  // The returned callable captures this object by pointer, so the database must outlive the cache
  // that holds it. The tests declare the database first, and reverse destruction order does the
  // rest.
  ArchiveNameCache::Query query() {
    return [this](uint64_t id) {
      queries.push_back(id);
      // Failures are used up before the names are looked at, so an id that has a name fails as
      // well.
      if (failures_left > 0) {
        --failures_left;
        return ArchiveNameCache::Answer::failed();
      }
      auto it = names.find(id);
      if (it == names.end()) return ArchiveNameCache::Answer::no_name();
      return ArchiveNameCache::Answer::named(it->second);
    };
  }
};

TEST(NameCache, RepeatedIdIsAnsweredFromTheCache) {
  FakeDatabase db;
  db.names = {{1000, "alice"}};
  ArchiveNameCache cache(db.query());
  EXPECT_STREQ(cache.lookup(1000), "alice");
  EXPECT_STREQ(cache.lookup(1000), "alice");
  EXPECT_EQ(db.queries.size(), 1u);
  // Both lookups count as probes but only the second as a hit, so the numbers are 2 and 1 with one
  // query behind them.
  EXPECT_EQ(cache.probes(), 2u);
  EXPECT_EQ(cache.hits(), 1u);
}

TEST(NameCache, MissingNameIsRememberedAsNoName) {
  FakeDatabase db;
  ArchiveNameCache cache(db.query());
  EXPECT_EQ(cache.lookup(4242), nullptr);
  EXPECT_EQ(cache.lookup(4242), nullptr);
  // The caller gets null both times, so only the query count shows that the second null came from
  // the cache.
  EXPECT_EQ(db.queries.size(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
}

// A query that failed taught nothing: the id is asked again, and an earlier
// answer in the same slot stays.
TEST(NameCache, FailedQueryIsNotCached) {
  FakeDatabase db;
  db.names = {{7, "seven"}, {134, "one-three-four"}};  // 134 = 7 + 127
  ArchiveNameCache cache(db.query());
  EXPECT_STREQ(cache.lookup(7), "seven");
  // Set only after 7 has been cached, so that the one failure falls on the query for 134, which
  // shares the slot of 7.
  db.failures_left = 1;
  EXPECT_EQ(cache.lookup(134), nullptr);
  EXPECT_STREQ(cache.lookup(7), "seven");  // still cached, not evicted by the failure
  EXPECT_STREQ(cache.lookup(134), "one-three-four");
  EXPECT_STREQ(cache.lookup(134), "one-three-four");
  // Five lookups led to three queries: 7 answered, 134 failed, 134 answered. The second lookup of
  // 7 and the last of 134 came from the cache.
  EXPECT_EQ(db.queries, (std::vector<uint64_t>{7, 134, 134}));
}

TEST(NameCache, IdsSharingASlotEvictEachOther) {
  FakeDatabase db;
  db.names = {{5, "five"}, {132, "one-three-two"}};  // 132 = 5 + 127
  ArchiveNameCache cache(db.query());
  // Both ids fall in slot 5, so each lookup throws out the other's answer. Three rounds of two
  // lookups therefore give six queries and no hit.
  for (int round = 0; round < 3; ++round) {
    EXPECT_STREQ(cache.lookup(5), "five");
    EXPECT_STREQ(cache.lookup(132), "one-three-two");
  }
  EXPECT_EQ(db.queries, (std::vector<uint64_t>{5, 132, 5, 132, 5, 132}));
  EXPECT_EQ(cache.hits(), 0u);
  // Ids in different slots stay cached side by side.
  EXPECT_STREQ(cache.lookup(6), nullptr);
  // The loop left 132 in slot 5, and the lookup of 6 filled slot 6 beside it, so this is the first
  // hit of the test.
  EXPECT_STREQ(cache.lookup(132), "one-three-two");
  EXPECT_EQ(cache.hits(), 1u);
}

TEST(NameCache, HugeIdsUseTheirUnsignedValue) {
  FakeDatabase db;
  // This is 2^32 - 1, which a signed 32-bit type would read as -1. A remainder taken from that
  // would be negative and no valid slot.
  db.names = {{4294967295u, "nobody-max"}};
  ArchiveNameCache cache(db.query());
  EXPECT_STREQ(cache.lookup(4294967295u), "nobody-max");
  EXPECT_STREQ(cache.lookup(4294967295u), "nobody-max");
  EXPECT_EQ(db.queries.size(), 1u);
}

// ---- The handle.

struct DiskReader {
  // The destructor finishes the handle, so a test that leaves early through a failed ASSERT still
  // releases it.
  struct archive *a = archive_read_disk_new();
  ~DiskReader() { archive_read_finish(a); }
};

struct Entry {
  struct archive_entry *e = archive_entry_new();
  ~Entry() { archive_entry_free(e); }
};

// Handed to the lookups as their data pointer and shared by lookup and cleanup, so one list shows
// both which calls were made and in what order.
struct LookupLog {
  std::vector<std::string> events;
};

// The name is the same for any id; the id goes to the log, where the tests check that it arrived
// unchanged. The result is a string literal, so the pointer stays valid after the call.
const char *fixed_uname(void *data, uid_t uid) {
  static_cast<LookupLog *>(data)->events.push_back("uname " + std::to_string(uid));
  return "custom-user";
}
const char *fixed_gname(void *data, gid_t gid) {
  static_cast<LookupLog *>(data)->events.push_back("gname " + std::to_string(gid));
  return "custom-group";
}
void log_cleanup(void *data) { static_cast<LookupLog *>(data)->events.push_back("cleanup"); }

TEST(ReadDisk, NewHandleHasNoNames) {
  DiskReader r;
  ASSERT_NE(r.a, nullptr);
  // Without a lookup even id 0 has no name: a new handle does not consult the system databases by
  // itself.
  EXPECT_EQ(archive_read_disk_uname(r.a, 0), nullptr);
  EXPECT_EQ(archive_read_disk_gname(r.a, 0), nullptr);
  // The fixture's destructor finishes the handle after this, so closing first and finishing later
  // has to work.
  EXPECT_EQ(archive_read_close(r.a), ARCHIVE_OK);
}

TEST(ReadDisk, ReplacedAndFinishedLookupsAreCleanedUp) {
  LookupLog first, second, groups;
  // A plain handle instead of DiskReader, because the test must finish it itself and then look at
  // the logs.
  struct archive *a = archive_read_disk_new();
  ASSERT_EQ(archive_read_disk_set_uname_lookup(a, &first, fixed_uname, log_cleanup), ARCHIVE_OK);
  ASSERT_EQ(archive_read_disk_set_gname_lookup(a, &groups, fixed_gname, log_cleanup), ARCHIVE_OK);
  EXPECT_STREQ(archive_read_disk_uname(a, 7), "custom-user");
  EXPECT_STREQ(archive_read_disk_gname(a, 8), "custom-group");
  ASSERT_EQ(archive_read_disk_set_uname_lookup(a, &second, fixed_uname, log_cleanup), ARCHIVE_OK);
  // Replacing a lookup runs the old cleanup at once, with the old data pointer. The new lookup has
  // not been called yet, so its log is still empty.
  EXPECT_EQ(first.events, (std::vector<std::string>{"uname 7", "cleanup"}));
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
  EXPECT_EQ(second.events, (std::vector<std::string>{"cleanup"}));
  // Finishing the handle cleans up the user and the group lookup separately, each once and with
  // its own data.
  EXPECT_EQ(groups.events, (std::vector<std::string>{"gname 8", "cleanup"}));
}

TEST(ReadDisk, StandardLookupResolvesThroughTheDatabases) {
  DiskReader r;
  ASSERT_EQ(archive_read_disk_set_standard_lookup(r.a), ARCHIVE_OK);
  // Relies on the system's user and group databases both calling id 0 root.
  EXPECT_STREQ(archive_read_disk_uname(r.a, 0), "root");
  EXPECT_STREQ(archive_read_disk_gname(r.a, 0), "root");
  // An id no database holds has no name, first time and from the cache.
  EXPECT_EQ(archive_read_disk_uname(r.a, 3999999999u), nullptr);
  EXPECT_EQ(archive_read_disk_uname(r.a, 3999999999u), nullptr);
  EXPECT_EQ(archive_read_disk_gname(r.a, 3999999999u), nullptr);
  EXPECT_STREQ(archive_read_disk_uname(r.a, 0), "root");
}

// Gives each test a new directory holding a file, a subdirectory and a link to it, and a reader
// that already has the standard name lookup.
class ReadDiskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/read_disk_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // These are the 11 bytes the size checks expect. The temporary stream is destroyed at the end
    // of the statement, which writes the data out before a test looks at the file.
    std::ofstream(dir / "file") << "hello, disk";
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub", dir / "link_to_dir");
    ASSERT_EQ(archive_read_disk_set_standard_lookup(r.a), ARCHIVE_OK);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char *name) const { return (dir / name).string(); }

  fs::path dir;
  DiskReader r;
};

TEST_F(ReadDiskFiles, RegularFileFromItsName) {
  Entry e;
  const std::string p = path("file");
  archive_entry_copy_pathname(e.e, p.c_str());
  ASSERT_EQ(archive_read_disk_entry_from_file(r.a, e.e, -1, nullptr), ARCHIVE_OK);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(archive_entry_filetype(e.e), AE_IFREG);
  EXPECT_EQ(archive_entry_size(e.e), 11);
  EXPECT_EQ(archive_entry_ino(e.e), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(archive_entry_mtime(e.e), st.st_mtime);
  EXPECT_EQ(archive_entry_uid(e.e), st.st_uid);
  // Only the name of id 0 is known beforehand; names for other owners depend on the machine
  // running the test.
  if (st.st_uid == 0) {
    EXPECT_STREQ(archive_entry_uname(e.e), "root");
  }
  if (st.st_gid == 0) {
    EXPECT_STREQ(archive_entry_gname(e.e), "root");
  }
}

TEST_F(ReadDiskFiles, SourcePathWinsOverPathname) {
  Entry e;
  archive_entry_copy_pathname(e.e, "stored/name/does/not/exist");
  // The pathname above does not exist, so success and a size of 11 can only come from this path.
  archive_entry_copy_sourcepath(e.e, path("file").c_str());
  ASSERT_EQ(archive_read_disk_entry_from_file(r.a, e.e, -1, nullptr), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(e.e), 11);
  EXPECT_STREQ(archive_entry_pathname(e.e), "stored/name/does/not/exist");
}

TEST_F(ReadDiskFiles, DescriptorAndGivenStatData) {
  const std::string p = path("file");
  const int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Entry from_fd;
  // The path leads nowhere, so the size must have been read through the descriptor.
  archive_entry_copy_pathname(from_fd.e, "no/such/path");
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, from_fd.e, fd, nullptr), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(from_fd.e), 11);
  close(fd);

  // Given stat data is used as it is, without touching the disk.
  struct stat st{};
  st.st_mode = S_IFREG | 0640;
  st.st_size = 123456;
  st.st_uid = 0;
  Entry given;
  archive_entry_copy_pathname(given.e, "no/such/path");
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, given.e, -1, &st), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_size(given.e), 123456);
  EXPECT_EQ(archive_entry_mode(given.e) & 07777, 0640u);
  // Names are still looked up for given stat data, here from the owner id 0 set above.
  EXPECT_STREQ(archive_entry_uname(given.e), "root");
}

TEST_F(ReadDiskFiles, SymlinkPolicies) {
  struct Case {
    int (*set_policy)(struct archive *);
    unsigned want_type;
  };
  const Case cases[] = {
      {archive_read_disk_set_symlink_physical, AE_IFLNK},
      {archive_read_disk_set_symlink_logical, AE_IFDIR},
      {archive_read_disk_set_symlink_hybrid, AE_IFDIR},
      {archive_read_disk_set_symlink_physical, AE_IFLNK},  // switching back works
  };
  // One handle serves all the cases, so each setter must replace the policy left by the case
  // before it.
  for (const Case &c : cases) {
    ASSERT_EQ(c.set_policy(r.a), ARCHIVE_OK);
    Entry e;
    archive_entry_copy_pathname(e.e, path("link_to_dir").c_str());
    ASSERT_EQ(archive_read_disk_entry_from_file(r.a, e.e, -1, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_filetype(e.e), c.want_type);
    if (c.want_type == AE_IFLNK) {
      EXPECT_STREQ(archive_entry_symlink(e.e), "sub");
    } else {
      EXPECT_EQ(archive_entry_symlink(e.e), nullptr);
    }
  }
}

TEST_F(ReadDiskFiles, LongLinkTargetsAreStoredWhole) {
  // The lengths lie just below, at and just past 1024, and then well beyond it while still under
  // the Linux limit of 4096 bytes for a path.
  for (size_t length : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{4000}}) {
    std::string target;
    while (target.size() < length) target += "abcdefghi/";
    // The loop adds ten characters at a time and overshoots: for 1023 it stops at 1030, and this
    // cuts the string back to the exact length.
    target.resize(length);
    const std::string link = path("long_link");
    // symlink fails if the name exists, so the link of the previous round must go first. In the
    // first round there is nothing to remove, which is not an error.
    fs::remove(link);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << length;
    Entry e;
    archive_entry_copy_pathname(e.e, link.c_str());
    ASSERT_EQ(archive_read_disk_entry_from_file(r.a, e.e, -1, nullptr), ARCHIVE_OK);
    ASSERT_NE(archive_entry_symlink(e.e), nullptr);
    EXPECT_EQ(std::string(archive_entry_symlink(e.e)), target) << length;
  }
}

TEST_F(ReadDiskFiles, FailuresAreReportedWithTheirMessages) {
  Entry missing;
  const std::string p = path("missing");
  archive_entry_copy_pathname(missing.e, p.c_str());
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, missing.e, -1, nullptr), ARCHIVE_FAILED);
  EXPECT_EQ(archive_errno(r.a), ENOENT);
  EXPECT_EQ(std::string(archive_error_string(r.a)), "Can't lstat " + p + ": No such file or directory");

  Entry bad_fd;
  // The entry has no pathname at all, so the descriptor, which is not open, is the only thing the
  // reader can use.
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, bad_fd.e, 987654, nullptr), ARCHIVE_FAILED);
  EXPECT_EQ(archive_errno(r.a), EBADF);
  EXPECT_STREQ(archive_error_string(r.a), "Can't fstat");

  // Stat data that claims a link where there is none: the target cannot be read.
  struct stat st{};
  st.st_mode = S_IFLNK | 0777;
  Entry fake_link;
  archive_entry_copy_pathname(fake_link.e, path("file").c_str());
  // The path names a regular file, and readlink reports EINVAL for anything that is not a symbolic
  // link.
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, fake_link.e, -1, &st), ARCHIVE_FAILED);
  EXPECT_EQ(archive_errno(r.a), EINVAL);
  EXPECT_STREQ(archive_error_string(r.a), "Couldn't read link data");

  // A success clears the previous error.
  Entry ok;
  archive_entry_copy_pathname(ok.e, path("file").c_str());
  EXPECT_EQ(archive_read_disk_entry_from_file(r.a, ok.e, -1, nullptr), ARCHIVE_OK);
  EXPECT_STREQ(archive_error_string(r.a), "(Empty error message)");
}

}  // namespace
