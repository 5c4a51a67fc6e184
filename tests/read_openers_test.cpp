// Read openers (descriptor, file name, standard input, memory) and
// archive_read_data_into_fd: block sizes, seeking versus reading to skip,
// truncation seen through a seek, and sparse output to files and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"
#include "read_test_support.h"

using namespace std::literals;
using readtest::Block;
using readtest::ScriptedFormat;

// Counts read(2) calls on one descriptor. The library is linked statically
// into this program, so its calls to read() land here.
namespace {
// No descriptor has the number -1, so nothing is counted until a WatchReads sets this. The
// counters are plain globals, which works because the watched descriptor is read only on the
// test's own thread; the pipe threads use other descriptors or only write.
int g_watched_fd = -1;
int g_watched_reads = 0;
size_t g_largest_request = 0;
}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
  if (fd == g_watched_fd) {
    ++g_watched_reads;
    g_largest_request = std::max(g_largest_request, size);
  }
  // Goes to the kernel directly, since calling read() here would call this function again.
  // syscall() keeps the contract of read(): -1 and errno on failure.
  return syscall(SYS_read, fd, buffer, size);
}

namespace {

// Counts for as long as it lives. Make it after the open call, so that the counts cover only the
// reads that follow, and keep one at a time because the counters are shared.
struct WatchReads {
  explicit WatchReads(int fd) {
    g_watched_fd = fd;
    g_watched_reads = 0;
    g_largest_request = 0;
  }
  ~WatchReads() { g_watched_fd = -1; }
  int count() const { return g_watched_reads; }
  size_t largest_request() const { return g_largest_request; }
};

// Test data in which a wrong offset shows up. The term i * 7 alone would repeat every 26 bytes; i
// / 251 shifts the letters by one more step every 251 bytes, so the text repeats only after 251 *
// 26 = 6526 bytes. Byte 0 is 'A', byte 1 is 'H', and byte 251 is 'Q' (1757 + 1 = 1758, and 1758 %
// 26 = 16).
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

class TempDir {
 public:
  TempDir() {
    // Must be a writable array, because mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/readopen.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  // A name used again replaces the old content through O_TRUNC; the table-driven tests rely on
  // this when they write the same file in each round.
  std::string file(const std::string &name, std::string_view content) const {
    std::string p = path_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return p;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A failed open or read ends the loop like end of file does, so the caller sees a short or empty
// string and its comparison fails.
std::string slurp(const std::string &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Frees the archive even when an ASSERT leaves the test early. Declare it after whatever it reads
// from (directory, feeder, buffer), so that it is destroyed first.
struct ReadHandle {
  struct archive *a = archive_read_new();
  ~ReadHandle() { archive_read_finish(a); }
  struct archive_read *r() const { return as_read(a); }
};

// Feeds `content` into a pipe from a thread; the read end is `fd()`.
class PipeFeeder {
 public:
  explicit PipeFeeder(std::string content) : content_(std::move(content)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Started in the constructor body, not in the initializer list: written_ is declared after
    // writer_ and has to be initialized before the thread can store to it.
    writer_ = std::thread([this] {
      size_t done = 0;
      while (done < content_.size()) {
        ssize_t n = ::write(write_fd_, content_.data() + done, content_.size() - done);
        if (n <= 0) break;
        // A write may take only part of the data, so the loop goes on from the count reached so
        // far.
        done += static_cast<size_t>(n);
      }
      // Stored once at the end and without a lock, so written() means something only after join().
      // The close that follows gives the reader its end of file.
      written_ = done;
      ::close(write_fd_);
    });
  }
  // Joins before closing the read end, so a test must read enough for the rest to fit in the pipe,
  // or this waits forever. Reading 60000 of 100000 bytes leaves at most 40000, less than the usual
  // 65536 of a Linux pipe.
  ~PipeFeeder() {
    join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  // May be called twice: a test can join early to look at written(), and the destructor then finds
  // nothing left to join.
  void join() {
    if (writer_.joinable()) writer_.join();
  }
  int fd() const { return read_fd_; }
  size_t written() const { return written_; }

 private:
  std::string content_;
  int read_fd_ = -1, write_fd_ = -1;
  std::thread writer_;
  size_t written_ = 0;
};

// ---- Descriptor and file-name openers ----

TEST(FileClient, RegularFileSkipsWholeBlocksBySeeking) {
  TempDir dir;
  const std::string data = pattern(3000000);
  int fd = ::open(dir.file("a", data).c_str(), O_RDONLY);
  ReadHandle h;
  ASSERT_EQ(archive_read_open_fd(h.a, fd, 10240), ARCHIVE_OK);
  WatchReads reads(fd);
  EXPECT_EQ(__archive_read_skip(h.r(), 25000), 25000);
  // 20480 bytes were seeked over; one read of 103 blocks (the first whole
  // number of blocks past 1 MiB) supplies the other 4520.
  EXPECT_EQ(reads.count(), 1);
  // 102 blocks are 1044480 bytes, just short of 1 MiB (1048576); 103 blocks are 1054720.
  constexpr off_t kRead = 103 * 10240;
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 20480 + kRead);
  ssize_t avail = 0;
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 16, &avail));
  ASSERT_NE(p, nullptr);
  // The file offset is 20480 + 1054720 = 1075200, and 25000 of those bytes have been skipped,
  // which leaves 1050200 in the buffer.
  EXPECT_EQ(avail, 20480 + kRead - 25000);
  EXPECT_EQ(std::string_view(p, 16), std::string_view(data).substr(25000, 16));
  // Bytes passed over by seeking count as part of the position, just as bytes read do.
  EXPECT_EQ(archive_position_compressed(h.a), 20480 + kRead);
  archive_read_close(h.a);
  // F_GETFD returns the descriptor flags, 0 here because close-on-exec was not set; a closed
  // descriptor would give -1.
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
  ::close(fd);
}

TEST(FileClient, PipeSkipsByReading) {
  const std::string data = pattern(100000);
  PipeFeeder feeder(data);
  ReadHandle h;
  ASSERT_EQ(archive_read_open_fd(h.a, feeder.fd(), 10240), ARCHIVE_OK);
  WatchReads reads(feeder.fd());
  EXPECT_EQ(__archive_read_skip(h.r(), 25000), 25000);
  // Two reads of 10240 bytes give at most 20480, so 25000 takes three or more. The count is a
  // lower bound because a pipe may return less than was asked for.
  EXPECT_GE(reads.count(), 3);
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 16, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p, 16), std::string_view(data).substr(25000, 16));
  // 100000 - 25000 = 75000 bytes are left, and the message counts from the start of this skip,
  // including what was already buffered. Failing at the end of input also empties the pipe, which
  // lets the feeder finish.
  EXPECT_EQ(__archive_read_skip(h.r(), 1000000), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a),
               "Truncated input file (needed 1000000 bytes, only 75000 available)");
}

