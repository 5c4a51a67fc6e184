/*
 * Decides which path names a program handles by walking two pattern lists, exclusions first, and
 * keeps count of the inclusions still waiting for a first match. The adding functions create the
 * record on demand through record_of and copy each pattern in add_pattern. cvfe_excluded is more
 * than a query: it marks an inclusion as used, and the unmatched count and warnings rest on those
 * marks, so it should run once per name.
 */
#include "matching.h"

#include <cerrno>
#include <memory>
#include <new>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

namespace {

// An exclusion may start at any path element while an inclusion must match from the start of the
// name: for "a/b/c", the exclusion "b" matches but the inclusion "b" does not. Both may stop at an
// element boundary, so the inclusion "a/b" matches too.
constexpr int kExclusionFlags = PATHMATCH_NO_ANCHOR_START | PATHMATCH_NO_ANCHOR_END;
constexpr int kInclusionFlags = PATHMATCH_NO_ANCHOR_END;

cvfe_matching *record_of(cvfe_matching **matching) {
  if (*matching == nullptr) {
    try {
      *matching = std::make_unique<cvfe_matching>().release();
    } catch (const std::bad_alloc &) {
      cvfe_errc(1, ENOMEM, "No memory");
    }
  }
  return *matching;
}

void add_pattern(std::vector<cvfe_pattern> &list, const char *pattern) {
  try {
    std::string text = pattern;
    if (!text.empty() && text.back() == '/') text.pop_back();
    list.push_back(cvfe_pattern{std::move(text), 0});
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Out of memory");
  }
}

// Each line lives in the reader's buffer only until the next read, so `add` must copy what it
// keeps. A failed addition is remembered but does not stop the loop.
template <typename Add>
int add_from_file(const char *path, int null_separated, Add add) {
  struct cvfe_line_reader *reader = cvfe_line_reader(path, null_separated);
  int status = 0;
  while (const char *line = cvfe_line_reader_next(reader))
    if (add(line) != 0) status = -1;
  cvfe_line_reader_free(reader);
  return status;
}

}  // namespace

int cvfe_exclude(cvfe_matching **matching, const char *pattern) {
  cvfe_matching *m = record_of(matching);
  add_pattern(m->exclusions, pattern);
  m->exclusions_count++;
  return 0;
}

int cvfe_exclude_from_file(cvfe_matching **matching, const char *path) {
  return add_from_file(path, 0, [matching](const char *line) { return cvfe_exclude(matching, line); });
}

int cvfe_include(cvfe_matching **matching, const char *pattern) {
  cvfe_matching *m = record_of(matching);
  add_pattern(m->inclusions, pattern);
  m->inclusions_count++;
  m->inclusions_unmatched_count++;
  return 0;
}

int cvfe_include_from_file(cvfe_matching **matching, const char *path, int null_separated) {
  return add_from_file(path, null_separated,
                       [matching](const char *line) { return cvfe_include(matching, line); });
}

int cvfe_excluded(cvfe_matching *m, const char *name) {
  if (m == nullptr) return 0;
  for (auto it = m->exclusions.rbegin(); it != m->exclusions.rend(); ++it)
    if (cvfe_pathmatch(it->pattern.c_str(), name, kExclusionFlags)) return 1;

  // One name takes up one inclusion at most. With "a" then "a/b" added, a first "a/b/c" marks
  // "a/b", a second marks "a", and a third finds both used and raises the count of "a", the last
  // one this walk reaches.
  cvfe_pattern *seen_before = nullptr;
  for (auto it = m->inclusions.rbegin(); it != m->inclusions.rend(); ++it) {
    if (!cvfe_pathmatch(it->pattern.c_str(), name, kInclusionFlags)) continue;
    if (it->matches == 0) {
      it->matches++;
      m->inclusions_unmatched_count--;
      return 0;
    }
    seen_before = &*it;
  }
  if (seen_before != nullptr) {
    seen_before->matches++;
    return 0;
  }
  return m->inclusions.empty() ? 0 : 1;
}

int cvfe_unmatched_inclusions(cvfe_matching *m) {
  return m == nullptr ? 0 : m->inclusions_unmatched_count;
}

int cvfe_unmatched_inclusions_warn(cvfe_matching *m, const char *message) {
  if (m == nullptr) return 0;
  for (auto it = m->inclusions.rbegin(); it != m->inclusions.rend(); ++it)
    if (it->matches == 0) cvfe_warnc(0, "%s: %s", it->pattern.c_str(), message);
  return m->inclusions_unmatched_count;
}

void cvfe_cleanup_exclusions(cvfe_matching **matching) {
  std::unique_ptr<cvfe_matching> owner(*matching);
  *matching = nullptr;
}
