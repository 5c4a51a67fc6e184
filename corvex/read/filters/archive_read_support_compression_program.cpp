// External program read filter: the bytes of the stage below go to the
// standard input of a child process, and what the child writes on its
// standard output is this stage's decoded stream.
//
// One thread drives both pipes. Reading the child's output comes first; when
// it has nothing yet, the stage feeds the child from upstream, and when the
// child can neither take input nor give output the stage waits in poll. So a
// child that writes before it has read everything, or stops reading early,
// never deadlocks the reader.
//
// The exit of the child is part of the stream: meeting the end of its output
// reaps it, and a child that failed (non-zero status, a signal other than
// SIGPIPE) turns that read into ARCHIVE_FATAL with the reason.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive.h"
#include "core/archive_private.h"
#include "core/filter_fork.h"
#include "read/filters/filter_support.h"

namespace {


// Owned by the bidder slot; released by program_bidder_free.
struct ProgramBidder {
  std::string command;
  std::vector<unsigned char> signature;  // empty: no signature
  bool bid_once = false;                 // the signature-less bid has been given
};

// Owned by the stage; released by program_filter_close.
struct ProgramReader {
  const char *description = nullptr;  // process-lifetime text
  pid_t child = -1;
  int to_child = -1;    // write end of the child's standard input
  int from_child = -1;  // read end of the child's standard output
  bool reaped = false;
  bool wait_failed = false;
  int wait_status = 0;
  std::unique_ptr<unsigned char[]> out_block;

