// Helpers shared by the compressor tests: a test-local format writer that
// passes entry data straight to the compressor (so the compressed stream holds
// exactly the bytes written), and a client that collects what the compressor
// hands it.
#ifndef CORVEX_TESTS_COMPRESSOR_TEST_SUPPORT_H
#define CORVEX_TESTS_COMPRESSOR_TEST_SUPPORT_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "write/archive_write_private.h"

namespace compressor_test {

inline int raw_write_header(struct archive_write *, struct archive_entry *) { return ARCHIVE_OK; }
inline ssize_t raw_write_data(struct archive_write *a, const void *buffer, size_t size) {
  const int r = __archive_write_output(a, buffer, size);
  return r == ARCHIVE_OK ? static_cast<ssize_t>(size) : r;
}
inline int raw_finish_entry(struct archive_write *) { return ARCHIVE_OK; }
inline int raw_destroy(struct archive_write *) { return ARCHIVE_OK; }

// Installs the raw format on write handle `a`; `pad_uncompressed` is what the
// format asks of the compressor.
inline void select_raw_format(struct archive *a, bool pad_uncompressed) {
  struct archive_write *w = as_write(a);
  w->format_name = "raw";
  w->format_write_header = raw_write_header;
  w->format_write_data = raw_write_data;
  w->format_finish_entry = raw_finish_entry;
  w->format_destroy = raw_destroy;
  w->pad_uncompressed = pad_uncompressed ? 1 : 0;
}

// Collects the client's output and the length of every client call. It may
// accept only part of each offer, or fail ("sink refuses", EIO).
struct Sink {
  std::string bytes;
  std::vector<size_t> offers;
  size_t accept_at_most = SIZE_MAX;
  bool fail = false;
  bool opened = false;
};

inline int sink_open(struct archive *, void *data) {
  static_cast<Sink *>(data)->opened = true;
  return ARCHIVE_OK;
}

inline ssize_t sink_write(struct archive *a, void *data, const void *buffer, size_t length) {
  auto *s = static_cast<Sink *>(data);
  s->offers.push_back(length);
  if (s->fail) {
    archive_set_error(a, EIO, "sink refuses");
    return -1;
  }
  const size_t n = std::min(length, s->accept_at_most);
  s->bytes.append(static_cast<const char *>(buffer), n);
  return static_cast<ssize_t>(n);
}

}  // namespace compressor_test

#endif
