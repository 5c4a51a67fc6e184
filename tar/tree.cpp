// The directory tree walker. See tree.h for the contract.
//
// The walker keeps one level per directory it is inside, from the root's
// parent (the directory current at tree_open) down to the current one. Each
// level holds the member names read when it was entered and the position of
// the next one to report, so the walk is pre-order without keeping a
// directory stream open per level.
//
// Descriptors: one for the directory current at tree_open (the anchor), one
// short-lived directory stream or descriptor while a directory is entered and
// read, and at most kMaxReturnDescriptors return descriptors for directories
// reached through symbolic links. A linked directory entered when that budget
// is spent is left by changing to the anchor and then down the parent's path
// one component at a time, so the walk never runs out of descriptors however
// deep the links nest. Real directories are left with "..", checked against
// the directory that was left on the way down.

#include "tree.h"

#include "tree_stat_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int TREE_HAS_STAT = 1;
constexpr int TREE_HAS_LSTAT = 2;

constexpr int kMaxReturnDescriptors = 16;
// A directory with fewer members is not stat'ed ahead: handing the work out
// would cost more than it saves.
constexpr size_t kMinStatAhead = 8;
// Stat-ahead workers at most, whatever the thread count: the walker's own
// thread, not the lstats, limits the walk beyond a few.
constexpr int kMaxStatThreads = 4;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

using DevIno = std::pair<dev_t, ino_t>;

// One directory the walker is inside, with the members still to report.
struct Level {
  // Member names, each ending in a NUL, one after the other in `names`;
  // `order` holds their offsets in reporting order.
  std::string names;
  std::vector<size_t> order;
  size_t next = 0;       // index in `order` of the next member to report
  size_t dirlen = 0;     // length of the parent's path when this was entered
  bool linked = false;   // entered through a symbolic link (or the root's parent)
  bool entered = false;  // this level's directory is in `active`
  int return_fd = -1;    // directory to return to; the anchor for the root's parent
  DevIno self{};         // the directory itself
  DevIno came_from{};    // the directory that was current before entering
  std::shared_ptr<MemberStats> ahead;  // the members' lstats, taken ahead; may be null
  std::shared_ptr<MemberStats> listed;  // its names, read ahead when it was entered; may be null
};

int open_directory(const char *name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  return open(name, flags);
}

int open_anchor() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  // A current directory that may be searched but not read still serves as
  // the place to come back to.
  if (fd < 0) fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

}  // namespace

struct tree {
  // Declared before the levels, whose batches it must outlive.
  std::unique_ptr<StatAheadPool> stat_pool;
  std::vector<Level> levels;
  int flags = 0;       // TREE_HAS_STAT / TREE_HAS_LSTAT
  int visit_type = 0;
  int tree_errno = 0;
  int order = TREE_ORDER_NONE;
  // Set by tree_descend: the current object is entered by the next tree_next.
  bool descend_pending = false;
  bool descend_linked = false;
  std::string path;
  size_t basename = 0;  // offset of the current object's name in `path`
  size_t dirlen = 0;    // length of the current directory's path
  struct stat lst {};
  struct stat st {};
  int anchor_fd = -1;   // the directory current at tree_open
  int return_fds = 0;   // return descriptors open, the anchor excluded
  std::set<DevIno> active;  // directories between the root and here
  bool have_root_dev = false;
  dev_t root_dev = 0;
  // The current object's lstat taken ahead: its batch and its position there.
  MemberStats *ahead = nullptr;
  size_t ahead_index = 0;

  ~tree() {
    for (Level &l : levels)
      if (l.return_fd >= 0 && l.return_fd != anchor_fd) close(l.return_fd);
    if (anchor_fd >= 0) close(anchor_fd);
  }

  void invalidate() {
    flags &= ~(TREE_HAS_STAT | TREE_HAS_LSTAT);
    ahead = nullptr;
  }

