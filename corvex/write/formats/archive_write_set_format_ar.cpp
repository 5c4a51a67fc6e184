// Writer for "ar" archives, GNU/SVR4 and BSD kinds: the signature
// "!<arch>\n", then per member a 60-byte text header, the data and a newline
// when the data length is odd. Only the base name of each member is stored.
//
// Long names: the BSD kind puts them at the start of the member's data
// ("#1/<length>" in the name field). The GNU kind refers to a string table
// that the caller writes first as a member named "//" (names ended by "/\n");
// the writer captures that member's data and looks each long name up in it.
// The symbol tables "/" and "__.SYMDEF" pass through like members.
//
// The header layout (read/formats/ar_layout.h) is the one the ar reader reads.
#include <algorithm>
#include <cerrno>
#include <cstdint>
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
#include "read/formats/ar_layout.h"

namespace {

using namespace ar_layout;

// GNU names up to this length fit the name field with their ending '/'.
constexpr size_t kGnuShortName = 15;
// BSD names up to this length (and without blanks) fill the field as they are.
constexpr size_t kBsdShortName = 16;

struct ar_write_state {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  bool is_strtab = false;   // the current member is the GNU string table
  bool has_strtab = false;  // a string table member has been written
  std::vector<char> strtab;
};

ar_write_state *state_of(struct archive_write *a) {
  return static_cast<ar_write_state *>(a->format_data);
}

// Writes the decimal (base 10) or octal (base 8) digits of `v` left-aligned
// into the blank field. A negative value fills the field with '0', one too
// large with the base's highest digit; both return false.
bool format_number(int64_t v, char *field, size_t width, unsigned base) {
  if (v < 0) {
    std::memset(field, '0', width);
    return false;
  }
  char digits[24];
  size_t count = 0;
  uint64_t u = static_cast<uint64_t>(v);
  do {
    digits[count++] = static_cast<char>('0' + u % base);
    u /= base;
  } while (u != 0);
  if (count > width) {
    std::memset(field, base == 10 ? '9' : '7', width);
    return false;
  }
  for (size_t i = 0; i < count; ++i) field[i] = digits[count - 1 - i];
  return true;
}

bool format_decimal(int64_t v, char *field, size_t width) {
  return format_number(v, field, width, 10);
}
bool format_octal(int64_t v, char *field, size_t width) {
  return format_number(v, field, width, 8);
}

// Refuses the member: nothing of it is written and its data is dropped. The
// entry is missing from the archive, so the status says the entry failed
// (a warning would let a caller count it as written).
int fail(struct archive_write *a, int error_number, const char *message) {
  archive_set_error(&a->archive, error_number, "%s", message);
  return ARCHIVE_FAILED;
}

int write_header_impl(struct archive_write *a, struct archive_entry *entry) {
  ar_write_state *ar = state_of(a);
  // A member refused below is skipped: none of its data may reach the output.
  ar->is_strtab = false;
  ar->entry_bytes_remaining = 0;
  ar->entry_padding = 0;

  const char *path = archive_entry_pathname(entry);
  if (path == nullptr || *path == '\0') return fail(a, EINVAL, "Invalid filename");
  const std::string_view pathname(path);

  if (a->archive.position_uncompressed == 0) {
    int r = __archive_write_output(a, kSignature.data(), kSignature.size());
    if (r != ARCHIVE_OK) return r;
  }

  char header[kHeaderSize];
  std::memset(header, ' ', sizeof(header));
  header[kFmagOffset] = '`';
  header[kFmagOffset + 1] = '\n';
  char *name_field = header + kNameOffset;

  int64_t size = archive_entry_size(entry);
  std::string_view bsd_long_name;
  const bool pseudo = pathname == "/" || pathname == "__.SYMDEF" || pathname == "//";

  if (pathname == "//") {
    // A second table would leave the names of the first unreachable and the
    // one captured no longer the one in the archive.
    if (ar->has_strtab) return fail(a, EINVAL, "More than one string tables exist");
    std::memcpy(name_field, "//", 2);
    ar->is_strtab = true;
  } else {
    if (pseudo) {
      std::memcpy(name_field, pathname.data(), pathname.size());
    } else {
      const size_t slash = pathname.rfind('/');
      const std::string_view base =
          slash == std::string_view::npos ? pathname : pathname.substr(slash + 1);
      if (base.empty()) return fail(a, EINVAL, "Invalid filename");
      if (a->archive.format == ARCHIVE_FORMAT_AR_GNU) {
        if (base.size() <= kGnuShortName) {
          std::memcpy(name_field, base.data(), base.size());
          name_field[base.size()] = '/';
        } else {
          if (!ar->has_strtab) return fail(a, EINVAL, "Can't find string table");
          std::string key;
          try {
            key.reserve(base.size() + 2);
            key.append(base).append("/\n");
          } catch (const std::bad_alloc &) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate filename buffer");
            return ARCHIVE_FATAL;
          }
          auto found = std::search(ar->strtab.begin(), ar->strtab.end(), key.begin(), key.end());
          if (found == ar->strtab.end()) return fail(a, EINVAL, "Invalid string table");
          name_field[0] = '/';
          if (!format_decimal(found - ar->strtab.begin(), name_field + 1, kNameWidth - 1))
            return fail(a, ERANGE, "string table offset too large");
        }
      } else {
        if (base.size() <= kBsdShortName && base.find(' ') == std::string_view::npos) {
          std::memcpy(name_field, base.data(), base.size());
        } else {
          std::memcpy(name_field, "#1/", 3);
          if (!format_decimal(static_cast<int64_t>(base.size()), name_field + 3,
                              kNameWidth - 3))
            return fail(a, ERANGE, "File name too long");
          bsd_long_name = base;
          size += static_cast<int64_t>(base.size());
        }
      }
    }
    if (!format_decimal(archive_entry_mtime(entry), header + kDateOffset, kDateWidth))
      return fail(a, ERANGE, "File modification time too large");
    if (!format_decimal(archive_entry_uid(entry), header + kUidOffset, kUidWidth))
      return fail(a, ERANGE, "Numeric user ID too large");
    if (!format_decimal(archive_entry_gid(entry), header + kGidOffset, kGidWidth))
      return fail(a, ERANGE, "Numeric group ID too large");
    if (!format_octal(archive_entry_mode(entry), header + kModeOffset, kModeWidth))
      return fail(a, ERANGE, "Numeric mode too large");
    // A name that comes as a link to an earlier one without data (a copy of
    // another archive's link entry) would become an empty member.
    if (!pseudo && archive_entry_hardlink(entry) != nullptr && size <= 0)
      return fail(a, EINVAL, "Hard link without its data: the ar format cannot store it");
    if (!pseudo && archive_entry_filetype(entry) != AE_IFREG)
      return fail(a, EINVAL, "Regular file required for non-pseudo member");

  }

