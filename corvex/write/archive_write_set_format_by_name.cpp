// Format selection by name (exact comparison). Writers this version does not
// build are refused with a message naming them, never replaced by another.
#include <cerrno>
#include <cstring>

#include "archive.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

struct FormatByName {
  const char *name;
  int (*setter)(struct archive *);  // null: writer not built in this version
};

constexpr FormatByName kFormatsByName[] = {
    {"ar", archive_write_set_format_ar_bsd},
    {"arbsd", archive_write_set_format_ar_bsd},
    {"argnu", archive_write_set_format_ar_svr4},
    {"arsvr4", archive_write_set_format_ar_svr4},
    {"cpio", archive_write_set_format_cpio},
    {"mtree", archive_write_set_format_mtree},
    {"newc", archive_write_set_format_cpio_newc},
    {"odc", archive_write_set_format_cpio},
    {"pax", archive_write_set_format_pax},
    {"posix", archive_write_set_format_pax},
    {"shar", archive_write_set_format_shar},
    {"shardump", archive_write_set_format_shar_dump},
    {"ustar", archive_write_set_format_ustar},
    {"zip", archive_write_set_format_zip},
};

}  // namespace

extern "C" int archive_write_set_format_by_name(struct archive *a, const char *name) {
  if (name != nullptr) {
    for (const FormatByName &format : kFormatsByName) {
      if (std::strcmp(format.name, name) != 0) continue;
      if (format.setter == nullptr) {
        archive_set_error(a, EINVAL, "Format writer '%s' is not built in this version", name);
        return ARCHIVE_FATAL;
      }
      return format.setter(a);
    }
  }
  archive_set_error(a, EINVAL, "No such format '%s'", name != nullptr ? name : "(null)");
  return ARCHIVE_FATAL;
}
