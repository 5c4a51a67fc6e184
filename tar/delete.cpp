// --delete: the members the operands name (as patterns, like the names of
// -t and -x; a directory takes its members with it) are removed from an
// uncompressed archive file in place. The kept members move down over the
// gaps, a new end marker follows them and the file is cut to whole records.
// Nothing is written when no member matches.
//
// With -f - the archive comes on standard input and goes, without those
// members, to standard output: each member's bytes (its extension headers,
// header, data and padding, exactly as they came) are copied or dropped as
// they are read, so memory stays bounded whatever the member sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "matching.h"
#include "members.h"
#include "tessel.h"

namespace {

constexpr size_t kRecordSize = 10240;

// Whether the member named `name` goes.
bool chosen(const struct tessel *t, struct cvfe_matching *names, const char *name) {
  // --exclude keeps a member that a name matches.
  return cvfe_excluded(names, name) == 0 && cvfe_excluded(t->matching, name) == 0;
}

void write_out(const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(1, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) cvfe_errc(1, errno, "Write error");
    p += put;
    n -= static_cast<size_t>(put);
  }
}

// The archive on standard input, read by the library through this client,
// which keeps every byte it hands over until the caller settles whose it is.
struct PipeSource {
  std::vector<unsigned char> block = std::vector<unsigned char>(kRecordSize);
  std::vector<unsigned char> kept;  // bytes from stream offset `kept_from` on
  int64_t kept_from = 0;
  int64_t written = 0;  // bytes sent to standard output
  int64_t read = 0;     // bytes read from standard input

  // Copies (or, with `drop`, forgets) what was read before stream offset `upto`.
  void settle(int64_t upto, bool drop) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(upto - kept_from,
                                                           static_cast<int64_t>(kept.size())));
    if (n == 0) return;
    if (!drop) {
      write_out(kept.data(), n);
      written += static_cast<int64_t>(n);
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
    kept_from += static_cast<int64_t>(n);
  }
};

ssize_t pipe_read(struct archive *a, void *data, const void **buffer) {
  auto *source = static_cast<PipeSource *>(data);
  ssize_t got;
  do {
    got = ::read(0, source->block.data(), source->block.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    archive_set_error(a, errno, "Read error");
    return -1;
  }
  source->kept.insert(source->kept.end(), source->block.begin(), source->block.begin() + got);
  source->read += got;
  *buffer = source->block.data();
  return got;
}

// Standard input to standard output without the chosen members.
void delete_from_pipe(struct tessel *t, struct cvfe_matching *names) {
  const TarReader in = new_tar_reader();
  PipeSource source;
  if (archive_read_open(in.get(), &source, nullptr, pipe_read, nullptr) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(in.get()));
  bool drop = false;  // the fate of the member being read
  int r;
  for (;;) {
    struct archive_entry *entry = nullptr;
    r = archive_read_next_header(in.get(), &entry);
    if (archive_compression(in.get()) != ARCHIVE_COMPRESSION_NONE)
      cvfe_errc(1, 0, "Cannot delete from a compressed archive");
    // Everything before this header belongs to the member before it.
    const int64_t begin = archive_read_header_position(in.get());
    source.settle(begin, drop);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    const char *path = archive_entry_pathname(entry);
    const char *name = path != nullptr ? path : "";
    // With no names given nothing goes: the archive is copied as it is.
    drop = names != nullptr && chosen(t, names, name);
    if (drop && t->verbose) {
      safe_fprintf(stderr, "d %s", name);
      std::fputc('\n', stderr);
    }
    // The member's data passes through here block by block, so what has
    // been read of it is settled before more is read.
    const void *block;
    size_t size;
    int64_t offset;
    int d;
    while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
      source.settle(archive_position_uncompressed(in.get()), drop);
    if (d != ARCHIVE_EOF) {
      r = d;
      break;
    }
  }
  // Copying past damage would hand on a broken archive as a good one.
  if (r != ARCHIVE_EOF) cvfe_errc(1, 0, "%s", archive_error_string(in.get()));
  // A new end marker, and zeros to the end of the last record; nothing for
  // an empty input, which is no archive to end.
  if (source.read == 0) return;
  const size_t tail = 1024 + (kRecordSize - (static_cast<size_t>(source.written) + 1024) % kRecordSize) %
                                 kRecordSize;
  const std::vector<unsigned char> zeros(tail, 0);
  write_out(zeros.data(), zeros.size());
}

}  // namespace

void tar_mode_delete(struct tessel *t) {
  const char *name = t->archive_name;
  // Released however the mode ends (an early exit unwinds to the caller in
  // the fuzz harness).
  struct NamesOwner {
    struct cvfe_matching *names = nullptr;
    ~NamesOwner() { cvfe_cleanup_exclusions(&names); }
  } owner;
  struct cvfe_matching *&names = owner.names;
  int name_count = 0;
  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    if (*t->argv == tessel_files_word) {
      --t->argc;
      ++t->argv;
      if (cvfe_include_from_file(&names, *t->argv, t->null_separated) != 0)
        cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
      ++name_count;
      continue;
    }
    const std::string pattern = t->no_wildcards ? literal_pattern(*t->argv) : std::string(*t->argv);
    if (cvfe_include(&names, pattern.c_str()) != 0)
      cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
    ++name_count;
  }
  if (name == nullptr) {
    delete_from_pipe(t, names);
    if (cvfe_unmatched_inclusions_warn(names, "Not found in archive") != 0) t->exit_status = 1;
    return;
  }
  if (name_count == 0) return;  // nothing named, nothing deleted

  const int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) cvfe_errc(1, errno, "Cannot open %s", name);
  struct stat st;
  if (::fstat(fd, &st) != 0) cvfe_errc(1, errno, "Cannot stat %s", name);
  // Members are moved with positioned reads and writes: only a regular file
  // allows them.
  if (!S_ISREG(st.st_mode)) cvfe_errc(1, 0, "Cannot delete from %s: not a regular file", name);
  const tar_member_map map = map_tar_members(fd, name);

  int64_t write_at = 0;
  bool changed = false;
  for (const tar_member &member : map.members) {
    if (chosen(t, names, member.name.c_str())) {
      if (t->verbose) {
        safe_fprintf(stderr, "d %s", member.name.c_str());
        std::fputc('\n', stderr);
      }
      changed = true;
      continue;
    }
    if (member.begin != write_at)
      copy_file_range_or_die(fd, member.begin, fd, write_at, member.end - member.begin, name);
    write_at += member.end - member.begin;
  }
  if (changed) finish_tar_file(fd, name, write_at);
  if (::close(fd) != 0) cvfe_errc(1, errno, "%s: Write error", name);
  if (cvfe_unmatched_inclusions_warn(names, "Not found in archive") != 0) t->exit_status = 1;
}
