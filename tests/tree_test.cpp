// Directory tree walker: order, descent control, symbolic-link rules, error
// reporting, and walks that are deep or wide enough to exhaust descriptors,
// stack or path length if the walker were careless.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tree.h"

namespace {

void touch(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void make_link(const std::string &target, const std::string &path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("?");
}

// Members of a directory in the order the file system hands them out.
std::vector<std::string> members(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      out.push_back(de->d_name);
  }
  closedir(d);
  return out;
}

// Lowers the descriptor limit for the length of a scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
 private:
  struct rlimit saved_ {};
};

// Drives a walk the way the create modes do: the symbolic-link policy decides
// descent. Records "R path" for objects, "D"/"A" for descent and ascent,
// "E path errno" for directories that could not be visited. `on_regular` may
// act on the tree while it is walked; returning false skips the object.
struct Walk {
  std::vector<std::string> events;
  bool fatal = false;
};

Walk walk(const std::string &root, char policy,
          const std::function<bool(struct tree *)> &on_regular = nullptr, int threads = 1,
          int order = TREE_ORDER_NONE) {
  Walk w;
  struct tree *t = tree_open(root.c_str());
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return w;
  tree_set_order(t, order);
  EXPECT_EQ(tree_set_threads(t, threads), 0);
  for (;;) {
    const int r = tree_next(t);
    if (r == 0) break;
    if (r == TREE_ERROR_FATAL) {
      w.fatal = true;
      break;
    }
    if (r == TREE_ERROR_DIR) {
      w.events.push_back("E " + std::string(tree_current_path(t)) + " " +
                         std::to_string(tree_errno(t)));
      continue;
    }
    if (r == TREE_POSTDESCENT) {
      w.events.push_back("D");
      continue;
    }
    if (r == TREE_POSTASCENT) {
      w.events.push_back("A");
      continue;
    }
    EXPECT_EQ(r, TREE_REGULAR);
    EXPECT_EQ(tree_current_pathlen(t), std::strlen(tree_current_path(t)));
    if (on_regular && !on_regular(t)) continue;
    w.events.push_back("R " + std::string(tree_current_path(t)));
    struct tree_policy_result decision {};
    if (tree_apply_symlink_policy(t, &policy, &decision) == 0 && decision.descend)
      tree_descend(t);
  }
  tree_close(t);
  return w;
}

using Events = std::vector<std::string>;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tree_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    start = cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // Back where the test started, which also checks that no walk left the
    // process elsewhere; rm copes with trees deeper than the path limit.
    EXPECT_EQ(cwd(), dir);
    ASSERT_EQ(chdir(start.c_str()), 0);
    const std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir, start;
};

// Pre-order: each subdirectory is entered right after it is reported, so
// every member of a directory comes before anything outside it.
TEST_F(TreeTest, EachDirectoryIsFollowedByItsMembers) {
  make_dir("a");
  touch("a/f");
  make_dir("a/x");
  touch("a/x/x1");
  make_dir("a/x/deeper");
  touch("a/x/deeper/d1");
  make_dir("a/y");
  touch("a/y/y1");

  // The expected events for directory `d` reached as `p`, members in the
  // order the file system hands them out.
  std::function<void(const std::string &, Events &)> expect = [&](const std::string &p,
                                                                  Events &out) {
    out.push_back("R " + p);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    out.push_back("D");
    for (const std::string &m : members(p)) expect(p + "/" + m, out);
    out.push_back("A");
  };
  Events want;
  expect("a", want);
  want.push_back("A");  // leaving the root's parent
  EXPECT_EQ(walk("a", 'P').events, want);
}

