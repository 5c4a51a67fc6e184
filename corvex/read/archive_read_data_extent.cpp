// The current entry's data as an extent of the archive file; contract in
// archive_read_data_extent.h.
#include "read/archive_read_data_extent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "archive.h"
#include "read/archive_read_file_client.h"
#include "read/archive_read_private.h"

namespace {

// How many buffered bytes are compared with the file at the computed offset
// before the extent is trusted.
constexpr size_t kProbe = 4096;

}  // namespace

int __archive_read_data_extent(struct archive *handle, int *fd, int64_t *offset, int64_t *length) {
  struct archive_read *a = as_read(handle);
  if (handle->magic != ARCHIVE_READ_MAGIC || handle->state != ARCHIVE_STATE_DATA) return ARCHIVE_WARN;
  if (a->data_raw_length <= 0 || a->data_remaining != 0 || a->data_output_offset != 0)
    return ARCHIVE_WARN;
  // Only the client stage: no decompressor or decoder between.
  if (a->filter == nullptr || a->filter->upstream != nullptr || a->filter->bidder != nullptr)
    return ARCHIVE_WARN;
  int file = __archive_read_file_client_fd(handle);
  if (file < 0) return ARCHIVE_WARN;

  // The bytes ahead are the first of the data; they also prove the offset.
  ssize_t avail = 0;
  const void *ahead = __archive_read_ahead(a, 1, &avail);
  if (ahead == nullptr || avail <= 0) return ARCHIVE_WARN;
  // Everything read from the file that the format has not consumed yet lies
  // between the data's start and the file position.
  off_t pos = ::lseek(file, 0, SEEK_CUR);
  int64_t buffered = handle->position_compressed - handle->position_uncompressed;
  if (pos < 0 || buffered < 0 || buffered > pos) return ARCHIVE_WARN;
  int64_t start = static_cast<int64_t>(pos) - buffered;
  struct stat st;
  if (::fstat(file, &st) != 0 || a->data_raw_length > st.st_size - start) return ARCHIVE_WARN;

  size_t probe = static_cast<size_t>(avail) < kProbe ? static_cast<size_t>(avail) : kProbe;
  if (static_cast<int64_t>(probe) > a->data_raw_length) probe = static_cast<size_t>(a->data_raw_length);
  char check[kProbe];
  if (::pread(file, check, probe, static_cast<off_t>(start)) != static_cast<ssize_t>(probe) ||
      std::memcmp(check, ahead, probe) != 0)
    return ARCHIVE_WARN;

  *fd = file;
  *offset = start;
  *length = a->data_raw_length;
  return ARCHIVE_OK;
}

int __archive_read_data_extent_done(struct archive *handle) { return archive_read_data_skip(handle); }
