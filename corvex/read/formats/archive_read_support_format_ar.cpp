// Reader for "ar" archives, GNU/SVR4 and BSD kinds.
//
// An archive is the signature "!<arch>\n" and then members: a 60-byte text
// header, `size` bytes of data and one padding byte when the size is odd.
// Long names live in the GNU string table (a member named "//" whose data is
// the names, each ended by "/\n"; members refer to it as "/<offset>") or, in
// the BSD kind, at the start of the member's own data ("#1/<length>"). The
// symbol tables ("/" and "__.SYMDEF") come out as ordinary entries.
//
// The header layout (read/formats/ar_layout.h) is shared with the ar writer.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"
#include "read/formats/ar_layout.h"

namespace {

using namespace ar_layout;

// The string table and BSD names are held in memory. They grow only with
// bytes actually read, never by the size a header claims, and these bounds
// keep a damaged or hostile header from making them grow without end. Real
// tables of large libraries stay far below the first; real names far below
// the second.
constexpr uint64_t kMaxStringTable = uint64_t{64} << 20;
constexpr uint64_t kMaxBsdNameLength = uint64_t{1} << 20;

struct ar_read_state {
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
  // The GNU string table once loaded and parsed: names ended by NUL, the
  // last byte always NUL. Empty when no table is loaded.
  std::vector<char> strtab;
};

ar_read_state *state_of(struct archive_read *a) {
  return static_cast<ar_read_state *>(a->format->data);
}

// A header number: blanks and tabs first, then digits of `base` while the
// field lasts; the first other byte ends it. An empty field is 0, a value
// past 2^64 - 1 is 2^64 - 1.
uint64_t ar_atol(const char *field, size_t width, unsigned base) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < width; ++i) {
    unsigned digit = static_cast<unsigned char>(field[i]) - '0';
    if (digit >= base) break;
    if (value > (kMax - digit) / base) return kMax;
    value = value * base + digit;
  }
  return value;
}

uint64_t ar_atol8(const char *field, size_t width) { return ar_atol(field, width, 8); }
uint64_t ar_atol10(const char *field, size_t width) { return ar_atol(field, width, 10); }

// Reads `length` bytes of the stream into `out`, block by block, so that
// memory follows the bytes that really exist. False when the stream ends or
// fails first (a read error has left its message; the caller reports a short
// stream).
bool read_exactly(struct archive_read *a, uint64_t length, std::vector<char> &out,
                  bool *read_error) {
  *read_error = false;
  while (length > 0) {
    ssize_t avail;
    const char *p = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
    if (p == nullptr) {
      *read_error = avail < 0;
      return false;
    }
    size_t take = static_cast<uint64_t>(avail) < length ? static_cast<size_t>(avail)
                                                        : static_cast<size_t>(length);
    out.insert(out.end(), p, p + take);
    __archive_read_consume(a, static_cast<int64_t>(take));
    length -= take;
  }
  return true;
}

int ar_parse_common_header(ar_read_state *ar, struct archive_entry *entry, const char *h) {
  archive_entry_set_mtime(entry, static_cast<time_t>(ar_atol10(h + kDateOffset, kDateWidth)), 0);
  archive_entry_set_uid(entry, static_cast<uid_t>(ar_atol10(h + kUidOffset, kUidWidth)));
  archive_entry_set_gid(entry, static_cast<gid_t>(ar_atol10(h + kGidOffset, kGidWidth)));
  archive_entry_set_mode(entry, static_cast<mode_t>(ar_atol8(h + kModeOffset, kModeWidth)));
  // Members are files: deterministic writers store only the permission
  // bits (644), and a member without a type is a regular file.
  if (archive_entry_filetype(entry) == 0) archive_entry_set_filetype(entry, AE_IFREG);
  // Ten decimal digits always fit in 64 bits.
  int64_t size = static_cast<int64_t>(ar_atol10(h + kSizeOffset, kSizeWidth));
  ar->entry_offset = 0;
  ar->entry_padding = size % 2;
  ar->entry_bytes_remaining = size;
  archive_entry_set_size(entry, size);
  return ARCHIVE_OK;
}

// Turns the raw table into NUL-ended names: every "/\n" becomes two NULs.
// A '/' followed by anything else, or a last byte that is neither a newline
// nor a backquote, makes the table invalid; it is then dropped.
int ar_parse_gnu_filename_table(struct archive_read *a, ar_read_state *ar) {
  std::vector<char> &table = ar->strtab;
  const size_t size = table.size();
  size_t i = 0;
  bool valid = true;
  for (; i + 1 < size; ++i) {
    if (table[i] != '/') continue;
    if (table[i + 1] != '\n') {
      valid = false;
      break;
    }
    table[i] = '\0';
    table[i + 1] = '\0';
    ++i;
  }
  if (valid && i < size && table[i] != '\n' && table[i] != '`') valid = false;
  if (!valid) {
    archive_set_error(&a->archive, EINVAL, "Invalid string table");
    std::vector<char>().swap(table);
    return ARCHIVE_WARN;
  }
  table[size - 1] = '\0';
  return ARCHIVE_OK;
}

