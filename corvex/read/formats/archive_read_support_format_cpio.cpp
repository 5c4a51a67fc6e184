// Reader for the cpio header variants: portable ASCII "odc" (070707), SVR4
// ASCII "newc" without and with checksum (070701, 070702), and the old binary
// form in either byte order. Garbage in front of an ASCII header is skipped
// with a warning; repeated (device, inode) pairs become hard links to the
// first name seen.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace {

// Decodes a cpio stream one member at a time. The bid recognises the magic and stores the variant
// in the shared state, and header reading picks its parser by that variant, so a successful bid
// has to come first. A parser fills the entry and leaves the name's size and padding in HeaderInfo
// and the data and padding counts in the state. The data reader then counts those down. No skip
// operation is registered, so the data reader must run to ARCHIVE_EOF before the next header is
// read.
constexpr size_t kOdcHeaderSize = 76;
// Six bytes of magic and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr size_t kNewcHeaderSize = 110;
constexpr size_t kBinHeaderSize = 26;

// Names and symbolic-link targets are read whole through the read-ahead;
// bound them so a damaged length field cannot size a huge buffer.
constexpr int64_t kMaxNameSize = 1 << 20;
constexpr int64_t kMaxSymlinkSize = 1 << 20;

// kNone lasts until a bid recognises a magic; reading a header in that state is reported as a
// programming error.
enum class Variant { kNone, kOdc, kNewc, kBinLe, kBinBe };

struct LinkKey {
  uint64_t dev;
  int64_t ino;
  bool operator==(const LinkKey &) const = default;
};

struct LinkKeyHash {
  size_t operator()(const LinkKey &k) const noexcept {
    // The product is formed before the XOR. A plain XOR of the two numbers would give device 1,
    // inode 2 the same hash as device 2, inode 1; the multiplication spreads the device number
    // over the high bits.
    return std::hash<uint64_t>()(k.dev * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(k.ino));
  }
};

struct LinkRecord {
  int64_t links_left;  // names still to come; nlink is untrusted, so 64-bit
  std::string first_name;
};

struct cpio_read_state {
  Variant variant = Variant::kNone;
  // Files with more than one link whose other names are still to come.
  std::unordered_map<LinkKey, LinkRecord, LinkKeyHash> links;
  std::string name;
  // Data bytes of the current entry not yet handed out. The header parsers set it, and it is never
  // negative.
  int64_t bytes_remaining = 0;
  int64_t entry_offset = 0;
  // Filler bytes between the data and the next header, at most three. They are consumed when the
  // data reader reaches the end of the entry.
  int64_t padding = 0;
};

cpio_read_state *state_of(struct archive_read *a) {
  return static_cast<cpio_read_state *>(a->format->data);
}

// Reads at most `width` digits of `base` from the field start; stops at the
// first byte that is not a digit. An empty run is 0.
int64_t read_number(const char *field, int width, int base) {
  // Cannot overflow for the fields read here: eleven octal digits need 33 bits and eight hex
  // digits 32. The result is therefore never negative, which the size checks rely on. "000644" in
  // base 8 gives 420.
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    char c = field[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    // An '8' or '9' passes the decimal test above, so in an octal field it is this check that ends
    // the number.
    if (digit >= base) break;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return static_cast<int64_t>(value);
}

int64_t atol8(const char *field, int width) { return read_number(field, width, 8); }
int64_t atol16(const char *field, int width) { return read_number(field, width, 16); }

bool is_octal(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '7') return false;
  return true;
}