TEST_F(TreeTest, SortedOrders) {
  make_dir("s");
  // Created out of order, so that the file system's order is unlikely to be
  // the sorted one; upper case and punctuation sort by byte value.
  for (const char *name : {"b", "Z", "a.c", "a", "_", "a-b", "10", "9"}) touch(std::string("s/") + name);
  make_dir("s/m");
  touch("s/m/2");
  touch("s/m/1");

  struct tree *t = tree_open("s");
  ASSERT_NE(t, nullptr);
  tree_set_order(t, TREE_ORDER_NAME);
  Events got;
  for (int r; (r = tree_next(t)) != 0;) {
    ASSERT_GT(r, 0);
    if (r != TREE_REGULAR) continue;
    got.push_back(tree_current_path(t));
    if (tree_current_is_physical_dir(t)) tree_descend(t);
  }
  tree_close(t);
  const Events want = {"s",   "s/10",  "s/9",   "s/Z",   "s/_", "s/a",
                       "s/a-b", "s/a.c", "s/b", "s/m", "s/m/1", "s/m/2"};
  EXPECT_EQ(got, want);

  // Inode order: the names of one directory come by ascending inode number.
  t = tree_open("s");
  ASSERT_NE(t, nullptr);
  tree_set_order(t, TREE_ORDER_INODE);
  std::vector<ino_t> inodes;
  for (int r; (r = tree_next(t)) != 0;) {
    if (r == TREE_REGULAR && std::string(tree_current_path(t)) != "s" &&
        std::string(tree_current_path(t)).find('/', 2) == std::string::npos)
      inodes.push_back(tree_current_lstat(t)->st_ino);
    if (r == TREE_REGULAR && std::string(tree_current_path(t)) == "s") tree_descend(t);
  }
  tree_close(t);
  EXPECT_EQ(inodes.size(), 9u);
  EXPECT_TRUE(std::is_sorted(inodes.begin(), inodes.end()));
}

TEST_F(TreeTest, RootForms) {
  touch("plain");
  make_dir("e");
  make_dir("d");
  touch("d/f");
  struct Case {
    std::string root;
    Events want;
  };
  const Case cases[] = {
      {"plain", {"R plain", "A"}},
      {"e", {"R e", "D", "A", "A"}},  // empty directory: no members
      {"d/", {"R d", "D", "R d/f", "A", "A"}},
      {"d//", {"R d", "D", "R d/f", "A", "A"}},
      {"./d", {"R ./d", "D", "R ./d/f", "A", "A"}},
      {dir + "/d", {"R " + dir + "/d", "D", "R " + dir + "/d/f", "A", "A"}},
  };
  for (const Case &c : cases) EXPECT_EQ(walk(c.root, 'P').events, c.want) << c.root;
}

TEST_F(TreeTest, SlashRootHasNoDoubledSlash) {
  struct tree *t = tree_open("/");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tree_next(t), TREE_REGULAR);
  EXPECT_STREQ(tree_current_path(t), "/");
  tree_descend(t);
  ASSERT_EQ(tree_next(t), TREE_POSTDESCENT);
  int seen = 0;
  bool saw_other_device = false;
  while (seen < 1000) {
    const int r = tree_next(t);
    if (r != TREE_REGULAR) break;
    ++seen;
    const std::string p = tree_current_path(t);
    EXPECT_EQ(p[0], '/');
    EXPECT_NE(p[1], '/') << p;
    EXPECT_EQ(std::string(tree_current_access_path(t)), p.substr(1));
    if (p == "/proc") saw_other_device = tree_current_is_other_device(t) == 1;
  }
  EXPECT_GT(seen, 0);
  if (access("/proc/self", F_OK) == 0) {
    EXPECT_TRUE(saw_other_device);
  }
  // Closed mid-walk: the process is back where it was.
  tree_close(t);
  EXPECT_EQ(cwd(), dir);
}

