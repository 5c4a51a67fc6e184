// Enables every format reader that is built, in the fixed order that breaks
// ties between equal bids: ar, cpio, empty, iso9660, mtree, tar, xar, zip.
#include "archive.h"

extern "C" int archive_read_support_format_all(struct archive *a) {
  archive_read_support_format_ar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_empty(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_mtree(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_zip(a);
  return ARCHIVE_OK;
}
