// Reader for zip archives, in one of two modes chosen at the first header.
//
// On a seekable source (a file or memory, not through a decompressor) the
// central directory at the end is read first (zip_central_directory.h) and
// the members are handed out in its order, each from its local header
// offset: modes, file types, symbolic links, sizes of members with data
// descriptors and Zip64 values come from there. A central directory that
// cannot be found or parsed falls back to the stream mode with a warning.
//
// In the stream mode (pipes, compressed input) the local file headers are
// walked one after the other and the first central-directory or end record
// is taken as the end of the archive, so it never seeks back. Whatever lies
// in front of the first member (an executable stub, a shell script) is
// passed over.
//
// Stored and deflated members are decoded; every member's sizes and CRC-32
// are checked at its end. Encrypted members are refused before any of their
// bytes reach the caller.
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"
#include "read/formats/zip_central_directory.h"

namespace {

constexpr size_t kDescriptorSize = 16;
// Behind a member whose local header has a Zip64 block the descriptor's two
// sizes are 8 bytes each (writers on pipes, which cannot know the size).
constexpr size_t kDescriptor64Size = 24;
constexpr size_t kInflateBufferSize = 32768;
using corvex::zip::kFlagDescriptor;  // sizes and CRC follow the data
using corvex::zip::kLocalHeaderSize;
constexpr int kMethodStored = 0;
constexpr int kMethodDeflate = 8;

// How far the bidder looks for the first member behind an executable stub.
constexpr int64_t kSfxSearchLimit = 124000;
constexpr size_t kSfxSearchStep = 4096;

constexpr const char *kMethodNames[] = {
    "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
    "reduced-4",    "imploded",  "reserved",  "deflation",
};

const char *method_name(int method) {
  if (method >= 0 && method < static_cast<int>(sizeof(kMethodNames) / sizeof(kMethodNames[0])))
    return kMethodNames[method];
  return "??";
}

using corvex::zip::le16;
using corvex::zip::le32;
using corvex::zip::le64;

// Owns the inflate stream so that every path out of the state ends it.
struct InflateStream {
  z_stream stream{};
  bool valid = false;  // inflateInit2 succeeded once; later members reset it
  InflateStream() = default;
  InflateStream(const InflateStream &) = delete;
  InflateStream &operator=(const InflateStream &) = delete;
  ~InflateStream() {
    if (valid) inflateEnd(&stream);
  }
};

namespace zipcd = corvex::zip;

// Longest symbolic link target taken from a member's data.
constexpr uint64_t kMaxLinkTarget = 65536;

struct zip_read_state {
  // Mode, chosen at the first header.
  bool mode_chosen = false;
  bool from_directory = false;    // members come from the central directory
  bool first_stream_header = true;
  std::string fallback_warning;   // given with the first streamed header
  zipcd::central_directory directory;
  size_t next_member = 0;
  bool raw_names = false;         // option "rawnames": names as stored
  // The sizes and CRC are the central directory's, whole and final: no
  // data descriptor is read and inflate is never offered bytes past the data.
  bool sizes_exact = false;

  // From the current local header.
  int version = 0;
  int system = 0;
  unsigned flags = 0;
  int compression = 0;
  const char *compression_name = "";
  time_t mtime = 0, atime = 0, ctime = 0;
  mode_t mode = 0;
  int64_t uid = 0, gid = 0;
  uint32_t crc32 = 0;  // expected
  unsigned filename_length = 0;
  unsigned extra_length = 0;
  int64_t uncompressed_size = 0;
  int64_t compressed_size = 0;
  bool zip64 = false;  // the local header has a Zip64 block

  // Progress through the member.
  int64_t entry_bytes_remaining = 0;  // of compressed data, by the header's size
  int64_t entry_offset = 0;
  int64_t entry_compressed_bytes_read = 0;
  int64_t entry_uncompressed_bytes_read = 0;
  uint32_t entry_crc32 = 0;
  bool decompress_init = false;
  bool end_of_entry = false;

  // A check at the member's end that failed (sizes, CRC). The call that
  // reaches the end still hands out its bytes with ARCHIVE_OK, because
  // callers drop the block of a call that does not return ARCHIVE_OK; the
  // next call reports the failure instead of ARCHIVE_EOF.
  int end_status = ARCHIVE_OK;
  std::string end_message;

  InflateStream inflate;
  std::unique_ptr<unsigned char[]> uncompressed_buffer;  // kInflateBufferSize, on first use

