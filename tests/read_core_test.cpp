// Read core: read-ahead and its copy buffer, skipping, filter and format
// bidding, the header/data state machine, archive_read_data's zero fill and
// option routing. Modules are test doubles registered through the private
// interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"
#include "read_test_support.h"

using namespace std::literals;
using readtest::Block;
using readtest::ChunkClient;
using readtest::ScriptedFormat;

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

struct ReadHandle {
  struct archive *a = archive_read_new();
  ~ReadHandle() { archive_read_finish(a); }
  struct archive_read *r() const { return as_read(a); }
  int open(ChunkClient &c, bool with_skipper) {
    return archive_read_open2(a, &c, nullptr, ChunkClient::read,
                              with_skipper ? ChunkClient::skip : nullptr, ChunkClient::close);
  }
};

// ---- Read-ahead ----

TEST(ReadAhead, SingleBlockRequestPointsIntoClientBlock) {
  ChunkClient c{pattern(1000), 400};
  ReadHandle h;
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  ssize_t avail = 0;
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 100, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, c.bytes.data());  // no copy
  EXPECT_EQ(avail, 400);
  __archive_read_consume(h.r(), 150);
  p = static_cast<const char *>(__archive_read_ahead(h.r(), 250, &avail));
  EXPECT_EQ(p, c.bytes.data() + 150);
  EXPECT_EQ(avail, 250);
  EXPECT_EQ(h.r()->filter->copy_capacity, 0u);
  EXPECT_EQ(archive_position_uncompressed(h.a), 150);
}

TEST(ReadAhead, StraddlingRequestsAssembleInGrowingCopyBuffer) {
  const std::string data = pattern(3000);
  ChunkClient c{data, 100};
  ReadHandle h;
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  ssize_t avail = 0;
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 512, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(avail, 512);
  EXPECT_EQ(std::string_view(p, 512), std::string_view(data).substr(0, 512));
  EXPECT_EQ(h.r()->filter->copy_capacity, 512u);
  EXPECT_EQ(c.reads, 6);  // 100-byte blocks: the sixth supplies bytes 500..511

  __archive_read_consume(h.r(), 512);
  p = static_cast<const char *>(__archive_read_ahead(h.r(), 513, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p, 513), std::string_view(data).substr(512, 513));
  EXPECT_EQ(h.r()->filter->copy_capacity, 1024u);

  // Consumed piecemeal, the stream stays in order across the buffer and the
  // block behind it.
  std::string seen(data.substr(0, 512));
  for (size_t step : {7u, 300u, 206u, 50u}) {
    p = static_cast<const char *>(__archive_read_ahead(h.r(), step, &avail));
    ASSERT_NE(p, nullptr);
    seen.append(p, step);
    __archive_read_consume(h.r(), static_cast<int64_t>(step));
  }
  EXPECT_EQ(seen, data.substr(0, seen.size()));
  EXPECT_EQ(h.r()->filter->copy_capacity, 1024u);  // never shrinks
}

TEST(ReadAhead, EndOfStreamReportsWhatRemainsEveryTime) {
  ChunkClient c{pattern(110), 100};
  ReadHandle h;
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  __archive_read_ahead(h.r(), 1, nullptr);
  __archive_read_consume(h.r(), 100);
  ssize_t avail = -1;
  EXPECT_EQ(__archive_read_ahead(h.r(), 512, &avail), nullptr);
  EXPECT_EQ(avail, 10);
  // Asked again (a format's bid, then its header reader), the answer holds.
  EXPECT_EQ(__archive_read_ahead(h.r(), 512, &avail), nullptr);
  EXPECT_EQ(avail, 10);
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 10, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p, 10), std::string_view(c.bytes).substr(100));
  __archive_read_consume(h.r(), 10);
  EXPECT_EQ(__archive_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, 0);
}

