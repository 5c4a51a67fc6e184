// Client that writes the archive into a buffer the caller owns. The last
// block is not padded (unless the caller set bytes in last block), `*used`
// always holds the bytes stored so far, and a write that does not fit fails
// the archive (nothing of it is stored).
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

struct MemoryClient {
  unsigned char *buffer;
  size_t size;
  size_t *used;
};

int memory_open(struct archive *a, void *client_data) {
  auto *client = static_cast<MemoryClient *>(client_data);
  *client->used = 0;
  if (archive_write_get_bytes_in_last_block(a) < 0) archive_write_set_bytes_in_last_block(a, 1);
  return ARCHIVE_OK;
}

ssize_t memory_write(struct archive *a, void *client_data, const void *buffer, size_t length) {
  auto *client = static_cast<MemoryClient *>(client_data);
  if (length > client->size - *client->used) {
    archive_set_error(a, ENOMEM, "Buffer exhausted");
    return -1;
  }
  std::memcpy(client->buffer + *client->used, buffer, length);
  *client->used += length;
  return static_cast<ssize_t>(length);
}

int memory_close(struct archive *, void *client_data) {
  std::unique_ptr<MemoryClient> client(static_cast<MemoryClient *>(client_data));
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_open_memory(struct archive *a, void *buffer, size_t size,
                                         size_t *used) {
  __archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_open");
  if (used == nullptr || (buffer == nullptr && size != 0)) {
    archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "Invalid buffer for archive_write_open_memory");
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<MemoryClient> client;
  try {
    client = std::make_unique<MemoryClient>(
        MemoryClient{static_cast<unsigned char *>(buffer), size, used});
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  return archive_write_open(a, client.release(), memory_open, memory_write, memory_close);
}
