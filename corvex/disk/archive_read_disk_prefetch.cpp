// Read-ahead of file data for the disk reader (see archive.h for the calls).
//
// The queue holds items in the order the caller queued them. Items whose file
// has data to read start in that same order, on worker threads or on the
// caller's thread when it needs an item nobody has started, so the items
// started always form a prefix of those waiting: the oldest item can always
// start, and the budgets below can never block it forever.
//
// Budgets, counted for items started and not yet released: the bytes of files
// read whole into memory (kMemoryBudget; a file larger than kWholeFileLimit
// is not read ahead but kept open for the writer, which moves its data with
// archive_write_data_from_fd), the files kept open (kMaxOpenFiles), and the
// directory descriptors the queue holds (kMaxDirectories). The caller bounds
// the queue itself by the RETRY results of the queueing calls.
//
// Threads: the caller's thread owns the queue's order and the entries; a
// worker touches only the item it started, through fields the caller does not
// read until the item is done. Every shared field is guarded by `mutex`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "disk/archive_read_disk_private.h"
#include "disk/read_disk_metadata.h"
#include "write/archive_write_private.h"

namespace {

constexpr size_t kWholeFileLimit = 1 << 20;
constexpr size_t kMemoryBudget = 64 << 20;
constexpr int kMaxOpenFiles = 32;
constexpr int kMaxDirectories = 64;
constexpr size_t kMaxQueued = 4096;
constexpr int kMaxThreads = 64;
constexpr size_t kWakeBatch = 16;
// A large file is copied this much per archive_read_disk_copy_data call, so
// the caller can report progress between pieces.
constexpr size_t kCopyPiece = 1 << 20;
// Buffers of small files are kept for reuse, in power-of-two sizes from
// 4 KiB to kPooledLimit, up to kPoolBytes in all: a buffer allocated on a
// worker and freed on the caller's thread would otherwise contend for the
// allocator's locks with every file.
constexpr size_t kPooledLimit = 64 << 10;
constexpr int kPoolClasses = 5;  // 4, 8, 16, 32, 64 KiB
constexpr size_t kPoolBytes = 8 << 20;

// The pool class of a buffer of `size` bytes, or -1 when it is not pooled.
int pool_class(size_t size) {
  if (size > kPooledLimit) return -1;
  int c = 0;
  for (size_t capacity = 4096; capacity < size; capacity *= 2) ++c;
  return c;
}
size_t pool_capacity(int c) { return size_t{4096} << c; }

// A directory the queued names are relative to, closed with the last item
// that needs it. `live` counts the handle's open directories.
struct Directory {
  Directory(int descriptor, std::atomic<int> &live) : fd(descriptor), live_(live) { ++live_; }
  ~Directory() {
    ::close(fd);
    --live_;
  }
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  const int fd;

 private:
  std::atomic<int> &live_;
};

enum class Stage { kWaiting, kRunning, kDone };

struct Item {
  struct archive_entry *entry = nullptr;  // owned until handed back
  std::shared_ptr<Directory> directory;   // null: relative to the working directory
  std::string name;
  bool wants_data = false;
  // The extended attributes, ACLs and flags are read through the descriptor
  // opened for the data, into the entry and `metadata`.
  bool wants_metadata = false;
  read_disk_metadata_options metadata_options;
  read_disk_metadata_result metadata;
  bool follow = false;  // a symbolic link in the last component may be followed
  bool check_identity = false;
  dev_t dev = 0;
  int64_t ino = 0;
  uint64_t size = 0;
  // The data runs (offset, length) of a file stored with its holes; empty for
  // a file stored whole. Such a file is copied run by run from its descriptor.
  std::vector<std::pair<int64_t, int64_t>> runs;
  size_t run_index = 0;      // the run being copied
  int64_t run_done = 0;      // bytes of that run copied so far

  // Budget taken while started.
  size_t reserved_bytes = 0;
  bool reserved_fd = false;

  Stage stage = Stage::kWaiting;
  // Results, written by whoever runs the item and read by the caller once it
  // is done.
  int open_errno = 0;          // the file could not be opened (or was replaced)
  bool replaced = false;
  std::unique_ptr<unsigned char[]> data;  // whole file, when small
  size_t data_capacity = 0;
  size_t data_size = 0;
  bool grew = false;                      // more than `size` bytes were there
  int read_errno = 0;                     // reading stopped short on this error
  int fd = -1;                            // large file, left open for copying
  uint64_t copied_bytes = 0;              // of the large file, so far
  bool copied = false;                    // copy_data is over