  if (!format_decimal(size, header + kSizeOffset, kSizeWidth))
    return fail(a, ERANGE, "File size out of range");

  int r = __archive_write_output(a, header, sizeof(header));
  if (r != ARCHIVE_OK) return r;
  ar->entry_bytes_remaining = static_cast<uint64_t>(size);
  ar->entry_padding = static_cast<uint64_t>(size) % 2;

  if (!bsd_long_name.empty()) {
    r = __archive_write_output(a, bsd_long_name.data(), bsd_long_name.size());
    if (r != ARCHIVE_OK) return r;
    ar->entry_bytes_remaining -= bsd_long_name.size();
  }
  return ARCHIVE_OK;
}

int archive_write_ar_header(struct archive_write *a, struct archive_entry *entry) {
  try {
    return write_header_impl(a, entry);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate filename buffer");
    return ARCHIVE_FATAL;
  }
}

ssize_t archive_write_ar_data(struct archive_write *a, const void *buffer, size_t size) {
  ar_write_state *ar = state_of(a);
  size = static_cast<size_t>(std::min<uint64_t>(size, ar->entry_bytes_remaining));
  if (size == 0) return 0;
  if (ar->is_strtab) {
    // The table may arrive in several calls; it is complete when the
    // member's data is.
    const char *bytes = static_cast<const char *>(buffer);
    try {
      ar->strtab.insert(ar->strtab.end(), bytes, bytes + size);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate strtab buffer");
      return ARCHIVE_FATAL;
    }
    ar->has_strtab = true;
  }
  int r = __archive_write_output(a, buffer, size);
  if (r != ARCHIVE_OK) return r;
  ar->entry_bytes_remaining -= size;
  return static_cast<ssize_t>(size);
}

int archive_write_ar_finish_entry(struct archive_write *a) {
  ar_write_state *ar = state_of(a);
  int status = ARCHIVE_OK;
  if (ar->entry_bytes_remaining > 0) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Entry remaining bytes larger than 0");
    status = ARCHIVE_WARN;
    // The header promised these bytes: zeros keep every later member where
    // a reader looks for it.
    uint64_t missing = ar->entry_bytes_remaining;
    ar->entry_bytes_remaining = 0;
    int r = __archive_write_nulls(a, static_cast<size_t>(missing));
    if (r != ARCHIVE_OK) return r;
  }
  if (ar->entry_padding > 0) {
    ar->entry_padding = 0;
    int r = __archive_write_output(a, "\n", 1);
    if (r != ARCHIVE_OK) return r;
  }
  return status;
}

int archive_write_ar_finish(struct archive_write *a) {
  if (a->compressor.write == nullptr) return ARCHIVE_OK;  // never opened
  if (a->archive.position_uncompressed == 0)
    return __archive_write_output(a, kSignature.data(), kSignature.size());
  return ARCHIVE_OK;
}

int archive_write_ar_destroy(struct archive_write *a) {
  std::unique_ptr<ar_write_state> owned(state_of(a));
  a->format_data = nullptr;
  return ARCHIVE_OK;
}

// The setup both kinds share; the caller sets the format code and name.
int archive_write_set_format_ar(struct archive_write *a) {
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  a->format_data = nullptr;
  std::unique_ptr<ar_write_state> ar;
  try {
    ar = std::make_unique<ar_write_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate ar data");
    return ARCHIVE_FATAL;
  }
  a->format_data = ar.release();
  // ar has no end marker: zeros after the last member would read as a
  // damaged member header, so the last block is not padded unless the
  // caller chose a last-block size.
  if (a->bytes_in_last_block < 0) a->bytes_in_last_block = 1;
  a->format_name = "ar";
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = archive_write_ar_header;
  a->format_write_data = archive_write_ar_data;
  a->format_finish_entry = archive_write_ar_finish_entry;
  a->format_finish = archive_write_ar_finish;
  a->format_destroy = archive_write_ar_destroy;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_ar_bsd(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_ar_bsd");
  int r = archive_write_set_format_ar(as_write(_a));
  if (r != ARCHIVE_OK) return r;
  _a->format = ARCHIVE_FORMAT_AR_BSD;
  _a->format_name = "ar (BSD)";
  return ARCHIVE_OK;
}

extern "C" int archive_write_set_format_ar_svr4(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_ar_svr4");
  int r = archive_write_set_format_ar(as_write(_a));
  if (r != ARCHIVE_OK) return r;
  _a->format = ARCHIVE_FORMAT_AR_GNU;
  _a->format_name = "ar (GNU/SVR4)";
  return ARCHIVE_OK;
}
