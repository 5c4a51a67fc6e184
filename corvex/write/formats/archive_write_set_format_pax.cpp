// The pax writer: ustar blocks, each preceded, where the ustar header cannot
// say everything, by an extended header (a ustar header of type 'x' and a body
// of "length keyword=value\n" records). The interchange variant gives every
// entry an extended header; the restricted variant only entries that would
// otherwise lose information, so its archives stay plain ustar when possible.
//
// Option "delete=PATTERN" (given once per pattern) leaves out every record
// whose keyword matches the shell pattern, except the ones that describe
// where the data lies ("size", "GNU.sparse.*"), without which the archive
// could not be read.
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

struct PaxState {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  std::string body;  // records of the entry being written
  std::vector<std::string> deleted_keywords;  // "delete" patterns
};

// The cast is unchecked, so it is valid only while format_data holds what
// archive_write_set_format_pax stored there, that is, until the destroy callback runs.
PaxState *state_of(struct archive_write *a) { return static_cast<PaxState *>(a->format_data); }

// Lets a unique_ptr release an entry through the library's own free function, so that the early
// returns below leak nothing.
struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// ---- Record building -------------------------------------------------------

void add_pax_attr(std::string &body, std::string_view key, std::string_view value) {
  // The length counts the whole record, its own digits included.
  size_t length = key.size() + value.size() + 3;
  // Digits are counted on the length without its own digits; power ends as the smallest power of
  // ten above that length.
  size_t digits = 1;
  size_t power = 10;
  for (size_t n = length; n >= 10; n /= 10) {
    ++digits;
    power *= 10;
  }
  // Adding the digits can itself carry into one more digit. With "path" and 90 bytes, 97 + 2 = 99
  // stays at two digits; with 91 bytes, 98 + 2 reaches 100, so three digits are needed and the
  // record is 101 bytes long.
  if (length + digits >= power) ++digits;
  body += std::to_string(length + digits);
  body += ' ';
  body += key;
  body += '=';
  body += value;
  body += '\n';
}

void add_pax_attr_int(std::string &body, std::string_view key, int64_t value) {
  add_pax_attr(body, key, std::to_string(value));
}

// Separate from the signed version so that values above INT64_MAX do not come out negative.
void add_pax_attr_uint(std::string &body, std::string_view key, uint64_t value) {
  add_pax_attr(body, key, std::to_string(value));
}