bool is_hex(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// The whole header must be octal digits, not just the magic, so that a chance "070707" inside
// garbage is unlikely to be taken for a header. The caller must have kOdcHeaderSize bytes at p.
bool is_odc_candidate(const char *p) {
  return std::memcmp(p, "070707", 6) == 0 && is_octal(p, kOdcHeaderSize);
}

bool is_newc_candidate(const char *p) {
  return std::memcmp(p, "07070", 5) == 0 && (p[5] == '1' || p[5] == '2') &&
         is_hex(p, kNewcHeaderSize);
}

// The input ended inside a header, name or link target. A read-ahead error
// (avail == ARCHIVE_FATAL) already left its own message.
int truncated(struct archive_read *a, ssize_t avail, const char *what) {
  if (avail != ARCHIVE_FATAL)
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Truncated cpio archive: input ends inside a %s", what);
  return ARCHIVE_FATAL;
}

// Skips garbage in front of an ASCII header. The step taken at each position
// looks at the sixth byte: it only jumps over positions where no magic can
// begin, so a header start is never passed over.
int find_header(struct archive_read *a, Variant variant) {
  const size_t header_size = variant == Variant::kOdc ? kOdcHeaderSize : kNewcHeaderSize;
  auto candidate = variant == Variant::kOdc ? is_odc_candidate : is_newc_candidate;
  int64_t skipped = 0;
  for (;;) {
    ssize_t avail;
    const char *h = static_cast<const char *>(__archive_read_ahead(a, header_size, &avail));
    if (h == nullptr) return truncated(a, avail, "header");
    // The usual case: the header is already at the front, nothing is consumed and the result is
    // ARCHIVE_OK.
    if (candidate(h)) break;
    const char *p = h;
    const char *end = h + avail;
    bool found = false;
    // Only positions with a full header's worth of bytes are tried. A step is at most 6, far less
    // than header_size, so p cannot run past end.
    while (p + header_size <= end) {
      // For odc input "AB070707...", the sixth byte at the start is '7' but the candidate test
      // fails, so p moves by 2. There the sixth byte is again '7', the test succeeds and 2 bytes
      // count as skipped.
      char sixth = p[5];
      if (variant == Variant::kOdc) {
        // "070707": a '0' at offset 5 may be offset 0, 2 or 4 of a magic that
        // begins 5, 3 or 1 bytes later; a '7' may be offset 5, 3 or 1.
        if (sixth == '0') {
          p += 1;
        } else if (sixth == '7') {
          if (candidate(p)) { found = true; break; }
          p += 2;
        } else {
          // This byte occurs nowhere in the magic, so no header can begin at p or at the five
          // positions after it.
          p += 6;
        }
      } else {
        // "07070[12]": a '1' or '2' can only be offset 5; a '7' may be offset
        // 3 or 1 of a magic that begins 2 or 4 bytes later; a '0' offset 0, 2
        // or 4.
        if (sixth == '1' || sixth == '2') {
          if (candidate(p)) { found = true; break; }
          p += 2;
        } else if (sixth == '0') {
          p += 1;
        } else if (sixth == '7') {
          p += 2;
        } else {
          p += 6;
        }
      }
    }
    // The untested tail stays unconsumed and is looked at again together with the bytes that
    // follow, so a header split across two blocks is still found. Each round moves at least one
    // byte, because the position at h has already failed.
    int64_t scanned = p - h;
    __archive_read_consume(a, scanned);
    skipped += scanned;
    if (found) break;
  }
  if (skipped != 0) {
    archive_set_error(&a->archive, 0, "Skipped %jd bytes before finding valid header",
                      static_cast<intmax_t>(skipped));
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

struct HeaderInfo {
  int64_t namesize;
  int64_t name_padding;
};

int header_odc(struct archive_read *a, cpio_read_state *cpio, struct archive_entry *entry,
               HeaderInfo *info) {
  a->archive.format = ARCHIVE_FORMAT_CPIO_POSIX;
  a->archive.format_name = "POSIX octet-oriented cpio";
  int r = find_header(a, Variant::kOdc);
  // Worse results have lower values, so ARCHIVE_OK and ARCHIVE_WARN both go on; the warning about
  // skipped bytes is returned once the header is parsed.
  if (r < ARCHIVE_WARN) return r;
  // The search leaves the header unconsumed at the front, so it is requested again here to get a
  // pointer to it.
  const char *h = static_cast<const char *>(__archive_read_ahead(a, kOdcHeaderSize, nullptr));
  if (h == nullptr) return ARCHIVE_FATAL;
  // The fields follow the magic without gaps, six octal digits each except the time and the data
  // size, which have eleven: 48 + 11 = 59 for the name size, 65 + 11 = 76 for the header's end.
  archive_entry_set_dev(entry, static_cast<dev_t>(atol8(h + 6, 6)));
  archive_entry_set_ino64(entry, atol8(h + 12, 6));
  archive_entry_set_mode(entry, static_cast<mode_t>(atol8(h + 18, 6)));
  archive_entry_set_uid(entry, static_cast<uid_t>(atol8(h + 24, 6)));
  archive_entry_set_gid(entry, static_cast<gid_t>(atol8(h + 30, 6)));
  archive_entry_set_nlink(entry, static_cast<unsigned>(atol8(h + 36, 6)));
  archive_entry_set_rdev(entry, static_cast<dev_t>(atol8(h + 42, 6)));
  archive_entry_set_mtime(entry, static_cast<time_t>(atol8(h + 48, 11)), 0);
  info->namesize = atol8(h + 59, 6);
  info->name_padding = 0;
  cpio->bytes_remaining = atol8(h + 65, 11);
  archive_entry_set_size(entry, cpio->bytes_remaining);
  cpio->padding = 0;
  // Consumed last, since h points into the read-ahead and not at a copy.
  __archive_read_consume(a, kOdcHeaderSize);
  return r;
}

int header_newc(struct archive_read *a, cpio_read_state *cpio, struct archive_entry *entry,
                HeaderInfo *info) {
  int r = find_header(a, Variant::kNewc);
  if (r < ARCHIVE_WARN) return r;
  const char *h = static_cast<const char *>(__archive_read_ahead(a, kNewcHeaderSize, nullptr));
  if (h == nullptr) return ARCHIVE_FATAL;
  // Known only once a header has been found, so the format is set after the search. It follows
  // each header, and may change within an archive.
  if (h[5] == '2') {
    a->archive.format = ARCHIVE_FORMAT_CPIO_SVR4_CRC;
    a->archive.format_name = "ASCII cpio (SVR4 with CRC)";
  } else {
    a->archive.format = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC;
    a->archive.format_name = "ASCII cpio (SVR4 with no CRC)";
  }
  archive_entry_set_ino64(entry, atol16(h + 6, 8));
  archive_entry_set_mode(entry, static_cast<mode_t>(atol16(h + 14, 8)));
  archive_entry_set_uid(entry, static_cast<uid_t>(atol16(h + 22, 8)));
  archive_entry_set_gid(entry, static_cast<gid_t>(atol16(h + 30, 8)));
  archive_entry_set_nlink(entry, static_cast<unsigned>(atol16(h + 38, 8)));
  archive_entry_set_mtime(entry, static_cast<time_t>(atol16(h + 46, 8)), 0);
  cpio->bytes_remaining = atol16(h + 54, 8);
  archive_entry_set_size(entry, cpio->bytes_remaining);
  archive_entry_set_devmajor(entry, static_cast<dev_t>(atol16(h + 62, 8)));
  archive_entry_set_devminor(entry, static_cast<dev_t>(atol16(h + 70, 8)));
  archive_entry_set_rdevmajor(entry, static_cast<dev_t>(atol16(h + 78, 8)));
  archive_entry_set_rdevminor(entry, static_cast<dev_t>(atol16(h + 86, 8)));
  // The header's 110 bytes leave 2 over a multiple of 4, hence the 2 in the padding formula. A
  // name size of 11 gives (2 - 11) % 4 = -1, then 3, and 110 + 11 + 3 = 124.
  info->namesize = atol16(h + 94, 8);
  // Header plus name plus padding is a multiple of 4.
  info->name_padding = ((2 - info->namesize) % 4 + 4) % 4;
  // Data is padded to a multiple of 4 on its own. The remainder of a negative number is negative
  // or zero in C++, so 4 is added and the remainder taken again: 5 bytes give -1, then 3.
  cpio->padding = ((-cpio->bytes_remaining) % 4 + 4) % 4;
  __archive_read_consume(a, kNewcHeaderSize);
  return r;
}

// A binary header: thirteen 16-bit words in the archive's byte order; 32-bit
// values are two words, the most significant first.
int header_bin(struct archive_read *a, cpio_read_state *cpio, struct archive_entry *entry,
               HeaderInfo *info, bool little_endian) {
  if (little_endian) {
    a->archive.format = ARCHIVE_FORMAT_CPIO_BIN_LE;
    a->archive.format_name = "cpio (little-endian binary)";
  } else {
    a->archive.format = ARCHIVE_FORMAT_CPIO_BIN_BE;
    a->archive.format_name = "cpio (big-endian binary)";
  }
  const unsigned char *h =
      static_cast<const unsigned char *>(__archive_read_ahead(a, kBinHeaderSize, nullptr));
  if (h == nullptr) return ARCHIVE_FATAL;
  auto word = [&](int offset) -> uint32_t {
    return little_endian ? (h[offset] | (h[offset + 1] << 8))
                         : ((h[offset] << 8) | h[offset + 1]);
  };
  // Word order is the same in both variants; just the bytes within a word differ. The
  // little-endian bytes 01 00 45 23 are the words 0x0001 and 0x2345, together 0x00012345.
  auto dword = [&](int offset) -> uint32_t { return (word(offset) << 16) | word(offset + 2); };
  archive_entry_set_dev(entry, word(2));
  archive_entry_set_ino64(entry, word(4));
  archive_entry_set_mode(entry, word(6));
  archive_entry_set_uid(entry, word(8));
  archive_entry_set_gid(entry, word(10));
  archive_entry_set_nlink(entry, word(12));
  archive_entry_set_rdev(entry, word(14));
  // The cast makes the 32-bit time signed, so 0xFFFFFFFF is one second before 1970 and not a date
  // far ahead.
  archive_entry_set_mtime(entry, static_cast<int32_t>(dword(16)), 0);
  info->namesize = word(20);
  // Binary archives align to 2 bytes. The 26-byte header is even already, so only an odd name size
  // needs a filler byte.
  info->name_padding = info->namesize % 2;
  cpio->bytes_remaining = dword(22);
  archive_entry_set_size(entry, cpio->bytes_remaining);
  cpio->padding = cpio->bytes_remaining % 2;
  __archive_read_consume(a, kBinHeaderSize);
  return ARCHIVE_OK;
}

// The first name of a file with several links is stored under its device and inode; later entries
// with the same pair become hard links to it. Needs the entry's path, device, inode and link count
// to be set already.
void record_hardlink(cpio_read_state *cpio, struct archive_entry *entry) {
  unsigned nlink = archive_entry_nlink(entry);
  if (nlink <= 1) return;
  LinkKey key{static_cast<uint64_t>(archive_entry_dev(entry)), archive_entry_ino64(entry)};
  auto found = cpio->links.find(key);
  if (found != cpio->links.end()) {
    archive_entry_copy_hardlink(entry, found->second.first_name.c_str());
    // With a link count of 3 the first name stores 2, the second lowers it to 1, and the third
    // lowers it to 0 and drops the record. Erasing comes last because first_name lives in the
    // record.
    if (--found->second.links_left <= 0) cpio->links.erase(found);
    return;
  }
  const char *name = archive_entry_pathname(entry);
  try {
    // A null name becomes an empty string, since a std::string must not be built from a null
    // pointer.
    cpio->links.emplace(key, LinkRecord{static_cast<int64_t>(nlink) - 1, name ? name : ""});
  } catch (const std::bad_alloc &) {
    // Ends the process, so this allocation failure does not reach the handler in the header
    // operation.
    __archive_errx(1, "Out of memory adding file to list");
  }
}

int read_header_impl(struct archive_read *a, struct archive_entry *entry) {
  cpio_read_state *cpio = state_of(a);
  HeaderInfo info{};
  int r;
  switch (cpio->variant) {
    case Variant::kOdc: r = header_odc(a, cpio, entry, &info); break;
    case Variant::kNewc: r = header_newc(a, cpio, entry, &info); break;
    case Variant::kBinLe: r = header_bin(a, cpio, entry, &info, true); break;
    case Variant::kBinBe: r = header_bin(a, cpio, entry, &info, false); break;
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "cpio variant was not chosen");
      return ARCHIVE_FATAL;
  }
  if (r < ARCHIVE_WARN) return r;

  // Checked before the read-ahead below, which asks for the name and its padding in one piece.
  if (info.namesize > kMaxNameSize) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Rejecting malformed cpio archive: name size %jd is too large",
                      static_cast<intmax_t>(info.namesize));
    return ARCHIVE_FATAL;
  }
  size_t name_span = static_cast<size_t>(info.namesize + info.name_padding);
  if (name_span > 0) {
    ssize_t avail;
    const char *name = static_cast<const char *>(__archive_read_ahead(a, name_span, &avail));
    if (name == nullptr) return truncated(a, avail, "name");
    // The stored size normally counts the closing NUL; the name ends there, or at namesize if
    // there is none.
    size_t length = 0;
    while (length < static_cast<size_t>(info.namesize) && name[length] != '\0') ++length;
    cpio->name.assign(name, length);
    __archive_read_consume(a, static_cast<int64_t>(name_span));
  } else {
    cpio->name.clear();
  }
  archive_entry_copy_pathname(entry, cpio->name.c_str());
  cpio->entry_offset = 0;

  // A symbolic link's target is stored as the entry's data, so it is read here and given to the
  // entry.
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    if (cpio->bytes_remaining > kMaxSymlinkSize) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Rejecting malformed cpio archive: symlink target of %jd bytes",
                        static_cast<intmax_t>(cpio->bytes_remaining));
      return ARCHIVE_FATAL;
    }
    size_t target_size = static_cast<size_t>(cpio->bytes_remaining);
    std::string target;
    if (target_size > 0) {
      ssize_t avail;
      const char *t = static_cast<const char *>(__archive_read_ahead(a, target_size, &avail));
      if (t == nullptr) return truncated(a, avail, "symbolic-link target");
      size_t length = 0;
      while (length < target_size && t[length] != '\0') ++length;
      target.assign(t, length);
      __archive_read_consume(a, static_cast<int64_t>(target_size));
    }
    archive_entry_copy_symlink(entry, target.c_str());
    // The target has been consumed, so the data reader reports the end at once. The padding count
    // is kept, because those bytes are still in the stream.
    cpio->bytes_remaining = 0;
  }

  // The end marker is ten characters and a NUL, hence 11. It is tested before hard links are
  // recorded, so the marker never becomes a link's first name.
  if (info.namesize == 11 && cpio->name == "TRAILER!!!") {
    // Drops a message about skipped garbage left by the search for this last header, since the
    // archive ended normally.
    archive_clear_error(&a->archive);
    return ARCHIVE_EOF;
  }
  record_hardlink(cpio, entry);
  return r;
}

}  // namespace

