// Large output I/O of the write core: regular-file archives written in chunks
// of about 1 MiB whatever the block size, the last-block rule over such
// chunks, and archive_write_data_from_fd (data moved in the kernel, with the
// fall-back copy when the kernel refuses), each checked against the archive
// that plain archive_write_data writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "last_block_test_support.h"
#include "write/archive_write_private.h"

namespace fs = std::filesystem;

// The library is linked statically into this program, so its write(2) and
// copy_file_range(2) calls land here: writes to the watched descriptor are
// recorded, and copy_file_range can be made to fail as a kernel that refuses
// would (or to report 0, as some file systems do).
namespace {
int g_watched_fd = -1;
std::vector<size_t> g_writes;
int g_copy_errno = 0;        // 0: the real call
bool g_copy_says_zero = false;
int g_copy_calls = 0;
size_t g_copy_moved = 0;
int64_t g_last_data_at = -1;  // archive offset of the last member's data sent from a file
}  // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t size) {
  const ssize_t n = syscall(SYS_write, fd, buffer, size);
  if (fd == g_watched_fd && n > 0) g_writes.push_back(static_cast<size_t>(n));
  return n;
}

extern "C" ssize_t copy_file_range(int in, loff_t *in_offset, int out, loff_t *out_offset,
                                   size_t length, unsigned int flags) {
  ++g_copy_calls;
  if (g_copy_errno != 0) {
    errno = g_copy_errno;
    return -1;
  }
  if (g_copy_says_zero) return 0;
  const ssize_t n = syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
  if (n > 0) g_copy_moved += static_cast<size_t>(n);
  return n;
}

namespace {

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

struct Watch {
  explicit Watch(int fd) {
    g_watched_fd = fd;
    g_writes.clear();
    g_copy_calls = 0;
    g_copy_moved = 0;
  }
  ~Watch() {
    g_watched_fd = -1;
    g_copy_errno = 0;
    g_copy_says_zero = false;
  }
};

struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("large_io_test." + std::to_string(getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
  std::string file(const std::string &name, const std::string &content) const {
    const std::string p = (path / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return s;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int header(struct archive *a, const char *name, size_t size) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), name);
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), static_cast<int64_t>(size));
  return archive_write_header(a, e.get());
}

// The members every archive below holds: data copied from a file, or given
// from memory.
struct Member {
  const char *name;
  size_t size;
  bool from_file;
};
// The big member's data starts at 4096 in the tar formats (1024 + 512 + 2048
// + 512), where its place in a page is the file's: the kernel may move it.
const Member kMembers[] = {
    {"small-from-file", 100, true},  // too small to move in the kernel
    {"memory", 2000, false},
    {"big-from-file", (3 << 20) + 123, true},
    {"tail", 700, false},
};
// Here it starts at 7168, 3072 into a page: moving it would copy every page
// in two pieces, so it goes through memory.
const Member kMisalignedMembers[] = {
    {"small-from-file", 100, true},
    {"memory", 5000, false},
    {"big-from-file", (3 << 20) + 123, true},
    {"tail", 700, false},
};

struct Settings {
  int bytes_per_block;
  int bytes_in_last_block;  // -1: the opener's choice
  int (*format)(struct archive *);
};