// Seconds and nanoseconds as a timespec: the nanoseconds always count forward
// from the seconds, so (-2 s, 500000000 ns) is the instant -1.5 s and is
// written as "-1.5", which is how readers take a negative decimal.
std::string format_time(int64_t seconds, long nanoseconds) {
  // Brings the nanoseconds into 0..999999999 and moves whole seconds over. (5 s, -250000000 ns)
  // becomes (4 s, 750000000 ns) and is written as "4.75".
  int64_t ns = nanoseconds % 1000000000L;
  seconds += nanoseconds / 1000000000L;
  if (ns < 0) {
    ns += 1000000000L;
    --seconds;
  }
  if (ns == 0) return std::to_string(seconds);
  std::string text;
  // A negative time with a fraction moves one second towards zero and takes the complement of the
  // fraction: (-2 s, 250000000 ns) gives "-1" and 750000000, so "-1.75". The sign is added as text
  // because (-1 s, 500000000 ns) must give "-0.5", and an integer zero would lose it.
  if (seconds < 0) {
    text = "-" + std::to_string(-(seconds + 1));
    ns = 1000000000L - ns;
  } else {
    text = std::to_string(seconds);
  }
  char fraction[10];
  // Filled from the last digit back, which keeps leading zeros: 5000000 ns becomes "005000000"
  // and, once trimmed, ".005".
  for (int i = 8; i >= 0; --i) {
    fraction[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  // The trimming loop needs no lower bound, because ns is not zero here and so at least one digit
  // stops it.
  int digits = 9;
  while (fraction[digits - 1] == '0') --digits;
  text += '.';
  text.append(fraction, static_cast<size_t>(digits));
  return text;
}

void add_pax_attr_time(std::string &body, std::string_view key, int64_t seconds,
                       long nanoseconds) {
  add_pax_attr(body, key, format_time(seconds, nanoseconds));
}

// Wide text to UTF-8; surrogate pairs are combined, code points up to
// 0x7FFFFFFF take up to six bytes, larger values are dropped.
std::string utf8_encode(const wchar_t *w) {
  std::string out;
  for (; *w != L'\0'; ++w) {
    uint32_t c = static_cast<uint32_t>(*w);
    // Reading w[1] stays within the string: at worst it is the terminator, which is no low
    // surrogate. A surrogate without its partner falls through and is encoded as three bytes like
    // other values of its size.
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = static_cast<uint32_t>(w[1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of w
        // keeps the low half from being encoded again.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++w;
      }
    }
    if (c <= 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    int extra;
    unsigned char lead;
    if (c <= 0x7FF) {
      extra = 1, lead = 0xC0;
    } else if (c <= 0xFFFF) {
      extra = 2, lead = 0xE0;
    } else if (c <= 0x1FFFFF) {
      extra = 3, lead = 0xF0;
    } else if (c <= 0x3FFFFFF) {
      extra = 4, lead = 0xF8;
    } else if (c <= 0x7FFFFFFF) {
      extra = 5, lead = 0xFC;
    } else {
      continue;
    }
    // The lead byte takes the top bits and the loop emits six bits per following byte, highest
    // first. 0x20AC has extra = 2 and becomes E2 82 AC.
    out += static_cast<char>(lead | (c >> (6 * extra)));
    for (int i = extra - 1; i >= 0; --i) out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
  return out;
}

// Makes an attribute name usable inside a record keyword. The first '=' ends the keyword, so it
// has to be escaped, and '%' is escaped to keep the encoding reversible: "user.a=b" becomes
// "user.a%3Db". Spaces, control bytes and bytes above 0x7E are escaped too.
std::string url_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c <= 0x7E && c != '%' && c != '=') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Base64 without the usual '=' padding: one leftover byte gives two digits, two leftover bytes
// give three, and empty input gives an empty string.
std::string base64_encode(const unsigned char *p, size_t length) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (; length >= 3; p += 3, length -= 3) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 0x3F];
  }
  // The missing low bits count as zero. A single 'M' (0x4D) becomes 0x4D0000, whose top two groups
  // are 19 and 16, so "TQ".
  if (length == 1) {
    uint32_t v = uint32_t{p[0]} << 16;
    out += kDigits[(v >> 18) & 0x3F];
    out += kDigits[(v >> 12) & 0x3F];
  } else if (length == 2) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    out += kDigits[(v >> 18) & 0x3F];
    out += kDigits[(v >> 12) & 0x3F];
    out += kDigits[(v >> 6) & 0x3F];
  }
  return out;
}

// The cast matters: where char is signed, bytes above 127 are negative and a plain comparison
// would miss them.
bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

// Drops the records whose keyword matches one of the patterns; the records
// that locate the data stay.
void delete_records(std::string &body, const std::vector<std::string> &patterns) {
  std::string kept;
  std::string_view rest = body;
  while (!rest.empty()) {
    // Each record is "length keyword=value\n", as built above; the length
    // is still checked, so that no record could make this read past the end.
    size_t length = 0, blank = 0;
    for (; blank < rest.size() && rest[blank] >= '0' && rest[blank] <= '9'; ++blank)
      length = length * 10 + static_cast<size_t>(rest[blank] - '0');
    if (blank >= rest.size() || rest[blank] != ' ' || length <= blank || length > rest.size()) {
      kept.append(rest);  // not a record of ours: keep the rest untouched
      break;
    }
    const std::string_view record = rest.substr(0, length);
    const size_t equals = std::min(record.find('='), record.size());
    const std::string keyword(record.substr(blank + 1, equals - blank - 1));
    const bool layout = keyword == "size" || keyword.starts_with("GNU.sparse.");
    const bool deleted =
        !layout && std::any_of(patterns.begin(), patterns.end(), [&](const std::string &pattern) {
          return fnmatch(pattern.c_str(), keyword.c_str(), 0) == 0;
        });
    if (!deleted) kept += record;
    rest.remove_prefix(length);
  }
  body = std::move(kept);
}

