// The entry object: names in three forms, status values, device numbers,
// link targets, file status records, clone and the listing mode text.
//
// ACLs, extended attributes and file flags live in archive_entry_acl.cpp.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_layout.h"
#include "core/archive_entry_private.h"
#include "core/archive_private.h"
#include "core/archive_string.h"

// The archive's file-type values are used unchanged as the platform's.
static_assert(S_IFMT == AE_IFMT && S_IFREG == AE_IFREG && S_IFLNK == AE_IFLNK &&
              S_IFSOCK == AE_IFSOCK && S_IFCHR == AE_IFCHR && S_IFBLK == AE_IFBLK &&
              S_IFDIR == AE_IFDIR && S_IFIFO == AE_IFIFO);

namespace corvex_entry {

namespace {

// Stores `count` bytes in `s` and always leaves a NUL-terminated text, even
// for zero bytes (a valid empty form must read back as "", not null).
void assign_bytes(struct archive_string *s, const char *bytes, size_t count) {
  // The append adds after whatever the string holds, so the old text has to be emptied first or
  // the two would run together.
  archive_string_empty(s);
  __archive_string_append(s, bytes, count);
}

// Copies `length` wide characters, so `text` needs no terminator of its own; the extra element in
// the allocation holds the one added here. When memory runs out the process exits with status 1,
// so callers need not test the result.
WideText duplicate_wide(const wchar_t *text, size_t length, const char *fatal_message) {
  WideText copy(static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t))));
  if (!copy) __archive_errx(1, fatal_message);
  if (length > 0) std::wmemcpy(copy.get(), text, length);
  copy[length] = L'\0';
  return copy;
}

}  // namespace

// Only the form bits say which texts are valid. Zeroing them unsets the value while the buffers
// stay allocated with their old contents, so code must test `forms` before it reads a text.
void aes_clean(struct aes *a) { a->forms = 0; }

// Makes `dest` hold the same forms as `src` without converting between them. A narrow or UTF-8
// buffer in `dest` whose bit is off keeps its old bytes, which is harmless because the getters
// test the bit first.
void aes_copy(struct aes *dest, const struct aes *src) {
  dest->forms = src->forms;
  if (src->forms & kFormNarrow) assign_bytes(&dest->mbs, src->mbs.text, src->mbs.length);
  if (src->forms & kFormUtf8) assign_bytes(&dest->utf8, src->utf8.text, src->utf8.length);
  if ((src->forms & kFormWide) && src->wcs)
    dest->wcs = duplicate_wide(src->wcs.get(), std::wcslen(src->wcs.get()),
                               "No memory for aes_copy()");
  else
    dest->wcs.reset();
}

// Null unsets the value, while "" sets it to an empty name: the narrow bit is on and aes_get_mbs()
// returns "".
void aes_copy_mbs(struct aes *a, const char *text) {
  if (text == nullptr) {
    a->forms = 0;
    return;
  }
  // Assigning, not or-ing, the bit drops the other forms, which still describe the previous name.
  // Keeping the wide bit here would make aes_get_wcs() return the old text. The wide form is
  // rebuilt on request.
  a->forms = kFormNarrow;
  assign_bytes(&a->mbs, text, std::strlen(text));
  archive_string_empty(&a->utf8);
  a->wcs.reset();
}

// Counterpart of aes_copy_mbs() for a wide text of known length: wide becomes the only valid form,
// and the narrow and UTF-8 forms are derived later by their getters.
void aes_copy_wcs_len(struct aes *a, const wchar_t *text, size_t length) {
  if (text == nullptr) {
    a->forms = 0;
    return;
  }
  a->forms = kFormWide;
  archive_string_empty(&a->mbs);
  archive_string_empty(&a->utf8);
  a->wcs.reset();
  a->wcs = duplicate_wide(text, length, "No memory for aes_copy_wcs()");
}

void aes_copy_wcs(struct aes *a, const wchar_t *text) {
  // The length is computed only for a non-null text, because wcslen() may not be given null; the
  // callee then treats null as unset.
  aes_copy_wcs_len(a, text, text == nullptr ? 0 : std::wcslen(text));
}