  std::string pathname;
  char format_name[64] = {};
};

int read_stream_header(struct archive_read *a, struct archive_entry *entry, zip_read_state *zip);

zip_read_state *state_of(struct archive_read *a) {
  return static_cast<zip_read_state *>(a->format->data);
}

// The read-ahead came up short. A read-ahead error already left its message.
int truncated(struct archive_read *a, ssize_t avail, const char *message) {
  if (avail != ARCHIVE_FATAL)
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
  return ARCHIVE_FATAL;
}

// MS-DOS date and time, as local time of the running system.
time_t zip_time(unsigned dos_time, unsigned dos_date) {
  struct tm ts {};
  ts.tm_year = static_cast<int>((dos_date >> 9) & 0x7f) + 80;
  ts.tm_mon = static_cast<int>((dos_date >> 5) & 0x0f) - 1;
  ts.tm_mday = static_cast<int>(dos_date & 0x1f);
  ts.tm_hour = static_cast<int>((dos_time >> 11) & 0x1f);
  ts.tm_min = static_cast<int>((dos_time >> 5) & 0x3f);
  ts.tm_sec = static_cast<int>((dos_time << 1) & 0x3e);
  ts.tm_isdst = -1;
  return std::mktime(&ts);
}

// Applies the extra-field blocks this reader understands. The field is
// walked by the blocks' own sizes; a block that claims more than the field
// holds ends the walk, so no read leaves the field.
void process_extra(const unsigned char *p, size_t length, zip_read_state *zip) {
  size_t offset = 0;
  while (offset + 4 < length) {
    unsigned header_id = le16(p + offset);
    size_t data_size = le16(p + offset + 2);
    offset += 4;
    if (offset + data_size > length) break;
    const unsigned char *data = p + offset;
    switch (header_id) {
      case 0x0001:  // Zip64 extended information
        zip->zip64 = true;
        if (data_size >= 8) zip->uncompressed_size = static_cast<int64_t>(le64(data));
        if (data_size >= 16) zip->compressed_size = static_cast<int64_t>(le64(data + 8));
        break;
      case 0x5455: {  // extended timestamp
        if (data_size < 1) break;
        unsigned time_flags = data[0];
        size_t at = 1;
        time_t *fields[] = {&zip->mtime, &zip->atime, &zip->ctime};
        for (int bit = 0; bit < 3; ++bit) {
          if ((time_flags & (1u << bit)) == 0) continue;
          if (at + 4 > data_size) break;
          *fields[bit] = static_cast<int32_t>(le32(data + at));
          at += 4;
        }
        break;
      }
      case 0x7855:  // Unix uid/gid
        if (data_size >= 2) zip->uid = le16(data);
        if (data_size >= 4) zip->gid = le16(data + 2);
        break;
      default:
        break;
    }
    offset += data_size;
  }
}

// Skips an executable stub up to the first local file header. The step at
// each position looks at the fourth byte, so a "PK" 3 4 is never jumped over.
int skip_sfx(struct archive_read *a) {
  for (;;) {
    ssize_t avail;
    const unsigned char *h = static_cast<const unsigned char *>(__archive_read_ahead(a, 4, &avail));
    if (h == nullptr)
      return truncated(a, avail, "Truncated ZIP file: no member after the executable stub");
    const unsigned char *p = h;
    const unsigned char *end = h + avail;
    while (p + 4 <= end) {
      switch (p[3]) {
        case 0x04:
          if (p[0] == 'P' && p[1] == 'K' && p[2] == 3) {
            __archive_read_consume(a, p - h);
            return ARCHIVE_OK;
          }
          p += 4;
          break;
        case 0x03:
          p += 1;
          break;
        case 'K':
          p += 2;
          break;
        case 'P':
          p += 3;
          break;
        default:
          p += 4;
          break;
      }
    }
    __archive_read_consume(a, p - h);
  }
}

int read_member_data(struct archive_read *a, zip_read_state *zip, const void **buff, size_t *size,
                     int64_t *offset);

// The entry's name for a message; never null.
const char *member_name(struct archive_entry *entry) {
  const char *name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// Nothing of an encrypted member may reach the caller: its data is passed
// over here and the header is refused. With its size in the header, or
// stored (its descriptor can be found), the next member can still be read;
// a deflated one without a size cannot be passed over. The message names
// the member, since the caller gets no entry to name it by.
// Gives `entry` the member's mode, owner and times as the headers left them.
void set_entry_attributes(struct archive_entry *entry, const zip_read_state &zip) {
  archive_entry_set_mode(entry, zip.mode);
  archive_entry_set_uid(entry, static_cast<uid_t>(zip.uid));
  archive_entry_set_gid(entry, static_cast<gid_t>(zip.gid));
  archive_entry_set_mtime(entry, zip.mtime, 0);
  archive_entry_set_ctime(entry, zip.ctime, 0);
  archive_entry_set_atime(entry, zip.atime, 0);
}

int pass_over_encrypted(struct archive_read *a, zip_read_state *zip, const char *name) {
  if ((zip->flags & kFlagDescriptor) == 0) {
    if (zip->compressed_size > 0 && __archive_read_skip(a, zip->compressed_size) < 0)
      return ARCHIVE_FATAL;
  } else if (zip->compression == kMethodStored) {
    while (!zip->end_of_entry) {
      const void *block;
      size_t size;
      int64_t offset;
      if (read_member_data(a, zip, &block, &size, &offset) == ARCHIVE_FATAL) return ARCHIVE_FATAL;
    }
  } else {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "%s: ZIP member is encrypted (not supported) and its size is unknown; "
                      "cannot read further",
                      name);
    return ARCHIVE_FATAL;
  }
  zip->end_of_entry = true;
  archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                    "%s: ZIP member is encrypted; encryption is not supported", name);
  return ARCHIVE_FAILED;
}

