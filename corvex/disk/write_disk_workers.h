// Private to the disk writer: the worker threads that finish regular files.
//
// The handle's thread still does everything that looks at paths (the guards,
// making the file with O_CREAT | O_EXCL | O_NOFOLLOW, replacing what stood
// there). What is left of a regular file once it is open is handed over as a
// Job: its last data (copied out of the stage, so the read side can go on),
// restoring its size, owner, mode and times, and closing it. A job touches
// only its descriptor, never a path, so no change to the tree during the
// extraction can steer a worker anywhere.
//
// Jobs are handed over in batches of kBatch (or fewer at a drain), so that a
// worker is woken once per batch rather than once per small file. A batch
// that creates files holds files of one directory only, and every batch for
// a directory goes to the same worker: creations in one directory would
// only queue on its lock, while those in different directories run side by
// side.
//
// Budget: at most max_jobs open files in hand (kMaxJobs, or half the
// descriptor limit when that is lower; a job that creates its file holds no
// descriptor until it runs), at most kMaxInHand jobs in all, and kMaxBytes of
// copied data; submit() waits for room. Failures are kept as messages naming their
// entry until take_errors().
#ifndef CORVEX_DISK_WRITE_DISK_WORKERS_H
#define CORVEX_DISK_WRITE_DISK_WORKERS_H

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_entry.h"

namespace write_disk {

// A directory descriptor shared by the jobs that create files in it.
struct SharedDir {
  int fd = -1;  // owned
  size_t slot = 0;  // picks the worker its batches go to
  std::atomic<bool> conflict{false};  // a creation in it failed: make the next ones on the handle's thread
  ~SharedDir() {
    if (fd >= 0) ::close(fd);
  }
};

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};

struct Job {
  int fd = -1;                  // owned: closed by the worker
  std::vector<char> data;       // bytes still to write, at data_offset
  int64_t data_offset = 0;
  int64_t filesize = -1;        // the size to restore; -1: leave it
  bool chown = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool chmod = false;
  mode_t mode = 0;
  bool times = false;
  struct timespec ts[2] = {};
  std::string name;             // for messages
  bool record = false;          // report the file's identity (take_created)
  // Set when the worker makes the file itself: `leaf` in `dir`, with
  // O_CREAT | O_EXCL | O_NOFOLLOW and `create_mode`. When that fails, the
  // job comes back whole (take_returned) with `entry`, for the handle's
  // thread to extract it the ordinary way.
  bool create = false;
  std::shared_ptr<SharedDir> dir;
  std::string leaf;
  mode_t create_mode = 0;
  std::unique_ptr<struct archive_entry, EntryFree> entry;
  uint64_t sequence = 0;  // order of the entries, for returned jobs
};

class Workers {
 public:
  static constexpr size_t kMaxJobs = 512;
  static constexpr size_t kMaxInHand = 16384;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  static constexpr size_t kBatch = 64;
  static constexpr size_t kBatchBytes = size_t{4} << 20;

  explicit Workers(int count);
  ~Workers();  // finishes every job, then stops the threads
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  void submit(Job &&job);
  void drain();  // returns once every submitted job is done
  bool busy();
  std::vector<std::string> take_errors();
  // Jobs whose creation failed, since the last call (in any order).
  std::vector<Job> take_returned();
  bool any_returned();
  // Identities of the files finished with `record`, since the last call.
  std::vector<std::pair<dev_t, ino_t>> take_created();

 private:
  void run(size_t index);
  void finish(Job &job);
  void hand_over_pending();

  // The batch being filled, by the handle's thread alone.
  std::vector<Job> pending_;
  size_t pending_bytes_ = 0;
  size_t pending_fds_ = 0;  // jobs of the batch that hold a descriptor
  const SharedDir *pending_dir_ = nullptr;  // the directory its creations are in
  size_t next_worker_ = 0;
  size_t max_jobs_ = kMaxJobs;

  std::mutex mutex_;
  size_t count_ = 0;
  std::unique_ptr<std::condition_variable[]> work_;  // per worker: a batch is queued, or stop
  std::condition_variable room_;   // a batch finished
  bool waiting_ = false;           // the handle's thread waits on room_
  std::vector<std::deque<std::vector<Job>>> queues_;  // per worker
  size_t in_hand_ = 0;  // queued or running
  size_t fds_in_hand_ = 0;  // of those, holding a descriptor
  size_t bytes_ = 0;    // data held by those
  bool stop_ = false;
  std::vector<std::string> errors_;
  std::vector<std::pair<dev_t, ino_t>> created_;
  std::vector<Job> returned_;
  std::vector<std::thread> threads_;
};

}  // namespace write_disk

#endif
