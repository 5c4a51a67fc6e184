// The entry object: name forms and their conversions, status values, device
// numbers, link targets, file status records, clone and the mode text.
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"

using namespace std::literals;

namespace {

// A unique_ptr skips its deleter when it holds null, so an allocation that failed needs no special
// handling here.
struct EntryFree {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;
// Ownership passes to the caller, and the entry is freed when the Entry leaves its scope. The
// result is not checked for null here.
Entry make_entry() { return Entry(archive_entry_new()); }

// Runs a test under one process locale and restores the previous one.
class LocaleScope {
 public:
  // The order of the two calls matters: the current name must be read before the new locale is
  // set, since afterwards a query would report the new one.
  explicit LocaleScope(const char *name) {
    const char *old = std::setlocale(LC_ALL, nullptr);
    // The text setlocale returns may be overwritten by the next setlocale call, so it is copied
    // into a string first.
    saved_ = old ? old : "C";
    // On failure setlocale returns null and leaves the locale as it was, so a scope that is not ok
    // has changed nothing.
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // Runs even when the constructor could not switch, which then just sets the same locale again.
  // It also undoes a setlocale call made by the test body while the scope was alive.
  ~LocaleScope() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

// Declares the scope object in the caller's own block, so the locale holds until that block ends.
// It expands to more than one statement and GTEST_SKIP returns from the enclosing function, so it
// belongs at the top of a test body and not under an unbraced if.
#define REQUIRE_LOCALE(scope, name)                                     \
  LocaleScope scope(name);                                              \
  if (!scope.ok()) GTEST_SKIP() << "locale " << name << " is not installed"

// Building a std::string from a null pointer is undefined, so null becomes a visible marker. A
// getter that wrongly returns null then gives a readable mismatch instead of a crash.
std::string narrow_or(const char *s, const char *if_null = "<null>") {
  return s ? std::string(s) : std::string(if_null);
}
// Returning a std::wstring also makes EXPECT_EQ compare the characters; two bare wchar_t pointers
// would be compared by address.
std::wstring wide_or(const wchar_t *s, const wchar_t *if_null = L"<null>") {
  return s ? std::wstring(s) : std::wstring(if_null);
}

// ---- Lifecycle ------------------------------------------------------------

TEST(EntryLifecycle, FreshEntryIsEmpty) {
  Entry e = make_entry();
  // Stops the test here on a failed allocation, before the getters below are handed a null entry.
  ASSERT_TRUE(e);
  EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
  EXPECT_EQ(archive_entry_gname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_uname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_sourcepath(e.get()), nullptr);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_FALSE(archive_entry_size_is_set(e.get()));
  EXPECT_FALSE(archive_entry_mtime_is_set(e.get()));
  EXPECT_EQ(archive_entry_mode(e.get()), 0u);
  // The text has eleven characters: one for the type, nine for the permissions and a last one that
  // is a blank or a plus sign. With no type set the first is a question mark.
  EXPECT_STREQ(archive_entry_strmode(e.get()), "?--------- ");
}

TEST(EntryLifecycle, ClearForgetsEverything) {
  Entry e = make_entry();
  archive_entry_copy_pathname(e.get(), "a/b");
  archive_entry_set_hardlink(e.get(), "c");
  archive_entry_set_size(e.get(), 99);
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6,
                              ARCHIVE_ENTRY_ACL_USER, 7, "op");
  archive_entry_xattr_add_entry(e.get(), "user.x", "v", 1);
  // Asks for the status record before clearing, so that clear has to deal with an entry whose
  // record was already built.
  ASSERT_NE(archive_entry_stat(e.get()), nullptr);
  // Clear hands back the entry it was given, so the pointer stays the same and e still owns it.
  EXPECT_EQ(archive_entry_clear(e.get()), e.get());
  EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_FALSE(archive_entry_size_is_set(e.get()));
  EXPECT_EQ(archive_entry_mode(e.get()), 0u);
  EXPECT_EQ(archive_entry_acl_count(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
  // Null is accepted by both calls. Free has no result to compare, so its check is simply that the
  // call returns.
  EXPECT_EQ(archive_entry_clear(nullptr), nullptr);
  archive_entry_free(nullptr);
}

// ---- Name forms -------------------------------------------------------------

// Each setter paired with both getters, so every name field is covered.
struct NameField {
  const char *label;
  void (*copy)(archive_entry *, const char *);
  void (*copy_w)(archive_entry *, const wchar_t *);
  // Unlike the two copy setters this one reports its outcome: 1 when the text was converted or was
  // null, 0 when it is not valid UTF-8.
  int (*update_utf8)(archive_entry *, const char *);
  const char *(*get)(archive_entry *);
  const wchar_t *(*get_w)(archive_entry *);
};
// The fields have matching function types, so a function put in the wrong row still compiles. A
// new row must name the same field in all six places.
const NameField kNameFields[] = {
    {"pathname", archive_entry_copy_pathname, archive_entry_copy_pathname_w,
     archive_entry_update_pathname_utf8, archive_entry_pathname, archive_entry_pathname_w},
    {"gname", archive_entry_copy_gname, archive_entry_copy_gname_w,
     archive_entry_update_gname_utf8, archive_entry_gname, archive_entry_gname_w},
    {"uname", archive_entry_copy_uname, archive_entry_copy_uname_w,
     archive_entry_update_uname_utf8, archive_entry_uname, archive_entry_uname_w},
    {"hardlink", archive_entry_copy_hardlink, archive_entry_copy_hardlink_w,
     archive_entry_update_hardlink_utf8, archive_entry_hardlink, archive_entry_hardlink_w},
    {"symlink", archive_entry_copy_symlink, archive_entry_copy_symlink_w,
     archive_entry_update_symlink_utf8, archive_entry_symlink, archive_entry_symlink_w},
};

TEST(EntryNames, EveryFieldRoundTripsItsThreeFormsUnderUtf8) {
  REQUIRE_LOCALE(loc, "C.UTF-8");
  // The text mixes characters of one, two, three and four bytes, so each UTF-8 length is
  // converted: 14 bytes here stand for 7 wide characters, with wchar_t holding a whole code point.
  const char *kNarrow = "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC\xF0\x9F\x98\x80";
  const wchar_t *kWide = L"d\u00e9j\u00e0/\u20ac\U0001F600";
  for (const NameField &f : kNameFields) {
    SCOPED_TRACE(f.label);
    Entry e = make_entry();
    f.copy(e.get(), kNarrow);
    // Only the narrow form has been given at this point, so the wide answer has to come from a
    // conversion.
    EXPECT_EQ(wide_or(f.get_w(e.get())), kWide);
    f.copy_w(e.get(), kWide);
    EXPECT_EQ(narrow_or(f.get(e.get())), kNarrow);
    EXPECT_EQ(f.update_utf8(e.get(), kNarrow), 1);
    EXPECT_EQ(narrow_or(f.get(e.get())), kNarrow);
    EXPECT_EQ(wide_or(f.get_w(e.get())), kWide);
    // A null text unsets the field in all three setters.
    f.copy(e.get(), nullptr);
    EXPECT_EQ(f.get(e.get()), nullptr);
    f.copy_w(e.get(), kWide);
    f.copy_w(e.get(), nullptr);
    EXPECT_EQ(f.get_w(e.get()), nullptr);
    // Unsetting through the UTF-8 setter counts as success, so the result is 1 and not 0.
    EXPECT_EQ(f.update_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(f.get(e.get()), nullptr);
  }
}

// What each getter gives after one setter, under a given locale. A name that
// cannot be converted never comes back shortened: it comes back in another
// form or not at all.
struct ConversionCase {
  const char *label;
  const char *locale;
  // Selects which setter the test calls and with it which input is used: kWide takes wide_in, the
  // other two take narrow_in. The unused input is left empty in the table.
  enum Setter { kNarrow, kWide, kUtf8 } setter;
  std::string_view narrow_in;
  std::wstring_view wide_in;
  int want_update_result;       // for kUtf8 only
  const char *want_narrow;      // null: getter returns null
  const wchar_t *want_wide;     // null: getter returns null
};

// Some literals are split, as in "\xAF" "b", because a hex escape takes in every hex digit that
// follows and would swallow the b. The overlong row packs the slash, 0x2F, into two bytes: C0
// gives the bits 00000 and AF gives 101111. The surrogate row ED A0 80 decodes to D800. In the
// cut-short row E2 announces three bytes but only two are there.
const ConversionCase kConversions[] = {
    // The C locale's narrow form is UTF-8: names pass through unchanged.
    {"utf8 e-acute in C", "C", ConversionCase::kUtf8, "\xC3\xA9", L"", 1, "\xC3\xA9", L"\u00e9"},
    {"narrow utf8 in C", "C", ConversionCase::kNarrow, "caf\xC3\xA9", L"", 1, "caf\xC3\xA9",
     L"caf\u00e9"},
    {"narrow utf8 in POSIX", "POSIX", ConversionCase::kNarrow, "\xE2\x82\xAC", L"", 1,
     "\xE2\x82\xAC", L"\u20ac"},
    // Not UTF-8 (overlong, surrogate): no wide form, the bytes stay as given.
    {"overlong slash in C", "C", ConversionCase::kNarrow, "a\xC0\xAF" "b", L"", 1, "a\xC0\xAF" "b", nullptr},
    {"encoded surrogate in C", "C", ConversionCase::kNarrow, "\xED\xA0\x80", L"", 1,
     "\xED\xA0\x80", nullptr},
    {"wide e-acute in C", "C", ConversionCase::kWide, "", L"\u00e9", 1, "\xC3\xA9", L"\u00e9"},
    {"ascii in C", "C", ConversionCase::kNarrow, "plain/name", L"", 1, "plain/name", L"plain/name"},
    // Latin-1 bytes are no UTF-8, so no text in the C locale: no wide form.
    {"high bytes in C", "C", ConversionCase::kNarrow, "caf\xE9", L"", 1, "caf\xE9", nullptr},
    // Invalid UTF-8: the update fails, the bytes stay readable as given.
    {"stray continuation", "C.UTF-8", ConversionCase::kUtf8, "a\x80z", L"", 0, "a\x80z", nullptr},
    {"bad lead byte", "C.UTF-8", ConversionCase::kUtf8, "\xFFname", L"", 0, "\xFFname", nullptr},
    {"cut-short sequence", "C.UTF-8", ConversionCase::kUtf8, "ab\xE2\x82", L"", 0, "ab\xE2\x82",
     nullptr},
    {"bad second byte", "C.UTF-8", ConversionCase::kUtf8, "\xC3(x", L"", 0, "\xC3(x", nullptr},
    // Invalid multibyte text under the locale: no wide form, the narrow
    // bytes are kept whole.
    {"invalid multibyte", "C.UTF-8", ConversionCase::kNarrow, "ok\xFF\xFEok", L"", 1,
     "ok\xFF\xFEok", nullptr},
    {"invalid multibyte at end", "C.UTF-8", ConversionCase::kNarrow, "name\xC3", L"", 1,
     "name\xC3", nullptr},
    // A lone surrogate has no locale form, but still has a UTF-8 one.
    {"lone surrogate", "C.UTF-8", ConversionCase::kWide, "", L"a\xD800z", 1, "a\xED\xA0\x80z",
     L"a\xD800z"},
    // Beyond what UTF-8 can hold and what the locale can: no narrow form.
    {"code point too large", "C", ConversionCase::kWide, "", L"x\x7FFFFFFF", 1, nullptr,
     L"x\x7FFFFFFF"},
    // An empty narrow name has no wide form (the conversion yields nothing).
    {"empty narrow", "C.UTF-8", ConversionCase::kNarrow, "", L"", 1, "", nullptr},
    {"empty utf8", "C.UTF-8", ConversionCase::kUtf8, "", L"", 1, "", L""},
    {"empty wide", "C.UTF-8", ConversionCase::kWide, "", L"", 1, "", L""},
};

TEST(EntryNames, ConversionCornerCases) {
  for (const ConversionCase &c : kConversions) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so the previous locale is back before the next case starts.
    LocaleScope loc(c.locale);
    // The skip leaves the whole test, not just this case, so the cases after the first missing
    // locale are not run. Failures already recorded by earlier cases still count.
    if (!loc.ok()) GTEST_SKIP() << "locale " << c.locale << " is not installed";
    Entry e = make_entry();
    // A string_view does not promise a terminating zero, while the setters take C strings, so the
    // inputs are copied into strings first.
    std::string narrow(c.narrow_in);
    std::wstring wide(c.wide_in);
    switch (c.setter) {
      case ConversionCase::kNarrow:
        archive_entry_copy_pathname(e.get(), narrow.c_str());
        break;
      case ConversionCase::kWide:
        archive_entry_copy_pathname_w(e.get(), wide.c_str());
        break;
      case ConversionCase::kUtf8:
        // A result of 0 is not the end of the case: the checks below still expect the rejected
        // bytes from the narrow getter and null from the wide one.
        EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), narrow.c_str()),
                  c.want_update_result);
        break;
    }
    // Ask for the wide form first and the narrow one after, then again in
    // the other order on a fresh entry: the caches must not change answers.
    if (c.want_wide)
      EXPECT_EQ(wide_or(archive_entry_pathname_w(e.get())), c.want_wide);
    else
      EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    if (c.want_narrow)
      EXPECT_EQ(narrow_or(archive_entry_pathname(e.get())), c.want_narrow);
    else
      EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  }
}

TEST(EntryNames, CachedNarrowFollowsTheLocaleOfTheFirstCall) {
  // The narrow form is computed once; a later locale change does not undo a
  // conversion already cached, but a fresh name converts in the new locale.
  REQUIRE_LOCALE(loc, "C.UTF-8");
  Entry e = make_entry();
  archive_entry_copy_pathname_w(e.get(), L"\u00e9");
  // This first call converts the wide name and stores the narrow result that the next check reads
  // under another locale.
  EXPECT_STREQ(archive_entry_pathname(e.get()), "\xC3\xA9");
  // Switches directly instead of opening a second scope; the destructor of loc still restores the
  // locale from before the test.
  std::setlocale(LC_ALL, "C");
  EXPECT_STREQ(archive_entry_pathname(e.get()), "\xC3\xA9");
  // Setting the name again drops the cached narrow form, so the next getter has to convert under
  // the C locale.
  archive_entry_copy_pathname_w(e.get(), L"\u00e9");
  EXPECT_STREQ(archive_entry_pathname(e.get()), "\xC3\xA9");  // the C locale's UTF-8
}

// Each form is given to a fresh entry in its own block, so the other form must be converted and
// cannot be left over from an earlier step.
TEST(EntryNames, VeryLongNamesConvertWhole) {
  REQUIRE_LOCALE(loc, "C.UTF-8");
  std::wstring wide;
  std::string utf8;
  // Each round adds 5 wide characters and 1+2+3+4+1 = 11 bytes, so the names end at 200,000 wide
  // characters and 440,000 bytes. That makes a conversion into a buffer of fixed size show up as a
  // shortened name.
  for (int i = 0; i < 40000; ++i) {  // mixes 1-, 2-, 3- and 4-byte characters
    wide += L"a\u00e9\u20ac\U0001F600/"sv;
    utf8 += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/"sv;
  }
  {
    Entry e = make_entry();
    archive_entry_copy_pathname_w(e.get(), wide.c_str());
    // The next line builds a std::string from this pointer, which is undefined for null, so a
    // failure has to stop the test here.
    ASSERT_NE(archive_entry_pathname(e.get()), nullptr);
    EXPECT_EQ(std::string(archive_entry_pathname(e.get())), utf8);
  }
  {
    Entry e = make_entry();
    archive_entry_copy_pathname(e.get(), utf8.c_str());
    ASSERT_NE(archive_entry_pathname_w(e.get()), nullptr);
    EXPECT_EQ(std::wstring(archive_entry_pathname_w(e.get())), wide);
  }
  {
    Entry e = make_entry();
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), utf8.c_str()), 1);
    EXPECT_EQ(std::wstring(archive_entry_pathname_w(e.get())), wide);
    EXPECT_EQ(std::string(archive_entry_pathname(e.get())), utf8);
  }
  {
    // One bad byte at the very end: no shortened wide form.
    Entry e = make_entry();
    // The byte FF never occurs in UTF-8. Placed last, it is reached only after 440,000 good bytes,
    // so whatever was converted up to then must be thrown away and not returned.
    std::string bad = utf8 + "\xFF";
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), bad.c_str()), 0);
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    EXPECT_EQ(std::string(archive_entry_pathname(e.get())), bad);
  }
}

