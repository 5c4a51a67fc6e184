#ifndef TESSEL_TREE_STAT_AHEAD_H
#define TESSEL_TREE_STAT_AHEAD_H

// Read-ahead for the tree walker: the lstat of each member of a directory,
// and the names of the next member directories, taken on worker threads
// while the walker's caller is still busy with the members before them, so
// the walk does not pay a path lookup per object, nor a directory read per
// directory, on its own thread.
//
// A directory's members are split into runs in reporting order. A run is
// taken by whichever thread gets to it first: a worker, or the walker's thread
// when it needs a member whose run nobody has started, so the walker never
// waits for a worker that has not begun. The results are what lstat relative
// to the directory gave when the run was taken.
//
// Member directories are read ahead (listed) a few at a time, in reporting
// order, as the walker reaches the members before them: a worker opens the
// member (never following a symbolic link), reads and orders its names as
// the walker would, and starts a batch for them. The walker uses a listing
// only for the directory it has itself opened to enter, when the device and
// inode match; otherwise it reads the directory itself.
//
// Ownership: the walker owns the pool (StatAheadPool) and holds a shared
// handle on each directory's batch (MemberStats); queued work holds the batch
// too, so a batch, and the directory descriptor it owns, lives until the
// walker has dropped it and no queued work still names it. Descriptors: one
// per live batch, at most kMaxBatches at once (a directory entered beyond
// that is not stat'ed ahead, and none is listed ahead).
//
// Threads: a run's or a listing's results are written only by the thread that
// took it and read by others only once it is marked done (release/acquire on
// its state), so no lock guards them. Everything else of a batch is the
// walker's.

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MemberStats;
struct MemberListing;

// Reads the names of the directory stream `dir` (without "." and "..") into
// `names`, each ending in a NUL, and their offsets into `order` in the walk's
// order (TREE_ORDER_*). False (errno set) when the directory cannot be read.
bool read_member_names(DIR *dir, int order_kind, std::string &names, std::vector<size_t> &order);

class StatAheadPool {
 public:
  // `threads` workers (at least one), started when the first batch is made.
  explicit StatAheadPool(int threads) : threads_(threads < 1 ? 1 : threads) {}
  // Stops the workers; work still queued is dropped untaken.
  ~StatAheadPool();
  StatAheadPool(const StatAheadPool &) = delete;
  StatAheadPool &operator=(const StatAheadPool &) = delete;

  // A batch for the members of the directory open on `dirfd` (which the
  // batch takes over and closes), on device `dev`, named in `names` at the offsets in `order`,
  // listed in `order_kind`; its runs but the first are queued for the workers
  // (the walker needs the first at once). Null when the pool holds as many
  // batches as it may or memory is short: `dirfd` is then closed and the
  // caller stats the members itself.
  std::shared_ptr<MemberStats> start(int dirfd, dev_t dev, std::string names,
                                     std::vector<size_t> order, int order_kind);

 private:
  friend class MemberStats;
  // Work for a worker: a run of a batch, or the listing of a member.
  struct Job {
    std::shared_ptr<MemberStats> batch;
    size_t run = 0;
    std::shared_ptr<MemberListing> listing;  // null for a run
  };
  // A batch; `first_run` is the first run queued. Null as start() says.
  std::shared_ptr<MemberStats> make(int dirfd, dev_t dev, std::string names,
                                    std::vector<size_t> order, int order_kind, size_t first_run);
  void queue(std::vector<Job> jobs);
  void worker();

  const int threads_;
  // Written only by the first start(), on the walker's thread, before any
  // job exists (so before any worker can call queue()); only read after.
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  int sleeping_ = 0;          // workers waiting on wake_
  std::atomic<int> live_{0};  // batches not yet destroyed
};

class MemberStats : public std::enable_shared_from_this<MemberStats> {
 public:
  MemberStats(StatAheadPool &pool, int dirfd, dev_t dev, std::string names,
              std::vector<size_t> order, int order_kind);
  ~MemberStats();
  MemberStats(const MemberStats &) = delete;
  MemberStats &operator=(const MemberStats &) = delete;

  // The lstat of member `index` (a position in reporting order): 0 with `*st`
  // filled, or the errno of the failed call. Takes the member's run when
  // nobody has, or waits for the thread that has. Walker's thread only.
  int lstat_of(size_t index, struct stat *st);
  // Asks for the next few member directories after `index` to be listed
  // ahead, among the members whose runs are done. A member on another device
  // (a mount point, perhaps one mounted on first use) is left to the walker,
  // which may not enter it. Walker's thread only.
  void list_ahead(size_t index);
  // The batch of member `index`'s listing, when one was made for the
  // directory `dev`/`ino` in `order_kind`; null otherwise (the walker reads
  // the directory itself). Waits for a listing under way. Walker's thread
  // only; once per member.
  std::shared_ptr<MemberStats> take_listing(size_t index, dev_t dev, ino_t ino, int order_kind);
  // Drops the listings not taken (the walker has left the directory).
  void cancel_listings();

  const std::string &names() const { return names_; }
  const std::vector<size_t> &order() const { return order_; }

 private:
  friend class StatAheadPool;
  // States of a run or a listing.
  static constexpr int kPending = 0, kTaken = 1, kDone = 2, kCancelled = 3;
  // Takes run `run` when it is pending: stats its members and marks it done.
  void take(size_t run);
  // Lists the member of `listing` when it is pending (on a worker).
  void list(MemberListing &listing);

  StatAheadPool &pool_;
  const int dirfd_;
  const dev_t dev_;  // the directory's device
  const std::string names_;
  const std::vector<size_t> order_;
  const int order_kind_;
  std::vector<struct stat> stats_;
  std::vector<int> errors_;
  std::unique_ptr<std::atomic<int>[]> states_;
  // The walker's: listings asked for and not yet taken, by member, and the
  // member from which the next directories to list are looked for.
  std::vector<std::shared_ptr<MemberListing>> listings_;
  size_t list_cursor_ = 0;
  int listings_open_ = 0;
};

#endif
