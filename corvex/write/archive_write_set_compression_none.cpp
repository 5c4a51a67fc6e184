// The pass-through compressor: gathers the format's output into chunks for
// the client. A chunk is one block (bytes_per_block) on tapes, pipes and
// devices, so each client write is one record; on a regular file it is about
// 1 MiB of whole blocks, so the archive is written in few large calls.
// Whole chunks are handed to the client straight from the caller's buffer;
// only the pieces that do not fill a chunk are copied, so every byte is
// copied at most once. The last chunk follows the last-block rule
// (__archive_write_last_block_size).
//
// On a regular-file archive, file data may also be moved into the archive by
// the kernel (write_from_fd): what is gathered is sent first, so the archive
// file's position is the stream position, and the moved bytes then count as
// part of the current chunk. Padding at the end depends only on the stream
// position modulo the block size, which the chunk offset keeps, so the archive
// ends exactly as it would had every byte gone through the chunk.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

struct NoneState {
  std::vector<unsigned char> buffer;  // one chunk; empty when blocking is off
  // Bytes of the current chunk so far, counted from the chunk's start; those
  // before `sent` have already gone to the client (before data was moved in
  // the kernel), the rest wait in `buffer` at the same offsets.
  size_t used = 0;
  size_t sent = 0;
};

NoneState *state_of(struct archive_write *a) { return static_cast<NoneState *>(a->compressor.data); }

// Sends what waits in the chunk, keeping its offset.
int send_waiting(struct archive_write *a, NoneState &state) {
  if (state.used == state.sent) return ARCHIVE_OK;
  if (__archive_write_client_all(a, state.buffer.data() + state.sent, state.used - state.sent) !=
      ARCHIVE_OK)
    return ARCHIVE_FATAL;
  state.sent = state.used;
  return ARCHIVE_OK;
}

int none_write(struct archive_write *a, const void *buffer, size_t length) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  NoneState *state = state_of(a);
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;

  if (state->buffer.empty()) {
    if (__archive_write_client_all(a, p, remaining) != ARCHIVE_OK) return ARCHIVE_FATAL;
  } else {
    const size_t chunk = state->buffer.size();
    if (state->used > 0) {
      size_t n = std::min(remaining, chunk - state->used);
      std::memcpy(state->buffer.data() + state->used, p, n);
      state->used += n;
      p += n;
      remaining -= n;
      if (state->used == chunk) {
        if (send_waiting(a, *state) != ARCHIVE_OK) return ARCHIVE_FATAL;
        state->used = state->sent = 0;
      }
    }
    // Whole chunks go to the client from the caller's memory, one call each
    // unless the client takes less (a signal interrupting a write to a pipe):
    // then the rest of that chunk follows, so chunks stay whole and in step
    // with the blocks.
    while (remaining >= chunk) {
      if (__archive_write_client_all(a, p, chunk) != ARCHIVE_OK) return ARCHIVE_FATAL;
      p += chunk;
      remaining -= chunk;
    }
    if (remaining > 0) {
      std::memcpy(state->buffer.data() + state->used, p, remaining);
      state->used += remaining;
    }
  }
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

ssize_t none_write_from_fd(struct archive_write *a, int fd, int64_t offset, size_t length) {
#if defined(__linux__)
  NoneState *state = state_of(a);
  // The kernel moves data page by page: when the file offset and the archive
  // offset do not fall at the same place in a page (a tar member's data
  // starts at any multiple of 512), every page is copied in two pieces, and a
  // read and a write of the same bytes through memory is faster (about 0.6x
  // the time on ext4). Those are left to the copy through the buffer, which
  // is decided before anything is flushed, so the chunks stay whole. The
  // archive offset is where the bytes waiting in the chunk will end.
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (a->client_fd_start < 0) return ARCHIVE_RETRY;
  const int64_t here = a->client_fd_start + a->archive.position_compressed +
                       static_cast<int64_t>(state->used - state->sent);
  if (page > 0 && (here - offset) % page != 0) return ARCHIVE_RETRY;
  if (send_waiting(a, *state) != ARCHIVE_OK) return ARCHIVE_FATAL;
  // The kernel's copy goes after what the output thread still holds.
  if (a->async_output && a->async_output->drain(&a->archive) != ARCHIVE_OK) return ARCHIVE_FATAL;
  loff_t from = static_cast<loff_t>(offset);
  size_t moved = 0;
  while (moved < length) {
    const ssize_t n = ::copy_file_range(fd, &from, a->client_fd, nullptr, length - moved, 0);
    if (n > 0) {
      moved += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      // Some file systems report 0 for files they cannot copy from; only a
      // read can tell that from the end of the file.
      if (moved == 0) return ARCHIVE_RETRY;
      break;
    }
    if (errno == EINTR) continue;
    if (moved > 0) break;  // count what was moved; the next call finds out
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      archive_set_error(&a->archive, errno, "Write error");
      return ARCHIVE_FATAL;
    }
    // The kernel refuses to move data between these two files (EXDEV,
    // EINVAL, EOPNOTSUPP, ENOSYS ...), or a failure that may lie on either
    // side: the copy through read and write does the work or says which file
    // failed.
    return ARCHIVE_RETRY;
  }
  a->archive.position_compressed += static_cast<int64_t>(moved);
  a->archive.position_uncompressed += static_cast<int64_t>(moved);
  if (!state->buffer.empty()) {
    state->used = (state->used + moved) % state->buffer.size();
    state->sent = state->used;
  }
  return static_cast<ssize_t>(moved);
#else
  (void)a;
  (void)fd;
  (void)offset;
  (void)length;
  return ARCHIVE_RETRY;
#endif
}

int none_finish(struct archive_write *a) {
  const auto state = __archive_write_take<NoneState>(a->compressor.data);
  if (state == nullptr) return ARCHIVE_OK;
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  if (state->used == 0) return ARCHIVE_OK;  // the last full chunk has gone out
  const size_t end = std::min(__archive_write_last_block_size(a, state->used),
                              state->buffer.size());
  if (end <= state->sent) return ARCHIVE_OK;
  std::memset(state->buffer.data() + state->used, 0, end - state->used);
  return __archive_write_client_all(a, state->buffer.data() + state->sent, end - state->sent);
}

int none_init(struct archive_write *a) {
  a->archive.compression = ARCHIVE_COMPRESSION_NONE;
  a->archive.compression_name = "none";
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  std::unique_ptr<NoneState> state;
  try {
    state = std::make_unique<NoneState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for output buffering");
    return ARCHIVE_FATAL;
  }
  if (const size_t chunk = __archive_write_output_chunk(a); chunk > 0) {
    try {
      state->buffer.resize(chunk);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
      return ARCHIVE_FATAL;
    }
  }
  a->compressor.data = state.release();
  a->compressor.write = none_write;
  a->compressor.write_from_fd = a->client_fd >= 0 ? none_write_from_fd : nullptr;
  a->compressor.finish = none_finish;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_none(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_none");
  struct archive_write *a = as_write(_a);
  // Release the configuration of a compressor selected before this one.
  if (a->compressor.finish != nullptr) a->compressor.finish(a);
  a->compressor = {};
  a->compressor.init = none_init;
  _a->compression = ARCHIVE_COMPRESSION_NONE;
  _a->compression_name = "none";
  return ARCHIVE_OK;
}