  // Cuts the path back to the directory length and appends `name` there.
  void append_name(const char *name, size_t length) {
    while (length > 1 && name[length - 1] == '/') --length;
    path.resize(dirlen);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    basename = path.size();
    path.append(name, length);
  }

  // Drops the innermost level; the path is cut back to its parent's.
  void pop() {
    Level &l = levels.back();
    if (l.ahead) l.ahead->cancel_listings();
    if (l.return_fd >= 0) {
      if (l.return_fd == anchor_fd) anchor_fd = -1;
      else --return_fds;
      close(l.return_fd);
    }
    dirlen = l.dirlen;
    path.resize(dirlen);
    basename = dirlen;
    while (basename < path.size() && path[basename] == '/') ++basename;
    levels.pop_back();
  }

  // Back to the directory whose full path is path[0, length): the anchor,
  // then one component at a time so that no length limit applies.
  bool walk_down_from_anchor(size_t length) {
    if (anchor_fd < 0 || fchdir(anchor_fd) != 0) return false;
    const std::string target = path.substr(0, length);
    size_t i = 0;
    if (!target.empty() && target[0] == '/') {
      if (chdir("/") != 0) return false;
      i = 1;
    }
    while (i < target.size()) {
      size_t end = target.find('/', i);
      if (end == std::string::npos) end = target.size();
      if (end > i) {
        const std::string component = target.substr(i, end - i);
        if (chdir(component.c_str()) != 0) return false;
      }
      i = end + 1;
    }
    return true;
  }

  static bool is_at(const DevIno &where) {
    struct stat here;
    return stat(".", &here) == 0 && here.st_dev == where.first && here.st_ino == where.second;
  }

  // Leaves the innermost level's directory; false (errno set) when the
  // walker cannot get back to the parent.
  bool ascend() {
    Level &l = levels.back();
    if (l.entered) active.erase(l.self);
    if (l.linked) {
      if (l.return_fd >= 0) return fchdir(l.return_fd) == 0;
      if (!l.entered) return true;
    } else if (chdir("..") == 0 && is_at(l.came_from)) {
      return true;
    }
    // ".." led elsewhere (the tree was moved meanwhile) or a linked directory
    // had no descriptor to return with: go back by the parent's path.
    if (walk_down_from_anchor(l.dirlen) && is_at(l.came_from)) return true;
    if (errno == 0) errno = ENOENT;
    return false;
  }

