// Reader for ISO9660 CD-ROM images, with Rock Ridge, Joliet and zisofs.
//
// The image is read forward so that it can come from a pipe; where the source
// can seek, whatever is passed over (file data while listing) is seeked over
// rather than read. The
// first header call reads the directory tree from the front of the image
// (every directory whose extent lies before the first file's data), then
// entries are handed out: directories first, parents before children, then
// files in the order of their data on the medium. Records sharing one data
// extent become hard links; multi-extent files are joined; directories that
// Rock Ridge moved into "rr_moved" are put back where their placeholder
// ("CL") stands.
//
// Nothing here ever seeks backwards: a directory, continuation area or file
// whose bytes lie behind the current position is reported and skipped. That
// is also what makes loops in a damaged tree impossible.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "read/archive_read_private.h"

namespace {

// Serves ISO9660 images to the read core through bid, option, header, data and cleanup callbacks
// that share one iso9660_read_state. The bid checks the volume descriptors and leaves block size,
// volume size and root locations in that state, so it must succeed before the first header call.
// That call drains a heap ordered by byte offset and moves directories to a list; later calls take
// entries from the list, then from the heap. Data is streamed extent by extent, through inflate
// for zisofs. Offset checks rest on current_position, so code that consumes or skips input must
// advance it too.
constexpr size_t kSectorSize = 2048;
constexpr size_t kReservedArea = 16 * kSectorSize;
// 24 sectors, 49152 bytes. With exactly that much available the bid loop looks at seven
// descriptors, because it wants more than one full sector left beyond the start of the one it
// tests.
constexpr size_t kBidLookAhead = kReservedArea + 8 * kSectorSize;
// The 33 fixed bytes of a directory record plus an identifier of at least one byte.
constexpr size_t kDirRecordMin = 34;
constexpr size_t kHeapInitial = 1024;
// A continuation area may chain to another area in the same block; a damaged
// image can chain one to itself. Real records need a handful of areas.
constexpr int kMaxContinuationsPerBlock = 4096;
// zisofs block sizes defined by the format: 32, 64 and 128 KiB. Anything
// else would size the output buffer from an unchecked field.
constexpr int kZisofsMinLog2 = 15, kZisofsMaxLog2 = 17;
constexpr unsigned char kZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

// One contiguous run of file data, as absolute byte positions in the image rather than block
// numbers.
struct extent {
  uint64_t offset;
  uint64_t size;
};

// One directory record. The state's use_files owns it until cleanup, while heaps, lists and parent
// links hold plain pointers to it. The root is the record whose parent is null.
struct file_info {
  file_info *parent = nullptr;
  // Raised for each child directory parsed and adjusted when directories are relocated. The header
  // reports 2 + subdirs as the link count.
  int subdirs = 0;
  // Written by file_heap::add, so a record can sit in one heap at a time; adding it to a second
  // would upset the order of the first.
  uint64_t key = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t ce_offset = 0;  // offset of the continuation area within its block
  uint32_t ce_size = 0;
  bool re = false;           // "RE": relocated directory
  uint64_t cl_offset = 0;    // "CL": target of a child-link placeholder, 0 none
  bool birthtime_set = false;
  time_t birthtime = 0, mtime = 0, atime = 0, ctime = 0;
  uint64_t rdev = 0;
  mode_t mode = 0;
  uint32_t uid = 0, gid = 0;
  // Identity used to find hard links: the extent's block number, or the serial number from a PX
  // entry. -1 stands for an empty extent and is never matched against another file.
  int64_t number = -1;
  int nlinks = 1;
  std::string name;
  bool name_continues = false;
  std::string symlink;
  bool symlink_continues = false;
  bool symlink_seen = false;
  bool zisofs = false;
  int zisofs_log2 = 0;
  uint32_t zisofs_size = 0;
  bool multi_extent = false;
  // Filled just for files recorded in several sections; size is then the sum of all of them. It
  // stays empty for an ordinary file, whose data is described by offset and size alone.
  std::vector<extent> extents;
  // Set once the directory's own header has been handed out. next_cache_entry holds children back
  // until then.
  bool exposed = false;

  bool is_dir() const { return (mode & AE_IFMT) == AE_IFDIR; }
  bool is_reg() const { return (mode & AE_IFMT) == AE_IFREG; }
};

// A binary min-heap of records keyed by a 64-bit key. Ties keep no order.
class file_heap {
 public:
  // Sifts a hole up from the end instead of swapping: parents with a larger key move down and the
  // new record is written once, at the final place. An equal key stops the climb.
  void add(file_info *file, uint64_t key) {
    if (items_.capacity() == 0) items_.reserve(kHeapInitial);
    file->key = key;
    items_.push_back(file);
    size_t hole = items_.size() - 1;
    while (hole > 0) {
      size_t parent = (hole - 1) / 2;
      if (items_[parent]->key <= key) break;
      items_[hole] = items_[parent];
      hole = parent;
    }
    items_[hole] = file;
  }
  bool empty() const { return items_.empty(); }
  file_info *top() const { return items_.empty() ? nullptr : items_[0]; }
  // Takes the smallest key, then sinks the hole at the root along the smaller child until the
  // former last item fits there. Returns null on an empty heap, which callers use as their loop
  // end.
  file_info *get() {
    if (items_.empty()) return nullptr;
    file_info *result = items_[0];
    file_info *last = items_.back();
    items_.pop_back();
    // The removed item was also the last one, so there is nothing left to place in the hole.
    if (items_.empty()) return result;
    size_t hole = 0, count = items_.size();
    for (;;) {
      size_t child = hole * 2 + 1;
      if (child >= count) break;
      if (child + 1 < count && items_[child + 1]->key < items_[child]->key) ++child;
      if (last->key <= items_[child]->key) break;
      items_[hole] = items_[child];
      hole = child;
    }
    items_[hole] = last;
    return result;
  }

 private:
  std::vector<file_info *> items_;
};

// A continuation-area request: the block offset where the area lives and the
// record it belongs to.
struct ce_request {
  uint64_t offset;
  file_info *file;
};

// Decoder progress for the current zisofs entry. A single instance serves the whole archive:
// zisofs_setup resets the progress fields, while the buffers and the zlib stream are kept for the
// next compressed file.
struct zisofs_state {
  bool pz = false;
  int log2_bs = 0;
  uint32_t uncompressed_size = 0;
  bool initialized = false;
  unsigned char header[16] = {};
  size_t header_avail = 0;
  bool header_passed = false;
  std::vector<unsigned char> block_pointers;
  size_t block_pointers_size = 0;  // table size in bytes
  size_t block_pointers_avail = 0;
  size_t block_off = 0;  // index of the next pointer
  uint32_t block_avail = 0;  // compressed bytes left in the open block
  bool block_open = false;
  // Compared with the block pointer table, whose values are offsets from the start of the
  // compressed file, header included.
  uint64_t pz_offset = 0;  // bytes of the file consumed so far
  std::vector<unsigned char> uncompressed_buffer;
  z_stream stream{};
  // True once inflateInit has succeeded. From then on the stream is reset rather than initialised
  // again, and cleanup must call inflateEnd.
  bool stream_valid = false;
};

struct iso9660_read_state {
  bool opt_support_joliet = true;
  bool opt_support_rockridge = true;

  bool seen_rr = false;
  bool seen_susp = false;
  int seen_joliet = 0;
  // Number of bytes to pass over at the start of each System Use area, as announced by the SP
  // entry of the root record.
  int suspOffset = 0;

  file_info *rr_moved = nullptr;
  // pending_files and re_dirs are keyed by the record's own data offset, cl_files by the offset of
  // the directory a placeholder points to. relocate_dir relies on the last two coming out in the
  // same ascending order.
  file_heap pending_files, re_dirs, cl_files;
  std::vector<ce_request> ce_heap;  // min-heap by offset
  int ce_served_in_block = 0;

  int64_t previous_number = 0;
  std::string previous_pathname;

  // Holding each record through its own pointer keeps its address fixed while this vector grows,
  // which the raw pointers kept elsewhere depend on.
  std::vector<std::unique_ptr<file_info>> use_files;
  // Records ready to be handed out, served before anything in pending_files. A list allows a child
  // to be inserted right behind its parent.
  std::list<file_info *> cache;