int zip_read_file_header(struct archive_read *a, struct archive_entry *entry, zip_read_state *zip) {
  ssize_t avail;
  const unsigned char *h =
      static_cast<const unsigned char *>(__archive_read_ahead(a, kLocalHeaderSize, &avail));
  if (h == nullptr) return truncated(a, avail, "Truncated ZIP file header");
  zip->version = h[4];
  zip->system = h[5];
  zip->flags = le16(h + 6);
  zip->compression = le16(h + 8);
  zip->compression_name = method_name(zip->compression);
  zip->mtime = zip_time(le16(h + 10), le16(h + 12));
  zip->atime = zip->ctime = 0;
  zip->mode = 0;
  zip->uid = zip->gid = 0;
  zip->zip64 = false;
  zip->crc32 = le32(h + 14);
  zip->compressed_size = le32(h + 18);
  zip->uncompressed_size = le32(h + 22);
  zip->filename_length = le16(h + 26);
  zip->extra_length = le16(h + 28);
  __archive_read_consume(a, kLocalHeaderSize);

  zipcd::extra_facts facts;
  const char *name = "";
  if (zip->filename_length > 0) {
    name = static_cast<const char *>(__archive_read_ahead(a, zip->filename_length, &avail));
    if (name == nullptr) return truncated(a, avail, "Truncated ZIP file header");
  }
  try {
    size_t length = 0;
    while (length < zip->filename_length && name[length] != '\0') ++length;
    zip->pathname.assign(name, length);
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }
  __archive_read_consume(a, zip->filename_length);
  // Only the name tells a directory; the modes kept in the central directory
  // are never seen by a stream reader. With no permissions in the archive,
  // give the usual ones rather than 0777: an extraction that restores modes
  // exactly (root's default) would otherwise make every file world-writable.
  if (!zip->pathname.empty() && zip->pathname.back() == '/')
    zip->mode = AE_IFDIR | 0755;
  else
    zip->mode = AE_IFREG | 0644;

  if (zip->extra_length > 0) {
    const unsigned char *extra =
        static_cast<const unsigned char *>(__archive_read_ahead(a, zip->extra_length, &avail));
    if (extra == nullptr) return truncated(a, avail, "Truncated ZIP file header");
    process_extra(extra, zip->extra_length, zip);
    zipcd::parse_extra(extra, zip->extra_length, zip->pathname, facts);
    __archive_read_consume(a, zip->extra_length);
  }
  try {
    archive_entry_copy_pathname(
        entry, zipcd::decode_name(zip->pathname, zip->flags, facts, zip->raw_names).c_str());
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }

  set_entry_attributes(entry, *zip);
  if ((zip->flags & kFlagDescriptor) == 0) archive_entry_set_size(entry, zip->uncompressed_size);

  // A negative size (from a damaged Zip64 block) counts as none, so that the
  // count below can only fall by the bytes actually read.
  zip->entry_bytes_remaining = zip->compressed_size > 0 ? zip->compressed_size : 0;
  zip->entry_offset = 0;
  if ((zip->flags & kFlagDescriptor) == 0 && zip->compressed_size < 1) zip->end_of_entry = true;

  std::snprintf(zip->format_name, sizeof(zip->format_name), "ZIP %d.%d (%s)", zip->version / 10,
                zip->version % 10, zip->compression_name);
  a->archive.format_name = zip->format_name;
  if ((zip->flags & zipcd::kFlagEncrypted) != 0)
    return pass_over_encrypted(a, zip, member_name(entry));
  return ARCHIVE_OK;
}

// Hands out `length` bytes at `p` (already looked ahead) as the member's next
// block and consumes them.
void hand_out(struct archive_read *a, zip_read_state *zip, const void *p, size_t length,
              const void **buff, size_t *size, int64_t *offset) {
  __archive_read_consume(a, static_cast<int64_t>(length));
  *buff = p;
  *size = length;
  *offset = zip->entry_offset;
  zip->entry_offset += static_cast<int64_t>(length);
  zip->entry_bytes_remaining -= static_cast<int64_t>(length);
  zip->entry_compressed_bytes_read += static_cast<int64_t>(length);
  zip->entry_uncompressed_bytes_read += static_cast<int64_t>(length);
}

