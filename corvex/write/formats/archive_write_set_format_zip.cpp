// Writer for zip archives of regular files, directories and symbolic links.
// It streams: nothing written is ever rewritten, so each member's CRC-32 and
// compressed size, known only after its data, go into a data descriptor
// behind the data (general-purpose flag bit 3), and the central directory and
// its end record are written when the archive is finished. Members are stored
// or deflated; a symbolic link is stored with its target as data and its
// Unix mode in the external attributes. Hard-linked names come with their
// data (the link resolver gives every name its copy for this format), so
// each is a full member.
//
// Zip64: a member that may reach 4 GiB (by its size, or by what deflate can
// make of it) has a Zip64 block in its local header and a 64-bit data
// descriptor; sizes and offsets past 32 bits go into Zip64 blocks of the
// central directory, and an archive past 4 GiB or 65,535 members gets the
// Zip64 end record and locator. Names that are not ASCII have the UTF-8 flag.
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kLocalExtraSize = 17 + 15;  // extended timestamp, Unix ids
constexpr size_t kLocal64ExtraSize = 20;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kCentralExtraSize = 9 + 15;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kEnd64RecordSize = 56;
constexpr size_t kLocatorSize = 20;
constexpr size_t kDescriptorSize = 16;
constexpr size_t kDescriptor64Size = 24;
constexpr size_t kBufferSize = 65536;
constexpr int kMethodStored = 0;
constexpr int kMethodDeflate = 8;
constexpr uint16_t kFlagDescriptor = 8;
constexpr uint16_t kFlagUtf8 = 0x800;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeeded64 = 45;
constexpr uint16_t kVersionMadeBy = 0x032d;  // Unix, 4.5

// A 32-bit field holding this says that the value is in the Zip64 block.
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kMax16 = 0xffff;

void le64enc(unsigned char *p, uint64_t v);

void le16enc(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void le32enc(unsigned char *p, uint32_t v) {
  le16enc(p, v & 0xffff);
  le16enc(p + 2, v >> 16);
}

void le64enc(unsigned char *p, uint64_t v) {
  le32enc(p, static_cast<uint32_t>(v));
  le32enc(p + 4, static_cast<uint32_t>(v >> 32));
}

// Names are written as the caller gave them; the UTF-8 flag is set only for
// names that are UTF-8 and not plain ASCII.
bool needs_utf8_flag(const std::string &name) {
  bool any_high = false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    any_high = true;
    size_t follow = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    if (follow == 0 || i + follow >= name.size()) return false;
    for (size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
    i += follow + 1;
  }
  return any_high;
}

struct EntryFree {
  void operator()(struct archive_entry *entry) const { archive_entry_free(entry); }
};

// What the central directory needs to know of a member written earlier.
struct CentralRecord {
  std::unique_ptr<struct archive_entry, EntryFree> entry;
  int64_t local_header_offset = 0;
  uint32_t crc32 = 0;
  int64_t compressed_size = 0;
  int compression = kMethodDeflate;
  bool zip64_local = false;  // the local header has a Zip64 block
  uint16_t flags = kFlagDescriptor;
};

// Owns the deflate stream of the member being written.
struct DeflateStream {
  z_stream stream{};
  bool active = false;
  DeflateStream() = default;
  DeflateStream(const DeflateStream &) = delete;
  DeflateStream &operator=(const DeflateStream &) = delete;
  ~DeflateStream() { end(); }
  void end() {
    if (active) deflateEnd(&stream);
    active = false;
  }
};

struct ZipWriteState {
  std::vector<CentralRecord> central_directory;  // archive order
  int64_t written_bytes = 0;                     // offset of the next header
  int64_t remaining_data_bytes = 0;              // of the current member
  int compression = kMethodDeflate;              // for members written from now on
  bool member_open = false;  // a header was written; finish_entry still has work
  DeflateStream deflate;
  std::unique_ptr<unsigned char[]> buffer;  // kBufferSize, deflate output
};

ZipWriteState *state_of(struct archive_write *a) {
  return static_cast<ZipWriteState *>(a->format_data);
}

// The modification time as MS-DOS date (upper half) and time (lower half),
// in local time. The form holds 1980 to 2107; times outside are pinned to
// its ends rather than wrapped into some other year.
uint32_t dos_time(time_t unix_time) {
  struct tm local {};
  if (localtime_r(&unix_time, &local) == nullptr || local.tm_year < 80)
    return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  if (local.tm_year > 207)
    return ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u);
  uint32_t date = static_cast<uint32_t>(((local.tm_year - 80) & 0x7f) << 9 |
                                        (local.tm_mon + 1) << 5 | local.tm_mday);
  uint32_t time_of_day =
      static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | time_of_day;
}

