// The write core: blocking and the last-block rule, the openers' padding
// choice (regular file, pipe, standard output, memory), option routing, format
// selection, the skip file and the refusals of a handle that cannot write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "last_block_test_support.h"
#include "write/archive_write_private.h"

namespace fs = std::filesystem;

namespace {

// Drives the write handle through its public calls and compares what reaches the client with sizes
// worked out by hand. A test makes a handle, picks a format and blocking before opening it, then
// writes a header, its data and the close, and frees the handle at the end. Many expectations rest
// on one figure: a ustar archive of one three-byte member is 512 header bytes, 512 bytes of padded
// data and 1024 bytes of end blocks, 2048 in all. Output goes to a recording callback, a scratch
// file, a pipe or a buffer, so both the bytes and the way they were handed over can be checked.
struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// The size has to be set before the header is written, because ustar stores it ahead of the data.
// The returned pointer owns the entry and frees it when the test leaves scope, also after a failed
// ASSERT.
EntryPtr regular(const char *path, int64_t size) {
  EntryPtr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), path);
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), size);
  return e;
}

// Writes one ustar member holding "abc" and closes; returns close's status.
int write_abc(struct archive *a) {
  auto e = regular("abc", 3);
  int r = archive_write_header(a, e.get());
  if (r != ARCHIVE_OK) return r;
  // A short count is turned into ARCHIVE_FATAL, so callers need to check just one status.
  if (archive_write_data(a, "abc", 3) != 3) return ARCHIVE_FATAL;
  // Buffered bytes are flushed here, so a client's failure may show up only in this status.
  return archive_write_close(a);
}

// Records every client call: its length and where its bytes came from.
struct Recorder {
  // Holds only the bytes the client accepted, so a retried remainder must not appear twice.
  std::string bytes;
  std::vector<std::pair<const void *, size_t>> calls;
  size_t max_take = SIZE_MAX;  // a client that takes at most this much per call
  bool fail = false;
};
ssize_t record_write(struct archive *a, void *data, const void *buffer, size_t length) {
  auto *r = static_cast<Recorder *>(data);
  // The message set here is the one the failure test expects to read back from the handle.
  if (r->fail) {
    archive_set_error(a, EIO, "client refused");
    return -1;
  }
  size_t n = std::min(length, r->max_take);
  // The offered length is recorded, not the capped one. With max_take at 100, a 2048-byte archive
  // needs at least 21 calls.
  r->calls.emplace_back(buffer, length);
  r->bytes.append(static_cast<const char *>(buffer), n);
  return static_cast<ssize_t>(n);
}

TEST(WriteCore, LastBlockRule) {
  const LastBlockCase cases[] = {
      {10240, -1, 2048, 10240}, {10240, 0, 2048, 10240}, {10240, 1, 2048, 2048},
      {10240, 512, 2049, 2560}, {10240, 512, 10100, 10240}, {10240, 4096, 9000, 10240},
      {10240, 1, 10240, 10240}, {0, -1, 700, 700},
  };
  expect_last_block_sizes(cases);
}

// The process id keeps parallel runs apart. The destructor removes the directory even when an
// ASSERT returns early, so tests in one process can reuse the path.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("write_core_test." + std::to_string(getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
};

TEST(WriteCore, RegularFileEndsWithTheDataPipesGetWholeBlocks) {
  ScratchDir dir;
  std::string file = (dir.path / "one.tar").string();
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  // The opener itself changed this setting to 1, which is why the file stops at 2048 bytes and not
  // at a full block.
  EXPECT_EQ(archive_write_get_bytes_in_last_block(a), 1);
  ASSERT_EQ(write_abc(a), ARCHIVE_OK);
  EXPECT_EQ(archive_position_uncompressed(a), 2048);
  EXPECT_EQ(archive_position_compressed(a), 2048);
  archive_write_finish(a);
  EXPECT_EQ(fs::file_size(file), 2048u);

  // The whole archive is written before anything is read, in one thread, so it must fit in the
  // pipe's own buffer or the write would block.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_fd(a, fds[1]), ARCHIVE_OK);
  ASSERT_EQ(write_abc(a), ARCHIVE_OK);
  // The position counts the padding too: 2048 bytes of archive rounded up to one default block.
  EXPECT_EQ(archive_position_compressed(a), 10240);
  archive_write_finish(a);
  // The read loop below ends only when no write end is left open.
  close(fds[1]);
  std::string piped;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) piped.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(piped.size(), 10240u);
  EXPECT_EQ(piped.substr(512, 3), "abc");
}

