// The disk reader's read-ahead queue: entries come back in queue order with
// their data, the archive is the same with and without worker threads, and a
// file that is missing, replaced, grown or shrunk since its entry was made is
// reported as such.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace fs = std::filesystem;

namespace {

struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("prefetch_test." + std::to_string(getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
  std::string file(const std::string &name, const std::string &content) const {
    const std::string p = (path / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 101 + i / 997) & 0xff);
  return s;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Disk {
  struct archive *a = archive_read_disk_new();
  ~Disk() { archive_read_finish(a); }
};

// An entry made from the file as it is now, as a walker would make it.
struct archive_entry *entry_for(struct archive *disk, const std::string &path,
                                const std::string &name) {
  struct archive_entry *e = archive_entry_new();
  archive_entry_copy_pathname(e, name.c_str());
  archive_entry_copy_sourcepath(e, path.c_str());
  EXPECT_EQ(archive_read_disk_entry_from_file(disk, e, -1, nullptr), ARCHIVE_OK);
  return e;
}

// Writes every queued entry with its data; returns the archive's bytes and
// the results of next_file and copy_data, in order.
struct Written {
  std::string archive;
  std::vector<int> taken;
  std::vector<int> copied;
  std::vector<std::string> names;
  std::vector<std::string> messages;
};

void take_and_write(struct archive *disk, struct archive *out, bool wait, Written &w) {
  struct archive_entry *e = nullptr;
  int r;
  while ((r = archive_read_disk_next_file(disk, wait, &e)) == ARCHIVE_RETRY) {
    EXPECT_FALSE(wait);
    EXPECT_EQ(e, nullptr);
  }
  ASSERT_NE(e, nullptr);
  w.taken.push_back(r);
  w.names.push_back(archive_entry_pathname(e));
  if (r == ARCHIVE_OK) {
    EXPECT_EQ(archive_write_header(out, e), ARCHIVE_OK);
    int c;
    while ((c = archive_read_disk_copy_data(disk, out)) == ARCHIVE_RETRY) {
    }
    w.copied.push_back(c);
    w.messages.push_back(c == ARCHIVE_OK ? "" : archive_error_string(disk));
  } else {
    w.copied.push_back(r);
    w.messages.push_back(archive_error_string(disk));
  }
  archive_entry_free(e);
}

// The tree every order test uses: empty, small, exactly at and past the size
// read whole, a directory and a symbolic link (no data), in two directories.
struct Tree {
  std::vector<std::pair<std::string, size_t>> files = {
      {"a/empty", 0},       {"a/small", 3000},          {"a/d", SIZE_MAX},
      {"b/one-mib", 1 << 20}, {"b/large", (1 << 20) + 1}, {"b/link", SIZE_MAX - 1},
      {"b/small2", 17},     {"a/small3", 40000},
  };
};

std::string write_tree_archive(const ScratchDir &dir, int threads, const std::string &out_name) {
  Disk disk;
  EXPECT_EQ(archive_read_disk_set_threads(disk.a, threads), ARCHIVE_OK);
  const std::string out_path = (dir.path / out_name).string();
  struct archive *out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  EXPECT_EQ(archive_write_open_filename(out, out_path.c_str()), ARCHIVE_OK);
  Written w;
  Tree tree;
  std::string current_dir;
  for (const auto &[name, size] : tree.files) {
    const std::string sub = name.substr(0, name.find('/'));
    if (sub != current_dir) {
      // Names are queued relative to their directory, opened here and
      // closed at once: the queue keeps its own descriptor.
      const int dirfd = ::open((dir.path / "src" / sub).c_str(), O_PATH | O_DIRECTORY);
      EXPECT_GE(dirfd, 0);
      EXPECT_EQ(archive_read_disk_queue_directory(disk.a, dirfd), ARCHIVE_OK);
      ::close(dirfd);
      current_dir = sub;
    }
    const std::string full = (dir.path / "src" / name).string();
    struct archive_entry *e = entry_for(disk.a, full, name);
    int r;
    while ((r = archive_read_disk_queue_file(disk.a, e, name.substr(sub.size() + 1).c_str())) ==
           ARCHIVE_RETRY)
      take_and_write(disk.a, out, true, w);
    EXPECT_EQ(r, ARCHIVE_OK);
    // Now and then take the oldest without waiting, as a writer keeping pace
    // with a walk would (retrying while it is still being read).
    if (w.names.size() + 2 < tree.files.size() && name.size() % 2 == 0)
      take_and_write(disk.a, out, false, w);
  }
  for (size_t i = w.names.size(); i < tree.files.size(); ++i) take_and_write(disk.a, out, true, w);
  struct archive_entry *none = nullptr;
  EXPECT_EQ(archive_read_disk_next_file(disk.a, 1, &none), ARCHIVE_EOF);
  EXPECT_EQ(archive_write_close(out), ARCHIVE_OK);
  archive_write_finish(out);
  for (size_t i = 0; i < tree.files.size(); ++i) {
    EXPECT_EQ(w.names[i], tree.files[i].first) << "entries come back in queue order";
    EXPECT_EQ(w.taken[i], ARCHIVE_OK) << w.names[i];
    EXPECT_EQ(w.copied[i], ARCHIVE_OK) << w.names[i] << ": " << w.messages[i];
  }
  return slurp(out_path);
}

void make_tree(const ScratchDir &dir) {
  Tree tree;
  fs::create_directories(dir.path / "src" / "a");
  fs::create_directories(dir.path / "src" / "b");
  unsigned seed = 0;
  for (const auto &[name, size] : tree.files) {
    const fs::path p = dir.path / "src" / name;
    if (size == SIZE_MAX)
      fs::create_directory(p);
    else if (size == SIZE_MAX - 1)
      fs::create_symlink("small2", p);
    else
      dir.file("src/" + name, pattern(size, ++seed));
  }
}

TEST(ReadDiskPrefetch, SameArchiveWithAndWithoutThreads) {
  ScratchDir dir;
  make_tree(dir);
  // The working directory is elsewhere: names resolve against the queued
  // directories, not against it.
  const fs::path saved = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  const std::string serial = write_tree_archive(dir, 1, "serial.tar");
  for (int threads : {0, 2, 5}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(write_tree_archive(dir, threads, "threads.tar") == serial) << "archives differ";
  }
  fs::current_path(saved);

  // And the data went in: read the archive back.
  struct archive *in = archive_read_new();
  archive_read_support_format_all(in);
  ASSERT_EQ(archive_read_open_memory(in, serial.data(), serial.size()), ARCHIVE_OK);
  Tree tree;
  unsigned seed = 0;
  for (const auto &[name, size] : tree.files) {
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(in, &e), ARCHIVE_OK);
    if (size == SIZE_MAX) {
      EXPECT_EQ(archive_entry_pathname(e), name + "/");  // directories are stored so
      continue;
    }
    EXPECT_EQ(archive_entry_pathname(e), name);
    if (size == SIZE_MAX - 1) continue;
    std::string data(size + 1, '\0');
    ssize_t got = 0, n;
    while ((n = archive_read_data(in, data.data() + got, data.size() - got)) > 0) got += n;
    EXPECT_EQ(got, static_cast<ssize_t>(size)) << name;
    data.resize(static_cast<size_t>(got));
    EXPECT_TRUE(data == pattern(size, ++seed)) << name;
  }
  archive_read_finish(in);
}

// What happened to the file between making its entry and reading it.
enum class Change { kNone, kRemoved, kReplaced, kSymlinked, kGrown, kShrunk };

struct ChangeCase {
  const char *what;
  Change change;
  size_t size;
  int want_taken;
  int want_copied;
  const char *message;
  int want_errno;
};

const ChangeCase kChanges[] = {
    {"removed", Change::kRemoved, 100, ARCHIVE_FAILED, ARCHIVE_FAILED, "could not open file", ENOENT},
    {"replaced", Change::kReplaced, 100, ARCHIVE_FAILED, ARCHIVE_FAILED,
     "file was replaced while being archived", 0},
    {"swapped for a symbolic link", Change::kSymlinked, 100, ARCHIVE_FAILED, ARCHIVE_FAILED,
     "could not open file", ELOOP},
    {"grown", Change::kGrown, 100, ARCHIVE_OK, ARCHIVE_WARN,
     "Truncated write; file may have grown while being archived.", 0},
    {"grown, large", Change::kGrown, (1 << 20) + 10, ARCHIVE_OK, ARCHIVE_WARN,
     "Truncated write; file may have grown while being archived.", 0},
    {"shrunk", Change::kShrunk, 100, ARCHIVE_OK, ARCHIVE_OK, "", 0},
    {"shrunk, large", Change::kShrunk, (1 << 20) + 10, ARCHIVE_OK, ARCHIVE_OK, "", 0},
};

TEST(ReadDiskPrefetch, ChangedFilesAreReportedNotReadInTheirPlace) {
  ScratchDir dir;
  for (int threads : {1, 3}) {
    for (const ChangeCase &c : kChanges) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      const std::string path = dir.file("victim", pattern(c.size, 1));
      const std::string other = dir.file("other", "secret data that must not be archived");
      Disk disk;
      ASSERT_EQ(archive_read_disk_set_threads(disk.a, threads), ARCHIVE_OK);
      struct archive_entry *e = entry_for(disk.a, path, "victim");
      switch (c.change) {
        case Change::kNone:
          break;
        case Change::kRemoved:
          fs::remove(path);
          break;
        case Change::kReplaced:
          fs::rename(other, path);
          break;
        case Change::kSymlinked:
          fs::remove(path);
          fs::create_symlink(other, path);
          break;
        case Change::kGrown:
          std::ofstream(path, std::ios::binary | std::ios::app) << "more";
          break;
        case Change::kShrunk:
          fs::resize_file(path, c.size / 2);
          break;
      }
      const std::string out_path = (dir.path / "out.tar").string();
      struct archive *out = archive_write_new();
      archive_write_set_format_ustar(out);
      ASSERT_EQ(archive_write_open_filename(out, out_path.c_str()), ARCHIVE_OK);
      ASSERT_EQ(archive_read_disk_queue_file(disk.a, e, path.c_str()), ARCHIVE_OK);
      Written w;
      take_and_write(disk.a, out, true, w);
      ASSERT_EQ(w.taken.size(), 1u);
      EXPECT_EQ(w.taken[0], c.want_taken);
      EXPECT_EQ(w.copied[0], c.want_copied);
      EXPECT_EQ(w.messages[0], c.message);
      if (c.want_taken != ARCHIVE_OK) {
        EXPECT_EQ(archive_errno(disk.a), c.want_errno);
      }
      ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
      archive_write_finish(out);
      const std::string archive = slurp(out_path);
      EXPECT_EQ(archive.find("secret data"), std::string::npos);
      if (c.want_taken == ARCHIVE_OK) {
        // The entry keeps its declared size: what is missing is zeros.
        const size_t kept = c.change == Change::kShrunk ? c.size / 2 : c.size;
        EXPECT_TRUE(archive.substr(512, kept) == pattern(c.size, 1).substr(0, kept));
        EXPECT_EQ(archive.substr(512 + kept, c.size - kept), std::string(c.size - kept, '\0'));
      }
      fs::remove(path);
      fs::remove(other);
    }
  }
}

TEST(ReadDiskPrefetch, SettingsAndMisuse) {
  Disk disk;
  EXPECT_EQ(archive_read_disk_set_threads(disk.a, -1), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(disk.a), "Invalid thread count -1");
  struct archive_entry *none = nullptr;
  EXPECT_EQ(archive_read_disk_next_file(disk.a, 0, &none), ARCHIVE_EOF);
  EXPECT_EQ(none, nullptr);
  struct archive *out = archive_write_new();
  EXPECT_EQ(archive_read_disk_copy_data(disk.a, out), ARCHIVE_FATAL);
  archive_write_finish(out);
  EXPECT_EQ(archive_read_disk_queue_directory(disk.a, 12345), ARCHIVE_FATAL);
  EXPECT_EQ(archive_errno(disk.a), EBADF);

  // An entry without data needs no name; once queued, the count is fixed.
  struct archive_entry *dir_entry = archive_entry_new();
  archive_entry_copy_pathname(dir_entry, "d");
  archive_entry_set_mode(dir_entry, AE_IFDIR | 0755);
  EXPECT_EQ(archive_read_disk_queue_file(disk.a, dir_entry, nullptr), ARCHIVE_OK);
  EXPECT_EQ(archive_read_disk_set_threads(disk.a, 4), ARCHIVE_FATAL);
  struct archive_entry *back = nullptr;
  EXPECT_EQ(archive_read_disk_next_file(disk.a, 0, &back), ARCHIVE_OK);
  EXPECT_EQ(back, dir_entry);
  archive_entry_free(back);

  // A regular file with data needs a name to be read from.
  struct archive_entry *file_entry = archive_entry_new();
  archive_entry_set_mode(file_entry, AE_IFREG | 0644);
  archive_entry_set_size(file_entry, 10);
  EXPECT_EQ(archive_read_disk_queue_file(disk.a, file_entry, nullptr), ARCHIVE_FATAL);
  archive_entry_free(file_entry);
}

// Entries still queued when the handle is finished are released with it,
// workers and all (the sanitizer build checks nothing leaks).
TEST(ReadDiskPrefetch, FinishingWithEntriesQueued) {
  ScratchDir dir;
  Disk disk;
  ASSERT_EQ(archive_read_disk_set_threads(disk.a, 4), ARCHIVE_OK);
  for (int i = 0; i < 200; ++i) {
    const std::string path = dir.file("f" + std::to_string(i), pattern(i == 7 ? (2 << 20) : 900, i));
    ASSERT_EQ(archive_read_disk_queue_file(disk.a, entry_for(disk.a, path, "f"), path.c_str()),
              ARCHIVE_OK);
  }
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_disk_next_file(disk.a, 1, &e), ARCHIVE_OK);
  archive_entry_free(e);
}

}  // namespace