int zip_read_data_none(struct archive_read *a, zip_read_state *zip, const void **buff, size_t *size,
                       int64_t *offset) {
  if (zip->entry_bytes_remaining <= 0) {
    *buff = nullptr;
    *size = 0;
    *offset = zip->entry_offset;
    zip->end_of_entry = true;
    return ARCHIVE_OK;
  }
  ssize_t avail;
  const void *p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) return truncated(a, avail, "Truncated ZIP file data");
  int64_t length = avail;
  if (length > zip->entry_bytes_remaining) length = zip->entry_bytes_remaining;
  hand_out(a, zip, p, static_cast<size_t>(length), buff, size, offset);
  return ARCHIVE_OK;
}

// A stored member whose sizes are only in the data descriptor (writers on
// pipes do this): nothing in the data marks its end, so the data runs up to
// the first descriptor signature whose two sizes both equal the number of
// bytes before it. The bytes where a descriptor could still begin are held
// back until the next call, in case it straddles two look-aheads.
int zip_read_data_none_until_descriptor(struct archive_read *a, zip_read_state *zip,
                                        const void **buff, size_t *size, int64_t *offset) {
  const size_t descriptor_size = zip->zip64 ? kDescriptor64Size : kDescriptorSize;
  ssize_t avail;
  const unsigned char *p =
      static_cast<const unsigned char *>(__archive_read_ahead(a, descriptor_size, &avail));
  if (p == nullptr) return truncated(a, avail, "Truncated ZIP file data");
  const size_t last_start = static_cast<size_t>(avail) - descriptor_size;
  size_t scan = 0;
  while (scan <= last_start) {
    const void *hit = std::memchr(p + scan, 'P', last_start - scan + 1);
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - p);
    if (p[at + 1] == 'K' && p[at + 2] == 7 && p[at + 3] == 8) {
      uint64_t data_bytes = static_cast<uint64_t>(zip->entry_compressed_bytes_read) + at;
      bool sizes_match = zip->zip64
                             ? le64(p + at + 8) == data_bytes && le64(p + at + 16) == data_bytes
                             : le32(p + at + 8) == static_cast<uint32_t>(data_bytes) &&
                                   le32(p + at + 12) == static_cast<uint32_t>(data_bytes);
      if (sizes_match) {
        hand_out(a, zip, p, at, buff, size, offset);
        zip->end_of_entry = true;
        return ARCHIVE_OK;
      }
    }
    scan = at + 1;
  }
  hand_out(a, zip, p, last_start + 1, buff, size, offset);
  return ARCHIVE_OK;
}

int zip_read_data_deflate(struct archive_read *a, zip_read_state *zip, const void **buff,
                          size_t *size, int64_t *offset) {
  if (!zip->uncompressed_buffer) {
    try {
      zip->uncompressed_buffer =
          std::make_unique_for_overwrite<unsigned char[]>(kInflateBufferSize);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "No memory for ZIP decompression");
      return ARCHIVE_FATAL;
    }
  }
  z_stream &stream = zip->inflate.stream;
  if (!zip->decompress_init) {
    int r;
    if (zip->inflate.valid) {
      r = inflateReset(&stream);
    } else {
      stream = z_stream{};
      r = inflateInit2(&stream, -15);
      if (r == Z_OK) zip->inflate.valid = true;
    }
    if (r != Z_OK) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't initialize ZIP decompression.");
      return ARCHIVE_FATAL;
    }
    zip->decompress_init = true;
  }

  if (zip->sizes_exact && zip->entry_bytes_remaining <= 0) {
    // The data the directory gives is used up before the deflate stream
    // ended; the size and CRC checks at the end say what is wrong.
    *buff = nullptr;
    *size = 0;
    *offset = zip->entry_offset;
    zip->end_of_entry = true;
    return ARCHIVE_OK;
  }
  ssize_t avail;
  const unsigned char *compressed =
      static_cast<const unsigned char *>(__archive_read_ahead(a, 1, &avail));
  if (compressed == nullptr) return truncated(a, avail, "Truncated ZIP file body");
  // The look-ahead may run past the member; inflate stops at the end of the
  // deflate stream and the unused input stays for the next header.
  size_t offered = static_cast<size_t>(avail) < UINT_MAX ? static_cast<size_t>(avail) : UINT_MAX;
  if (zip->sizes_exact && static_cast<uint64_t>(zip->entry_bytes_remaining) < offered)
    offered = static_cast<size_t>(zip->entry_bytes_remaining);
  stream.next_in = const_cast<Bytef *>(compressed);
  stream.avail_in = static_cast<uInt>(offered);
  stream.next_out = zip->uncompressed_buffer.get();
  stream.avail_out = kInflateBufferSize;
  stream.total_in = 0;
  stream.total_out = 0;

  int r = inflate(&stream, Z_NO_FLUSH);
  switch (r) {
    case Z_OK:
      break;
    case Z_STREAM_END:
      zip->end_of_entry = true;
      break;
    case Z_MEM_ERROR:
      archive_set_error(&a->archive, ENOMEM, "Out of memory for ZIP decompression");
      return ARCHIVE_FATAL;
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP decompression failed (%d)", r);
      return ARCHIVE_FATAL;
  }

  int64_t used = static_cast<int64_t>(offered - stream.avail_in);
  __archive_read_consume(a, used);
  zip->entry_bytes_remaining -= used;
  zip->entry_compressed_bytes_read += used;

  size_t produced = kInflateBufferSize - stream.avail_out;
  *buff = zip->uncompressed_buffer.get();
  *size = produced;
  *offset = zip->entry_offset;
  zip->entry_offset += static_cast<int64_t>(produced);
  zip->entry_uncompressed_bytes_read += static_cast<int64_t>(produced);
  return ARCHIVE_OK;
}

