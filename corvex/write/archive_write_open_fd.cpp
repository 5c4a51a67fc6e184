// Client that writes the archive to a descriptor the caller owns. A regular
// file becomes the skip file, so the archive is never added to itself, and is
// written in large chunks, file data possibly moved into it by the kernel
// (see archive_write_private.h, client_fd). Unless
// the caller chose, the last block is padded in full on tapes, other devices,
// pipes and standard output (bytes in last block 0), and not at all on
// anything else (1), so a regular file ends where the data ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_fd_client.h"
#include "write/archive_write_private.h"

namespace {

struct FdClient {
  int fd;
};

int fd_open(struct archive *a, void *client_data) {
  auto *client = static_cast<FdClient *>(client_data);
  struct stat st;
  if (fstat(client->fd, &st) != 0) {
    archive_set_error(a, errno, "Couldn't stat fd %d", client->fd);
    return ARCHIVE_FATAL;
  }
  __archive_write_fd_settings(a, client->fd, st, client->fd == 1);
  return ARCHIVE_OK;
}

ssize_t fd_write(struct archive *a, void *client_data, const void *buffer, size_t length) {
  return __archive_write_fd_block(a, static_cast<FdClient *>(client_data)->fd, buffer, length);
}

int fd_close(struct archive *a, void *client_data) {
  std::unique_ptr<FdClient> client(static_cast<FdClient *>(client_data));
  return __archive_write_fd_finish(a);
}

}  // namespace

void __archive_write_fd_settings(struct archive *a, int fd, const struct stat &st,
                                 bool pad_always) {
  if (S_ISREG(st.st_mode)) {
    archive_write_set_skip_file(a, st.st_dev, st.st_ino);
    as_write(a)->client_is_regular_file = true;
    as_write(a)->client_fd = fd;
    as_write(a)->client_fd_start = ::lseek(fd, 0, SEEK_CUR);
    if (as_write(a)->output_thread_wanted) {
      try {
        as_write(a)->async_output = std::make_unique<AsyncOutput>(fd);
      } catch (const std::system_error &) {
        // No thread to be had: the caller's thread writes.
      } catch (const std::bad_alloc &) {
      }
    }
  }
  if (archive_write_get_bytes_in_last_block(a) < 0) {
    bool pad = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || pad_always;
    archive_write_set_bytes_in_last_block(a, pad ? 0 : 1);
  }
}

ssize_t __archive_write_fd_block(struct archive *a, int fd, const void *buffer, size_t length) {
  if (AsyncOutput *output = as_write(a)->async_output.get()) return output->write(a, buffer, length);
  ssize_t written;
  do {
    written = ::write(fd, buffer, length);
  } while (written < 0 && errno == EINTR);
  if (written <= 0) {
    archive_set_error(a, errno, "Write error");
    return -1;
  }
  return written;
}

int __archive_write_fd_finish(struct archive *a) {
  std::unique_ptr<AsyncOutput> output = std::move(as_write(a)->async_output);
  return output ? output->finish(a) : ARCHIVE_OK;
}

extern "C" int archive_write_open_fd(struct archive *a, int fd) {
  __archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_open");
  std::unique_ptr<FdClient> client;
  try {
    client = std::make_unique<FdClient>(FdClient{fd});
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  return archive_write_open(a, client.release(), fd_open, fd_write, fd_close);
}
