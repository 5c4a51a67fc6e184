// The empty-input format: lets a stream with no bytes at all read as an
// archive without entries. It bids only when nothing at all is readable, so
// any real format wins on a non-empty stream.
#include "archive.h"
#include "read/archive_read_private.h"

namespace {

int archive_read_format_empty_bid(struct archive_read *a) {
  ssize_t avail = 0;
  if (__archive_read_ahead(a, 1, &avail) == nullptr && avail == 0) return 1;
  return -1;
}

int archive_read_format_empty_read_header(struct archive_read *a, struct archive_entry *) {
  a->archive.format = ARCHIVE_FORMAT_EMPTY;
  a->archive.format_name = "Empty file";
  return ARCHIVE_EOF;
}

int archive_read_format_empty_read_data(struct archive_read *, const void **, size_t *,
                                        int64_t *) {
  return ARCHIVE_EOF;
}

}  // namespace

extern "C" int archive_read_support_format_empty(struct archive *handle) {
  return __archive_read_register_format(as_read(handle), nullptr, nullptr,
                                        archive_read_format_empty_bid, nullptr,
                                        archive_read_format_empty_read_header,
                                        archive_read_format_empty_read_data, nullptr, nullptr);
}
