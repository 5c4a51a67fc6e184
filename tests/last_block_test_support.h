// The last-block rule checked over a table of cases, shared by the write-core
// and large-I/O tests: for each case, a handle set to `per_block` bytes per
// block and `in_last_block` bytes in the last block must send `sent` bytes
// for a final chunk of `used` bytes.
#ifndef CORVEX_TESTS_LAST_BLOCK_TEST_SUPPORT_H
#define CORVEX_TESTS_LAST_BLOCK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <span>

#include "archive.h"
#include "write/archive_write_private.h"

struct LastBlockCase {
  int per_block, in_last_block;
  size_t used, sent;
};

inline void expect_last_block_sizes(std::span<const LastBlockCase> cases) {
  for (const LastBlockCase &c : cases) {
    struct archive *a = archive_write_new();
    archive_write_set_bytes_per_block(a, c.per_block);
    archive_write_set_bytes_in_last_block(a, c.in_last_block);
    EXPECT_EQ(__archive_write_last_block_size(as_write(a), c.used), c.sent)
        << c.per_block << "/" << c.in_last_block << "/" << c.used;
    archive_write_finish(a);
  }
}

#endif
