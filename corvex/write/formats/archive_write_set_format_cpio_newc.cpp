// The newc cpio writer (SVR4 ASCII without checksum: magic 070701, eight
// hexadecimal digits per field, names and data padded to 4 bytes). Hard
// links are written as the link resolver hands them: every name but the last
// with no data, the last one with the data.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"
#include "write/formats/archive_write_cpio_common.h"

namespace {

// The largest value of eight hexadecimal digits, 4294967295. It also serves as the file size
// limit, one byte short of 4 GiB.
constexpr int64_t kMaxField = 0xffffffffLL;

// Lives in format_data from setup to destroy. Inode numbers are stored as they come, so nothing
// but the current entry's debt has to be remembered.
struct NewcState {
  CpioEntryData entry;  // padding: 0 to 3 bytes after the data
};

NewcState *state_of(struct archive_write *a) { return static_cast<NewcState *>(a->format_data); }

// Eight lower-case hexadecimal digits; out of range values become all 'f'.
void format_hex(int64_t v, char *p) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (v < 0 || v > kMaxField) {
    std::memset(p, 'f', 8);
    return;
  }
  // Fills from the right, four bits at a time: 1000 becomes "000003e8".
  for (int i = 7; i >= 0; --i) {
    p[i] = kHex[v & 0xf];
    v >>= 4;
  }
}

// A size over the limit is refused before any output. A large inode number only lowers the result
// to a warning, and the entry is still written in full.
int archive_write_newc_header(struct archive_write *a, struct archive_entry *entry) {
  NewcState *newc = state_of(a);
  CpioEntryFields f;
  const int fields = __archive_write_cpio_entry_fields(a, entry, kMaxField, &f);
  if (fields != ARCHIVE_OK) return fields;

  int ret = ARCHIVE_OK;
  // The unsigned conversion makes a negative number a very large one, so it takes the warning path
  // as well.
  const uint64_t ino = static_cast<uint64_t>(archive_entry_ino64(entry));
  if (ino > 0xffffffffULL) {
    archive_set_error(&a->archive, ERANGE, "large inode number truncated");
    ret = ARCHIVE_WARN;
  }

  const bool special = f.type == AE_IFBLK || f.type == AE_IFCHR;

  // The 6-byte magic and 13 fields of 8 digits make 110 bytes.
  char h[110];
  std::memcpy(h, "070701", 6);
  // Keeps the low 32 bits: 0x100000005 is stored as "00000005".
  format_hex(static_cast<int64_t>(ino & 0xffffffffULL), h + 6);
  format_hex(archive_entry_mode(entry), h + 14);
  format_hex(archive_entry_uid(entry), h + 22);
  format_hex(archive_entry_gid(entry), h + 30);
  format_hex(archive_entry_nlink(entry), h + 38);
  format_hex(archive_entry_mtime(entry), h + 46);
  format_hex(f.filesize, h + 54);
  format_hex(static_cast<int64_t>(archive_entry_devmajor(entry)), h + 62);
  format_hex(static_cast<int64_t>(archive_entry_devminor(entry)), h + 70);
  // Device numbers of the entry itself exist for block and character devices only; other types
  // store 0.
  format_hex(special ? static_cast<int64_t>(archive_entry_rdevmajor(entry)) : 0, h + 78);
  format_hex(special ? static_cast<int64_t>(archive_entry_rdevminor(entry)) : 0, h + 86);
  format_hex(static_cast<int64_t>(f.namesize), h + 94);
  // The checksum field, which stays zero under this magic.
  format_hex(0, h + 102);

  if (__archive_write_output(a, h, sizeof(h)) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (__archive_write_output(a, f.path, f.namesize) != ARCHIVE_OK) return ARCHIVE_FATAL;
  // The padding counts from the start of the header. The trailer name has 11 bytes with its NUL,
  // 110 + 11 = 121, so 3 zeros bring it to 124. The outer % 4 turns a computed 4 into 0 when the
  // sum is already aligned.
  if (__archive_write_nulls(a, (4 - (sizeof(h) + f.namesize) % 4) % 4) != ARCHIVE_OK)
    return ARCHIVE_FATAL;

  // For a symbolic link this is 0, which leaves nothing for the finish step; the target and its
  // own padding are written below.
  const uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
  newc->entry.remaining = size;
  // A size of 10 needs 2 zeros, a size of 8 none.
  newc->entry.padding = static_cast<unsigned>((4 - size % 4) % 4);

  if (f.link_length > 0) {
    if (__archive_write_output(a, f.symlink, f.link_length) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // The target counts as file data and is aligned the same way: 7 bytes take 1 zero.
    if (__archive_write_nulls(a, (4 - f.link_length % 4) % 4) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
  }
  // The warning is returned only now, after header, name and any link target are out, so the
  // caller can go on with the data.
  return ret;
}

ssize_t archive_write_newc_data(struct archive_write *a, const void *buffer, size_t size) {
  return __archive_write_cpio_data(a, state_of(a)->entry, buffer, size);
}

int archive_write_newc_finish_entry(struct archive_write *a) {
  return __archive_write_cpio_finish_entry(a, state_of(a)->entry);
}

// Inode number 0 and size 0 keep the trailer clear of the warning and the size check.
int archive_write_newc_finish(struct archive_write *a) {
  return __archive_write_cpio_trailer(a, archive_write_newc_header);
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
  // The old state is freed by its own format's callback before format_data is overwritten.
  // Clearing the pointer keeps a failed allocation from leaving a callback for freed state.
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