TEST(EntryNames, SettersCopyTheCallersText) {
  Entry e = make_entry();
  char buffer[] = "first";
  archive_entry_set_pathname(e.get(), buffer);
  // The new text has the same five letters as the old one, so it fits the array. If the entry had
  // kept the caller's pointer, the getter would now read "other".
  std::strcpy(buffer, "other");
  EXPECT_STREQ(archive_entry_pathname(e.get()), "first");
  archive_entry_copy_sourcepath(e.get(), "/src/path");
  EXPECT_STREQ(archive_entry_sourcepath(e.get()), "/src/path");
}

// ---- Link targets --------------------------------------------------------------

TEST(EntryLinks, HardAndSymbolicTargetsAreIndependent) {
  Entry e = make_entry();
  archive_entry_set_hardlink(e.get(), "hard");
  archive_entry_set_symlink(e.get(), "soft");
  EXPECT_STREQ(archive_entry_hardlink(e.get()), "hard");
  EXPECT_STREQ(archive_entry_symlink(e.get()), "soft");
  // Passing null unsets the hard-link target alone; the symbolic one has a presence of its own and
  // stays.
  archive_entry_set_hardlink(e.get(), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_STREQ(archive_entry_symlink(e.get()), "soft");
}

TEST(EntryLinks, LinkOfUnknownKindGoesToThePresentTarget) {
  Entry e = make_entry();
  // No symbolic-link target: stored as a hard-link target, but its bit stays
  // clear, so the getter still reports none.
  archive_entry_copy_link(e.get(), "t1");
  // The getter goes by the presence bit and not by the stored text, which is why "t1" stays hidden
  // here and is still hidden at the end of this block.
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  // From here a symbolic target is present, so each of the link setters below, in its narrow, wide
  // and UTF-8 variants, must replace that one.
  archive_entry_copy_symlink(e.get(), "s");
  archive_entry_copy_link(e.get(), "t2");
  EXPECT_STREQ(archive_entry_symlink(e.get()), "t2");
  // The target is set wide and read narrow. It is plain ASCII, so the test needs no particular
  // locale.
  archive_entry_copy_link_w(e.get(), L"t3");
  EXPECT_STREQ(archive_entry_symlink(e.get()), "t3");
  EXPECT_EQ(archive_entry_update_link_utf8(e.get(), "t4"), 1);
  EXPECT_STREQ(archive_entry_symlink(e.get()), "t4");
  archive_entry_set_link(e.get(), "t5");
  EXPECT_STREQ(archive_entry_symlink(e.get()), "t5");
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);

  // A second entry is needed because the first one has a symbolic target by now, which would take
  // the link. Here just the hard-link target is present, so it is replaced.
  Entry h = make_entry();
  archive_entry_set_hardlink(h.get(), "old");
  archive_entry_set_link(h.get(), "new");
  EXPECT_STREQ(archive_entry_hardlink(h.get()), "new");
}

