// The fixed-size id-to-name cache behind the disk reader's standard lookups
// (one cache for users, one for groups).
//
// lookup(id): the name for `id`, or nullptr when the database has none (or the
// query failed). The returned text is owned by the cache and stays valid until
// the next lookup() on the same cache (which may evict it) or the cache's end.
// Each of the 127 slots holds one id; an id that maps to an occupied slot
// evicts its holder, so two ids that share a slot are asked of the database on
// every alternation. An answer, "no name" included, is never refreshed while it
// stays cached.
#ifndef CORVEX_DISK_ARCHIVE_READ_DISK_NAME_CACHE_H
#define CORVEX_DISK_ARCHIVE_READ_DISK_NAME_CACHE_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class ArchiveNameCache {
 public:
  static constexpr size_t kSlots = 127;
  // Asks the database; nullopt means no name (not found, or the query failed
  // and reported its error itself).
  using Query = std::function<std::optional<std::string>(uint64_t id)>;

  explicit ArchiveNameCache(Query query) : query_(std::move(query)) {}

  const char *lookup(uint64_t id);

  uint64_t probes() const { return probes_; }
  uint64_t hits() const { return hits_; }

 private:
  enum class SlotState { Empty, Named, NoName };
  struct Slot {
    SlotState state = SlotState::Empty;
    uint64_t id = 0;
    std::string name;
  };

  Query query_;
  uint64_t probes_ = 0;
  uint64_t hits_ = 0;
  std::array<Slot, kSlots> slots_{};
};

#endif
