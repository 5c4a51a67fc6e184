// Opening a read handle on a file descriptor. Also home of the file client
// shared with archive_read_open_filename (archive_read_file_client.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "read/archive_read_file_client.h"
#include "read/archive_read_private.h"

namespace {

constexpr size_t kDefaultBlockSize = 10240;
// Regular files are read this much per call whatever the block size, which
// only matters for the records of tapes, pipes and devices.
constexpr size_t kRegularFileRead = size_t{1} << 20;

// The message names the source and, for a system error, its reason
// ("Error reading 'dir': Is a directory").
void set_client_error(struct archive *a, const read_file_client &client, int error_number,
                      const char *verb) {
  const char *reason = error_number > 0 ? std::strerror(error_number) : nullptr;
  const char *sep = reason != nullptr ? ": " : "";
  if (reason == nullptr) reason = "";
  if (!client.by_name)
    archive_set_error(a, error_number, "Error %s fd %d%s%s", verb, client.fd, sep, reason);
  else if (client.name.empty())
    archive_set_error(a, error_number, "Error %s stdin%s%s", verb, sep, reason);
  else
    archive_set_error(a, error_number, "Error %s '%s'%s%s", verb, client.name.c_str(), sep, reason);
}

ssize_t file_read(struct archive *a, void *data, const void **block) {
  auto *client = static_cast<read_file_client *>(data);
  *block = client->buffer.get();
  ssize_t bytes;
  do {
    bytes = ::read(client->fd, client->buffer.get(), client->read_size);
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0) set_client_error(a, *client, errno, "reading");
  return bytes;
}

// Skips whole blocks by seeking; the core reads whatever is left. A seek
// never claims bytes past the end of the file, so a truncated archive is
// noticed by the core's read that follows.
int64_t file_skip(struct archive *a, void *data, int64_t request) {
  auto *client = static_cast<read_file_client *>(data);
  if (!client->can_skip) return 0;
  int64_t block = static_cast<int64_t>(client->block_size);
  // Rounds down to whole blocks: with a block size of 10240, a request of 25000 becomes 20480, and
  // a request under 10240 becomes 0 and seeks nowhere.
  int64_t rounded = request / block * block;
  if (rounded <= 0) return 0;
  off_t old = ::lseek(client->fd, 0, SEEK_CUR);
  off_t now = -1;
  if (old >= 0) {
    // The size is examined again only when the skip would pass the last known end, since the file
    // may have grown. At position 20480 in a file of 35000 bytes, 14520 are left, so a skip of
    // 30720 shrinks to 10240.
    if (rounded > client->known_size - old) {
      struct stat st;
      if (::fstat(client->fd, &st) == 0) client->known_size = st.st_size;
      int64_t left = client->known_size - old;
      if (left < rounded) rounded = left <= 0 ? 0 : left / block * block;
      if (rounded == 0) return 0;
    }
    now = ::lseek(client->fd, static_cast<off_t>(rounded), SEEK_CUR);
  }
  // Clearing can_skip makes later calls return 0 at once. ESPIPE just means the descriptor cannot
  // seek, so the bytes get read instead; other errors are reported.
  if (old < 0 || now < 0) {
    int error_number = errno;
    client->can_skip = false;
    if (error_number == ESPIPE) return 0;
    if (!client->by_name)
      archive_set_error(a, error_number, "Error seeking");
    else if (client->name.empty())
      archive_set_error(a, error_number, "Error seeking in stdin");
    else
      archive_set_error(a, error_number, "Error seeking in '%s'", client->name.c_str());
    return -1;
  }
  return static_cast<int64_t>(now - old);
}

// Random access for formats that want it; regular files and block devices
// only. Positions count from where the descriptor stood at open, so a
// descriptor handed over in the middle of a file shows only what follows.
// A seek outside that range is refused, so a damaged offset shows as an
// error here instead of as an empty read later.
int64_t file_seek(struct archive *a, void *data, int64_t offset, int whence) {
  auto *client = static_cast<read_file_client *>(data);
  // A place inside the size last seen needs no look at the size: one
  // lseek(2) per seek while a reader walks forward.
  if (!(whence == SEEK_SET && offset >= 0 && offset <= client->known_size - client->origin)) {
    off_t size = ::lseek(client->fd, 0, SEEK_END);
    if (size < 0) {
      set_client_error(a, *client, errno, "seeking in");
      return ARCHIVE_FATAL;
    }
    client->known_size = static_cast<int64_t>(size);
  }
  int64_t length = client->known_size - client->origin;
  int64_t target = -1;
  if (whence == SEEK_SET)
    target = offset;
  else if (whence == SEEK_END && offset <= 0 && offset >= -length)
    target = length + offset;
  if (target < 0 || target > length) {
    set_client_error(a, *client, EINVAL, "seeking outside of");
    return ARCHIVE_FATAL;
  }
  off_t now = ::lseek(client->fd, static_cast<off_t>(client->origin + target), SEEK_SET);
  if (now < 0) {
    set_client_error(a, *client, errno, "seeking in");
    return ARCHIVE_FATAL;
  }
  return static_cast<int64_t>(now) - client->origin;
}

int file_close(struct archive *, void *data) {
  std::unique_ptr<read_file_client> client(static_cast<read_file_client *>(data));
  if (client->by_name) {
    // Let a process writing into a pipe or socket finish instead of dying
    // of a broken pipe.
    if (!S_ISREG(client->file_type) && !S_ISCHR(client->file_type) &&
        !S_ISBLK(client->file_type)) {
      ssize_t bytes;
      do {
        bytes = ::read(client->fd, client->buffer.get(), client->read_size);
      } while (bytes > 0 || (bytes < 0 && errno == EINTR));
    }
    if (!client->name.empty()) ::close(client->fd);
  }
  return ARCHIVE_OK;
}

}  // namespace

