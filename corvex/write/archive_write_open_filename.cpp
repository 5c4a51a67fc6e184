// Client that creates (or truncates) a named file and writes the archive to
// it; a null or empty name is standard output through the descriptor client.
// Devices and FIFOs get a fully padded last block unless the caller chose
// otherwise; anything else ends where the data ends. A regular file becomes
// the skip file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_fd_client.h"
#include "write/archive_write_private.h"

namespace {

struct FileClient {
  std::string name;
  int fd = -1;
};

int file_open(struct archive *a, void *client_data) {
  auto *client = static_cast<FileClient *>(client_data);
  client->fd = ::open(client->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (client->fd < 0) {
    const int error = errno;
    archive_set_error(a, error, "Failed to open '%s': %s", client->name.c_str(), std::strerror(error));
    return ARCHIVE_FATAL;
  }
  struct stat st;
  if (fstat(client->fd, &st) != 0) {
    archive_set_error(a, errno, "Couldn't stat '%s'", client->name.c_str());
    return ARCHIVE_FATAL;
  }
  __archive_write_fd_settings(a, client->fd, st, false);
  return ARCHIVE_OK;
}

ssize_t file_write(struct archive *a, void *client_data, const void *buffer, size_t length) {
  return __archive_write_fd_block(a, static_cast<FileClient *>(client_data)->fd, buffer, length);
}

int file_close(struct archive *a, void *client_data) {
  std::unique_ptr<FileClient> client(static_cast<FileClient *>(client_data));
  const int written = __archive_write_fd_finish(a);
  if (client->fd >= 0 && ::close(client->fd) != 0 && written == ARCHIVE_OK) {
    // Some file systems report a failed write only here; the archive is lost.
    archive_set_error(a, errno, "Error closing '%s'", client->name.c_str());
    return ARCHIVE_FATAL;
  }
  return written;
}

}  // namespace

extern "C" {

int archive_write_open_filename(struct archive *a, const char *filename) {
  if (filename == nullptr || *filename == '\0') return archive_write_open_fd(a, 1);
  __archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_open");
  std::unique_ptr<FileClient> client;
  try {
    client = std::make_unique<FileClient>();
    client->name = filename;
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  return archive_write_open(a, client.release(), file_open, file_write, file_close);
}

int archive_write_open_file(struct archive *a, const char *filename) {
  return archive_write_open_filename(a, filename);
}

}  // extern "C"
