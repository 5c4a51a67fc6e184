// Reader for tar archives: pre-POSIX "old" tar, POSIX ustar, GNU tar and the
// POSIX pax interchange format with its Solaris variants.
//
// A member is a chain of zero or more "special" headers (pax extended and
// global headers, GNU long names and long links, volume labels, Solaris ACL
// headers) followed by one real header and the member's data. The chain is
// read recursively: each special header reads the rest of the chain first and
// applies its own contribution afterwards, so the special header nearest to
// the real header applies first and the outermost one wins.
//
// Data is handed out as (offset, bytes) blocks straight out of the read-ahead
// buffer. A plain file is a sparse file of one block; GNU sparse files (the
// old header map and the three pax encodings) list several, and the gaps
// between blocks are holes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"
#include "core/archive_string.h"
#include "read/archive_read_private.h"

namespace {

constexpr size_t kBlockSize = 512;
// Bodies of special headers are read whole into memory.
constexpr int64_t kMaxSpecialBody = 1048576;
constexpr int kMaxHeaderNesting = 32;
// Bounds of the pax global records kept at once. They are applied again to
// every later member, so a hostile archive must not make them large; the
// writers seen put a handful of short records there.
constexpr size_t kMaxGlobalRecords = 256;
constexpr size_t kMaxGlobalBytes = 65536;
// Lines of a GNU sparse 1.0 map hold one decimal number each.
constexpr size_t kMaxSparseMapLine = 100;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The layouts of the 512-byte header blocks. Only byte arrays, so the
// structures overlay a block at any address.
struct ustar_header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char checksum[8];
  char typeflag[1];
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char rdevmajor[8];
  char rdevminor[8];
  char prefix[155];
  char padding[12];
};
static_assert(sizeof(ustar_header) == kBlockSize);

struct gnu_sparse_descriptor {
  char offset[12];
  char numbytes[12];
};

struct gnutar_header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char checksum[8];
  char typeflag[1];
  char linkname[100];
  char magic[8];
  char uname[32];
  char gname[32];
  char rdevmajor[8];
  char rdevminor[8];
  char atime[12];
  char ctime[12];
  char offset[12];
  char longnames[4];
  char unused[1];
  gnu_sparse_descriptor sparse[4];
  char isextended[1];
  char realsize[12];
  char padding[17];
};
static_assert(sizeof(gnutar_header) == kBlockSize);

struct gnu_sparse_extension {
  gnu_sparse_descriptor sparse[21];
  char isextended[1];
  char padding[7];
};
static_assert(sizeof(gnu_sparse_extension) == kBlockSize);

// One header block, copied out of the read-ahead buffer: the chain reads
// further headers (which moves the read-ahead window) before a special
// header applies its own fields.
struct HeaderBlock {
  char bytes[kBlockSize];
  const ustar_header &ustar() const { return *reinterpret_cast<const ustar_header *>(bytes); }
  const gnutar_header &gnu() const { return *reinterpret_cast<const gnutar_header *>(bytes); }
};

struct SparseBlock {
  int64_t offset;     // offset in the file of the next byte of this block
  int64_t remaining;  // stored bytes of this block not yet handed out
};

struct tar_read_state {
  std::string entry_pathname;     // pax "path"
  std::string pathname_override;  // pax "GNU.sparse.name"
  std::string entry_linkpath;
  std::string entry_uname;
  std::string entry_gname;
  // The records of the pax global headers read so far, in the order their
  // keywords first appeared: a later global header replaces a keyword's
  // value, an empty value drops the keyword. They apply to every entry after
  // them, under the entry's own extended header.
  std::vector<std::pair<std::string, std::string>> pax_globals;
  bool pax_global_hdrcharset_binary = false;
  std::string line;             // sparse 1.0 map lines that straddle read-ahead blocks
  std::string header_path;      // prefix and name of the ustar header being read
  bool pax_hdrcharset_binary = false;
  // A sparse real size came from a pax record of the header being parsed;
  // it then wins over the "size" record whatever their order.
  bool pax_realsize_seen = false;

  int header_recursion_depth = 0;
  int64_t entry_bytes_remaining = 0;
  int64_t entry_padding = 0;
  int64_t realsize = -1;

  std::vector<SparseBlock> sparse_list;
  size_t sparse_head = 0;  // first block not yet exhausted

  int64_t sparse_offset = -1;    // pending GNU sparse 0.0 offset
  int64_t sparse_numbytes = -1;  // pending GNU sparse 0.0 length
  int sparse_gnu_major = 0;
  int sparse_gnu_minor = 0;
  bool sparse_gnu_pending = false;  // a 1.0 map opens the data area
};

// Entries of archives without device and inode numbers are numbered
// 1..65535 on device 1, then on device 2, and so on.
int64_t default_inode = 0;
int64_t default_dev = 0;

tar_read_state *state_of(struct archive_read *a) {
  return static_cast<tar_read_state *>(a->format->data);
}

// ---------------------------------------------------------------------------
// Fixed-width fields.

// Base-256: bit 7 of the first byte marks the form, bit 6 is the sign; the
// value saturates at the limits of 64 bits.
int64_t tar_atol256(const char *field, size_t width) {
  const auto *p = reinterpret_cast<const unsigned char *>(field);
  int64_t value = (p[0] & 0x40) ? -1 : 0;
  value = static_cast<int64_t>(static_cast<uint64_t>(value) << 6 | (p[0] & 0x3f));
  for (size_t i = 1; i < width; ++i) {
    if (value > kInt64Max / 256) return kInt64Max;
    if (value < kInt64Min / 256) return kInt64Min;
    value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8 | p[i]);
  }
  return value;
}

// Octal text: leading blanks and tabs, an optional '-', then digits up to the
// first byte that is not one; never reads beyond the field.
int64_t tar_atol8(const char *field, size_t width) {
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < width && field[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    int digit = field[i] - '0';
    if (value > (kInt64Max - digit) / 8) {
      value = kInt64Max;
      break;
    }
    value = value * 8 + digit;
  }
  return negative ? -value : value;
}

// Every numeric field of a header goes through here.
int64_t tar_atol(const char *field, size_t width) {
  if (static_cast<unsigned char>(field[0]) & 0x80) return tar_atol256(field, width);
  return tar_atol8(field, width);
}

// Reads an optional '-' and the decimal digits at `text[i]`, saturating at
// the largest 64-bit value; every digit is consumed either way. Returns the
// position after the digits.
size_t read_signed_decimal(std::string_view text, size_t i, int64_t *value, bool *negative) {
  *negative = false;
  if (i < text.size() && text[i] == '-') {
    *negative = true;
    ++i;
  }
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (v > (kInt64Max - digit) / 10) {
      v = kInt64Max;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    v = v * 10 + digit;
  }
  *value = v;
  return i;
}

