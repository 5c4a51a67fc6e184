// Extraction of the current entry to disk: the entry's header and data go
// through a disk writer, which the read handle owns (made on first use) or
// the caller supplies.
//
// Large entries of an archive read from a file with no filter move into the
// extracted file inside the kernel (copy_file_range); the rest is copied
// block by block, and the disk writer gathers the blocks into large writes.
//
// Disk-side failures reach the caller as ARCHIVE_WARN with the disk writer's
// message copied to the read handle, so the read handle stays usable for the
// next entry; read-side failures during the data copy keep their severity.
// Called when no entry is open (after a failed header), extraction makes
// nothing and returns ARCHIVE_FAILED, or ARCHIVE_FATAL on a dead handle.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "disk/archive_write_disk_fd.h"
#include "read/archive_read_data_extent.h"
#include "read/archive_read_private.h"

// The read handle's extraction state (its `extract` field), owned by the read
// handle from first use to its close, which calls the cleanup below.
struct archive_read_extract {
  struct archive *ad = nullptr;  // disk writer, with the standard lookups
  void (*extract_progress)(void *) = nullptr;
  void *extract_progress_user_data = nullptr;
};

namespace {

// Closes the disk writer (which finishes an entry left open and applies its
// deferred directory fix-ups), then releases it and the state. A failure
// joins the close result and leaves the disk writer's message on the read
// handle, where the caller looks for it.
int archive_read_extract_cleanup(struct archive_read *a) {
  std::unique_ptr<struct archive_read_extract> owned(a->extract);
  a->extract = nullptr;
  int ret = ARCHIVE_OK;
  if (owned && owned->ad != nullptr) {
    ret = archive_write_close(owned->ad);
    if (ret != ARCHIVE_OK) archive_copy_error(&a->archive, owned->ad);
    int finished = archive_write_finish(owned->ad);
    if (finished < ret) ret = finished;
  }
  return ret;
}

struct archive_read_extract *get_extract(struct archive_read *a) {
  if (a->extract != nullptr) return a->extract;
  std::unique_ptr<struct archive_read_extract> state;
  try {
    state = std::make_unique<struct archive_read_extract>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't extract");
    return nullptr;
  }
  state->ad = archive_write_disk_new();
  if (state->ad == nullptr) {
    archive_set_error(&a->archive, ENOMEM, "Can't extract");
    return nullptr;
  }
  archive_write_disk_set_standard_lookup(state->ad);
  a->extract = state.release();
  a->cleanup_archive_extract = archive_read_extract_cleanup;
  return a->extract;
}

// Entries at least this large move from archive to file inside the kernel
// when they can; smaller ones are mostly in the read-ahead already.
constexpr int64_t kMinKernelCopy = 256 * 1024;

// Moves the entry's data from the archive file into the disk writer's file
// with copy_file_range, when both ends allow it (see
// archive_read_data_extent.h and archive_write_disk_fd.h). Returns 1 when
// all the data moved and the read handle stepped over them (*status is that
// step's result), 0 when the caller must copy the data itself: the kernel
// refused (EXDEV, EINVAL, EOPNOTSUPP, ENOSYS, or any other error) or the
// archive ended early. Bytes already moved are simply written again.
int kernel_copy(struct archive *ar, struct archive *aw, int *status) {
#ifdef __linux__
  int64_t size = 0;
  int out = __archive_write_disk_data_fd(aw, &size);
  if (out < 0 || size < kMinKernelCopy) return 0;
  int in = -1;
  int64_t start = 0, length = 0;
  if (__archive_read_data_extent(ar, &in, &start, &length) != ARCHIVE_OK || length != size) return 0;
  // The kernel moves data page by page: when the entry's data does not start
  // at the beginning of a page of the archive (a tar member's data starts at
  // any multiple of 512), every page is copied in two pieces, slower than a
  // read and a write through memory.
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0 && start % page != 0) return 0;
  loff_t in_off = start;
  loff_t out_off = 0;
  int64_t left = length;
  while (left > 0) {
    size_t piece = left > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(left);
    ssize_t n = copy_file_range(in, &in_off, out, &out_off, piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    left -= n;
  }
  __archive_write_disk_data_written(aw, length);
  *status = __archive_read_data_extent_done(ar);
  return 1;
#else
  (void)ar;
  (void)aw;
  (void)status;
  return 0;
#endif
}

int copy_data(struct archive *ar, struct archive *aw) {
  struct archive_read_extract *extract = get_extract(as_read(ar));
  if (extract == nullptr) return ARCHIVE_FATAL;
  int moved = ARCHIVE_OK;
  if (kernel_copy(ar, aw, &moved)) {
    if (extract->extract_progress != nullptr)
      extract->extract_progress(extract->extract_progress_user_data);
    return moved;
  }
  for (;;) {
    const void *buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = archive_read_data_block(ar, &buff, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r != ARCHIVE_OK) return r;
    int w = static_cast<int>(archive_write_data_block(aw, buff, size, offset));
    if (w < ARCHIVE_WARN) w = ARCHIVE_WARN;
    if (w != ARCHIVE_OK) {
      archive_set_error(ar, archive_errno(aw), "%s", archive_error_string(aw));
      return w;
    }
    if (extract->extract_progress != nullptr)
      extract->extract_progress(extract->extract_progress_user_data);
  }
}

}  // namespace