TEST(WriteCore, StandardOutputIsPaddedEvenWhenItIsARegularFile) {
  ScratchDir dir;
  std::string file = (dir.path / "stdout.tar").string();
  for (bool by_name : {false, true}) {
    // Pending test output must leave the stdio buffer before descriptor 1 is redirected, or it
    // could end up in the archive file.
    std::fflush(stdout);
    int saved = dup(1);
    // O_TRUNC clears the first pass's archive, so each size check sees only its own output.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    struct archive *a = archive_write_new();
    archive_write_set_format_ustar(a);
    // Results are kept in variables and checked after descriptor 1 is restored, since a failure
    // message printed now would go into the archive.
    int opened = by_name ? archive_write_open_filename(a, nullptr) : archive_write_open_fd(a, 1);
    int closed = write_abc(a);
    archive_write_finish(a);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(opened, ARCHIVE_OK);
    EXPECT_EQ(closed, ARCHIVE_OK);
    EXPECT_EQ(fs::file_size(file), 10240u) << (by_name ? "null name" : "descriptor 1");
  }
}

TEST(WriteCore, WholeBlocksGoStraightFromTheCallersBuffer) {
  Recorder rec;
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_per_block(a, 1024);
  archive_write_set_bytes_in_last_block(a, 1);
  ASSERT_EQ(archive_write_open(a, &rec, nullptr, record_write, nullptr), ARCHIVE_OK);
  std::string data(5000, 'z');
  auto e = regular("big", 5000);
  ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
  // The full count is returned although 392 bytes are still buffered: 5000 - 512 - 4 * 1024.
  ASSERT_EQ(archive_write_data(a, data.data(), data.size()), 5000);
  // Header 512 + 512 data bytes fill the first block; then four whole blocks
  // come from `data` itself, without a copy.
  ASSERT_EQ(rec.calls.size(), 5u);
  for (size_t i = 0; i < rec.calls.size(); ++i) EXPECT_EQ(rec.calls[i].second, 1024u);
  // Starts at 1 because the first block mixes header and data and so has to be assembled
  // elsewhere.
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(rec.calls[i].first, data.data() + 512 + (i - 1) * 1024) << i;
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  // Data is padded from 5000 to 5120, and the total of 6656 is six and a half blocks, so the last
  // one goes out short.
  EXPECT_EQ(rec.bytes.size(), 512u + 5120 + 1024);
  EXPECT_EQ(rec.bytes.substr(512, 5000), data);
}

TEST(WriteCore, ShortClientWritesAreRetriedAndBlockingOffPassesWritesThrough) {
  std::string reference;
  // Variant 0 must run first, because its output is the reference for the client that takes 100
  // bytes at a time and for blocking turned off.
  for (int variant = 0; variant < 3; ++variant) {
    Recorder rec;
    struct archive *a = archive_write_new();
    archive_write_set_format_ustar(a);
    archive_write_set_bytes_in_last_block(a, 1);
    if (variant == 1) rec.max_take = 100;
    if (variant == 2) archive_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(archive_write_open(a, &rec, nullptr, record_write, nullptr), ARCHIVE_OK);
    ASSERT_EQ(write_abc(a), ARCHIVE_OK);
    archive_write_finish(a);
    if (variant == 0) reference = rec.bytes;
    EXPECT_EQ(rec.bytes, reference) << variant;
    if (variant == 2) {
      // Header, data, padding, end blocks: one client call per write, no padding.
      std::vector<size_t> lengths;
      for (auto &c : rec.calls) lengths.push_back(c.second);
      EXPECT_EQ(lengths, (std::vector<size_t>{512, 3, 509, 1024}));
    }
  }
}

TEST(WriteCore, ClientFailureIsFatal) {
  Recorder rec;
  rec.fail = true;
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  // Without blocking the header goes to the client at once, so the failure shows in the header
  // call and not at a later flush.
  archive_write_set_bytes_per_block(a, 0);
  ASSERT_EQ(archive_write_open(a, &rec, nullptr, record_write, nullptr), ARCHIVE_OK);
  auto e = regular("x", 0);
  EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(a), "client refused");
  // The failure sticks to the handle: closing reports it again.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_FATAL);
  archive_write_finish(a);
}