// ---- Names -----------------------------------------------------------------

// Whether the ustar header formatter can store the path (whole or split).
bool ustar_can_hold(std::string_view path) {
  if (path.size() <= 100) return true;
  // A split drops the slash, leaving at most 155 bytes before it and 100 after. The search starts
  // at the first slash that leaves a short enough tail: for 150 bytes it starts at index 49, and a
  // slash at 60 gives parts of 60 and 89 bytes.
  size_t slash = path.find('/', path.size() - 101);
  // A slash at index 0 would leave an empty prefix, so the next one is tried.
  if (slash == 0) slash = path.find('/', 1);
  // A slash at the very end is refused because the name part would be empty.
  return slash != std::string_view::npos && slash + 1 != path.size() && slash <= 155;
}

// Strips trailing "/" and "/." elements; reports whether any were there.
std::string_view trim_trailing_slashes(std::string_view s, bool *had_slash) {
  *had_slash = false;
  // Repeats because the two endings can be mixed: "a/./" loses "/", then "/.", and leaves "a". A
  // lone "." stays, while "/" becomes empty.
  for (;;) {
    if (!s.empty() && s.back() == '/') {
      s.remove_suffix(1);
      *had_slash = true;
    } else if (s.size() >= 2 && s.back() == '.' && s[s.size() - 2] == '/') {
      s.remove_suffix(2);
      *had_slash = true;
    } else {
      return s;
    }
  }
}

// A name that fits a ustar header, built from a longer one by keeping the
// start (up to the prefix field), as much of the end as fits and the
// filename (cut if it must be), with `insert` as an extra last directory.
std::string build_ustar_entry_name(std::string_view src, std::string_view insert) {
  // Short names come back unchanged, trailing slash included; with an insert even a short name has
  // to be rebuilt.
  if (insert.empty() && src.size() < 100) return std::string(src);
  bool need_slash = false;
  src = trim_trailing_slashes(src, &need_slash);

  // Room left for what follows the prefix. Everything that will be added there is taken off first,
  // so "PaxHeader" leaves 99 - 11 = 88 bytes for directories and filename.
  size_t room = 99;
  if (need_slash) room -= 1;
  if (!insert.empty()) room -= insert.size() + 2;

  size_t filename_start = src.rfind('/');
  filename_start = filename_start == std::string_view::npos ? 0 : filename_start + 1;
  std::string_view filename = src.substr(filename_start);
  // The filename has first claim on the room; directories share what remains after it.
  if (filename.size() > room) filename = filename.substr(0, room);
  room -= filename.size();

  // The prefix ends just after the last slash within the first 155 bytes, so the formatter can
  // split there. Without such a slash it is empty.
  size_t prefix_span = std::min<size_t>(155, filename_start);
  size_t prefix_slash = src.substr(0, prefix_span).rfind('/');
  size_t prefix_end = prefix_slash == std::string_view::npos ? 0 : prefix_slash + 1;

  // More whole directories follow the prefix while they fit. If the filename starts at 240 and has
  // 10 bytes, the room is 89; a prefix ending at 150 allows directories up to 239, and a last
  // slash at 229 ends them at 230. Anything between that and the filename is dropped.
  size_t suffix_span_end = std::min(prefix_end + room, filename_start);
  size_t suffix_end = prefix_end;
  if (suffix_span_end > prefix_end) {
    size_t slash = src.substr(prefix_end, suffix_span_end - prefix_end).rfind('/');
    if (slash != std::string_view::npos) suffix_end = prefix_end + slash + 1;
  }

  // Prefix and suffix directories are adjacent in src, so one copy covers both.
  std::string dest(src.substr(0, suffix_end));
  if (!insert.empty()) {
    dest += insert;
    dest += '/';
  }
  dest += filename;
  if (need_slash) dest += '/';
  return dest;
}

