// The disk writer, second half: writing file data (holes included), the
// metadata steps at the end of an entry, and the directory fix-ups applied
// at close. The handle record is in write_disk_private.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "disk/archive_write_disk_fd.h"
#include "disk/write_disk_private.h"

using namespace write_disk;

namespace {

// Sets access and modification times together. The kernel calls take ts[0] as access and ts[1] as
// modification, so swapping the two would swap the times on disk.
int set_time_pair(int fd, int dirfd, const char *path, int64_t atime, long ananos, int64_t mtime,
                  long mnanos) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(atime);
  ts[0].tv_nsec = ananos;
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[1].tv_nsec = mnanos;
  // An open descriptor wins over the path, so the times land on the object already opened even if
  // its name has changed. A null path also selects futimens, which is how close() calls this.
  if (fd >= 0 || path == nullptr) return futimens(fd, ts);
  return utimensat(dirfd, path, ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// ---- Data ----------------------------------------------------------------

// Entry data arrives in pieces as small as the archive's blocks. Pieces
// smaller than a chunk are gathered in the stage, a buffer of kChunk bytes
// taken on first need, and written when it is full, when the next piece does
// not follow on, or when the entry ends: one write per chunk or per small
// file instead of one per archive block. The bytes staged are taken (the call
// returns their count); a write that fails later is reported by the call that
// flushed the stage, which names the entry like any other write failure.
// Under ARCHIVE_EXTRACT_SPARSE the staged bytes are still scanned for holes.
ssize_t archive_write_disk::write_data_block(const char *buff, size_t size) {
  if (size == 0) return 0;
  if (filesize == 0 || (fd < 0 && !create_deferred)) {
    archive_set_error(&archive, 0, "Attempt to write to an empty file");
    return ARCHIVE_WARN;
  }
  if (filesize >= 0) {
    if (offset >= filesize)
      size = 0;
    else if (static_cast<int64_t>(size) > filesize - offset)
      size = static_cast<size_t>(filesize - offset);
  }
  const size_t start_size = size;
  if (size == 0) return 0;

  if (create_deferred && offset != stage_offset + static_cast<int64_t>(stage_len)) {
    // Not one run from the start: the file is made here and written as usual.
    ssize_t r = materialize();
    if (r < 0) return r;
  }
  if (stage_len > 0 && offset != stage_offset + static_cast<int64_t>(stage_len)) {
    ssize_t r = flush_stage();
    if (r < 0) return r;
  }
  if (size < kChunk) {
    if (stage.empty()) {
      try {
        stage.resize(kChunk);
      } catch (const std::bad_alloc &) {
        return write_out(buff, size, true);  // no stage: write as it comes
      }
    }
    // The position counters move as a direct write would move them.
    int64_t file_pos = stage_len > 0 ? stage_offset + static_cast<int64_t>(stage_len) : fd_offset;
    if (offset != file_pos) {
      archive.position_uncompressed = offset;
      archive.position_compressed = offset;
    }
    while (size > 0) {
      if (stage_len == 0) stage_offset = offset;
      size_t take = std::min(size, kChunk - stage_len);
      std::memcpy(stage.data() + stage_len, buff, take);
      stage_len += take;
      buff += take;
      size -= take;
      offset += static_cast<int64_t>(take);
      archive.position_uncompressed += static_cast<int64_t>(take);
      archive.position_compressed += static_cast<int64_t>(take);
      if (stage_len == kChunk) {
        ssize_t r = flush_stage();
        if (r < 0) return r;
      }
    }
    return static_cast<ssize_t>(start_size);
  }
  ssize_t r = write_out(buff, size, true);
  return r < 0 ? r : static_cast<ssize_t>(start_size);
}

// Writes the stage at its offset; the handle's offset stays where the data
// had reached. Returns 0 or a negative status with a message.
ssize_t archive_write_disk::flush_stage() {
  if (stage_len == 0) return 0;
  int64_t reached = offset;
  offset = stage_offset;
  size_t n = stage_len;
  stage_len = 0;
  ssize_t r = write_out(stage.data(), n, false);
  offset = reached;
  return r < 0 ? r : 0;
}

// Writes `size` bytes at the handle's offset, seeking first when the file
// position is elsewhere and, under ARCHIVE_EXTRACT_SPARSE, leaving runs of
// zero bytes as holes. `count` moves the position counters (staged bytes
// were counted when they were taken).
ssize_t archive_write_disk::write_out(const char *buff, size_t size, bool count) {
  int64_t block_size = 0;
  if (flags & ARCHIVE_EXTRACT_SPARSE) {
    int r = lazy_stat();
    if (r != ARCHIVE_OK) return r;
    block_size = st.st_blksize > 0 ? st.st_blksize : 512;
  }
  const size_t start_size = size;
  while (size > 0) {
    size_t bytes_to_write = size;
    if (block_size > 0) {
      const char *p = buff;
      const char *end = buff + size;
      while (p < end && *p == '\0') ++p;
      offset += p - buff;
      size -= static_cast<size_t>(p - buff);
      buff = p;
      if (size == 0) break;
      int64_t block_end = (offset / block_size + 1) * block_size;
      bytes_to_write = std::min<size_t>(size, static_cast<size_t>(block_end - offset));
    }
    if (offset != fd_offset) {
      if (lseek(fd, offset, SEEK_SET) < 0) {
        archive_set_error(&archive, errno, "Seek failed");
        return ARCHIVE_FATAL;
      }
      fd_offset = offset;
      if (count) {
        archive.position_uncompressed = offset;
        archive.position_compressed = offset;
      }
    }
    ssize_t written = ::write(fd, buff, bytes_to_write);
    if (written < 0) {
      if (errno == EINTR) continue;
      archive_set_error(&archive, errno, "Write failed");
      return ARCHIVE_WARN;
    }
    buff += written;
    size -= static_cast<size_t>(written);
    offset += written;
    fd_offset += written;
    if (count) {
      archive.position_uncompressed += written;
      archive.position_compressed += written;
    }
  }
  return static_cast<ssize_t>(start_size);
}

// ---- Finish entry ------------------------------------------------------

int archive_write_disk::finish_entry() {
  if (archive.state & ARCHIVE_STATE_HEADER) return ARCHIVE_OK;
  archive_clear_error(&archive);
  if (hand_over()) {
    close_object_dir();
    archive.state = ARCHIVE_STATE_HEADER;
    return ARCHIVE_OK;
  }
  if (create_deferred) {
    // No worker took it after all: make it here.
    ssize_t r = materialize();
    if (r < 0) {
      stage_len = 0;
      close_object_dir();
      archive.state = ARCHIVE_STATE_HEADER;
      return static_cast<int>(r);
    }
  }
  // The last staged bytes; a failure is reported with the entry's other
  // results, and the metadata steps still run.
  int ret = ARCHIVE_OK;
  if (fd >= 0 && stage_len > 0) {
    ssize_t r = flush_stage();
    if (r < 0) ret = static_cast<int>(r);
  }
  stage_len = 0;

  if (fd >= 0 && filesize >= 0 && fd_offset != filesize) {
    if (ftruncate(fd, filesize) != 0 && filesize == 0) {
      archive_set_error(&archive, errno, "File size could not be restored");
      return ARCHIVE_FAILED;
    }
    stat_valid = false;
    int r = lazy_stat();
    if (r != ARCHIVE_OK) return r;
    if (st.st_size < filesize) {
      if (lseek(fd, filesize - 1, SEEK_SET) < 0) {
        archive_set_error(&archive, errno, "Seek failed");
        return ARCHIVE_FATAL;
      }
      if (::write(fd, "", 1) != 1) {
        archive_set_error(&archive, errno, "Write to restore size failed");
        return ARCHIVE_FATAL;
      }
      fd_offset = filesize;
      stat_valid = false;
    }
  }

  if (todo & (TODO_OWNER | TODO_SUID | TODO_SGID)) {
    uid = archive_entry_uid(entry.get());
    gid = archive_entry_gid(entry.get());
    if (lookup_uid != nullptr) uid = lookup_uid(lookup_uid_data, archive_entry_uname(entry.get()), uid);
    if (lookup_gid != nullptr) gid = lookup_gid(lookup_gid_data, archive_entry_gname(entry.get()), gid);
  }

  if (todo & TODO_OWNER) ret = std::min(ret, set_ownership());
  if (todo & TODO_MODE) ret = std::min(ret, set_mode(mode));
  if (todo & TODO_ACLS) ret = std::min(ret, set_acls());
  if (todo & TODO_XATTR) ret = std::min(ret, set_xattrs());
  if (todo & TODO_TIMES) ret = std::min(ret, set_times());
  // Last: an immutable or append-only file takes no other change.
  if (todo & TODO_FFLAGS) ret = std::min(ret, set_fflags());

  if (fd >= 0) {
    if (record_created) {
      struct stat s;
      if (fstat(fd, &s) == 0) created_files.insert(s.st_dev, s.st_ino);
      record_created = false;
    }
    ::close(fd);
    fd = -1;
  }
  close_object_dir();
  archive.state = ARCHIVE_STATE_HEADER;
  return ret;
}

int archive_write_disk::set_ownership() {
  if (user_uid != 0 && user_uid != uid) {
    archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Can't set UID=%d", static_cast<int>(uid));
    return ARCHIVE_WARN;
  }
  if ((fd >= 0 && fchown(fd, uid, gid) == 0) ||
      fchownat(object_dirfd, working_name(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) {
    // Owner and group are now the wanted ones, so set_mode has nothing to verify and keeps the
    // set-id bits.
    todo &= ~(TODO_OWNER | TODO_SGID_CHECK | TODO_SUID_CHECK);
    stat_valid = false;
    return ARCHIVE_OK;
  }
  archive_set_error(&archive, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(uid),
                    static_cast<int>(gid), name_buf.c_str());
  return ARCHIVE_WARN;
}

int archive_write_disk::set_mode(mode_t m) {
  int r = ARCHIVE_OK;
  // Keeps permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  m &= 07777;
  if (todo & TODO_SGID_CHECK) {
    r = lazy_stat();
    if (r != ARCHIVE_OK) return r;
    // A set-id bit on a file with the wrong group or owner would grant the wrong identity, so it
    // is removed. It is reported only when the caller asked for ownership to be restored.
    if (st.st_gid != gid) {
      m &= ~static_cast<mode_t>(S_ISGID);
      if (flags & ARCHIVE_EXTRACT_OWNER) {
        archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Can't restore SGID bit");
        r = ARCHIVE_WARN;
      }
    }
    if (st.st_uid != uid && (todo & TODO_SUID)) {
      m &= ~static_cast<mode_t>(S_ISUID);
      if (flags & ARCHIVE_EXTRACT_OWNER) {
        archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Can't restore SUID bit");
        r = ARCHIVE_WARN;
      }
    }
    todo &= ~(TODO_SGID_CHECK | TODO_SUID_CHECK);
  } else if (todo & TODO_SUID_CHECK) {
    // With no group check pending, no stat is made; user_uid is compared with the wanted owner
    // instead.
    if (user_uid != uid) {
      m &= ~static_cast<mode_t>(S_ISUID);
      if (flags & ARCHIVE_EXTRACT_OWNER) {
        archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "Can't make file SUID");
        r = ARCHIVE_WARN;
      }
    }
    todo &= ~TODO_SUID_CHECK;
  }

  mode_t type = archive_entry_filetype(entry.get());
  // Links get no mode here, and neither do directories, whose recorded modes close() applies. The
  // set-id checks above still count in the result.
  if (archive_entry_symlink(entry.get()) != nullptr || type == AE_IFLNK || type == AE_IFDIR)
    return r;
  if (fd >= 0) {
    if (fchmod(fd, m) == 0) return r;
  } else {
    // Never chmod through a symbolic link that now stands at the path.
    struct stat s;
    if (fstatat(object_dirfd, working_name(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode))
      return r;
    if (fchmodat(object_dirfd, working_name(), m, 0) == 0) return r;
  }
  archive_set_error(&archive, errno, "Can't set permissions to 0%o", static_cast<unsigned>(m));
  return ARCHIVE_WARN;
}

int archive_write_disk::set_times() {
  struct archive_entry *e = entry.get();
  if (!archive_entry_atime_is_set(e) && !archive_entry_mtime_is_set(e)) return ARCHIVE_OK;
  // A symbolic link gets its own times too: set_time_pair works on the path
  // without following it (utimensat with AT_SYMLINK_NOFOLLOW).
  int64_t at = start_time, mt = start_time;
  long an = 0, mn = 0;
  if (archive_entry_atime_is_set(e)) {
    at = archive_entry_atime(e);
    an = archive_entry_atime_nsec(e);
  }
  if (archive_entry_mtime_is_set(e)) {
    mt = archive_entry_mtime(e);
    mn = archive_entry_mtime_nsec(e);
  }
  if (set_time_pair(fd, object_dirfd, working_name(), at, an, mt, mn) != 0) {
    archive_set_error(&archive, errno, "Can't update time for %s", name_buf.c_str());
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

// ---- Close -------------------------------------------------------------

int archive_write_disk::close() {
  int ret = finish_entry();
  // Every file is finished before the directories above it are fixed.
  extract_returned();
  wait_for_workers();
  ret = std::min(ret, report_worker_errors());
  apply_fixups();
  umask_known = false;  // read again at the next header
  return ret;
}

// ---- Data moved by the caller (archive_write_disk_fd.h) ------------------

int __archive_write_disk_data_fd(struct archive *ad, int64_t *size) {
  if (ad == nullptr || ad->magic != ARCHIVE_WRITE_DISK_MAGIC || !(ad->state & ARCHIVE_STATE_DATA))
    return -1;
  struct archive_write_disk *d = as_disk(ad);
  if (d->fd < 0 || d->filesize <= 0 || (d->flags & ARCHIVE_EXTRACT_SPARSE)) return -1;
  if (d->offset != 0 || d->fd_offset != 0 || d->stage_len != 0) return -1;
  *size = d->filesize;
  return d->fd;
}

void __archive_write_disk_data_written(struct archive *ad, int64_t n) {
  struct archive_write_disk *d = as_disk(ad);
  // The file position is still 0: the next write seeks.
  d->offset = n;
  d->archive.position_uncompressed += n;
  d->archive.position_compressed += n;
}