struct ReadSizeCase {
  size_t file_size;
  size_t block_size;
  ssize_t want_first_read;
};

// A regular file is read in pieces of about 1 MiB of whole blocks, or whole
// when it is smaller; a block larger than that is read as it is.
const ReadSizeCase kRegularFileReads[] = {
    {50000, 3000, 50000},       {50000, 10240, 50000},
    {50000, 65536, 50000},      {50000, 0, 50000},
    {3000000, 10240, 1054720},  // 103 blocks
    {3000000, 3000, 1050000},   // 350 blocks
    {3000000, 0, 1054720},      // the default block is 10240
    {3000000, 2097152, 2097152},
};

TEST(FileClient, RegularFilesAreReadInLargePieces) {
  TempDir dir;
  for (const ReadSizeCase &tc : kRegularFileReads) {
    SCOPED_TRACE(std::to_string(tc.file_size) + " bytes, block " + std::to_string(tc.block_size));
    const std::string path = dir.file("a", pattern(tc.file_size));
    ReadHandle h;
    ASSERT_EQ(archive_read_open_filename(h.a, path.c_str(), tc.block_size), ARCHIVE_OK);
    ssize_t avail = 0;
    // Asking for a single byte causes one read, and avail reports all that this read put in the
    // buffer, which shows its size.
    ASSERT_NE(__archive_read_ahead(h.r(), 1, &avail), nullptr);
    EXPECT_EQ(avail, tc.want_first_read);
  }
}

