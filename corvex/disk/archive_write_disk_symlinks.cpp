// The disk writer's symlink guard (ARCHIVE_EXTRACT_SECURE_SYMLINKS): the
// walk that refuses to reach an entry or a hard-link target through a
// symbolic link, the memory of the last directory that passed (with a
// descriptor on it, from which the next entries are checked and made), and
// the examination of an entry's last element. Part of the handle in
// write_disk_private.h; the rest of the header path is in
// archive_write_disk.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "disk/write_disk_private.h"

using namespace write_disk;

// True when the symlink check may leave the entry's last element (starting
// at `last_start` in the name buffer) to the object step. That is sound
// because every call that makes a non-link object fails with EEXIST on a
// name that exists, a symbolic link included, and never follows it: open
// with O_CREAT | O_EXCL, mkdir, mknod, mkfifo and symlink. A link found
// there after EEXIST is removed exactly as the check would have removed it,
// before any other rule looks at the existing object. Excluded are the
// entries whose object step looks at the path before creating anything
// (hard links, ARCHIVE_EXTRACT_UNLINK) and names so long that their
// examination could fail in a way of its own (deep paths, an element longer
// than a directory entry can be).
bool archive_write_disk::may_defer_last_element(size_t last_start) const {
  if (name_buf.size() > kDeepPathLimit || name_buf.size() - last_start > NAME_MAX) return false;
  if (flags & ARCHIVE_EXTRACT_UNLINK) return false;
  return archive_entry_hardlink(entry.get()) == nullptr;
}

// The symlink check's examination of the last element, when it was left to
// the object step and the first attempt to make the object met EEXIST. A
// symbolic link standing there is removed (the entry then replaces the link,
// never what it points to); anything else stays, and its lstat result is
// handed back in `found` (`*have_found` true) for the existing-object rules.
// ARCHIVE_OK, or ARCHIVE_FAILED with a message when the link cannot go.
int archive_write_disk::check_last_element(struct stat *found, bool *have_found) {
  last_element_unchecked = false;
  *have_found = false;
  const char *wn = working_name();
  if (fstatat(object_dirfd, wn, found, AT_SYMLINK_NOFOLLOW) != 0) return ARCHIVE_OK;  // the existing-object rules report it
  if (!S_ISLNK(found->st_mode)) {
    *have_found = true;
    return ARCHIVE_OK;
  }
  if (unlinkat(object_dirfd, wn, 0) != 0) {
    archive_set_error(&archive, errno, "Could not remove symlink %s", name_buf.c_str());
    return ARCHIVE_FAILED;
  }
  stat_valid = false;
  if (archive_entry_filetype(entry.get()) != AE_IFLNK && archive_entry_symlink(entry.get()) == nullptr)
    archive_set_error(&archive, 0, "Removing symlink %s", name_buf.c_str());
  return ARCHIVE_OK;
}