// Stores the UTF-8 text, then derives wide from UTF-8 and narrow from wide at once, so the caller
// learns here whether the name can be converted. Returns 1 when every form exists or the text is
// null, and 0 when a conversion failed. On 0 the name is still set, in the forms reached so far.
int aes_update_utf8(struct aes *a, const char *utf8_text) {
  if (utf8_text == nullptr) {
    a->forms = 0;
    return 1;
  }
  assign_bytes(&a->utf8, utf8_text, std::strlen(utf8_text));
  archive_string_empty(&a->mbs);
  a->wcs.reset();
  // Each bit is raised only after its form is complete. If the wide conversion fails, `forms`
  // stays at UTF-8 alone; if only the narrow one fails, it stays at UTF-8 and wide, and a partly
  // built narrow text is not taken for valid.
  a->forms = kFormUtf8;

  a->wcs.reset(__archive_string_utf8_w(&a->utf8));
  if (!a->wcs) return 0;
  a->forms = kFormUtf8 | kFormWide;

  archive_string_empty(&a->mbs);
  if (__archive_strappend_w_mbs(&a->mbs, a->wcs.get()) == nullptr) return 0;
  a->forms = kFormUtf8 | kFormWide | kFormNarrow;
  return 1;
}

// Returns the stored UTF-8 form or builds and caches it from the wide form. There is no direct
// path from narrow: a name set by aes_copy_mbs() gives null here until aes_get_wcs() has added the
// wide form.
const char *aes_get_utf8(struct aes *a) {
  if (a->forms & kFormUtf8) return a->utf8.text;
  if ((a->forms & kFormWide) && a->wcs) {
    archive_string_empty(&a->utf8);
    if (__archive_strappend_w_utf8(&a->utf8, a->wcs.get()) != nullptr) {
      // Converting an empty wide text may leave the string without a buffer. A set but empty name
      // has to read as "", since null means unset or not convertible.
      if (a->utf8.text == nullptr) assign_bytes(&a->utf8, "", 0);
      a->forms |= kFormUtf8;
      return a->utf8.text;
    }
  }
  return nullptr;
}

// Looks for the narrow form first, then converts from wide and caches the result, then falls back
// to UTF-8. An unset name passes through all three and comes out as null. Although it is a getter,
// it changes the object, so two threads may not call it on one entry without a lock.
const char *aes_get_mbs(struct aes *a) {
  if (a->forms & kFormNarrow) return a->mbs.text;
  if ((a->forms & kFormWide) && a->wcs) {
    archive_string_empty(&a->mbs);
    if (__archive_strappend_w_mbs(&a->mbs, a->wcs.get()) != nullptr) {
      if (a->mbs.text == nullptr) assign_bytes(&a->mbs, "", 0);
      a->forms |= kFormNarrow;
      return a->mbs.text;
    }
  }
  // No representation in the locale: hand out the UTF-8 bytes rather than a
  // shortened or empty name.
  return aes_get_utf8(a);
}

// Returns the wide form, building it from narrow if that is present and otherwise from UTF-8. A
// narrow text that cannot be converted falls through to the UTF-8 attempt. The result is null when
// no form converts, and since the wide bit then stays off, a later call tries again.
const wchar_t *aes_get_wcs(struct aes *a) {
  if (a->forms & kFormWide) return a->wcs.get();
  if (a->forms & kFormNarrow) {
    a->wcs.reset(__archive_string_mbs_w(&a->mbs));
    if (a->wcs) {
      a->forms |= kFormWide;
      return a->wcs.get();
    }
  }
  if (a->forms & kFormUtf8) {
    a->wcs.reset(__archive_string_utf8_w(&a->utf8));
    if (a->wcs) a->forms |= kFormWide;
    return a->wcs.get();
  }
  return nullptr;
}

}  // namespace corvex_entry

using namespace corvex_entry;

namespace {

// Every setter of a status value makes the cached status record stale.
inline void status_changed(struct archive_entry *e) { e->stat_valid = 0; }

}  // namespace

// ---- Lifecycle -----------------------------------------------------------

extern "C" struct archive_entry *archive_entry_new(void) {
  // An exception may not cross into C callers, so an allocation failure becomes a null result.
  // make_unique value-initializes the entry, and release() passes ownership to the caller, who
  // ends it with archive_entry_free().
  try {
    return std::make_unique<archive_entry>().release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

// A cleared text keeps a buffer up to this size for the next entry's text.
constexpr size_t kKeptTextCapacity = 1024;

// A buffer of exactly 1024 bytes is kept and one of 1025 is freed, so a single very long name does
// not pin its memory for the rest of a listing. A string that never had a buffer needs no work.
void empty_kept(struct archive_string *s) {
  if (s->capacity > kKeptTextCapacity) {
    __archive_string_free(s);
  } else if (s->text != nullptr) {
    s->length = 0;
    s->text[0] = '\0';
  }
}

// Unlike aes_clean(), this also bounds the memory kept. The wide text is always released, because
// it is allocated to the exact length of each name and is not reused.
void unset_text(struct aes *a) {
  empty_kept(&a->mbs);
  empty_kept(&a->utf8);
  a->wcs.reset();
  a->forms = 0;
}

}  // namespace

// Every member is reset by hand: a reader clears its entry before every
// header, and building and moving in a fresh entry cost more than the rest of
// a listing's work per entry. The texts are unset but keep their narrow and
// UTF-8 buffers when small, so that the next entry's names reuse them.
// The size check below trips when a member is added: reset it here too.
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(archive_entry) == 864, "archive_entry changed: update archive_entry_clear");
#endif

