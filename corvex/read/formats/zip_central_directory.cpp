// The zip central directory and the member facts shared by both zip reading
// modes; the contract is in zip_central_directory.h.
#include "read/formats/zip_central_directory.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace corvex::zip {
namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 65535;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64RecordSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr unsigned kMax16 = 0xffffu;
constexpr unsigned kSystemUnix = 3;
constexpr unsigned kSystemMac = 19;  // macOS writers store Unix modes too
// 7-Zip marks Unix modes in the high half by this bit, whatever system it
// names as the maker.
constexpr uint32_t kUnixExtensionBit = 0x8000;

constexpr char32_t kCp437High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

uint64_t le_n(const unsigned char *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

bool signature(const unsigned char *p, unsigned char c, unsigned char d) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == c && p[3] == d;
}

int warn(struct archive_read *a, const char *message) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
  return ARCHIVE_WARN;
}

// `length` bytes at `offset` of the source, or null: with avail < 0 when the
// source failed (message set), else when the bytes are not all there.
const unsigned char *read_at(struct archive_read *a, uint64_t offset, size_t length,
                             ssize_t *avail) {
  if (__archive_read_seek(a, static_cast<int64_t>(offset), SEEK_SET) < 0) {
    *avail = ARCHIVE_FATAL;
    return nullptr;
  }
  return static_cast<const unsigned char *>(__archive_read_ahead(a, length, avail));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t follow;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      follow = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      follow = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      follow = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + follow >= s.size()) return false;
    for (size_t k = 1; k <= follow; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[follow] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += follow + 1;
  }
  return true;
}

void append_utf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The Zip64 block of a central-directory record holds, in this order, only
// the fields whose 32-bit (16-bit for the disk) value is all ones.
bool apply_zip64(const unsigned char *extra, size_t length, cd_member &m, bool need_usize,
                 bool need_csize, bool need_offset) {
  size_t offset = 0;
  while (offset + 4 <= length) {
    unsigned id = le16(extra + offset);
    size_t size = le16(extra + offset + 2);
    offset += 4;
    if (offset + size > length) break;
    if (id == 0x0001) {
      const unsigned char *d = extra + offset;
      size_t at = 0;
      if (need_usize) {
        if (at + 8 > size) return false;
        m.uncompressed_size = le64(d + at);
        at += 8;
      }
      if (need_csize) {
        if (at + 8 > size) return false;
        m.compressed_size = le64(d + at);
        at += 8;
      }
      if (need_offset) {
        if (at + 8 > size) return false;
        m.local_offset = le64(d + at);
      }
      return true;
    }
    offset += size;
  }
  return !need_usize && !need_csize && !need_offset;
}

struct end_facts {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;  // as recorded
  uint64_t record_at = 0;  // where the record that gave these values lies
};

// Reads the central-directory records at `cd.cd_start`, `end.cd_size` bytes.
int read_records(struct archive_read *a, central_directory &cd, const end_facts &end,
                 bool zip64) {
  if (__archive_read_seek(a, static_cast<int64_t>(cd.cd_start), SEEK_SET) < 0)
    return ARCHIVE_FATAL;
  uint64_t left = end.cd_size;
  cd.members.clear();
  try {
    while (left > 0) {
      ssize_t avail;
      if (left < kCentralHeaderSize) return warn(a, "Damaged ZIP central directory: record cut short");
      const unsigned char *h =
          static_cast<const unsigned char *>(__archive_read_ahead(a, kCentralHeaderSize, &avail));
      if (h == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        return warn(a, "Damaged ZIP central directory: truncated");
      }
      if (!signature(h, 1, 2)) return warn(a, "Damaged ZIP central directory: bad record signature");
      size_t name_length = le16(h + 28), extra_length = le16(h + 30), comment_length = le16(h + 32);
      size_t whole = kCentralHeaderSize + name_length + extra_length + comment_length;
      if (whole > left) return warn(a, "Damaged ZIP central directory: record runs past its end");
      h = static_cast<const unsigned char *>(__archive_read_ahead(a, whole, &avail));
      if (h == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        return warn(a, "Damaged ZIP central directory: truncated");
      }
      cd_member &m = cd.members.emplace_back();
      m.made_by = le16(h + 4);
      m.version_needed = le16(h + 6);
      m.flags = le16(h + 8);
      m.method = le16(h + 10);
      m.dos_time = le16(h + 12);
      m.dos_date = le16(h + 14);
      m.crc32 = le32(h + 16);
      m.compressed_size = le32(h + 20);
      m.uncompressed_size = le32(h + 24);
      unsigned disk = le16(h + 34);
      m.external_attributes = le32(h + 38);
      m.local_offset = le32(h + 42);
      m.name.assign(reinterpret_cast<const char *>(h + kCentralHeaderSize), name_length);
      const unsigned char *extra = h + kCentralHeaderSize + name_length;
      if (!apply_zip64(extra, extra_length, m, m.uncompressed_size == kMax32,
                       m.compressed_size == kMax32, m.local_offset == kMax32))
        m.refusal = "ZIP central directory record lacks the Zip64 sizes it announces";
      if (disk != 0 && disk != kMax16) m.refusal = "ZIP member on another disk of a split archive";
      parse_extra(extra, extra_length, m.name, m.extra);
      __archive_read_consume(a, static_cast<int64_t>(whole));
      left -= whole;
    }
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "No memory for the ZIP central directory");
    return ARCHIVE_FATAL;
  }
  // Without Zip64 the count is only kept to 16 bits.
  uint64_t count = cd.members.size();
  if (zip64 ? count != end.entries : (count & kMax16) != (end.entries & kMax16))
    return warn(a, "Damaged ZIP central directory: member count differs from the end record");
  return ARCHIVE_OK;
}