TEST(EntryLinks, Utf8UpdateSetsPresenceEvenWhenConversionFails) {
  REQUIRE_LOCALE(loc, "C");
  Entry e = make_entry();
  // Not UTF-8, so no conversion: the bytes are still the link.
  EXPECT_EQ(archive_entry_update_hardlink_utf8(e.get(), "\xFF\xC3"), 0);
  // The result 0 tells the caller that the conversion failed, not that the target was refused: the
  // getter finds it present and gives the bytes back unchanged.
  EXPECT_STREQ(archive_entry_hardlink(e.get()), "\xFF\xC3");
  EXPECT_EQ(archive_entry_update_hardlink_utf8(e.get(), nullptr), 1);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
}

TEST(EntryLinks, HardlinkFromPathnameKeepsEveryForm) {
  REQUIRE_LOCALE(loc, "C");
  Entry src = make_entry(), dst = make_entry();
  archive_entry_copy_pathname_w(src.get(), L"\u00e9t\u00e9");  // no C-locale form
  // The destination comes first and the source second, and both are entries, so swapped arguments
  // would still compile.
  __archive_entry_copy_hardlink_from_pathname(dst.get(), src.get());
  EXPECT_EQ(wide_or(archive_entry_hardlink_w(dst.get())), L"\u00e9t\u00e9");
  Entry unset = make_entry();
  // A source without a pathname unsets the target that the first copy left in dst, so an old link
  // cannot survive a copy from an unnamed entry.
  __archive_entry_copy_hardlink_from_pathname(dst.get(), unset.get());
  EXPECT_EQ(archive_entry_hardlink(dst.get()), nullptr);
}