// Remembers a failed end-of-member check; the first failure is reported.
void end_check_failed(zip_read_state *zip, std::string message) {
  if (zip->end_status != ARCHIVE_OK) return;
  zip->end_status = ARCHIVE_WARN;
  zip->end_message = std::move(message);
}

// The data of the current member, steps shared by read_data and skip.
// ARCHIVE_OK with a block (empty only while inflate has consumed input
// without output yet); at the member's end ARCHIVE_EOF,
// or the status of a failed end check once; ARCHIVE_WARN for an unsupported
// method whose member can be skipped by size; ARCHIVE_FATAL.
int read_member_data(struct archive_read *a, zip_read_state *zip, const void **buff, size_t *size,
                     int64_t *offset) {
  if (zip->end_of_entry) {
    *buff = nullptr;
    *size = 0;
    *offset = zip->entry_uncompressed_bytes_read;
    int r = zip->end_status;
    if (r == ARCHIVE_OK) return ARCHIVE_EOF;
    zip->end_status = ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", zip->end_message.c_str());
    return r;
  }

  int r;
  switch (zip->compression) {
    case kMethodStored:
      if ((zip->flags & kFlagDescriptor) != 0 && zip->compressed_size == 0)
        r = zip_read_data_none_until_descriptor(a, zip, buff, size, offset);
      else
        r = zip_read_data_none(a, zip, buff, size, offset);
      break;
    case kMethodDeflate:
      r = zip_read_data_deflate(a, zip, buff, size, offset);
      break;
    default:
      *buff = nullptr;
      *size = 0;
      *offset = 0;
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Unsupported ZIP compression method (%s)", zip->compression_name);
      // Without a size in the header the member's end cannot be found.
      return (zip->flags & kFlagDescriptor) != 0 ? ARCHIVE_FATAL : ARCHIVE_WARN;
  }
  if (r != ARCHIVE_OK) return r;

  if (*size > 0)
    zip->entry_crc32 = static_cast<uint32_t>(
        crc32(zip->entry_crc32, static_cast<const Bytef *>(*buff), static_cast<uInt>(*size)));

  if (zip->end_of_entry) {
    if ((zip->flags & kFlagDescriptor) != 0) {
      const size_t descriptor_size = zip->zip64 ? kDescriptor64Size : kDescriptorSize;
      ssize_t avail;
      const unsigned char *d =
          static_cast<const unsigned char *>(__archive_read_ahead(a, descriptor_size, &avail));
      if (d == nullptr) return truncated(a, avail, "Truncated ZIP end-of-file record");
      zip->crc32 = le32(d + 4);
      if (zip->zip64) {
        zip->compressed_size = static_cast<int64_t>(le64(d + 8));
        zip->uncompressed_size = static_cast<int64_t>(le64(d + 16));
      } else {
        zip->compressed_size = le32(d + 8);
        zip->uncompressed_size = le32(d + 12);
      }
      __archive_read_consume(a, static_cast<int64_t>(descriptor_size));
    }
    try {
      if (zip->compressed_size != zip->entry_compressed_bytes_read)
        end_check_failed(zip, "ZIP compressed data is wrong size");
      // Without Zip64 a writer can only give the low 32 bits of a larger
      // size; a Zip64 size is checked whole, so that a small member cannot
      // claim a size that the data then gets padded up to.
      bool size_matches = zip->zip64 || zip->sizes_exact
                              ? zip->uncompressed_size == zip->entry_uncompressed_bytes_read
                              : static_cast<uint32_t>(zip->uncompressed_size) ==
                                    static_cast<uint32_t>(zip->entry_uncompressed_bytes_read);
      if (!size_matches) end_check_failed(zip, "ZIP uncompressed data is wrong size");
      if (zip->crc32 != zip->entry_crc32) {
        char message[64];
        std::snprintf(message, sizeof(message), "ZIP bad CRC: 0x%lx should be 0x%lx",
                      static_cast<unsigned long>(zip->entry_crc32),
                      static_cast<unsigned long>(zip->crc32));
        end_check_failed(zip, message);
      }
    } catch (const std::bad_alloc &) {
      __archive_errx(1, "Out of memory");
    }
    // Nothing more to hand out: say at once that the data ended.
    if (*size == 0) return read_member_data(a, zip, buff, size, offset);
  }
  return ARCHIVE_OK;
}