// Returns the same entry, or null for null. It invalidates pointers handed out earlier: the status
// record and the wide texts are freed, and the narrow and UTF-8 buffers are emptied or freed.
// Callers must copy what they want to keep past this call.
extern "C" struct archive_entry *archive_entry_clear(struct archive_entry *entry) {
  if (entry == nullptr) return nullptr;
  archive_entry &e = *entry;
  e.stat_record.reset();
  e.stat_valid = 0;
  e.atime = 0;
  e.atime_nsec = 0;
  e.ctime = 0;
  e.ctime_nsec = 0;
  e.mtime = 0;
  e.mtime_nsec = 0;
  e.birthtime = 0;
  e.birthtime_nsec = 0;
  e.gid = 0;
  e.ino = 0;
  e.mode = 0;
  e.nlink = 0;
  e.size = 0;
  e.uid = 0;
  e.dev_split = 0;
  e.dev = e.devmajor = e.devminor = 0;
  e.rdev_split = 0;
  e.rdev = e.rdevmajor = e.rdevminor = 0;
  e.set_flags = 0;
  unset_text(&e.fflags_text);
  e.fflags_set = 0;
  e.fflags_clear = 0;
  unset_text(&e.gname);
  unset_text(&e.hardlink);
  unset_text(&e.pathname);
  unset_text(&e.symlink);
  unset_text(&e.uname);
  unset_text(&e.sourcepath);
  // Swapping with a temporary gives the memory back, which clear() would not do. The capacity test
  // skips that work for the common entry that has no ACL; the other containers below follow the
  // same pattern.
  if (e.acl.capacity() != 0) std::vector<AclEntry>().swap(e.acl);
  if (!e.acl_index.empty()) decltype(e.acl_index)().swap(e.acl_index);
  e.acl_cursor = 0;
  e.acl_state = kAclStateIdle;
  if (e.acl_text_w.capacity() != 0) std::wstring().swap(e.acl_text_w);
  e.acl_text_valid = false;
  if (e.xattrs.capacity() != 0) std::vector<Xattr>().swap(e.xattrs);
  e.xattr_cursor = 0;
  if (e.sparse.capacity() != 0) std::vector<SparseBlock>().swap(e.sparse);
  e.sparse_cursor = 0;
  std::memset(e.strmode_buf, 0, sizeof e.strmode_buf);
  return entry;
}

extern "C" void archive_entry_free(struct archive_entry *entry) {
  // The unique_ptr destroys the entry, and all it owns, at the end of the scope; a null entry is
  // accepted and does nothing.
  std::unique_ptr<archive_entry> owned(entry);
}

namespace {

// Gives the empty entry `c` the values of `entry` that a clone carries.
void copy_values(archive_entry *c, archive_entry *entry) {
  // Cached or transient members are left alone here: the status record with its valid flag and the
  // mode text. That is why `c` must start empty; a valid flag left over from earlier use would
  // make archive_entry_stat() return old values.
  c->atime = entry->atime;
  c->atime_nsec = entry->atime_nsec;
  c->ctime = entry->ctime;
  c->ctime_nsec = entry->ctime_nsec;
  c->mtime = entry->mtime;
  c->mtime_nsec = entry->mtime_nsec;
  c->birthtime = entry->birthtime;
  c->birthtime_nsec = entry->birthtime_nsec;
  c->gid = entry->gid;
  c->ino = entry->ino;
  c->mode = entry->mode;
  c->nlink = entry->nlink;
  c->size = entry->size;
  c->uid = entry->uid;
  // The split flag travels with all three device fields, since it decides which of them are read.
  // Copying the flag without the fields, or the reverse, would give a wrong number.
  c->dev_split = entry->dev_split;
  c->dev = entry->dev;
  c->devmajor = entry->devmajor;
  c->devminor = entry->devminor;
  c->rdev_split = entry->rdev_split;
  c->rdev = entry->rdev;
  c->rdevmajor = entry->rdevmajor;
  c->rdevminor = entry->rdevminor;
  c->set_flags = entry->set_flags;
  c->fflags_set = entry->fflags_set;
  c->fflags_clear = entry->fflags_clear;
  aes_copy(&c->fflags_text, &entry->fflags_text);
  aes_copy(&c->gname, &entry->gname);
  aes_copy(&c->hardlink, &entry->hardlink);
  aes_copy(&c->pathname, &entry->pathname);
  aes_copy(&c->symlink, &entry->symlink);
  aes_copy(&c->uname, &entry->uname);
  aes_copy(&c->sourcepath, &entry->sourcepath);
  __archive_entry_copy_acl_xattr(c, entry);
  try {
    c->sparse = entry->sparse;
  } catch (const std::bad_alloc &) {
    c->sparse.clear();  // the copy describes the file without holes
  }
}

}  // namespace

