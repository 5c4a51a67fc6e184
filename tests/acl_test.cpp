// Entry ACLs (list, iteration, text form, parser) and extended attributes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"

using namespace std::literals;

namespace {

constexpr int kAccess = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
constexpr int kDefault = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
constexpr int kExtraId = ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID;
constexpr int kMark = ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT;
constexpr int kUser = ARCHIVE_ENTRY_ACL_USER;
constexpr int kUserObj = ARCHIVE_ENTRY_ACL_USER_OBJ;
constexpr int kGroup = ARCHIVE_ENTRY_ACL_GROUP;
constexpr int kGroupObj = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
constexpr int kMask = ARCHIVE_ENTRY_ACL_MASK;
constexpr int kOther = ARCHIVE_ENTRY_ACL_OTHER;

struct EntryFree {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;
Entry make_entry(unsigned mode = AE_IFREG | 0644) {
  Entry e(archive_entry_new());
  archive_entry_set_mode(e.get(), mode);
  return e;
}

struct Acl {
  int type, permset, tag, id;
  std::string name;  // "" for none
  bool operator==(const Acl &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Acl &a) {
  return os << "{" << a.type << "," << a.permset << "," << a.tag << "," << a.id << ",\""
            << a.name << "\"}";
}

// Everything iteration yields for `want`, checked against the count that
// reset reports and the end-of-list protocol.
std::vector<Acl> list(archive_entry *e, int want) {
  std::vector<Acl> out;
  int count = archive_entry_acl_reset(e, want);
  int type, permset, tag, id;
  const char *name;
  int r;
  while ((r = archive_entry_acl_next(e, want, &type, &permset, &tag, &id, &name)) == ARCHIVE_OK)
    out.push_back({type, permset, tag, id, name ? name : ""});
  // An empty iteration was never prepared; a prepared one ends with EOF.
  EXPECT_EQ(r, count == 0 ? ARCHIVE_WARN : ARCHIVE_EOF);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(static_cast<int>(out.size()), count);
  return out;
}

std::wstring text_of(archive_entry *e, int flags) {
  const wchar_t *t = archive_entry_acl_text_w(e, flags);
  return t ? std::wstring(t) : L"<null>";
}

// ---- Adding and iterating ---------------------------------------------------------

TEST(AclList, OwnerEntriesLiveInTheModeBits) {
  Entry e = make_entry(AE_IFREG | 0644);
  archive_entry_acl_add_entry(e.get(), kAccess, 7, kUserObj, -1, nullptr);
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFREG | 0744));
  archive_entry_acl_add_entry(e.get(), kAccess, 0, kGroupObj, -1, nullptr);
  archive_entry_acl_add_entry(e.get(), kAccess, 015, kOther, -1, nullptr);  // low bits only
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFREG | 0705));
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess), 0);
  EXPECT_EQ(archive_entry_acl_text_w(e.get(), kAccess), nullptr);
  // Nothing to iterate: the mode-derived entries come only with real ones.
  int type, permset, tag, id;
  const char *name;
  EXPECT_EQ(archive_entry_acl_reset(e.get(), kAccess), 0);
  EXPECT_EQ(archive_entry_acl_next(e.get(), kAccess, &type, &permset, &tag, &id, &name),
            ARCHIVE_WARN);
}

TEST(AclList, NamedEntryBringsTheModeEntriesAlong) {
  Entry e = make_entry(AE_IFREG | 0744);
  archive_entry_acl_add_entry(e.get(), kAccess, 6, kUser, 1001, "operator");
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess), 4);
  EXPECT_EQ(list(e.get(), kAccess), (std::vector<Acl>{{kAccess, 7, kUserObj, -1, ""},
                                                      {kAccess, 4, kGroupObj, -1, ""},
                                                      {kAccess, 4, kOther, -1, ""},
                                                      {kAccess, 6, kUser, 1001, "operator"}}));
  // After the end the iteration must be prepared again.
  int type, permset, tag, id;
  const char *name;
  EXPECT_EQ(archive_entry_acl_next(e.get(), kAccess, &type, &permset, &tag, &id, &name),
            ARCHIVE_WARN);
}

