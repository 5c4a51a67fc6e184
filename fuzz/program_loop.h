// Shared piece of the program-loop fuzzers: runs tessel's or pellin's own
// main on the fuzz input, inside this process, as the programs run for a
// user: the same option parsing, header loops, listing, extraction and
// copying code.
//
// The input is written into a memory file that the program opens by name
// (/proc/self/fd/N). Each run starts in an empty scratch directory, which is
// emptied again afterwards, and ends back in the directory the fuzzer started
// in. A program that ends early goes through cvfe_exit; the harness's exit
// hook throws ProgramExit, which unwinds the program's owners back here.
// Descriptors the program left open are closed after each run.
//
// So that extraction as root cannot make device nodes or files that cannot
// be removed, the process gives up CAP_MKNOD and CAP_LINUX_IMMUTABLE at
// start. So that a few bytes that claim a huge (sparse or compressed)
// member cannot keep one run busy for minutes, every file the programs
// write is limited to kFileSizeLimit (RLIMIT_FSIZE, with SIGXFSZ ignored:
// the write fails with EFBIG and the program reports it). Standard output
// (listings and -O data) goes to a memory file emptied after each run;
// standard error is left alone so the sanitizers' and libFuzzer's reports
// are seen. Run by hand with -close_fd_mask=2 to silence the programs'
// messages.
//
// Header-only: each fuzzer is its own program.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "err.h"

namespace program_loop {

constexpr rlim_t kFileSizeLimit = 64 << 20;

// Thrown by the exit hook: the program asked to end with `status`.
struct ProgramExit {
  int status;
};

namespace detail {

[[noreturn]] inline void die(const char *what) {
  std::fprintf(stderr, "program_loop: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

inline void throw_exit(int status) { throw ProgramExit{status}; }

inline void drop_capabilities() {
  for (int cap : {CAP_MKNOD, CAP_LINUX_IMMUTABLE}) {
    // Not permitted (not root): the capability is not held anyway.
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) die("PR_CAPBSET_DROP");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) die("capget");
  for (int cap : {CAP_MKNOD, CAP_LINUX_IMMUTABLE}) {
    const uint32_t bit = 1U << (cap % 32);
    caps[cap / 32].effective &= ~bit;
    caps[cap / 32].permitted &= ~bit;
    caps[cap / 32].inheritable &= ~bit;
  }
  if (syscall(SYS_capset, &header, caps) != 0) die("capset");
}

// Removes everything below the directory open on `top` (which stays open
// and in place). Extraction may nest directories deeper than any path can
// name, so the walk goes down and up through descriptors ("..") and holds
// one at a time, with the names of the levels above on a stack. Each
// directory is made searchable and writable before it is entered, whatever
// mode the archive gave it. Returns false when something could not be
// removed.
inline bool empty_directory(int top) {
  std::vector<std::string> levels;
  int fd = ::dup(top);
  if (fd < 0) return false;
  for (;;) {
    const int scan = ::dup(fd);
    DIR *d = scan < 0 ? nullptr : ::fdopendir(scan);
    if (d == nullptr) {
      if (scan >= 0) ::close(scan);
      ::close(fd);
      return false;
    }
    std::string subdirectory;
    while (const struct dirent *e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        subdirectory = e->d_name;
        break;
      }
      ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d);
    if (!subdirectory.empty()) {
      ::fchmodat(fd, subdirectory.c_str(), 0700, 0);
      const int below =
          ::openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      if (below < 0) return false;
      fd = below;
      levels.push_back(subdirectory);
      continue;
    }
    if (levels.empty()) {
      ::close(fd);
      return true;
    }
    const int above = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (above < 0 || ::unlinkat(above, levels.back().c_str(), AT_REMOVEDIR) != 0) {
      if (above >= 0) ::close(above);
      return false;
    }
    levels.pop_back();
    fd = above;
  }
}

inline std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) die("opendir /proc/self/fd");
  const int own = ::dirfd(d);
  while (const struct dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

}  // namespace detail

class Harness {
 public:
  static Harness &get() {
    static Harness harness;
    return harness;
  }

