// Shared fixture of the disk-writer tests: a fresh directory per test, made
// the working directory, with a sibling "outside" directory that an archive
// must never reach; entries are built by hand through the entry API.
#ifndef CORVEX_TESTS_DISK_FIXTURE_H
#define CORVEX_TESTS_DISK_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive.h"
#include "archive_entry.h"

namespace disk_test {

namespace fs = std::filesystem;

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// Resetting a DiskPtr finishes the writer, so the moment of the reset in TearDown matters.
struct ArchiveFinish {
  void operator()(struct archive *a) const { archive_write_finish(a); }
};
using DiskPtr = std::unique_ptr<struct archive, ArchiveFinish>;

// A negative size leaves the size unset, which an entry keeps apart from a size of 0.
inline EntryPtr make_entry(const std::string &path, mode_t mode, int64_t size = -1) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path.c_str());
  archive_entry_set_mode(e.get(), mode);
  if (size >= 0) archive_entry_set_size(e.get(), size);
  return e;
}

inline EntryPtr make_symlink(const std::string &path, const std::string &target) {
  EntryPtr e = make_entry(path, AE_IFLNK | 0777, 0);
  archive_entry_copy_symlink(e.get(), target.c_str());
  return e;
}

inline EntryPtr make_hardlink(const std::string &path, const std::string &target,
                              int64_t size = 0) {
  EntryPtr e = make_entry(path, AE_IFREG | 0644, size);
  archive_entry_copy_hardlink(e.get(), target.c_str());
  return e;
}

// A missing file reads as an empty string, so an empty result alone does not prove that the file
// exists.
inline std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path &p, const std::string &content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The record is zeroed first, so a failed lstat reports the failure and still returns defined
// values.
inline struct stat lstat_of(const fs::path &p) {
  struct stat s {};
  EXPECT_EQ(0, ::lstat(p.c_str(), &s)) << p;
  return s;
}

// lstat looks at the link itself, so a symbolic link with a missing target counts as existing.
inline bool exists_nofollow(const fs::path &p) {
  struct stat s;
  return ::lstat(p.c_str(), &s) == 0;
}

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvex-disk-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    base_ = tmpl;
    target_ = base_ / "target";
    outside_ = base_ / "outside";
    fs::create_directory(target_);
    fs::create_directory(outside_);
    write_file(outside_ / "victim", "precious");
    ::chmod((outside_ / "victim").c_str(), 0644);
    ::chmod(outside_.c_str(), 0755);
    old_cwd_ = fs::current_path();
    fs::current_path(target_);
    // A fixed umask makes the resulting modes predictable: a request for 0666 gives 0644 whatever
    // the caller's umask was.
    old_umask_ = ::umask(022);
    disk_.reset(archive_write_disk_new());
    ASSERT_NE(nullptr, disk_.get());
  }
  void TearDown() override {
    // The writer goes first, so whatever it does on finishing still happens in the target
    // directory and under the test's umask.
    disk_.reset();
    ::umask(old_umask_);
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code form reports a failed removal without throwing out of TearDown.
    fs::remove_all(base_, ec);
  }

  struct archive *d() { return disk_.get(); }

  // One whole entry: header, data (if any), finish-entry. Returns the worst
  // status of the three.
  int put(struct archive_entry *e, const std::string &data = "") {
    int r = archive_write_header(d(), e);
    // Statuses worsen downwards from 0, so a value below ARCHIVE_WARN means the header failed and
    // neither data nor finish-entry may follow.
    if (r < ARCHIVE_WARN) return r;
    if (!data.empty()) {
      ssize_t w = archive_write_data(d(), data.data(), data.size());
      // A result of 0 or more is a byte count and not a status, so only negative values may lower
      // r.
      if (w < 0 && w < r) r = static_cast<int>(w);
    }
    int f = archive_write_finish_entry(d());
    return f < r ? f : r;
  }

  std::string error() { return archive_error_string(d()); }

  // The outside directory is exactly as SetUp made it.
  void expect_outside_untouched() {
    // The one expected name is "victim". The checks below cover its content, both modes and its
    // owner, since a write through a link could change these without adding a name.
    int count = 0;
    for (auto &p : fs::directory_iterator(outside_)) {
      (void)p;
      ++count;
    }
    EXPECT_EQ(1, count) << "something was created outside the target";
    EXPECT_EQ("precious", read_file(outside_ / "victim"));
    EXPECT_EQ(0644U, lstat_of(outside_ / "victim").st_mode & 07777);
    EXPECT_EQ(0755U, lstat_of(outside_).st_mode & 07777);
    // SetUp creates the file as the running user, so this holds only when the tests run as root.
    EXPECT_EQ(0U, lstat_of(outside_ / "victim").st_uid);
  }

  fs::path base_, target_, outside_, old_cwd_;
  mode_t old_umask_ = 022;
  DiskPtr disk_;
};

}  // namespace disk_test

#endif
