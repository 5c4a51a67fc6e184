// The ustar writer: one 512-byte header per entry, the data padded to 512
// bytes, two zero blocks at the end. Also the header formatter shared with
// the pax writer (__archive_write_format_header_ustar), which in lenient mode
// lets numbers overflow into the field terminators and then into base-256.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

// Header field offsets and widths.
constexpr size_t kName = 0, kNameSize = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116;
constexpr size_t kSize = 124, kMtime = 136;
constexpr size_t kChecksum = 148;
constexpr size_t kTypeflag = 156;
constexpr size_t kLinkname = 157, kLinknameSize = 100;
constexpr size_t kUname = 265, kUnameSize = 32;
constexpr size_t kGname = 297, kGnameSize = 32;
constexpr size_t kDevmajor = 329, kDevminor = 337;
// The prefix ends at byte 500; the last 12 bytes of the block are never filled and stay NUL from
// the template.
constexpr size_t kPrefix = 345, kPrefixSize = 155;

// Every header starts as a copy of this block.
constexpr auto kTemplate = [] {
  struct Block {
    char bytes[512];
  } t{};
  auto put = [&](size_t at, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) t.bytes[at + i] = text[i];
  };
  // Seven characters go into each 8-byte field, so the eighth stays NUL. Strict formatting
  // overwrites just the six digits and relies on this space and NUL as the terminators.
  for (size_t at : {kMode, kUid, kGid, kDevmajor, kDevminor}) put(at, "000000 ");
  put(kSize, "00000000000 ");
  put(kMtime, "00000000000 ");
  // The checksum is defined as the sum with its own field read as eight spaces, so the header
  // formatter can add up the block without special handling of these bytes.
  put(kChecksum, "        ");
  put(kTypeflag, "0");
  put(257, "ustar");
  put(263, "00");
  return t;
}();

// Octal in exactly `width` digits; out of range values fill the field with
// '0' (negative) or '7' (too large) and fail.
bool format_octal(int64_t v, char *p, size_t width) {
  if (v < 0) {
    std::memset(p, '0', width);
    return false;
  }
  // From 21 digits on, every non-negative int64_t fits (63 bits), and a shift by 64 or more would
  // be undefined, hence the guard on the width.
  if (width < 21 && static_cast<uint64_t>(v) >> (3 * width) != 0) {
    std::memset(p, '7', width);
    return false;
  }
  for (size_t i = width; i-- > 0;) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return true;
}

// Two's complement, big-endian, over all `width` bytes, marked by the top bit.
void format_256(int64_t v, char *p, size_t width) {
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = width; i-- > 0;) {
    p[i] = static_cast<char>(u & 0xff);
    // Shifts in copies of the sign by hand, because u is unsigned. In a field wider than eight
    // bytes the leading bytes thus become 0xff for a negative value and 0 otherwise.
    u = (v < 0) ? (u >> 8) | (0xffULL << 56) : u >> 8;
  }
  p[0] = static_cast<char>(static_cast<unsigned char>(p[0]) | 0x80);
}

// Strict mode accepts what fits in `digits` and nothing else. Lenient mode takes the narrowest
// octal width that holds the value, then base-256, and so never fails. With digits 6 and max_width
// 8, 262144 (8^6) becomes "1000000" over the space, 2097152 (8^7) becomes "10000000" over the NUL
// too, and 16777216 (8^8) goes to base-256.
bool format_number(int64_t v, char *p, size_t digits, size_t max_width, bool strict) {
  if (strict) return format_octal(v, p, digits);
  if (v >= 0) {
    for (size_t w = digits; w <= max_width; ++w) {
      if (w >= 21 || static_cast<uint64_t>(v) >> (3 * w) == 0) return format_octal(v, p, w);
    }
  }
  format_256(v, p, max_width);
  return true;
}