// Decimal twin for pax values: same rules with digits 0-9.
int64_t tar_atol10(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int64_t value;
  bool negative;
  read_signed_decimal(text, i, &value, &negative);
  return negative ? -value : value;
}

template <size_t N>
int64_t field_number(const char (&field)[N]) {
  return tar_atol(field, N);
}

// A string field: up to its first NUL or its full width.
template <size_t N>
std::string_view field_view(const char (&field)[N]) {
  const void *nul = std::memchr(field, 0, N);
  size_t length = nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : N;
  return std::string_view(field, length);
}

template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field_view(field));
}

bool block_is_null(const char *block) {
  for (size_t i = 0; i < kBlockSize; ++i)
    if (block[i] != 0) return false;
  return true;
}

// Accepts a sum over unsigned bytes and, for old writers, over signed bytes,
// the checksum field itself counted as eight blanks. The signed sum is only
// worked out when the unsigned one fails: that is rare, and the check runs on
// every header.
bool checksum_ok(const char *block) {
  const auto &h = *reinterpret_cast<const ustar_header *>(block);
  uint32_t want = static_cast<uint32_t>(field_number(h.checksum));
  constexpr size_t kSumStart = offsetof(ustar_header, checksum);
  constexpr size_t kSumEnd = kSumStart + sizeof(h.checksum);
  const auto *bytes = reinterpret_cast<const unsigned char *>(block);
  auto unsigned_range = [bytes](size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) sum += bytes[i];
    return sum;
  };
  uint32_t blanks = 8 * ' ';
  if (want == unsigned_range(0, kSumStart) + blanks + unsigned_range(kSumEnd, kBlockSize))
    return true;
  int32_t signed_sum = static_cast<int32_t>(blanks);
  for (size_t i = 0; i < kBlockSize; ++i) {
    if (i < kSumStart || i >= kSumEnd) signed_sum += static_cast<signed char>(block[i]);
  }
  return want == static_cast<uint32_t>(signed_sum);
}

bool is_gnu_magic(const char *block) {
  return std::memcmp(block + offsetof(gnutar_header, magic), "ustar  \0", 8) == 0;
}

bool is_ustar_magic(const char *block) {
  return std::memcmp(block + offsetof(ustar_header, magic), "ustar", 5) == 0;
}

// ---------------------------------------------------------------------------
// Sparse list.

void sparse_list_clear(tar_read_state *tar) {
  tar->sparse_list.clear();
  tar->sparse_head = 0;
}

void gnu_add_sparse_entry(tar_read_state *tar, int64_t offset, int64_t remaining) {
  try {
    tar->sparse_list.push_back({offset, remaining});
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }
}

// A map whose blocks go backwards, overlap, have negative values, run past
// the file's size or hold more bytes than are stored cannot be honoured.
bool sparse_list_valid(const tar_read_state *tar) {
  int64_t end_of_previous = 0;
  int64_t stored = 0;
  for (size_t i = tar->sparse_head; i < tar->sparse_list.size(); ++i) {
    const SparseBlock &b = tar->sparse_list[i];
    if (b.offset < 0 || b.remaining < 0 || b.offset < end_of_previous) return false;
    if (b.remaining > kInt64Max - b.offset) return false;
    end_of_previous = b.offset + b.remaining;
    if (tar->realsize >= 0 && end_of_previous > tar->realsize) return false;
    if (b.remaining > kInt64Max - stored) return false;
    stored += b.remaining;
  }
  return stored <= tar->entry_bytes_remaining;
}

// ---------------------------------------------------------------------------
// Forward declarations of the header chain.

int tar_read_header(struct archive_read *, tar_read_state *, struct archive_entry *);
int pax_header(struct archive_read *, tar_read_state *, struct archive_entry *, std::string &body);
int pax_global_header(struct archive_read *, tar_read_state *, const std::string &body);
int apply_pax_globals(struct archive_read *, tar_read_state *, struct archive_entry *);
int64_t gnu_sparse_10_read(struct archive_read *, tar_read_state *);

// Reads the body of a special header (its size field bytes, padded to whole
// blocks) into `out`.
int read_body_to_string(struct archive_read *a, const HeaderBlock &header, std::string *out) {
  int64_t size = field_number(header.ustar().size);
  if (size > kMaxSpecialBody || size < 0) {
    archive_set_error(&a->archive, EINVAL, "Special header too large");
    return ARCHIVE_FATAL;
  }
  try {
    out->assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  if (size == 0) return ARCHIVE_OK;
  int64_t padded = (size + 511) & ~int64_t{511};
  ssize_t avail = 0;
  const void *body = __archive_read_ahead(a, static_cast<size_t>(padded), &avail);
  if (body == nullptr) {
    if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return ARCHIVE_FATAL;
  }
  std::memcpy(out->data(), body, static_cast<size_t>(size));
  __archive_read_consume(a, padded);
  return ARCHIVE_OK;
}

// ---------------------------------------------------------------------------
// UTF-8 to wide characters, for ACL texts.

// Fails (empty result, false) on a bad lead byte or a sequence cut short; a
// bad continuation byte yields '?' and consumes only the lead byte; a decoded
// NUL ends the text.
bool utf8_decode(std::string_view in, std::wstring *out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    size_t length;
    uint32_t cp;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      out->clear();
      return false;
    }
    if (length > in.size() - i) {
      out->clear();
      return false;
    }
    bool good = true;
    for (size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xc0) != 0x80) {
        good = false;
        break;
      }
      cp = cp << 6 | (c & 0x3f);
    }
    if (!good) {
      out->push_back(L'?');
      ++i;
      continue;
    }
    if (cp == 0) break;
    out->push_back(static_cast<wchar_t>(cp));
    i += length;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Header types.

