// The standard user and group lookups of the disk writer: turn the names
// stored in an entry into this system's ids through a small cache, so a tree
// of thousands of files owned by a few users consults the databases a few
// times only. Only what the database answered is cached: a name it knows
// with its id, or the fact that it does not know the name. An unknown name
// falls back to the id of the entry that carries it, each entry its own, so
// two entries with the same unknown name and different ids keep their ids.
// A database that failed (rather than answered) leaves nothing cached.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive.h"

namespace {

constexpr size_t cache_size = 127;

struct Slot {
  std::unique_ptr<std::string> name;  // null: the slot matches nothing
  unsigned long hash = 0;
  bool known = false;  // the database knows the name; `id` is its answer
  id_t id = 0;
};

// What a database look-up of a name gave.
enum class Answer { known, unknown, failed };

// One cache per kind; the private data of the installed lookup.
struct NameCache {
  Slot slots[cache_size];
};

// The ELF symbol hash.
unsigned long hash(const char *p) {
  unsigned long h = 0;
  for (; *p != '\0'; ++p) {
    h = (h << 4) + static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(*p)));
    unsigned long g = h & 0xF0000000UL;
    if (g != 0) {
      h ^= g >> 24;
      h &= 0x0FFFFFFFUL;
    }
  }
  return h;
}

// Runs `call(buffer, size)` with a 128-byte buffer on the stack first and
// doubling heap buffers while the answer does not fit.
// Returns the last call's error number (ENOMEM when a buffer could not be
// had).
template <typename Call>
int with_growing_buffer(Call call) {
  char stack_buffer[128];
  int r = call(stack_buffer, sizeof stack_buffer);
  if (r != ERANGE) return r;
  size_t size = sizeof stack_buffer;
  for (;;) {
    size *= 2;
    std::vector<char> heap;
    try {
      heap.resize(size);
    } catch (const std::bad_alloc &) {
      return ENOMEM;  // allocation failure ends the retries
    }
    r = call(heap.data(), size);
    if (r != ERANGE) return r;
  }
}

// A database answer: `known` with the id, `unknown` when the database has no
// such name (glibc reports that as 0 with no record, some systems as
// ENOENT, ESRCH, EBADF or EPERM), `failed` for any other error.
Answer classify(int error, bool found) {
  if (error == 0) return found ? Answer::known : Answer::unknown;
  if (error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) return Answer::unknown;
  return Answer::failed;
}

template <typename Resolve>
id_t cached_lookup(void *private_data, const char *name, id_t id, Resolve resolve) {
  if (name == nullptr || *name == '\0') return id;
  auto *cache = static_cast<NameCache *>(private_data);
  unsigned long h = hash(name);
  Slot &slot = cache->slots[h % cache_size];
  if (slot.name && slot.hash == h && *slot.name == name) return slot.known ? slot.id : id;
  id_t found = 0;
  Answer answer = resolve(name, &found);
  if (answer == Answer::failed) return id;  // nothing learnt: the slot keeps its holder
  slot.name.reset();
  try {
    slot.name = std::make_unique<std::string>(name);
  } catch (const std::bad_alloc &) {
    slot.name.reset();
  }
  slot.hash = h;
  slot.known = answer == Answer::known;
  slot.id = found;
  return slot.known ? found : id;
}

gid_t lookup_gid(void *private_data, const char *gname, gid_t gid) {
  return static_cast<gid_t>(cached_lookup(private_data, gname, gid, [](const char *n, id_t *out) {
    bool found_one = false;
    int r = with_growing_buffer([&](char *buf, size_t size) {
      struct group grent, *found = nullptr;
      int e = getgrnam_r(n, &grent, buf, size, &found);
      if (e == 0 && found != nullptr) {
        found_one = true;
        *out = found->gr_gid;
      }
      return e;
    });
    return classify(r, found_one);
  }));
}

uid_t lookup_uid(void *private_data, const char *uname, uid_t uid) {
  return static_cast<uid_t>(cached_lookup(private_data, uname, uid, [](const char *n, id_t *out) {
    bool found_one = false;
    int r = with_growing_buffer([&](char *buf, size_t size) {
      struct passwd pwent, *found = nullptr;
      int e = getpwnam_r(n, &pwent, buf, size, &found);
      if (e == 0 && found != nullptr) {
        found_one = true;
        *out = found->pw_uid;
      }
      return e;
    });
    return classify(r, found_one);
  }));
}

void cleanup(void *private_data) {
  std::unique_ptr<NameCache> owned(static_cast<NameCache *>(private_data));
}

}  // namespace

extern "C" int archive_write_disk_set_standard_lookup(struct archive *a) {
  std::unique_ptr<NameCache> groups, users;
  try {
    groups = std::make_unique<NameCache>();
    users = std::make_unique<NameCache>();
  } catch (const std::bad_alloc &) {
    return ARCHIVE_OK;  // without the caches the trivial lookups stay: numeric ids
  }
  archive_write_disk_set_group_lookup(a, groups.release(), lookup_gid, cleanup);
  archive_write_disk_set_user_lookup(a, users.release(), lookup_uid, cleanup);
  return ARCHIVE_OK;
}