  ~Item() {
    if (fd >= 0) ::close(fd);
    if (entry != nullptr) archive_entry_free(entry);
  }
};

// Takes `mutex`, trying a while before sleeping on it: the lock is held for a
// few instructions at a time, and a thread put to sleep on it costs more than
// the wait (many times per small file with several workers).
void lock_quickly(std::unique_lock<std::mutex> &lock) {
  for (int tries = 0; tries < 200; ++tries) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

// Watches `count` for up to kWatchTime, or until it is non-zero. A
// worker that has run out of files looks out for the next ones a while
// before sleeping, so the caller's thread need not wake it (a wake-up costs
// the caller more than queueing a small file does).
constexpr auto kWatchTime = std::chrono::microseconds(200);
void watch_for_work(const std::atomic<size_t> &count) {
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  for (int i = 0;; ++i) {
    if (count.load(std::memory_order_relaxed) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return;
  }
}

// A scope holding `mutex`, taken as above.
struct QuickGuard {
  explicit QuickGuard(std::mutex &mutex) : lock(mutex, std::defer_lock) { lock_quickly(lock); }
  std::unique_lock<std::mutex> lock;
};

// Opens `name` below `dir` (AT_FDCWD for the working directory); a name too
// long for one call is opened one directory at a time.
int open_below(int dir, const std::string &name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;

  std::string_view rest(name);
  int at;
  if (rest.front() == '/')
    at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  else if (dir == AT_FDCWD)
    at = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  else
    at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  while (at >= 0) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      fd = ::openat(at, component.c_str(), flags);
      const int saved = errno;
      ::close(at);
      errno = saved;
      return fd;
    }
    rest.remove_prefix(slash);
    const int next = ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    ::close(at);
    errno = saved;
    at = next;
  }
  return -1;
}

// Opens, checks and (when small) reads the item's file. Runs on a worker or on
// the caller's thread, touching only the item.
void run_item(Item &item) {
  const int dir = item.directory != nullptr ? item.directory->fd : AT_FDCWD;
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (item.follow ? 0 : O_NOFOLLOW);
  int fd = open_below(dir, item.name, flags);
  if (fd < 0) {
    item.open_errno = errno;
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    item.open_errno = errno;
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode) ||
      (item.check_identity && (st.st_dev != item.dev || static_cast<int64_t>(st.st_ino) != item.ino))) {
    item.replaced = true;
    ::close(fd);
    return;
  }
  if (item.wants_metadata) {
    // No exception may leave a worker: memory running out while the
    // attributes are read becomes the entry's warning.
    try {
      __archive_read_disk_metadata_fd(item.metadata_options, item.entry, item.name.c_str(), fd,
                                      &st, item.metadata);
    } catch (const std::bad_alloc &) {
      item.metadata.status = ARCHIVE_WARN;
      item.metadata.error_number = ENOMEM;
      item.metadata.message.clear();  // named on the caller's thread
    }
    // The file is opened here whatever the data: the entry's size may have
    // been changed by the caller.
    if (!item.wants_data) {
      ::close(fd);
      return;
    }
  }
  if (item.size > kWholeFileLimit || !item.runs.empty()) {
    item.fd = fd;
    return;
  }
  // One byte more than the entry declares, so a file that grew is noticed
  // without another read; a short read of a regular file is its end.
  const size_t want = static_cast<size_t>(item.size) + 1;
  if (item.data == nullptr || item.data_capacity < want) {
    const int c = pool_class(want);
    const size_t capacity = c < 0 ? want : pool_capacity(c);
    try {
      item.data = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      item.data_capacity = capacity;
    } catch (const std::bad_alloc &) {
      // Leave the copying to the descriptor path, which needs no memory.
      item.data_capacity = 0;
      item.fd = fd;
      return;
    }
  }
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, item.data.get() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      item.read_errno = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < want && got == item.size) break;  // short read at the declared size: the end
  }
  ::close(fd);
  item.grew = got == want;
  item.data_size = std::min(got, static_cast<size_t>(item.size));
}

}  // namespace

struct read_disk_prefetch {
  int threads = 1;      // as set; 0 = one per processor
  bool queued_any = false;
  int worker_target = 0;  // most workers, fixed at the first queued file; started as needed