// ---- Status values --------------------------------------------------------------

struct TimeField {
  const char *label;
  void (*set)(archive_entry *, time_t, long);
  void (*unset)(archive_entry *);
  time_t (*get)(archive_entry *);
  long (*get_nsec)(archive_entry *);
  int (*is_set)(archive_entry *);
};
const TimeField kTimes[] = {
    {"atime", archive_entry_set_atime, archive_entry_unset_atime, archive_entry_atime,
     archive_entry_atime_nsec, archive_entry_atime_is_set},
    {"ctime", archive_entry_set_ctime, archive_entry_unset_ctime, archive_entry_ctime,
     archive_entry_ctime_nsec, archive_entry_ctime_is_set},
    {"mtime", archive_entry_set_mtime, archive_entry_unset_mtime, archive_entry_mtime,
     archive_entry_mtime_nsec, archive_entry_mtime_is_set},
    {"birthtime", archive_entry_set_birthtime, archive_entry_unset_birthtime,
     archive_entry_birthtime, archive_entry_birthtime_nsec, archive_entry_birthtime_is_set},
};

// 2147483648 is one more than a signed 32-bit number holds, so time_t must be wider here. The
// value -1 must come back as a plain time and not be taken for an error, and 0 must count as set.
TEST(EntryStatus, TimesSetAndUnsetIndependently) {
  // Values past 2038 and before 1970 are kept whole.
  const time_t kWhen[] = {0, 1, -1, 2147483648LL, 4102444800LL, -2208988800LL};
  for (const TimeField &f : kTimes) {
    SCOPED_TRACE(f.label);
    for (time_t t : kWhen) {
      Entry e = make_entry();
      // 999999999 is the largest count of nanoseconds below a full second.
      f.set(e.get(), t, 999999999);
      EXPECT_EQ(f.get(e.get()), t);
      EXPECT_EQ(f.get_nsec(e.get()), 999999999);
      EXPECT_TRUE(f.is_set(e.get()));
      // The entry is new for each value and had one time set, so a set flag on another field means
      // that two fields share a bit. Rows are told apart by their address in the table.
      for (const TimeField &other : kTimes)
        if (&other != &f) {
          EXPECT_FALSE(other.is_set(e.get())) << other.label;
        }
      f.unset(e.get());
      EXPECT_FALSE(f.is_set(e.get()));
      // Unsetting also hides the old value: both getters go back to 0, so a caller that does not
      // ask is_set cannot pick up the previous time.
      EXPECT_EQ(f.get(e.get()), 0);
      EXPECT_EQ(f.get_nsec(e.get()), 0);
    }
  }
}

TEST(EntryStatus, SizeModeAndOwnership) {
  Entry e = make_entry();
  // The largest signed 64-bit value shows that the size is not narrowed on its way in or out.
  archive_entry_set_size(e.get(), INT64_C(0x7fffffffffffffff));
  EXPECT_EQ(archive_entry_size(e.get()), INT64_C(0x7fffffffffffffff));
  EXPECT_TRUE(archive_entry_size_is_set(e.get()));
  archive_entry_unset_size(e.get());
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_FALSE(archive_entry_size_is_set(e.get()));

  archive_entry_set_mode(e.get(), AE_IFREG | 04755);
  archive_entry_set_filetype(e.get(), AE_IFDIR | 0777);  // only the type bits count
  // Setting the type swaps the regular-file bits for the directory bits and leaves 04755,
  // set-user-ID bit included. The 0777 passed along with the type is dropped.
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFDIR | 04755));
  EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(AE_IFDIR));
  archive_entry_set_perm(e.get(), AE_IFLNK | 0600);  // only the permission bits count
  // The special bits belong to the permission part, so 0600 replaces all of 04755 and the
  // set-user-ID bit goes too, while the type stays a directory.
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFDIR | 0600));

  // 4000000000 lies above the signed 32-bit range, so a trip through a signed int would change it.
  archive_entry_set_uid(e.get(), 4000000000u);
  archive_entry_set_gid(e.get(), 65534);
  archive_entry_set_nlink(e.get(), 3);
  EXPECT_EQ(archive_entry_uid(e.get()), 4000000000u);
  EXPECT_EQ(archive_entry_gid(e.get()), 65534u);
  EXPECT_EQ(archive_entry_nlink(e.get()), 3u);

  archive_entry_set_ino(e.get(), static_cast<unsigned long>(-1));  // zero-extended
  // The casts spell out the zero extension. With a 64-bit unsigned long the result is -1; with a
  // 32-bit one it is 4294967295, where sign extension would have given -1.
  EXPECT_EQ(archive_entry_ino64(e.get()),
            static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned long>(-1))));
  // Both setters and both getters work on the same number: it is written here through the 64-bit
  // name and read back through the other.
  archive_entry_set_ino64(e.get(), INT64_C(0x123456789abcdef0));
  EXPECT_EQ(archive_entry_ino(e.get()), INT64_C(0x123456789abcdef0));
}