// Fields every dialect shares.
int header_common(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                  const HeaderBlock &block) {
  const ustar_header &h = block.ustar();
  // Assigned in place, so the buffers kept from earlier headers are reused.
  tar->entry_linkpath.assign(field_view(h.linkname));

  archive_entry_set_mode(entry, static_cast<mode_t>(field_number(h.mode) & 0xffffffff));
  archive_entry_set_uid(entry, static_cast<uid_t>(field_number(h.uid) & 0xffffffff));
  archive_entry_set_gid(entry, static_cast<gid_t>(field_number(h.gid) & 0xffffffff));
  int64_t size = field_number(h.size);
  if (size < 0) {
    // Where the next header starts is unknown, so nothing after this can be trusted.
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Negative size in tar header");
    return ARCHIVE_FATAL;
  }
  tar->entry_bytes_remaining = size;
  tar->realsize = size;
  archive_entry_set_size(entry, size);
  archive_entry_set_mtime(entry, field_number(h.mtime), 0);

  auto force_size_zero = [&] {
    archive_entry_set_size(entry, 0);
    tar->entry_bytes_remaining = 0;
  };
  switch (h.typeflag[0]) {
    case '1':
      archive_entry_copy_hardlink(entry, tar->entry_linkpath.c_str());
      // A hard link stores no file type of its own; one with data is a file.
      if (size > 0) archive_entry_set_filetype(entry, AE_IFREG);
      if (size == 0) {
      } else if (a->archive.format == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE) {
        // pax says a hard link's body is stored as its size says.
      } else if (a->archive.format == ARCHIVE_FORMAT_TAR ||
                 a->archive.format == ARCHIVE_FORMAT_TAR_GNUTAR) {
        // These writers stored the linked file's size but no body.
        force_size_zero();
      } else {
        // ustar writers disagree; if a valid header follows at once there is no body.
        int bid = a->format->bid(a);
        if (bid > 50) force_size_zero();
      }
      break;
    case '2':
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_copy_symlink(entry, tar->entry_linkpath.c_str());
      force_size_zero();
      break;
    case '3':
      archive_entry_set_filetype(entry, AE_IFCHR);
      force_size_zero();
      break;
    case '4':
      archive_entry_set_filetype(entry, AE_IFBLK);
      force_size_zero();
      break;
    case '5':
      archive_entry_set_filetype(entry, AE_IFDIR);
      force_size_zero();
      break;
    case '6':
      archive_entry_set_filetype(entry, AE_IFIFO);
      force_size_zero();
      break;
    case 'D':
      // GNU dump directory: the listing that forms the body is kept as data.
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case 'M':
      // GNU multi-volume continuation: only what the mode field says.
      break;
    default:
      // '0', NUL, 'N' (old GNU rename script), '7', 'S' and anything unknown.
      archive_entry_set_filetype(entry, AE_IFREG);
      break;
  }
  return ARCHIVE_OK;
}

void set_padding(tar_read_state *tar) {
  tar->entry_padding = 0x1ff & -tar->entry_bytes_remaining;
}

// The entry's unread bytes and its padding. A size field holds up to 2^63-1,
// so the sum saturates instead of overflowing; no input is that long anyway.
int64_t bytes_left_in_entry(const tar_read_state *tar) {
  if (tar->entry_bytes_remaining > kInt64Max - tar->entry_padding) return kInt64Max;
  return tar->entry_bytes_remaining + tar->entry_padding;
}

int header_old_tar(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                   const HeaderBlock &block) {
  archive_entry_copy_pathname(entry, field_text(block.ustar().name).c_str());
  int err = header_common(a, tar, entry, block);
  set_padding(tar);
  return err;
}

int header_ustar(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                 const HeaderBlock &block) {
  const ustar_header &h = block.ustar();
  std::string &path = tar->header_path;
  path.assign(field_view(h.prefix));
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(field_view(h.name));
  archive_entry_copy_pathname(entry, path.c_str());
  int err = header_common(a, tar, entry, block);
  if (err != ARCHIVE_OK) return err;
  archive_entry_copy_uname(entry, field_text(h.uname).c_str());
  archive_entry_copy_gname(entry, field_text(h.gname).c_str());
  if (h.typeflag[0] == '3' || h.typeflag[0] == '4') {
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(field_number(h.rdevmajor)));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(field_number(h.rdevminor)));
  }
  set_padding(tar);
  return ARCHIVE_OK;
}

// Appends the descriptors of one run until the first empty one.
void gnu_sparse_old_parse(tar_read_state *tar, const gnu_sparse_descriptor *descriptors,
                          size_t count) {
  for (size_t i = 0; i < count && descriptors[i].offset[0] != 0; ++i)
    gnu_add_sparse_entry(tar, field_number(descriptors[i].offset),
                         field_number(descriptors[i].numbytes));
}

// The old GNU sparse map: four descriptors in the header, then extension
// blocks of 21 while the previous block says another follows.
int gnu_sparse_old_read(struct archive_read *a, tar_read_state *tar, const gnutar_header &h) {
  gnu_sparse_old_parse(tar, h.sparse, 4);
  bool extended = h.isextended[0] != 0;
  while (extended) {
    ssize_t avail = 0;
    const void *data = __archive_read_ahead(a, kBlockSize, &avail);
    if (data == nullptr) {
      if (avail >= 0)
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                          "Truncated tar archive detected while reading sparse file data");
      return ARCHIVE_FATAL;
    }
    gnu_sparse_extension ext;
    std::memcpy(&ext, data, sizeof ext);
    __archive_read_consume(a, kBlockSize);
    gnu_sparse_old_parse(tar, ext.sparse, 21);
    extended = ext.isextended[0] != 0;
  }
  return ARCHIVE_OK;
}

int header_gnutar(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                  const HeaderBlock &block) {
  const gnutar_header &h = block.gnu();
  int err = header_common(a, tar, entry, block);
  if (err != ARCHIVE_OK) return err;
  archive_entry_copy_pathname(entry, field_text(h.name).c_str());
  archive_entry_copy_uname(entry, field_text(h.uname).c_str());
  archive_entry_copy_gname(entry, field_text(h.gname).c_str());
  if (h.typeflag[0] == '3' || h.typeflag[0] == '4') {
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(field_number(h.rdevmajor)));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(field_number(h.rdevminor)));
  } else {
    archive_entry_set_rdev(entry, 0);
  }
  set_padding(tar);
  // GNU writers leave these fields empty unless asked to keep the times; an
  // empty field says nothing, and taking it as 1970 would make extraction
  // set every file's access time to the epoch.
  if (int64_t atime = field_number(h.atime); atime != 0) archive_entry_set_atime(entry, atime, 0);
  if (int64_t ctime = field_number(h.ctime); ctime != 0) archive_entry_set_ctime(entry, ctime, 0);
  if (h.realsize[0] != 0) {
    int64_t realsize = field_number(h.realsize);
    if (realsize >= 0) {
      tar->realsize = realsize;
      archive_entry_set_size(entry, realsize);
    }
  }
  if (h.sparse[0].offset[0] != 0) return gnu_sparse_old_read(a, tar, h);
  return ARCHIVE_OK;
}

// A header whose body applies to the entry of the header after it: reads the
// body into `body`, then that next header into `entry`. Returns FATAL when the
// body cannot be read, else the next header's status; the caller applies the
// body over what the next header gave.
int read_body_then_next_header(struct archive_read *a, tar_read_state *tar,
                               struct archive_entry *entry, const HeaderBlock &block,
                               std::string *body) {
  int err = read_body_to_string(a, block, body);
  if (err != ARCHIVE_OK) return err;
  return tar_read_header(a, tar, entry);
}

int header_longname(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                    const HeaderBlock &block) {
  std::string longname;
  int err = read_body_then_next_header(a, tar, entry, block, &longname);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;
  archive_entry_copy_pathname(entry, longname.c_str());
  return ARCHIVE_OK;
}