// On a pipe (as on a tape or a device) every read asks for one block, the
// archive's record size.
TEST(FileClient, PipeReadsAskForTheBlockSize) {
  for (size_t block : {size_t{3000}, size_t{10240}}) {
    SCOPED_TRACE(block);
    PipeFeeder feeder(pattern(100000));
    ReadHandle h;
    ASSERT_EQ(archive_read_open_fd(h.a, feeder.fd(), block), ARCHIVE_OK);
    WatchReads reads(feeder.fd());
    EXPECT_EQ(__archive_read_skip(h.r(), 60000), 60000);
    EXPECT_GE(reads.count(), 1);
    // Looks at the size requested, not the size returned, since a pipe may deliver less than a
    // block whatever the reader asks for.
    EXPECT_EQ(reads.largest_request(), block);
  }
}

struct TruncationCase {
  size_t file_size;
  int64_t skip;
  const char *message;
};

// lseek moves past the end of a file without an error, so the count must not come from the seek
// alone. The first file ends on a block boundary (3 * 10240) and the skip covers nine whole
// blocks. The other two end inside the third block; in the last, one byte is missing: after 20480
// bytes, 4521 are needed and 4520 exist.
const TruncationCase kTruncation[] = {
    {30720, 100000, "Truncated input file (needed 100000 bytes, only 30720 available)"},
    {25000, 30000, "Truncated input file (needed 30000 bytes, only 25000 available)"},
    {25000, 25001, "Truncated input file (needed 25001 bytes, only 25000 available)"},
};

TEST(FileClient, SeekNeverClaimsBytesPastTheEnd) {
  TempDir dir;
  for (const TruncationCase &tc : kTruncation) {
    SCOPED_TRACE(tc.message);
    const std::string path = dir.file("t", pattern(tc.file_size));
    ReadHandle h;
    ASSERT_EQ(archive_read_open_filename(h.a, path.c_str(), 10240), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(h.r(), tc.skip), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), tc.message);
  }
}

