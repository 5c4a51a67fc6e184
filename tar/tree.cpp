// The directory tree walker. See tree.h for the contract.
//
// Descriptors: one for the directory current at tree_open (the anchor), at
// most one directory stream, one short-lived descriptor while entering a
// directory, and at most kMaxReturnDescriptors return descriptors for
// directories reached through symbolic links. A linked directory entered when
// that budget is spent is left by changing to the anchor and then down the
// parent's path one component at a time, so the walk never runs out of
// descriptors however deep the links nest. Real directories are left with
// "..", checked against the directory that was left on the way down.

#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int TREE_IS_DIR = 1;
constexpr int TREE_IS_DIR_LINK = 2;
constexpr int TREE_NEEDS_FIRST_VISIT = 4;
constexpr int TREE_NEEDS_DESCENT = 8;
constexpr int TREE_NEEDS_OPEN = 16;
constexpr int TREE_NEEDS_ASCENT = 32;

constexpr int TREE_HAS_STAT = 16;
constexpr int TREE_HAS_LSTAT = 32;

constexpr int kMaxReturnDescriptors = 16;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

using DevIno = std::pair<dev_t, ino_t>;

struct StackEntry {
  std::string name;      // element name to change into
  size_t dirlen = 0;     // the walker's directory length at push time
  int flags = 0;
  int return_fd = -1;    // directory to return to after a linked directory
  bool entered = false;  // the walker is (or was) inside it
  DevIno self{};         // the directory itself, once entered
  DevIno came_from{};    // the directory that was current before entering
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
  std::vector<StackEntry> stack;
  size_t current = 0;  // index of the entry being descended into
  std::unique_ptr<DIR, DirCloser> dir;
  int flags = 0;       // TREE_HAS_STAT / TREE_HAS_LSTAT
  int visit_type = 0;
  int tree_errno = 0;
  std::string path;
  size_t basename = 0;  // offset of the current object's name in `path`
  size_t dirlen = 0;
  struct stat lst {};
  struct stat st {};
  int anchor_fd = -1;   // the directory current at tree_open
  int return_fds = 0;   // return descriptors open, the anchor excluded
  std::set<DevIno> active;  // directories between the root and here
  bool have_root_dev = false;
  dev_t root_dev = 0;

  ~tree() {
    dir.reset();
    for (StackEntry &e : stack)
      if (e.return_fd >= 0 && e.return_fd != anchor_fd) close(e.return_fd);
    if (anchor_fd >= 0) close(anchor_fd);
  }

  void invalidate() { flags &= ~(TREE_HAS_STAT | TREE_HAS_LSTAT); }

  // Cuts the path back to the directory length and appends `name` there.
  void append_name(const char *name, size_t length) {
    while (length > 1 && name[length - 1] == '/') --length;
    path.resize(dirlen);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    basename = path.size();
    path.append(name, length);
  }

  void push(const char *name, int entry_flags) {
    StackEntry e;
    e.name = name;
    e.dirlen = dirlen;
    e.flags = entry_flags;
    stack.push_back(std::move(e));
  }