  // Byte offset in the image of the next unread input byte. It has to change together with each
  // consume or skip, since the out-of-order checks and the forward distances are computed from it.
  uint64_t current_position = 0;
  uint32_t logical_block_size = 0;
  uint64_t volume_size = 0;
  int32_t volume_block = 0;

  uint32_t primary_location = 0, primary_size = 0;
  uint32_t joliet_location = 0, joliet_size = 0;
  bool primary_seen = false;

  // Offset in the data given to the caller; for zisofs this counts uncompressed bytes.
  int64_t entry_sparse_offset = 0;
  // Input bytes left in the current extent; for zisofs this counts compressed bytes, so it runs at
  // a different pace from entry_sparse_offset.
  int64_t entry_bytes_remaining = 0;
  file_info *entry_file = nullptr;
  size_t entry_extent = 0;  // index of the current extent of a multi-extent file
  zisofs_state zisofs;

  // Result of reading the tree. A warning from there does not stop the listing but is returned
  // with later entries that have no warning of their own.
  int first_status = ARCHIVE_OK;
  bool first_done = false;
  std::string pathname;
};

iso9660_read_state *state_of(struct archive_read *a) {
  return static_cast<iso9660_read_state *>(a->format->data);
}

uint32_t le16(const unsigned char *p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t le32(const unsigned char *p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t be32(const unsigned char *p) {
  return p[3] | (uint32_t{p[2]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 24);
}
bool all_zero(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Broken-down time with a GMT offset in 15-minute units, as seconds since
// the Epoch. Offsets outside (-48, 52) are ignored; fields out of range are
// normalised by timegm.
time_t time_from_parts(int year, int mon, int day, int hour, int min, int sec, int offset) {
  struct tm tm {};
  tm.tm_year = year;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The offset is east of GMT, so it is subtracted. Division truncates toward zero and keeps both
  // parts on one side: 22 (+5:30) takes off 5 hours and 30 minutes, -14 (-3:30) adds 3 hours and
  // 30 minutes.
  if (offset > -48 && offset < 52) {
    tm.tm_hour -= offset / 4;
    tm.tm_min -= (offset % 4) * 15;
  }
  return timegm(&tm);
}

// The seven-byte form stores the year as a count from 1900, which is what tm_year expects. The
// last byte is signed, hence the cast before it widens to int.
time_t isodate7(const unsigned char *v) {
  return time_from_parts(v[0], v[1], v[2], v[3], v[4], v[5], static_cast<signed char>(v[6]));
}

// Positional sum over ASCII digits. Callers ask for at most four, so the value stays far inside an
// int.
int digits(const unsigned char *p, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// Sixteen ASCII digits followed by a signed offset byte. The year is written in full, so \"1999\"
// becomes 99 for tm_year. The hundredths at positions 14 and 15 are not used, as time_t holds
// whole seconds.
time_t isodate17(const unsigned char *v) {
  return time_from_parts(digits(v, 4) - 1900, digits(v + 4, 2), digits(v + 6, 2),
                         digits(v + 8, 2), digits(v + 10, 2), digits(v + 12, 2),
                         static_cast<signed char>(v[16]));
}

// ---------------------------------------------------------------- bid

bool root_record_ok(const unsigned char *h) { return h[156] == 34; }

// Tests everything before it writes to the state, so a refused descriptor leaves the sizes and
// root location as they were.
bool is_primary(iso9660_read_state *iso, const unsigned char *h) {
  if (h[0] != 1 || h[6] != 1 || h[7] != 0) return false;
  if (!all_zero(h + 72, 8) || !all_zero(h + 88, 32)) return false;
  uint32_t block_size = le16(h + 128);
  if (block_size == 0) return false;
  // Read as signed, so a count of 2^31 or more turns negative and fails the lower bound with the
  // small ones.
  int32_t volume_block = static_cast<int32_t>(le32(h + 80));
  if (volume_block <= 20) return false;
  if (h[881] != 1) return false;
  int32_t loc = static_cast<int32_t>(le32(h + 140));
  if (loc <= 18 || loc >= volume_block) return false;
  loc = static_cast<int32_t>(be32(h + 148));
  if (loc <= 18 || loc >= volume_block) return false;
  if (h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  if (!root_record_ok(h)) return false;
  iso->logical_block_size = block_size;
  iso->volume_block = volume_block;
  // Widened before multiplying: 3,000,000 blocks of 2048 bytes are 6,144,000,000 bytes, more than
  // 32 bits can hold.
  iso->volume_size = uint64_t{block_size} * static_cast<uint64_t>(volume_block);
  // The root's directory record is embedded at byte 156; location and size sit at 2 and 10 within
  // it, the same places parse_file_info reads them from.
  iso->primary_location = le32(h + 156 + 2);
  iso->primary_size = le32(h + 156 + 10);
  return true;
}

// Accepts a supplementary descriptor without storing anything. The bid uses it to step over one,
// and is_joliet uses it as the second half of its own test.
bool is_svd(const unsigned char *h) {
  if (h[0] != 2) return false;
  if (!all_zero(h + 72, 8) || h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  if (h[881] != 1) return false;
  if (le16(h + 128) == 0) return false;
  int32_t volume_block = static_cast<int32_t>(le32(h + 80));
  if (volume_block <= 20) return false;
  int32_t loc = static_cast<int32_t>(le32(h + 140));
  if (loc <= 18 || loc >= volume_block) return false;
  loc = static_cast<int32_t>(be32(h + 148));
  if (loc <= 18 || loc >= volume_block) return false;
  return root_record_ok(h);
}

// The escape sequence at byte 88 tells Joliet from other supplementary descriptors: \"%/@\",
// \"%/C\" and \"%/E\" give levels 1, 2 and 3. The state changes only after is_svd has agreed as
// well.
bool is_joliet(iso9660_read_state *iso, const unsigned char *h) {
  if (h[0] != 2 || h[88] != '%' || h[89] != '/') return false;
  int level;
  if (h[90] == '@') level = 1;
  else if (h[90] == 'C') level = 2;
  else if (h[90] == 'E') level = 3;
  else return false;
  if (!is_svd(h)) return false;
  iso->seen_joliet = level;
  uint32_t block_size = le16(h + 128);
  int32_t volume_block = static_cast<int32_t>(le32(h + 80));
  iso->logical_block_size = block_size;
  iso->volume_block = volume_block;
  iso->volume_size = uint64_t{block_size} * static_cast<uint64_t>(volume_block);
  iso->joliet_location = le32(h + 156 + 2);
  iso->joliet_size = le32(h + 156 + 10);
  return true;
}

// Same layout tests as the primary, but with type 2 and the value 2 in both version bytes, 6 and
// 881. Nothing is stored, so the bid merely steps over such a descriptor.
bool is_evd(const unsigned char *h) {
  if (h[0] != 2 || h[6] != 2 || h[7] != 0) return false;
  if (!all_zero(h + 72, 8) || !all_zero(h + 88, 32)) return false;
  if (le16(h + 128) == 0) return false;
  int32_t volume_block = static_cast<int32_t>(le32(h + 80));
  if (volume_block <= 20) return false;
  if (h[881] != 2) return false;
  int32_t loc = static_cast<int32_t>(le32(h + 140));
  if (loc <= 18 || loc >= volume_block) return false;
  loc = static_cast<int32_t>(be32(h + 148));
  if (loc <= 18 || loc >= volume_block) return false;
  if (h[882] != 0 || !all_zero(h + 1395, 2048 - 1395)) return false;
  return root_record_ok(h);
}

// Depends on volume_block from a primary or Joliet descriptor read earlier. The location is
// recorded in both byte orders and the two copies must agree.
bool is_pvd_partition(iso9660_read_state *iso, const unsigned char *h) {
  if (h[0] != 3 || h[6] != 1 || h[7] != 0) return false;
  int32_t location = static_cast<int32_t>(le32(h + 72));
  if (location <= 16 || location >= iso->volume_block) return false;
  return static_cast<uint32_t>(location) == be32(h + 76);
}

int archive_read_format_iso9660_bid(struct archive_read *a) {
  iso9660_read_state *iso = state_of(a);
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__archive_read_ahead(a, kBidLookAhead, &avail));
  // Too little input for the system area and the descriptors gives -1, whereas input that is long
  // enough but does not fit gives 0.
  if (p == nullptr) return -1;
  bool primary = false, joliet = false, terminator = false;
  // is_joliet writes the level on success and leaves it alone otherwise, so a value from an
  // earlier bid would survive without this reset.
  iso->seen_joliet = 0;
  // Signed arithmetic ends the loop cleanly near the end of the look-ahead. Running out of sectors
  // here leaves terminator false, and the bid then fails.
  for (size_t at = kReservedArea; avail - static_cast<ssize_t>(at) > 2048; at += kSectorSize) {
    const unsigned char *h = p + at;
    // Descriptor types 0 to 3 and 255 pass; each must also carry the standard identifier, or the
    // whole image is refused.
    if ((h[0] >= 4 && h[0] <= 254) || std::memcmp(h + 1, "CD001", 5) != 0) return 0;
    if (!primary && is_primary(iso, h)) {
      primary = true;
      continue;
    }
    // Has to come before is_svd in the test below: a Joliet descriptor satisfies that one too and
    // would be stepped over without its root location being noted.
    if (!joliet && is_joliet(iso, h)) {
      joliet = true;
      continue;
    }
    if ((h[0] == 0 && h[6] == 1) || is_evd(h) || is_svd(h) || is_pvd_partition(iso, h)) continue;
    // The set ends at a type 255 descriptor whose remaining bytes are all zero.
    if (h[0] == 255 && h[6] == 1 && all_zero(h + 7, 2048 - 7)) {
      terminator = true;
      break;
    }
    return 0;
  }
  if (!terminator || !primary) return 0;
  // The primary test ran last for the primary, but a Joliet descriptor after
  // it overwrote the shared sizes with its own (the same image, normally).
  iso->primary_seen = true;
  // Sectors below 16 are the reserved area and sector 16 holds the first descriptor, so no root
  // directory can start there.
  if (iso->primary_location <= 16) return 0;
  return 48;
}

// Options of the "iso9660" module.
int archive_read_format_iso9660_options(struct archive_read *a, const char *key,
                                        const char *value) {
  iso9660_read_state *iso = state_of(a);
  if (std::strcmp(key, "joliet") == 0) {
    // A missing value counts as off, together with these four words; other text turns Joliet on.
    if (value == nullptr || std::strcmp(value, "off") == 0 ||
        std::strcmp(value, "ignore") == 0 || std::strcmp(value, "disable") == 0 ||
        std::strcmp(value, "0") == 0)
      iso->opt_support_joliet = false;
    else
      iso->opt_support_joliet = true;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "rockridge") == 0 || std::strcmp(key, "Rockridge") == 0) {
    iso->opt_support_rockridge = value != nullptr;
    return ARCHIVE_OK;
  }
  // Tells the caller that this module does not know the key.
  return ARCHIVE_WARN;
}

// ------------------------------------------------- System Use entries

void ce_heap_push(iso9660_read_state *iso, ce_request req) {
  // Same hole technique as file_heap::add, ordered by block offset. Several requests may name one
  // block; they then come off the heap one after another, which read_CE needs.
  if (iso->ce_heap.capacity() == 0) iso->ce_heap.reserve(16);
  iso->ce_heap.push_back(req);
  size_t hole = iso->ce_heap.size() - 1;
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (iso->ce_heap[parent].offset <= req.offset) break;
    iso->ce_heap[hole] = iso->ce_heap[parent];
    hole = parent;
  }
  iso->ce_heap[hole] = req;
}

// The heap must not be empty, as its first item is read without a test. read_CE checks before each
// call.
ce_request ce_heap_pop(iso9660_read_state *iso) {
  auto &heap = iso->ce_heap;
  ce_request result = heap[0];
  ce_request last = heap.back();
  heap.pop_back();
  if (heap.empty()) return result;
  size_t hole = 0, count = heap.size();
  for (;;) {
    size_t child = hole * 2 + 1;
    if (child >= count) break;
    if (child + 1 < count && heap[child + 1].offset < heap[child].offset) ++child;
    if (last.offset <= heap[child].offset) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = last;
  return result;
}

int register_CE(struct archive_read *a, int32_t location, file_info *file) {
  iso9660_read_state *iso = state_of(a);
  // Widening through int64_t lets a negative location wrap instead of being undefined; the test
  // below rejects it before the offset is used.
  uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(location)) * iso->logical_block_size;
  // An area must still lie ahead of the read position, and for a regular file it must come before
  // the file's data. The block being served right now also passes, since read_CE advances the
  // position only after finishing it.
  if (location < 0 || (file->is_reg() && offset >= file->offset) ||
      offset < iso->current_position) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid location in SUSP \"CE\" extension");
    return ARCHIVE_FATAL;
  }
  ce_heap_push(iso, ce_request{offset, file});
  return ARCHIVE_OK;
}

void parse_rockridge_NM1(file_info *file, const unsigned char *data, int data_length) {
  // The first NM entry replaces the ISO9660 identifier; one that follows a continued entry is
  // appended. \"long\" with flag 1 and then \"name\" with flag 0 give \"longname\".
  if (!file->name_continues) file->name.clear();
  file->name_continues = false;
  if (data_length < 1) return;
  switch (data[0]) {
    case 0:
      if (data_length < 2) return;
      file->name.append(reinterpret_cast<const char *>(data + 1), data_length - 1);
      break;
    case 1:
      if (data_length < 2) return;
      file->name.append(reinterpret_cast<const char *>(data + 1), data_length - 1);
      file->name_continues = true;
      break;
    // Flags 2 and 4 name the directory itself and its parent; they carry no text.
    case 2:
      file->name += ".";
      break;
    case 4:
      file->name += "..";
      break;
    default:
      break;
  }
}

// Builds the link target from components, putting the separator before a component rather than
// after it. Root, \"usr\", \"lib\" become \"/usr/lib\": the root component writes the slash itself
// and clears the separator, so none is doubled.
void parse_rockridge_SL1(file_info *file, const unsigned char *data, int data_length) {
  const char *separator = "";
  if (!file->symlink_continues || file->symlink.empty()) file->symlink.clear();
  file->symlink_continues = false;
  // Recorded apart from the text, so that the header call sets a link target even when the
  // components leave it empty.
  file->symlink_seen = true;
  if (data_length < 1) return;
  unsigned char flag = data[0];
  if (flag == 1) file->symlink_continues = true;
  else if (flag != 0) return;
  ++data;
  --data_length;
  while (data_length >= 2) {
    unsigned char component_flag = data[0];
    int length = data[1];
    data += 2;
    data_length -= 2;
    file->symlink += separator;
    separator = "/";
    switch (component_flag) {
      case 0:
        if (data_length < length) return;
        file->symlink.append(reinterpret_cast<const char *>(data), length);
        break;
      // The component goes on in the next one, so no separator may come between them: \"ab\" with
      // this flag and then \"cd\" give \"abcd\".
      case 0x01:
        if (data_length < length) return;
        file->symlink.append(reinterpret_cast<const char *>(data), length);
        separator = "";
        break;
      case 0x02:
        file->symlink += ".";
        break;
      case 0x04:
        file->symlink += "..";
        break;
      case 0x08:
        file->symlink += "/";
        separator = "";
        break;
      // Assigns rather than appends, dropping what was gathered before it.
      case 0x10:
        file->symlink = "ROOT";
        break;
      case 0x20:
        file->symlink += "hostname";
        break;
      default:
        return;
    }
    // Components without text of their own still carry a length, which is checked here before the
    // pointer moves past it.
    if (length > data_length) return;
    data += length;
    data_length -= length;
  }
}

// Each flag bit announces one timestamp, and the stamps follow in bit order with no tags of their
// own. Flag 0x0E therefore means 21 bytes: modification, access and change time at 7 bytes each.
// Reading them in another order would mix them up.
void parse_rockridge_TF1(file_info *file, const unsigned char *data, int data_length) {
  if (data_length < 1) return;
  int flag = data[0];
  ++data;
  --data_length;
  int width = (flag & 0x80) ? 17 : 7;
  auto take = [&](time_t *out) {
    // Returns without moving, so once one stamp does not fit, the ones after it fail in the same
    // way and keep their earlier values.
    if (data_length < width) return false;
    *out = width == 17 ? isodate17(data) : isodate7(data);
    data += width;
    data_length -= width;
    return true;
  };
  if (flag & 0x01) {
    if (take(&file->birthtime)) file->birthtime_set = true;
  }
  if (flag & 0x02) take(&file->mtime);
  if (flag & 0x04) take(&file->atime);
  if (flag & 0x08) take(&file->ctime);
}

void parse_rockridge_ZF1(file_info *file, const unsigned char *data, int data_length) {
  // Only notes what the record claims. The block size exponent is checked against the allowed
  // range in zisofs_read_data, before anything is allocated from it.
  if (data_length == 12 && data[0] == 'p' && data[1] == 'z') {
    file->zisofs = true;
    file->zisofs_log2 = data[3];
    file->zisofs_size = le32(data + 4);
  }
}

// Parses one System Use area into `file`. ARCHIVE_OK, or ARCHIVE_FATAL when a
// continuation area's location is invalid.
int parse_rockridge(struct archive_read *a, file_info *file, const unsigned char *p,
                    const unsigned char *end) {
  iso9660_read_state *iso = state_of(a);
  // Two capital letters and a length that covers at least the four header bytes and stays inside
  // the area. The minimum of 4 guarantees progress, and zero padding ends the loop.
  while (end - p >= 4 && p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z' && p[2] >= 4 &&
         p[2] <= end - p) {
    const unsigned char *data = p + 4;
    int data_length = p[2] - 4;
    int version = p[3];
    if (version == 1) {
      char sig[3] = {static_cast<char>(p[0]), static_cast<char>(p[1]), 0};
      if (std::strcmp(sig, "CE") == 0) {
        // Three 8-byte fields, each holding its number in little-endian and then big-endian form,
        // so the little-endian halves sit at 0, 8 and 16.
        if (data_length == 24) {
          int32_t location = static_cast<int32_t>(le32(data));
          uint32_t offset = le32(data + 8);
          uint32_t size = le32(data + 16);
          if (register_CE(a, location, file) != ARCHIVE_OK) return ARCHIVE_FATAL;
          file->ce_offset = offset;
          file->ce_size = size;
        }
      } else if (std::strcmp(sig, "CL") == 0) {
        if (data_length == 8) {
          // Kept in bytes so that it compares directly with the offset of the relocated directory.
          // A nonzero value is what marks the record as a placeholder.
          file->cl_offset = uint64_t{iso->logical_block_size} * le32(data);
          iso->seen_rr = true;
        }
      } else if (std::strcmp(sig, "NM") == 0) {
        parse_rockridge_NM1(file, data, data_length);
        iso->seen_rr = true;
      } else if (std::strcmp(sig, "PN") == 0) {
        if (data_length == 16) {
          file->rdev = (uint64_t{le32(data)} << 32) | le32(data + 8);
          iso->seen_rr = true;
        }
      } else if (std::strcmp(sig, "PX") == 0) {
        // Shorter entries stop after the fields they have, so each one is guarded by its own
        // length. A serial number, where present, replaces the identity derived from the block
        // number.
        if (data_length >= 8) file->mode = le32(data);
        if (data_length >= 16) file->nlinks = static_cast<int>(le32(data + 8));
        if (data_length >= 24) file->uid = le32(data + 16);
        if (data_length >= 32) file->gid = le32(data + 24);
        if (data_length >= 40) file->number = le32(data + 32);
        iso->seen_rr = true;
      } else if (std::strcmp(sig, "RE") == 0) {
        file->re = true;
        iso->seen_rr = true;
      } else if (std::strcmp(sig, "SL") == 0) {
        parse_rockridge_SL1(file, data, data_length);
        iso->seen_rr = true;
      } else if (std::strcmp(sig, "ST") == 0) {
        // ST ends the area early; whatever follows it is not parsed.
        if (data_length == 0) return ARCHIVE_OK;
      } else if (std::strcmp(sig, "TF") == 0) {
        parse_rockridge_TF1(file, data, data_length);
        iso->seen_rr = true;
      } else if (std::strcmp(sig, "ZF") == 0) {
        parse_rockridge_ZF1(file, data, data_length);
      }
    }
    // Entries with an unknown signature or another version are passed over by their recorded
    // length.
    p += p[2];
  }
  return ARCHIVE_OK;
}

// Serves the continuation areas that live in the block at the current
// position, block after block while requests keep naming the next one.
int read_CE(struct archive_read *a) {
  iso9660_read_state *iso = state_of(a);
  const uint32_t step = iso->logical_block_size;
  // Requests for later blocks stay in the heap until reading gets there. As every block served
  // moves the position one block on, a row of adjacent areas is read in one go.
  while (!iso->ce_heap.empty() && iso->ce_heap[0].offset == iso->current_position) {
    const unsigned char *b =
        static_cast<const unsigned char *>(__archive_read_ahead(a, step, nullptr));
    if (b == nullptr) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Failed to read full block when scanning ISO9660 directory list");
      return ARCHIVE_FATAL;
    }
    int served = 0;
    // Parsing an area can register another one in this same block, so the heap is looked at again
    // after each. The block may not be consumed before that ends, as b points into it.
    do {
      ce_request req = ce_heap_pop(iso);
      if (++served > kMaxContinuationsPerBlock) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Invalid location in SUSP \"CE\" extension");
        return ARCHIVE_FATAL;
      }
      file_info *file = req.file;
      // The area must lie within the block; clip it rather than read past.
      uint64_t start = file->ce_offset, size = file->ce_size;
      if (start > step) start = step;
      // With 2048-byte blocks, an area starting at 2000 with a recorded size of 100 is cut to 48
      // bytes.
      if (size > step - start) size = step - start;
      if (parse_rockridge(a, file, b + start, b + start + size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    } while (!iso->ce_heap.empty() && iso->ce_heap[0].offset == iso->current_position);
    __archive_read_consume(a, step);
    iso->current_position += step;
  }
  return ARCHIVE_OK;
}

// Joliet identifiers: big-endian UCS-2 units, encoded here as UTF-8.
void decode_joliet(std::string &out, const unsigned char *p, size_t length) {
  // Caps the identifier at 103 two-byte units.
  if (length > 206) length = 206;
  out.clear();
  // An odd last byte cannot form a unit and is dropped.
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint32_t c = (uint32_t{p[i]} << 8) | p[i + 1];
    if (c == 0) break;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// ---------------------------------------------------- directory records

// Parses the directory record at `p` (whose length byte fits the block it
// lies in). Returns the new record, owned by the state, or null with a
// message when the record is refused.
file_info *parse_file_info(struct archive_read *a, file_info *parent, const unsigned char *p) {
  iso9660_read_state *iso = state_of(a);
  size_t dr_len = p[0];
  if (dr_len < kDirRecordMin) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid length of directory record");
    return nullptr;
  }
  size_t name_len = p[32];
  // The identifier starts at byte 33 and has to end within the record.
  if (name_len == 0 || name_len > dr_len - 33) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid length of file identifier");
    return nullptr;
  }
  // A block number, signed so that values from 2^31 up are refused as negative.
  int32_t location = static_cast<int32_t>(le32(p + 2));
  // An empty extent may start right at the end of the image: genisoimage
  // -no-pad places the zero-length Rock Ridge "CL" placeholder there.
  if (location > iso->volume_block || location < 0 ||
      (location == iso->volume_block && le32(p + 10) != 0)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid location of extent of file");
    return nullptr;
  }
  iso->use_files.push_back(std::make_unique<file_info>());
  file_info *file = iso->use_files.back().get();
  file->parent = parent;
  file->offset = static_cast<uint64_t>(int64_t{iso->logical_block_size} * location);
  file->size = le32(p + 10);
  file->mtime = isodate7(p + 18);
  // The directory record has one timestamp. It stands in for all three until a TF entry supplies
  // better ones.
  file->ctime = file->atime = file->mtime;
  const unsigned char *rr_end = p + dr_len;
  // An identifier of even length is followed by a pad byte, so the System Use area starts at an
  // even offset: 34 for a length of 1, 38 for a length of 4. The minimum keeps the start within a
  // record that ends without the pad.
  size_t rr_at = std::min(dr_len, 33 + name_len + ((name_len & 1) ? 0 : 1));
  const unsigned char *rr_start = p + rr_at;

  const unsigned char *name = p + 33;
  if (iso->seen_joliet) {
    decode_joliet(file->name, name, name_len);
  } else {
    size_t n = name_len;
    // Drops the version and then a bare trailing dot: \"README.;1\" becomes \"README\". The length
    // tests keep at least one character.
    if (n > 2 && name[n - 2] == ';' && name[n - 1] == '1') n -= 2;
    if (n > 1 && name[n - 1] == '.') --n;
    size_t end = 0;
    while (end < n && name[end] != 0) ++end;
    // Copies up to the first zero byte. The root's identifier is a single zero, so its name comes
    // out empty and build_pathname leaves it out.
    file->name.assign(reinterpret_cast<const char *>(name), end);
  }
  int flags = p[25];
  // Placeholder permissions for images without Rock Ridge; a PX entry parsed below overwrites the
  // whole mode.
  file->mode = (flags & 0x02) ? (AE_IFDIR | 0700) : (AE_IFREG | 0400);
  file->multi_extent = (flags & 0x80) != 0;
  // Empty files may share a block number without being the same file, so they get no identity.
  // Others that start at one block are treated as links to each other.
  if (file->size == 0 && location >= 0)
    file->number = -1;
  else
    file->number = static_cast<uint32_t>(location);

  if (iso->opt_support_rockridge) {
    // SP is looked for just in a root record, the one without a parent. It proves that the System
    // Use fields follow the sharing protocol and gives the number of bytes to skip in them.
    if (parent == nullptr && rr_end - rr_start >= 7) {
      const unsigned char *r = rr_start;
      if (r[0] == 'S' && r[1] == 'P' && r[2] == 7 && r[3] == 1 && r[4] == 0xBE && r[5] == 0xEF) {
        iso->suspOffset = r[6];
        iso->seen_susp = true;
        rr_start += 7;
      }
    }
    if (iso->seen_susp) {
      file->name_continues = false;
      file->symlink_continues = false;
      if (rr_end - rr_start > iso->suspOffset) rr_start += iso->suspOffset;
      else rr_start = rr_end;
      if (rr_start < rr_end && parse_rockridge(a, file, rr_start, rr_end) != ARCHIVE_OK) {
        iso->use_files.pop_back();
        return nullptr;
      }
    } else {
      // No SP entry was found on the root, so Rock Ridge parsing is turned off for the records
      // that follow.
      iso->opt_support_rockridge = false;
    }
  }
  // Drops a link count parsed just above. next_cache_entry sets it again for files sharing an
  // extent, and directories get theirs from subdirs.
  file->nlinks = 1;
  // A CL placeholder is not counted here; relocate_dir raises the count when the real directory
  // arrives.
  if (file->is_dir() && parent != nullptr && file->cl_offset == 0) parent->subdirs++;
  return file;
}

// Reads one directory and sorts its records into cl_files or pending_files. ARCHIVE_WARN means the
// directory was passed over without moving the position; failures while reading its blocks are
// fatal. parent->offset must not lie behind the position.
int read_children(struct archive_read *a, file_info *parent) {
  iso9660_read_state *iso = state_of(a);
  if (iso->current_position > parent->offset) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Ignoring out-of-order directory (%s) %jd > %jd", parent->name.c_str(),
                      static_cast<intmax_t>(iso->current_position),
                      static_cast<intmax_t>(parent->offset));
    return ARCHIVE_WARN;
  }
  // Compared by subtraction so that offset + size cannot overflow; the first test keeps the
  // difference from going below zero.
  if (parent->offset > iso->volume_size || parent->size > iso->volume_size - parent->offset) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Directory is beyond end-of-media: %s",
                      parent->name.c_str());
    return ARCHIVE_WARN;
  }
  if (iso->current_position < parent->offset) {
    int64_t skipped = __archive_read_skip_forward(a, parent->offset - iso->current_position);
    if (skipped < 0) return static_cast<int>(skipped);
    iso->current_position = parent->offset;
  }
  const uint32_t step = iso->logical_block_size;
  // Rounds up: 5000 bytes in blocks of 2048 need 3. The bid refuses a block size of zero, so the
  // division is defined.
  uint64_t blocks = (parent->size + step - 1) / step;
  // True while the last section seen announced another one. Both variables live outside the block
  // loop because a file's sections may be spread over two directory blocks.
  bool multi_open = false;
  file_info *multi = nullptr;
  // Block by block, so that a directory never costs more memory than one
  // block however large its recorded size.
  for (uint64_t block = 0; block < blocks; ++block) {
    const unsigned char *b =
        static_cast<const unsigned char *>(__archive_read_ahead(a, step, nullptr));
    if (b == nullptr) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Failed to read full block when scanning ISO9660 directory list");
      return ARCHIVE_FATAL;
    }
    size_t at = 0;
    // Records do not cross block borders. A zero length byte marks the unused rest of the block,
    // and reading resumes with the next block.
    while (at < step && b[at] != 0 && at + b[at] <= step) {
      const unsigned char *p = b + at;
      at += p[0];
      // Identifiers 0 and 1 stand for the directory itself and its parent; following them would
      // visit directories already known.
      if (p[0] >= 33 && p[32] == 1 && (p[33] == 0 || p[33] == 1)) continue;
      file_info *child = parse_file_info(a, parent, p);
      if (child == nullptr) {
        __archive_read_consume(a, step);
        return ARCHIVE_FATAL;
      }
      // The placeholder never becomes an entry. It only remembers where the relocated directory
      // belongs.
      if (child->cl_offset != 0) {
        iso->cl_files.add(child, child->cl_offset);
      } else if (child->multi_extent || multi_open) {
        // The first section is queued as the file; later ones add their size and extent to it and
        // are not queued themselves. Three records flagged set, set, clear give one file with
        // three extents.
        if (multi == nullptr) {
          multi = child;
          iso->pending_files.add(child, child->offset);
        } else {
          multi->size += child->size;
        }
        multi->extents.push_back(extent{child->offset, child->size});
        multi_open = child->multi_extent;
        if (!multi_open) multi = nullptr;
      } else {
        iso->pending_files.add(child, child->offset);
      }
    }
    __archive_read_consume(a, step);
    iso->current_position += step;
  }
  // Continuation areas often lie right behind the directory. They must be read now, because moving
  // on to the next directory would leave them behind the position.
  if (read_CE(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

// Whether `dir` is `ancestor` or lies below it.
bool is_below(const file_info *dir, const file_info *ancestor) {
  for (; dir != nullptr; dir = dir->parent)
    if (dir == ancestor) return true;
  return false;
}

void cache_insert_after(iso9660_read_state *iso, file_info *after, file_info *file) {
  for (auto it = iso->cache.begin(); it != iso->cache.end(); ++it) {
    if (*it == after) {
      iso->cache.insert(std::next(it), file);
      return;
    }
  }
  iso->cache.push_back(file);
}

// Finds the relocated directory for one placeholder by walking re_dirs upwards. Since cl_files is
// drained in ascending order too, this works like a merge: a directory below the target can match
// no later placeholder and goes to the cache with its recorded parent.
void relocate_dir(iso9660_read_state *iso, file_info *placeholder) {
  uint64_t target = placeholder->cl_offset;
  while (!iso->re_dirs.empty()) {
    file_info *re = iso->re_dirs.get();
    if (re->offset < target) {
      iso->cache.push_back(re);
      continue;
    }
    if (re->offset == target) {
      file_info *new_parent = placeholder->parent;
      // A damaged image can point a placeholder inside the very directory it
      // names; moving it there would make its parent chain a loop.
      if (new_parent == nullptr || is_below(new_parent, re)) {
        iso->cache.push_back(re);
        return;
      }
      // Both counts must change with the parent link, as they decide the reported link counts and
      // whether \"rr_moved\" is shown.
      if (re->parent != nullptr) re->parent->subdirs--;
      re->parent = new_parent;
      new_parent->subdirs++;
      cache_insert_after(iso, new_parent, re);
    } else {
      // It lies beyond this target, so it goes back for the next placeholder, and the current
      // placeholder is given up.
      iso->re_dirs.add(re, re->offset);
    }
    return;
  }
}

int read_entries(struct archive_read *a) {
  iso9660_read_state *iso = state_of(a);
  file_info *file;
  // Children join the heap while it is being drained, so directories come up by position across
  // the whole tree. The loop ends at the first record that is not a directory.
  while ((file = iso->pending_files.get()) != nullptr && file->is_dir()) {
    int r = read_children(a, file);
    if (r != ARCHIVE_OK) return r;
    // The relocation directory counts only directly below the root. It is kept out of the cache
    // until it is known whether something remains in it.
    if (iso->seen_rr && file->parent != nullptr && file->parent->parent == nullptr &&
        iso->rr_moved == nullptr && (file->name == "rr_moved" || file->name == ".rr_moved")) {
      iso->rr_moved = file;
    } else if (file->re) {
      iso->re_dirs.add(file, file->offset);
    } else {
      iso->cache.push_back(file);
    }
  }
  // The record that ended the loop was already taken out; without putting it back the first file
  // would be lost.
  if (file != nullptr) iso->pending_files.add(file, file->offset);

  // Relocation comes first, because it lowers the count tested next. If nothing is left inside,
  // \"rr_moved\" stays out of the listing and the root's count drops by one; otherwise it is
  // listed ahead of the directories still in it.
  if (iso->rr_moved != nullptr) {
    while (!iso->cl_files.empty()) relocate_dir(iso, iso->cl_files.get());
    if (iso->rr_moved->subdirs > 0) {
      iso->cache.push_back(iso->rr_moved);
      while (!iso->re_dirs.empty()) iso->cache.push_back(iso->re_dirs.get());
    } else if (iso->rr_moved->parent != nullptr) {
      iso->rr_moved->parent->subdirs--;
    }
  } else {
    while (!iso->re_dirs.empty()) iso->cache.push_back(iso->re_dirs.get());
  }
  return ARCHIVE_OK;
}

// ------------------------------------------------------ entry choice

file_info *next_cache_entry(iso9660_read_state *iso) {
  if (!iso->cache.empty()) {
    file_info *file = iso->cache.front();
    iso->cache.pop_front();
    // A child that comes up too early is put right behind its parent and the new front is tried.
    // With the cache holding C and then its parent P, P is returned first and C on the next call,
    // once the header has marked P as exposed.
    while (file->parent != nullptr && !file->parent->exposed) {
      bool found = false;
      for (auto it = iso->cache.begin(); it != iso->cache.end(); ++it) {
        if (*it == file->parent) {
          iso->cache.insert(std::next(it), file);
          found = true;
          break;
        }
      }
      // A parent that will never be handed out (a hidden "rr_moved"): do not
      // wait for it.
      if (!found) break;
      file = iso->cache.front();
      iso->cache.pop_front();
    }
    return file;
  }
  file_info *file = iso->pending_files.get();
  if (file == nullptr) return nullptr;
  // Links, devices and empty files share no data, so they go out as they are.
  if (!file->is_reg() || file->number == -1) return file;

  std::vector<file_info *> group, empty_files;
  file_info *next;
  // The heap orders by offset, so files on the same extent come up together. The run is collected
  // before the first one is returned, since its link count depends on how many there are.
  while ((next = iso->pending_files.top()) != nullptr &&
         (next->number == -1 || next->number == file->number)) {
    if (file->number == -1)
      empty_files.push_back(file);
    else
      group.push_back(file);
    file = iso->pending_files.get();
  }
  // The loop never ran, so the file shares its extent with no other and needs no detour through
  // the cache.
  if (group.empty()) {
    for (file_info *e : empty_files) iso->cache.push_back(e);
    return file;
  }
  if (file->number == -1)
    empty_files.push_back(file);
  else
    group.push_back(file);
  int count = static_cast<int>(group.size());
  for (file_info *g : group) {
    // A count is set only for real groups; a single file keeps the one it has. Two files on the
    // same extent both report 2.
    if (count > 1) g->nlinks = count;
    iso->cache.push_back(g);
  }
  // Empty files go behind the group. The header compares with just the previous entry, so one of
  // them in between would break the chain of hard links.
  for (file_info *e : empty_files) iso->cache.push_back(e);
  file = iso->cache.front();
  iso->cache.pop_front();
  return file;
}

int next_entry_seek(struct archive_read *a, file_info **out) {
  iso9660_read_state *iso = state_of(a);
  file_info *file = next_cache_entry(iso);
  if (file == nullptr) return ARCHIVE_EOF;
  // An empty file has no data to reach. Giving it the current position avoids both a skip and the
  // out-of-order warning.
  if (file->size == 0) file->offset = iso->current_position;
  // Moves forward only. An offset behind the position, or beyond the volume, is left for the
  // header to report.
  if (iso->current_position < file->offset && file->offset <= iso->volume_size) {
    int64_t skipped = __archive_read_skip_forward(a, file->offset - iso->current_position);
    if (skipped < 0) return static_cast<int>(skipped);
    iso->current_position = file->offset;
  }
  *out = file;
  return ARCHIVE_OK;
}

void build_pathname(std::string &out, const file_info *file) {
  std::vector<const file_info *> chain;
  // Collects from the entry up to the root and then joins in reverse. The root's empty name is
  // skipped, giving \"a/b.txt\" without a leading slash, and the root alone becomes \".\".
  for (const file_info *f = file; f != nullptr; f = f->parent) chain.push_back(f);
  out.clear();
  for (size_t i = chain.size(); i-- > 0;) {
    const file_info *f = chain[i];
    if (f->name.empty()) continue;
    if (!out.empty()) out += '/';
    out += f->name;
  }
  if (out.empty()) out = ".";
}

// -------------------------------------------------------------- headers

int read_root(struct archive_read *a, uint32_t location, uint32_t size, file_info **root) {
  iso9660_read_state *iso = state_of(a);
  uint64_t target = uint64_t{kSectorSize} * location;
  if (target < iso->current_position) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Failed to read full block when scanning ISO9660 directory list");
    return ARCHIVE_FATAL;
  }
  int64_t skipped = __archive_read_skip_forward(a, target - iso->current_position);
  if (skipped < 0) return static_cast<int>(skipped);
  iso->current_position = target;
  // Only the root's own first record is needed here.
  size_t need = size < kDirRecordMin ? kDirRecordMin : (size > 255 ? 255 : size);
  ssize_t avail = 0;
  // A record's length is one byte, so 255 bytes cover any root record. Nothing is consumed:
  // read_children starts at this same position to read the directory in full.
  const unsigned char *p =
      static_cast<const unsigned char *>(__archive_read_ahead(a, need, &avail));
  if (p == nullptr || p[0] > avail) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Failed to read full block when scanning ISO9660 directory list");
    return ARCHIVE_FATAL;
  }
  int joliet = iso->seen_joliet;
  // Makes parse_file_info read the root's identifier as plain bytes. The level is put back
  // afterwards, as the children's names depend on it.
  iso->seen_joliet = 0;
  *root = parse_file_info(a, nullptr, p);
  iso->seen_joliet = joliet;
  if (*root == nullptr) return ARCHIVE_FATAL;
  return ARCHIVE_OK;
}

