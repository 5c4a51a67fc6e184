// The layout of `struct archive_entry` and of its multi-form strings.
//
// Only the entry module itself includes this header: archive_entry.cpp (names,
// status values, clone, mode text) and archive_entry_acl.cpp (ACLs, extended
// attributes, file flags). Every other module sees the entry through the
// public functions of archive_entry.h and the few internal ones of
// archive_entry_private.h.
#ifndef CORVEX_CORE_ARCHIVE_ENTRY_LAYOUT_H
#define CORVEX_CORE_ARCHIVE_ENTRY_LAYOUT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive_entry.h"
#include "core/archive_string.h"

namespace corvex_entry {

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
using WideText = std::unique_ptr<wchar_t[], FreeDeleter>;

// Which forms of an `aes` hold the current text. A form whose bit is clear
// may hold stale bytes; only the bits say what is valid. No bit: unset.
inline constexpr int kFormNarrow = 0x1;
inline constexpr int kFormUtf8 = 0x2;
inline constexpr int kFormWide = 0x4;

}  // namespace corvex_entry

// One text held in the locale's multibyte encoding, in UTF-8 and in wide
// characters. The getters convert lazily and cache what they compute, so a
// getter may allocate; running out of memory there ends the process.
struct aes {
  struct archive_string mbs {};
  struct archive_string utf8 {};
  corvex_entry::WideText wcs;
  int forms = 0;

  aes() = default;
  aes(const aes &) = delete;
  aes &operator=(const aes &) = delete;
  aes(aes &&other) noexcept { swap(other); }
  aes &operator=(aes &&other) noexcept {
    swap(other);
    return *this;
  }
  ~aes() {
    __archive_string_free(&mbs);
    __archive_string_free(&utf8);
  }
  void swap(aes &other) noexcept {
    std::swap(mbs, other.mbs);
    std::swap(utf8, other.utf8);
    std::swap(wcs, other.wcs);
    std::swap(forms, other.forms);
  }
};

namespace corvex_entry {

// Conversions and setters of the multi-form string (archive_entry.cpp).
void aes_clean(struct aes *);
void aes_copy(struct aes *dest, const struct aes *src);
void aes_copy_mbs(struct aes *, const char *text);
void aes_copy_wcs(struct aes *, const wchar_t *text);
void aes_copy_wcs_len(struct aes *, const wchar_t *text, size_t length);
int aes_update_utf8(struct aes *, const char *utf8_text);
const char *aes_get_mbs(struct aes *);
const char *aes_get_utf8(struct aes *);
const wchar_t *aes_get_wcs(struct aes *);

// One element of the ACL list. The access entries of the owning user, the
// owning group and others are never stored here: they live in the mode bits.
struct AclEntry {
  int type = 0;
  int tag = 0;
  int permset = 0;
  int id = -1;
  struct aes name;
};

// What identifies a list element: type, tag and id, and for named users and
// groups without a numeric id (-1) also the name (as wide text, or the bytes
// of a name with no wide form, each mapped above the Unicode range). Two
// users known only by name are two elements; the same name again updates.
struct AclKey {
  int type;
  int tag;
  int id;
  std::wstring name;
  bool operator==(const AclKey &) const = default;
};
struct AclKeyHash {
  size_t operator()(const AclKey &k) const noexcept {
    uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(k.type)) << 48) ^
                 (static_cast<uint64_t>(static_cast<uint32_t>(k.tag)) << 32) ^
                 static_cast<uint32_t>(k.id);
    v ^= std::hash<std::wstring>{}(k.name);
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

// Name and value live in heap blocks that stay put when the list grows, so
// pointers handed out by archive_entry_xattr_next survive later additions.
struct Xattr {
  std::vector<char> name;  // NUL-terminated
  std::vector<unsigned char> value;
};

// One run of data of a file with holes.
struct SparseBlock {
  int64_t offset;
  int64_t length;
};

// ACL iteration states (archive_entry_acl_next).
inline constexpr int kAclStateIdle = 0;
inline constexpr int kAclStateList = -1;

}  // namespace corvex_entry

struct archive_entry {
  std::unique_ptr<struct stat> stat_record;
  int stat_valid = 0;

  int64_t atime = 0;
  long atime_nsec = 0;
  int64_t ctime = 0;
  long ctime_nsec = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  int64_t birthtime = 0;
  long birthtime_nsec = 0;
  gid_t gid = 0;
  int64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  int64_t size = 0;
  uid_t uid = 0;
  int dev_split = 0;
  dev_t dev = 0, devmajor = 0, devminor = 0;
  int rdev_split = 0;
  dev_t rdev = 0, rdevmajor = 0, rdevminor = 0;

  int set_flags = 0;

  struct aes fflags_text;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;
  struct aes gname;
  struct aes hardlink;
  struct aes pathname;
  struct aes symlink;
  struct aes uname;
  struct aes sourcepath;

  // ACL list in insertion order, with an index from (type, tag, id) to the
  // element so that building a long list stays linear.
  std::vector<corvex_entry::AclEntry> acl;
  std::unordered_map<corvex_entry::AclKey, size_t, corvex_entry::AclKeyHash> acl_index;
  size_t acl_cursor = 0;  // index of the next list element to consider
  int acl_state = corvex_entry::kAclStateIdle;
  std::wstring acl_text_w;  // last generated text
  bool acl_text_valid = false;

  // Extended attributes. The logical head of the list is the back of the
  // vector (newest first); `xattr_cursor` is one past the index of the next
  // attribute to hand out, 0 when the iteration is over or not started.
  std::vector<corvex_entry::Xattr> xattrs;
  size_t xattr_cursor = 0;

  // Sparse map: the data runs of a file with holes, in ascending offsets;
  // `sparse_cursor` is the index of the next run archive_entry_sparse_next
  // hands out.
  std::vector<corvex_entry::SparseBlock> sparse;
  size_t sparse_cursor = 0;

  char strmode_buf[12] = {};
};

// The bit of `set_flags` for each optional value.
namespace corvex_entry {
inline constexpr int kSetHardlink = 0x01;
inline constexpr int kSetSymlink = 0x02;
inline constexpr int kSetAtime = 0x04;
inline constexpr int kSetCtime = 0x08;
inline constexpr int kSetMtime = 0x10;
inline constexpr int kSetBirthtime = 0x20;
inline constexpr int kSetSize = 0x40;
}  // namespace corvex_entry

// Copies the ACLs and extended attributes of `src` into `dest` as clone
// requires (archive_entry_acl.cpp). Allocation failures drop elements.
void __archive_entry_copy_acl_xattr(struct archive_entry *dest, struct archive_entry *src);

#endif
