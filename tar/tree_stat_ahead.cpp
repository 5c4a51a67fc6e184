// Read-ahead for the tree walker. See tree_stat_ahead.h for the contract.

#include "tree_stat_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "tree.h"

namespace {

// Members per run: small enough that the walker rarely waits for a run to
// finish, large enough that taking a run costs little next to its lstats.
constexpr size_t kRun = 16;
// Batches (each holding a directory descriptor) alive at once; listings ahead
// stop at half of them, so the directories the walker reads itself still
// get theirs.
constexpr int kMaxBatches = 64;
// Member directories listed ahead of the walker, per directory.
constexpr int kListAhead = 2;

size_t runs_for(size_t members) { return (members + kRun - 1) / kRun; }

}  // namespace

// The listing of one member directory, made on a worker.
struct MemberListing {
  explicit MemberListing(size_t m) : member(m) {}
  const size_t member;  // its position in the parent's reporting order
  std::atomic<int> state{0};
  // Set by the worker that took it, before it is marked done.
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<MemberStats> batch;  // null when it could not be listed
};

bool read_member_names(DIR *dir, int order_kind, std::string &names, std::vector<size_t> &order) {
  std::vector<ino_t> inodes;
  for (;;) {
    errno = 0;
    struct dirent *de = readdir(dir);
    if (de == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const char *name = de->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    order.push_back(names.size());
    names.append(name, std::strlen(name) + 1);
    if (order_kind == TREE_ORDER_INODE) inodes.push_back(de->d_ino);
  }
  const char *base = names.data();
  if (order_kind == TREE_ORDER_NAME) {
    std::sort(order.begin(), order.end(),
              [base](size_t x, size_t y) { return std::strcmp(base + x, base + y) < 0; });
  } else if (order_kind == TREE_ORDER_INODE) {
    std::vector<size_t> index(order.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(),
                     [&inodes](size_t x, size_t y) { return inodes[x] < inodes[y]; });
    std::vector<size_t> sorted;
    sorted.reserve(index.size());
    for (size_t i : index) sorted.push_back(order[i]);
    order = std::move(sorted);
  }
  return true;
}

// ---- the pool ----------------------------------------------------------------

StatAheadPool::~StatAheadPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (std::thread &w : workers_) w.join();
}

std::shared_ptr<MemberStats> StatAheadPool::start(int dirfd, dev_t dev, std::string names,
                                                  std::vector<size_t> order, int order_kind) {
  if (workers_.empty()) {
    try {
      while (static_cast<int>(workers_.size()) < threads_)
        workers_.emplace_back(&StatAheadPool::worker, this);
    } catch (const std::system_error &) {
      // Fewer workers than asked (or none): the walker takes what nobody does.
    } catch (const std::bad_alloc &) {
    }
  }
  return make(dirfd, dev, std::move(names), std::move(order), order_kind, 1);
}

std::shared_ptr<MemberStats> StatAheadPool::make(int dirfd, dev_t dev, std::string names,
                                                 std::vector<size_t> order, int order_kind,
                                                 size_t first_run) {
  if (live_.load() >= kMaxBatches) {
    close(dirfd);
    return nullptr;
  }
  std::shared_ptr<MemberStats> batch;
  try {
    batch = std::make_shared<MemberStats>(*this, dirfd, dev, std::move(names), std::move(order),
                                          order_kind);
    std::vector<Job> runs;
    for (size_t run = first_run; run < runs_for(batch->order_.size()); ++run)
      runs.push_back(Job{batch, run, nullptr});
    queue(std::move(runs));
  } catch (const std::bad_alloc &) {
    // Runs not queued are taken by the walker as it needs them.
    if (!batch) close(dirfd);
  }
  return batch;
}

void StatAheadPool::queue(std::vector<Job> jobs) {
  if (jobs.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || workers_.empty()) return;
    for (Job &job : jobs) jobs_.push_back(std::move(job));
    // With a worker awake the workers wake each other: a wake-up costs the
    // walker's thread more than a run of lstats.
    wake = sleeping_ == static_cast<int>(workers_.size());
  }
  if (wake) wake_.notify_one();
}

void StatAheadPool::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++sleeping_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --sleeping_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool wake_peer = !jobs_.empty() && sleeping_ > 0;
    lock.unlock();
    if (wake_peer) wake_.notify_one();
    if (job.listing)
      job.batch->list(*job.listing);
    else
      job.batch->take(job.run);
    job = Job{};  // may close a batch's directory: outside the lock
    lock.lock();
  }
}

// ---- a directory's batch -----------------------------------------------------

MemberStats::MemberStats(StatAheadPool &pool, int dirfd, dev_t dev, std::string names,
                         std::vector<size_t> order, int order_kind)
    : pool_(pool),
      dirfd_(dirfd),
      dev_(dev),
      names_(std::move(names)),
      order_(std::move(order)),
      order_kind_(order_kind),
      stats_(order_.size()),
      errors_(order_.size(), 0),
      // The states start at 0, kPending.
      states_(std::make_unique<std::atomic<int>[]>(runs_for(order_.size()))) {
  ++pool_.live_;
}

