// Entry ACLs (list, iteration, text form and its parser), extended
// attributes and file flags.
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <array>
#include <climits>
#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_layout.h"
#include "core/archive_entry_private.h"
#include "core/archive_private.h"

using namespace corvex_entry;

namespace {

constexpr int kAclStateUserObj = ARCHIVE_ENTRY_ACL_USER_OBJ;
constexpr int kAclStateGroupObj = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
constexpr int kAclStateOther = ARCHIVE_ENTRY_ACL_OTHER;

void release_acl_text(struct archive_entry *e) {
  e->acl_text_w.clear();
  e->acl_text_valid = false;
}

// The name part of an element's key (AclKey): wide text as is; a narrow
// name converted in the current locale, or, when it has no wide form, its
// bytes mapped above the Unicode range so that they cannot meet a real name.
std::wstring key_from_wide(const wchar_t *name, size_t length) {
  if (name == nullptr) return {};
  // `name` may point into a longer text (the parser's fields): look no
  // further than `length`.
  size_t n = 0;
  while (n < length && name[n] != L'\0') ++n;
  return std::wstring(name, n);
}

std::wstring key_from_narrow(const char *name) {
  if (name == nullptr) return {};
  std::wstring key(std::strlen(name), L'\0');
  std::mbstate_t state{};
  const char *source = name;
  size_t n = std::mbsrtowcs(key.data(), &source, key.size(), &state);
  if (n != static_cast<size_t>(-1)) {
    key.resize(n);
    return key;
  }
  key.clear();
  for (const char *p = name; *p != '\0'; ++p)
    key.push_back(static_cast<wchar_t>(0x110000 + static_cast<unsigned char>(*p)));
  return key;
}

bool is_named_tag(int tag) {
  return tag == ARCHIVE_ENTRY_ACL_USER || tag == ARCHIVE_ENTRY_ACL_GROUP;
}

// Finds the list element for the key, appending a fresh one when there is
// none. Null when memory is short (the entry is then dropped).
AclEntry *acl_slot(struct archive_entry *e, AclKey key) {
  auto found = e->acl_index.find(key);
  if (found != e->acl_index.end()) return &e->acl[found->second];
  e->acl.emplace_back();
  try {
    e->acl_index.emplace(key, e->acl.size() - 1);
  } catch (const std::exception &) {
    e->acl.pop_back();
    throw;
  }
  AclEntry &slot = e->acl.back();
  slot.type = key.type;
  slot.tag = key.tag;
  slot.id = key.id;
  return &slot;
}

// Shared part of the add functions. `name_key` gives the name part of the
// key; it is asked only for named entries without an id. Returns the
// element whose name the caller stores, or null when nothing goes into the
// list (owner entries of the access ACL, unknown types, no memory).
template <typename NameKey>
AclEntry *acl_add(struct archive_entry *e, int type, int permset, int tag, int id,
                  NameKey name_key) {
  if (type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS) {
    uint32_t bits = static_cast<uint32_t>(permset) & 7;
    switch (tag) {
      case ARCHIVE_ENTRY_ACL_USER_OBJ:
        archive_entry_set_mode(e, (e->mode & ~0700U) | (bits << 6));
        return nullptr;
      case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
        archive_entry_set_mode(e, (e->mode & ~0070U) | (bits << 3));
        return nullptr;
      case ARCHIVE_ENTRY_ACL_OTHER:
        archive_entry_set_mode(e, (e->mode & ~0007U) | bits);
        return nullptr;
      default:
        break;
    }
  } else if (type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) {
    return nullptr;
  }
  release_acl_text(e);
  try {
    AclKey key{type, tag, id, {}};
    if (id == -1 && is_named_tag(tag)) key.name = name_key();
    AclEntry *slot = acl_slot(e, std::move(key));
    slot->permset = permset;
    return slot;
  } catch (const std::exception &) {
    return nullptr;
  }
}

int count_list_entries(const struct archive_entry *e, int want_type) {
  int n = 0;
  for (const AclEntry &a : e->acl)
    if (a.type & want_type) ++n;
  return n;
}

}  // namespace

// ---- ACL list ----------------------------------------------------------------

extern "C" void archive_entry_acl_clear(struct archive_entry *e) {
  e->acl.clear();
  e->acl_index.clear();
  release_acl_text(e);
  e->acl_cursor = 0;
  e->acl_state = kAclStateIdle;
}

