// The output thread of a write handle (archive_write_set_output_thread): the
// archive's bytes, bound for a regular file through the descriptor clients,
// are gathered into large buffers that a thread of the handle's own writes
// to the file while the caller's thread prepares the next ones.
//
// The bytes reach the file in the order they were given, in writes of
// kBufferSize (the last one shorter), so the file is the one the caller's
// thread would have written. At most kBuffers buffers exist, so the output
// runs at most that many bytes ahead of the file.
//
// Errors: a failed write(2) is kept and the thread writes nothing more; the
// next call on the caller's thread (write, drain or finish) reports it with
// the failed call's errno and "Write error" on the handle. The bytes the
// caller gave after the failure are dropped.
//
// Threads: write, drain and finish are called on one thread at a time (the
// thread that drives the handle); the output thread touches only the
// descriptor and the buffers handed to it. The handle's error is set only on
// the calling thread.
#ifndef CORVEX_WRITE_ARCHIVE_WRITE_ASYNC_OUTPUT_H
#define CORVEX_WRITE_ARCHIVE_WRITE_ASYNC_OUTPUT_H

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive.h"

class AsyncOutput {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kBuffers = 4;

  // Writes to `fd`, which the caller keeps open until finish (or the
  // destructor) returns. The thread starts with the first full buffer (when
  // none can be started, the caller's thread writes each buffer as it fills).
  // Throws std::bad_alloc when memory is short.
  explicit AsyncOutput(int fd);
  // Stops the thread; bytes not yet written are dropped (finish writes them).
  ~AsyncOutput();
  AsyncOutput(const AsyncOutput &) = delete;
  AsyncOutput &operator=(const AsyncOutput &) = delete;

  // Takes all `length` bytes: `length`, or -1 with the error on `a` when an
  // earlier write failed or memory for a buffer is short.
  ssize_t write(struct archive *a, const void *buffer, size_t length);
  // Returns once every byte given so far is in the file: ARCHIVE_OK, or
  // ARCHIVE_FATAL with the error on `a`.
  int drain(struct archive *a);
  // drain, then stops the thread. Once only.
  int finish(struct archive *a);

 private:
  struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t used = 0;
  };
  void run();
  // Hands `current_` to the thread and takes a free buffer; false when
  // memory for one is short.
  bool submit(bool take_next);
  int report(struct archive *a);
  // Writes `current_` on the caller's thread (no thread to hand it to).
  bool write_here();

  const int fd_;
  Buffer current_;
  size_t buffers_ = 0;  // allocated, all told

  std::mutex mutex_;
  std::condition_variable work_;  // thread: a full buffer, or stop
  std::condition_variable idle_;  // caller: a buffer written
  std::deque<Buffer> full_;       // to write, oldest first
  std::vector<Buffer> free_;      // written, for reuse
  bool writing_ = false;          // the thread holds a buffer
  bool stopping_ = false;
  int error_ = 0;                 // errno of the first failed write
  bool failed_to_start_ = false;  // no thread could be started: write here
  std::thread thread_;
};

#endif