TEST(FileClient, OpenAndReadFailuresNameTheirSource) {
  TempDir dir;
  {
    ReadHandle h;
    std::string missing = dir.path() + "/missing";
    EXPECT_EQ(archive_read_open_filename(h.a, missing.c_str(), 10240), ARCHIVE_FATAL);
    EXPECT_EQ(archive_error_string(h.a), "Failed to open '" + missing + "': No such file or directory");
    EXPECT_EQ(archive_errno(h.a), ENOENT);
  }
  {
    ReadHandle h;
    // Relies on the test process having no descriptor with this number.
    EXPECT_EQ(archive_read_open_fd(h.a, 987, 10240), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Can't stat fd 987");
    EXPECT_EQ(archive_errno(h.a), EBADF);
  }
  // A directory opens but cannot be read.
  {
    ReadHandle h;
    ASSERT_EQ(archive_read_open_filename(h.a, dir.path().c_str(), 10240), ARCHIVE_OK);
    ssize_t avail = 0;
    EXPECT_EQ(__archive_read_ahead(h.r(), 1, &avail), nullptr);
    // When no data can be returned, avail carries the status code instead of a byte count.
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_EQ(archive_error_string(h.a), "Error reading '" + dir.path() + "': Is a directory");
    EXPECT_EQ(archive_errno(h.a), EISDIR);
  }
  {
    int fd = ::open(dir.path().c_str(), O_RDONLY);
    ReadHandle h;
    ASSERT_EQ(archive_read_open_fd(h.a, fd, 10240), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_ahead(h.r(), 1, nullptr), nullptr);
    EXPECT_EQ(archive_error_string(h.a), "Error reading fd " + std::to_string(fd) + ": Is a directory");
    // Closes the archive while the descriptor is still valid. The handle itself lives to the end
    // of the block, but the descriptor belongs to the test and is closed before that.
    archive_read_close(h.a);
    ::close(fd);
  }
}

TEST(FileClient, RegularFileBecomesTheSkipFile) {
  TempDir dir;
  const std::string path = dir.file("a", "x");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ReadHandle h;
  ASSERT_EQ(archive_read_open_file(h.a, path.c_str(), 512), ARCHIVE_OK);
  // Device and inode together identify a file whatever path leads to it, so they are compared with
  // what stat reports for the same path.
  EXPECT_EQ(h.r()->skip_file_dev, st.st_dev);
  EXPECT_EQ(h.r()->skip_file_ino, static_cast<int64_t>(st.st_ino));
}

TEST(FileClient, StandardInputIsDrainedButNotClosed) {
  const std::string data = pattern(200000);  // more than a pipe holds
  PipeFeeder feeder(data);
  int saved = ::dup(0);
  // Descriptor 0 becomes a second reference to the read end. The feeder keeps its own, so the pipe
  // would not break under the writer even if descriptor 0 were closed.
  ASSERT_EQ(::dup2(feeder.fd(), 0), 0);
  {
    ReadHandle h;
    archive_read_support_format_empty(h.a);
    ASSERT_EQ(archive_read_open_filename(h.a, nullptr, 10240), ARCHIVE_OK);
    // Takes in only the start of the data. The writer is still blocked on a full pipe afterwards,
    // so the close below has real draining to do.
    ASSERT_NE(__archive_read_ahead(h.r(), 100, nullptr), nullptr);
    EXPECT_EQ(archive_read_close(h.a), ARCHIVE_OK);
  }
  feeder.join();  // returns only because close read the rest
  EXPECT_EQ(feeder.written(), data.size());
  EXPECT_EQ(::fcntl(0, F_GETFD), 0) << "standard input stays open";
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(FileClient, EmptyNameReadsStandardInputAndReportsItAsStdin) {
  int saved = ::dup(0);
  TempDir dir;
  // A directory as standard input makes read() fail with EISDIR, which brings out the name used in
  // the error message.
  int dirfd = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_EQ(::dup2(dirfd, 0), 0);
  {
    ReadHandle h;
    ASSERT_EQ(archive_read_open_filename(h.a, "", 10240), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_ahead(h.r(), 1, nullptr), nullptr);
    EXPECT_STREQ(archive_error_string(h.a), "Error reading stdin: Is a directory");
  }
  ::dup2(saved, 0);
  ::close(saved);
  ::close(dirfd);
}

// ---- Memory opener ----

TEST(MemoryClient, HandsOutTheCallersBytesAndSkips) {
  const std::string data = pattern(1000);
  ReadHandle h;
  ASSERT_EQ(archive_read_open_memory(h.a, data.data(), data.size()), ARCHIVE_OK);
  ssize_t avail = 0;
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 10, &avail));
  EXPECT_EQ(p, data.data());  // no copy at all
  // The whole buffer is on offer, although only 10 bytes were asked for.
  EXPECT_EQ(avail, 1000);
  EXPECT_EQ(__archive_read_skip(h.r(), 600), 600);
  EXPECT_EQ(__archive_read_skip(h.r(), 600), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a),
               "Truncated input file (needed 600 bytes, only 400 available)");
}

