// Block-parallel deflate: compresses a byte stream as one raw deflate stream
// made of independent pieces, each piece compressed on a worker thread.
//
// The input is cut into blocks of kBlockSize bytes. Each block is deflated
// on its own, primed with the 32 KiB of input before it as the dictionary,
// and ended with a sync flush (an empty stored block), so the pieces join
// into one valid deflate stream; the last block ends the stream. Which
// thread compresses a block changes nothing in its bytes, so the output is
// the same for every thread count, one included.
//
// Memory: at most two blocks per thread are in flight, each about 160 KiB of
// input and 130 KiB of output, plus one zlib stream per thread (about 270
// KiB at the default settings): a little under 1 MiB per thread.
//
// Not thread-safe itself: one caller drives it; the workers are internal.
#ifndef CORVEX_WRITE_DEFLATE_BLOCKS_H
#define CORVEX_WRITE_DEFLATE_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DeflateBlocks {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kDictionarySize = 32 * 1024;

  // Receives compressed bytes in stream order; false stops the work (the
  // receiver has left its own message).
  using Sink = std::function<bool(const unsigned char *, size_t)>;

  DeflateBlocks();
  ~DeflateBlocks();  // stops and joins the workers
  DeflateBlocks(const DeflateBlocks &) = delete;
  DeflateBlocks &operator=(const DeflateBlocks &) = delete;

  // Prepares compression at zlib `level` (-1 for zlib's default, 0-9) with
  // `threads` workers (1: everything on the caller's thread). False, with
  // the reason in `error`, when memory or threads cannot be had.
  bool start(int level, int threads, std::string &error);

  // Adds input; finished blocks go to `sink` in order. False at a failure:
  // a sink refusal, or a compression error described in `error`.
  bool write(const unsigned char *bytes, size_t length, const Sink &sink, std::string &error);

  // Compresses what is left as the final block and sends everything still
  // pending to `sink`. False as for write.
  bool finish(const Sink &sink, std::string &error);

  // CRC-32 and length (modulo 2^32 for the gzip trailer) of all input.
  uint32_t crc() const;
  uint64_t total_in() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif
