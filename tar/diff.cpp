// -d (--diff, --compare) and -W (--verify): each archive entry is compared
// with the file of the same name on disk. Differences are reported on
// standard output as "NAME: WHAT differs", in the order type, link, mode,
// owner, modification time, size, contents; any difference or missing file
// makes the exit status 1. Directories are compared by type, mode and owner
// only: their times change whenever their members do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "tessel.h"

namespace {

constexpr size_t kCompareBufferSize = 64 * 1024;

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

void report(struct tessel *t, const char *name, const char *what) {
  safe_fprintf(stdout, "%s: %s", name, what);
  std::fputc('\n', stdout);
  t->exit_status = 1;
}

// Reads up to `size` bytes, retrying short reads: the count read, or -1.
ssize_t read_full(int fd, char *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Compares the entry's data with the file: true when they are equal. A read
// failure of the archive sets `stop` when the archive cannot go on.
bool same_contents(struct tessel *t, struct archive *a, const char *name, bool &stop) {
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    cvfe_warnc(errno, "%s: Cannot open", name);
    t->exit_status = 1;
    return true;  // reported already; not a difference of contents
  }
  std::vector<char> stored(kCompareBufferSize);
  std::vector<char> disk(kCompareBufferSize);
  bool same = true;
  for (;;) {
    const ssize_t got = archive_read_data(a, stored.data(), stored.size());
    if (got < 0) {
      cvfe_warnc(0, "%s: %s", name, archive_error_string(a));
      t->exit_status = 1;
      if (got == ARCHIVE_FATAL) stop = true;
      break;
    }
    if (got == 0) break;
    const ssize_t read = read_full(fd, disk.data(), static_cast<size_t>(got));
    if (read < 0) {
      cvfe_warnc(errno, "%s: Read error", name);
      t->exit_status = 1;
      break;
    }
    if (read != got || std::memcmp(stored.data(), disk.data(), static_cast<size_t>(got)) != 0) {
      same = false;
      break;
    }
  }
  ::close(fd);
  return same;
}

}  // namespace

void diff_entry(struct tessel *t, struct archive *a, struct archive_entry *entry, bool &stop) {
  if (edit_pathname(t, entry) != 0) return;
  const char *name = text_or_empty(archive_entry_pathname(entry));
  // Messages name a directory without its stored trailing '/'.
  std::string shown = name;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (t->verbose) {
    safe_fprintf(stdout, t->verify ? "Verify %s" : "%s", name);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  struct stat st;
  if (::lstat(name, &st) != 0) {
    const int error = errno;
    std::fflush(stdout);
    safe_fprintf(stderr, "%s: %s: Warning: Cannot stat: %s", cvfe_progname, shown.c_str(),
                 std::strerror(error));
    std::fputc('\n', stderr);
    t->exit_status = 1;
    return;
  }

  if (const char *target = archive_entry_hardlink(entry); target != nullptr) {
    struct stat target_st;
    if (::lstat(target, &target_st) != 0 || target_st.st_dev != st.st_dev ||
        target_st.st_ino != st.st_ino) {
      const std::string what = std::string("Not linked to ") + target;
      report(t, shown.c_str(), what.c_str());
    }
    return;
  }

  const mode_t type = archive_entry_filetype(entry);
  if ((st.st_mode & S_IFMT) != type) {
    report(t, shown.c_str(), "File type differs");
    return;
  }

  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    const ssize_t length = ::readlink(name, target.data(), target.size() - 1);
    const char *stored = text_or_empty(archive_entry_symlink(entry));
    if (length < 0 || static_cast<size_t>(length) != std::strlen(stored) ||
        std::memcmp(target.data(), stored, static_cast<size_t>(length)) != 0)
      report(t, shown.c_str(), "Symlink differs");
    return;
  }

  if ((archive_entry_mode(entry) & 07777) != (st.st_mode & 07777)) report(t, shown.c_str(), "Mode differs");
  if (static_cast<uid_t>(archive_entry_uid(entry)) != st.st_uid) report(t, shown.c_str(), "Uid differs");
  if (static_cast<gid_t>(archive_entry_gid(entry)) != st.st_gid) report(t, shown.c_str(), "Gid differs");
  if (S_ISDIR(st.st_mode)) return;
  if (archive_entry_mtime(entry) != st.st_mtim.tv_sec) report(t, shown.c_str(), "Mod time differs");

  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (archive_entry_rdev(entry) != st.st_rdev) report(t, shown.c_str(), "Device number differs");
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  if (archive_entry_size(entry) != st.st_size) {
    report(t, shown.c_str(), "Size differs");
    return;
  }
  if (!same_contents(t, a, name, stop)) report(t, shown.c_str(), "Contents differ");
}
