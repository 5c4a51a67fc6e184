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

#include <unordered_set>

using namespace write_disk;

namespace write_disk {

Workers::Workers(int count) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    max_jobs_ = std::max<size_t>(kBatch, std::min<size_t>(kMaxJobs, files.rlim_cur / 2));
  pending_.reserve(kBatch);
  count_ = count < 1 ? 1 : static_cast<size_t>(count);
  work_.reset(new std::condition_variable[count_]);
  queues_.resize(count_);
  for (size_t i = 0; i < count_; ++i) threads_.emplace_back([this, i] { run(i); });
}

Workers::~Workers() {
  hand_over_pending();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  for (size_t i = 0; i < count_; ++i) work_[i].notify_all();
  for (std::thread &t : threads_) t.join();
  // Threads that could not start leave their jobs here.
  for (auto &queue : queues_)
    for (auto &batch : queue)
      for (Job &job : batch) finish(job);
}

void Workers::submit(Job &&job) {
  const SharedDir *dir = job.create ? job.dir.get() : nullptr;
  if (!pending_.empty() && dir != nullptr && dir != pending_dir_) hand_over_pending();
  if (dir != nullptr) pending_dir_ = dir;
  pending_bytes_ += job.data.size();
  if (!job.create) ++pending_fds_;
  pending_.push_back(std::move(job));
  if (pending_.size() >= kBatch || pending_bytes_ >= kBatchBytes) hand_over_pending();
}

void Workers::hand_over_pending() {
  if (pending_.empty()) return;
  size_t jobs = pending_.size();
  size_t bytes = pending_bytes_;
  size_t fds = pending_fds_;
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_ = true;
  room_.wait(lock, [&] {
    return in_hand_ == 0 || (fds_in_hand_ + fds <= max_jobs_ && in_hand_ + jobs <= kMaxInHand &&
                             bytes_ + bytes <= kMaxBytes);
  });
  waiting_ = false;
  in_hand_ += jobs;
  fds_in_hand_ += fds;
  bytes_ += bytes;
  size_t target = pending_dir_ != nullptr ? pending_dir_->slot % count_ : next_worker_++ % count_;
  queues_[target].push_back(std::move(pending_));
  lock.unlock();
  work_[target].notify_one();
  pending_ = std::vector<Job>();
  pending_.reserve(kBatch);
  pending_bytes_ = 0;
  pending_fds_ = 0;
  pending_dir_ = nullptr;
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

bool Workers::any_returned() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !returned_.empty();
}

std::vector<Job> Workers::take_returned() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(returned_, {});
}

std::vector<std::pair<dev_t, ino_t>> Workers::take_created() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(created_, {});
}

std::vector<std::string> Workers::take_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(errors_, {});
}