int choose_volume(struct archive_read *a) {
  iso9660_read_state *iso = state_of(a);
  if (!iso->opt_support_joliet) iso->seen_joliet = 0;
  // Input moves forward only, so if the Joliet root comes first it is taken at once; reading the
  // primary root first would put it out of reach.
  bool use_joliet = iso->seen_joliet != 0 && iso->joliet_location < iso->primary_location;
  file_info *root = nullptr;
  int r = use_joliet ? read_root(a, iso->joliet_location, iso->joliet_size, &root)
                     : read_root(a, iso->primary_location, iso->primary_size, &root);
  if (r != ARCHIVE_OK) return r;
  if (!use_joliet) {
    if (iso->seen_rr) {
      // Rock Ridge on the primary root wins. Clearing the level makes the child names be read as
      // ISO9660 identifiers, not as two-byte units.
      iso->seen_joliet = 0;
    } else if (iso->seen_joliet) {
      // Without Rock Ridge, the Joliet tree has the better names. The
      // primary root stays owned by the state: a continuation request of its
      // may still point at it.
      r = read_root(a, iso->joliet_location, iso->joliet_size, &root);
      if (r != ARCHIVE_OK) return r;
    }
  }
  iso->pending_files.add(root, root->offset);
  if (iso->seen_rr) {
    a->archive.format = ARCHIVE_FORMAT_ISO9660_ROCKRIDGE;
    a->archive.format_name = "ISO9660 with Rockridge extensions";
  }
  return ARCHIVE_OK;
}