// Copies at most `width` bytes; returns false when the text was cut.
bool copy_field(char *h, size_t at, size_t width, const char *text) {
  if (text == nullptr) return true;
  size_t length = std::strlen(text);
  std::memcpy(h + at, text, std::min(length, width));
  // Text of exactly `width` bytes counts as whole even though no NUL follows it in the field.
  return length <= width;
}

// Both counts are set once a header has been written, and finish_entry brings them back to zero.
struct UstarState {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
};

UstarState *state_of(struct archive_write *a) {
  return static_cast<UstarState *>(a->format_data);
}

int archive_write_ustar_header(struct archive_write *a, struct archive_entry *entry) {
  UstarState *ustar = state_of(a);
  mode_t type = archive_entry_filetype(entry);
  // Only a plain regular file carries data. The size has to be cleared before the header is
  // formatted, because the size field and the byte counts below are both taken from the entry.
  if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
      archive_entry_symlink(entry) != nullptr)
    archive_entry_set_size(entry, 0);

  if (type == AE_IFDIR) {
    const char *path = archive_entry_pathname(entry);
    // The slash is added to the entry itself, so the caller's entry is changed. It also counts
    // towards the length limits when the path is split. A missing or empty path becomes "/".
    if (path == nullptr || *path == '\0' || path[std::strlen(path) - 1] != '/') {
      try {
        std::string with_slash = path != nullptr ? path : "";
        with_slash += '/';
        archive_entry_copy_pathname(entry, with_slash.c_str());
      } catch (const std::bad_alloc &) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate ustar data");
        return ARCHIVE_FATAL;
      }
    }
  }

  char header[512];
  // -1 derives the typeflag from the entry, and 1 asks for strict numbers. On failure nothing has
  // been output and the byte counts are untouched.
  int r = __archive_write_format_header_ustar(a, header, entry, -1, 1);
  if (r < ARCHIVE_WARN) return r;
  int r2 = __archive_write_output(a, header, sizeof(header));
  if (r2 < ARCHIVE_WARN) return r2;
  r = std::min(r, r2);

  // A negative size cannot reach this cast, since strict formatting has already failed it.
  uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
  ustar->entry_bytes_remaining = size;
  // The outer modulo turns a full block of padding into none: size 1000 gives 512 - 488 = 24,
  // while size 1024 gives 512 % 512 = 0.
  ustar->entry_padding = (512 - size % 512) % 512;
  return r;
}

ssize_t archive_write_ustar_data(struct archive_write *a, const void *buffer, size_t size) {
  UstarState *ustar = state_of(a);
  // Bytes beyond the declared size are dropped, and the return value tells the caller how many
  // were taken; once the entry is full that is 0.
  size = static_cast<size_t>(std::min<uint64_t>(size, ustar->entry_bytes_remaining));
  int r = __archive_write_output(a, buffer, size);
  ustar->entry_bytes_remaining -= size;
  if (r != ARCHIVE_OK) return r;
  return static_cast<ssize_t>(size);
}

// The data is stored as given, so it may also be moved into the archive
// around write_data (archive_write_data_from_fd).
uint64_t archive_write_ustar_data_room(struct archive_write *a) {
  return state_of(a)->entry_bytes_remaining;
}

void archive_write_ustar_data_taken(struct archive_write *a, uint64_t n) {
  // The subtraction is unsigned, so n must not exceed what archive_write_ustar_data_room reported.
  state_of(a)->entry_bytes_remaining -= n;
}

int archive_write_ustar_finish_entry(struct archive_write *a) {
  UstarState *ustar = state_of(a);
  // Declared data that never came is made up with zeros, so the next header still starts where the
  // size field says. With size 1000 and 600 bytes written, 400 + 24 = 424 zeros complete the 1024.
  uint64_t zeros = ustar->entry_bytes_remaining + ustar->entry_padding;
  ustar->entry_bytes_remaining = ustar->entry_padding = 0;
  return __archive_write_nulls(a, static_cast<size_t>(zeros));
}