extern "C" struct archive_entry *archive_entry_clone(struct archive_entry *entry) {
  std::unique_ptr<archive_entry> copy;
  try {
    copy = std::make_unique<archive_entry>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // The unique_ptr still owns the new entry while the values are copied, so it is freed if an
  // exception leaves this call; release() hands it over only once it is complete.
  copy_values(copy.get(), entry);
  return copy.release();
}

void __archive_entry_copy_into(struct archive_entry *dest, struct archive_entry *src) {
  // Without this test, copying an entry onto itself would clear the source before reading it.
  if (dest == src) return;
  // Clearing first meets the precondition of copy_values() and lets `dest` reuse its small text
  // buffers, which a fresh clone could not do.
  archive_entry_clear(dest);
  copy_values(dest, src);
}

// ---- Times ---------------------------------------------------------------

extern "C" time_t archive_entry_atime(struct archive_entry *e) { return e->atime; }
extern "C" long archive_entry_atime_nsec(struct archive_entry *e) { return e->atime_nsec; }
// Time 0 is a valid moment, so the value alone cannot show whether a time was given; the bit in
// `set_flags` does. The other times and the size work the same way.
extern "C" int archive_entry_atime_is_set(struct archive_entry *e) {
  return (e->set_flags & kSetAtime) != 0;
}
extern "C" time_t archive_entry_birthtime(struct archive_entry *e) { return e->birthtime; }
extern "C" long archive_entry_birthtime_nsec(struct archive_entry *e) {
  return e->birthtime_nsec;
}
extern "C" int archive_entry_birthtime_is_set(struct archive_entry *e) {
  return (e->set_flags & kSetBirthtime) != 0;
}
extern "C" time_t archive_entry_ctime(struct archive_entry *e) { return e->ctime; }
extern "C" long archive_entry_ctime_nsec(struct archive_entry *e) { return e->ctime_nsec; }
extern "C" int archive_entry_ctime_is_set(struct archive_entry *e) {
  return (e->set_flags & kSetCtime) != 0;
}
extern "C" time_t archive_entry_mtime(struct archive_entry *e) { return e->mtime; }
extern "C" long archive_entry_mtime_nsec(struct archive_entry *e) { return e->mtime_nsec; }
extern "C" int archive_entry_mtime_is_set(struct archive_entry *e) {
  return (e->set_flags & kSetMtime) != 0;
}

// The nanoseconds are stored as given, with no carry into the seconds, so the caller passes a
// normalized pair.
extern "C" void archive_entry_set_atime(struct archive_entry *e, time_t t, long ns) {
  status_changed(e);
  e->set_flags |= kSetAtime;
  e->atime = t;
  e->atime_nsec = ns;
}
extern "C" void archive_entry_unset_atime(struct archive_entry *e) {
  // The setter zeroes both parts and marks the status record stale, but it also raises the
  // presence bit, so the bit has to be cleared after this call and not before. The other unset
  // functions keep the same order.
  archive_entry_set_atime(e, 0, 0);
  e->set_flags &= ~kSetAtime;
}
extern "C" void archive_entry_set_birthtime(struct archive_entry *e, time_t t, long ns) {
  status_changed(e);
  e->set_flags |= kSetBirthtime;
  e->birthtime = t;
  e->birthtime_nsec = ns;
}
extern "C" void archive_entry_unset_birthtime(struct archive_entry *e) {
  archive_entry_set_birthtime(e, 0, 0);
  e->set_flags &= ~kSetBirthtime;
}
extern "C" void archive_entry_set_ctime(struct archive_entry *e, time_t t, long ns) {
  status_changed(e);
  e->set_flags |= kSetCtime;
  e->ctime = t;
  e->ctime_nsec = ns;
}
extern "C" void archive_entry_unset_ctime(struct archive_entry *e) {
  archive_entry_set_ctime(e, 0, 0);
  e->set_flags &= ~kSetCtime;
}
extern "C" void archive_entry_set_mtime(struct archive_entry *e, time_t t, long ns) {
  status_changed(e);
  e->set_flags |= kSetMtime;
  e->mtime = t;
  e->mtime_nsec = ns;
}
extern "C" void archive_entry_unset_mtime(struct archive_entry *e) {
  archive_entry_set_mtime(e, 0, 0);
  e->set_flags &= ~kSetMtime;
}

// ---- Devices ---------------------------------------------------------------
// A number is kept in the form it arrived in (combined, or major and minor)
// and converted only when the other form is asked for.

extern "C" dev_t archive_entry_dev(struct archive_entry *e) {
  // The flag picks the form that was set last. The fields of the other form may hold older values
  // and must not be read directly.
  return e->dev_split ? makedev(e->devmajor, e->devminor) : e->dev;
}
extern "C" dev_t archive_entry_devmajor(struct archive_entry *e) {
  return e->dev_split ? e->devmajor : major(e->dev);
}
extern "C" dev_t archive_entry_devminor(struct archive_entry *e) {
  return e->dev_split ? e->devminor : minor(e->dev);
}
extern "C" void archive_entry_set_dev(struct archive_entry *e, dev_t d) {
  status_changed(e);
  // Back to the combined form: any major and minor set earlier stay in their fields but are
  // ignored from here on.
  e->dev_split = 0;
  e->dev = d;
}
extern "C" void archive_entry_set_devmajor(struct archive_entry *e, dev_t m) {
  status_changed(e);
  // Switching to the split form does not take the combined number apart, so callers set both
  // halves. On a new entry, setting the major to 8 and the minor to 1 makes archive_entry_dev()
  // return makedev(8, 1).
  e->dev_split = 1;
  e->devmajor = m;
}
extern "C" void archive_entry_set_devminor(struct archive_entry *e, dev_t m) {
  status_changed(e);
  e->dev_split = 1;
  e->devminor = m;
}

extern "C" dev_t archive_entry_rdev(struct archive_entry *e) {
  // The device a special file stands for, kept apart from the device that holds the file but by
  // the same rules, with its own flag and fields.
  return e->rdev_split ? makedev(e->rdevmajor, e->rdevminor) : e->rdev;
}
extern "C" dev_t archive_entry_rdevmajor(struct archive_entry *e) {
  return e->rdev_split ? e->rdevmajor : major(e->rdev);
}
extern "C" dev_t archive_entry_rdevminor(struct archive_entry *e) {
  return e->rdev_split ? e->rdevminor : minor(e->rdev);
}
extern "C" void archive_entry_set_rdev(struct archive_entry *e, dev_t d) {
  status_changed(e);
  e->rdev_split = 0;
  e->rdev = d;
}
extern "C" void archive_entry_set_rdevmajor(struct archive_entry *e, dev_t m) {
  status_changed(e);
  e->rdev_split = 1;
  e->rdevmajor = m;
}
extern "C" void archive_entry_set_rdevminor(struct archive_entry *e, dev_t m) {
  status_changed(e);
  e->rdev_split = 1;
  e->rdevminor = m;
}

// ---- Other status values ---------------------------------------------------

extern "C" mode_t archive_entry_filetype(struct archive_entry *e) {
  // Keeps just the type bits: mode 0100644 gives 0100000, which is AE_IFREG.
  return static_cast<mode_t>(AE_IFMT & e->mode);
}
extern "C" mode_t archive_entry_mode(struct archive_entry *e) {
  return static_cast<mode_t>(e->mode);
}
extern "C" void archive_entry_set_mode(struct archive_entry *e, mode_t m) {
  status_changed(e);
  e->mode = static_cast<uint32_t>(m);
}
extern "C" void archive_entry_set_filetype(struct archive_entry *e, unsigned int type) {
  status_changed(e);
  // Replaces the type and keeps the rest: 0100644 with AE_IFDIR becomes 040644. Masking `type`
  // stops stray permission bits in the argument from getting into the mode.
  e->mode = (e->mode & ~static_cast<uint32_t>(AE_IFMT)) | (type & AE_IFMT);
}
extern "C" void archive_entry_set_perm(struct archive_entry *e, mode_t p) {
  status_changed(e);
  // The mirror of archive_entry_set_filetype(): type bits in `p` are dropped and the stored type
  // stays, so 040644 with 0100755 becomes 040755. The set-id and sticky bits lie outside AE_IFMT
  // and are therefore replaced along with the permissions.
  e->mode = (e->mode & static_cast<uint32_t>(AE_IFMT)) |
            (static_cast<uint32_t>(p) & ~static_cast<uint32_t>(AE_IFMT));
}

extern "C" gid_t archive_entry_gid(struct archive_entry *e) { return e->gid; }
extern "C" void archive_entry_set_gid(struct archive_entry *e, gid_t g) {
  status_changed(e);
  e->gid = g;
}
extern "C" uid_t archive_entry_uid(struct archive_entry *e) { return e->uid; }
extern "C" void archive_entry_set_uid(struct archive_entry *e, uid_t u) {
  status_changed(e);
  e->uid = u;
}

extern "C" int64_t archive_entry_ino(struct archive_entry *e) { return e->ino; }
extern "C" int64_t archive_entry_ino64(struct archive_entry *e) { return e->ino; }
extern "C" void archive_entry_set_ino(struct archive_entry *e, unsigned long ino) {
  status_changed(e);
  // The bit pattern is kept, so an inode number above the signed 64-bit maximum reads back as
  // negative here, and archive_entry_stat() turns it into the original unsigned value again.
  e->ino = static_cast<int64_t>(static_cast<uint64_t>(ino));
}
extern "C" void archive_entry_set_ino64(struct archive_entry *e, int64_t ino) {
  status_changed(e);
  e->ino = ino;
}

extern "C" unsigned int archive_entry_nlink(struct archive_entry *e) { return e->nlink; }
extern "C" void archive_entry_set_nlink(struct archive_entry *e, unsigned int n) {
  status_changed(e);
  e->nlink = n;
}

extern "C" int64_t archive_entry_size(struct archive_entry *e) { return e->size; }
extern "C" int archive_entry_size_is_set(struct archive_entry *e) {
  return (e->set_flags & kSetSize) != 0;
}
extern "C" void archive_entry_set_size(struct archive_entry *e, int64_t s) {
  status_changed(e);
  e->size = s;
  e->set_flags |= kSetSize;
}
extern "C" void archive_entry_unset_size(struct archive_entry *e) {
  // As with the times, the setter raises the presence bit, so clearing it comes second. An unset
  // size reads as 0, and archive_entry_size_is_set() tells it from a real empty file.
  archive_entry_set_size(e, 0);
  e->set_flags &= ~kSetSize;
}

extern "C" void archive_entry_fflags(struct archive_entry *e, unsigned long *set,
                                     unsigned long *clear) {
  *set = e->fflags_set;
  *clear = e->fflags_clear;
}
extern "C" void archive_entry_set_fflags(struct archive_entry *e, unsigned long set,
                                         unsigned long clear) {
  status_changed(e);
  // The stored text described the previous flags. It is unset so that it cannot contradict the new
  // bit sets.
  aes_clean(&e->fflags_text);
  e->fflags_set = set;
  e->fflags_clear = clear;
}

// ---- Names -----------------------------------------------------------------

extern "C" const char *archive_entry_pathname(struct archive_entry *e) {
  // The pointer refers to a buffer inside the entry. It holds until the name is changed or the
  // entry is cleared or freed. The getters for the other names follow the same rule.
  return aes_get_mbs(&e->pathname);
}
extern "C" const wchar_t *archive_entry_pathname_w(struct archive_entry *e) {
  return aes_get_wcs(&e->pathname);
}
extern "C" void archive_entry_set_pathname(struct archive_entry *e, const char *t) {
  // The text is copied, so the caller may free or reuse `t` afterwards; the set and copy variants
  // behave alike.
  aes_copy_mbs(&e->pathname, t);
}
extern "C" void archive_entry_copy_pathname(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->pathname, t);
}
extern "C" void archive_entry_copy_pathname_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(&e->pathname, t);
}
extern "C" int archive_entry_update_pathname_utf8(struct archive_entry *e, const char *t) {
  // A result of 0 means that some form could not be made, not that the name was refused: the UTF-8
  // text is stored either way.
  return aes_update_utf8(&e->pathname, t);
}

