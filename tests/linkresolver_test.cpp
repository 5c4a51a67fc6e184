// The hard-link resolver: what each output format's strategy hands back for
// a group of names of one file, the flush of held entries, and scale.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"

namespace {

// Feeds small groups of made-up entries to a resolver and compares, as short strings, what comes
// back. The table tests build entries with file_entry and pass them to run, which calls
// archive_entry_linkify once for each entry, has describe turn the results into text and frees
// them, then keeps calling with a null entry to drain what is still held. An entry given to
// linkify may stay inside the resolver, so a caller frees just the pointers it gets back. The
// later tests call linkify directly to check wide names, release of held entries and table growth.
struct EntryFree {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;
struct ResolverFree {
  void operator()(archive_entry_linkresolver *r) const { archive_entry_linkresolver_free(r); }
};
using Resolver = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

Resolver make_resolver(int format) {
  Resolver r(archive_entry_linkresolver_new());
  archive_entry_linkresolver_set_strategy(r.get(), format);
  return r;
}

// Returns a raw pointer that the caller owns, because linkify replaces entries through a pointer
// to the pointer. The size of 100 is a marker: describe reports "(no data)" for an entry without a
// link target whose size is unset or different.
archive_entry *file_entry(const std::string &path, unsigned nlink, int64_t ino,
                          dev_t dev = makedev(8, 1), unsigned type = AE_IFREG) {
  archive_entry *e = archive_entry_new();
  archive_entry_copy_pathname(e, path.c_str());
  archive_entry_set_mode(e, type | 0644);
  archive_entry_set_nlink(e, nlink);
  archive_entry_set_ino64(e, ino);
  archive_entry_set_dev(e, dev);
  archive_entry_set_size(e, 100);
  return e;
}

// What the caller gets for one entry: "path" with data, "path>target" as a
// zero-size link, "-" for nothing; a second entry follows after " + ".
std::string describe(archive_entry *e) {
  if (e == nullptr) return "-";
  std::string s = archive_entry_pathname(e);
  // The link target is tested first because a link normally comes back with its size unset.
  // "(sized)" marks one that still has a size, as the mtree row "b>a(sized)" expects.
  if (const char *target = archive_entry_hardlink(e)) {
    s += ">";
    s += target;
    if (archive_entry_size_is_set(e)) s += "(sized)";
  } else if (!archive_entry_size_is_set(e) || archive_entry_size(e) != 100) {
    s += "(no data)";
  }
  return s;
}

// Feeds each entry through linkify and records the outcome of every call;
// then flushes until the resolver hands back nothing ("flush:" outcomes).
std::vector<std::string> run(archive_entry_linkresolver *r, std::vector<archive_entry *> in) {
  std::vector<std::string> out;
  auto take = [&](archive_entry *first, archive_entry *second) {
    std::string s = describe(first);
    if (second != nullptr) s += " + " + describe(second);
    archive_entry_free(first);
    archive_entry_free(second);
    return s;
  };
  for (archive_entry *e : in) {
    // The value 1 is neither null nor a usable address: if linkify left it alone, take would try
    // to describe an entry at that address instead of letting the mistake pass unseen.
    archive_entry *second = reinterpret_cast<archive_entry *>(1);  // must be reset
    archive_entry_linkify(r, &e, &second);
    out.push_back(take(e, second));
  }
  // A null entry asks for one held entry at a time. Each flush must leave the second pointer null,
  // and the first null entry ends the loop.
  for (;;) {
    archive_entry *e = nullptr, *second = reinterpret_cast<archive_entry *>(1);
    archive_entry_linkify(r, &e, &second);
    EXPECT_EQ(second, nullptr);
    if (e == nullptr) break;
    out.push_back("flush:" + take(e, nullptr));
  }
  return out;
}

// The lists can differ in length, since `want` also holds the flush results: two names under newc
// crc give three outcomes.
struct Outcome {
  const char *label;
  int format;
  std::vector<std::string> names;  // all of one file (ino 7), link count 3
  std::vector<std::string> want;
};

// The newc rows show an entry delayed by one call. "a" is held, so the first result is "-"; "b"
// pushes out "a" as a link to itself and is held in turn; "c" completes the count of 3, so "b>a"
// and "c" with the data come out together. When the group stays short, the flush hands out the
// held name with its data.
const Outcome kOutcomes[] = {
    {"tar, all names", ARCHIVE_FORMAT_TAR_USTAR, {"a", "b", "c"}, {"a", "b>a", "c>a"}},
    {"tar, two of three", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, {"a", "b"}, {"a", "b>a"}},
    // Formats without links give every name its own copy of the data.
    {"zip repeats data", ARCHIVE_FORMAT_ZIP, {"a", "b", "c"}, {"a", "b", "c"}},
    {"ar repeats data", ARCHIVE_FORMAT_AR_GNU, {"a", "b"}, {"a", "b"}},
    {"mtree keeps sizes", ARCHIVE_FORMAT_MTREE, {"a", "b", "c"},
     {"a", "b>a(sized)", "c>a(sized)"}},
    {"old cpio repeats data", ARCHIVE_FORMAT_CPIO_POSIX, {"a", "b", "c"}, {"a", "b", "c"}},
    {"binary cpio is old", ARCHIVE_FORMAT_CPIO_BIN_LE, {"a", "b", "c"}, {"a", "b", "c"}},
    {"bare cpio family is old", ARCHIVE_FORMAT_CPIO, {"a", "b"}, {"a", "b"}},
    {"newc, all names", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, {"a", "b", "c"},
     {"-", "a>a", "b>a + c"}},
    {"newc crc, two of three", ARCHIVE_FORMAT_CPIO_SVR4_CRC, {"a", "b"},
     {"-", "a>a", "flush:b"}},
    {"newc, one of three", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, {"a"}, {"-", "flush:a"}},
};

TEST(LinkResolver, OutcomesPerFormat) {
  for (const Outcome &c : kOutcomes) {
    SCOPED_TRACE(c.label);
    Resolver r = make_resolver(c.format);
    std::vector<archive_entry *> in;
    for (const std::string &n : c.names) in.push_back(file_entry(n, 3, 7));
    EXPECT_EQ(run(r.get(), in), c.want);
  }
}

TEST(LinkResolver, FreshResolverUsesTheTarStrategy) {
  Resolver r(archive_entry_linkresolver_new());
  EXPECT_EQ(run(r.get(), {file_entry("a", 2, 1), file_entry("b", 2, 1)}),
            (std::vector<std::string>{"a", "b>a"}));
}

TEST(LinkResolver, EntriesThatNeverLink) {
  const int kFormats[] = {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_MTREE,
                          ARCHIVE_FORMAT_CPIO_SVR4_NOCRC};
  // Under newc this also shows that none of these entries is held, as a held one would give "-".
  for (int format : kFormats) {
    SCOPED_TRACE(format);
    Resolver r = make_resolver(format);
    // Directories and devices with several links, and single-link files,
    // come back unchanged even when they share device and inode.
    EXPECT_EQ(run(r.get(), {file_entry("d", 5, 1, makedev(8, 1), AE_IFDIR),
                            file_entry("d2", 5, 1, makedev(8, 1), AE_IFDIR),
                            file_entry("blk", 2, 2, makedev(8, 1), AE_IFBLK),
                            file_entry("blk2", 2, 2, makedev(8, 1), AE_IFBLK),
                            file_entry("chr", 2, 3, makedev(8, 1), AE_IFCHR),
                            file_entry("chr2", 2, 3, makedev(8, 1), AE_IFCHR),
                            file_entry("one", 1, 4), file_entry("one2", 1, 4)}),
              (std::vector<std::string>{"d", "d2", "blk", "blk2", "chr", "chr2", "one",
                                        "one2"}));
  }
}

TEST(LinkResolver, MatchesOnDeviceAndFullInode) {
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
  // 5 + 2^32 has the same low 32 bits as 5, so a comparison cut to 32 bits would wrongly link
  // "other-ino" to "a".
  const int64_t kHigh = INT64_C(1) << 32;
  EXPECT_EQ(run(r.get(), {file_entry("a", 2, 5), file_entry("other-dev", 2, 5, makedev(8, 2)),
                          file_entry("other-ino", 2, 5 + kHigh), file_entry("b", 2, 5),
                          file_entry("c", 2, 5 + kHigh)}),
            (std::vector<std::string>{"a", "other-dev", "other-ino", "b>a", "c>other-ino"}));
}

TEST(LinkResolver, LinkCountZeroCountsAsSeveral) {
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(run(r.get(), {file_entry("a", 0, 9), file_entry("b", 0, 9)}),
            (std::vector<std::string>{"a", "b>a"}));
}

TEST(LinkResolver, AFinishedGroupIsForgotten) {
  // After the last of its names the record is dropped: a name met again
  // carries the data again (the file must have changed under us).
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(run(r.get(), {file_entry("a", 2, 1), file_entry("b", 2, 1), file_entry("c", 2, 1)}),
            (std::vector<std::string>{"a", "b>a", "c"}));
}

TEST(LinkResolver, LinkTargetKeepsNamesWithoutLocaleForm) {
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
  archive_entry *a = file_entry("", 2, 1);
  archive_entry_copy_pathname_w(a, L"\u00e9\u20ac");
  archive_entry *b = file_entry("b", 2, 1);
  archive_entry *second;
  archive_entry_linkify(r.get(), &a, &second);
  archive_entry_linkify(r.get(), &b, &second);
  // The target is compared in its wide form, so the check does not depend on the locale being able
  // to encode these characters.
  ASSERT_NE(archive_entry_hardlink_w(b), nullptr);
  EXPECT_EQ(std::wstring(archive_entry_hardlink_w(b)), L"\u00e9\u20ac");
  archive_entry_free(a);
  archive_entry_free(b);
}

TEST(LinkResolver, NewcFlushesEveryUnfinishedGroupOnce) {
  Resolver r = make_resolver(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
  constexpr int kFiles = 5000;
  // Every file has 3 links but only 2 names are met: each group ends held.
  std::vector<archive_entry *> in;
  for (int i = 0; i < kFiles; ++i) in.push_back(file_entry("x" + std::to_string(i), 3, i + 1));
  for (int i = 0; i < kFiles; ++i) in.push_back(file_entry("y" + std::to_string(i), 3, i + 1));
  std::vector<std::string> out = run(r.get(), in);
  // 5000 x names give "-", 5000 y names each release their x as a link to itself, and 5000 flushes
  // return the y names: 15000 outcomes.
  ASSERT_EQ(out.size(), static_cast<size_t>(3 * kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(out[i], "-");
    EXPECT_EQ(out[kFiles + i], "x" + std::to_string(i) + ">x" + std::to_string(i));
  }
  // Both lists are sorted before the comparison, so the test does not fix the order in which held
  // groups are flushed.
  std::vector<std::string> flushed(out.begin() + 2 * kFiles, out.end());
  std::sort(flushed.begin(), flushed.end());
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) want.push_back("flush:y" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flushed, want);
}

TEST(LinkResolver, FreeReleasesHeldAndUnfinishedRecords) {
  // Leak checking (ASan) watches this one: records and held entries die
  // with the resolver.
  Resolver newc = make_resolver(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
  Resolver tar = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
  for (int i = 0; i < 100; ++i) {
    // One name out of 4 leaves each group open. Newc keeps the entry itself, so there is nothing
    // to free here, while tar hands its entry back and the test must free it.
    archive_entry *e = file_entry("n", 4, i), *second;
    archive_entry_linkify(newc.get(), &e, &second);
    EXPECT_EQ(e, nullptr);
    archive_entry *t = file_entry("t", 4, i);
    archive_entry_linkify(tar.get(), &t, &second);
    archive_entry_free(t);
  }
}

TEST(LinkResolver, TableDoublesWhenRecordsExceedTwiceTheBuckets) {
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 1024u);
  auto add = [&](int64_t ino) {
    archive_entry *e = file_entry("f", 2, ino), *second;
    archive_entry_linkify(r.get(), &e, &second);
    archive_entry_free(e);
  };
  // The 2049th call finds 2048 records, which is not more than 2 x 1024, so the table keeps its
  // size even though it then holds 2049.
  for (int i = 0; i < 2049; ++i) add(i);
  EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 1024u);
  add(2049);  // 2049 > 2 x 1024: grows first
  EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 2048u);
}

TEST(LinkResolver, ManyLinkGroupsResolveCorrectly) {
  // Enough groups to grow the table several times; inodes spread over a
  // wide range and two devices, each file with two names.
  Resolver r = make_resolver(ARCHIVE_FORMAT_TAR_GNUTAR);
  constexpr int kFiles = 100000;
  // The largest product is about 2.7e14, far from overflow, so different values of i give
  // different inodes, and the XOR with a constant keeps them different.
  auto ino_of = [](int i) { return (static_cast<int64_t>(i) * 2654435761LL) ^ (INT64_C(3) << 40); };
  // The first pass meets one name of every file, so all 100000 records exist at once before the
  // second pass begins to complete them.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kFiles; ++i) {
      archive_entry *e = file_entry(std::to_string(pass) + "/" + std::to_string(i), 2,
                                    ino_of(i), makedev(8, i % 2));
      archive_entry *second;
      archive_entry_linkify(r.get(), &e, &second);
      ASSERT_NE(e, nullptr);
      const char *target = archive_entry_hardlink(e);
      if (pass == 0) {
        ASSERT_EQ(target, nullptr) << i;
      } else {
        ASSERT_NE(target, nullptr) << i;
        ASSERT_EQ(std::string(target), "0/" + std::to_string(i));
      }
      archive_entry_free(e);
    }
  }
  // 32768 buckets are exceeded once there are more than 65536 records, which doubles the table to
  // 65536; that is enough for 100000 records, as its own limit is 131072.
  EXPECT_GE(__archive_entry_linkresolver_bucket_count(r.get()), 65536u);
}

}  // namespace