// Marks members whose local header or data cannot lie where the directory
// says: outside the archive, or over another member.
void check_places(central_directory &cd) {
  std::vector<size_t> order(cd.members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto least_end = [&](const cd_member &m) -> uint64_t {
    // The local header holds at least the name; its extra field may differ
    // from the central one, so only the fixed part and the name count.
    uint64_t fixed = kLocalHeaderSize + m.name.size();
    if (m.local_offset > UINT64_MAX - fixed - m.compressed_size) return UINT64_MAX;
    return m.local_offset + fixed + m.compressed_size;
  };
  for (cd_member &m : cd.members) {
    if (!m.refusal.empty()) continue;
    if (m.local_offset < cd.prefix)
      m.refusal = "ZIP member's local header offset lies before the archive";
    else if (least_end(m) > cd.cd_start)
      m.refusal = "ZIP member's header or data lies outside the archive";
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return cd.members[x].local_offset < cd.members[y].local_offset;
  });
  uint64_t reach = 0;  // end of the furthest member placed so far
  bool any = false;
  for (size_t index : order) {
    cd_member &m = cd.members[index];
    if (!m.refusal.empty()) continue;
    if (any && m.local_offset < reach) {
      m.refusal = "ZIP member overlaps another member";
      continue;
    }
    reach = least_end(m);
    any = true;
  }
}

// The end record, searched backwards from the end of the source. `exact`
// asks for a record that ends exactly where the source ends (its comment
// reaching the end), as a bid must; the reader also takes one followed by
// stray bytes, as Info-ZIP does.
int find_end_record(struct archive_read *a, bool exact, uint64_t &size, uint64_t &at,
                    end_facts &end, bool &zip64) {
  int64_t total = __archive_read_seek(a, 0, SEEK_END);
  if (total < 0) return ARCHIVE_FATAL;
  size = static_cast<uint64_t>(total);
  if (size < kEndRecordSize) return warn(a, "No ZIP end of central directory record");
  size_t window = static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + kMaxCommentSize));
  ssize_t avail;
  const unsigned char *tail = read_at(a, size - window, window, &avail);
  if (tail == nullptr) {
    if (avail < 0) return ARCHIVE_FATAL;
    return warn(a, "No ZIP end of central directory record");
  }
  size_t found = SIZE_MAX;
  for (size_t i = window - kEndRecordSize + 1; i-- > 0;) {
    if (!signature(tail + i, 5, 6)) continue;
    size_t reaches = i + kEndRecordSize + le16(tail + i + 20);
    if (exact ? reaches == window : reaches <= window) {
      found = i;
      break;
    }
  }
  if (found == SIZE_MAX) return warn(a, "No ZIP end of central directory record");
  const unsigned char *e = tail + found;
  at = size - window + found;
  unsigned this_disk = le16(e + 4), cd_disk = le16(e + 6);
  end.entries = le16(e + 10);
  end.cd_size = le32(e + 12);
  end.cd_offset = le32(e + 16);
  end.record_at = at;
  zip64 = false;
  if (at >= kLocatorSize) {
    const unsigned char *loc = read_at(a, at - kLocatorSize, kLocatorSize, &avail);
    if (loc == nullptr && avail < 0) return ARCHIVE_FATAL;
    if (loc != nullptr && signature(loc, 6, 7)) {
      uint64_t recorded = le64(loc + 8);
      uint64_t locator_at = at - kLocatorSize;
      // The Zip64 end record normally lies just before its locator; look
      // there first, so an archive behind a prefix is found too.
      uint64_t candidates[2] = {locator_at >= kEnd64RecordSize ? locator_at - kEnd64RecordSize
                                                               : UINT64_MAX,
                                recorded};
      const unsigned char *z = nullptr;
      uint64_t z_at = 0;
      for (uint64_t candidate : candidates) {
        if (candidate == UINT64_MAX || candidate > locator_at - kEnd64RecordSize ||
            locator_at < kEnd64RecordSize)
          continue;
        z = read_at(a, candidate, kEnd64RecordSize, &avail);
        if (z == nullptr && avail < 0) return ARCHIVE_FATAL;
        if (z != nullptr && signature(z, 6, 6)) {
          z_at = candidate;
          break;
        }
        z = nullptr;
      }
      if (z == nullptr) return warn(a, "ZIP Zip64 end of central directory record not found");
      this_disk = le32(z + 16);
      cd_disk = le32(z + 20);
      end.entries = le64(z + 32);
      end.cd_size = le64(z + 40);
      end.cd_offset = le64(z + 48);
      end.record_at = z_at;
      zip64 = true;
    }
  }
  if (this_disk != 0 || cd_disk != 0) return warn(a, "Split ZIP archives are not supported");
  return ARCHIVE_OK;
}

}  // namespace