int header_longlink(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                    const HeaderBlock &block) {
  std::string longlink;
  int err = read_body_then_next_header(a, tar, entry, block, &longlink);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;
  archive_entry_copy_link(entry, longlink.c_str());
  return ARCHIVE_OK;
}

// The bodies of 'L', 'K', 'A' and 'x' headers are held by each level of the
// chain while the rest of it is read: with one shared buffer an inner header
// of the same kind would overwrite the body the outer one applies.

// A volume label names the tape and contributes nothing to the entry.
int header_volume(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry) {
  return tar_read_header(a, tar, entry);
}

// Solaris 'A': an octal type-and-count, a NUL, then a UTF-8 ACL text.
int header_Solaris_ACL(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                       const HeaderBlock &block) {
  std::string acl_text;
  int err = read_body_then_next_header(a, tar, entry, block, &acl_text);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;

  std::string_view body = acl_text;
  size_t p = 0;
  uint32_t type = 0;
  while (p < body.size() && body[p] != '\0') {
    if (body[p] < '0' || body[p] > '7') {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Malformed Solaris ACL attribute (invalid digit)");
      return ARCHIVE_WARN;
    }
    type = type * 8 + static_cast<uint32_t>(body[p] - '0');
    if (type > 077777777) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Malformed Solaris ACL attribute (count too large)");
      return ARCHIVE_WARN;
    }
    ++p;
  }
  switch (type >> 18) {
    case 1:  // POSIX.1e
      break;
    case 3:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Solaris NFSv4 ACLs not supported");
      return ARCHIVE_WARN;
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Malformed Solaris ACL attribute (unsupported type %o)", type);
      return ARCHIVE_WARN;
  }
  ++p;  // the NUL after the number
  if (p > body.size()) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Malformed Solaris ACL attribute (body overflow)");
    return ARCHIVE_WARN;
  }
  std::string_view text = body.substr(p);
  text = text.substr(0, text.find('\0'));
  std::wstring wide;
  int status = ARCHIVE_WARN;
  try {
    if (utf8_decode(text, &wide))
      status = __archive_entry_acl_parse_w(entry, wide.c_str(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
  } catch (const std::bad_alloc &) {
    status = ARCHIVE_WARN;
  }
  if (status != ARCHIVE_OK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Malformed Solaris ACL attribute (unparsable)");
    return status;
  }
  return ARCHIVE_OK;
}

// 'x' and 'X': the records apply over whatever the rest of the chain gave.
int header_pax_extensions(struct archive_read *a, tar_read_state *tar,
                          struct archive_entry *entry, const HeaderBlock &block) {
  std::string body;
  int err = read_body_then_next_header(a, tar, entry, block, &body);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;
  int err2 = pax_header(a, tar, entry, body);
  set_padding(tar);
  return err < err2 ? err : err2;
}

// 'g': the records join the globals before the rest of the chain is read,
// so they reach the real header of this member and of every later one.
int header_pax_global(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                      const HeaderBlock &block) {
  std::string body;
  int err = read_body_to_string(a, block, &body);
  if (err != ARCHIVE_OK) return err;
  int parsed = pax_global_header(a, tar, body);
  if (parsed == ARCHIVE_FATAL) return parsed;
  err = tar_read_header(a, tar, entry);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;
  return parsed < err ? parsed : err;
}

// A real header: the global records apply over its fields, before any
// extended header of the chain applies its own.
int with_pax_globals(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                     int err) {
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;
  if (tar->pax_globals.empty()) return err;
  int err2 = apply_pax_globals(a, tar, entry);
  return err < err2 ? err : err2;
}

void set_format(struct archive_read *a, int code, const char *name) {
  a->archive.format = code;
  a->archive.format_name = name;
}

int dispatch_header(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                    const HeaderBlock &block) {
  switch (block.ustar().typeflag[0]) {
    case 'A':
      set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "Solaris tar");
      return header_Solaris_ACL(a, tar, entry, block);
    case 'g':
      set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
      return header_pax_global(a, tar, entry, block);
    case 'K':
      return header_longlink(a, tar, entry, block);
    case 'L':
      return header_longname(a, tar, entry, block);
    case 'V':
      return header_volume(a, tar, entry);
    case 'X':
      set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE,
                 "POSIX pax interchange format (Sun variant)");
      return header_pax_extensions(a, tar, entry, block);
    case 'x':
      set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
      return header_pax_extensions(a, tar, entry, block);
    default:
      if (is_gnu_magic(block.bytes)) {
        set_format(a, ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format");
        return with_pax_globals(a, tar, entry, header_gnutar(a, tar, entry, block));
      }
      if (is_ustar_magic(block.bytes)) {
        // Once a pax or Solaris header was seen, the archive stays pax.
        if (a->archive.format != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE)
          set_format(a, ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format");
        return with_pax_globals(a, tar, entry, header_ustar(a, tar, entry, block));
      }
      set_format(a, ARCHIVE_FORMAT_TAR, "tar (non-POSIX)");
      return with_pax_globals(a, tar, entry, header_old_tar(a, tar, entry, block));
  }
}

// One header of the chain; re-entered by each special header.
int tar_read_header(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry) {
  ssize_t avail = 0;
  const void *data = __archive_read_ahead(a, kBlockSize, &avail);
  if (data == nullptr) {
    if (avail < 0) return static_cast<int>(avail);
    // An archive that ends on a block boundary without an end mark is accepted.
    if (avail == 0) return ARCHIVE_EOF;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return ARCHIVE_FATAL;
  }
  HeaderBlock block;
  std::memcpy(block.bytes, data, kBlockSize);
  __archive_read_consume(a, kBlockSize);

  if (block.bytes[0] == 0 && block_is_null(block.bytes)) {
    // One zero block ends the archive; the second of the usual pair is
    // consumed whatever it holds.
    if (__archive_read_ahead(a, kBlockSize, nullptr) != nullptr)
      __archive_read_consume(a, kBlockSize);
    archive_clear_error(&a->archive);
    if (a->archive.format_name == nullptr) set_format(a, ARCHIVE_FORMAT_TAR, "tar");
    return ARCHIVE_EOF;
  }
  if (!checksum_ok(block.bytes)) {
    archive_set_error(&a->archive, EINVAL, "Damaged tar archive");
    return ARCHIVE_RETRY;
  }
  if (++tar->header_recursion_depth > kMaxHeaderNesting) {
    --tar->header_recursion_depth;
    archive_set_error(&a->archive, EINVAL, "Too many special headers");
    return ARCHIVE_WARN;
  }
  int err = dispatch_header(a, tar, entry, block);
  --tar->header_recursion_depth;
  if (err == ARCHIVE_OK || err == ARCHIVE_WARN) return err;
  // A global header may be the last thing before the end mark (a writer
  // puts one first even when no member follows).
  if (err == ARCHIVE_EOF && block.ustar().typeflag[0] == 'g') return ARCHIVE_EOF;
  if (err == ARCHIVE_EOF) {
    archive_set_error(&a->archive, EINVAL, "Damaged tar archive");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_FATAL;
}

// ---------------------------------------------------------------------------
// pax extended records.

int64_t pax_decimal(std::string_view value) { return tar_atol10(value); }

// Seconds with an optional fraction of up to nine digits. A negative value
// with a fraction names the instant before the whole seconds, so "-1.5" is
// 1.5 seconds before the epoch: -2 s plus 500000000 ns.
void pax_time(std::string_view value, int64_t *seconds, long *nanoseconds) {
  int64_t s;
  bool negative;
  size_t i = read_signed_decimal(value, 0, &s, &negative);
  long ns = 0;
  if (i < value.size() && value[i] == '.') {
    ++i;
    long weight = 100000000;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
      if (weight > 0) {
        ns += (value[i] - '0') * weight;
        weight /= 10;
      }
    }
  }
  if (negative) {
    s = -s;
    if (ns != 0) {
      s -= 1;  // s is at least -(2^63-1), so this cannot wrap
      ns = 1000000000 - ns;
    }
  }
  *seconds = s;
  *nanoseconds = ns;
}

// "%" and two hexadecimal digits become that byte.
std::string url_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value() {
    for (auto &v : value) v = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Table kBase64;

// Characters outside the alphabet (line breaks included) are skipped; '='
// or '_' ends the input.
std::string base64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() - in.size() / 4 + 1);
  uint32_t group = 0;
  int count = 0;
  auto flush = [&] {
    if (count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
    } else if (count == 3) {
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
    } else if (count == 2) {
      out.push_back(static_cast<char>(group >> 4));
    }
    group = 0;
    count = 0;
  };
  for (char c : in) {
    if (c == '=' || c == '_') break;
    signed char v = kBase64.value[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) flush();
  }
  flush();
  return out;
}