extern "C" void archive_entry_acl_add_entry(struct archive_entry *e, int type, int permset,
                                            int tag, int id, const char *name) {
  const bool has_name = name != nullptr && *name != '\0';
  AclEntry *slot = acl_add(e, type, permset, tag, id,
                           [&] { return has_name ? key_from_narrow(name) : std::wstring(); });
  if (slot == nullptr) return;
  if (has_name)
    aes_copy_mbs(&slot->name, name);
  else
    aes_clean(&slot->name);
}

extern "C" void archive_entry_acl_add_entry_w_len(struct archive_entry *e, int type,
                                                  int permset, int tag, int id,
                                                  const wchar_t *name, size_t length) {
  const bool has_name = name != nullptr && length > 0 && *name != L'\0';
  AclEntry *slot = acl_add(e, type, permset, tag, id, [&] {
    return has_name ? key_from_wide(name, length) : std::wstring();
  });
  if (slot == nullptr) return;
  if (has_name)
    aes_copy_wcs_len(&slot->name, name, length);
  else
    aes_clean(&slot->name);
}

extern "C" void archive_entry_acl_add_entry_w(struct archive_entry *e, int type, int permset,
                                              int tag, int id, const wchar_t *name) {
  archive_entry_acl_add_entry_w_len(e, type, permset, tag, id, name,
                                    name == nullptr ? 0 : std::wcslen(name));
}

extern "C" int archive_entry_acl_count(struct archive_entry *e, int want_type) {
  int n = count_list_entries(e, want_type);
  if (n > 0 && (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS)) n += 3;
  return n;
}

extern "C" int archive_entry_acl_reset(struct archive_entry *e, int want_type) {
  int count = archive_entry_acl_count(e, want_type);
  e->acl_cursor = 0;
  if (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS)
    e->acl_state = count > 3 ? kAclStateUserObj : kAclStateIdle;
  else
    e->acl_state = count > 0 ? kAclStateList : kAclStateIdle;
  return count;
}

extern "C" int archive_entry_acl_next(struct archive_entry *e, int want_type, int *type,
                                      int *permset, int *tag, int *id, const char **name) {
  *name = nullptr;
  *id = -1;
  *type = 0;
  *permset = 0;
  *tag = 0;
  if (e->acl_state == kAclStateIdle) return ARCHIVE_WARN;

  if (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) {
    switch (e->acl_state) {
      case kAclStateUserObj:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>((e->mode >> 6) & 7);
        *tag = ARCHIVE_ENTRY_ACL_USER_OBJ;
        e->acl_state = kAclStateGroupObj;
        return ARCHIVE_OK;
      case kAclStateGroupObj:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>((e->mode >> 3) & 7);
        *tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
        e->acl_state = kAclStateOther;
        return ARCHIVE_OK;
      case kAclStateOther:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>(e->mode & 7);
        *tag = ARCHIVE_ENTRY_ACL_OTHER;
        e->acl_state = kAclStateList;
        e->acl_cursor = 0;
        return ARCHIVE_OK;
      default:
        break;
    }
  }

  while (e->acl_cursor < e->acl.size() && !(e->acl[e->acl_cursor].type & want_type))
    ++e->acl_cursor;
  if (e->acl_cursor >= e->acl.size()) {
    e->acl_state = kAclStateIdle;
    return ARCHIVE_EOF;
  }
  AclEntry &a = e->acl[e->acl_cursor++];
  *type = a.type;
  *permset = a.permset;
  *tag = a.tag;
  *id = a.id;
  *name = aes_get_mbs(&a.name);
  return ARCHIVE_OK;
}

// ---- ACL text ------------------------------------------------------------------

