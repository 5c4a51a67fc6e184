// Handle head, error model, option strings, growable strings and formatter.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "archive.h"
#include "core/archive_private.h"
#include "core/archive_string.h"

using namespace std::literals;

namespace {

// A bare handle head, enough for the error model and the misuse check.
struct BareHandle {
  // Zero-initialised, so the error model starts without a message and without storage.
  struct archive a {};
  // A new read handle is the starting point; the misuse tests then change one of the two fields.
  BareHandle() { a.magic = ARCHIVE_READ_MAGIC; a.state = ARCHIVE_STATE_NEW; }
  // The error text is the only thing this bare head can own.
  ~BareHandle() { __archive_free_error(&a); }
};

// Uses the stored length instead of looking for a NUL, so embedded NUL bytes survive.
std::string str(const struct archive_string &s) { return std::string(s.text, s.length); }

TEST(Version, TextAndNumber) {
  EXPECT_STREQ(archive_version_string(), "corvex 2.8.4");
  EXPECT_STREQ(archive_version(), "corvex 2.8.4");
  // The number packs the version as 2 * 1000000 + 8 * 1000 + 4.
  EXPECT_EQ(archive_version_number(), 2008004);
  EXPECT_EQ(archive_version_stamp(), 2008004);
  EXPECT_EQ(archive_api_version(), 2);
  EXPECT_EQ(archive_api_feature(), 8);
}

TEST(Errors, EmptyMessageTextAndNumberKept) {
  BareHandle h;
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  archive_set_error(&h.a, 42, "bad %s at %d", "thing", 7);
  EXPECT_STREQ(archive_error_string(&h.a), "bad thing at 7");
  EXPECT_EQ(archive_errno(&h.a), 42);
  // Clearing drops the text but leaves the number, so archive_errno still reports 42.
  archive_clear_error(&h.a);
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  EXPECT_EQ(archive_errno(&h.a), 42);
  archive_set_error(&h.a, 5, "again");
  // A null format is allowed: it stores the new number and discards the earlier text "again".
  archive_set_error(&h.a, 6, nullptr);
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  EXPECT_EQ(archive_errno(&h.a), 6);
}

TEST(Errors, MessageMayQuoteItself) {
  BareHandle h;
  archive_set_error(&h.a, 1, "inner");
  // The argument points into the handle's own message. The new text must therefore be complete
  // before the old one is overwritten.
  archive_set_error(&h.a, 1, "outer: %s", archive_error_string(&h.a));
  EXPECT_STREQ(archive_error_string(&h.a), "outer: inner");
}

TEST(Errors, CopyError) {
  BareHandle src, dst;
  archive_set_error(&src.a, ENOENT, "missing %s", "file");
  archive_copy_error(&dst.a, &src.a);
  EXPECT_EQ(archive_errno(&dst.a), ENOENT);
  EXPECT_STREQ(archive_error_string(&dst.a), "missing file");
  // The pointers must differ: each handle frees its own message, so a shared one would be freed
  // twice.
  EXPECT_NE(archive_error_string(&dst.a), archive_error_string(&src.a));
}

struct OptionCase {
  const char *text;
  // Positive: the characters consumed, including a trailing comma. 0: nothing more applies to this
  // format. -1: the text is malformed.
  int result;
  const char *key;
  const char *value;
};

TEST(Options, ParseTable) {
  // Every row is parsed on behalf of "tar". In "zip:x=1,y" the first item belongs to another
  // format, so its 8 characters are skipped and counted, and "y" brings the result to 9. Spaces
  // count too: "x = 1 , y" consumes 7, up to and including the comma.
  const OptionCase cases[] = {
      {"tar:x=1", 7, "x", "1"},
      {"x", 1, "x", "1"},
      {"!x", 2, "x", ""},
      {"zip:x=1,y", 9, "y", "1"},
      {"zip:x=1", 0, nullptr, nullptr},
      {"x=", -1, nullptr, nullptr},
      {"Tar:x", -1, nullptr, nullptr},
      {"a:b:c", -1, nullptr, nullptr},
      {"x = 1 , y", 7, "x", "1"},
      {"", 0, nullptr, nullptr},
      {",", -1, nullptr, nullptr},
      {"1x", -1, nullptr, nullptr},
      {"!x=1", -1, nullptr, nullptr},
      {"x!", -1, nullptr, nullptr},
      {"hdrcharset=BINARY", 17, "hdrcharset", "BINARY"},
      {"tar:!x,", 7, "x", ""},
  };
  for (const auto &c : cases) {
    char key[64], value[64];
    int r = __archive_parse_options(c.text, "tar", sizeof key, key, sizeof value, value);
    EXPECT_EQ(r, c.result) << c.text;
    // Key and value are compared only when an item was found.
    if (c.key != nullptr && r > 0) {
      EXPECT_STREQ(key, c.key) << c.text;
      EXPECT_STREQ(value, c.value) << c.text;
    }
  }
}

TEST(Options, KeyLengthLimit) {
  char key[64], value[64];
  // The buffers hold 64 bytes, one of them for the closing NUL, so 63 characters are the longest
  // key that fits. Longer text is an error and is not cut off.
  std::string k63(63, 'a'), k64(64, 'a');
  EXPECT_EQ(__archive_parse_options(k63.c_str(), "tar", 64, key, 64, value), 63);
  EXPECT_EQ(std::string(key), k63);
  EXPECT_EQ(__archive_parse_options(k64.c_str(), "tar", 64, key, 64, value), -1);
  std::string v64 = "k=" + std::string(64, 'v');
  EXPECT_EQ(__archive_parse_options(v64.c_str(), "tar", 64, key, 64, value), -1);
}

TEST(Options, CallerLoopSeesEveryApplyingItem) {
  const char *text = "a,zip:b=2,tar:c=3,!d";
  std::string seen;
  char key[64], value[64];
  int r;
  // The results here are 2 for "a,", then 16, which covers the skipped zip item and the tar item,
  // then 2 for "!d". Advancing by the result is enough to reach the next item.
  while ((r = __archive_parse_options(text, "tar", 64, key, 64, value)) > 0) {
    seen += std::string(key) + "=" + value + ";";
    text += r;
  }
  // The loop must end because the text is used up, not because of an error.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(seen, "a=1;c=3;d=;");
}

TEST(MisuseDeathTest, WrongKindAborts) {
  BareHandle h;
  h.a.magic = ARCHIVE_WRITE_MAGIC;
  // EXPECT_DEATH runs the call in a child process, so the test itself goes on. Any state is
  // allowed here, which leaves the kind of handle as the only possible complaint.
  EXPECT_DEATH(__archive_check_magic(&h.a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY,
                                     "archive_read_next_header"),
               "INTERNAL ERROR: Function archive_read_next_header invoked with invalid struct "
               "archive structure\\.");
}

TEST(MisuseDeathTest, WrongStateAborts) {
  BareHandle h;
  // The kind is right this time, so only the state can be at fault. The message must spell out
  // both the actual state and the accepted ones.
  h.a.state = ARCHIVE_STATE_EOF;
  EXPECT_DEATH(__archive_check_magic(&h.a, ARCHIVE_READ_MAGIC,
                                     ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                                     "archive_read_next_header"),
               "INTERNAL ERROR: Function 'archive_read_next_header' invoked with archive "
               "structure in state 'eof', should be in state 'header/data'");
}

TEST(Misuse, AcceptedStatesReturn) {
  BareHandle h;
  // Even the fatal state is covered by ARCHIVE_STATE_ANY.
  h.a.state = ARCHIVE_STATE_FATAL;
  __archive_check_magic(&h.a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "x");
  h.a.state = ARCHIVE_STATE_DATA;
  __archive_check_magic(&h.a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "x");
  // Coming back from both calls is the check, since a refusal would have ended the process.
  SUCCEED();
}

TEST(FatalDeathTest, ErrxReportsAndExits) {
  EXPECT_EXIT(__archive_errx(1, "Out of memory"), ::testing::ExitedWithCode(1),
              "Fatal Internal Error in corvex: Out of memory");
}

TEST(Strings, GrowthPolicy) {
  struct archive_string s {};
  // The first allocation is 32 bytes, however little is asked for.
  __archive_strappend_char(&s, 'a');
  EXPECT_EQ(s.capacity, 32u);
  __archive_string_ensure(&s, 33);
  EXPECT_EQ(s.capacity, 64u);
  __archive_string_ensure(&s, 16384);
  EXPECT_EQ(s.capacity, 16384u);
  // A large buffer grows by a quarter: 16384 + 4096 = 20480.
  __archive_string_ensure(&s, 16385);
  EXPECT_EQ(s.capacity, 20480u);
  // A quarter more would be 25600, still too small, so the capacity becomes exactly what was asked
  // for.
  __archive_string_ensure(&s, 100000);
  EXPECT_EQ(s.capacity, 100000u);
  __archive_string_free(&s);
  EXPECT_EQ(s.text, nullptr);
  EXPECT_EQ(s.capacity, 0u);
}

TEST(Strings, CopyConcatAndNcat) {
  struct archive_string a {}, b {}, empty {};
  archive_strcpy(&a, "abc");
  // Copying an empty string sets the length to 0 but neither frees nor clears the buffer.
  __archive_string_copy(&a, &empty);
  EXPECT_EQ(a.length, 0u);
  EXPECT_EQ(std::memcmp(a.text, "abc", 3), 0);  // storage untouched
  archive_strcpy(&a, "abc");
  archive_strcpy(&b, "def");
  __archive_string_concat(&a, &b);
  EXPECT_EQ(str(a), "abcdef");
  EXPECT_EQ(a.text[a.length], '\0');
  archive_string_empty(&a);
  __archive_strncat(&a, "abcdef", 3);
  EXPECT_EQ(str(a), "abc");
  archive_string_empty(&a);
  // Stops at the NUL after "ab", although 10 characters were allowed.
  __archive_strncat(&a, "ab", 10);
  EXPECT_EQ(str(a), "ab");
  // Takes the length as given, so the NUL counts: 2 + 3 = 5.
  __archive_string_append(&a, "x\0y", 3);
  EXPECT_EQ(a.length, 5u);
  __archive_string_free(&a);
  __archive_string_free(&b);
}

struct FormatCase {
  std::string want;
  std::string got;
};

TEST(Formatter, Directives) {
  // Each call formats into a fresh string and frees it, so the rows do not affect each other.
  auto fmt = [](auto... args) {
    struct archive_string s {};
    __archive_string_sprintf(&s, args...);
    std::string r = str(s);
    __archive_string_free(&s);
    return r;
  };
  // Hexadecimal digits are lowercase even for %X. Directives the formatter does not know, field
  // widths included, are copied as they stand. INTMAX_MIN is tried because its magnitude does not
  // fit in the signed type.
  const FormatCase cases[] = {
      {"-9223372036854775808", fmt("%jd", INTMAX_MIN)},
      {"ff", fmt("%X", 255u)},
      {"ff", fmt("%x", 255u)},
      {"10", fmt("%o", 8u)},
      {"A", fmt("%c", 65)},
      {"%q", fmt("%q")},
      {"7%", fmt("%ld%%", 7L)},
      {"%5d", fmt("%5d", 3)},
      {"-12 34 18446744073709551615", fmt("%d %lu %ju", -12, 34UL, UINTMAX_MAX)},
      {"name: x.tar", fmt("name: %s", "x.tar")},
      {"0", fmt("%u", 0u)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Formatter, AppendsToExistingContent) {
  struct archive_string s {};
  archive_strcpy(&s, "abc");
  __archive_string_sprintf(&s, "%d", 12);
  EXPECT_EQ(str(s), "abc12");
  // Five characters would fit in the smallest buffer of 32, so this shows that formatting reserves
  // room in advance.
  EXPECT_GE(s.capacity, 64u);
  __archive_string_free(&s);
}

TEST(Conversions, WideToUtf8) {
  struct Case {
    std::wstring wide;
    std::string utf8;
    bool ok;
  };
  // A surrogate pair joins into one character: D83D and DE00 give U+1F600, four bytes. A lone
  // surrogate is still encoded, as three bytes. A value beyond Unicode becomes "?". The 300
  // accented letters need 600 bytes, so the string has to grow.
  const Case cases[] = {
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80", true},
      {std::wstring{wchar_t(0xD800)}, "\xED\xA0\x80", true},
      {std::wstring{wchar_t(0x200000)}, "?", false},
      {L"caf\u00e9", "caf\xC3\xA9", true},
      {L"\u20ac", "\xE2\x82\xAC", true},
      {std::wstring(300, L'\u00e9'), [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xC3\xA9"; return s; }(), true},
  };
  for (const auto &c : cases) {
    struct archive_string s {};
    auto *r = __archive_strappend_w_utf8(&s, c.wide.c_str());
    // A null result reports that a character was replaced; the text is appended all the same and
    // is checked next.
    EXPECT_EQ(r != nullptr, c.ok);
    EXPECT_EQ(str(s), c.utf8);
    __archive_string_free(&s);
  }
}

TEST(Conversions, Utf8ToWide) {
  struct Case {
    std::string utf8;
    bool ok;
    std::wstring wide;
  };
  // Reading is stricter than writing: the lone surrogate that the previous test encodes is refused
  // here.
  const Case cases[] = {
      {"\xC3\x28", false, L""},
      {"\xC1\xBF", false, L""},          // overlong form of U+007F
      {"\xE0\x80\xAF", false, L""},      // overlong '/'
      {"\xED\xA0\x80", false, L""},      // a surrogate
      {"\xF4\x90\x80\x80", false, L""},  // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", true, std::wstring{wchar_t(0x10FFFF)}},
      {"\xEF\xBF\xBD", true, std::wstring{wchar_t(0xFFFD)}},
      {"\xF0\x9F\x98\x80", true, std::wstring{wchar_t(0x1F600)}},
      {"plain", true, L"plain"},
      {"\xE2\x82", false, L""},  // cut short
      {"\xF8\x80\x80\x80\x80", false, L""},
  };
  for (const auto &c : cases) {
    struct archive_string s {};
    archive_strcpy(&s, c.utf8.c_str());
    // The result is separate storage that the caller frees, or null when the bytes are not valid.
    wchar_t *w = __archive_string_utf8_w(&s);
    EXPECT_EQ(w != nullptr, c.ok) << c.utf8;
    if (w != nullptr) {
      EXPECT_EQ(std::wstring(w), c.wide);
    }
    free(w);
    __archive_string_free(&s);
  }
}

TEST(Conversions, WideToMultibyteFollowsLocale) {
  // The C and POSIX locales take UTF-8 as their multibyte text; what UTF-8
  // cannot carry has no form there.
  struct Case {
    const char *locale;
    std::wstring wide;
    bool ok;
    std::string narrow;
  };
  const Case cases[] = {
      {"C", L"ab\u00e9", true, "ab\xC3\xA9"},
      {"POSIX", L"\u20ac", true, "\xE2\x82\xAC"},
      {"C", std::wstring{L'a', wchar_t(0xD800)}, false, ""},
      {"C", std::wstring{wchar_t(0x110000)}, false, ""},
      {"C.UTF-8", L"ab\u00e9", true, "ab\xC3\xA9"},
  };
  for (const Case &c : cases) {
    // A locale that is not installed makes setlocale return null, and its row is left out.
    if (std::setlocale(LC_CTYPE, c.locale) == nullptr) continue;
    struct archive_string s {};
    auto *r = __archive_strappend_w_mbs(&s, c.wide.c_str());
    EXPECT_EQ(r != nullptr, c.ok) << c.locale;
    // After a failure the content of the string is not checked.
    if (c.ok) {
      EXPECT_EQ(str(s), c.narrow) << c.locale;
    }
    __archive_string_free(&s);
  }
  // The locale belongs to the whole process, so it is set back to "C" for the tests that follow.
  std::setlocale(LC_CTYPE, "C");
}

TEST(Conversions, Utf8Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain/ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"caf\xE9", false},         // Latin-1
      {"\xC3", false},            // cut short
      {"\xC0\x80", false},        // overlong NUL
      {"\xED\xBF\xBF", false},    // surrogate
      {"\xF5\x80\x80\x80", false},  // lead byte beyond U+10FFFF
      {"\x80", false},            // stray continuation
  };
  // PrintToString escapes the bytes, so invalid UTF-8 stays readable in the failure message.
  for (const Case &c : cases)
    EXPECT_EQ(__archive_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid)
        << ::testing::PrintToString(std::string(c.bytes));
}

}  // namespace