int read_string_table(struct archive_read *a, ar_read_state *ar, struct archive_entry *entry,
                      const char *h) {
  archive_entry_copy_pathname(entry, "//");
  ar_parse_common_header(ar, entry, h);
  archive_entry_set_filetype(entry, AE_IFREG);
  uint64_t size = static_cast<uint64_t>(ar->entry_bytes_remaining);
  if (size > kMaxStringTable) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Filename table too large");
    return ARCHIVE_FATAL;
  }
  if (size == 0) {
    archive_set_error(&a->archive, EINVAL, "Invalid string table");
    return ARCHIVE_WARN;
  }
  if (!ar->strtab.empty()) {
    archive_set_error(&a->archive, EINVAL, "More than one string tables exist");
    return ARCHIVE_WARN;
  }
  bool read_error;
  try {
    if (!read_exactly(a, size, ar->strtab, &read_error)) {
      std::vector<char>().swap(ar->strtab);
      if (!read_error)
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated input file");
      return ARCHIVE_FATAL;
    }
  } catch (const std::bad_alloc &) {
    std::vector<char>().swap(ar->strtab);
    archive_set_error(&a->archive, ENOMEM, "Can't allocate filename table buffer");
    return ARCHIVE_FATAL;
  }
  ar->entry_bytes_remaining = 0;
  archive_entry_set_size(entry, 0);
  return ar_parse_gnu_filename_table(a, ar);
}

