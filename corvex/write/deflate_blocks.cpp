// Block-parallel deflate (see deflate_blocks.h for the contract).
//
// The caller fills a job's input (dictionary first, then the block), queues
// it, and keeps at most two jobs per worker in flight; results are taken in
// submission order. The CRC-32 of each block is computed by its worker and
// combined in order by the caller.
#include "write/deflate_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Input moves through `filling`, which gathers one block, then `order`, which owns submitted jobs
// in stream order, while `queue` lends their raw pointers to the workers; an emitted job goes to
// `spare` for reuse. The mutex guards `queue`, `stopping` and the `done` flag that hands a job
// back from its worker, and the other lists belong to the calling thread. A successful start must
// come before write, and finish comes once, at the end, because it leaves `filling` null.
struct Job {
  std::vector<unsigned char> input;  // dictionary, then the block's data
  size_t dictionary = 0;             // bytes of dictionary at the front
  bool last = false;
  std::vector<unsigned char> output;
  size_t output_size = 0;
  uLong crc = 0;
  bool done = false;
  std::string error;  // non-empty when compression failed

  size_t data_size() const { return input.size() - dictionary; }
};

// One zlib stream, reset for every block.
class Deflater {
 public:
  ~Deflater() {
    if (valid_) deflateEnd(&stream_);
  }
  bool init(int level) {
    // Negative window bits give raw deflate with no header or trailer, so the pieces can be
    // joined; 15 means a 32 KiB window, the size of the dictionary.
    valid_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return valid_;
  }

  void compress(Job &job) {
    job.error.clear();
    const unsigned char *data = job.input.data() + job.dictionary;
    const size_t size = job.data_size();
    // The dictionary is left out because the previous block's CRC already covers those bytes.
    job.crc = crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size));
    // The reset drops all history, so a block's bytes depend on its own job and not on what this
    // stream compressed before. The dictionary has to be set after the reset and before the first
    // deflate() call.
    if (deflateReset(&stream_) != Z_OK ||
        (job.dictionary > 0 &&
         deflateSetDictionary(&stream_, job.input.data(), static_cast<uInt>(job.dictionary)) !=
             Z_OK)) {
      job.error = "GZip compression failed: cannot prepare the block";
      return;
    }
    // Room for the worst case of the block, the flush marker and the end.
    const size_t bound = deflateBound(&stream_, static_cast<uLong>(size)) + 64;
    // A reused job keeps its larger buffer, so `output_size`, not the vector's size, tells how
    // much is valid.
    if (job.output.size() < bound) job.output.resize(bound);
    stream_.next_in = const_cast<Bytef *>(data);
    stream_.avail_in = static_cast<uInt>(size);
    stream_.next_out = job.output.data();
    stream_.avail_out = static_cast<uInt>(job.output.size());
    // The sync flush ends the piece on a byte boundary, which lets the next piece be appended as
    // plain bytes.
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const int ret = deflate(&stream_, flush);
      if (ret == Z_STREAM_END) break;
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        job.error = "GZip compression failed: deflate() call returned status " + std::to_string(ret);
        return;
      }
      // Input used up is not enough: a full output buffer may mean that flushed bytes are still
      // waiting inside zlib. Space left over shows that the flush is complete.
      if (!job.last && stream_.avail_in == 0 && stream_.avail_out > 0) break;
      if (stream_.avail_out == 0) {  // never expected: grow and go on
        const size_t used = job.output.size();
        job.output.resize(used * 2);
        // The resize may move the buffer, so the output pointer is computed again.
        stream_.next_out = job.output.data() + used;
        stream_.avail_out = static_cast<uInt>(job.output.size() - used);
      }
    }
    job.output_size = job.output.size() - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool valid_ = false;
};

}  // namespace

struct DeflateBlocks::Impl {
  int level = Z_DEFAULT_COMPRESSION;
  int thread_count = 1;
  uLong crc = 0;
  uint64_t total_in = 0;