extern "C" const char *archive_entry_gname(struct archive_entry *e) {
  return aes_get_mbs(&e->gname);
}
extern "C" const wchar_t *archive_entry_gname_w(struct archive_entry *e) {
  return aes_get_wcs(&e->gname);
}
extern "C" void archive_entry_set_gname(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->gname, t);
}
extern "C" void archive_entry_copy_gname(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->gname, t);
}
extern "C" void archive_entry_copy_gname_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(&e->gname, t);
}
extern "C" int archive_entry_update_gname_utf8(struct archive_entry *e, const char *t) {
  return aes_update_utf8(&e->gname, t);
}

extern "C" const char *archive_entry_uname(struct archive_entry *e) {
  return aes_get_mbs(&e->uname);
}
extern "C" const wchar_t *archive_entry_uname_w(struct archive_entry *e) {
  return aes_get_wcs(&e->uname);
}
extern "C" void archive_entry_set_uname(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->uname, t);
}
extern "C" void archive_entry_copy_uname(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->uname, t);
}
extern "C" void archive_entry_copy_uname_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(&e->uname, t);
}
extern "C" int archive_entry_update_uname_utf8(struct archive_entry *e, const char *t) {
  return aes_update_utf8(&e->uname, t);
}

namespace {

// Link targets carry a presence bit each; a null text clears it.
inline void mark_link(struct archive_entry *e, int bit, bool present) {
  if (present)
    e->set_flags |= bit;
  else
    e->set_flags &= ~bit;
}

}  // namespace

