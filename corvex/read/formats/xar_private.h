// Xar table of contents: the records the TOC machine builds and the machine
// itself. Shared by the xar reader (archive_read_support_format_xar.cpp),
// which pumps XML events into the machine, and the machine (xar_toc.cpp).
//
// Ownership: the machine owns every file record in its member queue, and each
// file record owns its attribute records. The originals list, the link groups
// and the parent pointers only borrow records that the queue owns; they are
// used while the TOC is parsed and while hard links are resolved, both before
// the reader takes the first record out of the queue.
#ifndef CORVEX_READ_FORMATS_XAR_PRIVATE_H
#define CORVEX_READ_FORMATS_XAR_PRIVATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex_xar {

// Encoding kinds of member data and attribute values.
enum : int { kEncodingStored = 0, kEncodingZlib = 1, kEncodingBzip2 = 2, kEncodingLzma = 3,
             kEncodingXz = 4 };
// Checksum algorithms, numbered as in the archive header.
enum : int { kSumNone = 0, kSumSha1 = 1, kSumMd5 = 2 };

// Bits of xar_toc_file::has: which elements the TOC gave for a file.
enum : unsigned {
  kHasData = 0x0001, kHasName = 0x0002, kHasLink = 0x0004, kHasTime = 0x0008,
  kHasUid = 0x0010, kHasGid = 0x0020, kHasMode = 0x0040, kHasType = 0x0080,
  kHasDev = 0x0100, kHasDevMajor = 0x0200, kHasDevMinor = 0x0400, kHasIno = 0x0800,
  kHasFflags = 0x1000, kHasXattr = 0x2000, kHasAcl = 0x4000,
};

struct xar_digest {
  int alg = kSumNone;
  int length = 0;  // bytes decoded from the hex text, -1 when the text was not hex
  unsigned char value[20] = {};
};

struct xar_toc_xattr {
  uint64_t id = 0;
  std::string name;
  std::string fstype;
  uint64_t length = 0;  // stored bytes in the heap
  uint64_t offset = 0;  // heap-relative
  uint64_t size = 0;    // decoded bytes
  int encoding = kEncodingStored;
  xar_digest a_sum;  // over the stored bytes
  xar_digest e_sum;  // over the decoded bytes
};

struct xar_toc_file {
  xar_toc_file *parent = nullptr;  // borrowed; meaningful only while parsing
  unsigned subdirs = 0;
  unsigned has = 0;
  uint64_t id = 0;
  uint64_t length = 0, offset = 0, size = 0;
  int encoding = kEncodingStored;
  xar_digest a_sum, e_sum;
  std::string pathname;
  std::string symlink;
  time_t ctime = 0, mtime = 0, atime = 0;
  std::string uname;
  int64_t uid = 0;
  std::string gname;
  int64_t gid = 0;
  mode_t mode = 0100777;
  uint64_t dev = 0, devmajor = 0, devminor = 0;
  int64_t ino64 = 0;
  std::string fflags_text;
  uint32_t link = 0;  // the type element's numeric link attribute
  unsigned nlink = 1;
  std::string hardlink;
  std::vector<std::unique_ptr<xar_toc_xattr>> xattrs;  // ascending id
};

struct xar_link_group {
  uint64_t id = 0;
  std::vector<xar_toc_file *> files;  // borrowed from the queue
};

// One attribute of an element: local name and value, copied from the parser.
using xar_attr_list = std::vector<std::pair<std::string, std::string>>;

// The TOC machine. The reader calls start/data/end in document order (an
// empty element is a start followed by an end), then resolve_hardlinks(),
// then takes records with heap_get_entry() until it returns null.
//
// The machine never fails on content: unknown elements are skipped whole,
// unreadable numbers, times and types give 0 or leave the field alone. Its
// one refusal is memory: the records it keeps are counted, and once they pass
// kMaxKeptBytes `too_large()` turns true and the reader stops the parse
// (the TOC expands into records through nested names, so its compressed size
// alone does not bound them). Allocation failures throw std::bad_alloc; the
// reader turns them into the fatal "Out of memory" report.
class xar_toc {
 public:
  static constexpr uint64_t kMaxKeptBytes = uint64_t{256} << 20;

  xar_toc();
  ~xar_toc();
  xar_toc(const xar_toc &) = delete;
  xar_toc &operator=(const xar_toc &) = delete;

  void xml_start(std::string_view name, const xar_attr_list &attrs);
  void xml_data(std::string_view text);
  void xml_end(std::string_view name);

  // Gives originals their link counts and their members the hard-link target.
  void resolve_hardlinks();
  // The record with the lowest id, or null when none is left. The caller owns it.
  std::unique_ptr<xar_toc_file> heap_get_entry();

  bool too_large() const { return kept_bytes_ > kMaxKeptBytes; }
  uint64_t toc_checksum_offset() const { return toc_chksum_offset_; }
  uint64_t toc_checksum_size() const { return toc_chksum_size_; }
  size_t queued() const { return heap_.size(); }

 private:
  enum class Ctx;

  void unknowntag_start(std::string_view name);
  void unknowntag_end(std::string_view name);
  void file_new(const xar_attr_list &attrs);
  void xattr_new(const xar_attr_list &attrs);
  void heap_add_entry(std::unique_ptr<xar_toc_file> file);
  void add_link(xar_toc_file *file);
  void keep(size_t bytes) { kept_bytes_ += bytes; }
  void replace(std::string &field, std::string_view text);

  Ctx ctx_;
  Ctx saved_ctx_;
  std::vector<std::string> unknown_;
  bool base64_ = false;
  int flag_index_ = 0;  // table index of the open flags or ext2 child
  xar_toc_file *file_ = nullptr;
  xar_toc_xattr *xattr_ = nullptr;
  uint64_t toc_chksum_offset_ = 0, toc_chksum_size_ = 0;
  std::vector<std::unique_ptr<xar_toc_file>> heap_;  // binary min-heap on id
  std::vector<xar_toc_file *> originals_;
  std::vector<xar_link_group> link_groups_;
  uint64_t kept_bytes_ = 0;
};

// Value parsers of the TOC texts, exposed for the tests.
uint64_t atol10(std::string_view text);
uint64_t atol8(std::string_view text);
int atohex(unsigned char *out, size_t out_size, std::string_view text);
time_t parse_time(std::string_view text);
void strappend_base64(std::string &out, std::string_view text);
int getencoding(const xar_attr_list &attrs);
int getsumalgorithm(const xar_attr_list &attrs);

}  // namespace corvex_xar

#endif