namespace {

// Appends one entry in the text form; false (nothing appended) for a tag
// that has no word in the text. A named entry without a name shows its id
// in the name's place whatever the style, so the text never names another
// user or group; `trailing_id` adds the id after the permissions otherwise.
bool append_entry_w(std::wstring &text, std::wstring_view prefix, int tag,
                    const wchar_t *wname, int perm, int id, bool trailing_id) {
  const wchar_t *word;
  bool named = false;
  switch (tag) {
    case ARCHIVE_ENTRY_ACL_USER: word = L"user"; named = true; break;
    case ARCHIVE_ENTRY_ACL_USER_OBJ: word = L"user"; break;
    case ARCHIVE_ENTRY_ACL_GROUP: word = L"group"; named = true; break;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ: word = L"group"; break;
    case ARCHIVE_ENTRY_ACL_MASK: word = L"mask"; break;
    case ARCHIVE_ENTRY_ACL_OTHER: word = L"other"; break;
    default: return false;
  }
  if (!named) {
    wname = nullptr;
    trailing_id = false;
  }
  text.append(prefix);
  text.append(word);
  text.push_back(L':');
  if (named) {
    if (wname != nullptr) {
      text.append(wname);
    } else {
      // The id stands in for the missing name and is not repeated.
      text.append(std::to_wstring(id < 0 ? 0 : id));
      trailing_id = false;
    }
  }
  text.push_back(L':');
  text.push_back((perm & 0444) ? L'r' : L'-');
  text.push_back((perm & 0222) ? L'w' : L'-');
  text.push_back((perm & 0111) ? L'x' : L'-');
  if (trailing_id && id != -1) {
    text.push_back(L':');
    text.append(std::to_wstring(id));
  }
  return true;
}

void build_acl_text(struct archive_entry *e, int flags, std::wstring &text) {
  const bool extra_id = (flags & ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID) != 0;
  bool first = true;
  auto separator = [&] {
    if (!first) text.push_back(L',');
  };
  if (flags & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) {
    append_entry_w(text, L"", ARCHIVE_ENTRY_ACL_USER_OBJ, nullptr, e->mode & 0700, -1, false);
    text.push_back(L',');
    append_entry_w(text, L"", ARCHIVE_ENTRY_ACL_GROUP_OBJ, nullptr, e->mode & 0070, -1, false);
    text.push_back(L',');
    append_entry_w(text, L"", ARCHIVE_ENTRY_ACL_OTHER, nullptr, e->mode & 0007, -1, false);
    first = false;
    for (AclEntry &a : e->acl) {
      if (a.type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS) continue;
      std::wstring one;
      if (append_entry_w(one, L"", a.tag, aes_get_wcs(&a.name), a.permset, a.id,
                         extra_id)) {
        separator();
        text.append(one);
        first = false;
      }
    }
  }
  if (flags & ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) {
    // Together with access entries the default ones always carry their
    // prefix; without it the two lists could not be told apart again.
    const bool mark = (flags & ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT) ||
                      (flags & ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
    const std::wstring_view prefix = mark ? L"default:" : L"";
    for (AclEntry &a : e->acl) {
      if (a.type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) continue;
      std::wstring one;
      if (append_entry_w(one, prefix, a.tag, aes_get_wcs(&a.name), a.permset, a.id,
                         extra_id)) {
        separator();
        text.append(one);
        first = false;
      }
    }
  }
}

}  // namespace

extern "C" const wchar_t *archive_entry_acl_text_w(struct archive_entry *e, int flags) {
  release_acl_text(e);
  if (count_list_entries(e, flags) == 0) return nullptr;
  try {
    build_acl_text(e, flags, e->acl_text_w);
  } catch (const std::exception &) {
    __archive_errx(1, "No memory to generate the text version of the ACL");
  }
  e->acl_text_valid = true;
  return e->acl_text_w.c_str();
}

// ---- ACL text parser -------------------------------------------------------------

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

bool all_digits(std::wstring_view f) {
  if (f.empty()) return false;
  for (wchar_t c : f)
    if (c < L'0' || c > L'9') return false;
  return true;
}

int digits_value(std::wstring_view f) {
  long long v = 0;
  for (wchar_t c : f) {
    v = v * 10 + (c - L'0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

// A non-empty permission text of r, w, x (either case) and "-".
bool parse_permset(std::wstring_view f, int *permset) {
  if (f.empty()) return false;
  int bits = 0;
  for (wchar_t c : f) {
    switch (c) {
      case L'r': case L'R': bits |= ARCHIVE_ENTRY_ACL_READ; break;
      case L'w': case L'W': bits |= ARCHIVE_ENTRY_ACL_WRITE; break;
      case L'x': case L'X': bits |= ARCHIVE_ENTRY_ACL_EXECUTE; break;
      case L'-': break;
      default: return false;
    }
  }
  *permset = bits;
  return true;
}

bool is_prefix_of(std::wstring_view field, std::wstring_view word) {
  return !field.empty() && field.size() <= word.size() && word.substr(0, field.size()) == field;
}

// Up to this many fields of one entry are kept: "default", tag, qualifier,
// permissions, id. Further fields are read and ignored.
constexpr int kMaxFields = 5;

struct ParsedFields {
  std::wstring_view field[kMaxFields];
  int count = 0;  // every field read, kept or not
};

// Splits the entry starting at *p and moves *p past its terminating ",",
// newline, or to the end of the text.
ParsedFields split_entry(const wchar_t *&p) {
  ParsedFields out;
  wchar_t separator;
  do {
    while (is_blank(*p)) ++p;
    const wchar_t *start = p;
    while (*p != L'\0' && *p != L',' && *p != L':' && *p != L'\n') ++p;
    const wchar_t *end = p;
    while (end > start && is_blank(end[-1])) --end;
    if (out.count < kMaxFields)
      out.field[out.count] = std::wstring_view(start, static_cast<size_t>(end - start));
    ++out.count;
    separator = *p;
    if (*p != L'\0') ++p;
  } while (separator == L':');
  return out;
}

// Adds one split entry; false when it is malformed.
bool add_parsed_entry(struct archive_entry *e, ParsedFields f, int default_type) {
  int type = default_type;
  std::wstring_view *fld = f.field;
  int n = f.count;
  if (fld[0] == L"default" && n >= 2) {
    // "default:user::rwx", as written with the "default:" mark.
    type = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
    ++fld;
    --n;
  } else if (fld[0].size() > 7 && fld[0].substr(0, 7) == L"default") {
    // "defaultuser::rwx", an old spelling of the same.
    type = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
    fld[0].remove_prefix(7);
  }
  const std::wstring_view empty;
  auto field = [&](int i) -> std::wstring_view {
    return (i < n && i < kMaxFields - (fld - f.field)) ? fld[i] : empty;
  };

  // The numeric id: a trailing fourth field as written in the extra-id
  // style ("user:name:rw-:1001"), else a qualifier of digits
  // ("user:1001:rw-"), which then stands for the id and is no name.
  int id = -1;
  bool qualifier_is_id = false;
  if (n >= 4 && all_digits(field(3))) {
    id = digits_value(field(3));
  } else if (all_digits(field(1))) {
    id = digits_value(field(1));
    qualifier_is_id = true;
  }

  const std::wstring_view tag_word = field(0);
  int permset = 0;
  if (is_prefix_of(tag_word, L"user") || is_prefix_of(tag_word, L"group")) {
    if (!parse_permset(field(2), &permset)) return false;
    const bool user = is_prefix_of(tag_word, L"user");
    const std::wstring_view qualifier = field(1);
    if (id != -1 || !qualifier.empty()) {
      const wchar_t *name = qualifier_is_id || qualifier.empty() ? nullptr : qualifier.data();
      archive_entry_acl_add_entry_w_len(e, type, permset,
                                        user ? ARCHIVE_ENTRY_ACL_USER : ARCHIVE_ENTRY_ACL_GROUP,
                                        id, name, name ? qualifier.size() : 0);
    } else {
      archive_entry_acl_add_entry_w_len(
          e, type, permset, user ? ARCHIVE_ENTRY_ACL_USER_OBJ : ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1,
          nullptr, 0);
    }
    return true;
  }
  if (is_prefix_of(tag_word, L"other") || is_prefix_of(tag_word, L"mask")) {
    bool ok = (n == 2 && parse_permset(field(1), &permset)) ||
              (n == 3 && field(1).empty() && parse_permset(field(2), &permset));
    if (!ok) return false;
    archive_entry_acl_add_entry_w_len(
        e, type, permset,
        is_prefix_of(tag_word, L"other") ? ARCHIVE_ENTRY_ACL_OTHER : ARCHIVE_ENTRY_ACL_MASK, -1,
        nullptr, 0);
    return true;
  }
  return false;
}

}  // namespace

int __archive_entry_acl_parse_w(struct archive_entry *e, const wchar_t *text,
                                int default_type) {
  if (text == nullptr) return ARCHIVE_OK;
  const wchar_t *p = text;
  while (*p != L'\0') {
    ParsedFields f = split_entry(p);
    // Blanks or newlines after the last entry end the text.
    if (f.count == 1 && f.field[0].empty() && *p == L'\0') break;
    if (!add_parsed_entry(e, f, default_type)) return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

// ---- Extended attributes -----------------------------------------------------------

extern "C" void archive_entry_xattr_clear(struct archive_entry *e) {
  e->xattrs.clear();
  e->xattr_cursor = 0;
}

extern "C" void archive_entry_xattr_add_entry(struct archive_entry *e, const char *name,
                                              const void *value, size_t size) {
  try {
    Xattr x;
    const char *n = name != nullptr ? name : "";
    x.name.assign(n, n + std::strlen(n) + 1);
    if (value != nullptr && size > 0) {
      try {
        const auto *bytes = static_cast<const unsigned char *>(value);
        x.value.assign(bytes, bytes + size);
      } catch (const std::exception &) {
        x.value.clear();  // the attribute stays, with an empty value
      }
    }
    e->xattrs.push_back(std::move(x));
  } catch (const std::exception &) {
    // No memory for the attribute itself: it is dropped.
  }
}

extern "C" int archive_entry_xattr_count(struct archive_entry *e) {
  return static_cast<int>(e->xattrs.size());
}

extern "C" int archive_entry_xattr_reset(struct archive_entry *e) {
  e->xattr_cursor = e->xattrs.size();
  return archive_entry_xattr_count(e);
}

extern "C" int archive_entry_xattr_next(struct archive_entry *e, const char **name,
                                        const void **value, size_t *size) {
  static const unsigned char kNoBytes[1] = {0};
  if (e->xattr_cursor == 0 || e->xattr_cursor > e->xattrs.size()) {
    e->xattr_cursor = 0;
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    return ARCHIVE_WARN;
  }
  const Xattr &x = e->xattrs[--e->xattr_cursor];
  *name = x.name.data();
  *value = x.value.empty() ? static_cast<const void *>(kNoBytes) : x.value.data();
  *size = x.value.size();
  return ARCHIVE_OK;
}

// ---- Clone support -------------------------------------------------------------------

void __archive_entry_copy_acl_xattr(struct archive_entry *dest, struct archive_entry *src) {
  for (AclEntry &a : src->acl) {
    struct aes *name = &a.name;
    AclEntry *slot = acl_add(dest, a.type, a.permset, a.tag, a.id, [&] {
      if (const wchar_t *w = aes_get_wcs(name)) return key_from_wide(w, std::wcslen(w));
      return key_from_narrow(aes_get_mbs(name));
    });
    if (slot != nullptr) aes_copy(&slot->name, &a.name);
  }
  // Walked from the head and re-added at the head: the copy holds the
  // attributes in the opposite order.
  for (size_t i = src->xattrs.size(); i-- > 0;) {
    const Xattr &x = src->xattrs[i];
    archive_entry_xattr_add_entry(dest, x.name.data(),
                                  x.value.empty() ? nullptr : x.value.data(), x.value.size());
  }
}

// ---- File flags -------------------------------------------------------------------------

namespace {

#if defined(__linux__)
// The Linux inode flags that chattr sets and a restore can set again, under
// the names chattr's manual gives them (lower case, one word). Each row is
// named in its "no" form: "immutable" sets the immutable bit and
// "noimmutable" clears it. The flags whose own name begins with "no" (no
// dump, no atime updates, no copy on write, no tail merging) have their bit
// in the clear column, so "nodump" sets the bit and "dump" clears it. Flags
// the file system alone manages (extents, inline data, encryption, verity,
// indexed directories) are not here: the disk reader does not report them.
constexpr archive_fflag_name kFlagNames[] = {
    {"noappend", L"noappend", FS_APPEND_FL, 0},
    {"noatime", L"noatime", 0, FS_NOATIME_FL},
    {"nocompress", L"nocompress", FS_COMPR_FL, 0},
    {"nocow", L"nocow", 0, FS_NOCOW_FL},
    {"nodirsync", L"nodirsync", FS_DIRSYNC_FL, 0},
    {"nodump", L"nodump", 0, FS_NODUMP_FL},
    {"noimmutable", L"noimmutable", FS_IMMUTABLE_FL, 0},
    {"nojournal", L"nojournal", FS_JOURNAL_DATA_FL, 0},
    {"noprojinherit", L"noprojinherit", FS_PROJINHERIT_FL, 0},
    {"nosecuredelete", L"nosecuredelete", FS_SECRM_FL, 0},
    {"nosync", L"nosync", FS_SYNC_FL, 0},
    {"notail", L"notail", 0, FS_NOTAIL_FL},
    {"notopdir", L"notopdir", FS_TOPDIR_FL, 0},
    {"noundelete", L"noundelete", FS_UNRM_FL, 0},
};
#else
// No flag names are known on this system: the table is empty, so every
// name in a text is reported as unknown and bits never print as text.
constexpr std::array<archive_fflag_name, 0> kFlagNames{};
#endif

template <typename Char>
bool is_flag_separator(Char c) {
  return c == Char(' ') || c == Char('\t') || c == Char(',');
}

template <typename Char>
std::basic_string_view<Char> row_name(const archive_fflag_name &row);
template <>
std::string_view row_name<char>(const archive_fflag_name &row) {
  return row.name;
}
template <>
std::wstring_view row_name<wchar_t>(const archive_fflag_name &row) {
  return row.wname;
}

// A token names a row when it is the first characters of the row's name.
template <typename Char>
bool token_matches(std::basic_string_view<Char> token, std::basic_string_view<Char> name) {
  return token.size() <= name.size() && name.substr(0, token.size()) == token;
}

template <typename Char>
const Char *flags_from_text(std::span<const archive_fflag_name> table, const Char *text,
                            unsigned long *set_out, unsigned long *clear_out) {
  unsigned long set = 0, clear = 0;
  const Char *failed = nullptr;
  const Char *p = text;
  while (*p != Char(0)) {
    while (is_flag_separator(*p)) ++p;
    if (*p == Char(0)) break;
    const Char *start = p;
    while (*p != Char(0) && !is_flag_separator(*p)) ++p;
    std::basic_string_view<Char> token(start, static_cast<size_t>(p - start));
    bool known = false;
    for (const archive_fflag_name &row : table) {
      std::basic_string_view<Char> name = row_name<Char>(row);
      if (token_matches(token, name)) {
        // The "no" form reverses the row's sense.
        set |= row.clear;
        clear |= row.set;
        known = true;
        break;
      }
      if (name.size() >= 2 && token_matches(token, name.substr(2))) {
        set |= row.set;
        clear |= row.clear;
        known = true;
        break;
      }
    }
    if (!known && failed == nullptr) failed = start;
  }
  *set_out = set;
  *clear_out = clear;
  return failed;
}

}  // namespace

const char *__archive_fflags_from_text(std::span<const archive_fflag_name> table,
                                       const char *text, unsigned long *set,
                                       unsigned long *clear) {
  return flags_from_text<char>(table, text, set, clear);
}

const wchar_t *__archive_fflags_from_text_w(std::span<const archive_fflag_name> table,
                                            const wchar_t *text, unsigned long *set,
                                            unsigned long *clear) {
  return flags_from_text<wchar_t>(table, text, set, clear);
}

bool __archive_fflags_to_text(std::span<const archive_fflag_name> table, unsigned long set,
                              unsigned long clear, std::string *out) {
  out->clear();
  for (const archive_fflag_name &row : table) {
    const unsigned long bits = row.set | row.clear;
    if (!((set | clear) & bits)) continue;
    if (!out->empty()) out->push_back(',');
    if ((set & row.set) || (clear & row.clear))
      out->append(row.name + 2);
    else
      out->append(row.name);
    set &= ~bits;
    clear &= ~bits;
  }
  return !out->empty();
}

extern "C" const char *archive_entry_fflags_text(struct archive_entry *e) {
  const char *text = aes_get_mbs(&e->fflags_text);
  if (text != nullptr) return text;
  if (e->fflags_set == 0 && e->fflags_clear == 0) return nullptr;
  std::string generated;
  try {
    if (!__archive_fflags_to_text(kFlagNames, e->fflags_set, e->fflags_clear, &generated))
      return nullptr;
  } catch (const std::exception &) {
    __archive_errx(1, "Out of memory");
  }
  aes_copy_mbs(&e->fflags_text, generated.c_str());
  return aes_get_mbs(&e->fflags_text);
}

extern "C" const char *archive_entry_copy_fflags_text(struct archive_entry *e,
                                                      const char *text) {
  aes_copy_mbs(&e->fflags_text, text);
  if (text == nullptr) {
    e->fflags_set = e->fflags_clear = 0;
    return nullptr;
  }
  return __archive_fflags_from_text(kFlagNames, text, &e->fflags_set, &e->fflags_clear);
}

extern "C" const wchar_t *archive_entry_copy_fflags_text_w(struct archive_entry *e,
                                                           const wchar_t *text) {
  aes_copy_wcs(&e->fflags_text, text);
  if (text == nullptr) {
    e->fflags_set = e->fflags_clear = 0;
    return nullptr;
  }
  return __archive_fflags_from_text_w(kFlagNames, text, &e->fflags_set, &e->fflags_clear);
}
