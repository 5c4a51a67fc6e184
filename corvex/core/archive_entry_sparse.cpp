// The entry's sparse map: the data runs of a file with holes, kept in
// ascending order so that writers can store them as they come and readers
// of the archive can restore the holes.
#include <cstdint>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_layout.h"

using corvex_entry::SparseBlock;

extern "C" void archive_entry_sparse_clear(struct archive_entry *e) {
  e->sparse.clear();
  e->sparse_cursor = 0;
}

extern "C" void archive_entry_sparse_add_entry(struct archive_entry *e, int64_t offset,
                                               int64_t length) {
  if (offset < 0 || length < 0 || length > INT64_MAX - offset) return;
  if (!e->sparse.empty()) {
    SparseBlock &last = e->sparse.back();
    if (offset < last.offset + last.length) return;
    // A run that continues the previous one extends it.
    if (offset == last.offset + last.length && length > 0 && last.length > 0) {
      last.length += length;
      return;
    }
  }
  try {
    e->sparse.push_back(SparseBlock{offset, length});
  } catch (const std::bad_alloc &) {
    // Dropped runs would lose data: without memory the map is given up and
    // the entry describes the whole file.
    e->sparse.clear();
  }
}

extern "C" int archive_entry_sparse_count(struct archive_entry *e) {
  return static_cast<int>(e->sparse.size());
}

extern "C" int archive_entry_sparse_reset(struct archive_entry *e) {
  e->sparse_cursor = 0;
  return archive_entry_sparse_count(e);
}

extern "C" int archive_entry_sparse_next(struct archive_entry *e, int64_t *offset,
                                         int64_t *length) {
  if (e->sparse_cursor >= e->sparse.size()) {
    *offset = 0;
    *length = 0;
    return ARCHIVE_WARN;
  }
  const SparseBlock &b = e->sparse[e->sparse_cursor++];
  *offset = b.offset;
  *length = b.length;
  return ARCHIVE_OK;
}