// The device rule for both families: a number arrives combined or split and
// is returned unchanged in that form; the other form is derived on demand.
struct DeviceFamily {
  const char *label;
  void (*set)(archive_entry *, dev_t);
  void (*set_major)(archive_entry *, dev_t);
  void (*set_minor)(archive_entry *, dev_t);
  dev_t (*get)(archive_entry *);
  dev_t (*get_major)(archive_entry *);
  dev_t (*get_minor)(archive_entry *);
};
const DeviceFamily kDeviceFamilies[] = {
    {"dev", archive_entry_set_dev, archive_entry_set_devmajor, archive_entry_set_devminor,
     archive_entry_dev, archive_entry_devmajor, archive_entry_devminor},
    {"rdev", archive_entry_set_rdev, archive_entry_set_rdevmajor, archive_entry_set_rdevminor,
     archive_entry_rdev, archive_entry_rdevmajor, archive_entry_rdevminor},
};

TEST(EntryStatus, DeviceSplitRule) {
  for (const DeviceFamily &f : kDeviceFamilies) {
    SCOPED_TRACE(f.label);
    Entry e = make_entry();
    f.set_major(e.get(), 8);
    f.set_minor(e.get(), 1);
    // Here the number arrived as two parts, so the combined value has to be built from them.
    EXPECT_EQ(f.get(e.get()), makedev(8, 1));
    EXPECT_EQ(f.get_major(e.get()), 8u);
    EXPECT_EQ(f.get_minor(e.get()), 1u);

    // Storing a combined number replaces the split form set above, so both parts must now come
    // from it and no longer be 8 and 1. The major 259 needs more than 8 bits and the minor 70000
    // more than 16.
    f.set(e.get(), makedev(259, 70000));  // large numbers on both sides
    EXPECT_EQ(f.get_major(e.get()), 259u);
    EXPECT_EQ(f.get_minor(e.get()), 70000u);
    EXPECT_EQ(f.get(e.get()), makedev(259, 70000));

    // A combined number that is not a valid makedev result is kept as is.
    f.set(e.get(), static_cast<dev_t>(0xdeadbeefcafeULL));
    EXPECT_EQ(f.get(e.get()), static_cast<dev_t>(0xdeadbeefcafeULL));
  }
  Entry e = make_entry();  // the two families do not share storage
  // One family is left with a split number and the other with a combined one, so shared storage or
  // a shared split flag would disturb one of the two reads.
  archive_entry_set_devmajor(e.get(), 3);
  archive_entry_set_rdev(e.get(), makedev(5, 6));
  EXPECT_EQ(archive_entry_devmajor(e.get()), 3u);
  EXPECT_EQ(archive_entry_rdevmajor(e.get()), 5u);
}

// ---- File status records ----------------------------------------------------------

TEST(EntryStat, CopyStatThenStatRoundTrips) {
  // The braces set every field to zero, so fields not assigned below hold no random values.
  struct stat in {};
  in.st_atim = {1700000000, 11};
  in.st_ctim = {-5, 22};
  in.st_mtim = {4102444800LL, 999999999};
  in.st_dev = makedev(8, 17);
  // The top bit is set, so the number is negative once it is held as a signed 64-bit value. The
  // check further down casts it back to unsigned before comparing.
  in.st_ino = 0xfedcba9876543210ULL;
  in.st_mode = S_IFREG | 02751;
  in.st_nlink = 4;
  in.st_uid = 1001;
  in.st_gid = 2002;
  in.st_rdev = makedev(4, 64);
  // The shift needs a 64-bit operand, as shifting a plain int by 40 is undefined. The result is 2
  // to the power 40, well beyond 32 bits.
  in.st_size = INT64_C(1) << 40;

  Entry e = make_entry();
  archive_entry_copy_stat(e.get(), &in);
  EXPECT_TRUE(archive_entry_atime_is_set(e.get()));
  EXPECT_TRUE(archive_entry_ctime_is_set(e.get()));
  EXPECT_TRUE(archive_entry_mtime_is_set(e.get()));
  // struct stat on Linux has no birth time, so copying a record must leave that time unset instead
  // of setting it to zero.
  EXPECT_FALSE(archive_entry_birthtime_is_set(e.get()));
  EXPECT_TRUE(archive_entry_size_is_set(e.get()));
  EXPECT_EQ(static_cast<uint64_t>(archive_entry_ino64(e.get())), 0xfedcba9876543210ULL);

  // The record stays with the entry: the caller gets a const pointer and does not free it.
  const struct stat *out = archive_entry_stat(e.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->st_atim.tv_sec, in.st_atim.tv_sec);
  EXPECT_EQ(out->st_atim.tv_nsec, in.st_atim.tv_nsec);
  EXPECT_EQ(out->st_ctim.tv_sec, in.st_ctim.tv_sec);
  EXPECT_EQ(out->st_ctim.tv_nsec, in.st_ctim.tv_nsec);
  EXPECT_EQ(out->st_mtim.tv_sec, in.st_mtim.tv_sec);
  EXPECT_EQ(out->st_mtim.tv_nsec, in.st_mtim.tv_nsec);
  EXPECT_EQ(out->st_dev, in.st_dev);
  EXPECT_EQ(out->st_ino, in.st_ino);
  EXPECT_EQ(out->st_mode, in.st_mode);
  EXPECT_EQ(out->st_nlink, in.st_nlink);
  EXPECT_EQ(out->st_uid, in.st_uid);
  EXPECT_EQ(out->st_gid, in.st_gid);
  EXPECT_EQ(out->st_rdev, in.st_rdev);
  EXPECT_EQ(out->st_size, in.st_size);
}