  std::unique_ptr<Job> filling;            // the block being gathered
  std::deque<std::unique_ptr<Job>> order;  // submitted, in stream order
  std::vector<std::unique_ptr<Job>> spare;
  Deflater inline_deflater;                // the one-thread path

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  // Pointers only; `order` keeps the jobs alive until their results are taken.
  std::deque<Job *> queue;  // submitted, not yet taken by a worker
  bool stopping = false;
  std::vector<std::thread> workers;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex so that a worker between testing its condition and going to sleep
      // cannot miss the wake-up.
      stopping = true;
    }
    work_ready.notify_all();
    for (auto &worker : workers) worker.join();
  }

  void worker_loop(int level_for_worker) {
    Deflater deflater;
    const bool ready = deflater.init(level_for_worker);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping with nothing left
      Job *job = queue.front();
      queue.pop_front();
      lock.unlock();
      // A worker whose zlib setup failed still takes jobs and marks them done with an error,
      // otherwise emit_front would wait forever.
      if (ready)
        deflater.compress(*job);
      else
        job->error = "Internal error initializing compression library";
      lock.lock();
      job->done = true;
      work_done.notify_all();
    }
  }

  std::unique_ptr<Job> new_job() {
    std::unique_ptr<Job> job;
    if (!spare.empty()) {
      job = std::move(spare.back());
      spare.pop_back();
    } else {
      job = std::make_unique<Job>();
      // 32 KiB + 128 KiB = 160 KiB, so filling the block never reallocates.
      job->input.reserve(kDictionarySize + kBlockSize);
    }
    job->input.clear();
    job->dictionary = 0;
    job->last = false;
    job->done = false;
    job->error.clear();
    return job;
  }

  // Sends the oldest submitted job's output once it is done.
  bool emit_front(const Sink &sink, std::string &error) {
    // `order` must not be empty here. The wait is for the oldest job even when later ones are
    // done, which keeps the output in stream order.
    std::unique_ptr<Job> job = std::move(order.front());
    order.pop_front();
    if (!workers.empty()) {
      std::unique_lock<std::mutex> lock(mutex);
      work_done.wait(lock, [&] { return job->done; });
    }
    if (!job->error.empty()) {
      error = job->error;
      return false;
    }
    // Combining needs the length of the block's own data, without the dictionary.
    crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->data_size()));
    if (job->output_size > 0 && !sink(job->output.data(), job->output_size)) return false;
    spare.push_back(std::move(job));
    return true;
  }

  // Queues the filled block and starts the next one with its dictionary.
  bool submit(bool last, const Sink &sink, std::string &error) {
    std::unique_ptr<Job> job = std::move(filling);
    job->last = last;
    if (!last) {
      filling = new_job();
      // Copied before the job is queued, while no worker can be using it. A block that is not the
      // last holds 131072 data bytes, so `keep` is the full 32768.
      const size_t keep = std::min(kDictionarySize, job->input.size());
      filling->input.insert(filling->input.end(), job->input.end() - keep, job->input.end());
      filling->dictionary = keep;
    }
    Job *raw = job.get();
    order.push_back(std::move(job));
    if (workers.empty()) {
      inline_deflater.compress(*raw);
      raw->done = true;
      return emit_front(sink, error);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(raw);
    }
    work_ready.notify_one();
    // With 4 workers, the ninth job in flight makes the caller wait for the oldest. The last block
    // drains everything.
    while (order.size() > 2 * workers.size() || (last && !order.empty()))
      if (!emit_front(sink, error)) return false;
    return true;
  }
};

DeflateBlocks::DeflateBlocks() = default;
DeflateBlocks::~DeflateBlocks() = default;

bool DeflateBlocks::start(int level, int threads, std::string &error) {
  try {
    impl_ = std::make_unique<Impl>();
    impl_->level = level;
    impl_->crc = crc32(0L, Z_NULL, 0);
    impl_->filling = impl_->new_job();
    if (threads <= 1) {
      if (!impl_->inline_deflater.init(level)) {
        error = "Internal error initializing compression library";
        return false;
      }
      return true;
    }
    // The raw pointer stays valid because ~Impl joins the workers before its members go. If a
    // later thread fails to start, those already running wait until then.
    for (int i = 0; i < threads; ++i)
      impl_->workers.emplace_back([impl = impl_.get(), level] { impl->worker_loop(level); });
  } catch (const std::bad_alloc &) {
    error = "Can't allocate data for compression";
    return false;
  } catch (const std::system_error &e) {
    error = std::string("Can't start compression threads: ") + e.what();
    return false;
  }
  return true;
}

bool DeflateBlocks::write(const unsigned char *bytes, size_t length, const Sink &sink,
                          std::string &error) {
  Impl &d = *impl_;
  d.total_in += length;
  try {
    while (length > 0) {
      Job &job = *d.filling;
      // Never zero, since a full block is submitted at once and replaced by a new one.
      const size_t room = kBlockSize - job.data_size();
      const size_t take = std::min(room, length);
      job.input.insert(job.input.end(), bytes, bytes + take);
      bytes += take;
      length -= take;
      if (job.data_size() == kBlockSize && !d.submit(false, sink, error)) return false;
    }
  } catch (const std::bad_alloc &) {
    error = "Can't allocate data for compression";
    return false;
  }
  return true;
}

bool DeflateBlocks::finish(const Sink &sink, std::string &error) {
  try {
    // The final block may be empty, as with no input or exactly 256 KiB of it; it still writes the
    // end of the deflate stream.
    return impl_->submit(true, sink, error);
  } catch (const std::bad_alloc &) {
    error = "Can't allocate data for compression";
    return false;
  }
}

// Covers the blocks already emitted, so it is complete only after finish succeeds, while total_in
// counts bytes as write receives them.
uint32_t DeflateBlocks::crc() const { return static_cast<uint32_t>(impl_->crc); }
uint64_t DeflateBlocks::total_in() const { return impl_->total_in; }