  // Runs `main` with the words of `args` (the program name first) in the
  // emptied scratch directory, with `data` as the archive whose name takes
  // the place of "%A" in a word. `prepare` (may be null) runs first, in the scratch
  // directory. Returns the program's exit status.
  int run(int (*main)(int, char **), const std::vector<std::string> &args, const uint8_t *data,
          size_t size, void (*prepare)() = nullptr) {
    load(data, size);
    if (::chdir(scratch_.c_str()) != 0) detail::die("chdir scratch");
    if (prepare != nullptr) prepare();

    // Kept alive until the next run: the program's diagnostics keep a
    // pointer to argv[0].
    words_ = args;
    for (std::string &w : words_)
      if (size_t at = w.find("%A"); at != std::string::npos) w.replace(at, 2, archive_path_);
    argv_.clear();
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);

    int status;
    try {
      status = main(static_cast<int>(words_.size()), argv_.data());
    } catch (const ProgramExit &exit) {
      status = exit.status;
    }
    std::fflush(stdout);
    if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) detail::die("standard output");
    clean_up();
    return status;
  }

  const std::string &scratch() const { return scratch_; }
  // The name the programs open the fuzz input by ("%A").
  const std::string &archive_path() const { return archive_path_; }

 private:
  Harness() {
    cvfe_exit_hook = detail::throw_exit;
    detail::drop_capabilities();
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit{kFileSizeLimit, kFileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) detail::die("RLIMIT_FSIZE");
    const int out = ::memfd_create("fuzz-stdout", 0);
    if (out < 0 || ::dup2(out, 1) < 0) detail::die("standard output");
    ::close(out);
    start_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_ < 0) detail::die("open .");
    // Named after the process, so that the scratch directories of fuzzers
    // that ended without their exit handlers (libFuzzer leaves with _Exit
    // after a crash or a timeout) are found and removed by the next one.
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    remove_stale_scratch(base);
    scratch_ = base + "/" + kScratchPrefix + std::to_string(::getpid());
    if (::mkdir(scratch_.c_str(), 0700) != 0 && errno != EEXIST) detail::die("mkdir scratch");
    scratch_fd_ = ::open(scratch_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (scratch_fd_ < 0) detail::die("open scratch");
    if (!detail::empty_directory(scratch_fd_)) detail::die("emptying the scratch directory");
    archive_fd_ = ::memfd_create("fuzz-archive", 0);
    if (archive_fd_ < 0) detail::die("memfd_create");
    archive_path_ = "/proc/self/fd/" + std::to_string(archive_fd_);
    kept_ = detail::open_descriptors();
    std::atexit([] { Harness::get().remove_scratch(); });
  }

  void load(const uint8_t *data, size_t size) {
    if (::ftruncate(archive_fd_, 0) != 0) detail::die("ftruncate");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(archive_fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) detail::die("pwrite");
      done += static_cast<size_t>(n);
    }
  }

  void clean_up() {
    if (::fchdir(start_) != 0) detail::die("fchdir");
    for (int fd : detail::open_descriptors())
      if (fd > 2 && fd != scratch_fd_ && kept_.count(fd) == 0) ::close(fd);
    // A scratch directory that cannot be emptied would make the next runs
    // depend on this one.
    if (!detail::empty_directory(scratch_fd_)) detail::die("emptying the scratch directory");
  }

  static constexpr const char *kScratchPrefix = "corvex-fuzz-";

  // Removes the scratch directories under `base` whose process is gone.
  static void remove_stale_scratch(const std::string &base) {
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::vector<std::string> stale;
    if (DIR *d = ::fdopendir(::dup(dir))) {
      const size_t prefix = std::strlen(kScratchPrefix);
      while (const struct dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, kScratchPrefix, prefix) != 0) continue;
        char *end = nullptr;
        const long pid = std::strtol(e->d_name + prefix, &end, 10);
        if (end == e->d_name + prefix || *end != '\0' || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string &name : stale) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (detail::empty_directory(fd)) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      ::close(fd);
    }
    ::close(dir);
  }

  void remove_scratch() {
    detail::empty_directory(scratch_fd_);
    ::rmdir(scratch_.c_str());
  }

  int start_ = -1;
  int archive_fd_ = -1;
  int scratch_fd_ = -1;
  std::string scratch_;
  std::string archive_path_;
  std::set<int> kept_;
  std::vector<std::string> words_;
  std::vector<char *> argv_;
};

}  // namespace program_loop