TEST(EntryStat, RealFileRoundTrips) {
  struct stat in {};
  // The macro must expand to a string literal, because it is joined with the file name at compile
  // time. The test stops if the file cannot be read, since the comparisons below would then mean
  // nothing.
  ASSERT_EQ(::stat(CORVEX_SOURCE_DIR "/CMakeLists.txt", &in), 0);
  Entry e = make_entry();
  archive_entry_copy_stat(e.get(), &in);
  const struct stat *out = archive_entry_stat(e.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->st_mode, in.st_mode);
  EXPECT_EQ(out->st_ino, in.st_ino);
  EXPECT_EQ(out->st_dev, in.st_dev);
  EXPECT_EQ(out->st_size, in.st_size);
  EXPECT_EQ(out->st_mtim.tv_nsec, in.st_mtim.tv_nsec);
}

TEST(EntryStat, RecordIsCachedUntilAStatusSetterRuns) {
  Entry e = make_entry();
  archive_entry_set_size(e.get(), 10);
  const struct stat *first = archive_entry_stat(e.get());
  ASSERT_NE(first, nullptr);
  // A caller scribbling on the returned record is not undone while nothing
  // changed: the record is handed out again untouched.
  const_cast<struct stat *>(first)->st_size = 77;
  // The same address shows that the record was not moved, and the 77 in the next check shows that
  // it was not filled again either.
  EXPECT_EQ(archive_entry_stat(e.get()), first);
  EXPECT_EQ(archive_entry_stat(e.get())->st_size, 77);

  // Each kind of status setter invalidates it.
  using Setter = void (*)(archive_entry *);
  // Lambdas without captures convert to plain function pointers, so setters with different
  // parameters fit into one array. The size setter stores 10 again, which keeps the expected size
  // the same for every row.
  const Setter kSetters[] = {
      [](archive_entry *x) { archive_entry_set_size(x, 10); },
      [](archive_entry *x) { archive_entry_set_mtime(x, 1, 0); },
      [](archive_entry *x) { archive_entry_set_mode(x, 0); },
      [](archive_entry *x) { archive_entry_set_uid(x, 0); },
      [](archive_entry *x) { archive_entry_set_devminor(x, 0); },
      [](archive_entry *x) { archive_entry_set_rdev(x, 0); },
      [](archive_entry *x) { archive_entry_set_ino64(x, 0); },
      [](archive_entry *x) { archive_entry_set_nlink(x, 1); },
      [](archive_entry *x) { archive_entry_unset_atime(x); },
  };
  for (Setter s : kSetters) {
    // The 77 serves as a mark: it stays in the record if the setter fails to invalidate it, while
    // a rebuilt record shows the stored size, 10. The call to archive_entry_stat also makes sure
    // that a current record exists before each setter runs.
    const_cast<struct stat *>(archive_entry_stat(e.get()))->st_size = 77;
    s(e.get());
    EXPECT_EQ(archive_entry_stat(e.get())->st_size, 10);
  }
}

// ---- Clone ------------------------------------------------------------------------