extern "C" const char *archive_entry_hardlink(struct archive_entry *e) {
  // The presence bit decides, not the text: a target stored while the bit is off is not reported.
  if (!(e->set_flags & kSetHardlink)) return nullptr;
  return aes_get_mbs(&e->hardlink);
}
extern "C" const wchar_t *archive_entry_hardlink_w(struct archive_entry *e) {
  if (!(e->set_flags & kSetHardlink)) return nullptr;
  return aes_get_wcs(&e->hardlink);
}
extern "C" void archive_entry_set_hardlink(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->hardlink, t);
  mark_link(e, kSetHardlink, t != nullptr);
}
extern "C" void archive_entry_copy_hardlink(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->hardlink, t);
  mark_link(e, kSetHardlink, t != nullptr);
}
extern "C" void archive_entry_copy_hardlink_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(&e->hardlink, t);
  mark_link(e, kSetHardlink, t != nullptr);
}
extern "C" int archive_entry_update_hardlink_utf8(struct archive_entry *e, const char *t) {
  // Presence follows the argument and not the conversion result, so a target that the locale
  // cannot express still counts as set.
  mark_link(e, kSetHardlink, t != nullptr);
  return aes_update_utf8(&e->hardlink, t);
}

void __archive_entry_copy_hardlink_from_pathname(struct archive_entry *dest,
                                                 struct archive_entry *src) {
  // Copies every form the pathname already has, so nothing is converted and a name outside the
  // locale survives. Presence is then read from the copied forms: an unset pathname leaves `dest`
  // without a hard link.
  aes_copy(&dest->hardlink, &src->pathname);
  mark_link(dest, kSetHardlink, dest->hardlink.forms != 0);
}