// Refuses the member about to be handed out: `message` on the handle, the
// entry keeps its name for the caller's report, nothing of it is read.
int refuse(struct archive_read *a, const char *message) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
  return ARCHIVE_FAILED;
}

time_t member_time(bool has, int64_t value, time_t fallback) {
  return has ? static_cast<time_t>(value) : fallback;
}

// Reads a symbolic link's target, the member's whole data, into the entry.
int read_link_target(struct archive_read *a, zip_read_state *zip, struct archive_entry *entry) {
  if (zip->uncompressed_size < 0 || static_cast<uint64_t>(zip->uncompressed_size) > kMaxLinkTarget)
    return refuse(a, "ZIP symbolic link target is too long");
  std::string target;
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    int r = read_member_data(a, zip, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_FATAL) return r;
    if (r != ARCHIVE_OK) return ARCHIVE_FAILED;  // a failed check, message set
    if (target.size() + size > kMaxLinkTarget) return refuse(a, "ZIP symbolic link target is too long");
    try {
      target.append(static_cast<const char *>(block), size);
    } catch (const std::bad_alloc &) {
      __archive_errx(1, "Out of memory");
    }
  }
  if (target.empty() || target.find('\0') != target.npos)
    return refuse(a, "ZIP symbolic link has an empty or malformed target");
  archive_entry_copy_symlink(entry, target.c_str());
  archive_entry_set_size(entry, 0);
  return ARCHIVE_OK;
}

// The next member in central-directory order, read from its local header.
int read_header_from_directory(struct archive_read *a, struct archive_entry *entry,
                               zip_read_state *zip) {
  if (zip->next_member >= zip->directory.members.size()) return ARCHIVE_EOF;
  const zipcd::cd_member &m = zip->directory.members[zip->next_member++];
  try {
    archive_entry_copy_pathname(
        entry, zipcd::decode_name(m.name, m.flags, m.extra, zip->raw_names).c_str());
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }
  if (!m.refusal.empty()) return refuse(a, m.refusal.c_str());
  if ((m.flags & zipcd::kFlagEncrypted) != 0) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "%s: ZIP member is encrypted; encryption is not supported",
                      member_name(entry));
    return ARCHIVE_FAILED;
  }

  ssize_t avail;
  if (__archive_read_seek(a, static_cast<int64_t>(m.local_offset), SEEK_SET) < 0)
    return ARCHIVE_FATAL;
  const unsigned char *h =
      static_cast<const unsigned char *>(__archive_read_ahead(a, kLocalHeaderSize, &avail));
  if (h == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;
    return refuse(a, "ZIP local header cut short where the central directory points");
  }
  if (h[0] != 'P' || h[1] != 'K' || h[2] != 3 || h[3] != 4)
    return refuse(a, "ZIP local header missing where the central directory points");
  size_t name_length = le16(h + 26), extra_length = le16(h + 28);
  size_t whole = kLocalHeaderSize + name_length + extra_length;
  uint64_t data_start = m.local_offset + whole;
  if (data_start > zip->directory.cd_start ||
      m.compressed_size > zip->directory.cd_start - data_start)
    return refuse(a, "ZIP member's data runs into the central directory");
  h = static_cast<const unsigned char *>(__archive_read_ahead(a, whole, &avail));
  if (h == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;
    return refuse(a, "ZIP local header cut short where the central directory points");
  }
  if (name_length != m.name.size() ||
      std::memcmp(h + kLocalHeaderSize, m.name.data(), name_length) != 0)
    return refuse(a, "ZIP local header name differs from the central directory");
  zipcd::extra_facts local;
  zipcd::parse_extra(h + kLocalHeaderSize + name_length, extra_length, m.name, local);
  zip->version = h[4];
  __archive_read_consume(a, static_cast<int64_t>(whole));

  zip->system = static_cast<int>(m.made_by >> 8);
  zip->flags = m.flags & ~kFlagDescriptor;
  zip->compression = static_cast<int>(m.method);
  zip->compression_name = method_name(zip->compression);
  zip->crc32 = m.crc32;
  zip->compressed_size = static_cast<int64_t>(m.compressed_size);
  zip->uncompressed_size = static_cast<int64_t>(m.uncompressed_size);
  zip->zip64 = false;
  zip->sizes_exact = true;
  zip->pathname = m.name;
  zip->mode = zipcd::mode_from_attributes(m.made_by, m.external_attributes, m.name);
  // The local copy of the extra fields holds all three times and the old
  // 16-bit ids; the central copy is the fallback.
  time_t dos = zip_time(m.dos_time, m.dos_date);
  zip->mtime = member_time(local.has_mtime, local.mtime, member_time(m.extra.has_mtime, m.extra.mtime, dos));
  zip->atime = member_time(local.has_atime, local.atime, member_time(m.extra.has_atime, m.extra.atime, 0));
  zip->ctime = member_time(local.has_ctime, local.ctime, member_time(m.extra.has_ctime, m.extra.ctime, 0));
  const zipcd::extra_facts &ids = local.has_ids ? local : m.extra;
  zip->uid = ids.has_ids ? ids.uid : 0;
  zip->gid = ids.has_ids ? ids.gid : 0;
  if (zip->compressed_size < 0 || zip->uncompressed_size < 0)
    return refuse(a, "ZIP member sizes out of range");

  set_entry_attributes(entry, *zip);
  zip->entry_bytes_remaining = zip->compressed_size;
  zip->entry_offset = 0;
  if (zip->compressed_size == 0) zip->end_of_entry = true;

  std::snprintf(zip->format_name, sizeof(zip->format_name), "ZIP %d.%d (%s)", zip->version / 10,
                zip->version % 10, zip->compression_name);
  a->archive.format_name = zip->format_name;

  switch (zip->mode & AE_IFMT) {
    case AE_IFLNK:
      return read_link_target(a, zip, entry);
    case AE_IFDIR:
      archive_entry_set_size(entry, 0);
      break;
    default:
      archive_entry_set_size(entry, zip->uncompressed_size);
      break;
  }
  return ARCHIVE_OK;
}

