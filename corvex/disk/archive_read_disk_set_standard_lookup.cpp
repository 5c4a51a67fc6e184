// The standard name lookups of the disk reader: user and group ids resolved
// through the system databases, behind a small cache per database.

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "archive.h"
#include "core/archive_private.h"
#include "disk/archive_read_disk_name_cache.h"

const char *ArchiveNameCache::lookup(uint64_t id) {
  ++probes_;
  Slot &slot = slots_[id % kSlots];
  if (slot.state != SlotState::Empty && slot.id == id) {
    ++hits_;
    return slot.state == SlotState::Named ? slot.name.c_str() : nullptr;
  }
  Answer answer;
  try {
    answer = query_(id);
  } catch (const std::bad_alloc &) {
    answer = Answer::failed();  // no memory for the copy: nothing learnt
  }
  if (answer.kind == Answer::Failed) return nullptr;  // the slot keeps its holder
  slot = Slot{};
  slot.id = id;
  if (answer.kind == Answer::NoName) {
    slot.state = SlotState::NoName;
    return nullptr;
  }
  slot.state = SlotState::Named;
  slot.name = std::move(answer.name);
  return slot.name.c_str();
}

namespace {

// Scratch space for the reentrant database calls: 256 bytes at the first
// miss, doubled while the database asks for more. The cap stops a database
// that keeps answering ERANGE from taking all memory.
constexpr size_t kFirstBuffer = 256;
constexpr size_t kMaxBuffer = size_t{1} << 24;

// Runs `call(buffer, size)` -> error code, growing the buffer on ERANGE.
// Returns the last error code.
template <typename Call>
int with_growing_buffer(std::vector<char> &buffer, Call call) {
  if (buffer.empty()) buffer.resize(kFirstBuffer);
  for (;;) {
    const int r = call(buffer.data(), buffer.size());
    if (r != ERANGE || buffer.size() >= kMaxBuffer) return r;
    buffer.resize(buffer.size() * 2);
  }
}

struct UserCache {
  struct archive *handle;
  std::vector<char> buffer;
  ArchiveNameCache cache;

  explicit UserCache(struct archive *a)
      : handle(a), cache([this](uint64_t id) { return query(static_cast<uid_t>(id)); }) {}

  ArchiveNameCache::Answer query(uid_t uid) {
    struct passwd pwent;
    struct passwd *result = nullptr;
    const int r = with_growing_buffer(buffer, [&](char *b, size_t n) {
      return getpwuid_r(uid, &pwent, b, n, &result);
    });
    if (r != 0) {
      if (r == ENOENT || r == ESRCH || r == EBADF || r == EPERM)
        return ArchiveNameCache::Answer::no_name();  // some systems' "no such user"
      archive_set_error(handle, r, "Can't lookup user for id %d", static_cast<int>(uid));
      return ArchiveNameCache::Answer::failed();
    }
    if (result == nullptr || result->pw_name == nullptr) return ArchiveNameCache::Answer::no_name();
    return ArchiveNameCache::Answer::named(result->pw_name);
  }
};

struct GroupCache {
  struct archive *handle;
  std::vector<char> buffer;
  ArchiveNameCache cache;

  explicit GroupCache(struct archive *a)
      : handle(a), cache([this](uint64_t id) { return query(static_cast<gid_t>(id)); }) {}

  ArchiveNameCache::Answer query(gid_t gid) {
    struct group grent;
    struct group *result = nullptr;
    const int r = with_growing_buffer(buffer, [&](char *b, size_t n) {
      return getgrgid_r(gid, &grent, b, n, &result);
    });
    if (r != 0) {
      if (r == ENOENT || r == ESRCH || r == EBADF || r == EPERM)
        return ArchiveNameCache::Answer::no_name();  // some systems' "no such group"
      archive_set_error(handle, r, "Can't lookup group for id %d", static_cast<int>(gid));
      return ArchiveNameCache::Answer::failed();
    }
    if (result == nullptr || result->gr_name == nullptr) return ArchiveNameCache::Answer::no_name();
    return ArchiveNameCache::Answer::named(result->gr_name);
  }
};

const char *lookup_uname(void *data, uid_t uid) {
  return static_cast<UserCache *>(data)->cache.lookup(uid);
}
const char *lookup_gname(void *data, gid_t gid) {
  return static_cast<GroupCache *>(data)->cache.lookup(gid);
}
void cleanup_users(void *data) { std::unique_ptr<UserCache> owner(static_cast<UserCache *>(data)); }
void cleanup_groups(void *data) {
  std::unique_ptr<GroupCache> owner(static_cast<GroupCache *>(data));
}

}  // namespace

extern "C" int archive_read_disk_set_standard_lookup(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_disk_set_standard_lookup");
  std::unique_ptr<UserCache> users;
  std::unique_ptr<GroupCache> groups;
  try {
    users = std::make_unique<UserCache>(a);
    groups = std::make_unique<GroupCache>(a);
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return ARCHIVE_FATAL;
  }
  archive_read_disk_set_gname_lookup(a, groups.release(), lookup_gname, cleanup_groups);
  archive_read_disk_set_uname_lookup(a, users.release(), lookup_uname, cleanup_users);
  return ARCHIVE_OK;
}