TEST(MemoryClient, EmptyBufferIsAnEmptyArchive) {
  ReadHandle h;
  archive_read_support_format_empty(h.a);
  ASSERT_EQ(archive_read_open_memory(h.a, "", 0), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
  EXPECT_STREQ(archive_format_name(h.a), "Empty file");
  EXPECT_STREQ(archive_compression_name(h.a), "none");
}

// ---- archive_read_data_into_fd ----

struct IntoFdCase {
  const char *name;
  int64_t size;
  std::vector<Block> blocks;
};

// In the second case the last block ends exactly at the entry's size. In the third, data stops at
// byte 52 and 99948 zeros must follow. The last has no block at all, so its 7 bytes can come only
// from the size.
const IntoFdCase kIntoFd[] = {
    {"dense", 6, {{0, "abc"}, {3, "def"}}},
    {"hole between blocks", 1048576 + 4, {{0, "head"}, {1048576, "tail"}}},
    {"trailing hole", 100000, {{0, "ab"}, {50, "cd"}}},
    {"leading hole", 20, {{10, "0123456789"}}},
    {"only a hole", 7, {}},
};

// Starts from all zeros and lays the blocks over them, so gaps need no code of their own. Blocks
// must lie within size, or the result would grow beyond it or replace() would throw. The leading
// hole case gives 10 zeros, then the ten digits.
std::string expected_bytes(const IntoFdCase &tc) {
  std::string want(static_cast<size_t>(tc.size), '\0');
  for (const Block &b : tc.blocks) want.replace(static_cast<size_t>(b.offset), b.bytes.size(), b.bytes);
  return want;
}

// Opens a handle positioned on the data of the scripted entry.
struct EntryOnHandle {
  // Declared before the handle so that it is destroyed after it; the handle has this format
  // registered for as long as it exists.
  ScriptedFormat format;
  ReadHandle h;
  explicit EntryOnHandle(const IntoFdCase &tc) {
    format.size = tc.size;
    format.blocks = tc.blocks;
    format.register_on(h.a);
    // The input byte is only there to have something to open; the entry's size and data come from
    // the script above. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(archive_read_open_memory(h.a, "x", 1), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  }
};

TEST(DataIntoFd, SeekableFileGetsHolesRelativeToWhereTheEntryStarts) {
  TempDir dir;
  for (const IntoFdCase &tc : kIntoFd) {
    SCOPED_TRACE(tc.name);
    std::string path = dir.path() + "/out";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Block offsets must be added to this starting point: "tail" belongs at 1048576 + 3, not at
    // 1048576.
    ASSERT_EQ(::write(fd, "PRE", 3), 3);  // the entry starts at offset 3
    EntryOnHandle entry(tc);
    EXPECT_EQ(archive_read_data_into_fd(entry.h.a, fd), ARCHIVE_OK) << archive_error_string(entry.h.a);
    // Holds for trailing holes too: the entry that is only a hole leaves the offset at 3 + 7 = 10.
    // Moving the offset does not lengthen a file, so the content check below is what proves that
    // the file really reaches its full size.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3 + tc.size);
    ::close(fd);
    EXPECT_EQ(slurp(path), "PRE" + expected_bytes(tc));
  }
}

TEST(DataIntoFd, LargeHoleStaysAHoleOnDisk) {
  TempDir dir;
  const IntoFdCase tc{"sparse", 8 << 20, {{0, "head"}, {(8 << 20) - 4, "tail"}}};
  std::string path = dir.path() + "/out";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EntryOnHandle entry(tc);
  ASSERT_EQ(archive_read_data_into_fd(entry.h.a, fd), ARCHIVE_OK);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_size, 8 << 20);
  // st_blocks counts units of 512 bytes. Two pieces of 4 bytes need a few file system blocks, far
  // below the 1 MiB limit, while a written gap would take about 8 MiB. The temporary directory's
  // file system must support holes.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the gap was written instead of seeked";
}

TEST(DataIntoFd, PipeAndAppendingFileGetZerosForHoles) {
  TempDir dir;
  for (const IntoFdCase &tc : kIntoFd) {
    SCOPED_TRACE(tc.name);
    {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::string got;
      // Has to run while the entry is being written: the case of just over 1 MiB would fill the
      // pipe and block the writer. Closing the write end stops the loop, and got may be read only
      // after the join.
      std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      });
      {
        EntryOnHandle entry(tc);
        EXPECT_EQ(archive_read_data_into_fd(entry.h.a, fds[1]), ARCHIVE_OK);
      }
      ::close(fds[1]);
      drain.join();
      ::close(fds[0]);
      EXPECT_EQ(got, expected_bytes(tc));
    }
    {
      std::string path = dir.file("app", "PRE");
      // With O_APPEND every write lands at the end of the file whatever the offset is, so a hole
      // made by seeking would vanish and the zeros have to be written out.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      EntryOnHandle entry(tc);
      EXPECT_EQ(archive_read_data_into_fd(entry.h.a, fd), ARCHIVE_OK);
      ::close(fd);
      EXPECT_EQ(slurp(path), "PRE" + expected_bytes(tc));
    }
  }
}

