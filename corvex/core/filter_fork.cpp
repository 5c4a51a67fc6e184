// Child creation and the pipe primitives of the external program filters
// (see filter_fork.h for the contract).
//
// The child is made with fork rather than vfork: between fork and exec it
// only calls async-signal-safe functions on its own copy of the process, so
// no C++ state of the parent can be touched or corrupted from the child.
#include "core/filter_fork.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace {

constexpr int kChildExecFailed = 254;

void close_if_open(int &fd) {
  if (fd >= 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  fd = -1;
}

// Moves `fd` to a descriptor of 3 or more, so that placing the child's ends
// on 0 and 1 can never overwrite the other pipe, and the originals are all
// closed by the child's sweep of descriptors from 3 on.
bool move_above_stdio(int &fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ends[0] = ends[1] = -1;
    return false;
  }
  return move_above_stdio(ends[0]) && move_above_stdio(ends[1]);
}

// Runs in the child: async-signal-safe calls only, never returns. An exec
// failure sends its errno through `status` (close-on-exec: a successful exec
// closes it with nothing written).
[[noreturn]] void become_program(char *const *argv, int input, int output, int status,
                                 const struct sigaction &default_action,
                                 const sigset_t &pipe_only) {
  ::sigaction(SIGPIPE, &default_action, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  if (::dup2(input, 0) != 0 || ::dup2(output, 1) != 1) ::_exit(kChildExecFailed);
  // The status pipe must survive the sweep below; it is above 2 already.
  const int kept = ::fcntl(status, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) ::_exit(kChildExecFailed);
  for (int fd = 3; fd < kept; ++fd) ::close(fd);
  ::closefrom(kept + 1);
  ::execvp(argv[0], argv);
  const int error = errno;
  ssize_t ignored = ::write(kept, &error, sizeof error);
  (void)ignored;
  ::_exit(kChildExecFailed);
}

}  // namespace

bool __archive_split_command(const char *command, std::vector<std::string> &words,
                             std::string &error) {
  words.clear();
  if (command == nullptr) {
    error = "No filter program given";
    return false;
  }
  const char *p = command;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    std::string word;
    while (*p != '\0' && *p != ' ' && *p != '\t') {
      if (*p == '\'' || *p == '"') {
        const char quote = *p++;
        while (*p != quote) {
          if (*p == '\0') {
            error = std::string("Unmatched ") + quote + " in the filter command `" + command + "'";
            return false;
          }
          if (quote == '"' && *p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
          word += *p++;
        }
        ++p;
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
  if (words.empty()) {
    error = "The filter command is empty";
    return false;
  }
  return true;
}

std::string __archive_child_failure(const char *command, int error) {
  std::vector<std::string> words;
  std::string split_error;
  if (!__archive_split_command(command, words, split_error)) return split_error;
  return "Can't launch external program `" + words[0] + "': " + std::strerror(error);
}

pid_t __archive_create_child(const char *command, int *to_child, int *from_child) {
  *to_child = -1;
  *from_child = -1;
  std::vector<std::string> words;
  std::vector<char *> argv;
  try {
    std::string error;
    if (!__archive_split_command(command, words, error)) {
      errno = EINVAL;
      return -1;
    }
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  int input[2] = {-1, -1};   // the child's standard input: [0] the child's, [1] ours
  int output[2] = {-1, -1};  // the child's standard output: [0] ours, [1] the child's
  int status[2] = {-1, -1};  // exec failures: [0] ours, [1] the child's
  auto fail = [&]() -> pid_t {
    for (int *fd : {&input[0], &input[1], &output[0], &output[1], &status[0], &status[1]})
      close_if_open(*fd);
    return -1;
  };
  if (!make_pipe(input) || !make_pipe(output) || !make_pipe(status)) return fail();

  // Everything the child needs is prepared here, so that it only makes
  // system calls.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);

  const pid_t child = ::fork();
  if (child < 0) return fail();
  if (child == 0)
    become_program(argv.data(), input[0], output[1], status[1], default_action, pipe_only);

  close_if_open(input[0]);
  close_if_open(output[1]);
  close_if_open(status[1]);
  // The status pipe reads end-of-file once the exec succeeded, or the
  // exec's errno when it did not.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(status[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_if_open(status[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    fail();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = exec_error;
    return -1;
  }
  if (__archive_set_nonblocking(input[1], true) != 0 ||
      __archive_set_nonblocking(output[0], true) != 0) {
    // The child is running: take it down and reap it before reporting.
    const int saved = errno;
    fail();
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return -1;
  }
  *to_child = input[1];
  *from_child = output[0];
  return child;
}

void __archive_check_child(int to_child, int from_child) {
  struct pollfd fds[2];
  nfds_t count = 0;
  if (to_child >= 0) fds[count++] = {to_child, POLLOUT, 0};
  if (from_child >= 0) fds[count++] = {from_child, POLLIN, 0};
  if (count == 0) return;  // nothing to wait for: poll would sleep forever
  ::poll(fds, count, -1);
}

int __archive_set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted == flags) return 0;
  return ::fcntl(fd, F_SETFL, wanted) < 0 ? -1 : 0;
}

ssize_t __archive_write_to_child(int fd, const void *buffer, size_t length) {
  // SIGPIPE is blocked around the write; one it raises is taken back before
  // the mask is restored, so only the EPIPE result remains.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const bool was_blocked = sigismember(&previous, SIGPIPE) == 1;
  bool was_pending = false;
  if (was_blocked) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ssize_t written;
  do {
    written = ::write(fd, buffer, length);
  } while (written < 0 && errno == EINTR);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const struct timespec no_wait = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  if (!was_blocked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

ssize_t __archive_read_from_child(int fd, void *buffer, size_t length) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, length);
  } while (got < 0 && errno == EINTR);
  return got;
}

const char *__archive_program_description(const char *command) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> descriptions;
  if (command == nullptr) return nullptr;
  try {
    std::string text = "Program: ";
    text += command;
    const std::lock_guard<std::mutex> guard(lock);
    return descriptions.insert(std::move(text)).first->c_str();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
