// The disk writer's worker threads (write_disk_workers.h) and the handle's
// side of them: which entries they may finish, and when the handle waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "disk/write_disk_private.h"
#include "disk/write_disk_workers.h"

using namespace write_disk;

namespace write_disk {

Workers::Workers(int count) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    max_jobs_ = std::max<size_t>(kBatch, std::min<size_t>(kMaxJobs, files.rlim_cur / 2));
  pending_.reserve(kBatch);
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
  hand_over_pending();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread &t : threads_) t.join();
  // Threads that could not start leave their jobs here.
  for (auto &batch : queue_)
    for (Job &job : batch) finish(job);
}

void Workers::submit(Job &&job) {
  pending_bytes_ += job.data.size();
  pending_.push_back(std::move(job));
  if (pending_.size() >= kBatch || pending_bytes_ >= kBatchBytes) hand_over_pending();
}

void Workers::hand_over_pending() {
  if (pending_.empty()) return;
  size_t jobs = pending_.size();
  size_t bytes = pending_bytes_;
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_ = true;
  room_.wait(lock, [&] {
    return in_hand_ == 0 || (in_hand_ + jobs <= max_jobs_ && bytes_ + bytes <= kMaxBytes);
  });
  waiting_ = false;
  in_hand_ += jobs;
  bytes_ += bytes;
  queue_.push_back(std::move(pending_));
  lock.unlock();
  work_.notify_one();
  pending_ = std::vector<Job>();
  pending_.reserve(kBatch);
  pending_bytes_ = 0;
}

void Workers::drain() {
  hand_over_pending();
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_ = true;
  room_.wait(lock, [&] { return in_hand_ == 0; });
  waiting_ = false;
}

bool Workers::busy() {
  if (!pending_.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return in_hand_ > 0;
}

std::vector<std::pair<dev_t, ino_t>> Workers::take_created() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(created_, {});
}

std::vector<std::string> Workers::take_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(errors_, {});
}

void Workers::run() {
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stop, with nothing left
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t bytes = 0;
    for (Job &job : batch) {
      bytes += job.data.size();
      finish(job);
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_hand_ -= batch.size();
      bytes_ -= bytes;
      wake = waiting_;
    }
    if (wake) room_.notify_all();
  }
}

// The end of a regular file, as the handle's finish-entry does it, on the
// descriptor alone. Messages are those of the serial path, prefixed with
// the entry's name.
void Workers::finish(Job &job) {
  std::vector<std::string> failures;
  auto fail = [&](int error, const std::string &what) {
    std::string m = job.name + ": " + what;
    if (error != 0) m += std::string(" (") + std::strerror(error) + ")";
    failures.push_back(std::move(m));
  };
  const char *p = job.data.data();
  size_t left = job.data.size();
  off_t at = static_cast<off_t>(job.data_offset);
  while (left > 0) {
    ssize_t n = ::pwrite(job.fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO, "Write failed");
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    at += n;
  }
  struct stat s;
  bool have_stat = ::fstat(job.fd, &s) == 0;
  std::pair<dev_t, ino_t> identity{have_stat ? s.st_dev : 0, have_stat ? s.st_ino : 0};
  if (job.filesize >= 0 && have_stat) {
    if (s.st_size != job.filesize) {
      if (::ftruncate(job.fd, job.filesize) != 0 && job.filesize == 0) {
        fail(errno, "File size could not be restored");
      } else if (::fstat(job.fd, &s) == 0 && s.st_size < job.filesize &&
                 ::pwrite(job.fd, "", 1, static_cast<off_t>(job.filesize - 1)) != 1) {
        fail(errno, "Write to restore size failed");
      }
    }
  }
  if (job.chown && ::fchown(job.fd, job.uid, job.gid) != 0)
    fail(errno, "Can't set user=" + std::to_string(job.uid) + "/group=" + std::to_string(job.gid));
  if (job.chmod && ::fchmod(job.fd, job.mode & 07777) != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(job.mode & 07777));
    fail(errno, std::string("Can't set permissions to ") + text);
  }
  if (job.times && ::futimens(job.fd, job.ts) != 0) fail(errno, "Can't update time");
  ::close(job.fd);
  job.fd = -1;
  if (!failures.empty() || (job.record && identity.second != 0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::string &f : failures) errors_.push_back(std::move(f));
    if (job.record && identity.second != 0) created_.push_back(identity);
  }
}

void WorkersDeleter::operator()(Workers *w) const {
  std::unique_ptr<Workers> owned(w);
}

}  // namespace write_disk