TEST_F(TreeTest, QueriesOnLinksAndFiles) {
  make_dir("r");
  make_dir("r/d");
  touch("r/f");
  make_link("d", "r/ld");
  make_link("f", "r/lf");
  make_link("missing", "r/dangling");
  struct Want {
    int is_dir, is_physical_dir, has_stat, other_device;
  };
  std::vector<std::pair<std::string, Want>> seen;
  walk("r", 'P', [&](struct tree *t) {
    const std::string p = tree_current_path(t);
    if (p == "r") return true;
    // Ask in both orders, so both caches are exercised.
    const int physical = tree_current_is_physical_dir(t);
    const int logical = tree_current_is_dir(t);
    seen.push_back({p, {logical, physical, tree_current_stat(t) != nullptr,
                        tree_current_is_other_device(t)}});
    return true;
  });
  std::map<std::string, Want> want = {
      {"r/d", {1, 1, true, 0}},   {"r/f", {0, 0, true, 0}},
      {"r/ld", {1, 0, true, 0}},  {"r/lf", {0, 0, true, 0}},
      {"r/dangling", {0, 0, false, 0}},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (const auto &[path, got] : seen) {
    const Want &w = want.at(path);
    EXPECT_EQ(got.is_dir, w.is_dir) << path;
    EXPECT_EQ(got.is_physical_dir, w.is_physical_dir) << path;
    EXPECT_EQ(got.has_stat, w.has_stat) << path;
    EXPECT_EQ(got.other_device, w.other_device) << path;
  }
}

// The -H / -L / physical rules: which directories are entered, and what the
// disk reader is told.
TEST_F(TreeTest, SymlinkPolicies) {
  make_dir("root");
  make_dir("root/d");
  touch("root/d/f");
  make_link("d", "root/l");
  make_link("root", "rootlink");

  auto reported = [](const Walk &w) {
    std::set<std::string> out;
    for (const std::string &e : w.events)
      if (e.rfind("R ", 0) == 0) out.insert(e.substr(2));
    return out;
  };
  struct Case {
    const char *root;
    char policy;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"root", 'P', {"root", "root/d", "root/d/f", "root/l"}},
      {"root", 'L', {"root", "root/d", "root/d/f", "root/l", "root/l/f"}},
      {"root", 'H', {"root", "root/d", "root/d/f", "root/l"}},
      {"rootlink", 'P', {"rootlink"}},
      {"rootlink", 'H', {"rootlink", "rootlink/d", "rootlink/d/f", "rootlink/l"}},
      {"rootlink", 'L',
       {"rootlink", "rootlink/d", "rootlink/d/f", "rootlink/l", "rootlink/l/f"}},
  };
  for (const Case &c : cases) {
    const Walk w = walk(c.root, c.policy);
    EXPECT_FALSE(w.fatal);
    EXPECT_EQ(reported(w), c.want) << c.root << " " << c.policy;
  }

  // What the policy hands the disk reader for the link inside the root.
  for (char policy : {'P', 'L'}) {
    char p = policy;
    walk("root", 'P', [&](struct tree *t) {
      if (std::string(tree_current_path(t)) != "root/l") return true;
      struct tree_policy_result r {};
      EXPECT_EQ(tree_apply_symlink_policy(t, &p, &r), 0);
      EXPECT_EQ(r.follow_links, policy == 'L');
      EXPECT_EQ(r.descend, policy == 'L');
      EXPECT_EQ(S_ISDIR(r.st->st_mode), policy == 'L');
      EXPECT_EQ(S_ISLNK(r.st->st_mode), policy == 'P');
      return true;
    });
  }
  // -H switches to physical after the first object; -L stays.
  char h = 'H', l = 'L';
  walk("rootlink", 'P', [&](struct tree *t) {
    struct tree_policy_result r {};
    tree_apply_symlink_policy(t, &h, &r);
    tree_apply_symlink_policy(t, &l, &r);
    return true;
  });
  EXPECT_EQ(h, 'P');
  EXPECT_EQ(l, 'L');
}

TEST_F(TreeTest, LinkToAncestorIsRefusedNotLoopedForever) {
  make_dir("r");
  make_dir("r/d");
  make_link("..", "r/d/up");
  make_link(".", "r/self");
  touch("r/f");
  const Walk w = walk("r", 'L');
  EXPECT_FALSE(w.fatal);
  const std::set<std::string> events(w.events.begin(), w.events.end());
  EXPECT_TRUE(events.count("E r/self " + std::to_string(ELOOP))) << ::testing::PrintToString(w.events);
  EXPECT_TRUE(events.count("E r/d/up " + std::to_string(ELOOP))) << ::testing::PrintToString(w.events);
  EXPECT_TRUE(events.count("R r/f"));
}