  // Enters the current object as a new level; false (errno set, nothing
  // pushed, the process still in the parent) when it cannot be entered.
  bool enter(bool linked) {
    const char *name = access_path();
    struct stat before;
    if (stat(".", &before) != 0) return false;
    // A real directory is entered without following a link, so a directory
    // swapped for a symbolic link meanwhile is not followed.
    const int fd = open_directory(name, linked);
    if (fd < 0) return false;
    struct stat inside;
    if (fstat(fd, &inside) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    const DevIno self{inside.st_dev, inside.st_ino};
    // The names read ahead serve only for the very directory opened here.
    std::shared_ptr<MemberStats> listed;
    if (!linked && ahead != nullptr)
      listed = ahead->take_listing(ahead_index, inside.st_dev, inside.st_ino, order);
    if (active.count(self) != 0) {
      // A link back to a directory the walk is already inside: descending
      // would never end.
      close(fd);
      errno = ELOOP;
      return false;
    }
    Level l;
    l.dirlen = dirlen;
    l.linked = linked;
    l.listed = std::move(listed);
    if (linked && return_fds < kMaxReturnDescriptors) {
      l.return_fd = open_anchor();
      if (l.return_fd >= 0) ++return_fds;
    }
    if (fchdir(fd) != 0) {
      const int saved = errno;
      close(fd);
      if (l.return_fd >= 0) {
        close(l.return_fd);
        --return_fds;
      }
      errno = saved;
      return false;
    }
    close(fd);
    l.entered = true;
    l.self = self;
    l.came_from = {before.st_dev, before.st_ino};
    active.insert(self);
    levels.push_back(std::move(l));
    return true;
  }

  // Reads the names of the current directory into the innermost level, in
  // the requested order (or takes those read ahead); false (errno set) when
  // it cannot be read.
  bool read_names() {
    Level &l = levels.back();
    if (l.listed) {
      l.names = l.listed->names();
      l.order = l.listed->order();
      l.ahead = std::move(l.listed);
      return true;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir("."));
    if (!dir) return false;
    if (!read_member_names(dir.get(), order, l.names, l.order)) return false;
    if (stat_pool && l.order.size() >= kMinStatAhead) {
      const int fd = fcntl(dirfd(dir.get()), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) l.ahead = stat_pool->start(fd, l.self.first, l.names, l.order, order);
    }
    return true;
  }

  // On TREE_ERROR_DIR the path names the directory that failed, not its parent.
  int error_dir(const std::string &failed_path, size_t failed_basename, int err) {
    path = failed_path;
    basename = failed_basename;
    tree_errno = err;
    invalidate();
    return visit_type = TREE_ERROR_DIR;
  }

  int next() {
    if (visit_type == TREE_ERROR_FATAL) {
      std::fputs("Unable to continue traversing directory heirarchy after a fatal error.\n",
                 stderr);
      std::abort();
    }
    if (descend_pending) {
      descend_pending = false;
      const std::string entered_path = path;
      const size_t entered_base = basename;
      if (!enter(descend_linked)) return error_dir(entered_path, entered_base, errno);
      dirlen = path.size();
      invalidate();
      if (!read_names()) {
        const int err = errno;
        if (!ascend()) {
          tree_errno = errno;
          pop();
          return visit_type = TREE_ERROR_FATAL;
        }
        pop();
        return error_dir(entered_path, entered_base, err);
      }
      return visit_type = TREE_POSTDESCENT;
    }
    if (levels.empty()) return visit_type = 0;
    Level &l = levels.back();
    if (l.next < l.order.size()) {
      const char *name = l.names.data() + l.order[l.next++];
      append_name(name, std::strlen(name));
      invalidate();
      if (l.ahead) {
        ahead = l.ahead.get();
        ahead_index = l.next - 1;
      }
      if (levels.size() == 1 && !have_root_dev) {
        if (const struct stat *s = current_lstat()) {
          have_root_dev = true;
          root_dev = s->st_dev;
        }
      }
      return visit_type = TREE_REGULAR;
    }
    const bool ok = ascend();
    if (!ok) tree_errno = errno;
    pop();
    invalidate();
    return visit_type = ok ? TREE_POSTASCENT : TREE_ERROR_FATAL;
  }

  const char *access_path() const { return path.c_str() + basename; }

  const struct stat *current_stat() {
    if (!(flags & TREE_HAS_STAT)) {
      // Following links changes nothing for an object that is not one.
      if (ahead != nullptr || (flags & TREE_HAS_LSTAT)) {
        const struct stat *l = current_lstat();
        if (l != nullptr && !S_ISLNK(l->st_mode)) {
          st = *l;
          flags |= TREE_HAS_STAT;
          return &st;
        }
      }
      if (stat(access_path(), &st) != 0) return nullptr;
      flags |= TREE_HAS_STAT;
    }
    return &st;
  }

  const struct stat *current_lstat() {
    if (!(flags & TREE_HAS_LSTAT)) {
      if (ahead != nullptr) {
        const int err = ahead->lstat_of(ahead_index, &lst);
        // The directories after this one are asked for as soon as the
        // lstats before them are known.
        ahead->list_ahead(ahead_index);
        if (err != 0) {
          errno = err;
          return nullptr;
        }
      } else if (lstat(access_path(), &lst) != 0) {
        return nullptr;
      }
      flags |= TREE_HAS_LSTAT;
    }
    return &lst;
  }

  bool is_dir() {
    if (flags & TREE_HAS_LSTAT) {
      if (S_ISDIR(lst.st_mode)) return true;
      if (!S_ISLNK(lst.st_mode)) return false;
    }
    const struct stat *s = current_stat();
    return s != nullptr && S_ISDIR(s->st_mode);
  }

  bool is_physical_dir() {
    if ((flags & TREE_HAS_STAT) && !S_ISDIR(st.st_mode)) return false;
    const struct stat *s = current_lstat();
    return s != nullptr && S_ISDIR(s->st_mode);
  }

  void descend() {
    if (visit_type != TREE_REGULAR) return;
    if (is_physical_dir()) {
      descend_pending = true;
      descend_linked = false;
    } else if (is_dir()) {
      descend_pending = true;
      descend_linked = true;
    }
  }
};

struct tree *tree_open(const char *path) {
  try {
    auto t = std::make_unique<tree>();
    t->anchor_fd = open_anchor();
    if (t->anchor_fd < 0) return nullptr;
    // The root's parent: the starting directory, whose only member is the
    // root and which is left through the anchor.
    Level start;
    start.linked = true;
    start.return_fd = t->anchor_fd;
    start.order.push_back(0);
    start.names.assign(path, std::strlen(path) + 1);
    t->levels.push_back(std::move(start));
    return t.release();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

int tree_next(struct tree *t) {
  try {
    return t->next();
  } catch (const std::bad_alloc &) {
    // No memory to grow the path or the stack: the walk cannot go on.
    t->tree_errno = ENOMEM;
    return t->visit_type = TREE_ERROR_FATAL;
  }
}

void tree_descend(struct tree *t) { t->descend(); }

void tree_set_order(struct tree *t, int order) { t->order = order; }

int tree_set_threads(struct tree *t, int threads) {
  if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 1 || t->stat_pool) return 0;
  try {
    t->stat_pool = std::make_unique<StatAheadPool>(std::min(threads, kMaxStatThreads));
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

const char *tree_current_path(struct tree *t) { return t->path.c_str(); }
size_t tree_current_pathlen(struct tree *t) { return t->path.size(); }
const char *tree_current_access_path(struct tree *t) { return t->access_path(); }
const struct stat *tree_current_stat(struct tree *t) { return t->current_stat(); }
const struct stat *tree_current_lstat(struct tree *t) { return t->current_lstat(); }
int tree_current_is_dir(struct tree *t) { return t->is_dir() ? 1 : 0; }
int tree_current_is_physical_dir(struct tree *t) { return t->is_physical_dir() ? 1 : 0; }
int tree_errno(struct tree *t) { return t->tree_errno; }

int tree_current_is_other_device(struct tree *t) {
  const struct stat *s = t->current_lstat();
  return s != nullptr && t->have_root_dev && s->st_dev != t->root_dev ? 1 : 0;
}

void tree_close(struct tree *t) {
  if (t == nullptr) return;
  std::unique_ptr<tree> owner(t);
  if (!owner->levels.empty() && owner->anchor_fd >= 0) {
    if (fchdir(owner->anchor_fd) != 0) {
      // Nothing to report to: the caller is done with the walk either way.
    }
  }
}

int tree_apply_symlink_policy(struct tree *t, char *policy, struct tree_policy_result *out) {
  const struct stat *lst = t->current_lstat();
  if (lst == nullptr) return -1;
  bool logical = *policy == 'L';
  if (*policy == 'H') {
    logical = true;
    *policy = 'P';
  }
  if (logical) {
    if (const struct stat *s = t->current_stat()) {
      out->descend = S_ISDIR(s->st_mode) ? 1 : 0;
      out->follow_links = 1;
      out->st = s;
      return 0;
    }
  }
  out->descend = S_ISDIR(lst->st_mode) ? 1 : 0;
  out->follow_links = 0;
  out->st = lst;
  return 0;
}