// Prepares the decoder for a new file without touching the buffers or the zlib stream. Table size
// and block index are set later, when zisofs_read_data has checked the header.
void zisofs_setup(iso9660_read_state *iso, file_info *file) {
  zisofs_state &z = iso->zisofs;
  z.pz = true;
  z.log2_bs = file->zisofs_log2;
  z.uncompressed_size = file->zisofs_size;
  z.initialized = false;
  z.header_avail = 0;
  z.header_passed = false;
  z.block_pointers_avail = 0;
  z.block_open = false;
  z.pz_offset = 0;
}

int archive_read_format_iso9660_read_header(struct archive_read *a,
                                            struct archive_entry *entry) {
  iso9660_read_state *iso = state_of(a);
  if (a->archive.format == 0) {
    a->archive.format = ARCHIVE_FORMAT_ISO9660;
    a->archive.format_name = "ISO9660";
  }
  if (!iso->first_done) {
    // Set before the work, so that the tree is not read a second time after an early return.
    iso->first_done = true;
    int r = choose_volume(a);
    if (r != ARCHIVE_OK) return r;
    r = read_entries(a);
    // A warning still leaves the directories and files found so far, so listing goes on with them.
    if (r == ARCHIVE_FATAL) return r;
    iso->first_status = r;
    // Rock Ridge entries may first show up below the root.
    if (iso->seen_rr) {
      a->archive.format = ARCHIVE_FORMAT_ISO9660_ROCKRIDGE;
      a->archive.format_name = "ISO9660 with Rockridge extensions";
    }
  }
  file_info *file = nullptr;
  iso->zisofs.pz = false;
  iso->entry_file = nullptr;
  int r = next_entry_seek(a, &file);
  if (r != ARCHIVE_OK) return r;
  iso->entry_file = file;
  iso->entry_extent = 0;
  iso->entry_bytes_remaining = static_cast<int64_t>(file->size);
  iso->entry_sparse_offset = 0;
  int status = ARCHIVE_OK;
  build_pathname(iso->pathname, file);
  // The entry is still described in full, but it offers no data and the call ends with a warning.
  if (file->offset > iso->volume_size || file->size > iso->volume_size - file->offset) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File is beyond end-of-media: %s",
                      iso->pathname.c_str());
    iso->entry_bytes_remaining = 0;
    status = ARCHIVE_WARN;
  }
  archive_entry_set_mode(entry, file->mode);
  archive_entry_set_uid(entry, file->uid);
  archive_entry_set_gid(entry, file->gid);
  archive_entry_set_nlink(entry, file->nlinks);
  if (file->birthtime_set)
    archive_entry_set_birthtime(entry, file->birthtime, 0);
  else
    archive_entry_unset_birthtime(entry);
  archive_entry_set_mtime(entry, file->mtime, 0);
  archive_entry_set_ctime(entry, file->ctime, 0);
  archive_entry_set_atime(entry, file->atime, 0);
  archive_entry_set_rdev(entry, static_cast<dev_t>(file->rdev));
  archive_entry_set_size(entry, static_cast<int64_t>(file->size));
  archive_entry_copy_pathname(entry, iso->pathname.c_str());
  if (file->symlink_seen) archive_entry_copy_symlink(entry, file->symlink.c_str());

  // Returns before the previous number and path are updated, so a third name on the same extent
  // also links to the first one and not to the second.
  if (file->number != -1 && file->number == iso->previous_number) {
    archive_entry_copy_hardlink(entry, iso->previous_pathname.c_str());
    archive_entry_unset_size(entry);
    iso->entry_bytes_remaining = 0;
    return status != ARCHIVE_OK ? status : ARCHIVE_OK;
  }
  // Directories are exempt: their extents were read with the tree and normally lie behind the
  // position.
  if (!file->is_dir() && file->offset < iso->current_position) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file @%x (%s) %jd < %jd",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(file)),
                      iso->pathname.c_str(), static_cast<intmax_t>(file->offset),
                      static_cast<intmax_t>(iso->current_position));
    iso->entry_bytes_remaining = 0;
    status = ARCHIVE_WARN;
  }
  if (file->zisofs && file->is_reg()) {
    zisofs_setup(iso, file);
    // Replaces the stored, compressed size by the one the caller will receive.
    archive_entry_set_size(entry, file->zisofs_size);
  }
  iso->previous_number = file->number;
  iso->previous_pathname = iso->pathname;
  // Starts with the first extent alone; read_data loads the next when this runs out. The test for
  // a positive count keeps a file refused above at zero.
  if (!file->extents.empty() && iso->entry_bytes_remaining > 0)
    iso->entry_bytes_remaining = static_cast<int64_t>(file->extents[0].size);
  if (file->is_dir()) {
    // One link from the parent, one from the directory's own \".\", and one from each child's
    // \"..\": three subdirectories give 5. The count is final by now, as the tree is read before
    // the first entry goes out.
    archive_entry_set_nlink(entry, 2 + file->subdirs);
    iso->entry_bytes_remaining = 0;
    file->exposed = true;
  }
  if (status != ARCHIVE_OK) return status;
  return iso->first_status;
}