TEST(WriteCore, OptionsReachTheStageThatKnowsThem) {
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  // ustar has no options; the "none" compressor takes none either.
  EXPECT_EQ(archive_write_set_options(a, "compression-level=9"), ARCHIVE_OK);
  // The status above is ARCHIVE_OK, so this message is the only sign that no stage took the
  // option.
  EXPECT_STREQ(archive_error_string(a), "Unsupported option ``compression-level=9''");
  // Addressed to the compressor alone, the same option gives a warning.
  EXPECT_EQ(archive_write_set_compressor_options(a, "compression-level=9"), ARCHIVE_WARN);
  EXPECT_EQ(archive_write_set_format_options(a, "anything"), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_options(a, ""), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_compressor_options(a, nullptr), ARCHIVE_OK);
  archive_write_finish(a);
}

TEST(WriteCore, TheArchiveIsNotAddedToItself) {
  ScratchDir dir;
  std::string file = (dir.path / "self.tar").string();
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  // The file exists only once the opener has run, so its identity is read after the open.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  auto self = regular("self.tar", 0);
  // Device and inode numbers are what mark the entry as the archive itself.
  archive_entry_set_dev(self.get(), st.st_dev);
  archive_entry_set_ino64(self.get(), static_cast<int64_t>(st.st_ino));
  // ARCHIVE_FAILED refuses just this entry; the handle stays usable for the next member.
  EXPECT_EQ(archive_write_header(a, self.get()), ARCHIVE_FAILED);
  EXPECT_STREQ(archive_error_string(a), "Can't add archive to itself");
  EXPECT_EQ(archive_errno(a), 0);
  EXPECT_EQ(write_abc(a), ARCHIVE_OK);
  // The refused entry is counted as well, though the file size below shows it left no bytes.
  EXPECT_EQ(archive_file_count(a), 2);
  archive_write_finish(a);
  EXPECT_EQ(fs::file_size(file), 2048u);
}

TEST(WriteCore, MemoryOpenerStoresExactlyTheArchiveOrFails) {
  std::vector<char> buffer(4096);
  // A nonzero start value proves that the opener resets the count.
  size_t used = 99;
  struct archive *a = archive_write_new();
  archive_write_set_format_ustar(a);
  ASSERT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(write_abc(a), ARCHIVE_OK);
  archive_write_finish(a);
  EXPECT_EQ(used, 2048u);
  EXPECT_EQ(std::string(buffer.data() + 512, 3), "abc");

  a = archive_write_new();
  archive_write_set_format_ustar(a);
  // The stated capacity is what limits the writer, not the 4096 bytes really there. 1000 would
  // hold the header but not the 2048-byte archive.
  ASSERT_EQ(archive_write_open_memory(a, buffer.data(), 1000, &used), ARCHIVE_OK);
  EXPECT_EQ(write_abc(a), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(a), "Buffer exhausted");
  archive_write_finish(a);
  // After the failure the count stays at zero and does not report a partial archive.
  EXPECT_EQ(used, 0u);
}

// `error` is compared only for refused names and `format` only for accepted ones.
struct ByName {
  const char *name;
  int status;
  int format;  // when selected
  const char *error;
};