TEST(AclList, AddingRules) {
  Entry e = make_entry(AE_IFREG | 0600);
  // Named entries without ids are told apart by their names; the same
  // name again (in either form) updates its element.
  archive_entry_acl_add_entry(e.get(), kAccess, 4, kUser, -1, "operator");
  archive_entry_acl_add_entry(e.get(), kAccess, 6, kUser, -1, "daemon");
  archive_entry_acl_add_entry_w(e.get(), kAccess, 5, kUser, -1, L"operator");
  // Same (type, tag, id) updates in place; another type is another element.
  archive_entry_acl_add_entry(e.get(), kAccess, 1, kGroup, 50, "staff");
  archive_entry_acl_add_entry(e.get(), kAccess, 5, kGroup, 50, "wheel");
  archive_entry_acl_add_entry_w(e.get(), kDefault, 5, kGroup, 50, L"staff");
  // Unknown types are ignored.
  archive_entry_acl_add_entry(e.get(), 0x400, 7, kUser, 1, "nobody");
  archive_entry_acl_add_entry(e.get(), 0, 7, kUser, 2, "nobody");
  // An empty name, or a wide name of length 0, is no name.
  archive_entry_acl_add_entry(e.get(), kDefault, 2, kUser, 7, "");
  archive_entry_acl_add_entry_w_len(e.get(), kDefault, 4, kUser, 8, L"ignored", 0);
  // The length form takes exactly that many characters.
  archive_entry_acl_add_entry_w_len(e.get(), kDefault, 1, kUser, 9, L"abcdef", 3);

  EXPECT_EQ(list(e.get(), kAccess), (std::vector<Acl>{{kAccess, 6, kUserObj, -1, ""},
                                                      {kAccess, 0, kGroupObj, -1, ""},
                                                      {kAccess, 0, kOther, -1, ""},
                                                      {kAccess, 5, kUser, -1, "operator"},
                                                      {kAccess, 6, kUser, -1, "daemon"},
                                                      {kAccess, 5, kGroup, 50, "wheel"}}));
  EXPECT_EQ(list(e.get(), kDefault), (std::vector<Acl>{{kDefault, 5, kGroup, 50, "staff"},
                                                       {kDefault, 2, kUser, 7, ""},
                                                       {kDefault, 4, kUser, 8, ""},
                                                       {kDefault, 1, kUser, 9, "abc"}}));
  // Both types at once: mode entries, then the list in insertion order.
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess | kDefault), 10);
  EXPECT_EQ(list(e.get(), kAccess | kDefault).size(), 10u);

  archive_entry_acl_clear(e.get());
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess | kDefault), 0);
  EXPECT_EQ(archive_entry_acl_text_w(e.get(), kAccess), nullptr);
}

TEST(AclList, LongListsStayConsistent) {
  // Many distinct named entries, then an update of each: one element per id.
  Entry e = make_entry();
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i)
    archive_entry_acl_add_entry(e.get(), kDefault, 4, kUser, i, "u");
  for (int i = 0; i < kCount; ++i)
    archive_entry_acl_add_entry(e.get(), kDefault, 6, kUser, i, "v");
  std::vector<Acl> got = list(e.get(), kDefault);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].id, i);
    EXPECT_EQ(got[i].permset, 6);
    EXPECT_EQ(got[i].name, "v");
  }
}

// ---- Text form ----------------------------------------------------------------------

TEST(AclText, Forms) {
  Entry e = make_entry(AE_IFREG | 0754);
  archive_entry_acl_add_entry(e.get(), kAccess, 6, kUser, 1001, "operator");
  archive_entry_acl_add_entry(e.get(), kAccess, 4, kGroup, 50, nullptr);  // id for the name
  archive_entry_acl_add_entry(e.get(), kAccess, 7, kMask, -1, nullptr);
  archive_entry_acl_add_entry(e.get(), kDefault, 7, kUserObj, -1, nullptr);
  archive_entry_acl_add_entry(e.get(), kDefault, 5, kGroup, 60, "staff");
  archive_entry_acl_add_entry(e.get(), kDefault, 0, kOther, -1, nullptr);

  struct TextCase {
    int flags;
    std::wstring_view want;
  };
  const TextCase kCases[] = {
      // The nameless group shows its id in every style, never "0".
      {kAccess, L"user::rwx,group::r-x,other::r--,user:operator:rw-,group:50:r--,mask::rwx"},
      {kAccess | kExtraId,
       L"user::rwx,group::r-x,other::r--,user:operator:rw-:1001,group:50:r--,mask::rwx"},
      {kDefault, L"user::rwx,group:staff:r-x,other::---"},
      {kDefault | kExtraId, L"user::rwx,group:staff:r-x:60,other::---"},
      {kDefault | kMark, L"default:user::rwx,default:group:staff:r-x,default:other::---"},
      {kDefault | kMark | kExtraId,
       L"default:user::rwx,default:group:staff:r-x:60,default:other::---"},
      // Both together: the default part follows after a comma, marked.
      {kAccess | kDefault,
       L"user::rwx,group::r-x,other::r--,user:operator:rw-,group:50:r--,mask::rwx,"
       L"default:user::rwx,default:group:staff:r-x,default:other::---"},
  };
  for (const TextCase &c : kCases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(text_of(e.get(), c.flags), c.want);
  }
}

