#ifndef TESSEL_TREE_H
#define TESSEL_TREE_H

// The directory tree walker of the create, append and update modes.
//
// A walker is made per root name and driven one step at a time: tree_next()
// reports each object, and the caller decides for each directory whether to
// descend into it (tree_descend) — the walker itself never follows or refuses
// symbolic links. It changes the process's working directory as it goes, so
// every object is reached by a short name relative to the current directory
// and no path length limits the walk. It iterates (no recursion per level) and
// keeps a bounded number of descriptors open whatever the depth or width.
//
// Order: depth-first pre-order. A directory is reported, then (when the
// caller descends) its members, and a subdirectory the caller descends into
// is entered right after it is reported, before the next member of its
// parent. Extractors that set a directory's times when the first member
// outside it arrives rely on this order. A directory's names are read into
// memory when it is entered, so no directory stream stays open while its
// subdirectories are walked; the names come in the file system's order or,
// after tree_set_order, sorted.
//
// Ownership: the caller owns the walker from tree_open to tree_close. Every
// string or stat block returned stays valid until the next tree_next call.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct tree;

// Results of tree_next.
#define TREE_REGULAR 1       // an object to look at (the root, or a directory member)
#define TREE_POSTDESCENT 2   // the walker has just changed into a directory
#define TREE_POSTASCENT 3    // the walker has just left a directory
#define TREE_ERROR_DIR (-1)  // a directory could not be entered or read; it is skipped
#define TREE_ERROR_FATAL (-2) // the walker could not return to a parent; stop the walk

// A new walker whose only entry is `path`; NULL (errno set) when the current
// directory cannot be opened to come back to, or memory is short.
struct tree *tree_open(const char *path);
// Advances the walk: a result above, or 0 when the walk is over. After
// TREE_ERROR_DIR, tree_current_path names the directory that failed and
// tree_errno holds the reason. Calling again after TREE_ERROR_FATAL aborts.
int tree_next(struct tree *);
// After TREE_REGULAR only: the next tree_next enters the current object, if
// it is a directory (a real one, or one reached through a symbolic link).
// Otherwise it does nothing.
void tree_descend(struct tree *);

// The order of the members of each directory entered from now on.
#define TREE_ORDER_NONE 0   // as the file system hands them out
#define TREE_ORDER_NAME 1   // byte order of the names
#define TREE_ORDER_INODE 2  // inode number order (fewer seeks on some disks)
void tree_set_order(struct tree *, int order);

// Threads that may, ahead of the walk, take the lstat of the members of each
// directory entered from now on and read the names of the next member
// directories on the same device (0 = one per online processor, 1 = none,
// the default; at most 4 are used). The objects reported, their order and
// their stat data are those of a walk without: an lstat or a directory's
// names are only taken a little earlier, and names read ahead are used only
// for the directory the walker opens to enter (same device and inode). Only
// before the first directory is entered. 0, or -1 (errno ENOMEM) when memory
// is short; the walk then goes on without.
int tree_set_threads(struct tree *, int threads);

// Full path from the root ("root/sub/file"), and the name by which the
// object is reached from the current directory.
const char *tree_current_path(struct tree *);
size_t tree_current_pathlen(struct tree *);
const char *tree_current_access_path(struct tree *);
// stat (following links) and lstat of the current object, cached until the
// walker moves; NULL when the call fails (errno set).
const struct stat *tree_current_stat(struct tree *);
const struct stat *tree_current_lstat(struct tree *);
// 1 when the current object is a directory following links / is itself a
// directory (not a link to one); 0 otherwise or when it cannot be examined.
int tree_current_is_dir(struct tree *);
int tree_current_is_physical_dir(struct tree *);
// For --one-file-system: 1 when the current object (by lstat) lies on another
// device than the root object of this walk; 0 otherwise.
int tree_current_is_other_device(struct tree *);
int tree_errno(struct tree *);
// Releases the walker. Closed before the walk is over, it first returns the
// process to the directory that was current at tree_open.
void tree_close(struct tree *);

// The -H / -L (-h) / physical rules for the current object of a walk.
// `policy` holds the root's symbolic-link mode: 'L' follows every link, 'H'
// follows only the root (it is switched to 'P' after the first object), any
// other value is physical.
struct tree_policy_result {
  int descend;              // a directory to descend into under the policy
  int follow_links;         // the disk reader should follow symbolic links
  const struct stat *st;    // the stat data to build the entry from
};
// 0 with `out` filled, or -1 when the object cannot be lstat'ed (errno set).
int tree_apply_symlink_policy(struct tree *, char *policy, struct tree_policy_result *out);

#endif