// Names are matched exactly, including case, and several are aliases of one format. Plain "tar" is
// refused here although the code ARCHIVE_FORMAT_TAR is accepted by the lookup by code.
TEST(WriteCore, FormatSelectionByName) {
  const ByName cases[] = {
      {"ustar", ARCHIVE_OK, ARCHIVE_FORMAT_TAR_USTAR, nullptr},
      {"pax", ARCHIVE_OK, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, nullptr},
      {"posix", ARCHIVE_OK, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, nullptr},
      {"cpio", ARCHIVE_OK, ARCHIVE_FORMAT_CPIO_POSIX, nullptr},
      {"odc", ARCHIVE_OK, ARCHIVE_FORMAT_CPIO_POSIX, nullptr},
      {"newc", ARCHIVE_OK, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, nullptr},
      {"tar", ARCHIVE_FATAL, 0, "No such format 'tar'"},
      {"USTAR", ARCHIVE_FATAL, 0, "No such format 'USTAR'"},
      {"zip", ARCHIVE_OK, ARCHIVE_FORMAT_ZIP, nullptr},
      {"shar", ARCHIVE_OK, ARCHIVE_FORMAT_SHAR_BASE, nullptr},
      {"shardump", ARCHIVE_OK, ARCHIVE_FORMAT_SHAR_DUMP, nullptr},
      {"ar", ARCHIVE_OK, ARCHIVE_FORMAT_AR_BSD, nullptr},
      {"arbsd", ARCHIVE_OK, ARCHIVE_FORMAT_AR_BSD, nullptr},
      {"argnu", ARCHIVE_OK, ARCHIVE_FORMAT_AR_GNU, nullptr},
      {"arsvr4", ARCHIVE_OK, ARCHIVE_FORMAT_AR_GNU, nullptr},
      {"mtree", ARCHIVE_OK, ARCHIVE_FORMAT_MTREE, nullptr},
  };
  for (const ByName &c : cases) {
    struct archive *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, c.name), c.status) << c.name;
    if (c.status == ARCHIVE_OK) {
      EXPECT_EQ(archive_format(a), c.format) << c.name;
    } else {
      EXPECT_STREQ(archive_error_string(a), c.error);
      EXPECT_EQ(archive_errno(a), EINVAL);
    }
    archive_write_finish(a);
  }
}

// A family code selects one concrete member: TAR gives restricted pax, CPIO the POSIX variant and
// SHAR the basic one. A concrete code selects itself.
TEST(WriteCore, FormatSelectionByCode) {
  const std::pair<int, int> selected[] = {
      {ARCHIVE_FORMAT_CPIO, ARCHIVE_FORMAT_CPIO_POSIX},
      {ARCHIVE_FORMAT_CPIO_POSIX, ARCHIVE_FORMAT_CPIO_POSIX},
      {ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC},
      {ARCHIVE_FORMAT_TAR, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
      {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
      {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
      {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_USTAR},
      {ARCHIVE_FORMAT_SHAR, ARCHIVE_FORMAT_SHAR_BASE},
      {ARCHIVE_FORMAT_SHAR_BASE, ARCHIVE_FORMAT_SHAR_BASE},
      {ARCHIVE_FORMAT_SHAR_DUMP, ARCHIVE_FORMAT_SHAR_DUMP},
      {ARCHIVE_FORMAT_ZIP, ARCHIVE_FORMAT_ZIP},
      {ARCHIVE_FORMAT_MTREE, ARCHIVE_FORMAT_MTREE},
  };
  for (auto [code, format] : selected) {
    struct archive *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format(a, code), ARCHIVE_OK) << std::hex << code;
    EXPECT_EQ(archive_format(a), format);
    archive_write_finish(a);
  }
  // A defined constant is not enough: GNU ar can be chosen by name as "argnu", yet its code is
  // refused here.
  for (int code : {ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_AR_GNU, 12345}) {
    struct archive *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format(a, code), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "No such format");
    archive_write_finish(a);
  }
}

TEST(WriteCore, HandlesThatCannotWriteRefuseInsteadOfCrashing) {
  // No format selected.
  Recorder rec;
  struct archive *a = archive_write_new();
  ASSERT_EQ(archive_write_open(a, &rec, nullptr, record_write, nullptr), ARCHIVE_OK);
  auto e = regular("x", 0);
  EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_FATAL);
  // Closing succeeds even after the fatal header, unlike the close that follows a client failure.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_finish(a);
  EXPECT_TRUE(rec.bytes.empty());  // nothing written, so no bytes at all

  // Failed open: the opener's result is returned and later calls are refused.
  a = archive_write_new();
  archive_write_set_format_ustar(a);
  EXPECT_EQ(archive_write_open_filename(a, "/nonexistent-dir/x.tar"), ARCHIVE_FATAL);
  // Only the start of the message is fixed here, so the check searches for a substring and lets
  // more text follow.
  EXPECT_NE(std::strstr(archive_error_string(a), "Failed to open '/nonexistent-dir/x.tar'"),
            nullptr);
  EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_FATAL);
  archive_write_finish(a);

  // The data-block call belongs to the disk writer.
  a = archive_write_new();
  archive_write_set_format_ustar(a);
  EXPECT_EQ(archive_write_data_block(a, "x", 1, 0), ARCHIVE_FATAL);
  archive_write_finish(a);
}

}  // namespace