extern "C" {

int archive_read_extract(struct archive *ar, struct archive_entry *entry, int flags) {
  __archive_check_magic(ar, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract");
  struct archive_read_extract *extract = get_extract(as_read(ar));
  if (extract == nullptr) return ARCHIVE_FATAL;
  archive_write_disk_set_options(extract->ad, flags);
  return archive_read_extract2(ar, entry, extract->ad);
}

int archive_read_extract2(struct archive *ar, struct archive_entry *entry, struct archive *ad) {
  __archive_check_magic(ar, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract2");
  struct archive_read *a = as_read(ar);
  if (ar->state != ARCHIVE_STATE_DATA) {
    // No entry is open (the last header read failed, or none was read):
    // nothing is made on disk, and the handle stays usable for the next
    // header. The failed header's message, when there is one, names the
    // real cause and is kept.
    if (archive_error_string(ar) == nullptr)
      archive_set_error(ar, ARCHIVE_ERRNO_PROGRAMMER, "No entry to extract");
    return ar->state == ARCHIVE_STATE_FATAL ? ARCHIVE_FATAL : ARCHIVE_FAILED;
  }
  archive_write_disk_set_skip_file(ad, a->skip_file_dev, a->skip_file_ino);
  int r = archive_write_header(ad, entry);
  if (r < ARCHIVE_WARN) r = ARCHIVE_WARN;
  if (r != ARCHIVE_OK)
    archive_copy_error(ar, ad);
  else
    r = copy_data(ar, ad);
  int r2 = archive_write_finish_entry(ad);
  if (r2 < ARCHIVE_WARN) r2 = ARCHIVE_WARN;
  if (r2 != ARCHIVE_OK && r == ARCHIVE_OK) archive_copy_error(ar, ad);
  return r < r2 ? r : r2;
}

int archive_read_extract_set_threads(struct archive *ar, int threads) {
  struct archive_read_extract *extract = get_extract(as_read(ar));
  if (extract == nullptr) return ARCHIVE_FATAL;
  int r = archive_write_disk_set_threads(extract->ad, threads);
  if (r != ARCHIVE_OK) archive_copy_error(ar, extract->ad);
  return r;
}

void archive_read_extract_set_progress_callback(struct archive *ar, void (*progress)(void *),
                                                void *user_data) {
  struct archive_read_extract *extract = get_extract(as_read(ar));
  if (extract != nullptr) {
    extract->extract_progress = progress;
    extract->extract_progress_user_data = user_data;
  }
}

}  // extern "C"
