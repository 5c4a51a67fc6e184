// The disk writer: restores archive entries to the file system.
//
// A caller hands the handle one entry at a time (archive_write_header), pours
// the entry's bytes in (archive_write_data / archive_write_data_block) and
// ends the entry (archive_write_finish_entry). Directory modes and times wait
// in a fix-up list until archive_write_close, so that a read-only directory
// can still receive its contents; archive_write_finish releases the handle.
//
// The guards (ARCHIVE_EXTRACT_SECURE_SYMLINKS, ARCHIVE_EXTRACT_SECURE_NODOTDOT)
// keep an archive from reaching outside the directory it is extracted into:
// no ".." element, no symbolic link followed on the way to an entry or to a
// hard-link target, no data written into a file this handle did not create,
// and deferred fix-ups that only touch the very directory they were made for.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/archive_entry_private.h"
#include "disk/write_disk_private.h"

using namespace write_disk;

namespace {

constexpr size_t kDeepPathStep = 1016;

uid_t trivial_lookup_uid(void *, const char *, uid_t uid) { return uid; }
gid_t trivial_lookup_gid(void *, const char *, gid_t gid) { return gid; }

}  // namespace

// ---- Header --------------------------------------------------------------

int archive_write_disk::header(struct archive_entry *caller_entry) {
  archive_clear_error(&archive);
  if (archive.state & ARCHIVE_STATE_DATA) {
    int r = finish_entry();
    if (r == ARCHIVE_FATAL) return r;
  }

  stat_valid = false;
  last_element_unchecked = false;
  current_fixup = nullptr;
  deferred = 0;
  link_data_refusal.clear();
  close_object_dir();
  // One private entry serves every entry in turn, so that its text buffers
  // are reused instead of being released and taken again per entry.
  if (!entry) entry.reset(archive_entry_new());
  if (!entry) {
    archive_set_error(&archive, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
  __archive_entry_copy_into(entry.get(), caller_entry);
  fd = -1;
  record_created = false;
  create_deferred = false;
  stage_len = 0;
  offset = 0;
  fd_offset = 0;
  uid = user_uid;
  mode = archive_entry_mode(entry.get());
  filesize = archive_entry_size_is_set(entry.get()) ? archive_entry_size(entry.get()) : -1;
  const char *path = archive_entry_pathname(entry.get());
  name_buf.assign(path != nullptr ? path : "");
  working_off = 0;
  archive_clear_error(&archive);

  int ret = cleanup_pathname();
  if (ret != ARCHIVE_OK) return ret;
  // An entry waits for the files in the workers' hands when it is named like
  // one of them or is a hard link (its target may be one of them); an entry
  // that meets an existing object waits in restore_entry. New directories,
  // links and devices elsewhere go on meanwhile. Files a worker could not
  // make are extracted here first, in entry order; that reuses this handle's
  // entry state, so the header starts again afterwards.
  if (workers && !no_defer) {
    bool link = archive_entry_hardlink(entry.get()) != nullptr;
    if ((link && workers_busy()) || in_hand_names.count(name_buf) != 0 ||
        in_hand_names.size() >= 65536 || workers_returned()) {
      extract_returned();
      return header(caller_entry);
    }
  }

  if (!umask_known) {
    user_umask = umask(0);
    umask(user_umask);
    umask_known = true;
  }
  if (user_umask & 0700) {
    umask(0);
    umask_held = true;
  }

  todo = TODO_MODE_BASE;
  if (flags & ARCHIVE_EXTRACT_PERM) {
    todo |= TODO_MODE_FORCE;
    if (mode & S_ISGID) todo |= TODO_SGID | TODO_SGID_CHECK;
    if (mode & S_ISUID) todo |= TODO_SUID | TODO_SUID_CHECK;
  } else {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    mode &= ~user_umask;
  }
  if (flags & ARCHIVE_EXTRACT_OWNER) todo |= TODO_OWNER;
  if (flags & ARCHIVE_EXTRACT_TIME) todo |= TODO_TIMES;
  if (flags & ARCHIVE_EXTRACT_ACL) todo |= TODO_ACLS;
  if (flags & ARCHIVE_EXTRACT_XATTR) todo |= TODO_XATTR;
  if (flags & ARCHIVE_EXTRACT_FFLAGS) todo |= TODO_FFLAGS;

  const char *hardlink = archive_entry_hardlink(entry.get());
  if (flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) {
    ret = check_symlinks();
  } else {
    // An unchecked entry may change anything; what was checked before no
    // longer holds.
    safe_path_memo.clear();
    clear_safe_path_fd();
  }
  if (ret == ARCHIVE_OK && hardlink != nullptr) ret = check_hardlink_target(hardlink);

  // An entry right inside the last checked directory is made through the
  // descriptor the check holds on it, so that no change to the path after
  // the check can steer the object step elsewhere.
  if (ret == ARCHIVE_OK && (flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) && safe_path_fd >= 0 &&
      !safe_path_memo.empty()) {
    size_t slash = name_buf.rfind('/');
    if (slash != std::string::npos && slash == safe_path_memo.size() &&
        name_buf.compare(0, slash, safe_path_memo) == 0 && name_buf.size() - slash - 1 <= NAME_MAX) {
      object_dirfd = safe_path_fd;
      object_dir_lent = true;
      working_off = slash + 1;
    }
  }

  if (ret == ARCHIVE_OK && may_defer_create()) {
    // A worker makes the file (through the shared directory descriptor) once
    // the entry's data are in the stage.
    create_deferred = true;
    stage_offset = 0;
    stage_len = 0;
    mode_t final_mode = mode & 07777;
    if (made_mode(final_mode & 0777) == final_mode) todo &= ~TODO_MODE;
    forget_checked(name_buf);
    archive.state = ARCHIVE_STATE_DATA;
  } else if (ret == ARCHIVE_OK) {
    edit_deep_directories();
    ret = restore_entry();
    forget_checked(name_buf);

    if (restore_pwd >= 0) {
      if (fchdir(restore_pwd) != 0) {
        archive_set_error(&archive, errno, "chdir() failure");
        ret = ARCHIVE_FATAL;
      }
      ::close(restore_pwd);
      restore_pwd = -1;
    }

    if (ret >= ARCHIVE_WARN && !link_data_refusal.empty()) {
      archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "%s", link_data_refusal.c_str());
      if (ret > ARCHIVE_WARN) ret = ARCHIVE_WARN;
    }

    if (deferred & TODO_MODE) {
      Fixup *fe = fixup_for_current();
      fe->fixup |= FIXUP_MODE;
      fe->mode = mode;
    }
    if ((deferred & TODO_TIMES) &&
        (archive_entry_mtime_is_set(entry.get()) || archive_entry_atime_is_set(entry.get()))) {
      Fixup *fe = fixup_for_current();
      fe->fixup |= FIXUP_TIMES;
      if (archive_entry_atime_is_set(entry.get())) {
        fe->atime = archive_entry_atime(entry.get());
        fe->atime_nanos = archive_entry_atime_nsec(entry.get());
      } else {
        fe->atime = start_time;
        fe->atime_nanos = 0;
      }
      if (archive_entry_mtime_is_set(entry.get())) {
        fe->mtime = archive_entry_mtime(entry.get());
        fe->mtime_nanos = archive_entry_mtime_nsec(entry.get());
      } else {
        fe->mtime = start_time;
        fe->mtime_nanos = 0;
      }
    }

    if (ret >= ARCHIVE_WARN) archive.state = ARCHIVE_STATE_DATA;
    if (fd < 0) {
      archive_entry_set_size(caller_entry, 0);
      filesize = 0;
    }
  }
  if (umask_held) umask(user_umask);
  umask_held = false;
  return ret;
}

// Cleans the name buffer in place: drops empty and "." elements and a
// trailing "/", refuses ".." under ARCHIVE_EXTRACT_SECURE_NODOTDOT.
int archive_write_disk::cleanup_pathname() {
  if (name_buf.empty()) {
    archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Invalid empty pathname");
    return ARCHIVE_FAILED;
  }
  // Under the ".." guard an absolute name is refused too: both programs
  // strip the leading "/" themselves unless the user asked for absolute
  // names, which also lifts the guard, so an absolute name that arrives here
  // with the guard on could only write outside the extraction directory.
  if (name_buf[0] == '/' && (flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT)) {
    archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Path is absolute");
    return ARCHIVE_FAILED;
  }
  // The cleaned name is never longer than the name, so it is built in place:
  // `out` (the end of the cleaned part) never passes `pos`.
  std::string &buf = name_buf;
  const size_t size = buf.size();
  const bool absolute = buf[0] == '/';
  size_t pos = absolute ? 1 : 0;
  size_t out = pos;
  bool copied = false;
  while (pos < size) {
    if (buf[pos] == '/') {
      ++pos;
      continue;
    }
    if (buf[pos] == '.') {
      if (pos + 1 == size) break;  // a trailing "." ends the scan
      if (buf[pos + 1] == '/') {
        pos += 2;
        continue;
      }
      if (is_dot_dot_element(buf, pos) && (flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT)) {
        archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Path contains '..'");
        return ARCHIVE_FAILED;
      }
    }
    size_t end = buf.find('/', pos);
    if (end == std::string::npos) end = size;
    if (copied) buf[out++] = '/';
    if (out != pos) std::memmove(&buf[out], &buf[pos], end - pos);
    out += end - pos;
    copied = true;
    pos = end;
  }
  if (!copied)
    buf.assign(absolute ? "/" : ".");
  else
    buf.resize(out);
  working_off = 0;
  return ARCHIVE_OK;
}

// Makes a path longer than kDeepPathLimit in steps: each step makes and
// enters a directory at most kDeepPathStep bytes further on.
void archive_write_disk::edit_deep_directories() {
  restore_pwd = -1;
  if (name_buf.size() - working_off <= kDeepPathLimit) return;
  restore_pwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (restore_pwd < 0) return;
  bool moved = false;
  // The checked directory above the entry, when one is held, is entered in
  // one step instead of element by element from the top.
  const std::string &memo = safe_path_memo;
  if (safe_path_fd >= 0 && !memo.empty() && working_off == 0 && memo.size() < name_buf.size() &&
      name_buf[memo.size()] == '/' && name_buf.compare(0, memo.size(), memo) == 0 &&
      fchdir(safe_path_fd) == 0) {
    working_off = memo.size() + 1;
    moved = true;
  }
  while (name_buf.size() - working_off > kDeepPathLimit) {
    size_t tail = working_off + kDeepPathStep;
    while (tail > working_off && name_buf[tail] != '/') --tail;
    if (tail <= working_off) break;
    std::string prefix = name_buf.substr(working_off, tail - working_off);
    if (create_dir(prefix) != ARCHIVE_OK) break;
    prefix = name_buf.substr(working_off, tail - working_off);
    if (chdir(prefix.c_str()) != 0) break;
    working_off = tail + 1;
    moved = true;
  }
  if (moved) object_dirfd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (object_dirfd < 0) object_dirfd = AT_FDCWD;
}

void archive_write_disk::close_object_dir() {
  if (object_dirfd != AT_FDCWD && object_dirfd >= 0 && !object_dir_lent) ::close(object_dirfd);
  object_dirfd = AT_FDCWD;
  object_dir_lent = false;
}

int archive_write_disk::restore_entry() {
  const char *wn = working_name();
  const bool is_dir = archive_entry_filetype(entry.get()) == AE_IFDIR;
  const char *hardlink = archive_entry_hardlink(entry.get());

  // A hard link to the object already standing at the path (the same file,
  // spelled differently, or a repeated entry) needs nothing; removing the path
  // first would destroy the link's own target.
  if (hardlink != nullptr) {
    struct stat at_path, at_target;
    int base = restore_pwd >= 0 ? restore_pwd : AT_FDCWD;
    if (fstatat(object_dirfd, wn, &at_path, AT_SYMLINK_NOFOLLOW) == 0 && fstatat(base, hardlink, &at_target, AT_SYMLINK_NOFOLLOW) == 0 &&
        at_path.st_dev == at_target.st_dev && at_path.st_ino == at_target.st_ino) {
      todo = 0;
      deferred = 0;
      return ARCHIVE_OK;
    }
  }

  if ((flags & ARCHIVE_EXTRACT_UNLINK) && !is_dir) {
    if (unlinkat(object_dirfd, wn, 0) == 0) {
      stat_valid = false;
    } else if (errno != ENOENT && unlinkat(object_dirfd, wn, AT_REMOVEDIR) != 0) {
      archive_set_error(&archive, errno, "Could not unlink");
      return ARCHIVE_FAILED;
    }
  }

  int en = create_filesystem_object();

  if ((en == ENOTDIR || en == ENOENT) && !(flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
    create_parent_dir(wn);
    en = create_filesystem_object();
  }

  // The symlink check's last examination, when it was left until now.
  struct stat existing;
  bool have_existing = false;
  if (last_element_unchecked) {
    if (en == EEXIST) {
      int r = check_last_element(&existing, &have_existing);
      if (r != ARCHIVE_OK) return r;
      if (!have_existing) en = create_filesystem_object();
    }
    last_element_unchecked = false;
  }

  // Something stands at the path: it may be a file a worker still finishes,
  // and the rules below look at its times and kind.
  if (en == EISDIR || en == EEXIST) wait_for_workers();

  if ((en == EISDIR || en == EEXIST) && (flags & ARCHIVE_EXTRACT_NO_OVERWRITE)) {
    archive_set_error(&archive, en, "Already exists");
    return ARCHIVE_FAILED;
  }

  if (en == EISDIR) {
    if (unlinkat(object_dirfd, wn, AT_REMOVEDIR) != 0) {
      archive_set_error(&archive, errno, "Can't remove already-existing dir");
      return ARCHIVE_FAILED;
    }
    stat_valid = false;
    en = create_filesystem_object();
  } else if (en == EEXIST) {
    // What stands there is examined without following a symbolic link: a
    // directory entry over a link to a directory replaces the link and never
    // touches what it points to.
    struct stat &s = existing;
    if (!have_existing && fstatat(object_dirfd, wn, &s, AT_SYMLINK_NOFOLLOW) != 0) {
      archive_set_error(&archive, errno, "Can't stat existing object");
      return ARCHIVE_FAILED;
    }
    auto older = [&]() {
      int64_t mt = archive_entry_mtime(entry.get());
      long mn = archive_entry_mtime_nsec(entry.get());
      if (s.st_mtim.tv_sec < mt) return true;
      return s.st_mtim.tv_sec == mt && s.st_mtim.tv_nsec < mn;
    };
    if ((flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(s.st_mode) && !older()) {
      archive_set_error(&archive, 0, "File on disk is not older; skipping.");
      return ARCHIVE_FAILED;
    }
    if (skip_file_dev != 0 && skip_file_ino != 0 && s.st_dev == skip_file_dev &&
        static_cast<int64_t>(s.st_ino) == skip_file_ino) {
      archive_set_error(&archive, 0, "Refusing to overwrite archive");
      return ARCHIVE_FAILED;
    }
    if (!S_ISDIR(s.st_mode)) {
      if (unlinkat(object_dirfd, wn, 0) != 0) {
        archive_set_error(&archive, errno, "Can't unlink already-existing object");
        return ARCHIVE_FAILED;
      }
      stat_valid = false;
      en = create_filesystem_object();
    } else if (!is_dir) {
      if (unlinkat(object_dirfd, wn, AT_REMOVEDIR) != 0) {
        archive_set_error(&archive, errno, "Can't remove already-existing dir");
        return ARCHIVE_FAILED;
      }
      en = create_filesystem_object();
    } else {
      // A directory that is already there (the extraction directory itself
      // for an archive's "./" entry) gets the entry's mode and times at
      // close, through the guarded fix-up like a directory made here: its
      // contents are still to come and would change its times again.
      if ((mode != s.st_mode) && (todo & TODO_MODE_FORCE)) deferred |= (todo & TODO_MODE);
      deferred |= (todo & TODO_TIMES);
      todo &= ~(TODO_TIMES | TODO_MODE);
      en = 0;
    }
  }

  if (en != 0) {
    archive_set_error(&archive, en, "Can't create '%s'", shown_name());
    return ARCHIVE_FAILED;
  }
  stat_valid = false;
  return ARCHIVE_OK;
}

// Makes the object itself; returns 0 or a system error number. The umask is
// 0 here.
int archive_write_disk::create_filesystem_object() {
  const char *wn = working_name();
  const char *linkname = archive_entry_hardlink(entry.get());
  if (linkname != nullptr) {
    // The target is relative to the directory the extraction started in,
    // even while a deep path has moved the working directory.
    int base = restore_pwd >= 0 ? restore_pwd : AT_FDCWD;
    if (linkat(base, linkname, object_dirfd, wn, 0) != 0) return errno;
    if (filesize <= 0) {
      todo = 0;
      deferred = 0;
      return 0;
    }
    // The link carries data. Write it only into a regular file that this
    // extraction created: never truncate a file that was there before, and
    // never open a FIFO or a device (which could block or do anything).
    struct stat s;
    if (fstatat(object_dirfd, wn, &s, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(s.st_mode)) {
      link_data_refusal = std::string("Can't write data to '") + shown_name() +
                          "': the hard-link target is not a regular file";
    } else if (!created_files.contains(s.st_dev, s.st_ino)) {
      link_data_refusal = std::string("Refusing to rewrite '") + shown_name() +
                          "': the hard-link target was not created by this extraction";
    } else {
      int f = ::openat(object_dirfd, wn, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (f < 0) return errno;
      struct stat fs;
      if (fstat(f, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_dev != s.st_dev ||
          fs.st_ino != s.st_ino) {
        ::close(f);
        link_data_refusal = std::string("Can't write data to '") + shown_name() +
                            "': the hard-link target changed";
      } else if (ftruncate(f, 0) != 0) {
        int e = errno;
        ::close(f);
        return e;
      } else {
        fd = f;
        return 0;
      }
    }
    todo = 0;
    deferred = 0;
    return 0;
  }

  const char *linktarget = archive_entry_symlink(entry.get());
  if (linktarget != nullptr) {
    if (symlinkat(linktarget, object_dirfd, wn) != 0) return errno;
    return 0;
  }

  mode_t final_mode = mode & 07777;
  mode_t create_mode = final_mode & 0777;
  int r = 0;
  switch (archive_entry_filetype(entry.get())) {
    case AE_IFCHR:
      r = mknodat(object_dirfd, wn, create_mode | S_IFCHR, archive_entry_rdev(entry.get()));
      break;
    case AE_IFBLK:
      r = mknodat(object_dirfd, wn, create_mode | S_IFBLK, archive_entry_rdev(entry.get()));
      break;
    case AE_IFDIR:
      create_mode = (create_mode | 0700) & 0775;
      r = mkdirat(object_dirfd, wn, create_mode);
      if (r == 0) {
        deferred |= (todo & TODO_TIMES);
        todo &= ~TODO_TIMES;
        if (made_mode(create_mode) != final_mode || (flags & ARCHIVE_EXTRACT_PERM))
          deferred |= (todo & TODO_MODE);
        todo &= ~TODO_MODE;
      }
      break;
    case AE_IFIFO:
      r = mkfifoat(object_dirfd, wn, create_mode);
      break;
    default: {
      fd = ::openat(object_dirfd, wn, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
      r = fd < 0 ? -1 : 0;
      if (fd >= 0) record_created = true;
      break;
    }
  }
  if (r != 0) return errno;
  if (made_mode(create_mode) == final_mode) todo &= ~TODO_MODE;
  return 0;
}

int archive_write_disk::create_parent_dir(std::string path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ARCHIVE_OK;
  path.resize(slash);
  return create_dir(path);
}

// Makes `path` and its missing parents. Implicit directories obey the
// user's umask; a fix-up raises nothing, it only takes back the 0700 that
// creation added so that the contents could be written.
int archive_write_disk::create_dir(std::string &path) {
  size_t slash = path.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    if (slash == std::string::npos || slash == 0) return ARCHIVE_OK;
    std::string shorter = path.substr(0, slash);
    return create_dir(shorter);
  }

  struct stat s;
  bool secure = (flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) != 0;
  int sr = secure ? lstat(path.c_str(), &s) : stat(path.c_str(), &s);
  if (sr == 0) {
    if (S_ISDIR(s.st_mode)) return ARCHIVE_OK;
    if (secure && S_ISLNK(s.st_mode)) {
      archive_set_error(&archive, 0, "Cannot extract through symlink %s", path.c_str());
      return ARCHIVE_FAILED;
    }
    if (flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
      archive_set_error(&archive, EEXIST, "Can't create directory '%s'", path.c_str());
      return ARCHIVE_FAILED;
    }
    if (unlink(path.c_str()) != 0) {
      archive_set_error(&archive, errno,
                        "Can't create directory '%s': Conflicting file cannot be removed",
                        path.c_str());
      return ARCHIVE_FAILED;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    archive_set_error(&archive, errno, "Can't test directory '%s'", path.c_str());
    return ARCHIVE_FAILED;
  } else {
    int r = create_parent_dir(path);
    if (r != ARCHIVE_OK) return r;
  }

  mode_t final_mode = 0777 & ~user_umask;
  mode_t create_mode = (final_mode | 0700) & 0775;
  if (mkdir(path.c_str(), create_mode) == 0) {
    if (final_mode != made_mode(create_mode)) {
      // Records are kept relative to the starting directory.
      Fixup *le = new_fixup(name_buf.substr(0, working_off) + path);
      le->fixup |= FIXUP_MODE;
      le->mode = final_mode;
      identify(le, AT_FDCWD, path.c_str());
    }
    return ARCHIVE_OK;
  }
  int e = errno;
  if (stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return ARCHIVE_OK;
  archive_set_error(&archive, e, "Failed to create dir '%s'", path.c_str());
  return ARCHIVE_FAILED;
}

Fixup *archive_write_disk::new_fixup(std::string_view path) {
  Fixup &fe = fixups.emplace_back();
  fe.name = canonical_fixup_name(path);
  return &fe;
}

// The current entry's record, made on first need for the entry's pathname as
// the caller gave it.
Fixup *archive_write_disk::fixup_for_current() {
  if (current_fixup == nullptr) {
    const char *p = archive_entry_pathname(entry.get());
    current_fixup = new_fixup(p != nullptr ? p : "");
    identify(current_fixup, object_dirfd, working_name());
  }
  return current_fixup;
}

void archive_write_disk::identify(Fixup *fe, int dirfd, const char *path) {
  fe->follow_parents = (flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) == 0;
  struct stat s;
  if (fstatat(dirfd, path, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) {
    fe->identified = true;
    fe->dev = s.st_dev;
    fe->ino = s.st_ino;
  }
}

int archive_write_disk::lazy_stat() {
  if (stat_valid) return ARCHIVE_OK;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    stat_valid = true;
    return ARCHIVE_OK;
  }
  if (fstatat(object_dirfd, working_name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    stat_valid = true;
    return ARCHIVE_OK;
  }
  archive_set_error(&archive, errno, "Couldn't stat file");
  return ARCHIVE_WARN;
}

// ---- Doors ---------------------------------------------------------------

namespace {

int disk_close(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_close");
  try {
    return as_disk(a)->close();
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }
}

int disk_finish(struct archive *a) {
  std::unique_ptr<struct archive_write_disk> owned(as_disk(a));
  int ret = disk_close(a);
  if (owned->cleanup_gid != nullptr && owned->lookup_gid_data != nullptr)
    owned->cleanup_gid(owned->lookup_gid_data);
  if (owned->cleanup_uid != nullptr && owned->lookup_uid_data != nullptr)
    owned->cleanup_uid(owned->lookup_uid_data);
  owned->entry.reset();
  owned->close_object_dir();
  owned->clear_safe_path_fd();
  __archive_free_error(a);
  a->magic = 0;
  return ret;
}

int disk_header(struct archive *a, struct archive_entry *entry) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_header");
  try {
    return as_disk(a)->header(entry);
  } catch (const std::bad_alloc &) {
    // Give back the process state the call borrowed before reporting.
    struct archive_write_disk *d = as_disk(a);
    if (d->restore_pwd >= 0) {
      (void)fchdir(d->restore_pwd);
      ::close(d->restore_pwd);
      d->restore_pwd = -1;
    }
    if (d->umask_held) umask(d->user_umask);
    d->umask_held = false;
    archive_set_error(a, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
}

int disk_finish_entry(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
  try {
    return as_disk(a)->finish_entry();
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
}

ssize_t disk_data(struct archive *a, const void *buff, size_t size) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
  try {
    return as_disk(a)->write_data_block(static_cast<const char *>(buff), size);
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
}

ssize_t disk_data_block(struct archive *a, const void *buff, size_t size, int64_t offset) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA,
                        "archive_write_disk_block");
  struct archive_write_disk *d = as_disk(a);
  d->offset = offset;
  ssize_t r;
  try {
    r = d->write_data_block(static_cast<const char *>(buff), size);
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
  if (r < ARCHIVE_OK) return r;
  if (static_cast<size_t>(r) < size) {
    archive_set_error(a, 0, "Write request too large");
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

const struct archive_vtable kDiskVtable = {
    disk_close, disk_finish, disk_header, disk_finish_entry, disk_data, disk_data_block,
};

}  // namespace

extern "C" {

struct archive *archive_write_disk_new(void) {
  try {
    auto d = std::make_unique<struct archive_write_disk>();
    d->archive.magic = ARCHIVE_WRITE_DISK_MAGIC;
    d->archive.state = ARCHIVE_STATE_HEADER;
    d->archive.vtable = &kDiskVtable;
    d->lookup_uid = trivial_lookup_uid;
    d->lookup_gid = trivial_lookup_gid;
    d->start_time = time(nullptr);
    d->user_uid = geteuid();
    d->safe_path_memo.reserve(512);
    return &d.release()->archive;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int archive_write_disk_set_skip_file(struct archive *a, dev_t dev, int64_t ino) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_disk_set_skip_file");
  as_disk(a)->skip_file_dev = dev;
  as_disk(a)->skip_file_ino = ino;
  return ARCHIVE_OK;
}

int archive_write_disk_set_options(struct archive *a, int flags) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_disk_set_options");
  as_disk(a)->flags = flags;
  return ARCHIVE_OK;
}

int archive_write_disk_set_group_lookup(struct archive *a, void *private_data,
                                        gid_t (*lookup)(void *, const char *, gid_t),
                                        void (*cleanup)(void *)) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_disk_set_group_lookup");
  struct archive_write_disk *d = as_disk(a);
  d->lookup_gid = lookup;
  d->cleanup_gid = cleanup;
  d->lookup_gid_data = private_data;
  return ARCHIVE_OK;
}

int archive_write_disk_set_user_lookup(struct archive *a, void *private_data,
                                       uid_t (*lookup)(void *, const char *, uid_t),
                                       void (*cleanup)(void *)) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_disk_set_user_lookup");
  struct archive_write_disk *d = as_disk(a);
  d->lookup_uid = lookup;
  d->cleanup_uid = cleanup;
  d->lookup_uid_data = private_data;
  return ARCHIVE_OK;
}

}  // extern "C"