int archive_read_format_cpio_bid(struct archive_read *a) {
  const unsigned char *p =
      static_cast<const unsigned char *>(__archive_read_ahead(a, 6, nullptr));
  if (p == nullptr) return -1;
  cpio_read_state *cpio = state_of(a);
  // A six-byte ASCII match bids higher than the two-byte binary match below, which is weaker
  // evidence.
  if (std::memcmp(p, "070707", 6) == 0) {
    cpio->variant = Variant::kOdc;
    return 48;
  }
  if (std::memcmp(p, "070701", 6) == 0 || std::memcmp(p, "070702", 6) == 0) {
    cpio->variant = Variant::kNewc;
    return 48;
  }
  // 0x71C7 is octal 070707 as a 16-bit number. The high byte coming first means big-endian words.
  if (p[0] == 0x71 && p[1] == 0xC7) {
    cpio->variant = Variant::kBinBe;
    return 16;
  }
  if (p[0] == 0xC7 && p[1] == 0x71) {
    cpio->variant = Variant::kBinLe;
    return 16;
  }
  return ARCHIVE_WARN;
}

int archive_read_format_cpio_read_header(struct archive_read *a, struct archive_entry *entry) {
  // The name and link-target strings may throw; turning that into an error code keeps the
  // exception from leaving this operation.
  try {
    int r = read_header_impl(a, entry);
    // The data follow the header as they are.
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) a->data_raw_length = state_of(a)->bytes_remaining;
    return r;
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Out of memory reading cpio header");
    return ARCHIVE_FATAL;
  }
}

