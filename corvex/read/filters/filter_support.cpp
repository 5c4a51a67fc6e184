// Plumbing shared by the read filters; see filter_support.h.
#include "read/filters/filter_support.h"

#include <algorithm>
#include <climits>

// No step here reports a failure, so the result is ARCHIVE_OK whenever the call returns.
int __archive_read_filter_register(
    struct archive *a,
    int (*bid)(struct archive_read_filter_bidder *, struct archive_read_filter *),
    int (*init)(struct archive_read_filter *), int (*free)(struct archive_read_filter_bidder *),
    void *data) {
  struct archive_read_filter_bidder *bidder = __archive_read_get_bidder(as_read(a));
  bidder->data = data;
  bidder->bid = bid;
  bidder->init = init;
  bidder->options = nullptr;
  bidder->free = free;
  return ARCHIVE_OK;
}

// Belongs at the end of a stage's init: until then xz_lzma_bidder_init keeps the state in a
// unique_ptr, so an early error return frees it without `close`.
void __archive_read_filter_install(struct archive_read_filter *self, void *data,
                                   ssize_t (*read)(struct archive_read_filter *, const void **),
                                   int (*close)(struct archive_read_filter *)) {
  self->data = data;
  self->read = read;
  self->skip = nullptr;
  self->close = close;
}

void __archive_read_filter_set_truncated(struct archive_read_filter *self, const char *kind) {
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated %s input",
                    kind);
}

const void *__archive_read_filter_input(struct archive_read_filter *self, const char *kind,
                                        unsigned *offered) {
  ssize_t avail = 0;
  // On null, the sign of `avail` tells a failed read (negative) from the end of the stream.
  const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
  if (in == nullptr) {
    if (avail >= 0) __archive_read_filter_set_truncated(self, kind);  // else upstream's message
    // `*offered` stays unwritten here, so callers must test the pointer first.
    return nullptr;
  }
  *offered = static_cast<unsigned>(std::min<ssize_t>(avail, UINT_MAX));
  // Bytes beyond the UINT_MAX cap stay upstream for a later call, since nothing is consumed here.
  return in;
}