// Writes kMembers into `path`; `use_fd` sends the file members through
// archive_write_data_from_fd, else through archive_write_data.
void write_members(const ScratchDir &dir, const std::string &path, const Settings &settings,
                   bool use_fd, std::span<const Member> members = kMembers) {
  struct archive *a = archive_write_new();
  settings.format(a);
  archive_write_set_bytes_per_block(a, settings.bytes_per_block);
  if (settings.bytes_in_last_block >= 0)
    archive_write_set_bytes_in_last_block(a, settings.bytes_in_last_block);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  unsigned seed = 0;
  for (const Member &m : members) {
    const std::string data = pattern(m.size, ++seed);
    ASSERT_EQ(header(a, m.name, m.size), ARCHIVE_OK) << archive_error_string(a);
    if (use_fd && m.from_file) {
      const int fd = ::open(dir.file(std::string("src-") + m.name, data).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const off_t before = ::lseek(fd, 0, SEEK_CUR);
      g_last_data_at = archive_position_uncompressed(a);
      int64_t offset = 0;
      for (;;) {
        const ssize_t n = archive_write_data_from_fd(a, fd, offset, m.size + 10);
        ASSERT_GE(n, 0) << archive_error_string(a);
        if (n == 0) break;
        offset += n;
      }
      EXPECT_EQ(offset, static_cast<int64_t>(m.size));
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), before) << "the descriptor's offset is left alone";
      ::close(fd);
    } else {
      ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_finish(a);
}

// Chunks of several blocks: only the last, partial block is padded.
TEST(LargeIo, LastBlockRuleOverChunksOfSeveralBlocks) {
  const LastBlockCase cases[] = {
      {10240, 1, 30000, 30000},    {10240, -1, 30000, 30720}, {10240, 0, 30000, 30720},
      {10240, 512, 20481, 20992},  {10240, 0, 20480, 20480},  {10240, 10240, 1054700, 1054720},
      {512, 1, 1048577, 1048577},
  };
  expect_last_block_sizes(cases);
}

// A regular file gets whole chunks of 103 blocks (the first whole number of
// 10240-byte blocks past 1 MiB), then the rest; a pipe gets one block per
// write whatever the chunk.
TEST(LargeIo, RegularFileArchivesAreWrittenInLargeChunks) {
  ScratchDir dir;
  const std::string path = (dir.path / "chunks.tar").string();
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Watch watch(fd);
  ASSERT_EQ(archive_write_open_fd(a, fd), ARCHIVE_OK);
  const std::string data = pattern(4000, 1);
  for (int i = 0; i < 1000; ++i) {  // 1000 x 4608 bytes
    ASSERT_EQ(header(a, ("f" + std::to_string(i)).c_str(), data.size()), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), 4000);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  ::close(fd);
  const size_t total = 1000 * 4608 + 1024;
  EXPECT_EQ(fs::file_size(path), total);
  ASSERT_EQ(g_writes.size(), total / 1054720 + 1);
  for (size_t i = 0; i + 1 < g_writes.size(); ++i) EXPECT_EQ(g_writes[i], 1054720u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Watch pipe_watch(fds[1]);
  a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_fd(a, fds[1]), ARCHIVE_OK);
  ASSERT_EQ(header(a, "f", 3), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a, "abc", 3), 3);
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(g_writes, std::vector<size_t>{10240});
}

struct KernelCase {
  const char *what;
  int copy_errno;
  bool says_zero;
};
const KernelCase kKernels[] = {
    {"moves the data", 0, false}, {"EXDEV", EXDEV, false},     {"EINVAL", EINVAL, false},
    {"EOPNOTSUPP", EOPNOTSUPP, false}, {"ENOSYS", ENOSYS, false}, {"reports 0", 0, true},
};

const Settings kSettings[] = {
    {10240, -1, archive_write_set_format_ustar},     // a regular file ends with the data
    {10240, 10240, archive_write_set_format_pax},    // -b: padded to a whole record
    {512, -1, archive_write_set_format_pax_restricted},
    {10240, -1, archive_write_set_format_cpio_newc},  // a format that frames its data
};

// Whatever the kernel does, the archive is the one archive_write_data makes:
// same padding, same blocks, the data in the same place.
TEST(LargeIo, DataFromDescriptorWritesTheSameArchive) {
  ScratchDir dir;
  int moved_settings = 0;  // cases where the kernel was asked to move the data
  for (const Settings &settings : kSettings) {
    const std::string reference = (dir.path / "reference").string();
    write_members(dir, reference, settings, false);
    const std::string want = slurp(reference);
    ASSERT_FALSE(want.empty());
    if (settings.bytes_in_last_block > 0) {
      EXPECT_EQ(want.size() % static_cast<size_t>(settings.bytes_per_block), 0u);
    }
    for (const KernelCase &kernel : kKernels) {
      SCOPED_TRACE(std::string(kernel.what) + ", block " +
                   std::to_string(settings.bytes_per_block) + ", last " +
                   std::to_string(settings.bytes_in_last_block));
      const std::string path = (dir.path / "moved").string();
      {
        Watch watch(-1);
        g_copy_errno = kernel.copy_errno;
        g_copy_says_zero = kernel.says_zero;
        write_members(dir, path, settings, true);
        if (settings.format == archive_write_set_format_cpio_newc) {
          EXPECT_EQ(g_copy_calls, 0) << "newc data goes through the format";
        } else if (g_last_data_at % 4096 != 0) {
          EXPECT_EQ(g_copy_calls, 0) << "data at " << g_last_data_at << " goes through memory";
        } else {
          ++moved_settings;
          EXPECT_GT(g_copy_calls, 0);
          EXPECT_EQ(g_copy_moved, kernel.copy_errno == 0 && !kernel.says_zero
                                      ? kMembers[2].size
                                      : 0u);
        }
      }
      EXPECT_TRUE(slurp(path) == want) << "archives differ";
    }
  }
  EXPECT_GT(moved_settings, 0) << "no case reached the kernel";
}