void parse_extra(const unsigned char *p, size_t length, std::string_view name, extra_facts &out) {
  size_t offset = 0;
  while (offset + 4 <= length) {
    unsigned id = le16(p + offset);
    size_t size = le16(p + offset + 2);
    offset += 4;
    if (offset + size > length) break;
    const unsigned char *d = p + offset;
    switch (id) {
      case 0x5455: {  // extended timestamp: flags, then the times the flags name
        if (size < 1) break;
        size_t at = 1;
        bool *has[] = {&out.has_mtime, &out.has_atime, &out.has_ctime};
        int64_t *value[] = {&out.mtime, &out.atime, &out.ctime};
        for (int bit = 0; bit < 3; ++bit) {
          if ((d[0] & (1u << bit)) == 0) continue;
          if (at + 4 > size) break;  // the central copy holds the mtime only
          *value[bit] = static_cast<int32_t>(le32(d + at));
          *has[bit] = true;
          at += 4;
        }
        break;
      }
      case 0x5855:  // the first Info-ZIP Unix field: atime, mtime, then uid, gid
        if (size >= 8) {
          out.atime = static_cast<int32_t>(le32(d));
          out.mtime = static_cast<int32_t>(le32(d + 4));
          out.has_atime = out.has_mtime = true;
        }
        if (size >= 12) {
          out.uid = le16(d + 8);
          out.gid = le16(d + 10);
          out.has_ids = true;
        }
        break;
      case 0x7855:  // Unix uid/gid, 16 bits each (empty in the central copy)
        if (size >= 4) {
          out.uid = le16(d);
          out.gid = le16(d + 2);
          out.has_ids = true;
        }
        break;
      case 0x7875: {  // Unix ids of any width: version 1, size, uid, size, gid
        if (size < 3 || d[0] != 1) break;
        size_t uid_size = d[1];
        if (uid_size == 0 || uid_size > 8 || 2 + uid_size + 1 > size) break;
        size_t gid_size = d[2 + uid_size];
        if (gid_size == 0 || gid_size > 8 || 3 + uid_size + gid_size > size) break;
        out.uid = static_cast<int64_t>(le_n(d + 2, uid_size));
        out.gid = static_cast<int64_t>(le_n(d + 3 + uid_size, gid_size));
        out.has_ids = true;
        break;
      }
      case 0x7075: {  // Info-ZIP Unicode path: version 1, CRC-32 of the stored name, UTF-8
        if (size < 5 || d[0] != 1) break;
        uint32_t check = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(name.data()), static_cast<uInt>(name.size())));
        std::string_view text(reinterpret_cast<const char *>(d + 5), size - 5);
        // A stale field (the name was changed by a tool that did not know
        // the field) no longer matches the name and is ignored.
        if (le32(d + 1) == check && valid_utf8(text) && text.find('\0') == text.npos)
          out.unicode_path.assign(text);
        break;
      }
      default:
        break;
    }
    offset += size;
  }
}