// True when what is left of the current entry may go to a worker: a
// regular file of its own (not a hard link), with no step that needs more
// than its descriptor or whose warnings only the serial path words (special
// mode bits, an owner this process may not give, ACLs, extended attributes,
// file flags, hole making).
bool archive_write_disk::may_hand_over() const {
  if (threads <= 1 || fd < 0) return false;
  struct archive_entry *e = entry.get();
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) return false;
  if (flags & ARCHIVE_EXTRACT_SPARSE) return false;
  if (todo & (TODO_SUID | TODO_SGID | TODO_SUID_CHECK | TODO_SGID_CHECK)) return false;
  if ((todo & TODO_ACLS) &&
      archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0)
    return false;
  if ((todo & TODO_XATTR) && archive_entry_xattr_count(e) > 0) return false;
  if (todo & TODO_FFLAGS) {
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(e, &set, &clear);
    if (set != 0 || clear != 0) return false;
  }
  return true;
}

// Hands the current regular file to a worker; false (nothing changed) when
// it must be finished here.
bool archive_write_disk::hand_over() {
  if (!may_hand_over()) return false;
  struct archive_entry *e = entry.get();
  Job job;
  if (todo & TODO_OWNER) {
    uid_t u = archive_entry_uid(e);
    gid_t g = archive_entry_gid(e);
    if (lookup_uid != nullptr) u = lookup_uid(lookup_uid_data, archive_entry_uname(e), u);
    if (lookup_gid != nullptr) g = lookup_gid(lookup_gid_data, archive_entry_gname(e), g);
    if (user_uid != 0 && user_uid != u) return false;  // the serial path warns
    job.chown = true;
    job.uid = u;
    job.gid = g;
  }
  if (todo & TODO_MODE) {
    job.chmod = true;
    job.mode = mode;
  }
  if ((todo & TODO_TIMES) && (archive_entry_atime_is_set(e) || archive_entry_mtime_is_set(e))) {
    job.times = true;
    job.ts[0].tv_sec = static_cast<time_t>(start_time);
    job.ts[1].tv_sec = static_cast<time_t>(start_time);
    if (archive_entry_atime_is_set(e)) {
      job.ts[0].tv_sec = static_cast<time_t>(archive_entry_atime(e));
      job.ts[0].tv_nsec = archive_entry_atime_nsec(e);
    }
    if (archive_entry_mtime_is_set(e)) {
      job.ts[1].tv_sec = static_cast<time_t>(archive_entry_mtime(e));
      job.ts[1].tv_nsec = archive_entry_mtime_nsec(e);
    }
  }
  try {
    job.data.assign(stage.data(), stage.data() + stage_len);
    job.name = name_buf;
    if (!workers) workers.reset(new Workers(threads));
  } catch (const std::bad_alloc &) {
    return false;
  } catch (const std::system_error &) {
    return false;  // no threads to be had: finish it here
  }
  job.data_offset = stage_offset;
  job.filesize = filesize;
  job.fd = fd;
  job.record = record_created;
  record_created = false;
  fd = -1;
  stage_len = 0;
  workers->submit(std::move(job));
  return true;
}

void archive_write_disk::wait_for_workers() {
  if (!workers) return;
  workers->drain();
  for (const auto &[dev, ino] : workers->take_created()) created_files.insert(dev, ino);
}

bool archive_write_disk::workers_busy() { return workers && workers->busy(); }

// After wait_for_workers: the failures the workers met, as one message.
int archive_write_disk::report_worker_errors() {
  if (!workers) return ARCHIVE_OK;
  std::vector<std::string> errors = workers->take_errors();
  if (errors.empty()) return ARCHIVE_OK;
  std::string text;
  for (const std::string &m : errors) {
    if (!text.empty()) text += "; ";
    if (text.size() > 4000) {
      text += "...";
      break;
    }
    text += m;
  }
  archive_set_error(&archive, ARCHIVE_ERRNO_MISC, "%s", text.c_str());
  return ARCHIVE_WARN;
}

extern "C" int archive_write_disk_set_threads(struct archive *a, int threads) {
  __archive_check_magic(a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_set_threads");
  if (threads < 0) {
    archive_set_error(a, EINVAL, "Invalid thread count %d", threads);
    return ARCHIVE_FAILED;
  }
  if (threads == 0) {
    unsigned cores = std::thread::hardware_concurrency();
    threads = cores == 0 ? 1 : static_cast<int>(std::min(cores, 64U));
  }
  struct archive_write_disk *d = as_disk(a);
  // Work in hand finishes under the old setting.
  d->wait_for_workers();
  int r = d->report_worker_errors();
  d->workers.reset();
  d->threads = threads;
  return r;
}