void Workers::run(size_t index) {
  std::deque<std::vector<Job>> &queue = queues_[index];
  for (;;) {
    std::vector<Job> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_[index].wait(lock, [&] { return stop_ || !queue.empty(); });
      if (queue.empty()) return;  // stop, with nothing left
      batch = std::move(queue.front());
      queue.pop_front();
    }
    size_t bytes = 0;
    size_t fds = 0;
    for (Job &job : batch) {
      bytes += job.data.size();
      if (!job.create) ++fds;
      finish(job);
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_hand_ -= batch.size();
      fds_in_hand_ -= fds;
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
  if (job.create) {
    job.fd = ::openat(job.dir->fd, job.leaf.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, job.create_mode);
    if (job.fd < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      job.dir->conflict = true;
      returned_.push_back(std::move(job));
      return;
    }
    job.record = true;
  }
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
  if (threads <= 1 || (fd < 0 && !create_deferred)) return false;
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
  if (create_deferred) {
    try {
      job.entry.reset(archive_entry_clone(e));
      job.leaf = working_name();
    } catch (const std::bad_alloc &) {
      job.entry.reset();
    }
    if (!job.entry) return false;
    job.create = true;
    job.dir = shared_dir;
    job.create_mode = mode & 0777;
    create_deferred = false;
  }
  job.sequence = ++entry_sequence;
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
  in_hand_names.clear();
  if (!workers) return;
  workers->drain();
  for (const auto &[dev, ino] : workers->take_created()) created_files.insert(dev, ino);
}

bool archive_write_disk::workers_busy() { return workers && workers->busy(); }

// After wait_for_workers: the failures the workers met, as one message.
int archive_write_disk::report_worker_errors() {
  if (!workers) return ARCHIVE_OK;
  std::vector<std::string> errors = workers->take_errors();
  errors.insert(errors.end(), late_errors.begin(), late_errors.end());
  late_errors.clear();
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
  if (threads == 0) threads = std::min(__archive_usable_processors(), 64);
  struct archive_write_disk *d = as_disk(a);
  // Work in hand finishes under the old setting.
  d->wait_for_workers();
  int r = d->report_worker_errors();
  d->workers.reset();
  d->threads = threads;
  return r;
}

// True when the worker may make the current entry's file: a plain regular
// file small enough for the stage, right inside the directory the symlink
// check holds (so the worker creates through that descriptor), in a
// directory where no creation has failed, under the plain umask, and not
// named by another file still in the workers' hands.
bool archive_write_disk::may_defer_create() {
  if (threads <= 1 || no_defer || !object_dir_lent || umask_held) return false;
  if (filesize < 0 || filesize >= static_cast<int64_t>(kChunk)) return false;
  if (flags & (ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_NO_OVERWRITE |
               ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER))
    return false;
  create_deferred = true;  // may_hand_over reads it
  bool ok = may_hand_over();
  create_deferred = false;
  if (!ok) return false;
  if (!shared_dir || shared_dir_for != safe_path_fd) {
    auto holder = std::make_shared<SharedDir>();
    holder->fd = ::fcntl(safe_path_fd, F_DUPFD_CLOEXEC, 0);
    if (holder->fd < 0) return false;
    holder->slot = shared_dirs_made++;
    shared_dir = std::move(holder);
    shared_dir_for = safe_path_fd;
  }
  // A stale read only defers one more creation, which then comes back.
  if (shared_dir->conflict.load(std::memory_order_relaxed)) return false;
  if (!in_hand_names.insert(name_buf).second) return false;
  try {
    if (!workers) workers.reset(new Workers(threads));
  } catch (...) {
    return false;
  }
  return true;
}

// Extracts, on this thread and in entry order, the files whose creation a
// worker could not do. Called between entries; their failures are kept
// with the workers' for archive_write_close.
void archive_write_disk::extract_returned() {
  if (!workers) return;
  for (;;) {
    wait_for_workers();
    std::vector<Job> jobs = workers->take_returned();
    if (jobs.empty()) return;
    std::sort(jobs.begin(), jobs.end(),
              [](const Job &x, const Job &y) { return x.sequence < y.sequence; });
    no_defer = true;
    for (Job &job : jobs) {
      std::string name = archive_entry_pathname(job.entry.get()) != nullptr
                             ? archive_entry_pathname(job.entry.get())
                             : "";
      int r = header(job.entry.get());
      if (r >= ARCHIVE_WARN && !job.data.empty()) {
        offset = job.data_offset;
        ssize_t w = write_data_block(job.data.data(), job.data.size());
        if (w < 0) r = std::min(r, static_cast<int>(w));
      }
      if (r != ARCHIVE_OK) late_errors.push_back(name + ": " + archive_error_string(&archive));
      int f = finish_entry();
      if (f != ARCHIVE_OK && r == ARCHIVE_OK)
        late_errors.push_back(name + ": " + archive_error_string(&archive));
    }
    no_defer = false;
  }
}

bool archive_write_disk::workers_returned() { return workers && workers->any_returned(); }

// Makes the current entry's file here after all (its data do not fit the
// stage as one run); 0 or a negative status with a message.
ssize_t archive_write_disk::materialize() {
  create_deferred = false;
  in_hand_names.erase(name_buf);
  int r = restore_entry();
  if (r != ARCHIVE_OK) return r;
  if (fd < 0) {
    archive_set_error(&archive, 0, "Attempt to write to an empty file");
    return ARCHIVE_WARN;
  }
  return 0;
}