int read_bsd_long_name(struct archive_read *a, ar_read_state *ar, struct archive_entry *entry,
                       const char *h) {
  ar_parse_common_header(ar, entry, h);
  uint64_t length = ar_atol10(h + kNameOffset + 3, kNameWidth - 3);
  if (length > static_cast<uint64_t>(ar->entry_bytes_remaining)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Bad input file size");
    return ARCHIVE_FATAL;
  }
  if (length > kMaxBsdNameLength) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "BSD long name of %ju bytes is too long",
                      static_cast<uintmax_t>(length));
    return ARCHIVE_FATAL;
  }
  ar->entry_bytes_remaining -= static_cast<int64_t>(length);
  archive_entry_set_size(entry, ar->entry_bytes_remaining);
  std::vector<char> bytes;
  bool read_error;
  try {
    if (!read_exactly(a, length, bytes, &read_error)) {
      if (!read_error)
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated input file");
      return ARCHIVE_FATAL;
    }
    std::string_view text(bytes.data(), bytes.size());
    text = text.substr(0, text.find('\0'));
    archive_entry_copy_pathname(entry, std::string(text).c_str());
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate fname buffer");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int read_header_impl(struct archive_read *a, struct archive_entry *entry) {
  ar_read_state *ar = state_of(a);
  // Whatever the last header claimed, nothing of it is left to skip now.
  ar->entry_bytes_remaining = 0;
  ar->entry_padding = 0;
  ar->entry_offset = 0;

  if (a->archive.position_uncompressed == 0) {
    const void *p = __archive_read_ahead(a, kSignature.size(), nullptr);
    if (p == nullptr || std::memcmp(p, kSignature.data(), kSignature.size()) != 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Missing ar signature");
      return ARCHIVE_FATAL;
    }
    __archive_read_consume(a, static_cast<int64_t>(kSignature.size()));
    a->archive.format = ARCHIVE_FORMAT_AR;
    a->archive.format_name = "ar";
  }

  ssize_t avail;
  const char *h = static_cast<const char *>(__archive_read_ahead(a, kHeaderSize, &avail));
  if (h == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;  // a read error, with its message
    // Fewer than 60 bytes left: the archive ends here.
    return ARCHIVE_EOF;
  }
  char header[kHeaderSize];
  std::memcpy(header, h, kHeaderSize);
  __archive_read_consume(a, kHeaderSize);
  h = header;

  if (h[kFmagOffset] != '`' || h[kFmagOffset + 1] != '\n') {
    archive_set_error(&a->archive, EINVAL, "Incorrect file header signature");
    return ARCHIVE_WARN;
  }

  char name[kNameWidth + 1];
  size_t name_length = 0;
  while (name_length < kNameWidth && h[kNameOffset + name_length] != '\0') {
    name[name_length] = h[kNameOffset + name_length];
    ++name_length;
  }
  name[name_length] = '\0';
  std::string_view raw(name, name_length);

  if (a->archive.format == ARCHIVE_FORMAT_AR) {
    if (raw.starts_with("#1/"))
      a->archive.format = ARCHIVE_FORMAT_AR_BSD;
    else if (raw.find('/') != std::string_view::npos)
      a->archive.format = ARCHIVE_FORMAT_AR_GNU;
    else if (raw.starts_with("__.SYMDEF"))
      a->archive.format = ARCHIVE_FORMAT_AR_BSD;
  }
  switch (a->archive.format) {
    case ARCHIVE_FORMAT_AR_GNU: a->archive.format_name = "ar (GNU/SVR4)"; break;
    case ARCHIVE_FORMAT_AR_BSD: a->archive.format_name = "ar (BSD)"; break;
    default: a->archive.format_name = "ar"; break;
  }

  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (!trimmed.starts_with('/') && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  name[trimmed.size()] = '\0';

  if (trimmed == "//") return read_string_table(a, ar, entry, h);

  if (trimmed.size() >= 2 && trimmed[0] == '/' && trimmed[1] >= '0' && trimmed[1] <= '9') {
    uint64_t offset = ar_atol10(h + kNameOffset + 1, kNameWidth - 1);
    if (ar->strtab.empty() || offset >= ar->strtab.size()) {
      archive_set_error(&a->archive, EINVAL, "Can't find long filename for entry");
      archive_entry_copy_pathname(entry, name);
      ar_parse_common_header(ar, entry, h);
      return ARCHIVE_WARN;
    }
    // The parsed table ends with a NUL, so the name ends inside it.
    archive_entry_copy_pathname(entry, ar->strtab.data() + offset);
    return ar_parse_common_header(ar, entry, h);
  }

  if (trimmed.starts_with("#1/")) return read_bsd_long_name(a, ar, entry, h);

  archive_entry_copy_pathname(entry, name);
  int r = ar_parse_common_header(ar, entry, h);
  if (trimmed == "/") archive_entry_set_filetype(entry, AE_IFREG);
  return r;
}

int archive_read_format_ar_bid(struct archive_read *a) {
  if (a->archive.format != 0 &&
      (a->archive.format & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_AR)
    return 0;
  const void *p = __archive_read_ahead(a, kSignature.size(), nullptr);
  if (p != nullptr && std::memcmp(p, kSignature.data(), kSignature.size()) == 0) return 64;
  return -1;
}

int archive_read_format_ar_read_header(struct archive_read *a, struct archive_entry *entry) {
  try {
    return read_header_impl(a, entry);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Out of memory reading ar header");
    return ARCHIVE_FATAL;
  }
}

int archive_read_format_ar_read_data(struct archive_read *a, const void **buffer, size_t *size,
                                     int64_t *offset) {
  ar_read_state *ar = state_of(a);
  if (ar->entry_bytes_remaining > 0) {
    ssize_t avail;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail >= 0)
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated ar archive");
      return ARCHIVE_FATAL;
    }
    int64_t length = avail < ar->entry_bytes_remaining ? avail : ar->entry_bytes_remaining;
    *buffer = p;
    *size = static_cast<size_t>(length);
    *offset = ar->entry_offset;
    ar->entry_offset += length;
    ar->entry_bytes_remaining -= length;
    __archive_read_consume(a, length);
    return ARCHIVE_OK;
  }
  if (ar->entry_padding > 0) {
    if (__archive_read_skip(a, ar->entry_padding) < 0) return ARCHIVE_FATAL;
    ar->entry_padding = 0;
  }
  *buffer = nullptr;
  *size = 0;
  *offset = ar->entry_offset;
  return ARCHIVE_EOF;
}

int archive_read_format_ar_skip(struct archive_read *a) {
  ar_read_state *ar = state_of(a);
  int64_t request = ar->entry_bytes_remaining + ar->entry_padding;
  if (request > 0 && __archive_read_skip(a, request) < 0) return ARCHIVE_FATAL;
  ar->entry_bytes_remaining = 0;
  ar->entry_padding = 0;
  return ARCHIVE_OK;
}

int archive_read_format_ar_cleanup(struct archive_read *a) {
  std::unique_ptr<ar_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_format_ar(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_ar");
  struct archive_read *a = as_read(_a);
  std::unique_ptr<ar_read_state> ar;
  try {
    ar = std::make_unique<ar_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate ar data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(
      a, ar.get(), "ar", archive_read_format_ar_bid, nullptr, archive_read_format_ar_read_header,
      archive_read_format_ar_read_data, archive_read_format_ar_skip,
      archive_read_format_ar_cleanup);
  if (r == ARCHIVE_OK) ar.release();
  return r;
}