TEST(AclText, PermissionBitsInPlaceAndNegativeIds) {
  Entry e = make_entry(AE_IFREG | 0640);
  // A permission set given as mode bits in place prints the same letters.
  archive_entry_acl_add_entry(e.get(), kAccess, 0060, kGroup, 9, "g");
  // A named user without name or id prints the id 0 in its place.
  archive_entry_acl_add_entry(e.get(), kAccess, 1, kUser, -1, nullptr);
  EXPECT_EQ(text_of(e.get(), kAccess | kExtraId),
            L"user::rw-,group::r--,other::---,group:g:rw-:9,user:0:--x");
}

TEST(AclText, CachedTextIsReplacedWhenTheListChanges) {
  Entry e = make_entry(AE_IFREG | 0600);
  archive_entry_acl_add_entry(e.get(), kAccess, 4, kUser, 1, "a");
  EXPECT_EQ(text_of(e.get(), kAccess), L"user::rw-,group::---,other::---,user:a:r--");
  archive_entry_acl_add_entry(e.get(), kAccess, 2, kUser, 2, "b");
  EXPECT_EQ(text_of(e.get(), kAccess),
            L"user::rw-,group::---,other::---,user:a:r--,user:b:-w-");
  EXPECT_EQ(text_of(e.get(), kDefault), L"<null>");
}

TEST(AclText, WideNamesPrintWhole) {
  const char *old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "C.UTF-8 not installed";
  Entry e = make_entry(AE_IFREG | 0600);
  archive_entry_acl_add_entry(e.get(), kAccess, 4, kUser, 5, "j\xC3\xB6rg");
  EXPECT_EQ(text_of(e.get(), kAccess), L"user::rw-,group::---,other::---,user:j\u00f6rg:r--");
  std::setlocale(LC_ALL, saved.c_str());
}

// ---- Parser -------------------------------------------------------------------------

struct ParseCase {
  std::wstring_view text;
  int default_type;
  int want_status;
  unsigned want_perm_bits;  // mode & 0777 afterwards, from 0644
  std::vector<Acl> want_list;  // access and default list entries, in order
};

