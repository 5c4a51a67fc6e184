// Random access in the read core: the seek callback behind
// __archive_read_seek and __archive_read_skip_forward, what each move costs
// (a consume inside the buffered bytes, a client seek otherwise), moves
// outside the source, and no seeking through a decompressor.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "archive.h"
#include "read/archive_read_private.h"

namespace {

// 1000 bytes, byte i is i % 251, handed out 100 at a time; seeks are counted.
struct SeekSource {
  std::string bytes;
  size_t next = 0;
  int seeks = 0;
  SeekSource() {
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 251));
  }
  static ssize_t read(struct archive *, void *data, const void **block) {
    auto *s = static_cast<SeekSource *>(data);
    size_t n = std::min<size_t>(100, s->bytes.size() - s->next);
    *block = s->bytes.data() + s->next;
    s->next += n;
    return static_cast<ssize_t>(n);
  }
  static int64_t seek(struct archive *a, void *data, int64_t offset, int whence) {
    auto *s = static_cast<SeekSource *>(data);
    int64_t target = whence == SEEK_END ? static_cast<int64_t>(s->bytes.size()) + offset : offset;
    if (whence == SEEK_CUR || target < 0 || target > static_cast<int64_t>(s->bytes.size())) {
      archive_set_error(a, EINVAL, "test source: seek refused");
      return ARCHIVE_FATAL;
    }
    ++s->seeks;
    s->next = static_cast<size_t>(target);
    return target;
  }
};

struct Handle {
  SeekSource source;
  struct archive *a = archive_read_new();
  struct archive_read *r = as_read(a);
  explicit Handle(bool with_seek = true) {
    if (with_seek) archive_read_set_seek_callback(a, SeekSource::seek);
    EXPECT_EQ(archive_read_open(a, &source, nullptr, SeekSource::read, nullptr), ARCHIVE_OK);
  }
  ~Handle() { archive_read_finish(a); }
  int byte_here() {
    const void *p = __archive_read_ahead(r, 1, nullptr);
    return p == nullptr ? -1 : *static_cast<const unsigned char *>(p);
  }
};

TEST(ReadSeek, MovesAndTheirCost) {
  struct Case {
    const char *what;
    int64_t start;  // consumed before the move
    int64_t offset;
    int whence;
    int64_t want_position;
    int want_client_seeks;
  } cases[] = {
      {"forward inside the buffered block", 0, 50, SEEK_SET, 50, 0},
      {"forward past the block", 0, 500, SEEK_SET, 500, 1},
      {"backward", 20, 10, SEEK_SET, 10, 1},
      {"relative, backward", 20, -5, SEEK_CUR, 15, 1},
      {"relative, forward", 20, 30, SEEK_CUR, 50, 0},
      {"from the end", 0, -1, SEEK_END, 999, 1},
      {"to the very end", 0, 0, SEEK_END, 1000, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Handle h;
    ASSERT_TRUE(__archive_read_seekable(h.r));
    ASSERT_EQ(h.byte_here(), 0);
    __archive_read_consume(h.r, c.start);
    EXPECT_EQ(__archive_read_seek(h.r, c.offset, c.whence), c.want_position);
    EXPECT_EQ(h.source.seeks, c.want_client_seeks);
    EXPECT_EQ(archive_position_uncompressed(h.a), c.want_position);
    EXPECT_EQ(h.byte_here(), c.want_position < 1000 ? static_cast<int>(c.want_position % 251) : -1);
  }
}

TEST(ReadSeek, RefusedMovesAreFatalWithTheClientsMessage) {
  Handle h;
  EXPECT_EQ(__archive_read_seek(h.r, 1001, SEEK_SET), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "test source: seek refused");
  // The stage is dead: nothing more is read from a place nobody knows.
  EXPECT_FALSE(__archive_read_seekable(h.r));
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(h.r, 1, &avail), nullptr);
  EXPECT_EQ(avail, ARCHIVE_FATAL);
  Handle negative;
  EXPECT_EQ(__archive_read_seek(negative.r, -1, SEEK_SET), ARCHIVE_FATAL);
}

TEST(ReadSeek, SkipForwardSeeksAndKeepsTheShortSkipError) {
  Handle h;
  ASSERT_EQ(h.byte_here(), 0);
  EXPECT_EQ(__archive_read_skip_forward(h.r, 30), 30);  // buffered: no seek
  EXPECT_EQ(h.source.seeks, 0);
  EXPECT_EQ(__archive_read_skip_forward(h.r, 600), 600);
  EXPECT_EQ(h.byte_here(), 630 % 251);
  EXPECT_EQ(__archive_read_skip_forward(h.r, 371), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a),
               "Truncated input file (needed 371 bytes, only 370 available)");
  // Without a seek callback the same skip reads its way there.
  Handle stream(false);
  EXPECT_FALSE(__archive_read_seekable(stream.r));
  EXPECT_EQ(__archive_read_skip_forward(stream.r, 630), 630);
  EXPECT_EQ(stream.byte_here(), 630 % 251);
  EXPECT_EQ(stream.source.seeks, 0);
}

// A gzip stream on top of the client: the format reads decoded bytes, whose
// places in the source nobody knows, so there is no seeking.
TEST(ReadSeek, NotThroughADecompressor) {
  std::string plain(5000, 'x');
  uLongf size = compressBound(plain.size()) + 32;
  std::string gz(size, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef *>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef *>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  struct archive *a = archive_read_new();
  archive_read_support_compression_gzip(a);
  ASSERT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  EXPECT_STREQ(archive_compression_name(a), "gzip");
  EXPECT_FALSE(__archive_read_seekable(as_read(a)));
  EXPECT_EQ(__archive_read_seek(as_read(a), 0, SEEK_SET), ARCHIVE_FATAL);
  archive_read_finish(a);
}

}  // namespace