TEST(EntryClone, CopiesEverythingButCachesAndIsIndependent) {
  REQUIRE_LOCALE(loc, "C.UTF-8");
  Entry e = make_entry();
  // The name is given in wide form alone, so the clone is later asked for a narrow form that the
  // original was never given.
  archive_entry_copy_pathname_w(e.get(), L"p\u00e9");
  archive_entry_copy_uname(e.get(), "user");
  archive_entry_copy_gname(e.get(), "group");
  archive_entry_set_hardlink(e.get(), "hl");
  archive_entry_set_symlink(e.get(), "sl");
  archive_entry_copy_sourcepath(e.get(), "src");
  archive_entry_set_mode(e.get(), AE_IFREG | 0640);
  archive_entry_set_size(e.get(), 1234);
  archive_entry_set_mtime(e.get(), 5, 6);
  archive_entry_set_birthtime(e.get(), 7, 8);
  // The device is stored in two parts and the rdev below as one combined number, so the clone has
  // to carry over both ways of holding a device number.
  archive_entry_set_devmajor(e.get(), 9);
  archive_entry_set_devminor(e.get(), 10);
  archive_entry_set_rdev(e.get(), makedev(1, 2));
  archive_entry_set_ino64(e.get(), 42);
  archive_entry_set_nlink(e.get(), 2);
  archive_entry_set_fflags(e.get(), 0x10, 0x20);
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6,
                              ARCHIVE_ENTRY_ACL_USER, 1001, "operator");
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5,
                              ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
  archive_entry_xattr_add_entry(e.get(), "a", "1", 1);
  archive_entry_xattr_add_entry(e.get(), "b", "22", 2);
  // The status record and the ACL text are requested before cloning, so that the original holds
  // results already built when it is copied. A clone that took over those pointers would share
  // memory with it.
  const struct stat *st = archive_entry_stat(e.get());
  const wchar_t *text = archive_entry_acl_text_w(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
  ASSERT_NE(text, nullptr);

  Entry c(archive_entry_clone(e.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(wide_or(archive_entry_pathname_w(c.get())), L"p\u00e9");
  EXPECT_STREQ(archive_entry_pathname(c.get()), "p\xC3\xA9");
  EXPECT_STREQ(archive_entry_uname(c.get()), "user");
  EXPECT_STREQ(archive_entry_gname(c.get()), "group");
  EXPECT_STREQ(archive_entry_hardlink(c.get()), "hl");
  EXPECT_STREQ(archive_entry_symlink(c.get()), "sl");
  EXPECT_STREQ(archive_entry_sourcepath(c.get()), "src");
  EXPECT_EQ(archive_entry_mode(c.get()), static_cast<mode_t>(AE_IFREG | 0640));
  EXPECT_EQ(archive_entry_size(c.get()), 1234);
  EXPECT_TRUE(archive_entry_size_is_set(c.get()));
  EXPECT_EQ(archive_entry_mtime_nsec(c.get()), 6);
  EXPECT_TRUE(archive_entry_birthtime_is_set(c.get()));
  EXPECT_FALSE(archive_entry_atime_is_set(c.get()));
  EXPECT_EQ(archive_entry_devmajor(c.get()), 9u);
  // Built from the two parts 9 and 10, which shows that the minor number was copied along with the
  // major one.
  EXPECT_EQ(archive_entry_dev(c.get()), makedev(9, 10));
  EXPECT_EQ(archive_entry_rdev(c.get()), makedev(1, 2));
  EXPECT_EQ(archive_entry_ino64(c.get()), 42);
  EXPECT_EQ(archive_entry_nlink(c.get()), 2u);
  unsigned long set = 0, clear = 0;
  archive_entry_fflags(c.get(), &set, &clear);
  EXPECT_EQ(set, 0x10u);
  EXPECT_EQ(clear, 0x20u);
  // One named user was added, yet the count is 4: the owner, group and other rights from the mode
  // are counted as three more entries. The default list below has no such additions and counts 1.
  EXPECT_EQ(archive_entry_acl_count(c.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 4);
  EXPECT_EQ(archive_entry_acl_count(c.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), 1);
  // The first three parts come from mode 0640: 6 is rw-, 4 is r-- and 0 is ---. The named user
  // follows with rw- from the value 6, and the extra-ID style appends 1001.
  EXPECT_EQ(wide_or(archive_entry_acl_text_w(c.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS |
                                                         ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID)),
            L"user::rw-,group::r--,other::---,user:operator:rw-:1001");
  EXPECT_EQ(archive_entry_xattr_count(c.get()), 2);

  // The clone has a status record of its own.
  const struct stat *cst = archive_entry_stat(c.get());
  ASSERT_NE(cst, nullptr);
  // Both entries are alive, so equal addresses would mean one shared record.
  EXPECT_NE(cst, st);
  EXPECT_EQ(cst->st_size, 1234);

  // Changing the original leaves the clone alone.
  archive_entry_copy_pathname(e.get(), "changed");
  // Both lists of the original are emptied, so a clone that pointed at the same lists would now
  // count fewer entries.
  archive_entry_acl_clear(e.get());
  archive_entry_xattr_clear(e.get());
  EXPECT_EQ(wide_or(archive_entry_pathname_w(c.get())), L"p\u00e9");
  EXPECT_EQ(archive_entry_acl_count(c.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 4);
  EXPECT_EQ(archive_entry_xattr_count(c.get()), 2);
}

TEST(EntryClone, KeepsNamesThatHaveNoLocaleForm) {
  REQUIRE_LOCALE(loc, "C");
  Entry e = make_entry();
  EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), "\xFF\xC3"), 0);
  // The original holds bytes whose conversion failed. The clone must take them over as they are
  // and still report no wide form.
  Entry c(archive_entry_clone(e.get()));
  EXPECT_EQ(archive_entry_pathname_w(c.get()), nullptr);
  EXPECT_STREQ(archive_entry_pathname(c.get()), "\xFF\xC3");
  // An empty but present name stays present (not null) in the clone.
  archive_entry_copy_uname(e.get(), "");
  Entry c2(archive_entry_clone(e.get()));
  EXPECT_STREQ(archive_entry_uname(c2.get()), "");
}

// ---- Mode text --------------------------------------------------------------------

struct StrmodeCase {
  unsigned mode;
  bool hardlink;
  const char *want;
};
// A special bit shares its place with the execute bit: lower case means both are set, upper case
// means the special bit alone. So 04755 gives rws for the owner and 04644 gives rwS. Set-user-ID
// and set-group-ID use s, the sticky bit uses t in the last group. With 07000 no execute bit is
// set, hence S, S and T.
const StrmodeCase kStrmodes[] = {
    {AE_IFREG | 0644, false, "-rw-r--r-- "},
    {AE_IFDIR | 0755, false, "drwxr-xr-x "},
    {AE_IFLNK | 0777, false, "lrwxrwxrwx "},
    {AE_IFIFO | 0600, false, "prw------- "},
    {AE_IFCHR | 0620, false, "crw--w---- "},
    {AE_IFBLK | 0660, false, "brw-rw---- "},
    {AE_IFSOCK | 0755, false, "srwxr-xr-x "},
    {AE_IFREG | 04755, false, "-rwsr-xr-x "},
    {AE_IFREG | 04644, false, "-rwSr--r-- "},
    {AE_IFREG | 02755, false, "-rwxr-sr-x "},
    {AE_IFREG | 02644, false, "-rw-r-Sr-- "},
    {AE_IFDIR | 01777, false, "drwxrwxrwt "},
    {AE_IFDIR | 01776, false, "drwxrwxrwT "},
    {AE_IFREG | 07000, false, "---S--S--T "},
    {AE_IFREG | 07777, false, "-rwsrwsrwt "},
    {0644, true, "hrw-r--r-- "},      // a tar hard link: type unknown
    {0644, false, "?rw-r--r-- "},
    {0170000 | 0644, false, "?rw-r--r-- "},  // a type value that names nothing
    {0, false, "?--------- "},
};

TEST(EntryStrmode, EveryTypeAndSpecialBit) {
  for (const StrmodeCase &c : kStrmodes) {
    SCOPED_TRACE(c.want);
    Entry e = make_entry();
    archive_entry_set_mode(e.get(), c.mode);
    // The hard-link target turns the type letter into h in the row with mode 0644, where the mode
    // names no type. The row after it has the same mode without a target and keeps the question
    // mark.
    if (c.hardlink) archive_entry_set_hardlink(e.get(), "target");
    EXPECT_STREQ(archive_entry_strmode(e.get()), c.want);
  }
}

TEST(EntryStrmode, PlusMarksAnExtendedAccessAcl) {
  Entry e = make_entry();
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  // A default ACL alone does not extend the access rights.
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 7,
                              ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
  EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r--r-- ");
  archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4,
                              ARCHIVE_ENTRY_ACL_USER, 1001, "operator");
  // The named user goes beyond what owner, group and other can express, so the plus takes the
  // place of the final blank. The nine permission letters stay as they were.
  EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r--r--+");
}

// ---- File flags ----------------------------------------------------------------------