const ParseCase kParseCases[] = {
    // Owner entries only change the mode.
    {L"user::rw-,group::r--,other::r--", kAccess, ARCHIVE_OK, 0644, {}},
    {L"user::rwx,group::r-x,other::---", kAccess, ARCHIVE_OK, 0750, {}},
    // Short tag words, named entries, ids.
    {L"u:daemon:rwx", kAccess, ARCHIVE_OK, 0644, {{kAccess, 7, kUser, -1, "daemon"}}},
    {L"g:staff:r-x:50", kAccess, ARCHIVE_OK, 0644, {{kAccess, 5, kGroup, 50, "staff"}}},
    {L"user:1001:rw-", kAccess, ARCHIVE_OK, 0644, {{kAccess, 6, kUser, 1001, ""}}},
    // Users known by name only stay apart (texts written without ids).
    {L"user:alice:rw-,user:bob:r--,user:alice:rwx", kAccess, ARCHIVE_OK, 0644,
     {{kAccess, 7, kUser, -1, "alice"}, {kAccess, 4, kUser, -1, "bob"}}},
    // A trailing id wins over a qualifier made of digits (a numeric name).
    {L"user:1234:rw-:500", kAccess, ARCHIVE_OK, 0644, {{kAccess, 6, kUser, 500, "1234"}}},
    {L"user:99999999999:r--", kAccess, ARCHIVE_OK, 0644, {{kAccess, 4, kUser, 2147483647, ""}}},
    {L"user:2147483648:r--", kAccess, ARCHIVE_OK, 0644, {{kAccess, 4, kUser, 2147483647, ""}}},
    {L"user:op:r--:99999999999", kAccess, ARCHIVE_OK, 0644,
     {{kAccess, 4, kUser, 2147483647, "op"}}},
    // Both spellings of a mask and of others.
    {L"mask:rwx", kAccess, ARCHIVE_OK, 0644, {{kAccess, 7, kMask, -1, ""}}},
    {L"mask::rwx", kAccess, ARCHIVE_OK, 0644, {{kAccess, 7, kMask, -1, ""}}},
    {L"o:r-x", kAccess, ARCHIVE_OK, 0645, {}},
    {L"other::RWX", kAccess, ARCHIVE_OK, 0647, {}},
    // Default entries: by the caller's type, by "default:", and the old
    // "defaultuser" spelling.
    {L"user::rwx,other::r--", kDefault, ARCHIVE_OK, 0644,
     {{kDefault, 7, kUserObj, -1, ""}, {kDefault, 4, kOther, -1, ""}}},
    {L"defaultuser::rwx", kAccess, ARCHIVE_OK, 0644, {{kDefault, 7, kUserObj, -1, ""}}},
    {L"default:user::rwx,default:group:staff:r-x:60,default:mask::rwx,default:other::---",
     kAccess, ARCHIVE_OK, 0644,
     {{kDefault, 7, kUserObj, -1, ""},
      {kDefault, 5, kGroup, 60, "staff"},
      {kDefault, 7, kMask, -1, ""},
      {kDefault, 0, kOther, -1, ""}}},
    {L"default:mask:rwx", kAccess, ARCHIVE_OK, 0644, {{kDefault, 7, kMask, -1, ""}}},
    // Blanks, tabs and newlines around fields; newline between entries.
    {L"  user : op : r-x \n\tgroup::rw-\n", kAccess, ARCHIVE_OK, 0664,
     {{kAccess, 5, kUser, -1, "op"}}},
    {L"user::rw-,", kAccess, ARCHIVE_OK, 0644, {}},
    {L"", kAccess, ARCHIVE_OK, 0644, {}},
    {L"user:op:rw-:12:extra:more", kAccess, ARCHIVE_OK, 0644, {{kAccess, 6, kUser, 12, "op"}}},

    // Malformed: the entries before the bad one stay.
    {L"mask:rw:x", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"user:op:rw-,bogus::rwx,user:late:r--", kAccess, ARCHIVE_WARN, 0644,
     {{kAccess, 6, kUser, -1, "op"}}},
    {L"user::rwz", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"user:op", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"user:op:", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"other", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"other::", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"mask:x:rwx", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"other::r--:5", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"users::rwx", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"::rwx", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"user::rw-,,group::r--", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"default", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"default:", kAccess, ARCHIVE_WARN, 0644, {}},
    {L"default:bogus::rwx", kAccess, ARCHIVE_WARN, 0644, {}},
};

TEST(AclParse, TextsAndErrors) {
  for (const ParseCase &c : kParseCases) {
    std::wstring text(c.text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    Entry e = make_entry(AE_IFREG | 0644);
    EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), text.c_str(), c.default_type), c.want_status);
    EXPECT_EQ(archive_entry_mode(e.get()) & 0777, c.want_perm_bits);
    std::vector<Acl> got;
    for (const Acl &a : list(e.get(), kAccess | kDefault))
      if (!(a.type == kAccess && (a.tag == kUserObj || a.tag == kGroupObj || a.tag == kOther)))
        got.push_back(a);
    EXPECT_EQ(got, c.want_list);
  }
}

TEST(AclParse, LongTextOfNamedEntries) {
  // A long pax record: every user known by name only keeps its own element.
  constexpr int kCount = 30000;
  std::wstring text = L"user::rw-";
  for (int i = 0; i < kCount; ++i) text += L",user:u" + std::to_wstring(i) + L":r--";
  Entry e = make_entry();
  ASSERT_EQ(__archive_entry_acl_parse_w(e.get(), text.c_str(), kAccess), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess), kCount + 3);
  EXPECT_EQ(text_of(e.get(), kAccess), L"user::rw-,group::r--,other::r--" + text.substr(9));
}

TEST(AclParse, NullTextIsNothing) {
  Entry e = make_entry();
  EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), nullptr, kAccess), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_acl_count(e.get(), kAccess | kDefault), 0);
}