void pax_attribute_xattr(struct archive_entry *entry, std::string_view key,
                         std::string_view value) {
  constexpr std::string_view kPrefix = "CORVEX.xattr.";
  if (key.size() <= kPrefix.size()) return;
  try {
    std::string name = url_decode(key.substr(kPrefix.size()));
    std::string bytes = base64_decode(value);
    archive_entry_xattr_add_entry(entry, name.c_str(), bytes.data(), bytes.size());
  } catch (const std::bad_alloc &) {
    // Dropped: the attribute is lost, the entry is not.
  }
}

// "GNU.sparse.map": offset,length,offset,length,... An empty item reads as
// 0 and an unpaired last number is dropped.
int pax_sparse_map(tar_read_state *tar, std::string_view value) {
  if (value.empty()) return ARCHIVE_OK;
  int64_t pending_offset = -1;
  for (;;) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    for (char c : item)
      if (c < '0' || c > '9') return ARCHIVE_WARN;
    int64_t number = tar_atol10(item);
    if (pending_offset < 0) {
      pending_offset = number;
    } else {
      gnu_add_sparse_entry(tar, pending_offset, number);
      pending_offset = -1;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return ARCHIVE_OK;
}

// A negative real size cannot be honoured: the entry is then read as the
// bytes it stores, and the warning says so.
int set_realsize(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                 int64_t value) {
  if (value < 0) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Ignoring negative sparse file size in pax extended attribute");
    return ARCHIVE_WARN;
  }
  tar->realsize = value;
  archive_entry_set_size(entry, value);
  tar->pax_realsize_seen = true;
  return ARCHIVE_OK;
}

int pax_attribute(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                  std::string_view key, std::string_view value) {
  int64_t seconds;
  long nanoseconds;
  if (key.starts_with("CORVEX.xattr.")) {
    pax_attribute_xattr(entry, key, value);
  } else if (key.starts_with("GNU.")) {
    if (key == "GNU.sparse.numblocks") {
      tar->sparse_offset = -1;
      tar->sparse_numbytes = -1;
      tar->sparse_gnu_major = 0;
      tar->sparse_gnu_minor = 0;
    } else if (key == "GNU.sparse.offset") {
      tar->sparse_offset = pax_decimal(value);
      if (tar->sparse_numbytes != -1) {
        gnu_add_sparse_entry(tar, tar->sparse_offset, tar->sparse_numbytes);
        tar->sparse_offset = -1;
        tar->sparse_numbytes = -1;
      }
    } else if (key == "GNU.sparse.numbytes") {
      tar->sparse_numbytes = pax_decimal(value);
      if (tar->sparse_offset != -1) {
        gnu_add_sparse_entry(tar, tar->sparse_offset, tar->sparse_numbytes);
        tar->sparse_offset = -1;
        tar->sparse_numbytes = -1;
      }
    } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
      return set_realsize(a, tar, entry, pax_decimal(value));
    } else if (key == "GNU.sparse.map") {
      tar->sparse_gnu_major = 0;
      tar->sparse_gnu_minor = 1;
      return pax_sparse_map(tar, value);
    } else if (key == "GNU.sparse.major") {
      tar->sparse_gnu_major = static_cast<int>(pax_decimal(value));
      tar->sparse_gnu_pending = true;
    } else if (key == "GNU.sparse.minor") {
      tar->sparse_gnu_minor = static_cast<int>(pax_decimal(value));
      tar->sparse_gnu_pending = true;
    } else if (key == "GNU.sparse.name") {
      tar->pathname_override.assign(value);
    }
  } else if (key.starts_with("SCHILY.")) {
    if (key.starts_with("SCHILY.xattr.")) {
      // The name as it is, the value as raw bytes.
      const std::string name(key.substr(std::string_view("SCHILY.xattr.").size()));
      if (!name.empty()) archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
    } else if (key == "SCHILY.acl.access" || key == "SCHILY.acl.default") {
      std::wstring wide;
      if (utf8_decode(value, &wide))
        __archive_entry_acl_parse_w(entry, wide.c_str(),
                                    key == "SCHILY.acl.access" ? ARCHIVE_ENTRY_ACL_TYPE_ACCESS
                                                               : ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
    } else if (key == "SCHILY.devmajor") {
      archive_entry_set_rdevmajor(entry, static_cast<dev_t>(pax_decimal(value)));
    } else if (key == "SCHILY.devminor") {
      archive_entry_set_rdevminor(entry, static_cast<dev_t>(pax_decimal(value)));
    } else if (key == "SCHILY.dev") {
      archive_entry_set_dev(entry, static_cast<dev_t>(pax_decimal(value)));
    } else if (key == "SCHILY.fflags") {
      archive_entry_copy_fflags_text(entry, std::string(value).c_str());
    } else if (key == "SCHILY.ino") {
      archive_entry_set_ino64(entry, pax_decimal(value));
    } else if (key == "SCHILY.nlink") {
      archive_entry_set_nlink(entry, static_cast<unsigned>(pax_decimal(value)));
    } else if (key == "SCHILY.realsize") {
      return set_realsize(a, tar, entry, pax_decimal(value));
    }
  } else if (key == "atime") {
    pax_time(value, &seconds, &nanoseconds);
    archive_entry_set_atime(entry, static_cast<time_t>(seconds), nanoseconds);
  } else if (key == "ctime") {
    pax_time(value, &seconds, &nanoseconds);
    archive_entry_set_ctime(entry, static_cast<time_t>(seconds), nanoseconds);
  } else if (key == "mtime") {
    pax_time(value, &seconds, &nanoseconds);
    archive_entry_set_mtime(entry, static_cast<time_t>(seconds), nanoseconds);
  } else if (key == "CORVEX.creationtime") {
    pax_time(value, &seconds, &nanoseconds);
    archive_entry_set_birthtime(entry, static_cast<time_t>(seconds), nanoseconds);
  } else if (key == "gid") {
    archive_entry_set_gid(entry, static_cast<gid_t>(pax_decimal(value)));
  } else if (key == "uid") {
    archive_entry_set_uid(entry, static_cast<uid_t>(pax_decimal(value)));
  } else if (key == "gname") {
    tar->entry_gname.assign(value);
  } else if (key == "uname") {
    tar->entry_uname.assign(value);
  } else if (key == "path") {
    tar->entry_pathname.assign(value);
  } else if (key == "linkpath") {
    tar->entry_linkpath.assign(value);
  } else if (key == "hdrcharset") {
    if (value == "BINARY")
      tar->pax_hdrcharset_binary = true;
    else if (value == "ISO-IR 10646 2000 UTF-8")
      tar->pax_hdrcharset_binary = false;
  } else if (key == "size") {
    int64_t size = pax_decimal(value);
    if (size < 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Ignoring negative size in pax extended attribute");
      return ARCHIVE_WARN;
    }
    // Writers store 0 or an overflowed octal value in the ustar size field of
    // a member over 8 GiB, so the record is the entry's size. A sparse real
    // size from this header still wins: "size" then counts the stored bytes.
    tar->entry_bytes_remaining = size;
    if (!tar->pax_realsize_seen) {
      tar->realsize = size;
      archive_entry_set_size(entry, size);
    }
  }
  // "charset", "comment" and unknown keywords are ignored.
  return ARCHIVE_OK;
}