#if defined(__linux__)
// The Linux inode flags under their chattr names: text to bits, bits back to
// the same text, and unknown names reported.
TEST(EntryFflags, LinuxFlagNames) {
  struct FlagCase {
    const char *text;
    unsigned long set, clear;
    const char *first_unknown;  // null: every token known
    const char *regenerated;    // text generated from the bits alone
  };
  // In these rows the text without "no" clears FS_NODUMP_FL and "nodump" sets it, the reverse of
  // immutable. Generated text joins names with commas, so "nocow sync" comes back as "nocow,sync".
  // The row with separators alone holds no name, so it gives no bits, no error and no generated
  // text.
  const FlagCase kCases[] = {
      {"immutable", FS_IMMUTABLE_FL, 0, nullptr, "immutable"},
      {"noimmutable", 0, FS_IMMUTABLE_FL, nullptr, "noimmutable"},
      {"nodump", FS_NODUMP_FL, 0, nullptr, "nodump"},  // the flag named with "no"
      {"dump", 0, FS_NODUMP_FL, nullptr, "dump"},
      {"append,noatime", FS_APPEND_FL | FS_NOATIME_FL, 0, nullptr, "append,noatime"},
      {"nocow sync", FS_NOCOW_FL | FS_SYNC_FL, 0, nullptr, "nocow,sync"},
      {"nodump,uchg", FS_NODUMP_FL, 0, "uchg", "nodump"},
      {" , ", 0, 0, nullptr, nullptr},
  };
  for (const FlagCase &c : kCases) {
    SCOPED_TRACE(c.text);
    Entry e = make_entry();
    // The result points at the first unknown name, or is null if there is none. In the row with
    // "uchg" that name ends the text, so it can be compared as a whole string.
    const char *bad = archive_entry_copy_fflags_text(e.get(), c.text);
    if (c.first_unknown == nullptr)
      EXPECT_EQ(bad, nullptr);
    else
      EXPECT_STREQ(bad, c.first_unknown);
    // The starting value 9 is no expected result, so the getter has to write both masks, even when
    // they are zero.
    unsigned long set = 9, clear = 9;
    archive_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(clear, c.clear);
    EXPECT_STREQ(archive_entry_fflags_text(e.get()), c.text);  // the stored text wins

    // This entry receives the bits and never a text, so its getter has to generate one. The first
    // entry would just return the text it was given.
    Entry bits = make_entry();
    archive_entry_set_fflags(bits.get(), c.set, c.clear);
    if (c.regenerated == nullptr)
      EXPECT_EQ(archive_entry_fflags_text(bits.get()), nullptr);
    else
      EXPECT_STREQ(archive_entry_fflags_text(bits.get()), c.regenerated);
  }
  // A flag the file system alone manages has no name.
  Entry e = make_entry();
  archive_entry_set_fflags(e.get(), FS_EXTENT_FL, 0);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
}
#endif

// The conversion rules, exercised with a table of the kind a platform with
// file flags would have.
const archive_fflag_name kTestFlags[] = {
    {"nodump", L"nodump", 0x1, 0},
    {"nouchg", L"nouchg", 0x2, 0},
    {"noarch", L"noarch", 0x4, 0x8},
};

struct FflagsParseCase {
  const char *text;
  unsigned long want_set, want_clear;
  // Counted in characters from the start of text: in "dump,bogus,alsobad" the first unknown name
  // starts after the five characters of "dump,".
  int want_unknown_offset;  // -1: none
};
// The masks in the flag table belong to the name without its "no", and the name with "no" swaps
// them. So "arch" sets 0x4 and clears 0x8, while "noarch" sets 0x8 and clears 0x4. In the row with
// odd spacing, nouchg clears 0x2 and arch clears 0x8, which together make 0xa.
const FflagsParseCase kFflagsParse[] = {
    {"dump", 0x1, 0, -1},
    {"nodump", 0, 0x1, -1},
    {"dump,uchg", 0x3, 0, -1},
    {"  nouchg\t,  arch ", 0x4, 0xa, -1},
    {"noarch", 0x8, 0x4, -1},
    {"du", 0x1, 0, -1},                 // the first characters of a name suffice
    {"dump,bogus,alsobad", 0x1, 0, 5},  // the first unknown token is reported
    {"", 0, 0, -1},
};

TEST(EntryFflags, TableDrivenTextToBits) {
  for (const FflagsParseCase &c : kFflagsParse) {
    SCOPED_TRACE(c.text);
    // Both masks start at 77 to show that the parser overwrites them and does not add to what was
    // there. The empty text must give zeros as well.
    unsigned long set = 77, clear = 77;
    const char *bad = __archive_fflags_from_text(kTestFlags, c.text, &set, &clear);
    EXPECT_EQ(set, c.want_set);
    EXPECT_EQ(clear, c.want_clear);
    // The pointer itself is compared, so the result has to point into the caller's text and not at
    // a copy of the name.
    if (c.want_unknown_offset < 0)
      EXPECT_EQ(bad, nullptr);
    else
      EXPECT_EQ(bad, c.text + c.want_unknown_offset);

    // Widening one char at a time is enough because the texts in the table are plain ASCII.
    std::wstring wide(c.text, c.text + std::strlen(c.text));
    unsigned long wset = 77, wclear = 77;
    const wchar_t *wbad =
        __archive_fflags_from_text_w(kTestFlags, wide.c_str(), &wset, &wclear);
    EXPECT_EQ(wset, c.want_set);
    EXPECT_EQ(wclear, c.want_clear);
    EXPECT_EQ(wbad == nullptr, bad == nullptr);
  }
}

TEST(EntryFflags, TableDrivenBitsToTextReadsBack) {
  // Each pair can be written with the names in the table. For example, set 0x7 with clear 0x8 is
  // dump, uchg and arch together, as arch brings both 0x4 and 0x8.
  const std::pair<unsigned long, unsigned long> kMasks[] = {
      {0x1, 0}, {0, 0x1}, {0x3, 0}, {0x4, 0x8}, {0x8, 0x4}, {0x7, 0x8}};
  for (auto [set, clear] : kMasks) {
    std::string text;
    ASSERT_TRUE(__archive_fflags_to_text(kTestFlags, set, clear, &text));
    unsigned long back_set = 0, back_clear = 0;
    // The check reads the text back instead of comparing it with a fixed string, so the order of
    // the names and the separator are free to change.
    EXPECT_EQ(__archive_fflags_from_text(kTestFlags, text.c_str(), &back_set, &back_clear),
              nullptr)
        << text;
    EXPECT_EQ(back_set, set) << text;
    EXPECT_EQ(back_clear, clear) << text;
  }
  std::string text = "stale";
  // No row of the table has the bit 0x100, so there is nothing to name. The function returns false
  // and must also empty the string, or a caller could take the old text for the result.
  EXPECT_FALSE(__archive_fflags_to_text(kTestFlags, 0x100, 0, &text));
  EXPECT_TRUE(text.empty());
}

}  // namespace
