// What the compressors share: selection, the client opener, and the way their
// output reaches the client writer.
//
// Contract for everything that hands bytes to the client: the bytes are
// borrowed for the call only (the caller's buffer or a compressor's block);
// whatever the client takes is added to position_compressed. A client result
// of 0 or less is ARCHIVE_FATAL, with the client's own message left on the
// handle. Results are ARCHIVE_OK or ARCHIVE_FATAL unless said otherwise.
#ifndef CORVEX_WRITE_ARCHIVE_WRITE_COMPRESSOR_SUPPORT_H
#define CORVEX_WRITE_ARCHIVE_WRITE_COMPRESSOR_SUPPORT_H

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "write/archive_write_private.h"

// Takes over what a compressor slot (`config` or `data`) holds and empties
// the slot. Null when the slot was empty.
template <typename T>
std::unique_ptr<T> __archive_write_take(void *&slot) {
  std::unique_ptr<T> owner(static_cast<T *>(slot));
  slot = nullptr;
  return owner;
}

// Makes a compressor the selected one: releases the configuration of the
// compressor selected before (never opened, so its finish only does that, and
// its message is cleared), then installs `config` (may be null), `init`,
// `options` and `finish` with the handle's compression code and name. The
// handle then owns `config`; `finish` must release it.
void __archive_write_install_compressor(struct archive_write *a, void *config,
                                        int (*init)(struct archive_write *),
                                        int (*options)(struct archive_write *, const char *,
                                                       const char *),
                                        int (*finish)(struct archive_write *), int code,
                                        const char *name);

// Selection of a compressor with a configuration of type `Config`: allocates
// the configuration (ENOMEM "Out of memory" when it cannot) and installs it
// with __archive_write_install_compressor.
template <typename Config>
int __archive_write_select_compressor(struct archive_write *a,
                                      int (*init)(struct archive_write *),
                                      int (*options)(struct archive_write *, const char *,
                                                     const char *),
                                      int (*finish)(struct archive_write *), int code,
                                      const char *name) {
  std::unique_ptr<Config> config;
  try {
    config = std::make_unique<Config>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Out of memory");
    return ARCHIVE_FATAL;
  }
  __archive_write_install_compressor(a, config.release(), init, options, finish, code, name);
  return ARCHIVE_OK;
}

// The "compression-level" option: its level, one digit 0 to 9, or -1 when
// `key` is another option or `value` is not a single digit.
int __archive_write_compression_level(const char *key, const char *value);

// The value of a "threads" option: a decimal count, 0 meaning one per online
// processor (the count is returned resolved, at least 1). -1 when `value`
// is not a count from 0 to 1024.
int __archive_write_thread_count(const char *value);

// The "threads" option of a compressor: stores its count
// (__archive_write_thread_count) in *threads and returns ARCHIVE_OK, or
// returns ARCHIVE_WARN, leaving *threads, when `value` is not a count.
inline int __archive_write_threads_option(const char *value, int *threads) {
  const int count = __archive_write_thread_count(value);
  if (count < 0) return ARCHIVE_WARN;
  *threads = count;
  return ARCHIVE_OK;
}

// Calls the client opener, if there is one; its result (0 when there is none),
// which init returns as it is when it is not 0.
int __archive_write_call_opener(struct archive_write *);

// Sets the message for a write with no client writer registered and returns
// ARCHIVE_FATAL.
int __archive_write_no_client_writer(struct archive_write *);

// Offers `length` bytes at `p` to the client until it has taken them all,
// each call with what is still left.
int __archive_write_client_all(struct archive_write *, const unsigned char *p, size_t length);

// The final chunk: the `used` bytes at the front of `block` (whose capacity is
// `capacity`, a whole number of blocks) padded with zeros to the size the
// last-block rule gives, then sent with __archive_write_client_all. Nothing is
// sent when `used` is 0: the last full block has already gone out.
int __archive_write_client_last_block(struct archive_write *, unsigned char *block,
                                      size_t capacity, size_t used);

// When the format asked for it (pad_uncompressed), feeds the compressor the
// zeros that make `total_in` uncompressed bytes a whole number of blocks:
// `feed(zeros, n)` must compress the `n` bytes at `zeros` (borrowed for the
// call) and return a status; the first failure is returned.
template <typename Feed>
int __archive_write_pad_uncompressed(struct archive_write *a, uint64_t total_in, Feed &&feed) {
  static constexpr unsigned char kZeros[1024] = {};
  const unsigned char *zeros = a->nulls != nullptr ? a->nulls : kZeros;
  const size_t zeros_length =
      a->nulls != nullptr ? std::min<size_t>(a->null_length, sizeof(kZeros)) : sizeof(kZeros);
  const uint64_t block = static_cast<uint64_t>(a->bytes_per_block);
  if (!a->pad_uncompressed || total_in % block == 0) return ARCHIVE_OK;
  uint64_t missing = block - total_in % block;
  while (missing > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(missing, zeros_length));
    if (feed(zeros, piece) != ARCHIVE_OK) return ARCHIVE_FATAL;
    missing -= piece;
  }
  return ARCHIVE_OK;
}