// ----------------------------------------------------------------- data

int zisofs_fail(struct archive_read *a, int code, const char *message) {
  archive_set_error(&a->archive, code, "%s", message);
  return ARCHIVE_FATAL;
}

// Produces at most one block per call, and may return ARCHIVE_OK with size 0 when input ran out
// inside the header, the table or before a block. Successful paths all leave through the consume
// label, which books the input used.
int zisofs_read_data(struct archive_read *a, const void **buff, size_t *size, int64_t *offset) {
  iso9660_read_state *iso = state_of(a);
  zisofs_state &z = iso->zisofs;
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__archive_read_ahead(a, 1, &avail));
  if (p == nullptr)
    return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
  size_t available = static_cast<size_t>(avail);
  // The input buffer may reach into the next file, so it is cut to this file's compressed bytes.
  if (static_cast<int64_t>(available) > iso->entry_bytes_remaining)
    available = static_cast<size_t>(iso->entry_bytes_remaining);
  size_t used = 0;
  *buff = nullptr;
  *size = 0;
  *offset = iso->entry_sparse_offset;

  if (!z.initialized) {
    // The block size and the table size come from the record: check them
    // against the format and against the recorded size before allocating.
    if (z.log2_bs < kZisofsMinLog2 || z.log2_bs > kZisofsMaxLog2)
      return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
    uint64_t block_size = uint64_t{1} << z.log2_bs;
    // One pointer more than there are blocks, since each block ends where the next begins. 100000
    // bytes with exponent 15 make 4 blocks and a table of 20 bytes, so the stored file needs at
    // least 36.
    uint64_t blocks = (z.uncompressed_size + block_size - 1) >> z.log2_bs;
    uint64_t table = (blocks + 1) * 4;
    if (16 + table > iso->entry_file->size)
      return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
    z.block_pointers_size = static_cast<size_t>(table);
    // Grows in steps of 1024 bytes and never shrinks; a table left from an earlier file is
    // overwritten before use.
    if (z.block_pointers.size() < table) {
      size_t alloc = (table / 1024 + 1) * 1024;
      z.block_pointers.assign(alloc, 0);
    }
    if (z.uncompressed_buffer.size() < block_size) z.uncompressed_buffer.assign(block_size, 0);
    // Header and table can be split over several input buffers, so both are gathered piece by
    // piece across calls.
    if (z.header_avail < 16) {
      size_t n = std::min(16 - z.header_avail, available - used);
      std::memcpy(z.header + z.header_avail, p + used, n);
      z.header_avail += n;
      used += n;
    }
    if (z.header_avail == 16 && !z.header_passed) {
      // The file's own header must repeat the size and block exponent from the directory record.
      if (std::memcmp(z.header, kZisofsMagic, 8) != 0 || le32(z.header + 8) != z.uncompressed_size ||
          z.header[12] != 4 || z.header[13] != z.log2_bs)
        return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
      z.header_passed = true;
    }
    if (z.header_passed) {
      size_t n = std::min(z.block_pointers_size - z.block_pointers_avail, available - used);
      std::memcpy(z.block_pointers.data() + z.block_pointers_avail, p + used, n);
      z.block_pointers_avail += n;
      used += n;
      if (z.block_pointers_avail == z.block_pointers_size) {
        z.block_off = 0;
        z.block_open = false;
        z.initialized = true;
      }
    }
    if (!z.initialized) goto consume;
  }

  if (!z.block_open) {
    size_t pointers = z.block_pointers_size / 4;
    // A block needs its own pointer and the one after it, so with 5 pointers the last block index
    // is 3.
    if (z.block_off + 1 >= pointers)
      return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
    uint32_t bst = le32(z.block_pointers.data() + z.block_off * 4);
    // The block has to start exactly at the next unread byte. used is added because this call's
    // input is not yet in pz_offset.
    if (bst != z.pz_offset + used)
      return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT,
                         "Illegal zisofs block pointers(cannot seek)");
    uint32_t bed = le32(z.block_pointers.data() + (z.block_off + 1) * 4);
    if (bed < bst)
      return zisofs_fail(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
    z.block_avail = bed - bst;
    // Advanced on opening, so this block's end pointer serves as the start of the next.
    z.block_off++;
    z.block_open = true;
    int zr = z.stream_valid ? inflateReset(&z.stream) : inflateInit(&z.stream);
    if (zr != Z_OK)
      return zisofs_fail(a, ARCHIVE_ERRNO_MISC, "Can't initialize zisofs decompression.");
    z.stream_valid = true;
  }

  // The open block wants input and this call has none left. A block of length zero needs no input
  // and goes on.
  if (z.block_avail > 0 && used == available) goto consume;
  {
    size_t block_size = size_t{1} << z.log2_bs;
    // Limits the last block: after three blocks of 32768 out of 100000 bytes, 1696 remain.
    uint64_t left = z.uncompressed_size - static_cast<uint64_t>(iso->entry_sparse_offset);
    // Equal start and end pointers stand for a block of zeros, which is produced without inflate.
    if (z.block_avail == 0) {
      size_t n = block_size;
      if (n > left) n = static_cast<size_t>(left);
      std::memset(z.uncompressed_buffer.data(), 0, n);
      *buff = z.uncompressed_buffer.data();
      *size = n;
      z.block_open = false;
    } else {
      // Stops at the block's end so that inflate cannot run into the next block, which is a stream
      // of its own.
      size_t in = std::min<size_t>(available - used, z.block_avail);
      z.stream.next_in = const_cast<Bytef *>(p + used);
      z.stream.avail_in = static_cast<uInt>(in);
      // Each call writes from the start of the buffer, even in the middle of a block; inflate
      // keeps its own window and does not need the earlier output.
      z.stream.next_out = z.uncompressed_buffer.data();
      z.stream.avail_out = static_cast<uInt>(std::min<uint64_t>(block_size, left));
      int zr = inflate(&z.stream, Z_NO_FLUSH);
      if (zr != Z_OK && zr != Z_STREAM_END) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
        return ARCHIVE_FATAL;
      }
      size_t consumed = in - z.stream.avail_in;
      size_t produced = z.stream.next_out - z.uncompressed_buffer.data();
      // A stream that ended early, or that wants more than it may have, would
      // otherwise be asked again and again for nothing.
      if (consumed == 0 && produced == 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
        return ARCHIVE_FATAL;
      }
      used += consumed;
      z.block_avail -= static_cast<uint32_t>(consumed);
      if (z.block_avail == 0) z.block_open = false;
      *buff = z.uncompressed_buffer.data();
      *size = produced;
    }
  }

