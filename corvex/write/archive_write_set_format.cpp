// Format selection by archive format code. Writers this version does not
// build are refused with a message naming them, never replaced by another.
#include <cerrno>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

// Maps a numeric format code to the setter of its writer by a linear search through a constant
// table, then returns that setter's result unchanged, so a failure inside the setter keeps its own
// message and return code.
struct FormatByCode {
  int code;
  int (*setter)(struct archive *);  // null: writer not built in this version
  const char *writer_name;
};

// Several codes may share one setter. The general ARCHIVE_FORMAT_TAR selects pax restricted, and
// ARCHIVE_FORMAT_SHAR_BASE gives the same writer as ARCHIVE_FORMAT_SHAR.
constexpr FormatByCode kFormatsByCode[] = {
    {ARCHIVE_FORMAT_CPIO, archive_write_set_format_cpio, "cpio"},
    {ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, archive_write_set_format_cpio_newc, "newc"},
    {ARCHIVE_FORMAT_CPIO_POSIX, archive_write_set_format_cpio, "cpio"},
    {ARCHIVE_FORMAT_MTREE, archive_write_set_format_mtree, "mtree"},
    {ARCHIVE_FORMAT_SHAR, archive_write_set_format_shar, "shar"},
    {ARCHIVE_FORMAT_SHAR_BASE, archive_write_set_format_shar, "shar"},
    {ARCHIVE_FORMAT_SHAR_DUMP, archive_write_set_format_shar_dump, "shardump"},
    {ARCHIVE_FORMAT_TAR, archive_write_set_format_pax_restricted, "pax restricted"},
    {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, archive_write_set_format_pax, "pax"},
    {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted,
     "pax restricted"},
    {ARCHIVE_FORMAT_TAR_USTAR, archive_write_set_format_ustar, "ustar"},
    {ARCHIVE_FORMAT_ZIP, archive_write_set_format_zip, "zip"},
};

}  // namespace

extern "C" int archive_write_set_format(struct archive *a, int code) {
  for (const FormatByCode &format : kFormatsByCode) {
    // Codes must match exactly; a family code does not stand for its variants unless it has its
    // own row.
    if (format.code != code) continue;
    if (format.setter == nullptr) {
      archive_set_error(a, EINVAL, "Format writer '%s' is not built in this version",
                        format.writer_name);
      return ARCHIVE_FATAL;
    }
    return format.setter(a);
  }
  // Reached only when no row matched, so the handle's format is left as it was.
  archive_set_error(a, EINVAL, "No such format");
  return ARCHIVE_FATAL;
}