int __archive_read_open_file_client(struct archive *a, std::unique_ptr<read_file_client> client,
                                    const struct stat &st) {
  try {
    if (client->block_size == 0) client->block_size = kDefaultBlockSize;
    client->read_size = client->block_size;
    if (S_ISREG(st.st_mode) && client->read_size < kRegularFileRead) {
      // A small archive is read whole by one call and a large one in large
      // pieces, in whole blocks either way.
      const size_t block = client->block_size;
      const uint64_t size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
      const uint64_t most = (kRegularFileRead + block - 1) / block * block;
      const uint64_t whole = (std::min(size, most) + block - 1) / block * block;
      client->read_size = std::max(static_cast<size_t>(whole), block);
    }
    client->buffer = std::make_unique_for_overwrite<char[]>(client->read_size);
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    if (client->by_name && !client->name.empty()) ::close(client->fd);
    return ARCHIVE_FATAL;
  }
  client->file_type = st.st_mode & S_IFMT;
  if (S_ISREG(st.st_mode)) {
    archive_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
    client->can_skip = true;
    client->known_size = st.st_size;
  }
  bool seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (seekable) {
    off_t origin = ::lseek(client->fd, 0, SEEK_CUR);
    seekable = origin >= 0;
    client->origin = origin;
  }
  archive_read_set_seek_callback(a, seekable ? file_seek : nullptr);
  return archive_read_open2(a, client.release(), nullptr, file_read, file_skip, file_close);
}

int __archive_read_file_client_fd(struct archive *a) {
  struct archive_read *r = as_read(a);
  if (r->client_reader != file_read || r->client_data == nullptr) return -1;
  const auto *client = static_cast<const read_file_client *>(r->client_data);
  return S_ISREG(client->file_type) ? client->fd : -1;
}

// The descriptor remains the caller's to close: by_name stays false, so file_close only frees the
// record.
extern "C" int archive_read_open_fd(struct archive *a, int fd, size_t block_size) {
  archive_clear_error(a);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    archive_set_error(a, errno, "Can't stat fd %d", fd);
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<read_file_client> client;
  try {
    client = std::make_unique<read_file_client>();
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  client->fd = fd;
  client->block_size = block_size;
  return __archive_read_open_file_client(a, std::move(client), st);
}