// Every text the writer produces, in every style, reads back to the same
// list, and writing that list again gives the same text.
TEST(AclParse, ReadsBackEveryStyleTheWriterProduces) {
  auto build = [] {
    Entry e = make_entry(AE_IFDIR | 0751);
    archive_entry_acl_add_entry(e.get(), kAccess, 6, kUser, 1001, "operator");
    archive_entry_acl_add_entry(e.get(), kAccess, 5, kUser, 1002, nullptr);
    archive_entry_acl_add_entry(e.get(), kAccess, 4, kGroup, 50, "staff");
    archive_entry_acl_add_entry(e.get(), kAccess, 1, kGroup, -1, "wheel");
    archive_entry_acl_add_entry(e.get(), kAccess, 7, kMask, -1, nullptr);
    archive_entry_acl_add_entry(e.get(), kDefault, 7, kUserObj, -1, nullptr);
    archive_entry_acl_add_entry(e.get(), kDefault, 6, kUser, 33, "www");
    archive_entry_acl_add_entry(e.get(), kDefault, 0, kGroup, 44, nullptr);
    archive_entry_acl_add_entry(e.get(), kDefault, 5, kGroupObj, -1, nullptr);
    archive_entry_acl_add_entry(e.get(), kDefault, 7, kMask, -1, nullptr);
    archive_entry_acl_add_entry(e.get(), kDefault, 1, kOther, -1, nullptr);
    return e;
  };
  const int kTypes[] = {kAccess, kDefault, kAccess | kDefault};
  const int kStyles[] = {0, kExtraId, kMark, kExtraId | kMark};
  for (int types : kTypes) {
    for (int style : kStyles) {
      SCOPED_TRACE(testing::Message() << "types " << types << " style " << style);
      Entry original = build();
      const std::wstring text = text_of(original.get(), types | style);
      ASSERT_NE(text, L"<null>");

      // A text holding only default entries without marks is read as the
      // pax reader does for "SCHILY.acl.default": with the default type.
      const bool unmarked_default_only = types == kDefault && !(style & kMark);
      Entry back = make_entry(AE_IFDIR | 0000);
      ASSERT_EQ(__archive_entry_acl_parse_w(back.get(), text.c_str(),
                                            unmarked_default_only ? kDefault : kAccess),
                ARCHIVE_OK)
          << std::string(text.begin(), text.end());
      EXPECT_EQ(text_of(back.get(), types | style), text);

      // Compare the lists: without the extra-id style the ids of entries
      // that have a name are not in the text.
      std::vector<Acl> want = list(original.get(), types);
      if (!(style & kExtraId))
        for (Acl &a : want)
          if (!a.name.empty()) a.id = -1;
      EXPECT_EQ(list(back.get(), types), want);
      if (types & kAccess) {
        EXPECT_EQ(archive_entry_mode(back.get()) & 0777, 0751u);
      }
    }
  }
}

// ---- Extended attributes -------------------------------------------------------------

struct XattrSeen {
  std::string name;
  std::string value;
  bool operator==(const XattrSeen &) const = default;
};
std::vector<XattrSeen> xattrs(archive_entry *e) {
  std::vector<XattrSeen> out;
  int count = archive_entry_xattr_reset(e);
  const char *name;
  const void *value;
  size_t size;
  while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
    EXPECT_NE(value, nullptr);
    out.push_back({name, std::string(static_cast<const char *>(value), size)});
  }
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(static_cast<int>(out.size()), count);
  return out;
}

TEST(Xattr, NewestFirstAndValuesCopied) {
  Entry e = make_entry();
  std::string value = "v\0a"s;
  archive_entry_xattr_add_entry(e.get(), "a", value.data(), value.size());
  value[0] = 'X';  // the entry holds its own copy
  archive_entry_xattr_add_entry(e.get(), "b", "", 0);
  archive_entry_xattr_add_entry(e.get(), "c", "ccc", 3);
  archive_entry_xattr_add_entry(e.get(), "a", "again", 5);  // names may repeat
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 4);
  EXPECT_EQ(xattrs(e.get()), (std::vector<XattrSeen>{
                                 {"a", "again"}, {"c", "ccc"}, {"b", ""}, {"a", "v\0a"s}}));
  // A clone re-adds them one by one from the head, so it holds them in the
  // opposite order.
  Entry c(archive_entry_clone(e.get()));
  EXPECT_EQ(xattrs(c.get()), (std::vector<XattrSeen>{
                                 {"a", "v\0a"s}, {"b", ""}, {"c", "ccc"}, {"a", "again"}}));
  archive_entry_xattr_clear(e.get());
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
  EXPECT_TRUE(xattrs(e.get()).empty());
}

TEST(Xattr, IterationProtocol) {
  Entry e = make_entry();
  const char *name = "x";
  const void *value = "x";
  size_t size = 9;
  // Not prepared: nothing, with a warning.
  archive_entry_xattr_add_entry(e.get(), "one", "1", 1);
  EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_WARN);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(archive_entry_xattr_reset(e.get()), 1);
  ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
  // A name handed out stays valid while more attributes are added.
  const char *kept = name;
  for (int i = 0; i < 100; ++i) archive_entry_xattr_add_entry(e.get(), "more", "m", 1);
  EXPECT_STREQ(kept, "one");
  EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_WARN);
  EXPECT_EQ(size, 0u);
}

}  // namespace