TEST(ReadAhead, OverflowingGrowthKillsTheStage) {
  ChunkClient c{pattern(1000), 100};
  ReadHandle h;
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  ASSERT_NE(__archive_read_ahead(h.r(), 512, nullptr), nullptr);
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(h.r(), SIZE_MAX, &avail), nullptr);
  EXPECT_EQ(avail, ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "Unable to allocate copy buffer");
  EXPECT_EQ(archive_errno(h.a), ENOMEM);
  // Dead for good: even a small request fails, and skips return -1.
  EXPECT_EQ(__archive_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, ARCHIVE_FATAL);
  EXPECT_EQ(__archive_read_filter_skip(h.r()->filter, 10), -1);
}

TEST(ReadAhead, ClientReadErrorIsFatalAndSticky) {
  struct Failing {
    static ssize_t read(struct archive *a, void *, const void **) {
      archive_set_error(a, EIO, "client broke");
      return -1;
    }
  };
  ReadHandle h;
  ASSERT_EQ(archive_read_open(h.a, nullptr, nullptr, Failing::read, nullptr), ARCHIVE_OK);
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "client broke");
  EXPECT_EQ(__archive_read_skip_lenient(h.r(), 5), -1);
}

// ---- Skipping ----

struct SkipCase {
  const char *name;
  bool with_skipper;
  size_t ahead_first;  // bytes looked ahead (buffered) before the skip
  int64_t skip;
  int want_client_skips;
};

const SkipCase kSkipCases[] = {
    {"buffered bytes only", true, 300, 250, 0},
    {"skipper for the rest", true, 300, 5000, 1},
    {"no skipper reads and discards", false, 300, 5000, 0},
    {"skipper from a clean start", true, 0, 7777, 1},
};

TEST(ReadSkip, SkipperOrReadingAdvancesExactly) {
  const std::string data = pattern(20000);
  for (const SkipCase &tc : kSkipCases) {
    SCOPED_TRACE(tc.name);
    ChunkClient c{data, 1000};
    ReadHandle h;
    ASSERT_EQ(h.open(c, tc.with_skipper), ARCHIVE_OK);
    if (tc.ahead_first > 0) {
      ASSERT_NE(__archive_read_ahead(h.r(), tc.ahead_first, nullptr), nullptr);
    }
    EXPECT_EQ(__archive_read_skip(h.r(), tc.skip), tc.skip);
    EXPECT_EQ(c.skips, tc.want_client_skips);
    EXPECT_EQ(archive_position_uncompressed(h.a), tc.skip);
    ssize_t avail = 0;
    auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 5, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string_view(p, 5), std::string_view(data).substr(static_cast<size_t>(tc.skip), 5));
    // What the client delivered or skipped is what the handle counted.
    EXPECT_EQ(archive_position_compressed(h.a), static_cast<int64_t>(c.next));
    if (!tc.with_skipper) {
      EXPECT_EQ(c.reads, 6);
    }
  }
}

TEST(ReadSkip, StrictSkipPastTheEndIsTruncation) {
  for (bool with_skipper : {false, true}) {
    SCOPED_TRACE(with_skipper ? "with skipper" : "reading");
    ChunkClient c{pattern(600), 128};
    ReadHandle h;
    ASSERT_EQ(h.open(c, with_skipper), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(h.r(), 1000), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a),
                 "Truncated input file (needed 1000 bytes, only 600 available)");
    EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_MISC);
  }
  // The lenient form reports the short count instead.
  ChunkClient c{pattern(600), 128};
  ReadHandle h;
  ASSERT_EQ(h.open(c, true), ARCHIVE_OK);
  EXPECT_EQ(__archive_read_skip_lenient(h.r(), 1000), 600);
  EXPECT_EQ(archive_position_uncompressed(h.a), 600);
}

// ---- Filter bidding ----

// A filter kind that recognises "WRAP" and passes on what follows it.
struct WrapKind {
  int bid_value = 32;
  int init_result = ARCHIVE_OK;
  int inits = 0;
  int frees = 0;