extern "C" const char *archive_entry_symlink(struct archive_entry *e) {
  if (!(e->set_flags & kSetSymlink)) return nullptr;
  return aes_get_mbs(&e->symlink);
}
extern "C" const wchar_t *archive_entry_symlink_w(struct archive_entry *e) {
  if (!(e->set_flags & kSetSymlink)) return nullptr;
  return aes_get_wcs(&e->symlink);
}
extern "C" void archive_entry_set_symlink(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->symlink, t);
  mark_link(e, kSetSymlink, t != nullptr);
}
extern "C" void archive_entry_copy_symlink(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->symlink, t);
  mark_link(e, kSetSymlink, t != nullptr);
}
extern "C" void archive_entry_copy_symlink_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(&e->symlink, t);
  mark_link(e, kSetSymlink, t != nullptr);
}
extern "C" int archive_entry_update_symlink_utf8(struct archive_entry *e, const char *t) {
  mark_link(e, kSetSymlink, t != nullptr);
  return aes_update_utf8(&e->symlink, t);
}

// A "link" of unknown kind goes to the symbolic-link target when one is
// present, otherwise to the hard-link target; no presence bit changes.
namespace {
// Because no presence bit changes, callers first choose the kind through a hard-link or
// symbolic-link setter and then replace the target here. With both bits set, the symbolic link
// wins.
inline struct aes *link_field(struct archive_entry *e) {
  return (e->set_flags & kSetSymlink) ? &e->symlink : &e->hardlink;
}
}  // namespace

extern "C" void archive_entry_set_link(struct archive_entry *e, const char *t) {
  aes_copy_mbs(link_field(e), t);
}
extern "C" void archive_entry_copy_link(struct archive_entry *e, const char *t) {
  aes_copy_mbs(link_field(e), t);
}
extern "C" void archive_entry_copy_link_w(struct archive_entry *e, const wchar_t *t) {
  aes_copy_wcs(link_field(e), t);
}
extern "C" int archive_entry_update_link_utf8(struct archive_entry *e, const char *t) {
  return aes_update_utf8(link_field(e), t);
}

extern "C" const char *archive_entry_sourcepath(struct archive_entry *e) {
  // The source path has no presence bit; null means that it was not set.
  return aes_get_mbs(&e->sourcepath);
}
extern "C" void archive_entry_copy_sourcepath(struct archive_entry *e, const char *t) {
  aes_copy_mbs(&e->sourcepath, t);
}

// ---- File status records ---------------------------------------------------

