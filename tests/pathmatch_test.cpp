// The path matcher, one table row per rule it implements.
#include <gtest/gtest.h>

#include "pathmatch.h"

namespace {

constexpr int kNone = 0;
constexpr int kStart = PATHMATCH_NO_ANCHOR_START;
constexpr int kEnd = PATHMATCH_NO_ANCHOR_END;
constexpr int kBoth = kStart | kEnd;

struct MatchCase {
  const char *pattern;
  const char *name;
  int flags;
  bool want;
};

const MatchCase kCases[] = {
    // Empty and null patterns match only empty or null names.
    {"", "", kNone, true},
    {"", "a", kBoth, false},
    {nullptr, nullptr, kNone, true},
    {nullptr, "a", kNone, false},
    {"a", nullptr, kNone, false},
    // Literal bytes, and the insignificant "./", "//", "/." spellings.
    {"abc", "abc", kNone, true},
    {"abc", "abd", kNone, false},
    {"abc", "ab", kNone, false},
    {"dir", "dir/", kNone, true},
    {"dir", "dir/.", kNone, true},
    {"dir", "dir//", kNone, true},
    {"dir", "./dir", kNone, true},
    {"./dir", "dir", kNone, true},
    {"././/dir", ".//./dir", kNone, true},
    {"a/b", "a//b", kNone, true},
    {"a/b", "a/./b", kNone, true},
    {"a/", "a", kNone, true},
    {"dir", "dir/x", kNone, false},
    // An unanchored end matches a leading run of whole elements only.
    {"dir", "dir/x", kEnd, true},
    {"dir", "dirx", kEnd, false},
    {"a/b", "a/b/c/d", kEnd, true},
    {"a/", "a/b", kEnd, true},
    // An unanchored start tries each element; '^' anchors again.
    {"b", "a/b", kStart, true},
    {"b", "a/b", kNone, false},
    {"b/c", "a/b/c", kStart, true},
    {"b", "ab", kStart, false},
    {"b", "/b", kStart, true},  // a leading '/' of the name is passed over
    {"^b", "a/b", kStart, false},
    {"^b", "b/c", kBoth, true},
    // Absolute patterns match absolute names only; leading '/' runs are one.
    {"/tmp", "/tmp", kBoth, true},
    {"/tmp", "tmp", kBoth, false},
    {"/tmp", "/tmpx", kBoth, false},
    {"//tmp", "/tmp/a", kEnd, true},
    {"/tmp", "///tmp", kNone, true},
    // '?' is any one byte, '/' included, never the end.
    {"a?c", "abc", kNone, true},
    {"a?c", "a/c", kNone, true},
    {"ab?", "ab", kNone, false},
    // '*' crosses '/', a run counts as one, and the flags apply to the rest.
    {"*", "", kNone, true},
    {"*", "a/b/c", kNone, true},
    {"*.o", "a/b/c.o", kNone, true},
    {"*.o", "a/b/c.oz", kNone, false},
    {"a**b", "axxb", kNone, true},
    {"a*c", "a/b/c", kNone, true},
    {"a*b", "ac", kNone, false},
    {"*/b", "a/b/c", kEnd, true},
    {"*b", "b", kNone, true},
    // Bracket expressions.
    {"[a-c]", "b", kNone, true},
    {"[!a-c]", "b", kNone, false},
    {"[!a-c]", "d", kNone, true},
    {"[a-]", "-", kNone, true},
    {"[-a]", "-", kNone, true},
    {"[a-cx-z]", "y", kNone, true},
    {"[a-c-e]", "-", kNone, true},  // '-' right after a range is ordinary
    {"[a-c-e]", "d", kNone, false},
    {"[\\]]", "]", kNone, true},
    {"[A-\\]]", "\\", kNone, true},  // escaped range end
    {"[a-\\]]", "\\", kNone, false},  // a reversed range holds nothing
    {"[]", "]", kNone, false},      // empty: never matches
    {"[]", "", kNone, false},
    {"[!]", "q", kNone, true},
    {"[!]", "", kNone, false},      // a bracket never matches the end
    {"[", "[", kNone, true},        // no ']': an ordinary byte
    {"[ab", "[ab", kNone, true},
    {"[ab", "a", kNone, false},
    {"[\x01-\x7f]", "\xc3", kNone, false},  // high bytes compare as negative
    {"[\x80-\x01]", "\xc3", kNone, true},
    // Escapes.
    {"a\\*", "a*", kNone, true},
    {"a\\*", "ab", kNone, false},
    {"a\\", "a\\", kNone, true},    // a final '\' matches itself
    {"\\?", "x", kNone, false},
    // '$' anchors only at the end of an unanchored-end pattern.
    {"a/b$", "a/b", kEnd, true},
    {"a/b$", "a/b/", kEnd, true},
    {"a/b$", "a/b/c", kEnd, false},
    {"a$", "a$", kNone, true},
    {"a$b", "a$b", kEnd, true},
};

}  // namespace

TEST(Pathmatch, Table) {
  for (const MatchCase &c : kCases) {
    EXPECT_EQ(cvfe_pathmatch(c.pattern, c.name, c.flags), c.want ? 1 : 0)
        << "pattern " << (c.pattern ? c.pattern : "(null)") << " name "
        << (c.name ? c.name : "(null)") << " flags " << c.flags;
  }
}
