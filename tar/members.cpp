// The member map of an uncompressed tar file, and the plain-I/O steps the
// in-place editing modes share (see members.h).
#include "members.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "tessel.h"

namespace {

constexpr int64_t kRecordSize = 10240;
// Bounds the memory of a copy, whatever its length.
constexpr size_t kCopyChunk = 256 * 1024;

}  // namespace

// unique_ptr calls this only for a non-null handle, so a failed archive_read_new() never gets
// here.
void TarReaderFinish::operator()(struct archive *a) const { archive_read_finish(a); }

TarReader new_tar_reader() {
  TarReader in(archive_read_new());
  if (!in) cvfe_errc(1, ENOMEM, "Can't allocate a read handle");
  archive_read_support_compression_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_format_empty(in.get());
  return in;
}

// A member's end is learned only from the next header's position. With a 700-byte file whose
// single header is at 0, the next position is 512 + 1024 = 1536, which becomes its end.
tar_member_map map_tar_members(int fd, const char *name) {
  const TarReader in = new_tar_reader();
  if (::lseek(fd, 0, SEEK_SET) < 0) cvfe_errc(1, errno, "%s: Cannot seek", name);
  if (archive_read_open_fd(in.get(), fd, static_cast<size_t>(kRecordSize)) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s: %s", name, archive_error_string(in.get()));

  tar_member_map map;
  int r;
  for (;;) {
    struct archive_entry *entry = nullptr;
    r = archive_read_next_header(in.get(), &entry);
    // Tested before r, so a compressed file gets this message even if reading its header failed.
    if (archive_compression(in.get()) != ARCHIVE_COMPRESSION_NONE)
      cvfe_errc(1, 0, "%s: Cannot edit a compressed archive in place", name);
    const int64_t position = archive_read_header_position(in.get());
    // Must precede the break, or the last member would keep end equal to begin.
    if (!map.members.empty()) map.members.back().end = position;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    const char *path = archive_entry_pathname(entry);
    map.members.push_back({path != nullptr ? path : "", position, position});
  }
  // Editing after damage would destroy what follows it.
  if (r != ARCHIVE_EOF) cvfe_errc(1, 0, "%s: %s", name, archive_error_string(in.get()));
  map.end_marker = archive_read_header_position(in.get());
  return map;
}

void copy_file_range_or_die(int from, int64_t from_offset, int to, int64_t to_offset,
                            int64_t length, const char *name) {
  std::vector<char> buffer(kCopyChunk);
  while (length > 0) {
    const size_t want = length < static_cast<int64_t>(buffer.size()) ? static_cast<size_t>(length)
                                                                     : buffer.size();
    // Each chunk is in memory before any of it is written, and when moving data down the writes
    // stay behind the next read. That is what makes overlapping ranges work.
    const ssize_t got = ::pread(from, buffer.data(), want, from_offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) cvfe_errc(1, errno, "%s: Read error", name);
    // Without this, a file shorter than expected would loop forever, as length would no longer
    // shrink.
    if (got == 0) cvfe_errc(1, 0, "%s: Unexpected end of file", name);
    // pwrite may take only part of the chunk; the rest is offered again from done.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buffer.data() + done, static_cast<size_t>(got - done),
                                   to_offset + done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) cvfe_errc(1, errno, "Write error");
      done += put;
    }
    from_offset += got;
    to_offset += got;
    length -= got;
  }
}

void finish_tar_file(int fd, const char *name, int64_t offset) {
  // Two zero records of 512 bytes end the archive; the rest of the last
  // 10240-byte record is zeros too.
  int64_t end = offset + 1024;
  // Rounds up: offset 1536 gives 2560, then 10240; offset 9728 gives 10752, then 20480.
  end = (end + kRecordSize - 1) / kRecordSize * kRecordSize;
  const std::vector<char> zeros(static_cast<size_t>(end - offset), 0);
  for (size_t done = 0; done < zeros.size();) {
    const ssize_t put = ::pwrite(fd, zeros.data() + done, zeros.size() - done,
                                 offset + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) cvfe_errc(1, errno, "%s: Write error", name);
    done += static_cast<size_t>(put);
  }
  // After members have moved down, the old file may reach beyond end; this drops that remainder.
  if (::ftruncate(fd, end) != 0) cvfe_errc(1, errno, "%s: Cannot truncate", name);
}