// Refuses to reach the entry's path through a symbolic link. The walk skips
// the directories shared, element by element, with the last path that passed;
// the entry's own last element is always examined, since the previous entry
// may have put anything there.
//
// That last examination is usually left to the object step (see
// may_defer_last_element): for most entries nothing stands at the path yet,
// and an lstat that fails would only repeat the lookup the creating call
// makes anyway.
int archive_write_disk::check_symlinks() {
  const std::string &name = name_buf;
  size_t parent_len = name.rfind('/');
  if (parent_len == std::string::npos) parent_len = 0;
  last_element_unchecked = false;

  size_t start = 0;
  const std::string &memo = safe_path_memo;
  size_t limit = std::min(parent_len, memo.size());
  while (start < limit && name[start] == memo[start]) ++start;
  auto at_boundary = [&](size_t p) {
    return (p == memo.size() || memo[p] == '/') && (p == parent_len || name[p] == '/');
  };
  if (!at_boundary(start)) {
    size_t slash = start == 0 ? std::string::npos : name.rfind('/', start - 1);
    start = (slash == std::string::npos) ? 0 : slash;
  }

  // Prefixes are examined relative to `dir`, a descriptor on an already
  // checked directory that moves forward once the relative part grows long,
  // so that paths longer than the system limit are checked as well.
  Fd held;
  int dir = AT_FDCWD;
  size_t dir_len = 0;  // name[0, dir_len) is the directory `dir` stands for
  size_t pos = start;
  std::string rel;
  bool walk_complete = true;  // every directory element was found
  // The whole remembered directory is shared: start from its descriptor.
  if (safe_path_fd >= 0 && !memo.empty() && start == memo.size() && start < name.size() &&
      name[start] == '/') {
    dir = safe_path_fd;
    dir_len = start + 1;
  }
  // The skipped directories may themselves be longer than the system takes
  // in one name (the second entry of a directory deeper than that): reach
  // them in steps of whole elements, without following a link at the end of
  // a step. A step that cannot be opened leaves the rest to the walk, which
  // then refuses what it cannot examine.
  while (start > dir_len + kCheckStep) {
    size_t cut = name.rfind('/', dir_len + kCheckStep);
    if (cut == std::string::npos || cut <= dir_len) break;
    rel.assign(name, dir_len, cut - dir_len);
    int next = ::openat(dir, rel.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    if (held.fd >= 0) ::close(held.fd);
    held.fd = next;
    dir = next;
    dir_len = cut + 1;
  }
  while (pos < name.size()) {
    if (name[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    bool last = end == name.size();
    if (last && may_defer_last_element(pos)) {
      last_element_unchecked = true;
      break;
    }
    rel.assign(name, dir_len, end - dir_len);
    std::string whole(name, 0, end);  // messages name the whole prefix
    const char *prefix = whole.c_str();
    pos = end;
    struct stat s;
    if (fstatat(dir, rel.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        if (!last) walk_complete = false;
        break;
      }
      if (errno == ENAMETOOLONG) {
        // The element cannot be examined; refuse rather than pass it unchecked.
        archive_set_error(&archive, ENAMETOOLONG, "Cannot check path for symlinks: %s", prefix);
        return ARCHIVE_FAILED;
      }
      walk_complete = false;
      continue;
    }
    if (!S_ISLNK(s.st_mode)) {
      if (!last && S_ISDIR(s.st_mode) && rel.size() > kCheckStep) {
        int next = ::openat(dir, rel.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
          if (held.fd >= 0) ::close(held.fd);
          held.fd = next;
          dir = next;
          dir_len = end + 1;
        }
      }
      continue;
    }
    if (last) {
      if (unlinkat(dir, rel.c_str(), 0) != 0) {
        archive_set_error(&archive, errno, "Could not remove symlink %s", prefix);
        return ARCHIVE_FAILED;
      }
      stat_valid = false;
      if (archive_entry_filetype(entry.get()) != AE_IFLNK &&
          archive_entry_symlink(entry.get()) == nullptr)
        archive_set_error(&archive, 0, "Removing symlink %s", prefix);
      remember_checked(parent_len, dir, dir_len, held);
      return ARCHIVE_OK;
    }
    if (flags & ARCHIVE_EXTRACT_UNLINK) {
      if (unlinkat(dir, rel.c_str(), 0) != 0) {
        archive_set_error(&archive, 0, "Cannot remove intervening symlink %s", prefix);
        return ARCHIVE_FAILED;
      }
      stat_valid = false;
    } else {
      archive_set_error(&archive, 0, "Cannot extract through symlink %s", prefix);
      return ARCHIVE_FAILED;
    }
  }
  remember_checked(parent_len, walk_complete ? dir : -1, dir_len, held);
  return ARCHIVE_OK;
}

// Remembers name[0, parent_len) as checked, with a descriptor on it when the
// walk reached it: `dir` stands for name[0, dir_len) (-1: the walk stopped
// at a missing element, so no descriptor), and `held` owns `dir` when it is
// not the remembered one.
void archive_write_disk::remember_checked(size_t parent_len, int dir, size_t dir_len, Fd &held) {
  const std::string &name = name_buf;
  int fd = -1;
  if (dir != -1 && parent_len > 0) {
    if (dir_len == parent_len + 1 && dir != AT_FDCWD) {
      if (dir == safe_path_fd) {
        safe_path_memo.assign(name, 0, parent_len);
        return;  // the same directory: keep its descriptor
      }
      fd = held.fd;  // take it over
      held.fd = -1;
    } else if (dir_len <= parent_len) {
      std::string rel(name, dir_len, parent_len - dir_len);
      fd = ::openat(dir, rel.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  set_safe_path(std::string_view(name).substr(0, parent_len), fd);
}

void archive_write_disk::set_safe_path(std::string_view parent, int fd) {
  if (fd != safe_path_fd || fd < 0) clear_safe_path_fd();
  safe_path_memo.assign(parent);
  safe_path_fd = fd;
}

void archive_write_disk::clear_safe_path_fd() {
  if (safe_path_fd >= 0) ::close(safe_path_fd);
  safe_path_fd = -1;
  shared_dir.reset();  // a later descriptor may reuse the number
  shared_dir_for = -1;
}

// Forgets the checked directories at and below `path`, which the entry may
// have created, replaced or removed.
void archive_write_disk::forget_checked(std::string_view path) {
  if (!is_component_prefix(path, safe_path_memo)) return;
  size_t slash = path.rfind('/');
  safe_path_memo.resize(slash == std::string_view::npos ? 0 : slash);
  clear_safe_path_fd();
}

// A hard-link target gets the guards of a path name: no "..", not absolute
// under ARCHIVE_EXTRACT_SECURE_NODOTDOT, and no symbolic link on the way
// under ARCHIVE_EXTRACT_SECURE_SYMLINKS. (The link itself is made without
// following a final symbolic link, so the last element may be one.)
int archive_write_disk::check_hardlink_target(const char *target) {
  std::string_view t(target);
  if (t.empty()) {
    archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Invalid empty hard-link target");
    return ARCHIVE_FAILED;
  }
  if (flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) {
    if (t.front() == '/') {
      archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Hard-link target '%s' is absolute", target);
      return ARCHIVE_FAILED;
    }
    for (size_t pos = 0; pos < t.size(); ++pos) {
      if ((pos == 0 || t[pos - 1] == '/') && is_dot_dot_element(t, pos)) {
        archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Hard-link target '%s' contains '..'",
                          target);
        return ARCHIVE_FAILED;
      }
    }
  }
  if (flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) {
    std::string prefix;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find('/', pos);
      if (end == std::string_view::npos) break;  // the last element may be anything
      if (end > pos) {
        prefix.assign(t.substr(0, end));
        struct stat s;
        if (lstat(prefix.c_str(), &s) != 0) {
          if (errno == ENOENT) break;
          if (errno == ENAMETOOLONG) {
            archive_set_error(&archive, ENAMETOOLONG, "Cannot check path for symlinks: %s",
                              prefix.c_str());
            return ARCHIVE_FAILED;
          }
        } else if (S_ISLNK(s.st_mode)) {
          archive_set_error(&archive, 0, "Cannot extract hard link through symlink %s",
                            prefix.c_str());
          return ARCHIVE_FAILED;
        }
      }
      pos = end + 1;
    }
  }
  return ARCHIVE_OK;
}