  // Declared before everything that may hold a Directory, so it outlives them.
  std::atomic<int> directories{0};       // live Directory objects made here
  std::shared_ptr<Directory> directory;  // for names queued next

  std::deque<std::unique_ptr<Item>> queue;  // caller's thread only
  std::unique_ptr<Item> current;            // the item last handed back

  std::mutex mutex;
  std::condition_variable work;  // workers: an item to start, budget freed, or stop
  std::condition_variable done;  // caller: an item finished
  std::deque<Item *> waiting;    // items with data not yet started, in queue order
  std::atomic<size_t> waiting_count{0};  // waiting.size(), read without the lock
  bool watching = false;         // a worker watches waiting_count before sleeping
  // Watching spends a processor: only where the caller's thread and a
  // worker each have one to spare (set with worker_target).
  bool may_watch = false;
  size_t bytes_in_use = 0;
  int files_open = 0;
  std::vector<std::unique_ptr<unsigned char[]>> pool[kPoolClasses];  // kept buffers by class
  size_t pooled_bytes = 0;
  bool stopping = false;
  // Wake-ups are given only where someone sleeps for them: a file is small
  // work, and waking every thread for each would cost more than reading it.
  int sleeping = 0;                  // workers waiting on `work`
  bool over_budget = false;          // a worker waits for budget to be released
  const Item *awaited = nullptr;     // the item the caller sleeps on
  std::vector<std::thread> workers;

  // Workers stop before the items they may be running are released.
  ~read_disk_prefetch() {
    {
      QuickGuard guard(mutex);
      stopping = true;
    }
    work.notify_all();
    for (std::thread &t : workers) t.join();
  }

  int worker_count() const {
    long n = threads;
    if (n == 0) n = __archive_usable_processors();
    if (n <= 1) return 0;
    return static_cast<int>(std::min<long>(n, kMaxThreads));
  }

  // Whether `item` may start now within the budgets. The oldest may always.
  bool fits(const Item &item) const {
    if (bytes_in_use == 0 && files_open == 0) return true;
    if (item.size > kWholeFileLimit) return files_open < kMaxOpenFiles;
    return bytes_in_use + static_cast<size_t>(item.size) + 1 <= kMemoryBudget;
  }

  // Marks `item` started and takes its budget, and a kept buffer for a
  // small file; `mutex` held.
  void reserve(Item &item) {
    item.stage = Stage::kRunning;
    if (item.size > kWholeFileLimit) {
      item.reserved_fd = true;
      ++files_open;
    } else {
      item.reserved_bytes = static_cast<size_t>(item.size) + 1;
      bytes_in_use += item.reserved_bytes;
      const int c = pool_class(item.reserved_bytes);
      if (item.wants_data && item.runs.empty() && c >= 0 && !pool[c].empty()) {
        item.data = std::move(pool[c].back());
        item.data_capacity = pool_capacity(c);
        pool[c].pop_back();
        pooled_bytes -= item.data_capacity;
      }
    }
  }

  // Keeps the buffer of a released item when the pool has room; `mutex` held.
  void keep_buffer(Item &item) {
    if (item.data == nullptr) return;
    const int c = pool_class(item.data_capacity);
    if (c < 0 || pool_capacity(c) != item.data_capacity ||
        pooled_bytes + item.data_capacity > kPoolBytes)
      return;
    try {
      pool[c].push_back(std::move(item.data));
      pooled_bytes += item.data_capacity;
    } catch (const std::bad_alloc &) {
      // Not kept: freed with the item.
    }
  }

  // Gives back what a finished item holds (its budget; its directory, which
  // is no longer needed once the file is open).
  void release(std::unique_ptr<Item> &item) {
    if (item == nullptr) return;
    if (item->reserved_bytes > 0 || item->reserved_fd) {
      bool wake = false;
      {
        QuickGuard guard(mutex);
        keep_buffer(*item);
        bytes_in_use -= item->reserved_bytes;
        if (item->reserved_fd) --files_open;
        wake = over_budget;
        over_budget = false;
      }
      if (wake) work.notify_all();
    }
    item.reset();
  }