// Walks the records of a pax body, handing each keyword and value to
// `record`, which returns a status. The records frame themselves by their
// lengths, so a value may hold NULs (the binary value of a file capability);
// a NUL where a record would start ends the body, as some writers pad it with
// them. Returns the worst status; a malformed record ends the walk with WARN
// (or FATAL for an empty keyword) and sets *complete to false.
template <typename Record>
int pax_records(struct archive_read *a, const std::string &body, bool *complete, Record record) {
  *complete = false;
  std::string_view rest(body);
  int err = ARCHIVE_OK;
  while (!rest.empty() && rest.front() != '\0') {
    size_t line_length = 0;
    size_t p = 0;
    bool malformed = false;
    while (p < rest.size() && rest[p] != ' ') {
      if (rest[p] < '0' || rest[p] > '9') {
        malformed = true;
        break;
      }
      line_length = line_length * 10 + static_cast<size_t>(rest[p] - '0');
      if (line_length > 999999) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Rejecting pax extended attribute > 1MB");
        return ARCHIVE_WARN;
      }
      ++p;
    }
    if (malformed || p == rest.size()) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring malformed pax extended attributes");
      return ARCHIVE_WARN;
    }
    if (line_length > rest.size() || line_length < 1 || rest[line_length - 1] != '\n') {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring malformed pax extended attribute");
      return ARCHIVE_WARN;
    }
    // The record's last byte is the newline, which lies after the blank at p.
    std::string_view record_text = rest.substr(p + 1, line_length - 1 - (p + 1));
    if (!record_text.empty() && record_text[0] == '=') {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Invalid pax extended attribute (empty keyword)");
      return ARCHIVE_FATAL;
    }
    size_t equals = record_text.find('=');
    if (equals == std::string_view::npos) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid pax extended attributes");
      return ARCHIVE_WARN;
    }
    int err2 = record(record_text.substr(0, equals), record_text.substr(equals + 1));
    if (err2 < err) err = err2;
    rest.remove_prefix(line_length);
  }
  *complete = true;
  return err;
}

// The texts that records name for the entry start empty for each extended
// header (and for the globals); pax_names_to_entry then applies the ones set.
void pax_begin(tar_read_state *tar) {
  tar->pax_hdrcharset_binary = tar->pax_global_hdrcharset_binary;
  tar->pax_realsize_seen = false;
  tar->entry_gname.clear();
  tar->entry_linkpath.clear();
  tar->entry_pathname.clear();
  tar->pathname_override.clear();
  tar->entry_uname.clear();
}

int pax_names_to_entry(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
                       int err) {
  auto convert = [&](int (*update)(struct archive_entry *, const char *),
                     void (*copy)(struct archive_entry *, const char *), const std::string &value,
                     const char *message) {
    // Raw bytes: asked for by hdrcharset, or a name that is no UTF-8 at all,
    // as some writers store names without saying so. Only valid UTF-8 that
    // the locale cannot show is worth a warning.
    if (tar->pax_hdrcharset_binary || !__archive_utf8_valid(value.data(), value.size())) {
      copy(entry, value.c_str());
    } else if (!update(entry, value.c_str())) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
      if (ARCHIVE_WARN < err) err = ARCHIVE_WARN;
    }
  };
  if (!tar->entry_gname.empty())
    convert(archive_entry_update_gname_utf8, archive_entry_copy_gname, tar->entry_gname,
            "Gname in pax header can't be converted to current locale.");
  if (!tar->entry_linkpath.empty())
    convert(archive_entry_update_link_utf8, archive_entry_copy_link, tar->entry_linkpath,
            "Linkname in pax header can't be converted to current locale.");
  const std::string &path =
      !tar->pathname_override.empty() ? tar->pathname_override : tar->entry_pathname;
  if (!path.empty())
    convert(archive_entry_update_pathname_utf8, archive_entry_copy_pathname, path,
            "Pathname in pax header can't be converted to current locale.");
  if (!tar->entry_uname.empty())
    convert(archive_entry_update_uname_utf8, archive_entry_copy_uname, tar->entry_uname,
            "Uname in pax header can't be converted to current locale.");
  return err;
}

int pax_header(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry,
               std::string &body) {
  pax_begin(tar);
  bool complete;
  int err = pax_records(a, body, &complete, [&](std::string_view key, std::string_view value) {
    return pax_attribute(a, tar, entry, key, value);
  });
  if (!complete) return err;
  return pax_names_to_entry(a, tar, entry, err);
}

