// Block-parallel deflate: the stream it makes inflates to the input, with the
// right CRC-32 and length, for input sizes around the block boundaries; the
// bytes are the same for every thread count; a sink that refuses stops the
// work with workers still busy, without a hang or a leak.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "compression_test_support.h"
#include "write/deflate_blocks.h"

namespace {

using compression_test::mixed_sample;

std::string deflate_all(std::string_view data, int level, int threads, size_t piece) {
  DeflateBlocks blocks;
  std::string error;
  EXPECT_TRUE(blocks.start(level, threads, error)) << error;
  std::string out;
  const DeflateBlocks::Sink sink = [&](const unsigned char *p, size_t n) {
    out.append(reinterpret_cast<const char *>(p), n);
    return true;
  };
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    EXPECT_TRUE(blocks.write(reinterpret_cast<const unsigned char *>(data.data()) + at, n, sink,
                             error))
        << error;
  }
  EXPECT_TRUE(blocks.finish(sink, error)) << error;
  EXPECT_EQ(blocks.total_in(), data.size());
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
                          static_cast<uInt>(data.size()));
  EXPECT_EQ(blocks.crc(), static_cast<uint32_t>(crc));
  return out;
}

// Inflates a raw deflate stream that must end exactly at its last byte.
std::string inflate_raw(const std::string &packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char *>(buffer.data()), buffer.size() - z.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0U);  // nothing after the final block
  inflateEnd(&z);
  return out;
}

TEST(DeflateBlocks, RoundTripsAtBlockBoundariesForAnyThreadCount) {
  constexpr size_t kBlock = DeflateBlocks::kBlockSize;
  const std::string sample = mixed_sample(5 * kBlock + 77, 99, "line ", " of text\n");
  for (size_t size : {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock,
                      5 * kBlock + 77}) {
    for (int level : {0, 1, Z_DEFAULT_COMPRESSION, 9}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " level " << level);
      const std::string_view data(sample.data(), size);
      const std::string serial = deflate_all(data, level, 1, 10000);
      EXPECT_TRUE(inflate_raw(serial) == data);
      // Other thread counts and other write sizes give the same bytes.
      EXPECT_TRUE(deflate_all(data, level, 4, 333) == serial);
      EXPECT_TRUE(deflate_all(data, level, 16, kBlock * 2) == serial);
    }
  }
}

TEST(DeflateBlocks, RefusingSinkStopsTheWork) {
  const std::string data = mixed_sample(40 * DeflateBlocks::kBlockSize, 5, "x ", " y\n");
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    DeflateBlocks blocks;
    std::string error;
    ASSERT_TRUE(blocks.start(6, threads, error));
    int calls = 0;
    const DeflateBlocks::Sink sink = [&](const unsigned char *, size_t) { return ++calls < 3; };
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 65536)
      ok = blocks.write(reinterpret_cast<const unsigned char *>(data.data()) + at, 65536, sink,
                        error);
    EXPECT_FALSE(ok && blocks.finish(sink, error));
    EXPECT_EQ(calls, 3);  // no block went out after the refusal
  }  // the destructor joins workers that still hold queued blocks
}

}  // namespace
