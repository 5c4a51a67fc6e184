// Writing the rest of an entry's data to a file descriptor. Holes of a
// sparse entry become holes on a seekable regular file (the descriptor's
// position when the call starts is the entry's offset 0) and zero bytes on
// anything else: pipes, terminals, files opened for appending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "archive.h"
#include "read/archive_read_private.h"

namespace {

constexpr size_t kMaxWrite = 1048576;
constexpr size_t kZeroChunk = 65536;
const char kZeros[kZeroChunk] = {};

class EntryOutput {
 public:
  EntryOutput(struct archive *a, int fd) : a_(a), fd_(fd) {
    struct stat st;
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0) {
      start_ = ::lseek(fd, 0, SEEK_CUR);
      seekable_ = start_ >= 0;
    }
  }

  int64_t offset() const { return offset_; }

  int write(const char *bytes, size_t size) {
    while (size > 0) {
      size_t piece = size < kMaxWrite ? size : kMaxWrite;
      ssize_t written = ::write(fd_, bytes, piece);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        archive_set_error(a_, written < 0 ? errno : EIO, "Write error");
        return ARCHIVE_FATAL;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
      offset_ += written;
    }
    return ARCHIVE_OK;
  }

  // Advances the output to entry offset `target` (> offset()).
  int hole_to(int64_t target) {
    if (!seekable_) return zeros_to(target);
    if (target > INT64_MAX - start_) {
      archive_set_error(a_, EFBIG, "Seek error");
      return ARCHIVE_FATAL;
    }
    off_t wanted = static_cast<off_t>(start_ + target);
    off_t reached = ::lseek(fd_, wanted, SEEK_SET);
    if (reached != wanted) {
      archive_set_error(a_, reached < 0 ? errno : EIO, "Seek error");
      return ARCHIVE_FATAL;
    }
    offset_ = target;
    return ARCHIVE_OK;
  }

  // A hole at the very end must still make the file that long: seek to its
  // last byte and write a zero there.
  int final_hole_to(int64_t target) {
    if (!seekable_) return zeros_to(target);
    if (target - offset_ > 1) {
      int r = hole_to(target - 1);
      if (r != ARCHIVE_OK) return r;
    }
    return write(kZeros, 1);
  }

 private:
  int zeros_to(int64_t target) {
    while (offset_ < target) {
      uint64_t left = static_cast<uint64_t>(target - offset_);
      int r = write(kZeros, left < kZeroChunk ? static_cast<size_t>(left) : kZeroChunk);
      if (r != ARCHIVE_OK) return r;
    }
    return ARCHIVE_OK;
  }

  struct archive *a_;
  int fd_;
  bool seekable_ = false;
  off_t start_ = 0;
  int64_t offset_ = 0;  // entry offset of the next byte written
};

}  // namespace

extern "C" int archive_read_data_into_fd(struct archive *handle, int fd) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA,
                        "archive_read_data_into_fd");
  struct archive_read *a = as_read(handle);
  EntryOutput out(handle, fd);
  for (;;) {
    const void *block = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = archive_read_data_block(handle, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return r;
    if (offset < out.offset()) {
      archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
      return ARCHIVE_RETRY;
    }
    if (offset > out.offset()) {
      r = out.hole_to(offset);
      if (r != ARCHIVE_OK) return r;
    }
    r = out.write(static_cast<const char *>(block), size);
    if (r != ARCHIVE_OK) return r;
  }
  if (a->data_entry_size > out.offset()) return out.final_hole_to(a->data_entry_size);
  return ARCHIVE_OK;
}
