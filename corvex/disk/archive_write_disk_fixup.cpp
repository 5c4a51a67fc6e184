// The disk writer's directory fix-ups at close: the modes and times that
// waited until every entry was written.
//
// Records are applied deepest first, so a directory's contents are fixed
// before the directory itself can lose its search permission. The walk costs
// one directory open per step up or down the tree, not one per path element
// per record: records are sorted element by element, visited in reverse (a
// directory after everything below it), and the walk moves from one record
// to the next through their common ancestor. Only two descriptors are held:
// the starting directory and the current one; each level of the current
// path keeps the device and inode it had when the walk went down through it.
//
// The guards: going down never follows a symbolic link (except, for records
// made without the symlink guard, at the elements above the last one, where
// the user let existing links stand), and going up through ".." must land on
// the very directory recorded for that level, or the walk starts again from
// the top. A record applies only to the directory it names if that is still
// the directory the extraction made or examined (same device and inode).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "disk/write_disk_private.h"

using namespace write_disk;

namespace {

// Element-by-element order of canonical names: "/" sorts before every other
// byte, so a name comes right before the names below it.
bool element_less(const std::string &x, const std::string &y) {
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  return x.size() < y.size();
}

// The elements of a canonical name ("" has none).
void split(std::string_view name, std::vector<std::string_view> *out) {
  out->clear();
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    out->push_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
}

int set_fixup_times(int fd, const Fixup &fe) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(fe.atime);
  ts[0].tv_nsec = fe.atime_nanos;
  ts[1].tv_sec = static_cast<time_t>(fe.mtime);
  ts[1].tv_nsec = fe.mtime_nanos;
  return futimens(fd, ts);
}

// The walk: a chain of directories from a base (the starting directory or
// "/") down to `cur`, one recorded identity per level.
class Walk {
 public:
  ~Walk() { reset(); }

  // Puts the walk on the base for absolute or relative names; false when
  // the base cannot be opened.
  bool at_base(bool absolute) {
    if (base_fd_ >= 0 && absolute == absolute_) return true;
    reset();
    absolute_ = absolute;
    base_fd_ = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return base_fd_ >= 0;
  }

  // Moves the walk to `elems` (below the base) and returns a descriptor on
  // that directory, or -1 when it cannot be reached under the guards.
  int reach(const std::vector<std::string_view> &elems, bool follow_parents) {
    size_t common = 0;
    while (common < levels_.size() && common < elems.size() && levels_[common].name == elems[common])
      ++common;
    if (!up_to(common)) {
      // The tree changed under the walk: start again from the base.
      drop_levels();
      common = 0;
    }
    for (size_t i = common; i < elems.size(); ++i) {
      bool last = i + 1 == elems.size();
      std::string part(elems[i]);
      int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      if (last || !follow_parents) flags |= O_NOFOLLOW;
      int next = ::openat(current(), part.c_str(), flags);
      if (next < 0) return -1;
      struct stat s;
      if (fstat(next, &s) != 0) {
        ::close(next);
        return -1;
      }
      replace_current(next);
      levels_.push_back(Level{std::move(part), s.st_dev, s.st_ino});
    }
    return current();
  }

 private:
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
  };

  int current() const { return cur_fd_ >= 0 ? cur_fd_ : base_fd_; }

  void replace_current(int fd) {
    if (cur_fd_ >= 0) ::close(cur_fd_);
    cur_fd_ = fd;
  }

  // Climbs to depth `depth` by "..", checking each level landed on.
  bool up_to(size_t depth) {
    while (levels_.size() > depth) {
      levels_.pop_back();
      if (levels_.empty()) {
        replace_current(-1);
        return true;
      }
      int up = ::openat(cur_fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return false;
      struct stat s;
      const Level &want = levels_.back();
      if (fstat(up, &s) != 0 || s.st_dev != want.dev || s.st_ino != want.ino) {
        ::close(up);
        return false;
      }
      replace_current(up);
    }
    return true;
  }

  void drop_levels() {
    levels_.clear();
    replace_current(-1);
  }

  void reset() {
    drop_levels();
    if (base_fd_ >= 0) ::close(base_fd_);
    base_fd_ = -1;
  }

  bool absolute_ = false;
  int base_fd_ = -1;
  int cur_fd_ = -1;  // -1: the walk stands on the base
  std::vector<Level> levels_;
};

}  // namespace

// The canonical form of a record's name: no empty or "." elements, no
// trailing "/", a leading "/" for absolute names; "" for the starting
// directory itself.
std::string write_disk::canonical_fixup_name(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  if (path.starts_with('/')) out.push_back('/');
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    if (!elem.empty() && elem != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(elem);
    }
    pos = end + 1;
  }
  return out;
}

void archive_write_disk::apply_fixups() {
  std::vector<Fixup *> order;
  order.reserve(fixups.size());
  for (Fixup &fe : fixups) order.push_back(&fe);
  // Stable, so the records of one directory stay in creation order; the
  // reverse visit takes each run of equal names as a whole, oldest first.
  std::stable_sort(order.begin(), order.end(),
                   [](const Fixup *x, const Fixup *y) { return element_less(x->name, y->name); });

  Walk walk;
  std::vector<std::string_view> elems;
  size_t i = order.size();
  while (i > 0) {
    // The run [first, i) shares one name; apply it oldest first.
    size_t first = i - 1;
    while (first > 0 && order[first - 1]->name == order[i - 1]->name) --first;
    const std::string &name = order[first]->name;
    bool absolute = name.starts_with('/');
    if (walk.at_base(absolute)) {
      split(std::string_view(name).substr(absolute ? 1 : 0), &elems);
      for (size_t k = first; k < i; ++k) {
        Fixup &fe = *order[k];
        if (!fe.identified) continue;
        int dir = walk.reach(elems, fe.follow_parents);
        if (dir < 0) continue;  // no longer a directory reached under the guards
        // The walk holds a path descriptor; the changes need an open one.
        Fd target(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (target.fd < 0) continue;
        struct stat s;
        if (fstat(target.fd, &s) != 0 || !S_ISDIR(s.st_mode)) continue;
        if (s.st_dev != fe.dev || s.st_ino != fe.ino) continue;
        if (fe.fixup & FIXUP_TIMES) (void)set_fixup_times(target.fd, fe);
        if (fe.fixup & FIXUP_MODE) (void)fchmod(target.fd, fe.mode & 07777);
        if (fe.fixup & FIXUP_FFLAGS)
          (void)__archive_write_disk_apply_fflags(target.fd, fe.fflags_set, fe.fflags_clear);
      }
    }
    i = first;
  }
  fixups.clear();
  current_fixup = nullptr;
}