consume:
  // All counters move here, in one place. Leaving one out would break the block pointer check or
  // the position of the next entry.
  iso->entry_sparse_offset += static_cast<int64_t>(*size);
  if (used > 0) __archive_read_consume(a, static_cast<int64_t>(used));
  iso->entry_bytes_remaining -= static_cast<int64_t>(used);
  iso->current_position += used;
  z.pz_offset += used;
  return ARCHIVE_OK;
}

int archive_read_format_iso9660_read_data(struct archive_read *a, const void **buff,
                                          size_t *size, int64_t *offset) {
  iso9660_read_state *iso = state_of(a);
  file_info *file = iso->entry_file;
  // The file ends when its uncompressed size has been delivered, even if compressed bytes remain.
  // Those are passed over when the next entry is sought.
  if (iso->zisofs.pz && iso->entry_sparse_offset >= iso->zisofs.uncompressed_size &&
      iso->zisofs.initialized) {
    iso->entry_bytes_remaining = 0;
  }
  if (iso->entry_bytes_remaining <= 0) {
    if (file != nullptr && iso->entry_extent + 1 < file->extents.size() &&
        !iso->zisofs.pz) {
      const extent &next = file->extents[++iso->entry_extent];
      if (next.offset > iso->volume_size || next.size > iso->volume_size - next.offset) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File is beyond end-of-media: %s",
                          iso->pathname.c_str());
        // Puts the index past the end, so the next call reports the end of the file.
        iso->entry_extent = file->extents.size();
        *buff = nullptr;
        *size = 0;
        *offset = iso->entry_sparse_offset;
        return ARCHIVE_WARN;
      }
      if (iso->current_position > next.offset) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file (%s) %jd < %jd",
                          iso->pathname.c_str(), static_cast<intmax_t>(next.offset),
                          static_cast<intmax_t>(iso->current_position));
        *buff = nullptr;
        *size = 0;
        *offset = iso->entry_sparse_offset;
        return ARCHIVE_WARN;
      }
      if (iso->current_position < next.offset) {
        int64_t skipped = __archive_read_skip_forward(a, next.offset - iso->current_position);
        if (skipped < 0) return static_cast<int>(skipped);
        iso->current_position = next.offset;
      }
      iso->entry_bytes_remaining = static_cast<int64_t>(next.size);
    } else {
      *buff = nullptr;
      *size = 0;
      *offset = iso->entry_sparse_offset;
      return ARCHIVE_EOF;
    }
  }
  if (iso->zisofs.pz) return zisofs_read_data(a, buff, size, offset);
  ssize_t avail = 0;
  const void *p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated input file");
    return ARCHIVE_FATAL;
  }
  // Clips the buffer at the end of the extent; the bytes beyond it belong to something else.
  if (avail > iso->entry_bytes_remaining) avail = static_cast<ssize_t>(iso->entry_bytes_remaining);
  *buff = p;
  *size = static_cast<size_t>(avail);
  *offset = iso->entry_sparse_offset;
  iso->entry_sparse_offset += avail;
  iso->current_position += static_cast<uint64_t>(avail);
  iso->entry_bytes_remaining -= avail;
  __archive_read_consume(a, avail);
  return ARCHIVE_OK;
}