  static int bid(struct archive_read_filter_bidder *self, struct archive_read_filter *up) {
    ssize_t avail = 0;
    auto *p = static_cast<const char *>(__archive_read_filter_ahead(up, 4, &avail));
    if (p == nullptr || std::memcmp(p, "WRAP", 4) != 0) return 0;
    return static_cast<WrapKind *>(self->data)->bid_value;
  }
  static ssize_t read(struct archive_read_filter *stage, const void **block) {
    ssize_t avail = 0;
    const void *p = __archive_read_filter_ahead(stage->upstream, 1, &avail);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : 0;
    __archive_read_filter_consume(stage->upstream, avail);
    *block = p;
    return avail;
  }
  static int init(struct archive_read_filter *stage) {
    auto *kind = static_cast<WrapKind *>(stage->bidder->data);
    ++kind->inits;
    if (kind->init_result != ARCHIVE_OK) return kind->init_result;
    __archive_read_filter_consume(stage->upstream, 4);
    stage->read = read;
    stage->name = "wrap";
    stage->code = 77;
    return ARCHIVE_OK;
  }
  static int release(struct archive_read_filter_bidder *self) {
    ++static_cast<WrapKind *>(self->data)->frees;
    return ARCHIVE_OK;
  }
  void register_on(struct archive *a) {
    struct archive_read_filter_bidder *b = __archive_read_get_bidder(as_read(a));
    b->data = this;
    b->bid = bid;
    b->init = init;
    b->free = release;
  }
};

int chain_depth(struct archive_read *a) {
  int n = 0;
  for (auto *s = a->filter; s != nullptr; s = s->upstream) ++n;
  return n;
}

TEST(FilterChain, StageFailingWhileKindsBidIsTheOpenResult) {
  // A read error met while the filter kinds look at the data must not leave
  // a chain that seems complete: the open fails with the client's message.
  struct Failing {
    static ssize_t read(struct archive *a, void *, const void **) {
      archive_set_error(a, EIO, "client broke");
      return -1;
    }
  };
  WrapKind kind;
  ReadHandle h;
  kind.register_on(h.a);
  EXPECT_EQ(archive_read_open(h.a, nullptr, nullptr, Failing::read, nullptr), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "client broke");
  EXPECT_EQ(archive_errno(h.a), EIO);
}

TEST(FilterChain, NestedEncodingsGetOneStageEach) {
  WrapKind kind;
  ChunkClient c{"WRAPWRAPpayload", 3};
  ReadHandle h;
  kind.register_on(h.a);
  ASSERT_EQ(h.open(c, true), ARCHIVE_OK);
  EXPECT_EQ(chain_depth(h.r()), 3);
  EXPECT_STREQ(archive_compression_name(h.a), "wrap");
  EXPECT_EQ(archive_compression(h.a), 77);
  ssize_t avail = 0;
  auto *p = static_cast<const char *>(__archive_read_ahead(h.r(), 7, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string_view(p, 7), "payload");
  EXPECT_EQ(archive_read_close(h.a), ARCHIVE_OK);
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(kind.frees, 1);
  EXPECT_EQ(archive_read_close(h.a), ARCHIVE_OK);
  EXPECT_EQ(kind.frees, 1);  // released once only
}

TEST(FilterChain, EqualBidsGoToTheFirstRegisteredAndHigherBidsWin) {
  struct Case { int first, second; int want_slot; };
  for (Case tc : {Case{32, 32, 0}, Case{10, 20, 1}, Case{20, 10, 0}}) {
    WrapKind a_kind, b_kind;
    a_kind.bid_value = tc.first;
    b_kind.bid_value = tc.second;
    ChunkClient c{"WRAPx", 100};
    ReadHandle h;
    a_kind.register_on(h.a);
    b_kind.register_on(h.a);
    ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
    EXPECT_EQ(h.r()->filter->bidder, &h.r()->bidders[tc.want_slot]);
  }
}

TEST(FilterChain, NoBidKeepsTheClientStageNamedNone) {
  WrapKind kind;
  ChunkClient c{"plain", 100};
  ReadHandle h;
  kind.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  EXPECT_EQ(chain_depth(h.r()), 1);
  EXPECT_STREQ(archive_compression_name(h.a), "none");
  EXPECT_EQ(archive_compression(h.a), ARCHIVE_COMPRESSION_NONE);
  EXPECT_EQ(kind.inits, 0);
}

TEST(FilterChain, FailedInitLeavesStateNewAndCloseStillReleases) {
  WrapKind kind;
  kind.init_result = ARCHIVE_WARN;
  ChunkClient c{"WRAPx", 100};
  ReadHandle h;
  kind.register_on(h.a);
  EXPECT_EQ(h.open(c, false), ARCHIVE_WARN);
  EXPECT_EQ(chain_depth(h.r()), 1);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_NEW);
  archive_read_close(h.a);
  EXPECT_TRUE(c.closed);
}