// Data whose place in a page differs between the file and the archive is not
// given to the kernel, and the archive is the same.
TEST(LargeIo, DataAtAnotherPlaceInAPageGoesThroughMemory) {
  ScratchDir dir;
  for (const Settings &settings : kSettings) {
    SCOPED_TRACE("block " + std::to_string(settings.bytes_per_block));
    const std::string reference = (dir.path / "reference").string();
    write_members(dir, reference, settings, false, kMisalignedMembers);
    const std::string path = (dir.path / "moved").string();
    {
      Watch watch(-1);
      write_members(dir, path, settings, true, kMisalignedMembers);
      EXPECT_EQ(g_copy_calls, 0);
    }
    EXPECT_TRUE(slurp(path) == slurp(reference)) << "archives differ";
  }
}

// Without a regular-file client or with a compressor the data is copied, and
// the result is still the archive archive_write_data makes.
TEST(LargeIo, DataFromDescriptorThroughAPipeOrACompressor) {
  ScratchDir dir;
  const std::string data = pattern((2 << 20) + 5, 9);
  const std::string source = dir.file("source", data);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip to a file" : "pipe");
    std::string outputs[2];
    for (int use_fd = 0; use_fd < 2; ++use_fd) {
      struct archive *a = archive_write_new();
      archive_write_set_format_ustar(a);
      int fds[2] = {-1, -1};
      std::string path = (dir.path / ("out" + std::to_string(use_fd))).string();
      if (gzip) {
        archive_write_set_compression_gzip(a);
        ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
      } else {
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) > 0, true);
        ASSERT_EQ(archive_write_open_fd(a, fds[1]), ARCHIVE_OK);
      }
      Watch watch(-1);
      std::string piped;
      std::thread reader;
      if (!gzip) {
        reader = std::thread([&] {
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            piped.append(buffer, static_cast<size_t>(n));
        });
      }
      ASSERT_EQ(header(a, "f", data.size()), ARCHIVE_OK);
      if (use_fd) {
        const int fd = ::open(source.c_str(), O_RDONLY);
        int64_t offset = 0;
        ssize_t n;
        while ((n = archive_write_data_from_fd(a, fd, offset, data.size())) > 0) offset += n;
        EXPECT_EQ(n, 0);
        EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
        ::close(fd);
      } else {
        ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
      }
      ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
      archive_write_finish(a);
      EXPECT_EQ(g_copy_calls, 0);
      if (!gzip) {
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        outputs[use_fd] = piped;
      } else {
        outputs[use_fd] = slurp(path);
      }
    }
    EXPECT_FALSE(outputs[0].empty());
    EXPECT_TRUE(outputs[0] == outputs[1]);
  }
}

TEST(LargeIo, DataFromDescriptorErrors) {
  ScratchDir dir;
  const std::string path = (dir.path / "errors.tar").string();
  const std::string source = dir.file("source", pattern(1000, 3));
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  ASSERT_EQ(header(a, "f", 600), ARCHIVE_OK);

  const int unreadable = ::open(source.c_str(), O_WRONLY);
  EXPECT_EQ(archive_write_data_from_fd(a, unreadable, 0, 600), ARCHIVE_FAILED);
  EXPECT_STREQ(archive_error_string(a), "Read error");
  EXPECT_EQ(archive_errno(a), EBADF);
  ::close(unreadable);
  EXPECT_EQ(archive_write_data_from_fd(a, 0, -1, 600), ARCHIVE_FATAL);

  // The declared size bounds what is taken, however much the file holds.
  const int fd = ::open(source.c_str(), O_RDONLY);
  EXPECT_EQ(archive_write_data_from_fd(a, fd, 0, 1000), 600);
  EXPECT_EQ(archive_write_data_from_fd(a, fd, 600, 400), 0);
  ::close(fd);
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  const std::string written = slurp(path);
  ASSERT_EQ(written.size(), 512u + 1024u + 1024u);
  EXPECT_EQ(written.substr(512, 600), pattern(1000, 3).substr(0, 600));
}

}  // namespace
