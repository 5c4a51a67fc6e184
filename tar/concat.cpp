// -A (--concatenate): the entries of each operand archive are appended to
// the archive file, record for record, over its end marker. Only
// uncompressed tar files take part; the archive cannot be one of its own
// operands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "err.h"
#include "members.h"
#include "tessel.h"

void tar_mode_A(struct tessel *t) {
  const char *name = t->archive_name;
  const int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) cvfe_errc(1, errno, "Cannot open %s", name);
  struct stat archive_st;
  if (::fstat(fd, &archive_st) != 0) cvfe_errc(1, errno, "Cannot stat %s", name);
  if (!S_ISREG(archive_st.st_mode)) cvfe_errc(1, 0, "Cannot concatenate to %s: not a regular file", name);
  int64_t end = map_tar_members(fd, name).end_marker;
  bool appended = false;  // the archive is left untouched until something is added

  for (; t->argc > 0 && *t->argv != nullptr; --t->argc, ++t->argv) {
    const char *source = *t->argv;
    if (source == tessel_chdir_word || source == tessel_files_word)
      cvfe_errc(1, 0, "-C and -T are not supported with -A");
    const int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      cvfe_warnc(errno, "Cannot open %s", source);
      t->exit_status = 1;
      continue;
    }
    struct stat st;
    if (::fstat(in, &st) == 0 && st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino) {
      cvfe_warnc(0, "%s: file is the archive; not dumped", source);
      t->exit_status = 1;
      ::close(in);
      continue;
    }
    const int64_t length = map_tar_members(in, source).end_marker;
    copy_file_range_or_die(in, 0, fd, end, length, source);
    end += length;
    appended = true;
    ::close(in);
    if (t->verbose) {
      safe_fprintf(stderr, "a %s", source);
      std::fputc('\n', stderr);
    }
  }
  if (appended) finish_tar_file(fd, name, end);
  if (::close(fd) != 0) cvfe_errc(1, errno, "%s: Write error", name);
}