extern "C" const struct stat *archive_entry_stat(struct archive_entry *e) {
  // The record is allocated on first use, since many entries are never asked for one, and is then
  // reused. Null means that memory ran out.
  if (!e->stat_record) {
    try {
      e->stat_record = std::make_unique<struct stat>();
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    e->stat_valid = 0;
  }
  // The valid flag is cleared by each setter of a status value, so repeated calls without a change
  // cost nothing. After a change the same record is refilled, which alters what an earlier
  // returned pointer shows.
  if (e->stat_valid) return e->stat_record.get();

  struct stat *st = e->stat_record.get();
  // Fields with no counterpart in the entry, such as the block count, must read as 0 and not keep
  // old contents.
  std::memset(st, 0, sizeof(*st));
  st->st_atim.tv_sec = static_cast<time_t>(e->atime);
  st->st_atim.tv_nsec = e->atime_nsec;
  st->st_ctim.tv_sec = static_cast<time_t>(e->ctime);
  st->st_ctim.tv_nsec = e->ctime_nsec;
  st->st_mtim.tv_sec = static_cast<time_t>(e->mtime);
  st->st_mtim.tv_nsec = e->mtime_nsec;
  // Going through the accessor combines the major and minor when the number is held split; reading
  // `dev` directly would miss them.
  st->st_dev = archive_entry_dev(e);
  st->st_gid = e->gid;
  st->st_uid = e->uid;
  st->st_ino = static_cast<ino_t>(e->ino);
  st->st_nlink = e->nlink;
  st->st_rdev = archive_entry_rdev(e);
  st->st_size = static_cast<off_t>(e->size);
  st->st_mode = static_cast<mode_t>(e->mode);
  e->stat_valid = 1;
  return st;
}

extern "C" void archive_entry_copy_stat(struct archive_entry *e, const struct stat *st) {
  // Going through the setters marks the cached record stale and raises the presence bits for the
  // three times and the size. The device numbers end up in combined form. Names, link targets and
  // the birth time are not touched.
  archive_entry_set_atime(e, st->st_atim.tv_sec, st->st_atim.tv_nsec);
  archive_entry_set_ctime(e, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
  archive_entry_set_mtime(e, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  archive_entry_set_dev(e, st->st_dev);
  archive_entry_set_gid(e, st->st_gid);
  archive_entry_set_uid(e, st->st_uid);
  archive_entry_set_ino64(e, static_cast<int64_t>(st->st_ino));
  archive_entry_set_nlink(e, static_cast<unsigned int>(st->st_nlink));
  archive_entry_set_rdev(e, st->st_rdev);
  archive_entry_set_size(e, static_cast<int64_t>(st->st_size));
  archive_entry_set_mode(e, st->st_mode);
}

// ---- Listing mode text -----------------------------------------------------

extern "C" const char *archive_entry_strmode(struct archive_entry *e) {
  // The order matches the text: bit i belongs to character i + 1, after the type letter.
  static constexpr uint32_t kPermBits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
  char *bp = e->strmode_buf;
  // Twelve bytes are the eleven visible characters and the terminator, so the text is complete
  // before any position is adjusted and `strmode_buf` must hold at least that many.
  std::memcpy(bp, "?rwxrwxrwx ", 12);

  switch (e->mode & AE_IFMT) {
    case AE_IFIFO: bp[0] = 'p'; break;
    case AE_IFCHR: bp[0] = 'c'; break;
    case AE_IFDIR: bp[0] = 'd'; break;
    case AE_IFBLK: bp[0] = 'b'; break;
    case AE_IFREG: bp[0] = '-'; break;
    case AE_IFLNK: bp[0] = 'l'; break;
    case AE_IFSOCK: bp[0] = 's'; break;
    default:
      // The letter 'h' appears only when the mode carries no known type. A hard link whose mode
      // says regular file shows '-'; without either, the '?' stays.
      if (e->set_flags & kSetHardlink) bp[0] = 'h';
      break;
  }
  // Blanks out the permissions that are missing: 0100644 gives "-rw-r--r-- ".
  for (int i = 0; i < 9; ++i)
    if (!(e->mode & kPermBits[i])) bp[i + 1] = '-';

  // These bits share the execute positions, so they are applied after the loop, which would
  // otherwise overwrite them. Lower case means that execute is set too: 04755 gives "rwsr-xr-x"
  // and 04644 gives "rwSr--r--".
  if (e->mode & 04000) bp[3] = (e->mode & 0100) ? 's' : 'S';
  if (e->mode & 02000) bp[6] = (e->mode & 010) ? 's' : 'S';
  if (e->mode & 01000) bp[9] = (e->mode & 01) ? 't' : 'T';
  // The mark replaces the trailing space, so the text stays eleven characters wide and listing
  // columns line up with or without an ACL.
  if (archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0) bp[10] = '+';
  // The text lives in the entry, so the next call for the same entry overwrites it.
  return bp;
}
