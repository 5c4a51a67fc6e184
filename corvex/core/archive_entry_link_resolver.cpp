// The hard-link resolver: decides, per output format, which name of a file
// with several names carries the data, and what is written as a link.
//
// Contract with the writing programs (archive_entry_linkify):
//   - Every entry handed in is the caller's until linkify returns. On return
//     `*entry` (or null) is to be written now and `*second` (or null) after
//     it; both are the caller's to write and free. An entry that the resolver
//     keeps (new-cpio strategy) is no longer the caller's.
//   - Calling with `*entry` null flushes: each call hands back one held
//     entry, null when there is none left.
//   - The resolver keeps a clone of the first entry seen for each file with
//     more than one name; entries never alias the caller's.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"

namespace {

struct EntryFree {
  void operator()(struct archive_entry *e) const noexcept { archive_entry_free(e); }
};
using OwnedEntry = std::unique_ptr<struct archive_entry, EntryFree>;

enum class Strategy { kTar = 0, kMtree = 1, kOldCpio = 2, kNewCpio = 3 };

constexpr unsigned kInitialBuckets = 1024;

// One file seen with more than one name.
struct LinkRecord {
  std::unique_ptr<LinkRecord> next;  // chain within a bucket, newest first
  int links_left = 0;                // names not seen yet
  uint64_t hash = 0;
  OwnedEntry canonical;    // clone of the first name seen; its path is the link target
  OwnedEntry held_entry;   // new-cpio only: latest name, not yet handed back
};

// The device and the full inode number, mixed so that the low bits used as
// the bucket index depend on every input bit (inode numbers that differ only
// above bit 31 still spread out).
uint64_t link_hash(dev_t dev, int64_t ino) {
  uint64_t v = static_cast<uint64_t>(dev) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(ino);
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  v ^= v >> 31;
  return v;
}

}  // namespace

struct archive_entry_linkresolver {
  std::vector<std::unique_ptr<LinkRecord>> buckets;
  std::unique_ptr<LinkRecord> spare;  // removed by the previous call, released by the next
  unsigned entry_count = 0;
  Strategy strategy = Strategy::kTar;
  size_t first_maybe_used = 0;  // every bucket below this index is empty

  archive_entry_linkresolver() : buckets(kInitialBuckets) {}
  archive_entry_linkresolver(const archive_entry_linkresolver &) = delete;
  archive_entry_linkresolver &operator=(const archive_entry_linkresolver &) = delete;

  // Chains are released one record at a time, never by recursion along
  // `next`, however long a chain grew.
  ~archive_entry_linkresolver() {
    for (auto &head : buckets) {
      while (head) head = std::move(head->next);
    }
  }

  size_t bucket_of(uint64_t hash) const { return static_cast<size_t>(hash % buckets.size()); }

  void push(std::unique_ptr<LinkRecord> record) {
    size_t b = bucket_of(record->hash);
    record->next = std::move(buckets[b]);
    buckets[b] = std::move(record);
    if (b < first_maybe_used) first_maybe_used = b;
  }

  // Doubles the table when the records exceed twice the buckets. A table
  // that cannot grow stays as it is: chains only get longer.
  void maybe_grow() {
    if (entry_count <= 2 * static_cast<size_t>(buckets.size())) return;
    std::vector<std::unique_ptr<LinkRecord>> old;
    try {
      old.resize(buckets.size() * 2);
    } catch (const std::exception &) {
      return;
    }
    old.swap(buckets);
    first_maybe_used = 0;
    for (auto &head : old) {
      while (head) {
        std::unique_ptr<LinkRecord> record = std::move(head);
        head = std::move(record->next);
        push(std::move(record));
      }
    }
  }

  // Looks up the file of `entry`. A record whose last name this is leaves
  // the table and becomes `spare`, so it stays readable until the next call.
  LinkRecord *find_entry(struct archive_entry *entry) {
    spare.reset();
    const dev_t dev = archive_entry_dev(entry);
    const int64_t ino = archive_entry_ino64(entry);
    const uint64_t hash = link_hash(dev, ino);
    for (std::unique_ptr<LinkRecord> *link = &buckets[bucket_of(hash)]; *link;
         link = &(*link)->next) {
      LinkRecord *r = link->get();
      if (r->hash != hash || !r->canonical) continue;
      if (archive_entry_dev(r->canonical.get()) != dev ||
          archive_entry_ino64(r->canonical.get()) != ino)
        continue;
      if (--r->links_left > 0) return r;
      spare = std::move(*link);
      *link = std::move(spare->next);
      --entry_count;
      return r;
    }
    return nullptr;
  }