MemberStats::~MemberStats() {
  close(dirfd_);
  --pool_.live_;
}

void MemberStats::take(size_t run) {
  int expected = kPending;
  if (!states_[run].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return;
  const size_t end = std::min(order_.size(), (run + 1) * kRun);
  for (size_t i = run * kRun; i < end; ++i) {
    if (fstatat(dirfd_, names_.data() + order_[i], &stats_[i], AT_SYMLINK_NOFOLLOW) != 0)
      errors_[i] = errno != 0 ? errno : EIO;
  }
  states_[run].store(kDone, std::memory_order_release);
  states_[run].notify_all();
}

int MemberStats::lstat_of(size_t index, struct stat *st) {
  const size_t run = index / kRun;
  for (;;) {
    const int state = states_[run].load(std::memory_order_acquire);
    if (state == kDone) break;
    if (state == kPending)
      take(run);
    else
      states_[run].wait(kTaken, std::memory_order_acquire);
  }
  if (errors_[index] != 0) return errors_[index];
  *st = stats_[index];
  return 0;
}

void MemberStats::list(MemberListing &listing) {
  int expected = kPending;
  if (!listing.state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
    return;
  // A member swapped for a symbolic link since its lstat is not followed.
  const int fd = openat(dirfd_, names_.data() + order_[listing.member],
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    const int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = stream_fd >= 0 ? fdopendir(stream_fd) : nullptr;
    if (dir == nullptr && stream_fd >= 0) close(stream_fd);
    std::string names;
    std::vector<size_t> order;
    bool listed = false;
    if (dir != nullptr) {
      try {
        listed = read_member_names(dir, order_kind_, names, order);
      } catch (const std::bad_alloc &) {
      }
      closedir(dir);
    }
    if (listed) {
      listing.dev = st.st_dev;
      listing.ino = st.st_ino;
      listing.batch =
          pool_.make(fd, st.st_dev, std::move(names), std::move(order), order_kind_, 0);
    } else {
      close(fd);
    }
  } else if (fd >= 0) {
    close(fd);
  }
  listing.state.store(kDone, std::memory_order_release);
  listing.state.notify_all();
}

void MemberStats::list_ahead(size_t index) {
  if (pool_.live_.load() >= kMaxBatches / 2) return;
  list_cursor_ = std::max(list_cursor_, index + 1);
  std::vector<StatAheadPool::Job> jobs;
  try {
    while (list_cursor_ < order_.size() && listings_open_ < kListAhead) {
      const size_t i = list_cursor_;
      // Only members whose lstat is known: the walker does not wait here.
      if (states_[i / kRun].load(std::memory_order_acquire) != kDone) break;
      ++list_cursor_;
      if (errors_[i] != 0 || !S_ISDIR(stats_[i].st_mode) || stats_[i].st_dev != dev_) continue;
      if (listings_.empty()) listings_.resize(order_.size());
      auto listing = std::make_shared<MemberListing>(i);
      jobs.push_back(StatAheadPool::Job{nullptr, 0, listing});
      listings_[i] = std::move(listing);
      ++listings_open_;
    }
  } catch (const std::bad_alloc &) {
    // Fewer listings: the walker reads those directories itself.
  }
  if (jobs.empty()) return;
  // The jobs name this batch, which the walker holds in a shared handle of
  // its own; a queued job keeps it alive.
  std::shared_ptr<MemberStats> self = weak_from_this().lock();
  if (!self) return;
  for (StatAheadPool::Job &job : jobs) job.batch = self;
  try {
    pool_.queue(std::move(jobs));
  } catch (const std::bad_alloc &) {
  }
}

std::shared_ptr<MemberStats> MemberStats::take_listing(size_t index, dev_t dev, ino_t ino,
                                                       int order_kind) {
  if (index >= listings_.size() || !listings_[index]) return nullptr;
  std::shared_ptr<MemberListing> listing = std::move(listings_[index]);
  --listings_open_;
  int expected = kPending;
  // Nobody has started it: the walker reads the directory now itself.
  if (listing->state.compare_exchange_strong(expected, kCancelled)) return nullptr;
  while (listing->state.load(std::memory_order_acquire) == kTaken)
    listing->state.wait(kTaken, std::memory_order_acquire);
  if (!listing->batch || listing->dev != dev || listing->ino != ino || order_kind != order_kind_)
    return nullptr;
  return std::move(listing->batch);
}

void MemberStats::cancel_listings() {
  for (std::shared_ptr<MemberListing> &listing : listings_) {
    if (!listing) continue;
    int expected = kPending;
    listing->state.compare_exchange_strong(expected, kCancelled);
    listing.reset();
  }
  listings_open_ = 0;
}