  ~ProgramReader() {
    // A stage released without close (a failed init) must not leave a
    // descriptor or a zombie behind.
    if (from_child >= 0) ::close(from_child);
    if (to_child >= 0) ::close(to_child);
    if (child > 0 && !reaped) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

struct archive *handle_of(struct archive_read_filter *self) { return &self->archive->archive; }

void close_descriptor(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's input is done: its output is read blocking from now on, since
// there is nothing else left to service while waiting for it.
void close_child_input(ProgramReader &state) {
  close_descriptor(state.to_child);
  if (state.from_child >= 0) __archive_set_nonblocking(state.from_child, false);
}

// Closes both pipes (the output first, so a child still writing sees a broken
// pipe rather than a cut-off input), reaps the child once and turns its end
// into a status. A SIGPIPE death is normal: the reader stopped before the
// program had written everything (trailing padding, an early close).
int child_stop(struct archive_read_filter *self, ProgramReader &state) {
  close_descriptor(state.from_child);
  close_descriptor(state.to_child);
  if (!state.reaped && state.child > 0) {
    pid_t waited;
    do {
      waited = ::waitpid(state.child, &state.wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    state.reaped = true;
    state.wait_failed = waited < 0;
  }
  struct archive *a = handle_of(self);
  if (state.wait_failed) {
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited badly");
    return ARCHIVE_WARN;
  }
  const int status = state.wait_status;
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGPIPE) return ARCHIVE_OK;
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited with signal %d",
                      WTERMSIG(status));
    return ARCHIVE_WARN;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return ARCHIVE_OK;
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited with status %d",
                      WEXITSTATUS(status));
    return ARCHIVE_WARN;
  }
  archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited badly");
  return ARCHIVE_WARN;
}

// Reads the next bytes of the child's output into buffer. Returns the count
// (> 0), 0 at the end of the output of a child that ended well, or a negative
// status with a message on the handle.
ssize_t child_read(struct archive_read_filter *self, ProgramReader &state, unsigned char *buffer,
                   size_t size) {
  struct archive *a = handle_of(self);
  for (;;) {
    const ssize_t got = __archive_read_from_child(state.from_child, buffer, size);
    if (got > 0) return got;
    if (got == 0 || errno == EPIPE) return child_stop(self, state);
    if (errno != EAGAIN) {
      archive_set_error(a, errno, "Can't read from filter");
      return ARCHIVE_FATAL;
    }
    if (state.to_child < 0) {
      __archive_check_child(-1, state.from_child);
      continue;
    }

    // Nothing to read yet: feed the child.
    ssize_t avail = 0;
    const void *p = __archive_read_filter_ahead(self->upstream, 1, &avail);
    if (p == nullptr) {
      close_child_input(state);
      if (avail < 0) return ARCHIVE_FATAL;  // the upstream message stands
      continue;
    }
    const ssize_t written =
        __archive_write_to_child(state.to_child, p, static_cast<size_t>(avail));
    if (written > 0) {
      __archive_read_filter_consume(self->upstream, written);
      continue;
    }
    if (written < 0 && errno == EAGAIN) {
      __archive_check_child(state.to_child, state.from_child);
      continue;
    }
    const int error = written < 0 ? errno : 0;
    close_child_input(state);
    // A child that stopped reading still has output to give.
    if (written == 0 || error == EPIPE) continue;
    archive_set_error(a, error, "Can't write to filter");
    return ARCHIVE_FATAL;
  }
}

ssize_t program_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<ProgramReader *>(self->data);
  size_t filled = 0;
  while (state.from_child >= 0 && filled < kFilterOutBlockSize) {
    const ssize_t got =
        child_read(self, state, state.out_block.get() + filled, kFilterOutBlockSize - filled);
    if (got < 0) return ARCHIVE_FATAL;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  *block = filled > 0 ? state.out_block.get() : nullptr;
  return static_cast<ssize_t>(filled);
}

int program_filter_close(struct archive_read_filter *self) {
  std::unique_ptr<ProgramReader> state(static_cast<ProgramReader *>(self->data));
  self->data = nullptr;
  if (!state) return ARCHIVE_OK;
  return child_stop(self, *state);
}

int program_bidder_init(struct archive_read_filter *self) {
  auto *bidder = static_cast<ProgramBidder *>(self->bidder->data);
  struct archive *a = handle_of(self);
  std::unique_ptr<ProgramReader> state;
  try {
    state = std::make_unique<ProgramReader>();
    state->out_block = std::make_unique_for_overwrite<unsigned char[]>(kFilterOutBlockSize);
  } catch (const std::bad_alloc &) {
    archive_set_error(a, ENOMEM, "Can't allocate input data");
    return ARCHIVE_FATAL;
  }
  state->description = __archive_program_description(bidder->command.c_str());
  if (state->description == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate input data");
    return ARCHIVE_FATAL;
  }
  state->child =
      __archive_create_child(bidder->command.c_str(), &state->to_child, &state->from_child);
  if (state->child == -1) {
    const int error = errno;
    archive_set_error(a, error, "%s", __archive_child_failure(bidder->command.c_str(), error).c_str());
    return ARCHIVE_FATAL;
  }
  self->code = ARCHIVE_COMPRESSION_PROGRAM;
  self->name = state->description;
  __archive_read_filter_install(self, state.release(), program_filter_read, program_filter_close);
  return ARCHIVE_OK;
}

int program_bidder_bid(struct archive_read_filter_bidder *self,
                       struct archive_read_filter *upstream) {
  auto *bidder = static_cast<ProgramBidder *>(self->data);
  if (bidder->signature.empty()) {
    // No way to recognise the input: the program takes the first stage,
    // whatever the data, and only that one.
    if (bidder->bid_once) return 0;
    bidder->bid_once = true;
    return INT_MAX;
  }
  const size_t length = bidder->signature.size();
  const void *p = __archive_read_filter_ahead(upstream, length, nullptr);
  if (p == nullptr || std::memcmp(p, bidder->signature.data(), length) != 0) return 0;
  return length > static_cast<size_t>(INT_MAX / 8) ? INT_MAX : static_cast<int>(length * 8);
}

int program_bidder_free(struct archive_read_filter_bidder *self) {
  std::unique_ptr<ProgramBidder> bidder(static_cast<ProgramBidder *>(self->data));
  self->data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_program_signature(struct archive *_a,
                                                                  const char *command,
                                                                  const void *signature,
                                                                  size_t signature_length) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_program_signature");
  if (command == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No filter program given");
    return ARCHIVE_FATAL;
  }
  std::unique_ptr<ProgramBidder> data;
  try {
    data = std::make_unique<ProgramBidder>();
    data->command = command;
    if (signature != nullptr && signature_length > 0) {
      const auto *bytes = static_cast<const unsigned char *>(signature);
      data->signature.assign(bytes, bytes + signature_length);
    }
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
  return __archive_read_filter_register(_a, program_bidder_bid, program_bidder_init,
                                        program_bidder_free, data.release());
}

extern "C" int archive_read_support_compression_program(struct archive *_a,
                                                        const char *command) {
  return archive_read_support_compression_program_signature(_a, command, nullptr, 0);
}