TEST(DataIntoFd, WriteFailureIsReported) {
  const IntoFdCase tc{"dense", 3, {{0, "abc"}}};
  TempDir dir;
  // The descriptor is valid but read-only, so write() itself fails with EBADF.
  int fd = ::open(dir.file("ro", "").c_str(), O_RDONLY);
  EntryOnHandle entry(tc);
  EXPECT_EQ(archive_read_data_into_fd(entry.h.a, fd), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(entry.h.a), "Write error");
  EXPECT_EQ(archive_errno(entry.h.a), EBADF);
  ::close(fd);
}

// ---- Through the real readers ----

TEST(ReadAll, EmptyInputWithEveryFormat) {
  TempDir dir;
  const std::string path = dir.file("empty", "");
  ReadHandle h;
  archive_read_support_compression_all(h.a);
  archive_read_support_format_all(h.a);
  ASSERT_EQ(archive_read_open_filename(h.a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
  EXPECT_STREQ(archive_format_name(h.a), "Empty file");
  EXPECT_STREQ(archive_compression_name(h.a), "none");
}

bool have_gnu_tar() { return ::access("/usr/bin/tar", X_OK) == 0; }

// A 3 MB file of two short runs of data; the rest, the end included, is hole.
std::string make_sparse_file(const TempDir &dir) {
  // The expected content is built in memory, apart from the file, so that it does not depend on
  // how the file system returns holes.
  std::string content(3000000, '\0');
  content.replace(0, 5, "hello");
  content.replace(1000000, 3, "mid");
  std::string path = dir.path() + "/sp";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::pwrite(fd, "hello", 5, 0), 5);
  EXPECT_EQ(::pwrite(fd, "mid", 3, 1000000), 3);
  // The last write ends at byte 1000003; extending the file adds a hole of 1999997 bytes that no
  // later data marks.
  EXPECT_EQ(::ftruncate(fd, 3000000), 0);
  ::close(fd);
  return content;
}

TEST(ReadAll, SparseMembersComeOutWholeWithTheirTrailingHole) {
  if (!have_gnu_tar()) GTEST_SKIP() << "GNU tar is not installed";
  TempDir dir;
  const std::string want = make_sparse_file(dir);
  // GNU tar records the map of holes differently by format: in its own header fields for the two
  // gnu formats, in pax records for posix.
  for (const char *format : {"gnu", "oldgnu", "posix"}) {
    SCOPED_TRACE(format);
    std::string tar = dir.path() + "/sp-" + format + ".tar";
    ASSERT_EQ(std::system(("cd " + dir.path() + " && tar --sparse --format=" + format + " -cf " +
                           tar + " sp").c_str()),
              0);
    // An entry's data can be read through only once, so each sink opens the archive anew.
    for (int sink = 0; sink < 3; ++sink) {
      SCOPED_TRACE(sink);
      ReadHandle h;
      archive_read_support_compression_all(h.a);
      archive_read_support_format_all(h.a);
      ASSERT_EQ(archive_read_open_filename(h.a, tar.c_str(), 10240), ARCHIVE_OK);
      struct archive_entry *e = nullptr;
      ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK) << archive_error_string(h.a);
      EXPECT_EQ(archive_entry_size(e), 3000000);
      std::string got;
      if (sink == 0) {  // archive_read_data in odd-sized pieces
        // 7001 does not divide the data evenly, so reads cross the borders between data and hole
        // at odd places, and the last one is short: 3000000 - 428 * 7001 = 3572 bytes.
        char buffer[7001];
        ssize_t n;
        while ((n = archive_read_data(h.a, buffer, sizeof buffer)) > 0)
          got.append(buffer, static_cast<size_t>(n));
        // Tells a normal end, 0, from an error, which is negative and stops the loop too.
        EXPECT_EQ(n, 0);
      } else if (sink == 1) {  // a seekable file
        std::string out = dir.path() + "/out";
        int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(archive_read_data_into_fd(h.a, fd), ARCHIVE_OK);
        ::close(fd);
        got = slurp(out);
      } else {  // a pipe
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread drain([&] {
          char buf[65536];
          ssize_t n;
          while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        });
        EXPECT_EQ(archive_read_data_into_fd(h.a, fds[1]), ARCHIVE_OK);
        ::close(fds[1]);
        drain.join();
        ::close(fds[0]);
      }
      // Compared as a plain condition so that a failure does not print 3 MB of content.
      EXPECT_TRUE(got == want) << "got " << got.size() << " bytes";
      EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
    }
  }
}