  // Whether the files waiting make a batch for every worker awake and one
  // more; `mutex` held. Waking a thread costs more than reading a small
  // file, so a worker is woken (or, up to worker_target, started) only for a
  // run of files, and one awake goes on while there are any; the caller runs
  // the files nobody has started when it needs them. A walk that the caller
  // cannot keep ahead of starts few threads.
  bool backlog() const {
    const size_t awake = workers.size() - static_cast<size_t>(sleeping);
    return waiting.size() >= kWakeBatch * (awake + 1);
  }

  void worker_loop() {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    lock_quickly(lock);
    for (;;) {
      bool watched = false;
      while (!stopping && (waiting.empty() || !fits(*waiting.front()))) {
        if (!waiting.empty()) {
          over_budget = true;
        } else if (!watching && !watched && may_watch) {
          // One worker at a time watches; it counts as awake meanwhile. What
          // changed while it watched is looked at again before it sleeps.
          watching = true;
          watched = true;
          lock.unlock();
          watch_for_work(waiting_count);
          lock_quickly(lock);
          watching = false;
          continue;
        }
        ++sleeping;
        work.wait(lock);
        --sleeping;
      }
      if (stopping) return;
      Item *item = waiting.front();
      waiting.pop_front();
      waiting_count.store(waiting.size(), std::memory_order_relaxed);
      reserve(*item);
      // Workers wake each other while a backlog lasts, so the caller's
      // thread, which the walk waits on, pays for few wake-ups.
      const bool wake_peer = sleeping > 0 && backlog();
      lock.unlock();
      if (wake_peer) work.notify_one();
      run_item(*item);
      item->directory.reset();
      lock_quickly(lock);
      item->stage = Stage::kDone;
      if (awaited == item) done.notify_one();
    }
  }

};

void __archive_read_disk_prefetch_free(struct read_disk_prefetch *prefetch) {
  std::unique_ptr<read_disk_prefetch> owner(prefetch);
}

namespace {

read_disk_prefetch *prefetch_of(struct archive *a) {
  read_disk_prefetch *&slot = __archive_read_disk_prefetch_slot(a);
  if (slot == nullptr) slot = std::make_unique<read_disk_prefetch>().release();
  return slot;
}

int queue_directory(struct archive *a, int dirfd) {
  read_disk_prefetch *p = prefetch_of(a);
  if (dirfd == AT_FDCWD) {
    p->directory.reset();
    return ARCHIVE_OK;
  }
  // The directory in use counts once, whether or not items still need it.
  if (p->directories.load() >= kMaxDirectories) return ARCHIVE_RETRY;
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    archive_set_error(a, errno, "Can't use directory descriptor %d", dirfd);
    return ARCHIVE_FATAL;
  }
  p->directory = std::make_shared<Directory>(copy, p->directories);
  return ARCHIVE_OK;
}

int queue_file(struct archive *a, struct archive_entry *entry, const char *name) {
  read_disk_prefetch *p = prefetch_of(a);
  if (!p->queued_any) {
    p->worker_target = p->worker_count();
    p->may_watch = __archive_usable_processors() >= 3;
    p->queued_any = true;
  }
  // Without workers the queue holds one entry: each is read when taken, as
  // a serial program would.
  if (p->queue.size() >= (p->worker_target == 0 ? 1 : kMaxQueued)) return ARCHIVE_RETRY;
  auto item = std::make_unique<Item>();
  item->wants_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0;
  item->wants_metadata = __archive_read_disk_take_pending_metadata(a, entry, &item->metadata_options);
  if (item->wants_data || item->wants_metadata) {
    if (name == nullptr) {
      archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No name to read the file from");
      return ARCHIVE_FATAL;
    }
    item->name = name;
    item->directory = p->directory;
    item->follow = __archive_read_disk_follows_symlinks(a);
    item->size = item->wants_data ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
    item->ino = archive_entry_ino64(entry);
    item->dev = archive_entry_dev(entry);
    item->check_identity = item->ino != 0;
    int64_t offset, length;
    if (archive_entry_sparse_reset(entry) > 0)
      while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK)
        item->runs.emplace_back(offset, length);
  } else {
    item->stage = Stage::kDone;
  }
  Item *raw = item.get();
  p->queue.push_back(std::move(item));
  raw->entry = entry;
  if (raw->stage == Stage::kWaiting) {
    bool wake = false;
    bool start = false;
    {
      QuickGuard guard(p->mutex);
      p->waiting.push_back(raw);
      p->waiting_count.store(p->waiting.size(), std::memory_order_relaxed);
      // With a worker awake, the workers wake or start the others.
      if (p->backlog()) {
        const bool none_awake = p->workers.size() == static_cast<size_t>(p->sleeping);
        wake = none_awake && p->sleeping > 0;
        start = !wake && p->workers.size() < static_cast<size_t>(p->worker_target);
      }
    }
    if (wake) p->work.notify_one();
    if (start) p->workers.emplace_back([p] { p->worker_loop(); });
  }
  return ARCHIVE_OK;
}