// Keywords a global header may not set: they say where a member's data lies
// or what one member is called, and applied to every later member they would
// misframe the archive or give every member one name.
bool pax_global_ignored(std::string_view key) {
  return key == "size" || key == "path" || key == "linkpath" || key == "SCHILY.realsize" ||
         key.starts_with("GNU.sparse.");
}

// Merges the records of a 'g' body into the globals. A malformed record ends
// the body with WARN; the records before it are kept.
int pax_global_header(struct archive_read *a, tar_read_state *tar, const std::string &body) {
  bool complete;
  return pax_records(a, body, &complete, [&](std::string_view key, std::string_view value) {
    if (pax_global_ignored(key)) return ARCHIVE_OK;
    if (key == "hdrcharset") tar->pax_global_hdrcharset_binary = value == "BINARY";
    auto &globals = tar->pax_globals;
    auto found = std::find_if(globals.begin(), globals.end(),
                              [&](const auto &record) { return record.first == key; });
    size_t bytes = 0;
    for (const auto &record : globals) bytes += record.first.size() + record.second.size();
    if (found != globals.end()) bytes -= found->first.size() + found->second.size();
    if (!value.empty() && (bytes + key.size() + value.size() > kMaxGlobalBytes ||
                           (found == globals.end() && globals.size() >= kMaxGlobalRecords))) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Too many pax global records: the rest are ignored");
      return ARCHIVE_WARN;
    }
    try {
      if (value.empty()) {
        if (found != globals.end()) globals.erase(found);
      } else if (found != globals.end()) {
        found->second.assign(value);
      } else {
        globals.emplace_back(std::string(key), std::string(value));
      }
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "No memory");
      return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
  });
}

int apply_pax_globals(struct archive_read *a, tar_read_state *tar, struct archive_entry *entry) {
  pax_begin(tar);
  int err = ARCHIVE_OK;
  for (const auto &[key, value] : tar->pax_globals) {
    int err2 = pax_attribute(a, tar, entry, key, value);
    if (err2 < err) err = err2;
  }
  return pax_names_to_entry(a, tar, entry, err);
}

// ---------------------------------------------------------------------------
// GNU sparse 1.0: the map opens the data area, one decimal number per line.

// Reads one line of at most `limit` bytes, newline included. Returns its
// length with *start pointing at it (in the read-ahead buffer or in the
// state's line buffer), or a negative status.
int64_t readline(struct archive_read *a, tar_read_state *tar, const char **start, size_t limit) {
  ssize_t avail = 0;
  const char *p = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
  if (p == nullptr) {
    if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return ARCHIVE_FATAL;
  }
  size_t scan = static_cast<size_t>(avail) < limit ? static_cast<size_t>(avail) : limit;
  if (const void *nl = std::memchr(p, '\n', scan)) {
    size_t length = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
    *start = p;
    __archive_read_consume(a, static_cast<int64_t>(length));
    return static_cast<int64_t>(length);
  }
  if (static_cast<size_t>(avail) >= limit) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
    return ARCHIVE_FATAL;
  }
  tar->line.clear();
  for (;;) {
    try {
      tar->line.append(p, scan);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate working buffer");
      return ARCHIVE_FATAL;
    }
    __archive_read_consume(a, static_cast<int64_t>(scan));
    size_t room = limit - tar->line.size();
    if (room == 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
      return ARCHIVE_FATAL;
    }
    p = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
    if (p == nullptr) {
      if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
      return ARCHIVE_FATAL;
    }
    scan = static_cast<size_t>(avail) < room ? static_cast<size_t>(avail) : room;
    if (const void *nl = std::memchr(p, '\n', scan)) {
      size_t length = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
      try {
        tar->line.append(p, length);
      } catch (const std::bad_alloc &) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate working buffer");
        return ARCHIVE_FATAL;
      }
      __archive_read_consume(a, static_cast<int64_t>(length));
      *start = tar->line.data();
      return static_cast<int64_t>(tar->line.size());
    }
    if (static_cast<size_t>(avail) >= room) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
      return ARCHIVE_FATAL;
    }
  }
}

// One number of the map; comment lines starting with '#' are skipped.
// `used` counts every byte read from the data area.
int64_t gnu_sparse_10_atol(struct archive_read *a, tar_read_state *tar, int64_t *used) {
  for (;;) {
    int64_t left = tar->entry_bytes_remaining - *used;
    if (left <= 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed GNU sparse map");
      return ARCHIVE_FATAL;
    }
    size_t limit = left < static_cast<int64_t>(kMaxSparseMapLine) ? static_cast<size_t>(left)
                                                                   : kMaxSparseMapLine;
    const char *line = nullptr;
    int64_t length = readline(a, tar, &line, limit);
    if (length < 0) return length;
    *used += length;
    if (line[0] == '#') continue;
    int64_t value = 0;
    for (int64_t i = 0; i < length - 1; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed GNU sparse map");
        return ARCHIVE_FATAL;
      }
      int digit = line[i] - '0';
      value = value > (kInt64Max - digit) / 10 ? kInt64Max : value * 10 + digit;
    }
    return value;
  }
}

int64_t gnu_sparse_10_read(struct archive_read *a, tar_read_state *tar) {
  sparse_list_clear(tar);
  int64_t used = 0;
  int64_t count = gnu_sparse_10_atol(a, tar, &used);
  if (count < 0) return count;
  // Each pair takes at least four bytes ("0\n0\n"), which bounds the count
  // by what is stored before any block is allocated.
  if (count > std::numeric_limits<int32_t>::max() ||
      count > (tar->entry_bytes_remaining - used) / 4) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed GNU sparse map");
    return ARCHIVE_FATAL;
  }
  for (int64_t i = 0; i < count; ++i) {
    int64_t offset = gnu_sparse_10_atol(a, tar, &used);
    if (offset < 0) return offset;
    int64_t length = gnu_sparse_10_atol(a, tar, &used);
    if (length < 0) return length;
    gnu_add_sparse_entry(tar, offset, length);
  }
  int64_t to_skip = 0x1ff & -used;
  if (to_skip > tar->entry_bytes_remaining - used) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed GNU sparse map");
    return ARCHIVE_FATAL;
  }
  if (to_skip > 0 && __archive_read_skip(a, to_skip) != to_skip) return ARCHIVE_FATAL;
  used += to_skip;
  tar->entry_bytes_remaining -= used;
  bool valid = sparse_list_valid(tar);
  tar->entry_bytes_remaining += used;
  if (!valid) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Invalid sparse map in tar archive (blocks overlap or run past the file size)");
    return ARCHIVE_FATAL;
  }
  return used;
}

// ---------------------------------------------------------------------------
// Format callbacks.