  void pop() {
    StackEntry &e = stack.back();
    if (e.return_fd >= 0) {
      if (e.return_fd == anchor_fd) anchor_fd = -1;
      else --return_fds;
      close(e.return_fd);
    }
    dirlen = e.dirlen;
    path.resize(dirlen);
    basename = dirlen;
    while (basename < path.size() && path[basename] == '/') ++basename;
    stack.pop_back();
    if (current >= stack.size()) current = stack.empty() ? 0 : stack.size() - 1;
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

  // Leaves the top entry's directory; false (errno set) when the walker
  // cannot get back to the parent.
  bool ascend() {
    StackEntry &e = stack.back();
    if (e.entered) active.erase(e.self);
    if (e.flags & TREE_IS_DIR_LINK) {
      if (e.return_fd >= 0) return fchdir(e.return_fd) == 0;
      if (!e.entered) return true;
    } else if (chdir("..") == 0 && is_at(e.came_from)) {
      return true;
    }
    // ".." led elsewhere (the tree was moved meanwhile) or a linked directory
    // had no descriptor to return with: go back by the parent's path.
    if (walk_down_from_anchor(e.dirlen) && is_at(e.came_from)) return true;
    if (errno == 0) errno = ENOENT;
    return false;
  }

  // Enters the top entry's directory (its name is already in the path).
  bool enter() {
    StackEntry &e = stack.back();
    const bool linked = (e.flags & TREE_IS_DIR_LINK) != 0;
    struct stat before;
    if (stat(".", &before) != 0) return false;
    // A real directory is entered without following a link, so a directory
    // swapped for a symbolic link meanwhile is not followed.
    const int fd = open_directory(e.name.c_str(), linked);
    if (fd < 0) return false;
    struct stat inside;
    if (fstat(fd, &inside) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    const DevIno self{inside.st_dev, inside.st_ino};
    if (active.count(self) != 0) {
      // A link back to a directory the walk is already inside: descending
      // would never end.
      close(fd);
      errno = ELOOP;
      return false;
    }
    if (linked && return_fds < kMaxReturnDescriptors) {
      e.return_fd = open_anchor();
      if (e.return_fd >= 0) ++return_fds;
    }
    if (fchdir(fd) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    close(fd);
    e.entered = true;
    e.self = self;
    e.came_from = {before.st_dev, before.st_ino};
    active.insert(self);
    return true;
  }

  // Reads the next member of the open directory: true with the member in the
  // path, false at the end (the stream is closed).
  bool read_member() {
    for (;;) {
      errno = 0;
      struct dirent *de = readdir(dir.get());
      if (de == nullptr) {
        dir.reset();
        return false;
      }
      invalidate();
      const char *name = de->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      append_name(name, std::strlen(name));
      return true;
    }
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
    while (!stack.empty()) {
      if (dir) {
        if (read_member()) return visit_type = TREE_REGULAR;
        continue;
      }
      const size_t top = stack.size() - 1;
      StackEntry &e = stack[top];
      if (e.flags & TREE_NEEDS_FIRST_VISIT) {
        current = top;
        e.flags &= ~TREE_NEEDS_FIRST_VISIT;
        append_name(e.name.c_str(), e.name.size());
        invalidate();
        if (const struct stat *s = current_lstat()) {
          have_root_dev = true;
          root_dev = s->st_dev;
        }
        return visit_type = TREE_REGULAR;
      }
      if (e.flags & TREE_NEEDS_DESCENT) {
        current = top;
        e.flags &= ~TREE_NEEDS_DESCENT;
        append_name(e.name.c_str(), e.name.size());
        invalidate();
        if (!enter()) {
          const int err = errno;
          const std::string failed = path;
          const size_t failed_base = basename;
          pop();
          return error_dir(failed, failed_base, err);
        }
        dirlen = path.size();
        return visit_type = TREE_POSTDESCENT;
      }
      if (e.flags & TREE_NEEDS_OPEN) {
        e.flags &= ~TREE_NEEDS_OPEN;
        dir.reset(opendir("."));
        if (!dir) {
          const int err = errno;
          const std::string failed = path;
          const size_t failed_base = basename;  // still the entry's own name
          if (!ascend()) {
            tree_errno = errno;
            pop();
            return visit_type = TREE_ERROR_FATAL;
          }
          pop();
          return error_dir(failed, failed_base, err);
        }
        if (read_member()) return visit_type = TREE_REGULAR;
        continue;
      }
      if (e.flags & TREE_NEEDS_ASCENT) {
        const bool ok = ascend();
        if (!ok) tree_errno = errno;
        pop();
        invalidate();
        return visit_type = ok ? TREE_POSTASCENT : TREE_ERROR_FATAL;
      }
      pop();
      invalidate();
    }
    return visit_type = 0;
  }

  const char *access_path() const { return path.c_str() + basename; }

  const struct stat *current_stat() {
    if (!(flags & TREE_HAS_STAT)) {
      if (stat(access_path(), &st) != 0) return nullptr;
      flags |= TREE_HAS_STAT;
    }
    return &st;
  }

  const struct stat *current_lstat() {
    if (!(flags & TREE_HAS_LSTAT)) {
      if (lstat(access_path(), &lst) != 0) return nullptr;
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
    const std::string name(access_path());
    if (is_physical_dir()) {
      push(name.c_str(), TREE_NEEDS_DESCENT | TREE_NEEDS_OPEN | TREE_NEEDS_ASCENT | TREE_IS_DIR);
    } else if (is_dir()) {
      push(name.c_str(),
           TREE_NEEDS_DESCENT | TREE_NEEDS_OPEN | TREE_NEEDS_ASCENT | TREE_IS_DIR_LINK);
    }
  }
};

struct tree *tree_open(const char *path) {
  try {
    auto t = std::make_unique<tree>();
    t->anchor_fd = open_anchor();
    if (t->anchor_fd < 0) return nullptr;
    t->push(path, TREE_NEEDS_FIRST_VISIT | TREE_IS_DIR_LINK | TREE_NEEDS_ASCENT);
    t->stack.back().return_fd = t->anchor_fd;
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

void tree_descend(struct tree *t) {
  try {
    t->descend();
  } catch (const std::bad_alloc &) {
    t->tree_errno = ENOMEM;  // the directory is not descended into
  }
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
  if (!owner->stack.empty() && owner->anchor_fd >= 0) {
    owner->dir.reset();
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