TEST(FilterChain, SelfReproducingStreamIsRefused) {
  WrapKind kind;
  std::string wraps;
  for (int i = 0; i < 40; ++i) wraps += "WRAP";
  ChunkClient c{wraps + "x", 4096};
  ReadHandle h;
  kind.register_on(h.a);
  EXPECT_EQ(h.open(c, false), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "Input requires too many filters for decoding");
}

// ---- Format bidding ----

template <int Tag>
struct BidFormat {
  static int bid_value;
  static int bid(struct archive_read *) { return bid_value; }
  static int read_header(struct archive_read *a, struct archive_entry *) {
    a->archive.format = Tag;
    return ARCHIVE_EOF;
  }
  static int reg(struct archive *a, int value) {
    bid_value = value;
    return __archive_read_register_format(as_read(a), nullptr, nullptr, bid, nullptr, read_header,
                                          nullptr, nullptr, nullptr);
  }
};
template <int Tag>
int BidFormat<Tag>::bid_value = 0;

TEST(FormatChoice, BestBidWinsAndTiesGoToTheFirst) {
  struct Case { int first, second; int want; };
  for (Case tc : {Case{5, 5, 1}, Case{5, 6, 2}, Case{-1, 3, 2}, Case{7, -1, 1}}) {
    ChunkClient c{"data", 100};
    ReadHandle h;
    ASSERT_EQ(BidFormat<1>::reg(h.a, tc.first), ARCHIVE_OK);
    ASSERT_EQ(BidFormat<2>::reg(h.a, tc.second), ARCHIVE_OK);
    ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
    EXPECT_EQ(archive_format(h.a), tc.want);
  }
}

TEST(FormatChoice, NoPositiveBidIsUnrecognized) {
  ChunkClient c{"data", 100};
  ReadHandle h;
  BidFormat<1>::reg(h.a, 0);
  BidFormat<2>::reg(h.a, -1);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "Unrecognized archive format");
  EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_FILE_FORMAT);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_FATAL);
}

TEST(FormatChoice, RegisteringTwiceWarnsAndUsesOneSlot) {
  ReadHandle h;
  EXPECT_EQ(BidFormat<3>::reg(h.a, 1), ARCHIVE_OK);
  EXPECT_EQ(BidFormat<3>::reg(h.a, 1), ARCHIVE_WARN);
  EXPECT_EQ(h.r()->formats[1].bid, nullptr);
  EXPECT_EQ(archive_read_support_format_empty(h.a), ARCHIVE_OK);
  EXPECT_EQ(archive_read_support_format_empty(h.a), ARCHIVE_WARN);
}

TEST(FormatChoice, EmptyInputReadsAsEmptyArchive) {
  ChunkClient c{"", 100};
  ReadHandle h;
  archive_read_support_format_empty(h.a);
  BidFormat<4>::reg(h.a, 0);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
  EXPECT_STREQ(archive_format_name(h.a), "Empty file");
  EXPECT_EQ(archive_format(h.a), ARCHIVE_FORMAT_EMPTY);
  EXPECT_STREQ(archive_compression_name(h.a), "none");
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_EOF);
}

