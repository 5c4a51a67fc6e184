// The disk writer with worker threads: the same tree as the serial path for
// sequences where order matters (a file already there, a name given twice,
// a hard link to a file still in a worker's hands), and failures that a
// worker leaves to the caller's thread reported at close with the entry's
// name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk_fixture.h"

using namespace disk_test;

namespace {

constexpr int kFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT;

struct Put {
  char kind;  // 'f' file, 'd' directory, 'h' hard link
  std::string path;
  std::string data;  // file data, or the hard-link target
};

struct Result {
  std::vector<int> header_status;
  int close_status = ARCHIVE_OK;
  std::string close_message;
};

Result extract(int threads, const std::vector<Put> &puts) {
  Result out;
  DiskPtr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(), kFlags);
  EXPECT_EQ(ARCHIVE_OK, archive_write_disk_set_threads(d.get(), threads));
  int n = 0;
  for (const Put &p : puts) {
    EntryPtr e = p.kind == 'd'   ? make_entry(p.path, AE_IFDIR | 0755, 0)
                 : p.kind == 'h' ? make_hardlink(p.path, p.data)
                                 : make_entry(p.path, AE_IFREG | 0640, static_cast<int64_t>(p.data.size()));
    archive_entry_set_mtime(e.get(), 5000 + n++, 0);
    int r = archive_write_header(d.get(), e.get());
    out.header_status.push_back(r);
    if (r >= ARCHIVE_WARN && p.kind == 'f')
      for (size_t at = 0; at < p.data.size(); at += 3)  // in small pieces
        archive_write_data_block(d.get(), p.data.data() + at, std::min<size_t>(3, p.data.size() - at),
                                 static_cast<int64_t>(at));
    archive_write_finish_entry(d.get());
  }
  out.close_status = archive_write_close(d.get());
  if (out.close_status != ARCHIVE_OK) out.close_message = archive_error_string(d.get());
  return out;
}

std::vector<Put> many_files(const std::string &dir, int count) {
  std::vector<Put> puts{{'d', dir, ""}};
  for (int i = 0; i < count; ++i)
    puts.push_back({'f', dir + "/f" + std::to_string(i), "data of " + std::to_string(i)});
  return puts;
}

TEST_F(DiskTest, ThreadsGiveTheSerialTree) {
  struct Case {
    const char *label;
    std::vector<Put> puts;
    std::vector<std::pair<std::string, std::string>> want;  // path, content
  };
  std::vector<Case> cases;
  {
    Case c{"name given twice: the last wins", many_files("twice", 100), {}};
    c.puts.push_back({'f', "twice/f7", "second f7"});
    c.puts.push_back({'f', "twice/f8", "second f8"});
    c.want = {{"twice/f7", "second f7"}, {"twice/f8", "second f8"}, {"twice/f9", "data of 9"}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"hard link to a file still in hand", many_files("links", 50), {}};
    c.puts.push_back({'h', "links/l3", "links/f3"});
    c.want = {{"links/l3", "data of 3"}, {"links/f49", "data of 49"}};
    cases.push_back(std::move(c));
  }
  for (int threads : {1, 8}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      fs::path dir = target_ / ("t" + std::to_string(threads) + "_" + std::to_string(&c - cases.data()));
      fs::create_directory(dir);
      fs::current_path(dir);
      Result r = extract(threads, c.puts);
      EXPECT_EQ(ARCHIVE_OK, r.close_status) << r.close_message;
      for (const auto &[path, content] : c.want) EXPECT_EQ(content, read_file(path)) << path;
      EXPECT_EQ(0640U, lstat_of(c.want[0].first).st_mode & 07777);
      fs::current_path(target_);
    }
  }
}

// Files already on disk: a worker cannot make them, so they come back to the
// caller's thread, which replaces a file and fails on a directory that is
// not empty; with threads that failure is reported at close, naming the entry.
TEST_F(DiskTest, ThreadsHandBackWhatIsAlreadyThere) {
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    fs::path dir = target_ / ("pre" + std::to_string(threads));
    fs::create_directories(dir / "box" / "f5" / "inside");
    fs::current_path(dir);
    write_file("box/f3", "old");
    Result r = extract(threads, many_files("box", 20));
    EXPECT_EQ("data of 3", read_file("box/f3"));
    EXPECT_EQ("data of 19", read_file("box/f19"));
    EXPECT_TRUE(fs::is_directory("box/f5/inside"));
    if (threads == 1) {
      EXPECT_EQ(ARCHIVE_FAILED, r.header_status[6]);  // entry 0 is the directory
      EXPECT_EQ(ARCHIVE_OK, r.close_status);
    } else {
      EXPECT_EQ(ARCHIVE_WARN, r.close_status);
      EXPECT_NE(std::string::npos, r.close_message.find("box/f5: ")) << r.close_message;
      EXPECT_EQ(std::string::npos, r.close_message.find("box/f3")) << r.close_message;
    }
    fs::current_path(target_);
  }
}

}  // namespace