  // Records `entry` as the first name of its file; null when memory is short.
  LinkRecord *insert_entry(struct archive_entry *entry) {
    std::unique_ptr<LinkRecord> record;
    try {
      record = std::make_unique<LinkRecord>();
    } catch (const std::exception &) {
      return nullptr;
    }
    // A failed clone leaves a record that never matches.
    record->canonical.reset(archive_entry_clone(entry));
    maybe_grow();
    record->hash = link_hash(archive_entry_dev(entry), archive_entry_ino64(entry));
    record->links_left = static_cast<int>(archive_entry_nlink(entry)) - 1;
    LinkRecord *r = record.get();
    push(std::move(record));
    ++entry_count;
    return r;
  }

  // Takes some record out of the table (it becomes `spare`); null when the
  // table is empty.
  LinkRecord *next_entry() {
    spare.reset();
    for (size_t b = first_maybe_used; b < buckets.size(); ++b) {
      if (!buckets[b]) continue;
      first_maybe_used = b;
      spare = std::move(buckets[b]);
      buckets[b] = std::move(spare->next);
      --entry_count;
      return spare.get();
    }
    first_maybe_used = buckets.size();
    return nullptr;
  }
};

namespace {

// A later name of a file becomes a link to the first name.
void make_link_to(struct archive_entry *entry, LinkRecord *record, bool drop_size) {
  if (drop_size) archive_entry_unset_size(entry);
  __archive_entry_copy_hardlink_from_pathname(entry, record->canonical.get());
}

void linkify(archive_entry_linkresolver *res, struct archive_entry **entry,
             struct archive_entry **second) {
  *second = nullptr;
  if (*entry == nullptr) {
    LinkRecord *r = res->next_entry();
    if (r != nullptr) *entry = r->held_entry.release();
    return;
  }
  struct archive_entry *e = *entry;
  const mode_t type = archive_entry_filetype(e);
  if (archive_entry_nlink(e) == 1 || type == AE_IFDIR || type == AE_IFBLK || type == AE_IFCHR)
    return;

  switch (res->strategy) {
    case Strategy::kTar:
    case Strategy::kMtree: {
      LinkRecord *r = res->find_entry(e);
      if (r != nullptr)
        make_link_to(e, r, res->strategy == Strategy::kTar);
      else
        res->insert_entry(e);
      return;
    }
    case Strategy::kOldCpio:
      return;
    case Strategy::kNewCpio: {
      LinkRecord *r = res->find_entry(e);
      if (r == nullptr) {
        r = res->insert_entry(e);
        if (r == nullptr) return;  // not recorded: written at once with its data
        r->held_entry.reset(e);
        *entry = nullptr;
        return;
      }
      // Hand back the previous name as a link and keep this one, which may
      // be the name that carries the data.
      struct archive_entry *previous = r->held_entry.release();
      r->held_entry.reset(e);
      *entry = previous;
      if (previous != nullptr) make_link_to(previous, r, true);
      if (r->links_left <= 0) *second = r->held_entry.release();
      return;
    }
  }
}

}  // namespace

extern "C" struct archive_entry_linkresolver *archive_entry_linkresolver_new(void) {
  try {
    return std::make_unique<archive_entry_linkresolver>().release();
  } catch (const std::exception &) {
    return nullptr;
  }
}

extern "C" void archive_entry_linkresolver_set_strategy(struct archive_entry_linkresolver *res,
                                                        int format_code) {
  if (res == nullptr) return;
  switch (format_code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_CPIO:
      res->strategy = (format_code == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC ||
                       format_code == ARCHIVE_FORMAT_CPIO_SVR4_CRC)
                          ? Strategy::kNewCpio
                          : Strategy::kOldCpio;
      break;
    case ARCHIVE_FORMAT_MTREE:
      res->strategy = Strategy::kMtree;
      break;
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_AR:
      // No links in these formats: every name goes out with its own copy of
      // the data, as old cpio stores them.
      res->strategy = Strategy::kOldCpio;
      break;
    default:
      res->strategy = Strategy::kTar;
      break;
  }
}

extern "C" void archive_entry_linkresolver_free(struct archive_entry_linkresolver *res) {
  std::unique_ptr<archive_entry_linkresolver> owned(res);
}

extern "C" void archive_entry_linkify(struct archive_entry_linkresolver *res,
                                      struct archive_entry **entry,
                                      struct archive_entry **second) {
  *second = nullptr;
  if (res == nullptr) return;
  linkify(res, entry, second);
}

unsigned __archive_entry_linkresolver_bucket_count(const struct archive_entry_linkresolver *res) {
  return static_cast<unsigned>(res->buckets.size());
}