// Tests run as root, for whom permissions do not stop a directory from being
// read; a directory removed between its report and its descent is the same
// failure seen from the walker.
TEST_F(TreeTest, VanishedDirectoryIsReportedAndSiblingsWalked) {
  make_dir("r");
  for (const char *d : {"a", "b", "c"}) {
    make_dir(std::string("r/") + d);
    touch(std::string("r/") + d + "/file");
  }
  const Walk w = walk("r", 'P', [&](struct tree *t) {
    if (std::string(tree_current_path(t)) == "r/b") {
      // The walker is inside r: remove b behind its back once it is pushed.
      tree_descend(t);
      EXPECT_EQ(unlink("b/file"), 0);
      EXPECT_EQ(rmdir("b"), 0);
      return false;
    }
    return true;
  });
  EXPECT_FALSE(w.fatal);
  const std::set<std::string> events(w.events.begin(), w.events.end());
  EXPECT_TRUE(events.count("E r/b " + std::to_string(ENOENT))) << ::testing::PrintToString(w.events);
  EXPECT_TRUE(events.count("R r/a/file"));
  EXPECT_TRUE(events.count("R r/c/file"));
  EXPECT_FALSE(events.count("R r/b/file"));
}

TEST_F(TreeTest, DirectorySwappedForALinkIsNotFollowed) {
  make_dir("outside");
  touch("outside/secret");
  make_dir("r");
  make_dir("r/d");
  touch("r/d/own");
  const Walk w = walk("r", 'P', [&](struct tree *t) {
    if (std::string(tree_current_path(t)) == "r/d") {
      tree_descend(t);  // decided while d was a real directory
      EXPECT_EQ(unlink("d/own"), 0);
      EXPECT_EQ(rmdir("d"), 0);
      EXPECT_EQ(symlink("../outside", "d"), 0);
      return false;
    }
    return true;
  });
  EXPECT_FALSE(w.fatal);
  const std::set<std::string> events(w.events.begin(), w.events.end());
  // Refused as a link (ELOOP) or as no directory (ENOTDIR), depending on
  // which check the kernel makes first.
  EXPECT_TRUE(events.count("E r/d " + std::to_string(ELOOP)) ||
              events.count("E r/d " + std::to_string(ENOTDIR)))
      << ::testing::PrintToString(w.events);
  EXPECT_FALSE(events.count("R r/d/secret"));
}

TEST_F(TreeTest, DeepTreeBeyondThePathLimitWithFewDescriptors) {
  constexpr int kDepth = 10000;
  {
    const int top = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdir("d", 0755), 0);
      ASSERT_EQ(chdir("d"), 0);
    }
    touch("leaf");
    ASSERT_EQ(fchdir(top), 0);
    close(top);
  }
  std::string leaf;
  for (int i = 0; i < kDepth; ++i) leaf += "d/";
  leaf += "leaf";
  ASSERT_GT(leaf.size(), size_t{PATH_MAX});

  DescriptorLimit limit(24);
  size_t regular = 0, descents = 0, ascents = 0;
  bool saw_leaf = false;
  struct tree *t = tree_open("d");
  ASSERT_NE(t, nullptr);
  for (int r; (r = tree_next(t)) != 0;) {
    ASSERT_GT(r, 0) << "errno " << tree_errno(t) << " at depth " << descents;
    if (r == TREE_POSTDESCENT) ++descents;
    if (r == TREE_POSTASCENT) ++ascents;
    if (r != TREE_REGULAR) continue;
    ++regular;
    if (tree_current_is_physical_dir(t)) tree_descend(t);
    if (std::string_view(tree_current_path(t)) == leaf) {
      saw_leaf = true;
      EXPECT_STREQ(tree_current_access_path(t), "leaf");
      EXPECT_NE(tree_current_lstat(t), nullptr);
    }
  }
  tree_close(t);
  EXPECT_TRUE(saw_leaf);
  EXPECT_EQ(regular, size_t{kDepth} + 1);
  EXPECT_EQ(descents, size_t{kDepth});
  EXPECT_EQ(ascents, size_t{kDepth} + 1);
}

