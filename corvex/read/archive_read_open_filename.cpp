// Opening a read handle on a named file, or on standard input when the name
// is null or empty. The file client itself lives with archive_read_open_fd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "read/archive_read_file_client.h"
#include "read/archive_read_private.h"

extern "C" int archive_read_open_filename(struct archive *a, const char *name,
                                          size_t block_size) {
  archive_clear_error(a);
  bool from_stdin = name == nullptr || *name == '\0';
  int fd = 0;
  if (!from_stdin) {
    do {
      fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      archive_set_error(a, error, "Failed to open '%s': %s", name, std::strerror(error));
      return ARCHIVE_FATAL;
    }
  }
  // A descriptor this function opened is closed again on failure; once the
  // open succeeds the client's close callback owns it.
  const char *shown = from_stdin ? "" : name;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    archive_set_error(a, errno, "Can't stat '%s'", shown);
    if (!from_stdin) ::close(fd);
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<read_file_client> client;
  try {
    client = std::make_unique<read_file_client>();
    client->name = shown;
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    if (!from_stdin) ::close(fd);
    return ARCHIVE_FATAL;
  }
  client->fd = fd;
  client->block_size = block_size;
  client->by_name = true;
  return __archive_read_open_file_client(a, std::move(client), st);
}

extern "C" int archive_read_open_file(struct archive *a, const char *name, size_t block_size) {
  return archive_read_open_filename(a, name, block_size);
}