TEST(FormatChoice, EmptyFormatDeclinesAnyByte) {
  ChunkClient c{"x", 100};
  ReadHandle h;
  archive_read_support_format_empty(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "Unrecognized archive format");
}

// ---- archive_read_data ----

struct DataCase {
  const char *name;
  int64_t size;  // entry size, -1 unset
  std::vector<Block> blocks;
  size_t buffer;  // caller's buffer size
  std::string want;
};

const DataCase kDataCases[] = {
    {"gap before the only block", 7, {{4, "abc"}}, 10, "\0\0\0\0abc"s},
    {"gap bigger than the buffer", 9, {{6, "xyz"}}, 4, "\0\0\0\0\0\0xyz"s},
    {"dense blocks", 6, {{0, "abc"}, {3, "def"}}, 4, "abcdef"},
    {"trailing hole up to the entry size", 10, {{0, "ab"}, {5, "c"}}, 3, "ab\0\0\0c\0\0\0\0"s},
    {"entirely a hole", 5, {}, 2, "\0\0\0\0\0"s},
    {"no size: nothing after the last block", -1, {{2, "q"}}, 8, "\0\0q"s},
};

TEST(ReadData, ZeroFillsHolesBetweenAndAfterBlocks) {
  for (const DataCase &tc : kDataCases) {
    SCOPED_TRACE(tc.name);
    ScriptedFormat f;
    f.size = tc.size;
    f.blocks = tc.blocks;
    ChunkClient c{"x", 100};
    ReadHandle h;
    f.register_on(h.a);
    ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
    std::string got;
    std::vector<char> buffer(tc.buffer, 'Z');
    for (int guard = 0; guard < 100; ++guard) {
      ssize_t n = archive_read_data(h.a, buffer.data(), buffer.size());
      ASSERT_GE(n, 0) << archive_error_string(h.a);
      if (n == 0) break;
      got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(archive_read_data(h.a, buffer.data(), buffer.size()), 0);
  }
}

TEST(ReadData, FirstCallOfTenBytesGivesGapAndBlockTogether) {
  ScriptedFormat f;
  f.blocks = {{4, "abc"}};
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  char buffer[10];
  EXPECT_EQ(archive_read_data(h.a, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string_view(buffer, 7), "\0\0\0\0abc"sv);
  EXPECT_EQ(archive_read_data(h.a, buffer, sizeof buffer), 0);
}

TEST(ReadData, BlocksGoingBackwardsAreRefused) {
  ScriptedFormat f;
  f.blocks = {{10, "abc"}, {5, "def"}};
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  char buffer[64];
  EXPECT_EQ(archive_read_data(h.a, buffer, 13), 13);
  EXPECT_EQ(archive_read_data(h.a, buffer, sizeof buffer), ARCHIVE_RETRY);
  EXPECT_STREQ(archive_error_string(h.a), "Encountered out-of-order sparse blocks");
  EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_FILE_FORMAT);
}

TEST(ReadData, HandlesOwnEntryOrTheCallersAndCountsFiles) {
  ScriptedFormat f;
  f.size = 4;
  f.blocks = {{0, "abcd"}};
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *mine = archive_entry_new();
  ASSERT_EQ(archive_read_next_header2(h.a, mine), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(mine), "file");
  char buffer[8];
  EXPECT_EQ(archive_read_data(h.a, buffer, sizeof buffer), 4);  // size taken from the caller's entry
  struct archive_entry *e = nullptr;
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
  EXPECT_EQ(e, h.r()->entry);
  EXPECT_EQ(archive_file_count(h.a), 2);
  archive_entry_free(mine);
}

// ---- State machine ----

TEST(ReadState, NextHeaderSkipsUnreadData) {
  ScriptedFormat f;
  f.blocks = {{0, "abc"}, {3, "def"}};
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_NEW);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_HEADER);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_DATA);
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_EOF);
  EXPECT_EQ(f.next_block, 2u);  // drained by the core's skip
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_EOF);
  EXPECT_EQ(archive_read_close(h.a), ARCHIVE_OK);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_CLOSED);
}