int archive_read_format_tar_bid(struct archive_read *a) {
  const char *h = static_cast<const char *>(__archive_read_ahead(a, kBlockSize, nullptr));
  if (h == nullptr) return -1;
  if (h[0] == 0 && block_is_null(h)) return 10;
  if (!checksum_ok(h)) return 0;
  int bid = 48;
  const auto &header = *reinterpret_cast<const ustar_header *>(h);
  if (std::memcmp(header.magic, "ustar\0", 6) == 0 && std::memcmp(header.version, "00", 2) == 0)
    bid += 56;
  if (std::memcmp(header.magic, "ustar ", 6) == 0 && std::memcmp(header.version, " \0", 2) == 0)
    bid += 56;
  char type = header.typeflag[0];
  if (!(type == 0 || (type >= '0' && type <= '9') || (type >= 'A' && type <= 'Z') ||
        (type >= 'a' && type <= 'z')))
    return 0;
  bid += 2;
  auto mode0 = static_cast<unsigned char>(header.mode[0]);
  if (!(mode0 == 0 || mode0 == 0xff || mode0 == ' ' || (mode0 >= '0' && mode0 <= '7'))) return 0;
  return bid;
}

int archive_read_format_tar_read_header(struct archive_read *a, struct archive_entry *entry) {
  tar_read_state *tar = state_of(a);
  archive_entry_set_dev(entry, static_cast<dev_t>(default_dev + 1));
  archive_entry_set_ino64(entry, ++default_inode);
  if (default_inode >= 0xffff) {
    ++default_dev;
    default_inode = 0;
  }
  sparse_list_clear(tar);
  tar->realsize = -1;
  // A 1.0 map left pending by an entry whose data was skipped must not be
  // looked for in the next entry's data.
  tar->sparse_gnu_pending = false;
  tar->sparse_gnu_major = 0;
  tar->sparse_gnu_minor = 0;
  tar->sparse_offset = -1;
  tar->sparse_numbytes = -1;
  tar->header_recursion_depth = 0;

  int err;
  try {
    err = tar_read_header(a, tar, entry);
  } catch (const std::bad_alloc &) {
    // Names and pax values are copied into strings along the chain.
    tar->header_recursion_depth = 0;
    archive_set_error(&a->archive, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  if (tar->sparse_list.empty()) gnu_add_sparse_entry(tar, 0, tar->entry_bytes_remaining);
  if (err != ARCHIVE_OK && err != ARCHIVE_WARN) return err;

  if (!tar->sparse_gnu_pending && !sparse_list_valid(tar)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Invalid sparse map in tar archive (blocks overlap or run past the file size)");
    // The entry is unusable but the archive goes on: step over its data now,
    // since the read core reads the next header from here.
    int64_t skip = bytes_left_in_entry(tar);
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    sparse_list_clear(tar);
    if (skip > 0 && __archive_read_skip(a, skip) < 0) return ARCHIVE_FATAL;
    return ARCHIVE_FAILED;
  }
  if (err != ARCHIVE_OK) return err;
  // A plain (not sparse) entry's data are the stored bytes as they are.
  if (!tar->sparse_gnu_pending && tar->sparse_list.size() == 1 &&
      tar->sparse_list[0].offset == 0 && tar->sparse_list[0].remaining == tar->entry_bytes_remaining &&
      tar->realsize == tar->entry_bytes_remaining)
    a->data_raw_length = tar->entry_bytes_remaining;
  if (archive_entry_filetype(entry) == AE_IFREG) {
    const char *path = archive_entry_pathname(entry);
    size_t length = path ? std::strlen(path) : 0;
    if (length > 0 && path[length - 1] == '/') archive_entry_set_filetype(entry, AE_IFDIR);
  }
  return ARCHIVE_OK;
}

int archive_read_format_tar_read_data(struct archive_read *a, const void **buff, size_t *size,
                                      int64_t *offset) {
  tar_read_state *tar = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = 0;
  if (tar->sparse_gnu_pending) {
    if (tar->sparse_gnu_major == 1 && tar->sparse_gnu_minor == 0) {
      tar->sparse_gnu_pending = false;
      int64_t used = gnu_sparse_10_read(a, tar);
      if (used < 0) return static_cast<int>(used);
      tar->entry_bytes_remaining -= used;
    } else {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Unrecognized GNU sparse file format");
      return ARCHIVE_WARN;
    }
  }
  while (tar->sparse_head < tar->sparse_list.size() &&
         tar->sparse_list[tar->sparse_head].remaining == 0)
    ++tar->sparse_head;
  if (tar->sparse_head == tar->sparse_list.size() || tar->entry_bytes_remaining == 0) {
    // Stored bytes that no block claims are stepped over with the padding.
    int64_t skip = bytes_left_in_entry(tar);
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    if (skip > 0 && __archive_read_skip(a, skip) < 0) return ARCHIVE_FATAL;
    *offset = tar->realsize;
    return ARCHIVE_EOF;
  }
  ssize_t avail = 0;
  const void *data = __archive_read_ahead(a, 1, &avail);
  if (data == nullptr) {
    if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated tar archive");
    return ARCHIVE_FATAL;
  }
  SparseBlock &block = tar->sparse_list[tar->sparse_head];
  int64_t length = avail;
  if (length > tar->entry_bytes_remaining) length = tar->entry_bytes_remaining;
  if (length > block.remaining) length = block.remaining;
  *buff = data;
  *size = static_cast<size_t>(length);
  *offset = block.offset;
  block.offset += length;
  block.remaining -= length;
  tar->entry_bytes_remaining -= length;
  __archive_read_consume(a, length);
  return ARCHIVE_OK;
}

int archive_read_format_tar_skip(struct archive_read *a) {
  tar_read_state *tar = state_of(a);
  int64_t skip = bytes_left_in_entry(tar);
  tar->entry_bytes_remaining = 0;
  tar->entry_padding = 0;
  sparse_list_clear(tar);
  tar->sparse_gnu_pending = false;
  if (skip > 0 && __archive_read_skip(a, skip) < 0) return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

int archive_read_format_tar_cleanup(struct archive_read *a) {
  std::unique_ptr<tar_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_format_tar(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_tar");
  struct archive_read *a = as_read(_a);
  std::unique_ptr<tar_read_state> tar;
  try {
    tar = std::make_unique<tar_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate tar data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(
      a, tar.get(), "tar", archive_read_format_tar_bid, nullptr,
      archive_read_format_tar_read_header, archive_read_format_tar_read_data,
      archive_read_format_tar_skip, archive_read_format_tar_cleanup);
  if (r == ARCHIVE_OK) tar.release();
  return ARCHIVE_OK;
}

extern "C" int archive_read_support_format_gnutar(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_gnutar");
  return archive_read_support_format_tar(a);
}