int archive_read_format_cpio_read_data(struct archive_read *a, const void **buffer,
                                       size_t *size, int64_t *offset) {
  cpio_read_state *cpio = state_of(a);
  if (cpio->bytes_remaining > 0) {
    ssize_t avail;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Truncated cpio archive: data ends early");
      return ARCHIVE_FATAL;
    }
    int64_t length = avail;
    // Capped so that padding and the next header, which may lie in the same block, are not handed
    // out as data.
    if (length > cpio->bytes_remaining) length = cpio->bytes_remaining;
    *buffer = p;
    *size = static_cast<size_t>(length);
    *offset = cpio->entry_offset;
    // Advanced after *offset was set, so the caller gets the position where this block starts.
    cpio->entry_offset += length;
    cpio->bytes_remaining -= length;
    __archive_read_consume(a, length);
    return ARCHIVE_OK;
  }
  // The padding may arrive in pieces, so it is consumed in a loop. The count ends at zero, and a
  // further call just reports the end again.
  while (cpio->padding > 0) {
    ssize_t avail;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Truncated cpio archive: padding ends early");
      return ARCHIVE_FATAL;
    }
    int64_t length = avail < cpio->padding ? avail : cpio->padding;
    __archive_read_consume(a, length);
    cpio->padding -= length;
  }
  *buffer = nullptr;
  *size = 0;
  *offset = cpio->entry_offset;
  return ARCHIVE_EOF;
}

int archive_read_format_cpio_cleanup(struct archive_read *a) {
  // Frees the state when the function returns; the pointer in the format slot is cleared so that
  // it does not dangle.
  std::unique_ptr<cpio_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return ARCHIVE_OK;
}

extern "C" int archive_read_support_format_cpio(struct archive *_a) {
  struct archive_read *a = as_read(_a);
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_cpio");
  std::unique_ptr<cpio_read_state> cpio;
  try {
    cpio = std::make_unique<cpio_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(
      a, cpio.get(), "cpio", archive_read_format_cpio_bid, nullptr,
      archive_read_format_cpio_read_header, archive_read_format_cpio_read_data, nullptr,
      archive_read_format_cpio_cleanup);
  // Once registered, the state belongs to the format slot and is freed by the cleanup operation;
  // otherwise the unique_ptr frees it here.
  if (r == ARCHIVE_OK) cpio.release();
  return ARCHIVE_OK;
}
