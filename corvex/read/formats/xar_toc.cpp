// The xar TOC machine: turns the element events of the table of contents
// into file records, attribute records, hard-link lists and the location of
// the TOC checksum. Contract in xar_private.h.
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "read/formats/xar_private.h"

namespace corvex_xar {

// One value per place in the TOC where an element can be open, so the same element name can mean
// different things: "length" under data leads to data_length, under ea to ea_length. xml_start
// moves inward, xml_data picks the field to fill from the current value, and xml_end moves back
// out. Nested file elements all share the one value file; their depth is kept by the parent
// pointers of the records instead.
enum class xar_toc::Ctx {
  top, xar, toc, creation_time, checksum, checksum_offset, checksum_size,
  file, data, data_length, data_offset, data_size, data_encoding,
  data_archived_checksum, data_extracted_checksum, data_content,
  ea, ea_length, ea_offset, ea_size, ea_encoding, ea_archived_checksum,
  ea_extracted_checksum, ea_name, ea_fstype,
  ctime, mtime, atime, group, gid, user, uid, mode, device, device_major,
  device_minor, deviceno, inode, link, type, name,
  acl, acl_default, acl_access, acl_appleextended,
  flags, ext2,
  // Children of flags and ext2: the flag table index lives in flag_index_.
  flags_child, ext2_child,
  unknown,
};

namespace {

// Pairs an element name from the TOC with the word appended to fflags_text. The element name is
// needed a second time, when xml_end checks which end tag closes the open flag.
struct FlagName {
  const char *element;
  const char *word;
};

constexpr FlagName kFlags[] = {
    {"UserNoDump", "nodump"},       {"UserImmutable", "uimmutable"},
    {"UserAppend", "uappend"},      {"UserOpaque", "opaque"},
    {"UserNoUnlink", "nouunlink"},  {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"}, {"SystemSnapshot", "snapshot"},
};

constexpr FlagName kExt2[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"},
    {"Compress", "compress"},             {"Synchronous", "sync"},
    {"Immutable", "simmutable"},          {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},                 {"NoAtime", "noatime"},
    {"CompDirty", "compdirty"},           {"CompBlock", "comprblk"},
    {"NoCompBlock", "nocomprblk"},        {"CompError", "comperr"},
    {"BTree", "btree"},                   {"HashIndexed", "hashidx"},
    {"iMagic", "imagic"},                 {"Journaled", "journal"},
    {"NoTail", "notail"},                 {"DirSync", "dirsync"},
    {"TopDir", "topdir"},                 {"Reserved", "reserved"},
};

// Exact, case-sensitive linear search. The index is returned rather than the word because
// xml_start keeps it in flag_index_ until the element closes; -1 makes the caller treat the
// element as unknown.
template <size_t N>
int find_flag(const FlagName (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (name == table[i].element) return static_cast<int>(i);
  return -1;
}

// The first attribute of that name wins. The returned view borrows from attrs, so it must be used
// before the list goes away. A missing attribute gives an empty view, which atol10 reads as 0, so
// a file or ea without an id gets id 0.
std::string_view attr_value(const xar_attr_list &attrs, std::string_view name, bool *found) {
  *found = false;
  std::string_view value;
  for (const auto &[n, v] : attrs)
    if (n == name) {
      value = v;
      *found = true;
      break;
    }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares over the shorter of the two lengths, so a text matches a name
// that it equals or begins (and an empty text matches every name).
bool type_matches(std::string_view text, std::string_view name) {
  size_t n = std::min(text.size(), name.size());
  return text.substr(0, n) == name.substr(0, n);
}

// "sha1" / "md5" in letters of either case.
bool sum_name_is(std::string_view value, std::string_view lower_letters, char digit) {
  // The length test must come first: it rejects an empty value before back() is called and keeps
  // value[i] in range in the loop below.
  if (value.size() != lower_letters.size() + 1 || value.back() != digit) return false;
  for (size_t i = 0; i < lower_letters.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_letters[i]) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  // Every letter counts, from 10 up: only a character that is neither a
  // digit nor a letter makes the text unreadable.
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (is_digit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds since the Epoch of a UTC calendar time, by the POSIX rule.
time_t time_from_tm(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t yday = 0;
  // February's extra day is added only once the month lies past February; for a date in January or
  // February the leap day has not happened yet.
  for (int m = 0; m < month - 1; ++m) yday += kDays[m] + (m == 1 && is_leap(year) ? 1 : 0);
  yday += day - 1;  // a day past the month's end carries into the next month
  int64_t y = year - 1900;
  // For years after 1970 the three quotients count the leap days of the years already finished:
  // every fourth year, less the centuries, plus every fourth century. The current year's own leap
  // day is already in yday and must not be counted here.
  int64_t t = second + minute * 60 + hour * 3600 + yday * 86400 + (y - 70) * 31536000 +
              ((y - 69) / 4) * 86400 - ((y - 1) / 100) * 86400 + ((y + 299) / 400) * 86400;
  return static_cast<time_t>(t);
}

}  // namespace

// Reads the leading digits and stops at the first other character, so "12ab" gives 12, while an
// empty text or one that starts with a space or a sign gives 0. The caller cannot tell such a 0
// from a written one.
uint64_t atol10(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');  // wraps like any 64-bit counter
  }
  return value;
}

// Same stopping rule as atol10 in base 8: "0755" gives 493, and "0189" gives 1 because 8 is not an
// octal digit.
uint64_t atol8(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') break;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Returns the number of bytes written. Text beyond out_size bytes is ignored, and so is an odd
// last character: "abc" writes the one byte 0xab and returns 1. On -1 the bytes decoded before the
// bad pair are still in out, so the result must be checked before the buffer is used.
int atohex(unsigned char *out, size_t out_size, std::string_view text) {
  size_t written = 0;
  size_t i = 0;
  while (written < out_size && text.size() - i >= 2) {
    int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return -1;
    // The mask keeps a low letter past f from spilling into the upper half, and the cast drops
    // what a high letter past f shifts beyond eight bits: "1g" has low = 16 and gives 0x10.
    out[written++] = static_cast<unsigned char>((high << 4) | (low & 0x0f));
    i += 2;
  }
  return static_cast<int>(written);
}

// Accepts only the fixed layout of "2004-02-29T23:59:59Z" and gives 0 for anything it rejects. The
// length test comes first because num indexes the text at fixed positions without checking bounds.
time_t parse_time(std::string_view t) {
  if (t.size() != 20) return 0;
  auto num = [&](size_t at, size_t width, int *out) {
    int v = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (!is_digit(t[i])) return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The tests depend on left-to-right evaluation: each num call fills its variable just before the
  // range test that reads it. Day 31 passes for every month and is carried over by time_from_tm,
  // so 2001-02-30 becomes 2 March. Second 60 admits a leap second and lands on the first second of
  // the next minute.
  if (!num(0, 4, &year) || year < 1900 || t[4] != '-' || !num(5, 2, &month) || month < 1 ||
      month > 12 || t[7] != '-' || !num(8, 2, &day) || day < 1 || day > 31 || t[10] != 'T' ||
      !num(11, 2, &hour) || hour > 23 || t[13] != ':' || !num(14, 2, &minute) || minute > 59 ||
      t[16] != ':' || !num(17, 2, &second) || second > 60)
    return 0;
  return time_from_tm(year, month, day, hour, minute, second);
}

// Appends to out without clearing it, because xml_data has already put the parent's path there.
// Decoding ends at the first character outside the alphabet, which covers '=' padding but also a
// line break. No bits carry over between calls, so each call must get text that starts on a
// four-character boundary.
void strappend_base64(std::string &out, std::string_view text) {
  unsigned group = 0;
  int count = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) break;
    group = (group << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      // group was reset after the previous four characters, so it holds at most 24 bits here and
      // the top byte needs no mask.
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, one byte plus 4 spare bits; three hold 18 bits, two
  // bytes plus 2 spare. "TWE=" stops at '=' with group = 79236, and the shifts by 10 and 2 give 77
  // and 97, "Ma". A single leftover character has only 6 bits and is dropped.
  if (count == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>((group >> 2) & 0xff));
  }
}

// An absent or unrecognised style yields kEncodingStored. If several style attributes are given,
// the last recognised one decides.
int getencoding(const xar_attr_list &attrs) {
  static constexpr std::pair<std::string_view, int> kStyles[] = {
      {"application/octet-stream", kEncodingStored}, {"application/x-gzip", kEncodingZlib},
      {"application/x-bzip2", kEncodingBzip2},       {"application/x-lzma", kEncodingLzma},
      {"application/x-xz", kEncodingXz},
  };
  int kind = kEncodingStored;
  for (const auto &[name, value] : attrs) {
    if (name != "style") continue;
    for (const auto &[style, k] : kStyles)
      if (value == style) kind = k;
  }
  return kind;
}

// Follows the rule of getencoding, with kSumNone as the fallback, but the algorithm name may be in
// either case.
int getsumalgorithm(const xar_attr_list &attrs) {
  int alg = kSumNone;
  for (const auto &[name, value] : attrs) {
    if (name != "style") continue;
    if (sum_name_is(value, "sha", '1')) alg = kSumSha1;
    else if (sum_name_is(value, "md", '5')) alg = kSumMd5;
  }
  return alg;
}

xar_toc::xar_toc() : ctx_(Ctx::top), saved_ctx_(Ctx::top) {}
xar_toc::~xar_toc() = default;

// Counts the new text without giving back the size of the old one, so kept_bytes_ only grows and
// repeated values for one field count each time.
void xar_toc::replace(std::string &field, std::string_view text) {
  keep(text.size());
  field.assign(text);
}

// Only the outermost unknown element saves the context; saving again for a nested one would store
// Ctx::unknown and the machine could never leave it. While the stack is not empty even familiar
// names such as "file" land here, because xml_start finds no children for Ctx::unknown.
void xar_toc::unknowntag_start(std::string_view name) {
  if (unknown_.empty()) {
    saved_ctx_ = ctx_;
    ctx_ = Ctx::unknown;
  }
  keep(name.size() + sizeof(std::string));
  unknown_.emplace_back(name);
}

// Pops one level per matching end tag and restores the saved context when the outermost unknown
// element closes. An end tag that does not match the innermost open name is ignored.
void xar_toc::unknowntag_end(std::string_view name) {
  if (unknown_.empty() || unknown_.back() != name) return;
  unknown_.pop_back();
  if (unknown_.empty()) ctx_ = saved_ctx_;
}

// Sifts the new record up until its parent's id is no larger: adding ids 5, 3, 4 gives 5, then 3
// 5, then 3 5 4. Swaps move only the owning pointers, never the records, so file_, parent and the
// link lists stay valid while the heap reorders.
void xar_toc::heap_add_entry(std::unique_ptr<xar_toc_file> file) {
  if (heap_.capacity() < 1024) heap_.reserve(1024);
  heap_.push_back(std::move(file));
  size_t hole = heap_.size() - 1;
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (heap_[parent]->id <= heap_[hole]->id) break;
    std::swap(heap_[parent], heap_[hole]);
    hole = parent;
  }
}

// Moves the last record into the root's place and sifts it down: taking 3 from 3 5 4 leaves 4 5.
// With a single record the front is already moved from, the pop removes the null entry and the
// loop ends at once. Records with equal ids come out in no promised order.
std::unique_ptr<xar_toc_file> xar_toc::heap_get_entry() {
  if (heap_.empty()) return nullptr;
  std::unique_ptr<xar_toc_file> root = std::move(heap_.front());
  heap_.front() = std::move(heap_.back());
  heap_.pop_back();
  size_t hole = 0;
  const size_t count = heap_.size();
  for (;;) {
    size_t child = 2 * hole + 1;
    if (child >= count) break;
    // The smaller child must be the one to rise; lifting the larger would place it above a sibling
    // with a lower id.
    if (child + 1 < count && heap_[child + 1]->id < heap_[child]->id) ++child;
    if (heap_[hole]->id <= heap_[child]->id) break;
    std::swap(heap_[hole], heap_[child]);
    hole = child;
  }
  return root;
}

// Opens a record and makes it current. atime and mtime default to the present moment while ctime
// stays 0 until the TOC supplies it. The record enters the queue right away, before its contents
// are known, so only the id has to be final at this point.
void xar_toc::file_new(const xar_attr_list &attrs) {
  auto file = std::make_unique<xar_toc_file>();
  keep(sizeof(xar_toc_file));
  file->parent = file_;
  time_t now = time(nullptr);
  file->atime = now;
  file->mtime = now;
  bool found;
  file->id = atol10(attr_value(attrs, "id", &found));
  // The raw pointer has to be taken before ownership moves into the queue, and the parent link
  // above has to be set before file_ changes.
  file_ = file.get();
  xattr_ = nullptr;
  heap_add_entry(std::move(file));
}

// Needs an open file, which holds because it is called only in Ctx::file.
void xar_toc::xattr_new(const xar_attr_list &attrs) {
  auto xattr = std::make_unique<xar_toc_xattr>();
  keep(sizeof(xar_toc_xattr));
  bool found;
  xattr->id = atol10(attr_value(attrs, "id", &found));
  xattr_ = xattr.get();
  auto &list = file_->xattrs;
  // upper_bound finds the place after any equal ids, so the list stays ascending and duplicates
  // keep their document order.
  auto at = std::upper_bound(list.begin(), list.end(), xattr->id,
                             [](uint64_t id, const auto &x) { return id < x->id; });
  list.insert(at, std::move(xattr));
}

// Collects files by the number in their link attribute; the first file with a new number creates
// the group. The number is matched against the id of an original only in resolve_hardlinks, so
// links may precede their original in the document.
void xar_toc::add_link(xar_toc_file *file) {
  for (auto &group : link_groups_)
    if (group.id == file->link) {
      group.files.push_back(file);
      return;
    }
  keep(sizeof(xar_link_group));
  link_groups_.push_back(xar_link_group{file->link, {file}});
}

// Tries the element against the children allowed in the current context. A match changes the
// context and reads whatever the attributes supply; no match hands the element to
// unknowntag_start, which skips it with all its content.
void xar_toc::xml_start(std::string_view name, const xar_attr_list &attrs) {
  // The flag belongs to one name element, so it is cleared at each start tag; otherwise a plain
  // name after an encoded one would be decoded too.
  base64_ = false;
  auto child = [&](std::initializer_list<std::pair<const char *, Ctx>> known) {
    for (const auto &[element, next] : known)
      if (name == element) {
        ctx_ = next;
        return true;
      }
    return false;
  };
  bool known = false;
  switch (ctx_) {
    case Ctx::top: known = child({{"xar", Ctx::xar}}); break;
    case Ctx::xar: known = child({{"toc", Ctx::toc}}); break;
    case Ctx::toc:
      if (name == "file") {
        file_new(attrs);
        ctx_ = Ctx::file;
        known = true;
      } else {
        known = child({{"creation-time", Ctx::creation_time}, {"checksum", Ctx::checksum}});
      }
      break;
    case Ctx::checksum:
      known = child({{"offset", Ctx::checksum_offset}, {"size", Ctx::checksum_size}});
      break;
    case Ctx::file:
      if (name == "file") {
        file_new(attrs);  // the current record becomes the parent
        known = true;
      } else if (name == "ea") {
        xattr_new(attrs);
        ctx_ = Ctx::ea;
        known = true;
      } else if (name == "type") {
        ctx_ = Ctx::type;
        known = true;
        // link="original" marks a file others may point to, while link="12" puts it in group 12,
        // to be joined to the original whose id is 12. A value that reads as 0, such as other
        // text, joins no group.
        for (const auto &[n, v] : attrs) {
          if (n != "link") continue;
          if (v == "original") {
            originals_.push_back(file_);
          } else {
            file_->link = static_cast<uint32_t>(atol10(v));
            if (file_->link != 0) add_link(file_);
          }
        }
      } else if (name == "name") {
        ctx_ = Ctx::name;
        known = true;
        for (const auto &[n, v] : attrs)
          if (n == "enctype" && v == "base64") base64_ = true;
      } else {
        known = child({{"data", Ctx::data},        {"ctime", Ctx::ctime},
                       {"mtime", Ctx::mtime},      {"atime", Ctx::atime},
                       {"group", Ctx::group},      {"gid", Ctx::gid},
                       {"user", Ctx::user},        {"uid", Ctx::uid},
                       {"mode", Ctx::mode},        {"device", Ctx::device},
                       {"deviceno", Ctx::deviceno}, {"inode", Ctx::inode},
                       {"link", Ctx::link},        {"acl", Ctx::acl},
                       {"flags", Ctx::flags},      {"ext2", Ctx::ext2}});
      }
      break;
    case Ctx::data:
      if (name == "encoding") {
        file_->encoding = getencoding(attrs);
        ctx_ = Ctx::data_encoding;
        known = true;
      } else if (name == "archived-checksum") {
        file_->a_sum.alg = getsumalgorithm(attrs);
        ctx_ = Ctx::data_archived_checksum;
        known = true;
      } else if (name == "extracted-checksum") {
        file_->e_sum.alg = getsumalgorithm(attrs);
        ctx_ = Ctx::data_extracted_checksum;
        known = true;
      } else {
        known = child({{"length", Ctx::data_length}, {"offset", Ctx::data_offset},
                       {"size", Ctx::data_size}, {"content", Ctx::data_content}});
      }
      break;
    case Ctx::ea:
      if (name == "encoding") {
        xattr_->encoding = getencoding(attrs);
        ctx_ = Ctx::ea_encoding;
        known = true;
      } else if (name == "archived-checksum") {
        xattr_->a_sum.alg = getsumalgorithm(attrs);
        ctx_ = Ctx::ea_archived_checksum;
        known = true;
      } else if (name == "extracted-checksum") {
        xattr_->e_sum.alg = getsumalgorithm(attrs);
        ctx_ = Ctx::ea_extracted_checksum;
        known = true;
      } else {
        known = child({{"length", Ctx::ea_length}, {"offset", Ctx::ea_offset},
                       {"size", Ctx::ea_size}, {"name", Ctx::ea_name},
                       {"fstype", Ctx::ea_fstype}});
      }
      break;
    case Ctx::device:
      known = child({{"major", Ctx::device_major}, {"minor", Ctx::device_minor}});
      break;
    case Ctx::acl:
      known = child({{"default", Ctx::acl_default}, {"access", Ctx::acl_access},
                     {"appleextended", Ctx::acl_appleextended}});
      break;
    case Ctx::flags:
    case Ctx::ext2: {
      const bool is_flags = ctx_ == Ctx::flags;
      int index = is_flags ? find_flag(kFlags, name) : find_flag(kExt2, name);
      // The presence of the element sets the flag; its text is never looked at. Words are joined
      // in document order, for example "nodump,uimmutable".
      if (index >= 0) {
        const char *word = is_flags ? kFlags[index].word : kExt2[index].word;
        if (!file_->fflags_text.empty()) file_->fflags_text.push_back(',');
        file_->fflags_text.append(word);
        keep(std::strlen(word) + 1);
        if (is_flags) file_->has |= kHasFflags;
        flag_index_ = index;
        ctx_ = is_flags ? Ctx::flags_child : Ctx::ext2_child;
        known = true;
      }
      break;
    }
    default: break;  // text-only contexts and unknown: every child is unknown
  }
  if (!known) unknowntag_start(name);
}

// An end tag acts only if its name fits the open context; otherwise the context stays as it was.
void xar_toc::xml_end(std::string_view name) {
  // The element that closes each context, and where it returns.
  auto close = [&](const char *own, Ctx outer) {
    if (name == own) ctx_ = outer;
  };
  switch (ctx_) {
    case Ctx::unknown: unknowntag_end(name); break;
    case Ctx::xar: close("xar", Ctx::top); break;
    case Ctx::toc: close("toc", Ctx::xar); break;
    case Ctx::creation_time: close("creation-time", Ctx::toc); break;
    case Ctx::checksum: close("checksum", Ctx::toc); break;
    case Ctx::checksum_offset: close("offset", Ctx::checksum); break;
    case Ctx::checksum_size: close("size", Ctx::checksum); break;
    case Ctx::file:
      if (name == "file") {
        xar_toc_file *parent = file_->parent;
        // The count is taken at the end tag because the type element that marks a directory may
        // come anywhere inside the file element.
        if (parent != nullptr && (file_->mode & 0170000) == 0040000) ++parent->subdirs;
        file_ = parent;
        // The context returns to toc only after the outermost file; for a nested one the parent is
        // still open and must go on receiving its own elements.
        if (parent == nullptr) ctx_ = Ctx::toc;
      }
      break;
    case Ctx::data: close("data", Ctx::file); break;
    case Ctx::data_length: close("length", Ctx::data); break;
    case Ctx::data_offset: close("offset", Ctx::data); break;
    case Ctx::data_size: close("size", Ctx::data); break;
    case Ctx::data_encoding: close("encoding", Ctx::data); break;
    case Ctx::data_archived_checksum: close("archived-checksum", Ctx::data); break;
    case Ctx::data_extracted_checksum: close("extracted-checksum", Ctx::data); break;
    case Ctx::data_content: close("content", Ctx::data); break;
    case Ctx::ea:
      if (name == "ea") {
        ctx_ = Ctx::file;
        xattr_ = nullptr;
      }
      break;
    case Ctx::ea_length: close("length", Ctx::ea); break;
    case Ctx::ea_offset: close("offset", Ctx::ea); break;
    case Ctx::ea_size: close("size", Ctx::ea); break;
    case Ctx::ea_encoding: close("encoding", Ctx::ea); break;
    case Ctx::ea_archived_checksum: close("archived-checksum", Ctx::ea); break;
    case Ctx::ea_extracted_checksum: close("extracted-checksum", Ctx::ea); break;
    case Ctx::ea_name: close("name", Ctx::ea); break;
    case Ctx::ea_fstype: close("fstype", Ctx::ea); break;
    case Ctx::ctime: close("ctime", Ctx::file); break;
    case Ctx::mtime: close("mtime", Ctx::file); break;
    case Ctx::atime: close("atime", Ctx::file); break;
    case Ctx::group: close("group", Ctx::file); break;
    case Ctx::gid: close("gid", Ctx::file); break;
    case Ctx::user: close("user", Ctx::file); break;
    case Ctx::uid: close("uid", Ctx::file); break;
    case Ctx::mode: close("mode", Ctx::file); break;
    case Ctx::device: close("device", Ctx::file); break;
    case Ctx::device_major: close("major", Ctx::device); break;
    case Ctx::device_minor: close("minor", Ctx::device); break;
    case Ctx::deviceno: close("deviceno", Ctx::file); break;
    case Ctx::inode: close("inode", Ctx::file); break;
    case Ctx::link: close("link", Ctx::file); break;
    case Ctx::type: close("type", Ctx::file); break;
    case Ctx::name: close("name", Ctx::file); break;
    case Ctx::acl: close("acl", Ctx::file); break;
    case Ctx::acl_default: close("default", Ctx::acl); break;
    case Ctx::acl_access: close("access", Ctx::acl); break;
    case Ctx::acl_appleextended: close("appleextended", Ctx::acl); break;
    case Ctx::flags: close("flags", Ctx::file); break;
    case Ctx::ext2: close("ext2", Ctx::file); break;
    // One context serves every flag, so the expected end tag comes from the table. A single index
    // is enough because flags cannot nest: a child of an open flag is skipped as unknown.
    case Ctx::flags_child: close(kFlags[flag_index_].element, Ctx::flags); break;
    case Ctx::ext2_child: close(kExt2[flag_index_].element, Ctx::ext2); break;
    case Ctx::top: break;
  }
}

// Expects an element's text in a single call. Numbers are overwritten, so "12" followed by "34"
// would leave 34, and a second call for a name would add the parent's path again.
void xar_toc::xml_data(std::string_view text) {
  switch (ctx_) {
    // The TOC checksum sits outside any file, so it is handled before the test that returns when
    // no file is open.
    case Ctx::checksum_offset: toc_chksum_offset_ = atol10(text); return;
    case Ctx::checksum_size: toc_chksum_size_ = atol10(text); return;
    default: break;
  }
  if (file_ == nullptr) return;
  xar_toc_file &f = *file_;
  auto hex = [&](xar_digest &d) { d.length = atohex(d.value, sizeof d.value, text); };
  switch (ctx_) {
    case Ctx::data_length: f.length = atol10(text); f.has |= kHasData; break;
    case Ctx::data_offset: f.offset = atol10(text); f.has |= kHasData; break;
    case Ctx::data_size: f.size = atol10(text); f.has |= kHasData; break;
    case Ctx::data_archived_checksum: hex(f.a_sum); break;
    case Ctx::data_extracted_checksum: hex(f.e_sum); break;
    case Ctx::ea_length: if (xattr_) xattr_->length = atol10(text); f.has |= kHasXattr; break;
    case Ctx::ea_offset: if (xattr_) xattr_->offset = atol10(text); f.has |= kHasXattr; break;
    case Ctx::ea_size: if (xattr_) xattr_->size = atol10(text); f.has |= kHasXattr; break;
    case Ctx::ea_archived_checksum: if (xattr_) hex(xattr_->a_sum); f.has |= kHasXattr; break;
    case Ctx::ea_extracted_checksum: if (xattr_) hex(xattr_->e_sum); f.has |= kHasXattr; break;
    case Ctx::ea_name: if (xattr_) replace(xattr_->name, text); f.has |= kHasXattr; break;
    case Ctx::ea_fstype: if (xattr_) replace(xattr_->fstype, text); f.has |= kHasXattr; break;
    // One bit covers all three times, and it is set even if the text was unreadable and gave 0.
    case Ctx::ctime: f.ctime = parse_time(text); f.has |= kHasTime; break;
    case Ctx::mtime: f.mtime = parse_time(text); f.has |= kHasTime; break;
    case Ctx::atime: f.atime = parse_time(text); f.has |= kHasTime; break;
    // The group name and the numeric gid share one bit, as do the user name and uid, so the bit
    // does not tell which of the two was given.
    case Ctx::group: replace(f.gname, text); f.has |= kHasGid; break;
    case Ctx::user: replace(f.uname, text); f.has |= kHasUid; break;
    // Narrowing to 32 bits before widening keeps the id non-negative: 4294967297 becomes 1.
    case Ctx::gid: f.gid = static_cast<uint32_t>(atol10(text)); f.has |= kHasGid; break;
    case Ctx::uid: f.uid = static_cast<uint32_t>(atol10(text)); f.has |= kHasUid; break;
    case Ctx::mode:
      // Takes everything but the file type from the text and keeps the type already in the record:
      // "100644" on a directory gives 040644. The type case does the reverse, so mode and type may
      // come in either order.
      f.mode = static_cast<mode_t>((f.mode & 0170000) | (atol8(text) & ~uint64_t{0170000}));
      f.has |= kHasMode;
      break;
    case Ctx::device_major: f.devmajor = atol10(text); f.has |= kHasDevMajor; break;
    case Ctx::device_minor: f.devminor = atol10(text); f.has |= kHasDevMinor; break;
    case Ctx::deviceno: f.dev = atol10(text); f.has |= kHasDev; break;
    case Ctx::inode: f.ino64 = static_cast<int64_t>(atol10(text)); f.has |= kHasIno; break;
    case Ctx::link: replace(f.symlink, text); f.has |= kHasLink; break;
    case Ctx::type: {
      static constexpr std::pair<std::string_view, mode_t> kTypes[] = {
          {"file", 0100000},   {"hardlink", 0100000},          {"directory", 0040000},
          {"symlink", 0120000}, {"character special", 0020000}, {"block special", 0060000},
          {"socket", 0140000}, {"fifo", 0010000},
      };
      // The loop does not stop at a match, so the last matching entry decides: "s" fits both
      // symlink and socket and ends as a socket. A text that matches nothing leaves the mode as it
      // was.
      for (const auto &[type_name, bits] : kTypes)
        if (type_matches(text, type_name)) f.mode = (f.mode & ~mode_t{0170000}) | bits;
      f.has |= kHasType;
      break;
    }
    case Ctx::name:
      // The parent's pathname already contains its own ancestors, so one prefix is enough: "c"
      // inside "a/b" becomes "a/b/c". This relies on a directory's name coming before the files
      // nested in it.
      if (f.parent != nullptr) {
        keep(f.parent->pathname.size() + 1);
        f.pathname.append(f.parent->pathname).push_back('/');
      }
      keep(text.size());
      if (base64_) strappend_base64(f.pathname, text);
      else f.pathname.append(text);
      f.has |= kHasName;
      break;
    // Only the presence of an ACL is recorded; its text is not stored.
    case Ctx::acl_default:
    case Ctx::acl_access:
    case Ctx::acl_appleextended: f.has |= kHasAcl; break;
    default: break;
  }
}

// Must run after the whole TOC is parsed, when groups and pathnames are complete. A group of two
// members gives nlink 3 to both members and the original. Members whose original never appeared
// keep nlink 1 and an empty hardlink.
void xar_toc::resolve_hardlinks() {
  // Walks from the last original to the first. Each group is erased once claimed, so if two
  // originals share an id, the later one in the document gets the members.
  for (auto it = originals_.rbegin(); it != originals_.rend(); ++it) {
    xar_toc_file *original = *it;
    auto group = std::find_if(link_groups_.begin(), link_groups_.end(),
                              [&](const xar_link_group &g) { return g.id == original->id; });
    if (group == link_groups_.end()) continue;
    unsigned nlink = static_cast<unsigned>(group->files.size()) + 1;
    original->nlink = nlink;
    for (xar_toc_file *member : group->files) {
      member->nlink = nlink;
      member->hardlink = original->pathname;
    }
    link_groups_.erase(group);
  }
  // Drops the borrowed pointers before heap_get_entry starts handing records to the caller, who
  // may destroy them. A second call then finds nothing to do.
  originals_.clear();
  link_groups_.clear();
}

}  // namespace corvex_xar
