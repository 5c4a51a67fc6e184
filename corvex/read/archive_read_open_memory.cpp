// Opening a read handle on bytes held in memory. The whole remainder is handed
// out as one block, so read-ahead never copies; skipping just moves the
// cursor. The bytes stay the caller's and must outlive the handle's use.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "archive.h"

namespace {

struct memory_client {
  const char *start;
  const char *next;
  const char *end;
};

ssize_t memory_read(struct archive *, void *data, const void **block) {
  auto *client = static_cast<memory_client *>(data);
  *block = client->next;
  size_t left = static_cast<size_t>(client->end - client->next);
  // One block may not exceed what a signed size can report.
  if (left > static_cast<size_t>(SSIZE_MAX)) left = static_cast<size_t>(SSIZE_MAX);
  client->next += left;
  return static_cast<ssize_t>(left);
}

int64_t memory_skip(struct archive *, void *data, int64_t request) {
  auto *client = static_cast<memory_client *>(data);
  if (request <= 0) return 0;
  uint64_t left = static_cast<uint64_t>(client->end - client->next);
  uint64_t step = static_cast<uint64_t>(request) < left ? static_cast<uint64_t>(request) : left;
  client->next += step;
  return static_cast<int64_t>(step);
}

int64_t memory_seek(struct archive *a, void *data, int64_t offset, int whence) {
  auto *client = static_cast<memory_client *>(data);
  uint64_t size = static_cast<uint64_t>(client->end - client->start);
  uint64_t target;
  if (whence == SEEK_SET && offset >= 0 && static_cast<uint64_t>(offset) <= size)
    target = static_cast<uint64_t>(offset);
  else if (whence == SEEK_END && offset <= 0 && 0 - static_cast<uint64_t>(offset) <= size)
    target = size - (0 - static_cast<uint64_t>(offset));
  else {
    archive_set_error(a, EINVAL, "Seek outside of the memory buffer");
    return ARCHIVE_FATAL;
  }
  client->next = client->start + target;
  return static_cast<int64_t>(target);
}

int memory_close(struct archive *, void *data) {
  std::unique_ptr<memory_client> owner(static_cast<memory_client *>(data));
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_open_memory(struct archive *a, const void *buffer, size_t size) {
  std::unique_ptr<memory_client> client;
  try {
    client = std::make_unique<memory_client>();
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  client->start = static_cast<const char *>(buffer);
  client->next = client->start;
  client->end = client->next + (buffer == nullptr ? 0 : size);
  archive_read_set_seek_callback(a, memory_seek);
  return archive_read_open2(a, client.release(), nullptr, memory_read, memory_skip,
                            memory_close);
}