// At the first header: reads the central directory when the source can
// seek. ARCHIVE_OK in either mode, ARCHIVE_FATAL when the source failed.
int choose_mode(struct archive_read *a, zip_read_state *zip) {
  zip->mode_chosen = true;
  if (!__archive_read_seekable(a)) return ARCHIVE_OK;
  int r = zipcd::read_central_directory(a, zip->directory);
  if (r == ARCHIVE_FATAL) return r;
  if (r == ARCHIVE_OK) {
    zip->from_directory = true;
    return ARCHIVE_OK;
  }
  try {
    zip->fallback_warning = archive_error_string(&a->archive);
    zip->fallback_warning += "; reading the members in order from the start";
  } catch (const std::bad_alloc &) {
    __archive_errx(1, "Out of memory");
  }
  zip->directory = {};
  archive_clear_error(&a->archive);
  return __archive_read_seek(a, 0, SEEK_SET) < 0 ? ARCHIVE_FATAL : ARCHIVE_OK;
}

}  // namespace

int archive_read_format_zip_bid(struct archive_read *a) {
  const unsigned char *p = static_cast<const unsigned char *>(__archive_read_ahead(a, 4, nullptr));
  if (p == nullptr) return -1;
  if (p[0] == 'P' && p[1] == 'K') {
    if ((p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
        (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0'))
      return 30;
  }
  if (p[0] != 'M' || p[1] != 'Z') {
    // Something else in front (a shell script installer, a launcher): on a
    // seekable source the end record tells. Below the bids of formats that
    // recognize the first bytes.
    if (__archive_read_seekable(a) && zipcd::ends_like_zip(a)) return 20;
    return 0;
  }

  // An executable stub: look for a deflated member not too far in.
  int64_t scan = 0;
  while (scan < kSfxSearchLimit) {
    ssize_t avail;
    const unsigned char *h = static_cast<const unsigned char *>(
        __archive_read_ahead(a, static_cast<size_t>(scan) + kSfxSearchStep, &avail));
    bool last = false;
    if (h == nullptr) {
      // Near the end of the input: look at what is left, once.
      if (avail <= scan) return 0;
      h = static_cast<const unsigned char *>(
          __archive_read_ahead(a, static_cast<size_t>(avail), &avail));
      if (h == nullptr) return 0;
      last = true;
    }
    for (; scan + 9 < avail && scan < kSfxSearchLimit; ++scan) {
      const unsigned char *q = h + scan;
      if (q[0] == 'P' && q[1] == 'K' && q[2] == 3 && q[3] == 4 && q[8] == 8 && q[9] == 0) return 30;
    }
    if (last) return 0;
  }
  return 0;
}

int archive_read_format_zip_read_header(struct archive_read *a, struct archive_entry *entry) {
  zip_read_state *zip = state_of(a);
  a->archive.format = ARCHIVE_FORMAT_ZIP;
  if (a->archive.format_name == nullptr) a->archive.format_name = "ZIP";
  zip->decompress_init = false;
  zip->end_of_entry = false;
  zip->end_status = ARCHIVE_OK;
  zip->end_message.clear();
  zip->entry_uncompressed_bytes_read = 0;
  zip->entry_compressed_bytes_read = 0;
  zip->entry_bytes_remaining = 0;
  zip->entry_offset = 0;
  zip->entry_crc32 = static_cast<uint32_t>(crc32(0, nullptr, 0));
  zip->sizes_exact = false;

  if (!zip->mode_chosen && choose_mode(a, zip) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (zip->from_directory) return read_header_from_directory(a, entry, zip);
  int r = read_stream_header(a, entry, zip);
  if (r == ARCHIVE_OK && !zip->fallback_warning.empty()) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", zip->fallback_warning.c_str());
    zip->fallback_warning.clear();
    return ARCHIVE_WARN;
  }
  return r;
}

int archive_read_format_zip_options(struct archive_read *a, const char *key, const char *value) {
  zip_read_state *zip = state_of(a);
  if (std::strcmp(key, "rawnames") == 0) {
    zip->raw_names = value != nullptr;
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

namespace {

// The next member in stream mode, from the local header at the current place.
int read_stream_header(struct archive_read *a, struct archive_entry *entry, zip_read_state *zip) {
  ssize_t avail;
  const unsigned char *h = static_cast<const unsigned char *>(__archive_read_ahead(a, 4, &avail));
  if (h == nullptr) return truncated(a, avail, "Truncated ZIP file header");
  bool first = zip->first_stream_header;
  zip->first_stream_header = false;
  if ((h[0] == 'M' && h[1] == 'Z') || (first && (h[0] != 'P' || h[1] != 'K'))) {
    int r = skip_sfx(a);
    if (r != ARCHIVE_OK) return r;
    h = static_cast<const unsigned char *>(__archive_read_ahead(a, 4, &avail));
    if (h == nullptr) return truncated(a, avail, "Truncated ZIP file header");
  }
  if (h[0] != 'P' || h[1] != 'K') {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
    return ARCHIVE_FATAL;
  }
  if (h[2] == '0' && h[3] == '0') {
    // The marker of an archive that was to be split but fit in one segment.
    __archive_read_consume(a, 4);
    h = static_cast<const unsigned char *>(__archive_read_ahead(a, 4, &avail));
    if (h == nullptr) return truncated(a, avail, "Truncated ZIP file header");
    if (h[0] != 'P' || h[1] != 'K') {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
      return ARCHIVE_FATAL;
    }
  }
  if ((h[2] == 1 && h[3] == 2) || (h[2] == 5 && h[3] == 6)) return ARCHIVE_EOF;
  if (h[2] == 3 && h[3] == 4) return zip_read_file_header(a, entry, zip);
  if (h[2] == 7 && h[3] == 8) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Bad ZIP file: Unexpected end-of-entry record");
    return ARCHIVE_FATAL;
  }
  archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                    "Damaged ZIP file or unsupported format variant (%d,%d)",
                    static_cast<int>(static_cast<signed char>(h[2])),
                    static_cast<int>(static_cast<signed char>(h[3])));
  return ARCHIVE_FATAL;
}

}  // namespace

int archive_read_format_zip_read_data(struct archive_read *a, const void **buff, size_t *size,
                                      int64_t *offset) {
  zip_read_state *zip = state_of(a);
  int r = read_member_data(a, zip, buff, size, offset);
  if (r != ARCHIVE_OK) return r;
  // Directories carry no data worth handing out.
  if ((zip->mode & AE_IFMT) != AE_IFREG) return ARCHIVE_EOF;
  return ARCHIVE_OK;
}

// Discards the rest of the member. Members with sizes in the header are
// skipped by size (a seek where the input allows); the others must be
// decoded to find their end. Failed end checks of discarded data are not
// reported: nobody read that data. ARCHIVE_OK or ARCHIVE_FATAL.
int archive_read_format_zip_read_data_skip(struct archive_read *a) {
  zip_read_state *zip = state_of(a);
  if (zip->end_of_entry) return ARCHIVE_OK;
  if (zip->from_directory) {
    // The next header seeks to its own place.
    zip->end_of_entry = true;
    return ARCHIVE_OK;
  }
  if ((zip->flags & kFlagDescriptor) != 0) {
    while (!zip->end_of_entry) {
      const void *buff;
      size_t size;
      int64_t offset;
      int r = read_member_data(a, zip, &buff, &size, &offset);
      if (r == ARCHIVE_FATAL || (r != ARCHIVE_OK && !zip->end_of_entry)) return ARCHIVE_FATAL;
    }
    zip->end_status = ARCHIVE_OK;
    return ARCHIVE_OK;
  }
  if (zip->entry_bytes_remaining > 0 && __archive_read_skip(a, zip->entry_bytes_remaining) < 0)
    return ARCHIVE_FATAL;
  zip->entry_bytes_remaining = 0;
  zip->end_of_entry = true;
  return ARCHIVE_OK;
}

int archive_read_format_zip_cleanup(struct archive_read *a) {
  std::unique_ptr<zip_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return ARCHIVE_OK;
}

extern "C" int archive_read_support_format_zip(struct archive *_a) {
  struct archive_read *a = as_read(_a);
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_zip");
  std::unique_ptr<zip_read_state> zip;
  try {
    zip = std::make_unique<zip_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate zip data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(
      a, zip.get(), "zip", archive_read_format_zip_bid, archive_read_format_zip_options,
      archive_read_format_zip_read_header, archive_read_format_zip_read_data,
      archive_read_format_zip_read_data_skip, archive_read_format_zip_cleanup);
  if (r == ARCHIVE_OK) zip.release();
  return ARCHIVE_OK;
}
