// The fixed-size id-to-name cache behind the disk reader's standard lookups
// (one cache for users, one for groups).
//
// lookup(id): the name for `id`, or nullptr when the database has none (or the
// query failed). The returned text is owned by the cache and stays valid until
// the next lookup() on the same cache (which may evict it) or the cache's end.
// Each of the 127 slots holds one id; an id that maps to an occupied slot
// evicts its holder, so two ids that share a slot are asked of the database on
// every alternation. An answer, "no name" included, is never refreshed while it
// stays cached. A query that failed (the database could not answer) is not an
// answer: nothing is cached for it, and the next lookup of that id asks again.
#ifndef CORVEX_DISK_ARCHIVE_READ_DISK_NAME_CACHE_H
#define CORVEX_DISK_ARCHIVE_READ_DISK_NAME_CACHE_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>

class ArchiveNameCache {
 public:
  static constexpr size_t kSlots = 127;
  // What the database said about an id: its name, that it has none, or
  // nothing at all because the query failed (having reported its error).
  struct Answer {
    enum Kind { Named, NoName, Failed } kind = NoName;
    std::string name;  // Named only
    static Answer named(std::string n) { return Answer{Named, std::move(n)}; }
    static Answer no_name() { return Answer{NoName, {}}; }
    static Answer failed() { return Answer{Failed, {}}; }
  };
  using Query = std::function<Answer(uint64_t id)>;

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