int archive_write_ustar_finish(struct archive_write *a) {
  // Without an output there is nothing to terminate, and this counts as success.
  if (a->compressor.write == nullptr) return ARCHIVE_OK;
  return __archive_write_nulls(a, 1024);
}

int archive_write_ustar_destroy(struct archive_write *a) {
  // Takes back the state that the setter released into format_data and frees it on return.
  std::unique_ptr<UstarState> owner(state_of(a));
  a->format_data = nullptr;
  // These two hooks must go with the state: the zip setter does not assign them, so leftovers
  // would read its state as a UstarState.
  a->format_data_room = nullptr;
  a->format_data_taken = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

// Fills h completely from the entry and outputs nothing. Most failures only set ret and let the
// work go on, so when several fields are bad, the last error message is the one that remains.
int __archive_write_format_header_ustar(struct archive_write *a, char h[512],
                                        struct archive_entry *entry, int tartype, int strict) {
  struct archive *handle = &a->archive;
  int ret = ARCHIVE_OK;
  std::memcpy(h, kTemplate.bytes, 512);

  // Name: whole when it fits, else split at a '/' into prefix and name.
  const char *path = archive_entry_pathname(entry);
  size_t path_length = path != nullptr ? std::strlen(path) : 0;
  if (path_length <= kNameSize) {
    if (path_length > 0) std::memcpy(h + kName, path, path_length);
  } else {
    const char *end = path + path_length;
    // Starting 101 bytes before the end, the first slash found leaves a name of at most 100 bytes
    // and the shortest possible prefix. For a 150-byte path the search starts at index 49; a slash
    // at index 60 gives a 60-byte prefix and an 89-byte name. The slash itself is not stored.
    const char *slash = std::find(path + path_length - kNameSize - 1, end, '/');
    // A split at a leading slash would leave an empty prefix and lose the slash, so the next one
    // is tried.
    if (slash == path) slash = std::find(path + 1, end, '/');
    // Fails when there is no slash, when the name would be empty, or when the prefix is over 155
    // bytes.
    if (slash == end || slash + 1 == end || static_cast<size_t>(slash - path) > kPrefixSize) {
      archive_set_error(handle, ENAMETOOLONG, "Pathname too long");
      ret = ARCHIVE_FAILED;
    } else {
      std::memcpy(h + kPrefix, path, static_cast<size_t>(slash - path));
      std::memcpy(h + kName, slash + 1, static_cast<size_t>(end - slash - 1));
    }
  }

  const char *link = archive_entry_hardlink(entry);
  char derived_type = 0;
  if (link != nullptr) {
    // A hard link takes precedence over both the symlink target and the file type.
    derived_type = '1';
  } else {
    link = archive_entry_symlink(entry);
  }
  if (link != nullptr && *link != '\0' && !copy_field(h, kLinkname, kLinknameSize, link)) {
    archive_set_error(handle, ENAMETOOLONG, "Link contents too long");
    ret = ARCHIVE_FAILED;
  }

  const char *uname = archive_entry_uname(entry);
  if (uname != nullptr && *uname != '\0' && !copy_field(h, kUname, kUnameSize, uname)) {
    archive_set_error(handle, ARCHIVE_ERRNO_MISC, "Username too long");
    ret = ARCHIVE_FAILED;
  }
  const char *gname = archive_entry_gname(entry);
  if (gname != nullptr && *gname != '\0' && !copy_field(h, kGname, kGnameSize, gname)) {
    archive_set_error(handle, ARCHIVE_ERRNO_MISC, "Group name too long");
    ret = ARCHIVE_FAILED;
  }

  struct NumberField {
    int64_t value;
    size_t at, digits, max_width;
    const char *message;
  };
  const NumberField numbers[] = {
      {static_cast<int64_t>(archive_entry_mode(entry) & 07777), kMode, 6, 8,
       "Numeric mode too large"},
      {static_cast<int64_t>(archive_entry_uid(entry)), kUid, 6, 8, "Numeric user ID too large"},
      {static_cast<int64_t>(archive_entry_gid(entry)), kGid, 6, 8, "Numeric group ID too large"},
      {archive_entry_size(entry), kSize, 11, 12, "File size out of range"},
      {static_cast<int64_t>(archive_entry_mtime(entry)), kMtime, 11, 11,
       "File modification time too large"},
  };
  for (const NumberField &field : numbers) {
    if (!format_number(field.value, h + field.at, field.digits, field.max_width, strict != 0)) {
      archive_set_error(handle, ERANGE, "%s", field.message);
      ret = ARCHIVE_FAILED;
    }
  }
  mode_t type = archive_entry_filetype(entry);
  // For other types the device fields keep the zeros of the template.
  if (type == AE_IFBLK || type == AE_IFCHR) {
    if (!format_number(static_cast<int64_t>(archive_entry_rdevmajor(entry)), h + kDevmajor, 6, 8,
                       strict != 0)) {
      archive_set_error(handle, ERANGE, "Major device number too large");
      ret = ARCHIVE_FAILED;
    }
    if (!format_number(static_cast<int64_t>(archive_entry_rdevminor(entry)), h + kDevminor, 6, 8,
                       strict != 0)) {
      archive_set_error(handle, ERANGE, "Minor device number too large");
      ret = ARCHIVE_FAILED;
    }
  }

  // An explicit tartype or a hard link skips the switch, so the file type is judged only when
  // neither is given.
  if (tartype >= 0) {
    h[kTypeflag] = static_cast<char>(tartype);
  } else if (derived_type != 0) {
    h[kTypeflag] = derived_type;
  } else {
    switch (type) {
      case AE_IFREG: h[kTypeflag] = '0'; break;
      case AE_IFLNK: h[kTypeflag] = '2'; break;
      case AE_IFCHR: h[kTypeflag] = '3'; break;
      case AE_IFBLK: h[kTypeflag] = '4'; break;
      case AE_IFDIR: h[kTypeflag] = '5'; break;
      case AE_IFIFO: h[kTypeflag] = '6'; break;
      case AE_IFSOCK:
        archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        return ARCHIVE_FAILED;
      default:
        archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT,
                          "tar format cannot archive this (mode=0%lo)",
                          static_cast<unsigned long>(archive_entry_mode(entry)));
        ret = ARCHIVE_FAILED;
    }
  }

  // This has to come last, as any later change to h would invalidate the sum. The largest sum, 512
  // * 255 = 130560, is 377000 in octal, so six digits are enough. The field ends up as digits, NUL
  // and the template's space.
  unsigned int sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  format_octal(sum, h + kChecksum, 6);
  h[kChecksum + 6] = '\0';
  return ret;
}

extern "C" int archive_write_set_format_ustar(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_ustar");
  struct archive_write *a = as_write(_a);
  // The previous format frees its own state before its hooks are replaced. The pointer is then
  // cleared so that a failed allocation below cannot lead to a second destroy.
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  std::unique_ptr<UstarState> ustar;
  try {
    ustar = std::make_unique<UstarState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate ustar data");
    return ARCHIVE_FATAL;
  }
  // Ownership passes to the archive here, and archive_write_ustar_destroy, installed below, ends
  // it.
  a->format_data = ustar.release();
  a->pad_uncompressed = 1;
  a->format_name = "ustar";
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = archive_write_ustar_header;
  a->format_write_data = archive_write_ustar_data;
  a->format_data_room = archive_write_ustar_data_room;
  a->format_data_taken = archive_write_ustar_data_taken;
  a->format_finish_entry = archive_write_ustar_finish_entry;
  a->format_finish = archive_write_ustar_finish;
  a->format_destroy = archive_write_ustar_destroy;
  _a->format = ARCHIVE_FORMAT_TAR_USTAR;
  _a->format_name = "POSIX ustar";
  return ARCHIVE_OK;
}