// A chain of directories each reached through a link, longer than the number
// of return descriptors the walker keeps: ".." would lead to the wrong place,
// so the walker must find its way back by path.
TEST_F(TreeTest, LongChainOfLinkedDirectoriesWithFewDescriptors) {
  constexpr int kLinks = 200;
  for (int i = 0; i <= kLinks; ++i) make_dir("real" + std::to_string(i));
  for (int i = 0; i < kLinks; ++i) {
    const std::string real = "real" + std::to_string(i);
    make_link("../real" + std::to_string(i + 1), real + "/n");
    // Siblings of the link, named differently at each level so that the
    // directory order varies: entering one after the linked subtree needs the
    // walker to be back in the right directory.
    for (const char *prefix : {"/s", "/t"}) {
      make_dir(real + prefix + std::to_string(i));
      touch(real + prefix + std::to_string(i) + "/f");
    }
  }
  touch("real" + std::to_string(kLinks) + "/end");

  DescriptorLimit limit(24);
  const Walk w = walk("real0", 'L');
  EXPECT_FALSE(w.fatal);
  std::string end = "real0";
  for (int i = 0; i < kLinks; ++i) end += "/n";
  end += "/end";
  size_t descents = 0, ascents = 0, errors = 0, sibling_files = 0;
  bool saw_end = false;
  for (const std::string &e : w.events) {
    descents += e == "D";
    ascents += e == "A";
    errors += e[0] == 'E';
    sibling_files += e.size() > 2 && e.compare(e.size() - 2, 2, "/f") == 0;
    saw_end |= e == "R " + end;
  }
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(errors, 0u) << ::testing::PrintToString(w.events);
  EXPECT_EQ(sibling_files, 2 * size_t{kLinks});
  EXPECT_EQ(descents, 3 * size_t{kLinks} + 1);
  EXPECT_EQ(ascents, 3 * size_t{kLinks} + 2);
}

TEST_F(TreeTest, WideTreeWithFewDescriptors) {
  constexpr int kFiles = 99000, kDirs = 1000;
  make_dir("w");
  for (int i = 0; i < kFiles; ++i) touch("w/f" + std::to_string(i));
  for (int i = 0; i < kDirs; ++i) {
    make_dir("w/d" + std::to_string(i));
    touch("w/d" + std::to_string(i) + "/inner");
  }
  DescriptorLimit limit(24);
  std::set<std::string> seen;
  size_t regular = 0;
  struct tree *t = tree_open("w");
  ASSERT_NE(t, nullptr);
  for (int r; (r = tree_next(t)) != 0;) {
    ASSERT_GT(r, 0);
    if (r != TREE_REGULAR) continue;
    ++regular;
    seen.insert(tree_current_path(t));
    if (tree_current_is_physical_dir(t)) tree_descend(t);
  }
  tree_close(t);
  EXPECT_EQ(regular, size_t{1 + kFiles + 2 * kDirs});
  EXPECT_EQ(seen.size(), regular);  // nothing reported twice
  EXPECT_TRUE(seen.count("w/f98999"));
  EXPECT_TRUE(seen.count("w/d999/inner"));
}

