// --delete: the members the operands name (as patterns, like the names of
// -t and -x; a directory takes its members with it) are removed from an
// uncompressed archive file in place. The kept members move down over the
// gaps, a new end marker follows them and the file is cut to whole records.
// Nothing is written when no member matches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "err.h"
#include "matching.h"
#include "members.h"
#include "tessel.h"

void tar_mode_delete(struct tessel *t) {
  const char *name = t->archive_name;
  struct cvfe_matching *names = nullptr;
  int name_count = 0;
  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    if (*t->argv == tessel_files_word) {
      --t->argc;
      ++t->argv;
      if (cvfe_include_from_file(&names, *t->argv, t->null_separated) != 0)
        cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
      ++name_count;
      continue;
    }
    const std::string pattern = t->no_wildcards ? literal_pattern(*t->argv) : std::string(*t->argv);
    if (cvfe_include(&names, pattern.c_str()) != 0)
      cvfe_errc(1, 0, "Error inclusion pattern: %s", *t->argv);
    ++name_count;
  }
  if (name_count == 0) return;  // nothing named, nothing deleted

  const int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) cvfe_errc(1, errno, "Cannot open %s", name);
  struct stat st;
  if (::fstat(fd, &st) != 0) cvfe_errc(1, errno, "Cannot stat %s", name);
  // Members are moved with positioned reads and writes: only a regular file
  // allows them.
  if (!S_ISREG(st.st_mode)) cvfe_errc(1, 0, "Cannot delete from %s: not a regular file", name);
  const tar_member_map map = map_tar_members(fd, name);

  int64_t write_at = 0;
  bool changed = false;
  for (const tar_member &member : map.members) {
    // --exclude keeps a member that a name matches.
    const bool chosen = cvfe_excluded(names, member.name.c_str()) == 0 &&
                        cvfe_excluded(t->matching, member.name.c_str()) == 0;
    if (chosen) {
      if (t->verbose) {
        safe_fprintf(stderr, "d %s", member.name.c_str());
        std::fputc('\n', stderr);
      }
      changed = true;
      continue;
    }
    if (member.begin != write_at)
      copy_file_range_or_die(fd, member.begin, fd, write_at, member.end - member.begin, name);
    write_at += member.end - member.begin;
  }
  if (changed) finish_tar_file(fd, name, write_at);
  if (::close(fd) != 0) cvfe_errc(1, errno, "%s: Write error", name);
  if (cvfe_unmatched_inclusions_warn(names, "Not found in archive") != 0) t->exit_status = 1;
  cvfe_cleanup_exclusions(&names);
}