// The write operation of a compressor whose state (in compressor.data) is a
// `State` and whose `compress(a, state, bytes, length)` compresses `length`
// bytes borrowed for the call: a write with no client writer is refused, and
// the bytes count towards position_uncompressed once they are compressed.
template <typename State,
          int (*compress)(struct archive_write *, State &, const unsigned char *, size_t)>
int __archive_write_compressor_write(struct archive_write *a, const void *buffer,
                                     size_t length) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  auto &state = *static_cast<State *>(a->compressor.data);
  if (compress(a, state, static_cast<const unsigned char *>(buffer), length) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

// The output buffer of a compressor built on a compression library: one
// output chunk (__archive_write_output_chunk: a block, or about 1 MiB of
// whole blocks for a regular-file archive), filled by the library through its
// stream's next_out/avail_out window (zlib, libbz2 and liblzma all name it so)
// and handed to the client whole, straight from this buffer. An encoder of
// its own may fill data() directly and send it with the client helpers above.
class CompressorBlock {
 public:
  // Allocates the block; ENOMEM "Can't allocate data for compression buffer"
  // when it cannot.
  int allocate(struct archive_write *a);

  unsigned char *data() const { return bytes_.get(); }
  size_t size() const { return size_; }

  // Points `stream`'s output window at the buffer behind its first `filled`
  // bytes.
  template <typename Stream>
  void aim(Stream &stream, size_t filled) const {
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(bytes_.get() + filled);
    stream.avail_out = static_cast<decltype(stream.avail_out)>(size_ - filled);
  }

  // The window is full: hands the whole block to the client in one call. What
  // a short write leaves is moved to the front, and `stream` aimed behind it,
  // so the next block sent is whole again.
  template <typename Stream>
  int flush_full(struct archive_write *a, Stream &stream) {
    size_t kept = 0;
    if (send_full(a, &kept) != ARCHIVE_OK) return ARCHIVE_FATAL;
    aim(stream, kept);
    return ARCHIVE_OK;
  }

  // Copies `n` compressed bytes at `p` into `stream`'s window, handing each
  // block that fills to the client (flush_full). False when the client fails.
  template <typename Stream>
  bool copy_in(struct archive_write *a, Stream &stream, const unsigned char *p, size_t n) {
    while (n > 0) {
      if (stream.avail_out == 0 && flush_full(a, stream) != ARCHIVE_OK) return false;
      const size_t take = std::min(n, static_cast<size_t>(stream.avail_out));
      std::memcpy(stream.next_out, p, take);
      stream.next_out += take;
      stream.avail_out -= take;
      p += take;
      n -= take;
    }
    return true;
  }

  // Sends what the window has filled as the final block
  // (__archive_write_client_last_block).
  template <typename Stream>
  int send_last(struct archive_write *a, const Stream &stream) {
    return __archive_write_client_last_block(a, bytes_.get(), size_, size_ - stream.avail_out);
  }

 private:
  int send_full(struct archive_write *a, size_t *kept);

  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_ = 0;
};

// The finish operation of a compressor whose configuration is a `Config` and
// whose state is a `State`: releases both and, when the stream was opened,
// returns what `finish_stream(a, state)` gives.
template <typename Config, typename State, int (*finish_stream)(struct archive_write *, State &)>
int __archive_write_compressor_finish(struct archive_write *a) {
  const auto config = __archive_write_take<Config>(a->compressor.config);
  const auto state = __archive_write_take<State>(a->compressor.data);
  if (!state) return ARCHIVE_OK;
  return finish_stream(a, *state);
}

// Allocates a compressor's state, whose `out` member is its CompressorBlock,
// and that block. Null, with ENOMEM "Can't allocate data for compression" or
// the block's message on the handle, when either cannot be had.
template <typename State>
std::unique_ptr<State> __archive_write_new_compressor_state(struct archive_write *a) {
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return nullptr;
  }
  if (state->out.allocate(a) != ARCHIVE_OK) return nullptr;
  return state;
}

#endif