int next_file(struct archive *a, bool wait, struct archive_entry **entry) {
  *entry = nullptr;
  read_disk_prefetch *p = prefetch_of(a);
  p->release(p->current);
  if (p->queue.empty()) return ARCHIVE_EOF;
  Item &head = *p->queue.front();
  {
    std::unique_lock<std::mutex> lock(p->mutex, std::defer_lock);
    lock_quickly(lock);
    if (head.stage == Stage::kWaiting) {
      // Nobody has started it: the oldest is always first in `waiting`.
      // Left for a worker, one being woken or started for it when none is
      // awake; read here when there are to be no workers, or the caller waits.
      if (!wait && p->worker_target > 0) {
        const size_t awake = p->workers.size() - static_cast<size_t>(p->sleeping);
        if (awake == 0) {
          if (p->sleeping > 0) {
            lock.unlock();
            p->work.notify_one();
          } else {
            lock.unlock();
            p->workers.emplace_back([p] { p->worker_loop(); });
          }
        }
        return ARCHIVE_RETRY;
      }
      if (p->waiting.empty() || p->waiting.front() != &head)
        __archive_errx(1, "Read-ahead queue out of order");
      p->waiting.pop_front();
      p->waiting_count.store(p->waiting.size(), std::memory_order_relaxed);
      p->reserve(head);
      lock.unlock();
      run_item(head);
      head.directory.reset();
      lock_quickly(lock);
      head.stage = Stage::kDone;
    }
    if (head.stage != Stage::kDone) {
      if (!wait) return ARCHIVE_RETRY;
      p->awaited = &head;
      p->done.wait(lock, [&head] { return head.stage == Stage::kDone; });
      p->awaited = nullptr;
    }
  }
  p->current = std::move(p->queue.front());
  p->queue.pop_front();
  Item &item = *p->current;
  *entry = item.entry;
  item.entry = nullptr;
  archive_clear_error(a);
  if (item.replaced) {
    archive_set_error(a, 0, "file was replaced while being archived");
    return ARCHIVE_FAILED;
  }
  if (item.open_errno != 0) {
    archive_set_error(a, item.open_errno, "could not open file");
    return ARCHIVE_FAILED;
  }
  // Owner and group names of the ACL are looked up here, on the caller's
  // thread, which owns the lookups.
  if (item.wants_metadata) return __archive_read_disk_metadata_finish(a, *entry, item.metadata);
  return ARCHIVE_OK;
}

// One piece of a file stored with its holes per call: only its data runs go
// to the writer, which records the map itself. ARCHIVE_RETRY while more is left.
int copy_runs(struct archive *a, Item &item, struct archive *out) {
  while (item.run_index < item.runs.size()) {
    const auto [offset, length] = item.runs[item.run_index];
    if (item.run_done >= length) {
      ++item.run_index;
      item.run_done = 0;
      continue;
    }
    const size_t piece = static_cast<size_t>(std::min<int64_t>(length - item.run_done, kCopyPiece));
    const ssize_t n = archive_write_data_from_fd(out, item.fd, offset + item.run_done, piece);
    if (n == ARCHIVE_FAILED) {
      archive_set_error(a, archive_errno(out), "Read error");
      return ARCHIVE_FAILED;
    }
    if (n < 0) return ARCHIVE_FATAL;
    if (n == 0) return ARCHIVE_OK;  // the file is shorter now; the writer fills the rest
    item.run_done += n;
    return ARCHIVE_RETRY;
  }
  return ARCHIVE_OK;
}

// Whether `out` stores the holes of the entry whose header it just wrote:
// only an archive writer whose format keeps sparse maps. For any other format
// the write core dropped the entry's map at the header, so the whole file,
// holes read as zeros, is the entry's data.
bool writer_keeps_holes(struct archive *out) {
  return out->magic == ARCHIVE_WRITE_MAGIC &&
         (as_write(out)->format_keeps & ARCHIVE_WRITE_KEEPS_SPARSE) != 0;
}

