// Enables every built-in read filter kind. The order of registration is the
// tie-break order of the filter bidding, so it is fixed.
#include "read/archive_read_private.h"

extern "C" int archive_read_support_compression_all(struct archive *a) {
  archive_read_support_compression_bzip2(a);
  archive_read_support_compression_compress(a);
  archive_read_support_compression_gzip(a);
  archive_read_support_compression_lzma(a);
  archive_read_support_compression_xz(a);
  archive_read_support_compression_zstd(a);
  archive_read_support_compression_lz4(a);
  archive_read_support_compression_lzip(a);
  archive_read_support_compression_uu(a);
  archive_read_support_compression_rpm(a);
  archive_clear_error(a);
  return ARCHIVE_OK;
}