// The name on the wire: a directory always ends in '/'.
std::string wire_path(struct archive_entry *entry) {
  const char *path = archive_entry_pathname(entry);
  std::string name = path != nullptr ? path : "";
  if (archive_entry_filetype(entry) == AE_IFDIR && (name.empty() || name.back() != '/'))
    name += '/';
  return name;
}

int write_counted(struct archive_write *a, ZipWriteState *zip, const void *p, size_t length) {
  int r = __archive_write_output(a, p, length);
  if (r == ARCHIVE_OK) zip->written_bytes += static_cast<int64_t>(length);
  return r;
}

// The most deflate can turn `size` bytes into (stored blocks plus framing).
int64_t deflate_bound(int64_t size) {
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

ssize_t write_member_data(struct archive_write *a, ZipWriteState *zip, const void *buff,
                          size_t size);

int archive_write_zip_options(struct archive_write *a, const char *key, const char *value) {
  ZipWriteState *zip = state_of(a);
  if (std::strcmp(key, "compression") != 0 || value == nullptr) return ARCHIVE_WARN;
  if (std::strcmp(value, "deflate") == 0) {
    zip->compression = kMethodDeflate;
    return ARCHIVE_OK;
  }
  if (std::strcmp(value, "store") == 0) {
    zip->compression = kMethodStored;
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

int archive_write_zip_header(struct archive_write *a, struct archive_entry *entry) {
  ZipWriteState *zip = state_of(a);
  zip->member_open = false;
  zip->remaining_data_bytes = 0;
  mode_t type = archive_entry_filetype(entry);
  // A name that comes as a link to an earlier one, without data (a copy of
  // another archive's link entry), cannot be stored: zip has no links, and
  // an empty member would stand in for the file's contents.
  if (archive_entry_hardlink(entry) != nullptr &&
      (type != AE_IFREG || !archive_entry_size_is_set(entry) ||
       archive_entry_size(entry) <= 0)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Hard link without its data: the zip format cannot store it");
    return ARCHIVE_FAILED;
  }
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Filetype not supported by the zip format");
    return ARCHIVE_FAILED;
  }
  std::string target;
  try {
    if (type == AE_IFLNK) {
      const char *link = archive_entry_symlink(entry);
      if (link == nullptr || *link == '\0') {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Symbolic link without a target");
        return ARCHIVE_FAILED;
      }
      target = link;
    }
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return ARCHIVE_FATAL;
  }
  if (type == AE_IFDIR) archive_entry_set_size(entry, 0);
  int64_t size = archive_entry_size(entry);
  if (type == AE_IFLNK) size = static_cast<int64_t>(target.size());
  if (size < 0) size = 0;

  std::string name;
  try {
    name = wire_path(entry);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return ARCHIVE_FATAL;
  }
  if (name.size() > kMax16) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Pathname too long for the zip format");
    return ARCHIVE_FAILED;
  }

  CentralRecord record;
  try {
    record.entry.reset(archive_entry_clone(entry));
    if (!record.entry) throw std::bad_alloc();
    archive_entry_set_size(record.entry.get(), size);
    record.local_header_offset = zip->written_bytes;
    record.crc32 = static_cast<uint32_t>(crc32(0, nullptr, 0));
    record.compressed_size = 0;
    // A link target is a few bytes: stored, as other writers do, so that
    // readers that take it from the data need no decoder.
    record.compression = type == AE_IFLNK ? kMethodStored : zip->compression;
    int64_t most = record.compression == kMethodDeflate ? deflate_bound(size) : size;
    record.zip64_local = static_cast<uint64_t>(most) >= kMax32;
    record.flags = kFlagDescriptor;
    if (needs_utf8_flag(name)) record.flags |= kFlagUtf8;
    zip->central_directory.push_back(std::move(record));
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return ARCHIVE_FATAL;
  }
  CentralRecord &member = zip->central_directory.back();

  time_t mtime = archive_entry_mtime(entry);
  unsigned char h[kLocalHeaderSize];
  le32enc(h, 0x04034B50);
  le16enc(h + 4, member.zip64_local ? kVersionNeeded64 : kVersionNeeded);
  le16enc(h + 6, member.flags);
  le16enc(h + 8, static_cast<uint32_t>(member.compression));
  le32enc(h + 10, dos_time(mtime));
  le32enc(h + 14, 0);
  if (member.zip64_local) {
    le32enc(h + 18, static_cast<uint32_t>(kMax32));
    le32enc(h + 22, static_cast<uint32_t>(kMax32));
  } else if (member.compression == kMethodStored) {
    le32enc(h + 18, static_cast<uint32_t>(size));
    le32enc(h + 22, static_cast<uint32_t>(size));
  } else {
    le32enc(h + 18, 0);
    le32enc(h + 22, static_cast<uint32_t>(size));
  }
  le16enc(h + 26, static_cast<uint32_t>(name.size()));
  size_t extra_size = kLocalExtraSize + (member.zip64_local ? kLocal64ExtraSize : 0);
  le16enc(h + 28, static_cast<uint32_t>(extra_size));

  if (member.compression == kMethodDeflate) {
    zip->deflate.end();
    zip->deflate.stream = z_stream{};
    if (deflateInit2(&zip->deflate.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      archive_set_error(&a->archive, ENOMEM, "Can't init deflate compressor");
      return ARCHIVE_FATAL;
    }
    zip->deflate.active = true;
    zip->deflate.stream.next_out = zip->buffer.get();
    zip->deflate.stream.avail_out = kBufferSize;
  }

  unsigned char extra[kLocalExtraSize + kLocal64ExtraSize];
  unsigned char *x = extra;
  if (member.zip64_local) {
    // The sizes follow in the 64-bit data descriptor; the block says so.
    le16enc(x, 0x0001);
    le16enc(x + 2, 16);
    le64enc(x + 4, static_cast<uint64_t>(size));
    le64enc(x + 12, 0);
    x += kLocal64ExtraSize;
  }
  le16enc(x, 0x5455);  // extended timestamp: mtime, atime, ctime
  le16enc(x + 2, 13);
  x[4] = 7;
  le32enc(x + 5, static_cast<uint32_t>(mtime));
  le32enc(x + 9, static_cast<uint32_t>(archive_entry_atime(entry)));
  le32enc(x + 13, static_cast<uint32_t>(archive_entry_ctime(entry)));
  x += 17;
  le16enc(x, 0x7875);  // Unix owner: version 1, 4-byte uid, 4-byte gid
  le16enc(x + 2, 11);
  x[4] = 1;
  x[5] = 4;
  le32enc(x + 6, static_cast<uint32_t>(archive_entry_uid(entry)));
  x[10] = 4;
  le32enc(x + 11, static_cast<uint32_t>(archive_entry_gid(entry)));

  zip->remaining_data_bytes = size;
  zip->member_open = true;

  if (write_counted(a, zip, h, sizeof(h)) != ARCHIVE_OK ||
      write_counted(a, zip, name.data(), name.size()) != ARCHIVE_OK ||
      write_counted(a, zip, extra, extra_size) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  if (type == AE_IFLNK && write_member_data(a, zip, target.data(), target.size()) < 0)
    return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

// Writes the filled part of the deflate buffer and makes it empty again.
int flush_deflate_output(struct archive_write *a, ZipWriteState *zip, CentralRecord &member) {
  z_stream &stream = zip->deflate.stream;
  size_t used = kBufferSize - stream.avail_out;
  if (used > 0) {
    int r = write_counted(a, zip, zip->buffer.get(), used);
    if (r != ARCHIVE_OK) return r;
    member.compressed_size += static_cast<int64_t>(used);
  }
  stream.next_out = zip->buffer.get();
  stream.avail_out = kBufferSize;
  return ARCHIVE_OK;
}

// Member data without the clip to the declared size; `size` fits it.
ssize_t write_member_data(struct archive_write *a, ZipWriteState *zip, const void *buff,
                          size_t size) {
  CentralRecord &member = zip->central_directory.back();
  switch (member.compression) {
    case kMethodStored: {
      int r = write_counted(a, zip, buff, size);
      if (r != ARCHIVE_OK) return r;
      member.compressed_size += static_cast<int64_t>(size);
      break;
    }
    case kMethodDeflate: {
      z_stream &stream = zip->deflate.stream;
      stream.next_in = static_cast<Bytef *>(const_cast<void *>(buff));
      stream.avail_in = static_cast<uInt>(size);
      while (stream.avail_in > 0) {
        if (deflate(&stream, Z_NO_FLUSH) == Z_STREAM_ERROR) {
          archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP compression failed");
          return ARCHIVE_FATAL;
        }
        if (stream.avail_out == 0) {
          int r = flush_deflate_output(a, zip, member);
          if (r != ARCHIVE_OK) return r;
        }
      }
      break;
    }
    default:
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid ZIP compression type");
      return ARCHIVE_FATAL;
  }
  zip->remaining_data_bytes -= static_cast<int64_t>(size);
  member.crc32 = static_cast<uint32_t>(
      crc32(member.crc32, static_cast<const Bytef *>(buff), static_cast<uInt>(size)));
  return static_cast<ssize_t>(size);
}

ssize_t archive_write_zip_data(struct archive_write *a, const void *buff, size_t size) {
  ZipWriteState *zip = state_of(a);
  if (!zip->member_open) return 0;
  if (static_cast<int64_t>(size) > zip->remaining_data_bytes)
    size = static_cast<size_t>(zip->remaining_data_bytes);
  if (size == 0) return 0;
  // zlib counts its input in unsigned int; feed larger requests in pieces.
  const char *p = static_cast<const char *>(buff);
  size_t done = 0;
  while (done < size) {
    size_t piece = size - done < (1u << 30) ? size - done : (1u << 30);
    ssize_t r = write_member_data(a, zip, p + done, piece);
    if (r < 0) return r;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(size);
}

int archive_write_zip_finish_entry(struct archive_write *a) {
  ZipWriteState *zip = state_of(a);
  if (!zip->member_open) return ARCHIVE_OK;
  // Data that was declared but never written is filled with zeros, so that
  // the size already in the headers stays true.
  while (zip->remaining_data_bytes > 0) {
    size_t piece = zip->remaining_data_bytes < static_cast<int64_t>(a->null_length)
                       ? static_cast<size_t>(zip->remaining_data_bytes)
                       : a->null_length;
    ssize_t r = write_member_data(a, zip, a->nulls, piece);
    if (r < 0) return ARCHIVE_FATAL;
  }
  zip->member_open = false;
  CentralRecord &member = zip->central_directory.back();
  if (member.compression == kMethodDeflate) {
    z_stream &stream = zip->deflate.stream;
    stream.next_in = nullptr;
    stream.avail_in = 0;
    for (;;) {
      int z = deflate(&stream, Z_FINISH);
      if (z == Z_STREAM_ERROR) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP compression failed");
        return ARCHIVE_FATAL;
      }
      int r = flush_deflate_output(a, zip, member);
      if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
      if (z == Z_STREAM_END) break;
    }
    zip->deflate.end();
  }
  unsigned char descriptor[kDescriptor64Size];
  uint64_t size = static_cast<uint64_t>(archive_entry_size(member.entry.get()));
  le32enc(descriptor, 0x08074B50);
  le32enc(descriptor + 4, member.crc32);
  size_t length = kDescriptorSize;
  if (member.zip64_local) {
    le64enc(descriptor + 8, static_cast<uint64_t>(member.compressed_size));
    le64enc(descriptor + 16, size);
    length = kDescriptor64Size;
  } else {
    le32enc(descriptor + 8, static_cast<uint32_t>(member.compressed_size));
    le32enc(descriptor + 12, static_cast<uint32_t>(size));
  }
  if (write_counted(a, zip, descriptor, length) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

int archive_write_zip_finish(struct archive_write *a) {
  if (a->compressor.write == nullptr) return ARCHIVE_OK;  // never opened
  ZipWriteState *zip = state_of(a);
  uint64_t central_offset = static_cast<uint64_t>(zip->written_bytes);
  for (CentralRecord &member : zip->central_directory) {
    std::string name;
    try {
      name = wire_path(member.entry.get());
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
      return ARCHIVE_FATAL;
    }
    struct archive_entry *entry = member.entry.get();
    time_t mtime = archive_entry_mtime(entry);
    uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
    uint64_t compressed = static_cast<uint64_t>(member.compressed_size);
    uint64_t offset = static_cast<uint64_t>(member.local_header_offset);
    // The Zip64 block holds, in this order, only the values too large for
    // their 32-bit fields.
    unsigned char zip64[28];
    size_t zip64_size = 0;
    auto add64 = [&](uint64_t v) {
      if (zip64_size == 0) zip64_size = 4;
      le64enc(zip64 + zip64_size, v);
      zip64_size += 8;
    };
    if (size >= kMax32) add64(size);
    if (compressed >= kMax32) add64(compressed);
    if (offset >= kMax32) add64(offset);
    if (zip64_size > 0) {
      le16enc(zip64, 0x0001);
      le16enc(zip64 + 2, static_cast<uint32_t>(zip64_size - 4));
    }
    bool needs64 = zip64_size > 0 || member.zip64_local;
    uint32_t external = static_cast<uint32_t>(archive_entry_mode(entry)) << 16;
    if (archive_entry_filetype(entry) == AE_IFDIR) external |= 0x10;  // MS-DOS directory bit

    unsigned char h[kCentralHeaderSize];
    le32enc(h, 0x02014B50);
    le16enc(h + 4, kVersionMadeBy);
    le16enc(h + 6, needs64 ? kVersionNeeded64 : kVersionNeeded);
    le16enc(h + 8, member.flags);
    le16enc(h + 10, static_cast<uint32_t>(member.compression));
    le32enc(h + 12, dos_time(mtime));
    le32enc(h + 16, member.crc32);
    le32enc(h + 20, static_cast<uint32_t>(compressed >= kMax32 ? kMax32 : compressed));
    le32enc(h + 24, static_cast<uint32_t>(size >= kMax32 ? kMax32 : size));
    le16enc(h + 28, static_cast<uint32_t>(name.size()));
    le16enc(h + 30, static_cast<uint32_t>(kCentralExtraSize + zip64_size));
    le16enc(h + 32, 0);  // comment length
    le16enc(h + 34, 0);  // disk number start
    le16enc(h + 36, 0);  // internal attributes
    le32enc(h + 38, external);
    le32enc(h + 42, static_cast<uint32_t>(offset >= kMax32 ? kMax32 : offset));

    unsigned char extra[kCentralExtraSize];
    le16enc(extra, 0x5455);  // the central copy holds the mtime only
    le16enc(extra + 2, 5);
    extra[4] = 7;
    le32enc(extra + 5, static_cast<uint32_t>(mtime));
    le16enc(extra + 9, 0x7875);
    le16enc(extra + 11, 11);
    extra[13] = 1;
    extra[14] = 4;
    le32enc(extra + 15, static_cast<uint32_t>(archive_entry_uid(entry)));
    extra[19] = 4;
    le32enc(extra + 20, static_cast<uint32_t>(archive_entry_gid(entry)));

    if (write_counted(a, zip, h, sizeof(h)) != ARCHIVE_OK ||
        write_counted(a, zip, name.data(), name.size()) != ARCHIVE_OK ||
        (zip64_size > 0 && write_counted(a, zip, zip64, zip64_size) != ARCHIVE_OK) ||
        write_counted(a, zip, extra, sizeof(extra)) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
  }

  uint64_t end64_offset = static_cast<uint64_t>(zip->written_bytes);
  uint64_t central_size = end64_offset - central_offset;
  uint64_t members = zip->central_directory.size();
  if (members >= kMax16 || central_size >= kMax32 || central_offset >= kMax32) {
    unsigned char end64[kEnd64RecordSize + kLocatorSize];
    le32enc(end64, 0x06064B50);
    le64enc(end64 + 4, kEnd64RecordSize - 12);
    le16enc(end64 + 12, kVersionMadeBy);
    le16enc(end64 + 14, kVersionNeeded64);
    le32enc(end64 + 16, 0);  // this disk
    le32enc(end64 + 20, 0);  // disk of the central directory
    le64enc(end64 + 24, members);
    le64enc(end64 + 32, members);
    le64enc(end64 + 40, central_size);
    le64enc(end64 + 48, central_offset);
    unsigned char *locator = end64 + kEnd64RecordSize;
    le32enc(locator, 0x07064B50);
    le32enc(locator + 4, 0);
    le64enc(locator + 8, end64_offset);
    le32enc(locator + 16, 1);  // disks in all
    if (write_counted(a, zip, end64, sizeof(end64)) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }

  unsigned char end[kEndRecordSize];
  uint32_t count16 = static_cast<uint32_t>(members >= kMax16 ? kMax16 : members);
  le32enc(end, 0x06054B50);
  le16enc(end + 4, 0);
  le16enc(end + 6, 0);
  le16enc(end + 8, count16);
  le16enc(end + 10, count16);
  le32enc(end + 12, static_cast<uint32_t>(central_size >= kMax32 ? kMax32 : central_size));
  le32enc(end + 16, static_cast<uint32_t>(central_offset >= kMax32 ? kMax32 : central_offset));
  le16enc(end + 20, 0);
  if (write_counted(a, zip, end, sizeof(end)) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

int archive_write_zip_destroy(struct archive_write *a) {
  std::unique_ptr<ZipWriteState> owner(state_of(a));
  a->format_data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_zip(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_set_format_zip");
  struct archive_write *a = as_write(_a);
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  std::unique_ptr<ZipWriteState> zip;
  try {
    zip = std::make_unique<ZipWriteState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate zip data");
    return ARCHIVE_FATAL;
  }
  try {
    zip->buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate compression buffer");
    return ARCHIVE_FATAL;
  }
  a->format_data = zip.release();
  a->pad_uncompressed = 0;
  a->format_name = "zip";
  a->format_init = nullptr;
  a->format_options = archive_write_zip_options;
  a->format_write_header = archive_write_zip_header;
  a->format_write_data = archive_write_zip_data;
  a->format_finish_entry = archive_write_zip_finish_entry;
  a->format_finish = archive_write_zip_finish;
  a->format_destroy = archive_write_zip_destroy;
  _a->format = ARCHIVE_FORMAT_ZIP;
  _a->format_name = "ZIP";
  return ARCHIVE_OK;
}