// One piece of a large file per call: ARCHIVE_RETRY while more is left.
int copy_from_descriptor(struct archive *a, Item &item, struct archive *out) {
  if (!item.runs.empty()) {
    if (writer_keeps_holes(out)) return copy_runs(a, item, out);
    item.runs.clear();
  }
  if (item.copied_bytes < item.size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(item.size - item.copied_bytes,
                                                                kCopyPiece));
    const ssize_t n =
        archive_write_data_from_fd(out, item.fd, static_cast<int64_t>(item.copied_bytes), piece);
    if (n == ARCHIVE_FAILED) {
      archive_set_error(a, archive_errno(out), "Read error");
      return ARCHIVE_FAILED;
    }
    if (n < 0) return ARCHIVE_FATAL;
    if (n == 0) return ARCHIVE_OK;  // the file is shorter now; the writer fills the rest
    item.copied_bytes += static_cast<uint64_t>(n);
    if (item.copied_bytes < item.size) return ARCHIVE_RETRY;
  }
  unsigned char probe;
  ssize_t more;
  do {
    more = ::pread(item.fd, &probe, 1, static_cast<off_t>(item.size));
  } while (more < 0 && errno == EINTR);
  if (more > 0) {
    archive_set_error(a, 0, "Truncated write; file may have grown while being archived.");
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

int copy_data(struct archive *a, struct archive *out) {
  read_disk_prefetch *p = prefetch_of(a);
  if (p->current == nullptr || p->current->copied) {
    archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No file taken to copy data from");
    return ARCHIVE_FATAL;
  }
  Item &item = *p->current;
  archive_clear_error(a);
  if (item.fd >= 0) {
    const int r = copy_from_descriptor(a, item, out);
    item.copied = r != ARCHIVE_RETRY;
    return r;
  }
  item.copied = true;
  if (!item.wants_data || item.replaced || item.open_errno != 0) return ARCHIVE_OK;
  size_t done = 0;
  while (done < item.data_size) {
    const ssize_t n = archive_write_data(out, item.data.get() + done, item.data_size - done);
    if (n < 0) return ARCHIVE_FATAL;
    if (n == 0) break;  // the declared size is reached
    done += static_cast<size_t>(n);
  }
  if (item.read_errno != 0) {
    archive_set_error(a, item.read_errno, "Read error");
    return ARCHIVE_FAILED;
  }
  if (item.grew) {
    archive_set_error(a, 0, "Truncated write; file may have grown while being archived.");
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

template <typename Call>
int guarded(struct archive *a, Call &&call) {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate memory for reading ahead");
    return ARCHIVE_FATAL;
  } catch (const std::system_error &e) {
    // Threads or locks the system refused.
    archive_set_error(a, e.code().value(), "Can't start reading ahead: %s", e.what());
    return ARCHIVE_FATAL;
  }
}

}  // namespace

extern "C" {

int archive_read_disk_set_threads(struct archive *a, int threads) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_set_threads");
  return guarded(a, [&] {
    if (threads < 0) {
      archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "Invalid thread count %d", threads);
      return ARCHIVE_FATAL;
    }
    read_disk_prefetch *p = prefetch_of(a);
    if (p->queued_any) {
      archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER,
                        "The thread count can't change once files are queued");
      return ARCHIVE_FATAL;
    }
    p->threads = threads;
    return ARCHIVE_OK;
  });
}

int archive_read_disk_queue_directory(struct archive *a, int dirfd) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_queue_directory");
  return guarded(a, [&] { return queue_directory(a, dirfd); });
}

int archive_read_disk_queue_file(struct archive *a, struct archive_entry *entry,
                                 const char *name) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_queue_file");
  return guarded(a, [&] { return queue_file(a, entry, name); });
}

int archive_read_disk_next_file(struct archive *a, int wait, struct archive_entry **entry) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_next_file");
  *entry = nullptr;
  return guarded(a, [&] { return next_file(a, wait != 0, entry); });
}

int archive_read_disk_copy_data(struct archive *a, struct archive *out) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_copy_data");
  return guarded(a, [&] { return copy_data(a, out); });
}

}  // extern "C"