// Nothing to do: current_position shows how far the data was read, and next_entry_seek skips from
// there to the next file.
int archive_read_format_iso9660_read_data_skip(struct archive_read *) { return ARCHIVE_OK; }

int archive_read_format_iso9660_cleanup(struct archive_read *a) {
  // Takes ownership back from the read core, so the records and buffers are freed on return
  // whatever inflateEnd reports.
  std::unique_ptr<iso9660_read_state> iso(state_of(a));
  a->format->data = nullptr;
  int r = ARCHIVE_OK;
  if (iso->zisofs.stream_valid && inflateEnd(&iso->zisofs.stream) != Z_OK) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up zlib decompressor");
    r = ARCHIVE_FATAL;
  }
  return r;
}

// The module's entry points turn an allocation failure inside into the
// fatal report rather than letting an exception cross the read core.
template <auto F, typename... Args>
int guarded(struct archive_read *a, Args... args) {
  try {
    return F(a, args...);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "No memory for file entry");
    return ARCHIVE_FATAL;
  }
}

int bid_door(struct archive_read *a) { return guarded<archive_read_format_iso9660_bid>(a); }
int header_door(struct archive_read *a, struct archive_entry *e) {
  return guarded<archive_read_format_iso9660_read_header>(a, e);
}
// Does not go through guarded, because its message for a failed allocation is a different one.
int data_door(struct archive_read *a, const void **b, size_t *s, int64_t *o) {
  try {
    return archive_read_format_iso9660_read_data(a, b, s, o);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "No memory for zisofs decompression");
    return ARCHIVE_FATAL;
  }
}

}  // namespace

extern "C" int archive_read_support_format_iso9660(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_iso9660");
  struct archive_read *a = as_read(_a);
  std::unique_ptr<iso9660_read_state> iso;
  try {
    iso = std::make_unique<iso9660_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate iso9660 data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(
      a, iso.get(), "iso9660", bid_door, archive_read_format_iso9660_options, header_door,
      data_door, archive_read_format_iso9660_read_data_skip, archive_read_format_iso9660_cleanup);
  // On success the read core holds the state and the cleanup callback frees it. If registration
  // fails, the unique_ptr still owns it and frees it here.
  if (r == ARCHIVE_OK) iso.release();
  return r;
}