TEST(ReadAll, ArchiveCutInsideAMemberIsTruncatedEvenWhenSkippedBySeeking) {
  TempDir dir;
  // A ustar member of 100000 bytes, then another; the file is cut after
  // 30000 bytes, well inside the first member's data.
  std::string tar;
  auto header = [](const std::string &name, size_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    char field[13];
    // Sizes are stored as octal text: 100000 becomes "00000303240".
    std::snprintf(field, sizeof field, "%011o", static_cast<unsigned>(size));
    h.replace(124, 11, field);
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is defined over the header with its own field taken as eight spaces, so this
    // must come after the other fields are set and before the sum.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    // Bytes are added as unsigned values, so the result does not depend on whether char is signed.
    for (unsigned char c : h) sum += c;
    std::snprintf(field, sizeof field, "%06o", sum);
    // Writes six digits and a NUL; the eighth byte of the field keeps its space.
    h.replace(148, 7, std::string(field, 6) + '\0');
    return h;
  };
  tar += header("big", 100000) + pattern(100000) + std::string(352, '\0');
  tar += header("small", 3) + "abc" + std::string(509, '\0') + std::string(1024, '\0');
  const std::string whole = dir.file("whole.tar", tar);
  const std::string cut = dir.file("cut.tar", std::string_view(tar).substr(0, 30000));
  for (size_t block : {size_t{512}, size_t{10240}}) {
    SCOPED_TRACE(block);
    {
      ReadHandle h;
      archive_read_support_format_all(h.a);
      ASSERT_EQ(archive_read_open_filename(h.a, whole.c_str(), block), ARCHIVE_OK);
      struct archive_entry *e = nullptr;
      ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK) << archive_error_string(h.a);
      // The first member's data was never read, so this call has to skip it and its padding to
      // reach the second header.
      ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK) << archive_error_string(h.a);
      EXPECT_STREQ(archive_entry_pathname(e), "small");
    }
    ReadHandle h;
    archive_read_support_format_all(h.a);
    ASSERT_EQ(archive_read_open_filename(h.a, cut.c_str(), block), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    // The first header is intact, as the cut leaves 30000 - 512 = 29488 bytes of data after it.
    // The error can appear only when the next call tries to pass over the 100000 bytes.
    ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_FATAL);
    EXPECT_NE(std::string(archive_error_string(h.a)).find("Truncated input file"),
              std::string::npos)
        << archive_error_string(h.a);
  }
}

}  // namespace