std::string decode_name(std::string_view stored, unsigned flags, const extra_facts &extra,
                        bool raw) {
  if (raw) return std::string(stored);
  if ((flags & kFlagUtf8) == 0 && !extra.unicode_path.empty()) return extra.unicode_path;
  if ((flags & kFlagUtf8) != 0 || valid_utf8(stored)) return std::string(stored);
  std::string out;
  out.reserve(stored.size() * 2);
  for (char c : stored) {
    unsigned char byte = static_cast<unsigned char>(c);
    append_utf8(out, byte < 0x80 ? char32_t{byte} : kCp437High[byte - 0x80]);
  }
  return out;
}

mode_t mode_from_attributes(unsigned made_by, uint32_t external_attributes,
                            std::string_view name) {
  unsigned system = made_by >> 8;
  mode_t unix_mode = static_cast<mode_t>(external_attributes >> 16);
  bool named_dir = !name.empty() && name.back() == '/';
  bool dos_dir = (external_attributes & 0x10) != 0;
  if (unix_mode != 0 && (system == kSystemUnix || system == kSystemMac ||
                         (external_attributes & kUnixExtensionBit) != 0)) {
    mode_t perms = unix_mode & 07777;
    switch (unix_mode & AE_IFMT) {
      case AE_IFDIR: return AE_IFDIR | perms;
      case AE_IFLNK:
        if (!named_dir) return AE_IFLNK | perms;
        break;
      default: break;
    }
    // A maker that left the type out, or named one a zip cannot hold (a
    // device, a fifo): the name and the MS-DOS bits decide.
    return ((named_dir || dos_dir) ? AE_IFDIR : AE_IFREG) | perms;
  }
  if (named_dir || dos_dir) return AE_IFDIR | 0755;
  mode_t mode = AE_IFREG | 0644;
  if ((external_attributes & 0x01) != 0) mode &= ~static_cast<mode_t>(0222);  // read-only
  return mode;
}

int read_central_directory(struct archive_read *a, central_directory &cd) {
  uint64_t size = 0, end_at = 0;
  end_facts end;
  bool zip64 = false;
  int r = find_end_record(a, false, size, end_at, end, zip64);
  if (r != ARCHIVE_OK) return r;
  // The central directory lies just before the end record (the Zip64 one
  // when there is one); where it really starts, against where the record
  // says, is the length of whatever was put in front of the archive.
  if (end.cd_size > end.record_at)
    return warn(a, "Damaged ZIP end record: central directory larger than the archive");
  cd.cd_start = end.record_at - end.cd_size;
  if (end.cd_offset > cd.cd_start)
    return warn(a, "Damaged ZIP end record: central directory offset past the record");
  cd.prefix = cd.cd_start - end.cd_offset;
  // An empty directory behind bytes that are not part of it: the members
  // were never entered (a writer that died before the end), so the stream
  // of local headers is all there is.
  if (end.entries == 0 && end.cd_size == 0 && cd.cd_start > 0)
    return warn(a, "ZIP central directory is empty but members precede it");
  r = read_records(a, cd, end, zip64);
  if (r != ARCHIVE_OK) return r;
  for (cd_member &m : cd.members) {
    if (m.local_offset > UINT64_MAX - cd.prefix) {
      m.refusal = "ZIP member's local header offset lies outside the archive";
      m.local_offset = 0;
      continue;
    }
    m.local_offset += cd.prefix;
  }
  check_places(cd);
  return ARCHIVE_OK;
}

bool ends_like_zip(struct archive_read *a) {
  uint64_t size = 0, end_at = 0;
  end_facts end;
  bool zip64 = false;
  bool found = find_end_record(a, true, size, end_at, end, zip64) == ARCHIVE_OK &&
               end.cd_size <= end.record_at && end.cd_offset <= end.record_at - end.cd_size;
  if (found && end.cd_size > 0) {
    ssize_t avail;
    const unsigned char *h = read_at(a, end.record_at - end.cd_size, 4, &avail);
    found = h != nullptr && signature(h, 1, 2);
  }
  archive_clear_error(&a->archive);
  if (__archive_read_seek(a, 0, SEEK_SET) < 0) return false;
  return found && end.entries > 0;
}

}  // namespace corvex::zip