TEST(ReadState, DataSkipReturnsToHeaderState) {
  ScriptedFormat f;
  f.blocks = {{0, "abc"}};
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  EXPECT_EQ(archive_read_data_skip(h.a), ARCHIVE_OK);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_HEADER);
}

TEST(ReadState, StreamEndingInsideAnEntryIsPrematureEof) {
  ScriptedFormat f;
  f.has_skip = true;
  f.skip_result = ARCHIVE_EOF;
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_FATAL);
  EXPECT_STREQ(archive_error_string(h.a), "Premature end-of-file.");
  EXPECT_EQ(archive_errno(h.a), EIO);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_FATAL);
}

TEST(ReadState, FatalSkipLeavesTheHandleFatal) {
  ScriptedFormat f;
  f.has_skip = true;
  f.skip_result = ARCHIVE_FATAL;
  ChunkClient c{"x", 100};
  ReadHandle h;
  f.register_on(h.a);
  ASSERT_EQ(h.open(c, false), ARCHIVE_OK);
  struct archive_entry *e = nullptr;
  ASSERT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_OK);
  EXPECT_EQ(archive_read_next_header(h.a, &e), ARCHIVE_FATAL);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_FATAL);
}

void data_block_before_open() {
  ReadHandle h;
  const void *b;
  size_t s;
  int64_t o;
  archive_read_data_block(h.a, &b, &s, &o);
}

void header_after_eof() {
  ChunkClient c{"", 100};
  ReadHandle h;
  archive_read_support_format_empty(h.a);
  h.open(c, false);
  struct archive_entry *e;
  archive_read_next_header(h.a, &e);
  archive_read_next_header(h.a, &e);
}

void options_after_open() {
  ChunkClient c{"x", 100};
  ReadHandle h;
  h.open(c, false);
  archive_read_set_options(h.a, "a=b");
}

void open_without_reader() {
  ReadHandle h;
  archive_read_open(h.a, nullptr, nullptr, nullptr, nullptr);
}

void header_without_formats() {
  ChunkClient c{"x", 100};
  ReadHandle h;
  h.open(c, false);
  struct archive_entry *e;
  archive_read_next_header(h.a, &e);
}

TEST(ReadStateDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(data_block_before_open(),
               "INTERNAL ERROR: Function 'archive_read_data_block' invoked with archive "
               "structure in state 'new', should be in state 'data'");
  EXPECT_DEATH(header_after_eof(),
               "'archive_read_next_header' invoked with archive structure in state 'eof', "
               "should be in state 'header/data'");
  EXPECT_DEATH(options_after_open(),
               "'archive_read_set_options' invoked with archive structure in state 'header'");
  EXPECT_DEATH(open_without_reader(),
               "Fatal Internal Error in corvex: No reader function provided to "
               "archive_read_open");
  EXPECT_DEATH(header_without_formats(), "No formats were registered");
}

TEST(ReadState, FailingOpenerClosesTheClient) {
  struct Opener {
    static int open(struct archive *a, void *) {
      archive_set_error(a, ENOENT, "nope");
      return ARCHIVE_FATAL;
    }
  };
  ChunkClient c{"x", 100};
  ReadHandle h;
  EXPECT_EQ(archive_read_open(h.a, &c, Opener::open, ChunkClient::read, ChunkClient::close),
            ARCHIVE_FATAL);
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(h.a->state, ARCHIVE_STATE_NEW);
  EXPECT_STREQ(archive_error_string(h.a), "nope");
}

// ---- Options ----

