// The odc cpio writer (magic 070707, octal fields, no padding). Its inode
// field holds 18 bits, so files get small synthetic inode numbers: one per
// entry, shared by the names of a file with several links.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"
#include "write/formats/archive_write_cpio_common.h"

namespace {

// 262143, the largest value of six octal digits. The header refuses to go beyond it, since clamped
// numbers would make unrelated files look like names of one file.
constexpr int64_t kMaxSyntheticIno = 0777777;
// 8589934591, one byte short of 8 GiB.
constexpr int64_t kMaxFileSize = 077777777777;  // 11 octal digits

// Lives in format_data from setup to destroy. `entry` is refilled by each header that gets
// written, while the counter and the table run through the whole archive.
struct OdcState {
  CpioEntryData entry;  // never padded
  int64_t last_ino = 0;
  // The entry's own inode number -> synthetic number, for multiply linked files.
  std::unordered_map<int64_t, int64_t> ino_table;
};

OdcState *state_of(struct archive_write *a) { return static_cast<OdcState *>(a->format_data); }

// `digits` octal digits, leading zeros; out of range values become all '7'.
void format_octal(int64_t v, char *p, int digits) {
  // A value fits when nothing is left above its 3 * digits low bits: 0777777 fits six digits,
  // 01000000 does not. From 21 digits on, 63 bits are covered and the shift is skipped, as
  // shifting by 64 or more is undefined.
  bool fits = v >= 0 && (digits >= 21 || (static_cast<uint64_t>(v) >> (3 * digits)) == 0);
  if (!fits) {
    std::memset(p, '7', static_cast<size_t>(digits));
    return;
  }
  // Fills from the right, lowest three bits first, so mode 0100644 becomes "100644".
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

// Synthetic number for the entry, or -1 (with a message) when the table
// cannot grow.
int64_t synthesize_ino_value(struct archive_write *a, OdcState *cpio, struct archive_entry *entry) {
  // An entry without an inode number, such as the trailer, keeps 0 and uses up no synthetic
  // number.
  int64_t ino = archive_entry_ino64(entry);
  if (ino == 0) return 0;
  // A file with a single name is not looked up again, so it takes the next number without growing
  // the table.
  if (archive_entry_nlink(entry) < 2) return ++cpio->last_ino;
  try {
    // The first name of a linked file claims last_ino + 1 and later names find that slot. With
    // last_ino at 3, inode 5000 gets 4, and its second name gets 4 again. The counter moves only
    // after an insertion, so neither a repeat nor a failed allocation skips a number.
    auto [slot, inserted] = cpio->ino_table.try_emplace(ino, cpio->last_ino + 1);
    if (inserted) ++cpio->last_ino;
    return slot->second;
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "No memory for ino translation table");
    return -1;
  }
}

// Size, name length and inode number are checked before the first byte goes out, so a refused
// entry leaves no partial header behind.
int archive_write_cpio_header(struct archive_write *a, struct archive_entry *entry) {
  OdcState *cpio = state_of(a);
  CpioEntryFields f;
  const int fields = __archive_write_cpio_entry_fields(a, entry, kMaxFileSize, &f);
  if (fields != ARCHIVE_OK) return fields;
  // Like a clamped size, a clamped namesize would misplace everything after it.
  if (f.namesize > 0777777) {
    archive_set_error(&a->archive, ENAMETOOLONG, "Pathname too long");
    return ARCHIVE_FAILED;
  }

  int64_t ino = synthesize_ino_value(a, cpio, entry);
  if (ino < 0) return ARCHIVE_FATAL;
  if (ino > kMaxSyntheticIno) {
    archive_set_error(&a->archive, ERANGE, "Too many files for this cpio format");
    return ARCHIVE_FATAL;
  }

  // Nine fields of 6 digits and two of 11, the time and the file size, make 76 bytes. A clamped
  // field keeps its width, so the offsets hold whatever the values are.
  char h[76];
  format_octal(070707, h + 0, 6);
  format_octal(static_cast<int64_t>(archive_entry_dev(entry)), h + 6, 6);
  format_octal(ino, h + 12, 6);
  format_octal(archive_entry_mode(entry), h + 18, 6);
  format_octal(archive_entry_uid(entry), h + 24, 6);
  format_octal(archive_entry_gid(entry), h + 30, 6);
  format_octal(archive_entry_nlink(entry), h + 36, 6);
  // Only block and character devices have a device number of their own to store; other types get
  // 0.
  format_octal((f.type == AE_IFBLK || f.type == AE_IFCHR)
                   ? static_cast<int64_t>(archive_entry_rdev(entry)) : 0,
               h + 42, 6);
  format_octal(archive_entry_mtime(entry), h + 48, 11);
  format_octal(static_cast<int64_t>(f.namesize), h + 59, 6);
  format_octal(f.filesize, h + 65, 11);

  if (__archive_write_output(a, h, sizeof(h)) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (__archive_write_output(a, f.path, f.namesize) != ARCHIVE_OK) return ARCHIVE_FATAL;

  // Taken from the entry, not from f.filesize: for a symbolic link that is 0, because its target
  // is written right below and later data calls must add nothing.
  cpio->entry.remaining = static_cast<uint64_t>(archive_entry_size(entry));
  if (f.link_length > 0)
    return __archive_write_output(a, f.symlink, f.link_length) == ARCHIVE_OK ? ARCHIVE_OK
                                                                              : ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

ssize_t archive_write_cpio_data(struct archive_write *a, const void *buffer, size_t size) {
  return __archive_write_cpio_data(a, state_of(a)->entry, buffer, size);
}

int archive_write_cpio_finish_entry(struct archive_write *a) {
  return __archive_write_cpio_finish_entry(a, state_of(a)->entry);
}

// The trailer goes through the ordinary header path: 76 header bytes and the 11 of its name with
// the NUL.
int archive_write_cpio_finish(struct archive_write *a) {
  return __archive_write_cpio_trailer(a, archive_write_cpio_header);
}

int archive_write_cpio_destroy(struct archive_write *a) {
  std::unique_ptr<OdcState> owner(state_of(a));
  a->format_data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_cpio(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_cpio");
  struct archive_write *a = as_write(_a);
  // The previous format frees its state through its own callback. The pointer is then cleared, so
  // a failed allocation below does not leave a destroy callback for state that is gone.
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  std::unique_ptr<OdcState> cpio;
  try {
    cpio = std::make_unique<OdcState>();
    // Reserving allocates too, hence its place inside the try block.
    cpio->ino_table.reserve(512);
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return ARCHIVE_FATAL;
  }
  a->format_data = cpio.release();
  a->pad_uncompressed = 1;
  a->format_name = "cpio";
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = archive_write_cpio_header;
  a->format_write_data = archive_write_cpio_data;
  a->format_finish_entry = archive_write_cpio_finish_entry;
  a->format_finish = archive_write_cpio_finish;
  a->format_destroy = archive_write_cpio_destroy;
  _a->format = ARCHIVE_FORMAT_CPIO_POSIX;
  _a->format_name = "POSIX cpio";
  return ARCHIVE_OK;
}