// Read-ahead (lstats and member directories taken on worker threads) gives
// the walk a serial walker gives: the same objects in the same order with
// the same stat data, in every order, through directories of every size
// (none, fewer than are read ahead, many runs of lstats) and nesting.
TEST_F(TreeTest, ReadAheadWalksAsTheSerialWalker) {
  make_dir("r");
  make_dir("r/empty");
  for (int d = 0; d < 12; ++d) {
    const std::string sub = "r/d" + std::to_string(d);
    make_dir(sub);
    for (int f = 0; f < (d % 3 == 0 ? 3 : 40 + d); ++f) touch(sub + "/f" + std::to_string(f));
    make_dir(sub + "/inner");
    for (int f = 0; f < 20; ++f) touch(sub + "/inner/g" + std::to_string(f));
    make_link("../d0", sub + "/up");
    make_dir(sub + "/inner/deep");
    touch(sub + "/inner/deep/leaf");
  }
  for (const int order : {TREE_ORDER_NONE, TREE_ORDER_NAME, TREE_ORDER_INODE}) {
    for (const char policy : {'P', 'L'}) {
      auto record = [](Events &seen) {
        return [&seen](struct tree *t) {
          const struct stat *l = tree_current_lstat(t);
          const struct stat *s = tree_current_stat(t);
          seen.push_back(std::string(tree_current_path(t)) + " " +
                         (l ? std::to_string(l->st_ino) + " " + std::to_string(l->st_mode) + " " +
                                  std::to_string(l->st_size)
                            : "-") +
                         " " + (s ? std::to_string(s->st_ino) : "-") + " " +
                         std::to_string(tree_current_is_dir(t)) +
                         std::to_string(tree_current_is_physical_dir(t)));
          return true;
        };
      };
      Events serial_stats, ahead_stats;
      const Walk serial = walk("r", policy, record(serial_stats), 1, order);
      const Walk ahead = walk("r", policy, record(ahead_stats), 4, order);
      EXPECT_FALSE(ahead.fatal);
      EXPECT_EQ(ahead.events, serial.events) << "order " << order << " policy " << policy;
      EXPECT_EQ(ahead_stats, serial_stats) << "order " << order << " policy " << policy;
      EXPECT_GT(serial.events.size(), 12u * 40);
    }
  }
}

// A directory swapped for another after it may have been read ahead is walked
// as it is when the walker enters it: names read ahead serve only for the
// directory the walker itself opens.
TEST_F(TreeTest, DirectoryReplacedAfterReadAheadIsReadAgain) {
  make_dir("r");
  for (int d = 0; d < 10; ++d) {
    make_dir("r/d" + std::to_string(d));
    for (int f = 0; f < 30; ++f) touch("r/d" + std::to_string(d) + "/old" + std::to_string(f));
  }
  std::string first;  // the directory being walked when the others are swapped
  const Walk w = walk(
      "r", 'P',
      [this, &first](struct tree *t) {
        const std::string path = tree_current_path(t);
        if (!first.empty() || path.find("/old") == std::string::npos) return true;
        first = path.substr(0, path.find('/', 2));
        usleep(20000);  // time for the workers to read the next ones ahead
        // The walker is inside `first`: the others are named from the top.
        for (int d = 0; d < 10; ++d) {
          const std::string sub = "r/d" + std::to_string(d);
          if (sub == first) continue;
          EXPECT_EQ(rename((dir + "/" + sub).c_str(), (dir + "/r/away" + std::to_string(d)).c_str()),
                    0);
          make_dir(dir + "/" + sub);
          touch(dir + "/" + sub + "/fresh");
        }
        return true;
      },
      4);
  ASSERT_FALSE(first.empty());
  for (int d = 0; d < 10; ++d) {
    const std::string sub = "r/d" + std::to_string(d);
    if (sub == first) continue;
    const auto has = [&w](const std::string &event) {
      return std::find(w.events.begin(), w.events.end(), event) != w.events.end();
    };
    EXPECT_TRUE(has("R " + sub + "/fresh")) << sub;
    EXPECT_FALSE(has("R " + sub + "/old0")) << sub;
  }
}

// A walk closed in the middle of a directory whose read-ahead is under way
// gives everything back (sanitizer builds see any leak or late access) and
// returns the process to where it started.
TEST_F(TreeTest, WalkClosedWhileReadingAhead) {
  make_dir("r");
  for (int d = 0; d < 8; ++d) {
    const std::string sub = "r/d" + std::to_string(d);
    make_dir(sub);
    for (int f = 0; f < 50; ++f) touch(sub + "/f" + std::to_string(f));
  }
  for (int stop_after : {1, 3, 30, 120}) {
    struct tree *t = tree_open("r");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_set_threads(t, 4), 0);
    char policy = 'P';
    for (int seen = 0; seen < stop_after;) {
      const int r = tree_next(t);
      ASSERT_GT(r, 0);
      if (r != TREE_REGULAR) continue;
      ++seen;
      struct tree_policy_result decision {};
      if (tree_apply_symlink_policy(t, &policy, &decision) == 0 && decision.descend)
        tree_descend(t);
    }
    tree_close(t);
    EXPECT_EQ(cwd(), dir);
  }
}

}  // namespace