// Names the extended header after its entry, one directory deeper: "dir/foo" gives
// "dir/PaxHeader/foo". Names that trim to nothing or to "." have no usable filename and get fixed
// names instead.
std::string build_pax_attribute_name(const char *pathname) {
  if (pathname == nullptr || *pathname == '\0') return "PaxHeader/blank";
  bool had_slash;
  std::string_view trimmed = trim_trailing_slashes(pathname, &had_slash);
  if (trimmed.empty()) return "/PaxHeader/rootdir";
  if (trimmed == ".") return "PaxHeader/currentdir";
  return build_ustar_entry_name(trimmed, "PaxHeader");
}

// ---- Header ----------------------------------------------------------------

// One name of the entry in its narrow and wide forms, copied so that later
// changes to the entry cannot invalidate them.
struct Name {
  bool present = false;  // narrow form exists and is not empty
  std::string narrow;
  // Independent of present: a narrow name without a wide form is one that could not be translated,
  // which pax_header tests for.
  bool has_wide = false;
  std::string utf8;  // UTF-8 of the wide form
};

// A null or empty narrow name leaves present false, whereas an empty wide name still counts as a
// wide form.
Name read_name(const char *narrow, const wchar_t *wide) {
  Name name;
  if (narrow != nullptr && *narrow != '\0') {
    name.present = true;
    name.narrow = narrow;
  }
  if (wide != nullptr) {
    name.has_wide = true;
    name.utf8 = utf8_encode(wide);
  }
  return name;
}

