// The newc cpio writer (SVR4 ASCII without checksum: magic 070701, eight
// hexadecimal digits per field, names and data padded to 4 bytes). Hard
// links are written as the link resolver hands them: every name but the last
// with no data, the last one with the data.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

constexpr int64_t kMaxField = 0xffffffffLL;

struct NewcState {
  uint64_t entry_bytes_remaining = 0;
  unsigned padding = 0;  // 0 to 3 bytes after the data
};

NewcState *state_of(struct archive_write *a) { return static_cast<NewcState *>(a->format_data); }

// Eight lower-case hexadecimal digits; out of range values become all 'f'.
void format_hex(int64_t v, char *p) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (v < 0 || v > kMaxField) {
    std::memset(p, 'f', 8);
    return;
  }
  for (int i = 7; i >= 0; --i) {
    p[i] = kHex[v & 0xf];
    v >>= 4;
  }
}

int archive_write_newc_header(struct archive_write *a, struct archive_entry *entry) {
  NewcState *newc = state_of(a);
  const mode_t type = archive_entry_filetype(entry);
  const char *symlink = archive_entry_symlink(entry);
  const size_t link_length = symlink != nullptr ? std::strlen(symlink) : 0;

  if (type != AE_IFREG) archive_entry_set_size(entry, 0);
  const int64_t filesize = link_length > 0 ? static_cast<int64_t>(link_length)
                                           : archive_entry_size(entry);
  // A clamped size field with all the data behind it would put every later
  // header out of step: refuse the entry instead.
  if (filesize > kMaxField) {
    archive_set_error(&a->archive, ERANGE, "File is too large for this cpio format");
    return ARCHIVE_FAILED;
  }

  int ret = ARCHIVE_OK;
  const uint64_t ino = static_cast<uint64_t>(archive_entry_ino64(entry));
  if (ino > 0xffffffffULL) {
    archive_set_error(&a->archive, ERANGE, "large inode number truncated");
    ret = ARCHIVE_WARN;
  }

  const char *path = archive_entry_pathname(entry);
  if (path == nullptr) path = "";
  const size_t namesize = std::strlen(path) + 1;
  const bool special = type == AE_IFBLK || type == AE_IFCHR;

  char h[110];
  std::memcpy(h, "070701", 6);
  format_hex(static_cast<int64_t>(ino & 0xffffffffULL), h + 6);
  format_hex(archive_entry_mode(entry), h + 14);
  format_hex(archive_entry_uid(entry), h + 22);
  format_hex(archive_entry_gid(entry), h + 30);
  format_hex(archive_entry_nlink(entry), h + 38);
  format_hex(archive_entry_mtime(entry), h + 46);
  format_hex(filesize, h + 54);
  format_hex(static_cast<int64_t>(archive_entry_devmajor(entry)), h + 62);
  format_hex(static_cast<int64_t>(archive_entry_devminor(entry)), h + 70);
  format_hex(special ? static_cast<int64_t>(archive_entry_rdevmajor(entry)) : 0, h + 78);
  format_hex(special ? static_cast<int64_t>(archive_entry_rdevminor(entry)) : 0, h + 86);
  format_hex(static_cast<int64_t>(namesize), h + 94);
  format_hex(0, h + 102);

  if (__archive_write_output(a, h, sizeof(h)) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (__archive_write_output(a, path, namesize) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (__archive_write_nulls(a, (4 - (sizeof(h) + namesize) % 4) % 4) != ARCHIVE_OK)
    return ARCHIVE_FATAL;

  const uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
  newc->entry_bytes_remaining = size;
  newc->padding = static_cast<unsigned>((4 - size % 4) % 4);

  if (link_length > 0) {
    if (__archive_write_output(a, symlink, link_length) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (__archive_write_nulls(a, (4 - link_length % 4) % 4) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  return ret;
}

ssize_t archive_write_newc_data(struct archive_write *a, const void *buffer, size_t size) {
  NewcState *newc = state_of(a);
  size = static_cast<size_t>(std::min<uint64_t>(size, newc->entry_bytes_remaining));
  int r = __archive_write_output(a, buffer, size);
  newc->entry_bytes_remaining -= size;
  if (r != ARCHIVE_OK) return r;
  return static_cast<ssize_t>(size);
}

int archive_write_newc_finish_entry(struct archive_write *a) {
  NewcState *newc = state_of(a);
  uint64_t zeros = newc->entry_bytes_remaining + newc->padding;
  newc->entry_bytes_remaining = 0;
  newc->padding = 0;
  return __archive_write_nulls(a, static_cast<size_t>(zeros));
}

int archive_write_newc_finish(struct archive_write *a) {
  if (a->compressor.write == nullptr) return ARCHIVE_OK;
  struct archive_entry *trailer = archive_entry_new();
  if (trailer == nullptr) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate cpio data");
    return ARCHIVE_FATAL;
  }
  archive_entry_set_nlink(trailer, 1);
  archive_entry_set_pathname(trailer, "TRAILER!!!");
  int r = archive_write_newc_header(a, trailer);
  archive_entry_free(trailer);
  return r;
}

int archive_write_newc_destroy(struct archive_write *a) {
  std::unique_ptr<NewcState> owner(state_of(a));
  a->format_data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_cpio_newc(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_cpio_newc");
  struct archive_write *a = as_write(_a);
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  std::unique_ptr<NewcState> newc;
  try {
    newc = std::make_unique<NewcState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return ARCHIVE_FATAL;
  }
  a->format_data = newc.release();
  a->pad_uncompressed = 1;
  a->format_name = "cpio";
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = archive_write_newc_header;
  a->format_write_data = archive_write_newc_data;
  a->format_finish_entry = archive_write_newc_finish_entry;
  a->format_finish = archive_write_newc_finish;
  a->format_destroy = archive_write_newc_destroy;
  _a->format = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC;
  _a->format_name = "SVR4 cpio nocrc";
  return ARCHIVE_OK;
}
