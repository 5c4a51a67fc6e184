// The zip central directory, for the zip reader on a seekable source.
//
// zip_read_central_directory() finds the end of central directory record at
// the end of the source (and the Zip64 end record through its locator), reads
// every central-directory record and checks each member's place against the
// others: it seeks through the read core (only while the zip format is active
// and __archive_read_seekable() is true) and leaves the read-ahead at an
// unspecified place; the caller seeks to what it reads next.
//
// The members come out in central-directory order with their local header
// offsets already made absolute: anything in front of the archive (an
// executable stub, a shell script) shifts every offset by the distance
// between where the end record says the central directory starts and where
// it really lies. A member whose place contradicts the archive (header or
// data outside the file, overlapping another member) keeps its record with a
// non-empty `refusal`, the message the reader gives instead of reading it.
//
// The name helpers are shared with the streaming reader: both decide a
// member's name and mode the same way when they have the same facts.
#ifndef CORVEX_READ_FORMATS_ZIP_CENTRAL_DIRECTORY_H
#define CORVEX_READ_FORMATS_ZIP_CENTRAL_DIRECTORY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct archive_read;

namespace corvex::zip {

// Little-endian fields of zip headers, read from `p`.
inline uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const unsigned char *p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

constexpr unsigned kFlagEncrypted = 1;
constexpr unsigned kFlagDescriptor = 8;
constexpr unsigned kFlagUtf8 = 0x800;
constexpr unsigned kLocalHeaderSize = 30;

// Facts from the extra-field blocks of one header. A flag says whether the
// field was present; absent fields leave the header's own values in force.
struct extra_facts {
  bool has_mtime = false, has_atime = false, has_ctime = false;
  int64_t mtime = 0, atime = 0, ctime = 0;
  bool has_ids = false;
  int64_t uid = 0, gid = 0;
  std::string unicode_path;  // Info-ZIP Unicode path whose check matched the name
};

// Walks the extra field of a header whose stored name is `name`; a block
// that claims more than the field holds ends the walk. Sizes are not taken
// here (the Zip64 block means different things in the two kinds of header).
void parse_extra(const unsigned char *p, size_t length, std::string_view name, extra_facts &out);

struct cd_member {
  std::string name;  // as stored
  unsigned made_by = 0;
  unsigned version_needed = 0;
  unsigned flags = 0;
  unsigned method = 0;
  unsigned dos_time = 0, dos_date = 0;
  uint32_t crc32 = 0;
  uint32_t external_attributes = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;  // absolute offset of the local header in the source
  extra_facts extra;
  std::string refusal;  // non-empty: do not read this member; the message says why
};

struct central_directory {
  std::vector<cd_member> members;
  uint64_t cd_start = 0;  // absolute offset of the central directory
  uint64_t prefix = 0;    // bytes in front of the archive proper
};

// ARCHIVE_OK with `cd` filled; ARCHIVE_WARN with a message naming what is
// wrong when no usable central directory was found (the caller reads the
// source as a stream instead); ARCHIVE_FATAL when the source failed.
int read_central_directory(struct archive_read *a, central_directory &cd);

// True when the source ends in what looks like a zip end record (exactly at
// the end, with a central directory signature where it points): the bid for
// archives whose first bytes are not zip at all. Leaves the read-ahead at
// the start of the source.
bool ends_like_zip(struct archive_read *a);

// The member's name as UTF-8: the bytes as they are when the UTF-8 flag is
// set or they are valid UTF-8, else taken as code page 437 (what the tools
// that write such names use). `raw` keeps the stored bytes whatever they are.
std::string decode_name(std::string_view stored, unsigned flags, const extra_facts &extra,
                        bool raw);

// The entry mode from the "version made by" system and the external
// attributes: Unix modes and types (regular, directory, symbolic link) when
// the maker was Unix and stored some; otherwise 0644/0755 by the name, less
// the write bits for an MS-DOS read-only file.
mode_t mode_from_attributes(unsigned made_by, uint32_t external_attributes, std::string_view name);

}  // namespace corvex::zip

#endif