// Writes the 'x' header block, the records and zeros up to the next block boundary. It describes
// the records through a temporary entry whose fields are cut to what a ustar header can store,
// because an extended header has no further header to correct it.
int write_extended_header(struct archive_write *a, struct archive_entry *main_entry,
                          const std::string &body) {
  EntryPtr pseudo(archive_entry_new());
  if (pseudo == nullptr) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate pax data");
    return ARCHIVE_FATAL;
  }
  std::string name = build_pax_attribute_name(archive_entry_pathname(main_entry));
  archive_entry_copy_pathname(pseudo.get(), name.c_str());
  archive_entry_set_size(pseudo.get(), static_cast<int64_t>(body.size()));
  // 262143 is octal 777777, the largest value in six octal digits. The real id is in the records
  // when it is larger.
  archive_entry_set_uid(pseudo.get(), std::min<uid_t>(archive_entry_uid(main_entry), 262143));
  archive_entry_set_gid(pseudo.get(), std::min<gid_t>(archive_entry_gid(main_entry), 262143));
  archive_entry_set_mode(pseudo.get(), AE_IFREG | (archive_entry_mode(main_entry) & 0777));
  if (const char *uname = archive_entry_uname(main_entry); uname != nullptr)
    archive_entry_copy_uname(pseudo.get(), std::string(uname).substr(0, 32).c_str());
  if (const char *gname = archive_entry_gname(main_entry); gname != nullptr)
    archive_entry_copy_gname(pseudo.get(), std::string(gname).substr(0, 32).c_str());
  int64_t mtime = archive_entry_mtime(main_entry);
  // Keeps the time within 0..0x7FFFFFFF; the exact value, if outside, travels in the "mtime"
  // record.
  archive_entry_set_mtime(pseudo.get(), static_cast<time_t>(std::clamp<int64_t>(mtime, 0, 0x7FFFFFFF)),
                          0);

  char header[512];
  __archive_write_format_header_ustar(a, header, pseudo.get(), 'x', 1);
  if (__archive_write_output(a, header, sizeof(header)) != ARCHIVE_OK) {
    state_of(a)->entry_bytes_remaining = state_of(a)->entry_padding = 0;
    return ARCHIVE_FATAL;
  }
  if (__archive_write_output(a, body.data(), body.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
  // The outer remainder makes a body that already fills its blocks add 0 bytes rather than 512.
  if (__archive_write_nulls(a, (512 - body.size() % 512) % 512) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

int pax_header(struct archive_write *a, struct archive_entry *entry_original) {
  struct archive *handle = &a->archive;
  PaxState *pax = state_of(a);
  const bool is_hardlink = archive_entry_hardlink(entry_original) != nullptr;
  const mode_t type = archive_entry_filetype(entry_original);

  if (!is_hardlink) {
    switch (type) {
      case AE_IFBLK: case AE_IFCHR: case AE_IFIFO: case AE_IFLNK: case AE_IFREG:
        break;
      case AE_IFDIR: {
        const char *path = archive_entry_pathname(entry_original);
        if (path != nullptr && (*path == '\0' || path[std::strlen(path) - 1] != '/')) {
          std::string with_slash = std::string(path) + '/';
          archive_entry_copy_pathname(entry_original, with_slash.c_str());
        }
        break;
      }
      case AE_IFSOCK:
        // Refused: nothing is written, and the caller is told the entry failed.
        archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        return ARCHIVE_FAILED;
      default:
        archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT,
                          "tar format cannot archive this (type=0%lo)",
                          static_cast<unsigned long>(type));
        return ARCHIVE_FAILED;
    }
  }

  EntryPtr main_entry(archive_entry_clone(entry_original));
  if (main_entry == nullptr) {
    archive_set_error(handle, ENOMEM, "Can't allocate pax data");
    return ARCHIVE_FATAL;
  }
  struct archive_entry *e = main_entry.get();
  std::string &body = pax->body;
  body.clear();

  const char *path_narrow = archive_entry_pathname(e);
  const wchar_t *path_wide = archive_entry_pathname_w(e);
  Name path = read_name(path_narrow, path_wide);
  Name uname = read_name(archive_entry_uname(e), archive_entry_uname_w(e));
  Name gname = read_name(archive_entry_gname(e), archive_entry_gname_w(e));
  Name link = is_hardlink ? read_name(archive_entry_hardlink(e), archive_entry_hardlink_w(e))
                          : read_name(archive_entry_symlink(e), archive_entry_symlink_w(e));

  // Names the locale cannot turn into Unicode are stored as raw bytes.
  int ret = ARCHIVE_OK;
  bool binary = false;
  std::string charset_message;
  for (auto [name, label] : {std::pair{&path, "pathname"}, std::pair{&uname, "uname"},
                             std::pair{&gname, "gname"}, std::pair{&link, "linkpath"}}) {
    if (name->present && !name->has_wide) {
      charset_message = std::string("Can't translate ") + label + " '" + name->narrow + "' to UTF-8";
      archive_set_error(handle, EILSEQ, "%s", charset_message.c_str());
      ret = ARCHIVE_WARN;
      binary = true;
    }
  }
  if (binary) add_pax_attr(body, "hdrcharset", "BINARY");
  auto value_of = [binary](const Name &name) -> const std::string & {
    return (binary || !name.has_wide) ? name.narrow : name.utf8;
  };

  // A regular file with holes is stored as a GNU sparse file (format 1.0):
  // its data area starts with the map of its data runs, then holds their
  // bytes. The real name goes into "GNU.sparse.name"; the ustar header names
  // a member under a GNUSparseFile.0 directory, so that a reader that does
  // not know the format does not overwrite the real file with the map.
  const bool sparse = type == AE_IFREG && !is_hardlink && archive_entry_sparse_count(e) > 0;
  std::string sparse_map;
  uint64_t sparse_bytes = 0;
  if (sparse) {
    const int runs = archive_entry_sparse_reset(e);
    sparse_map = std::to_string(runs) + "\n";
    int64_t offset, length;
    while (archive_entry_sparse_next(e, &offset, &length) == ARCHIVE_OK) {
      sparse_map += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
      sparse_bytes += static_cast<uint64_t>(length);
    }
    sparse_map.resize((sparse_map.size() + 511) / 512 * 512, '\0');
  }

  bool need = false;
  if (sparse) {
    const std::string &real = path_narrow != nullptr ? value_of(path) : path.utf8;
    add_pax_attr(body, "GNU.sparse.major", "1");
    add_pax_attr(body, "GNU.sparse.minor", "0");
    add_pax_attr(body, "GNU.sparse.name", real);
    add_pax_attr_int(body, "GNU.sparse.realsize", archive_entry_size(e));
    archive_entry_copy_pathname(e, build_ustar_entry_name(real, "GNUSparseFile.0").c_str());
    need = true;
  } else if (path_narrow == nullptr) {
    if (path.has_wide) {
      add_pax_attr(body, "path", path.utf8);
      archive_entry_copy_pathname(e, "@WidePath");
      need = true;
    }
  } else if (path.present &&
             (has_non_ascii(path.narrow) || !path.has_wide || !ustar_can_hold(path.narrow))) {
    add_pax_attr(body, "path", value_of(path));
    archive_entry_copy_pathname(e, build_ustar_entry_name(path.narrow, "").c_str());
    need = true;
  }

  if (link.present &&
      (link.narrow.size() > 100 || !link.has_wide || has_non_ascii(link.narrow))) {
    add_pax_attr(body, "linkpath", value_of(link));
    if (link.narrow.size() > 100) {
      if (is_hardlink)
        archive_entry_copy_hardlink(e, "././@LongHardLink");
      else
        archive_entry_copy_symlink(e, "././@LongSymLink");
    }
    need = true;
  }

  // Only regular files carry data; hard links never do. The size record
  // describes the data that follows, so it is taken from the same value.
  const int64_t data_size =
      sparse ? static_cast<int64_t>(sparse_map.size() + sparse_bytes)
             : ((type == AE_IFREG && !is_hardlink) ? archive_entry_size(e) : 0);
  if (data_size >= (int64_t{1} << 33)) {
    add_pax_attr_int(body, "size", data_size);
    need = true;
  }

  // Ids are unsigned; written as such so that readers accept every value.
  if (static_cast<uint32_t>(archive_entry_gid(e)) >= (1U << 18)) {
    add_pax_attr_uint(body, "gid", static_cast<uint32_t>(archive_entry_gid(e)));
    need = true;
  }
  if (gname.present && (gname.narrow.size() > 31 || !gname.has_wide || has_non_ascii(gname.narrow))) {
    add_pax_attr(body, "gname", value_of(gname));
    need = true;
  }
  if (static_cast<uint32_t>(archive_entry_uid(e)) >= (1U << 18)) {
    add_pax_attr_uint(body, "uid", static_cast<uint32_t>(archive_entry_uid(e)));
    need = true;
  }
  if (uname.present && (uname.narrow.size() > 31 || !uname.has_wide || has_non_ascii(uname.narrow))) {
    add_pax_attr(body, "uname", value_of(uname));
    need = true;
  }

  if (type == AE_IFBLK || type == AE_IFCHR) {
    uint64_t major = archive_entry_rdevmajor(e), minor = archive_entry_rdevminor(e);
    if (major >= (1U << 18)) {
      add_pax_attr_uint(body, "SCHILY.devmajor", major);
      need = true;
    }
    if (minor >= (1U << 18)) {
      add_pax_attr_uint(body, "SCHILY.devminor", minor);
      need = true;
    }
  }

  const int64_t mtime = archive_entry_mtime(e);
  const long mtime_nsec = archive_entry_mtime_nsec(e);
  const char *fflags = archive_entry_fflags_text(e);
  const bool has_fflags = fflags != nullptr && *fflags != '\0';
  if (!need) {
    need = mtime < 0 || mtime >= 0x7FFFFFFF || has_fflags ||
           archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0 ||
           archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0 ||
           archive_entry_xattr_count(e) > 0;
  }

  if (a->archive.format != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED || need) {
    if (mtime < 0 || mtime >= 0x7FFFFFFF || mtime_nsec != 0)
      add_pax_attr_time(body, "mtime", mtime, mtime_nsec);
    if (archive_entry_ctime(e) != 0 || archive_entry_ctime_nsec(e) != 0)
      add_pax_attr_time(body, "ctime", archive_entry_ctime(e), archive_entry_ctime_nsec(e));
    if (archive_entry_atime(e) != 0 || archive_entry_atime_nsec(e) != 0)
      add_pax_attr_time(body, "atime", archive_entry_atime(e), archive_entry_atime_nsec(e));
    if (archive_entry_birthtime_is_set(e)) {
      int64_t birth = archive_entry_birthtime(e);
      long birth_nsec = archive_entry_birthtime_nsec(e);
      if (birth < mtime || (birth == mtime && birth_nsec < mtime_nsec))
        add_pax_attr_time(body, "CORVEX.creationtime", birth, birth_nsec);
    }
    if (has_fflags) add_pax_attr(body, "SCHILY.fflags", fflags);
    for (auto [acl_type, key] :
         {std::pair{ARCHIVE_ENTRY_ACL_TYPE_ACCESS, "SCHILY.acl.access"},
          std::pair{ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, "SCHILY.acl.default"}}) {
      const wchar_t *text = archive_entry_acl_text_w(e, acl_type | ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
      if (text != nullptr && *text != L'\0') add_pax_attr(body, key, utf8_encode(text));
    }
    // Only the interchange variant, where every field was asked for: they
    // make readers that do not know them warn once per record.
    if (a->archive.format == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE) {
      add_pax_attr_uint(body, "SCHILY.dev", static_cast<uint64_t>(archive_entry_dev(e)));
      add_pax_attr_int(body, "SCHILY.ino", archive_entry_ino64(e));
      add_pax_attr_uint(body, "SCHILY.nlink", archive_entry_nlink(e));
    }

    // Attributes go into the records other tar readers know, the name in
    // the keyword and the value as its raw bytes (the record length frames
    // them, NULs and newlines included). A name holding '=' cannot stand in
    // a keyword: it gets this system's own URL- and base64-encoded record.
    archive_entry_xattr_reset(e);
    const char *xattr_name;
    const void *xattr_value;
    size_t xattr_size;
    while (archive_entry_xattr_next(e, &xattr_name, &xattr_value, &xattr_size) == ARCHIVE_OK) {
      if (xattr_name == nullptr || *xattr_name == '\0') continue;
      const auto *bytes = static_cast<const unsigned char *>(xattr_value);
      if (std::strchr(xattr_name, '=') == nullptr)
        add_pax_attr(body, std::string("SCHILY.xattr.") + xattr_name,
                     std::string_view(reinterpret_cast<const char *>(bytes), xattr_size));
      else
        add_pax_attr(body, "CORVEX.xattr." + url_encode(xattr_name),
                     base64_encode(bytes, xattr_size));
    }
  }

  if (!pax->deleted_keywords.empty()) delete_records(body, pax->deleted_keywords);
  archive_entry_set_size(e, data_size);

  // The main header carries what ustar can; the records carry the rest, so
  // what the formatter could not represent is not an error here.
  char header[512];
  __archive_write_format_header_ustar(a, header, e, -1, 0);
  if (ret == ARCHIVE_WARN)
    archive_set_error(handle, EILSEQ, "%s", charset_message.c_str());
  else
    archive_clear_error(handle);

  if (!body.empty()) {
    int r = write_extended_header(a, e, body);
    if (r != ARCHIVE_OK) return r;
  }
  int r = __archive_write_output(a, header, sizeof(header));
  if (r != ARCHIVE_OK) return r;

  if (!sparse) archive_entry_sparse_clear(entry_original);
  if (sparse) {
    // The caller's entry keeps its real size: it sends the runs' bytes.
    r = __archive_write_output(a, sparse_map.data(), sparse_map.size());
    if (r != ARCHIVE_OK) return r;
    pax->entry_bytes_remaining = sparse_bytes;
  } else {
    archive_entry_set_size(entry_original, data_size);
    pax->entry_bytes_remaining = static_cast<uint64_t>(data_size);
  }
  pax->entry_padding = (512 - pax->entry_bytes_remaining % 512) % 512;
  return ret;
}

// Catches allocation failures from the string building here, since a C++ exception must not pass
// into the C code that calls this.
int archive_write_pax_header(struct archive_write *a, struct archive_entry *entry) {
  try {
    return pax_header(a, entry);
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Not enough memory for attributes");
  }
}

// Writes no more than the header announced, because extra bytes would be read as the next header.
// With 10 bytes remaining and 25 offered it writes 10 and returns 10; after that it returns 0.
ssize_t archive_write_pax_data(struct archive_write *a, const void *buffer, size_t size) {
  PaxState *pax = state_of(a);
  size = static_cast<size_t>(std::min<uint64_t>(size, pax->entry_bytes_remaining));
  int r = __archive_write_output(a, buffer, size);
  pax->entry_bytes_remaining -= size;
  if (r != ARCHIVE_OK) return r;
  return static_cast<ssize_t>(size);
}

// The data is stored as given, so it may also be moved into the archive
// around write_data (archive_write_data_from_fd).
uint64_t archive_write_pax_data_room(struct archive_write *a) {
  return state_of(a)->entry_bytes_remaining;
}

void archive_write_pax_data_taken(struct archive_write *a, uint64_t n) {
  state_of(a)->entry_bytes_remaining -= n;
}

// Fills an entry that got less data than promised, then pads it. With 1000 bytes announced and 600
// written, 400 + 24 zeros bring it to 1024.
int archive_write_pax_finish_entry(struct archive_write *a) {
  PaxState *pax = state_of(a);
  uint64_t zeros = pax->entry_bytes_remaining + pax->entry_padding;
  // Cleared before writing, so a second call adds nothing.
  pax->entry_bytes_remaining = pax->entry_padding = 0;
  return __archive_write_nulls(a, static_cast<size_t>(zeros));
}

// The archive ends with two 512-byte blocks of zeros. If no output function was set up, there is
// nowhere to send them and that is not an error.
int archive_write_pax_finish(struct archive_write *a) {
  if (a->compressor.write == nullptr) return ARCHIVE_OK;
  return __archive_write_nulls(a, 1024);
}

int archive_write_pax_options(struct archive_write *a, const char *key, const char *value) {
  if (std::strcmp(key, "delete") == 0 && value != nullptr) {
    try {
      state_of(a)->deleted_keywords.emplace_back(value);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate pax data");
      return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

int archive_write_pax_destroy(struct archive_write *a) {
  std::unique_ptr<PaxState> owner(state_of(a));
  a->format_data = nullptr;
  a->format_keeps = 0;
  a->format_data_room = nullptr;
  a->format_data_taken = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" {

int archive_write_set_format_pax(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_pax");
  struct archive_write *a = as_write(_a);
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  std::unique_ptr<PaxState> pax;
  try {
    pax = std::make_unique<PaxState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate pax data");
    return ARCHIVE_FATAL;
  }
  a->format_data = pax.release();
  a->pad_uncompressed = 1;
  a->format_name = "pax";
  a->format_init = nullptr;
  a->format_options = archive_write_pax_options;
  a->format_write_header = archive_write_pax_header;
  a->format_write_data = archive_write_pax_data;
  a->format_data_room = archive_write_pax_data_room;
  a->format_data_taken = archive_write_pax_data_taken;
  a->format_finish_entry = archive_write_pax_finish_entry;
  a->format_finish = archive_write_pax_finish;
  a->format_destroy = archive_write_pax_destroy;
  a->format_keeps = ARCHIVE_WRITE_KEEPS_XATTRS | ARCHIVE_WRITE_KEEPS_ACLS |
                    ARCHIVE_WRITE_KEEPS_FFLAGS | ARCHIVE_WRITE_KEEPS_SPARSE;
  _a->format = ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE;
  _a->format_name = "POSIX pax interchange";
  return ARCHIVE_OK;
}

// Shares all callbacks with the interchange variant. The format code has to be changed after that
// call, which sets its own.
int archive_write_set_format_pax_restricted(struct archive *_a) {
  int r = archive_write_set_format_pax(_a);
  if (r != ARCHIVE_OK) return r;
  _a->format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
  _a->format_name = "restricted POSIX pax interchange";
  return ARCHIVE_OK;
}

}  // extern "C"
