// The output thread of a write handle. See archive_write_async_output.h.
#include "write/archive_write_async_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "core/archive_private.h"

// Gathers the caller's bytes into 1 MiB buffers and lets a second thread write them to fd_.
// Buffers circulate: write fills current_, submit queues it on full_, run writes it out and puts
// it on free_, and submit picks it up there again. Once the thread runs, mutex_ guards both queues
// and the flags shared with it, while current_ and buffers_ stay with the calling thread. If no
// thread is running, write_here does the output instead.
AsyncOutput::AsyncOutput(int fd) : fd_(fd) {
  current_.bytes = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  buffers_ = 1;
}

AsyncOutput::~AsyncOutput() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptying the queue leaves run at most the buffer it already holds, so the join waits for no
    // other output.
    full_.clear();
  }
  work_.notify_one();
  thread_.join();
}

void AsyncOutput::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !full_.empty(); });
    if (full_.empty()) return;  // stopping, everything written
    Buffer buffer = std::move(full_.front());
    full_.pop_front();
    // Set under the same lock that took the buffer off full_; otherwise drain could see an empty
    // queue and return while these bytes are still being written.
    writing_ = true;
    const bool failed = error_ != 0;
    lock.unlock();
    int error = 0;
    // After a failure the rest is dropped: the archive is lost already.
    for (size_t done = 0; !failed && done < buffer.used;) {
      const ssize_t n = ::write(fd_, buffer.bytes.get() + done, buffer.used - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A result of 0 carries no errno, so it becomes EIO and the failure still registers as
        // nonzero.
        error = n < 0 && errno != 0 ? errno : EIO;
        break;
      }
    }
    buffer.used = 0;
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
    writing_ = false;
    free_.push_back(std::move(buffer));
    idle_.notify_one();
  }
}

// Returns true even when the write fails, because false from submit means lack of memory; the
// failure waits in error_.
bool AsyncOutput::write_here() {
  for (size_t done = 0; error_ == 0 && done < current_.used;) {
    const ssize_t n = ::write(fd_, current_.bytes.get() + done, current_.used - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      error_ = n < 0 && errno != 0 ? errno : EIO;
  }
  current_.used = 0;
  return true;
}

int AsyncOutput::report(struct archive *a) {
  archive_set_error(a, error_, "Write error");
  return ARCHIVE_FATAL;
}

bool AsyncOutput::submit(bool take_next) {
  if (!thread_.joinable()) {
    // The thread starts with the first full buffer: an archive smaller than
    // one buffer is written by the caller's thread when it is drained.
    if (!take_next || failed_to_start_) return write_here();
    try {
      thread_ = std::thread(&AsyncOutput::run, this);
    } catch (const std::system_error &) {
      failed_to_start_ = true;
      return write_here();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (current_.used > 0) {
    full_.push_back(std::move(current_));
    // Moving a Buffer only copies used, so a fresh one is assigned to bring the count back to 0.
    current_ = Buffer{};
    work_.notify_one();
  }
  if (!take_next || current_.bytes) return true;
  if (free_.empty() && buffers_ < kBuffers) {
    // Allocating unlocked lets the thread go on returning buffers; buffers_ needs no lock because
    // run never touches it.
    lock.unlock();
    try {
      current_.bytes = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
      ++buffers_;
      return true;
    } catch (const std::bad_alloc &) {
      lock.lock();
      // Without a new buffer, wait for one of those in use.
      if (full_.empty() && !writing_ && free_.empty()) return false;
    }
  }
  idle_.wait(lock, [this] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  return true;
}

ssize_t AsyncOutput::write(struct archive *a, const void *buffer, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ != 0) {
      report(a);
      return -1;
    }
  }
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t left = length;
  while (left > 0) {
    if (!current_.bytes && !submit(true)) {
      archive_set_error(a, ENOMEM, "Can't allocate output buffer");
      return -1;
    }
    // Starting from an empty buffer, 2,621,440 bytes fill two buffers of 1,048,576 and leave
    // 524,288 in current_ for a later call.
    const size_t n = std::min(left, kBufferSize - current_.used);
    std::memcpy(current_.bytes.get() + current_.used, p, n);
    current_.used += n;
    p += n;
    left -= n;
    if (current_.used == kBufferSize && !submit(true)) {
      archive_set_error(a, ENOMEM, "Can't allocate output buffer");
      return -1;
    }
  }
  return static_cast<ssize_t>(length);
}

int AsyncOutput::drain(struct archive *a) {
  // Hands over a partly filled buffer without taking another, so the next write finds
  // current_.bytes null and fetches one first.
  submit(false);
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return full_.empty() && !writing_; });
  return error_ != 0 ? report(a) : ARCHIVE_OK;
}

int AsyncOutput::finish(struct archive *a) {
  const int r = drain(a);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after drain has emptied full_, so run wakes, finds nothing queued and returns.
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  return r;
}