struct OptionLog {
  static std::vector<std::string> calls;
  static int result;
  template <int Tag>
  static int bid(struct archive_read *) { return Tag; }
  template <int Tag>
  static int handler(struct archive_read *a, const char *key, const char *value) {
    calls.push_back(std::string(a->format->name) + ":" + key + "=" + (value ? value : "(null)"));
    return result;
  }
  template <int Tag>
  static void reg(struct archive *a, const char *name) {
    __archive_read_register_format(as_read(a), nullptr, name, bid<Tag>, handler<Tag>, nullptr,
                                   nullptr, nullptr, nullptr);
  }
};
std::vector<std::string> OptionLog::calls;
int OptionLog::result = ARCHIVE_OK;

struct OptionCase {
  const char *text;
  int want;
  std::vector<std::string> calls;
};

const OptionCase kOptionCases[] = {
    {"", ARCHIVE_OK, {}},
    {"alpha:k=v", ARCHIVE_OK, {"alpha:k=v"}},
    {"beta:flag", ARCHIVE_OK, {"beta:flag=1"}},
    {"!flag", ARCHIVE_OK, {"alpha:flag=(null)"}},
    {"k=v", ARCHIVE_OK, {"alpha:k=v"}},  // unprefixed: the first module's parse takes it
    {"alpha:a=1,beta:b=2", ARCHIVE_OK, {"alpha:a=1", "beta:b=2"}},
    // The position is shared: beta's item before alpha's is passed over by
    // alpha's parse and never reaches beta.
    {"beta:b=2,alpha:a=1", ARCHIVE_OK, {"alpha:a=1"}},
    {"gamma:x=1", ARCHIVE_OK, {}},
    {"alpha:=v", ARCHIVE_WARN, {}},
    {"alpha:k=v,Bad", ARCHIVE_WARN, {"alpha:k=v"}},
};

TEST(ReadOptions, RoutedToFormatsByName) {
  for (const OptionCase &tc : kOptionCases) {
    SCOPED_TRACE(tc.text);
    OptionLog::calls.clear();
    OptionLog::result = ARCHIVE_OK;
    ReadHandle h;
    OptionLog::reg<1>(h.a, "alpha");
    OptionLog::reg<2>(h.a, "beta");
    EXPECT_EQ(archive_read_set_options(h.a, tc.text), tc.want);
    EXPECT_EQ(OptionLog::calls, tc.calls);
    if (tc.want == ARCHIVE_WARN) {
      EXPECT_STREQ(archive_error_string(h.a), "Illegal format options.");
      EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_MISC);
    }
    EXPECT_EQ(h.r()->format, nullptr);
  }
}

TEST(ReadOptions, FatalHandlerStopsAtOnceOtherResultsAreIgnored) {
  for (int result : {ARCHIVE_FATAL, ARCHIVE_WARN}) {
    OptionLog::calls.clear();
    OptionLog::result = result;
    ReadHandle h;
    OptionLog::reg<1>(h.a, "alpha");
    EXPECT_EQ(archive_read_set_format_options(h.a, "alpha:a=1,alpha:b=2"),
              result == ARCHIVE_FATAL ? ARCHIVE_FATAL : ARCHIVE_OK);
    EXPECT_EQ(OptionLog::calls.size(), result == ARCHIVE_FATAL ? 1u : 2u);
  }
  OptionLog::result = ARCHIVE_OK;
}

TEST(ReadOptions, FormatWithoutNameTakesNone) {
  OptionLog::calls.clear();
  ReadHandle h;
  OptionLog::reg<1>(h.a, nullptr);
  EXPECT_EQ(archive_read_set_options(h.a, "k=v"), ARCHIVE_OK);
  EXPECT_TRUE(OptionLog::calls.empty());
  EXPECT_EQ(archive_read_set_filter_options(h.a, "k=v"), ARCHIVE_OK);
}

TEST(ReadCore, HeaderPositionAndSkipFile) {
  ReadHandle h;
  archive_read_extract_set_skip_file(h.a, 5, 77);
  EXPECT_EQ(h.r()->skip_file_dev, 5u);
  EXPECT_EQ(h.r()->skip_file_ino, 77);
  EXPECT_EQ(archive_read_header_position(h.a), 0);
}

}  // namespace
