// External program compressor: the archive stream goes to the standard input
// of a child process, and what the child writes on its standard output goes
// to the client.
//
// One thread drives both pipes: when the child does not take more input, its
// output is drained into the buffer and handed on, and when neither pipe can
// move the compressor waits in poll. The program's output reaches the client
// in the pieces the pipe delivers (at most one block each); it is neither
// regrouped into whole blocks nor padded. Closing waits for the child, and a
// child that failed makes the close fail.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "core/archive_private.h"
#include "core/filter_fork.h"
#include "write/archive_write_compressor_support.h"
#include "write/archive_write_private.h"

namespace {

// Used when the handle has no blocking (bytes per block 0): the child's output
// still needs somewhere to land.
constexpr size_t kUnblockedBufferSize = 65536;

struct ProgramConfig {
  std::string command;
};

struct ProgramWriter {
  const char *description = nullptr;  // process-lifetime text
  pid_t child = -1;
  int to_child = -1;    // write end of the child's standard input
  int from_child = -1;  // read end of the child's standard output
  std::unique_ptr<unsigned char[]> buffer;  // the child's output not yet taken by the client
  size_t capacity = 0;
  size_t used = 0;
};

void close_descriptor(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Hands the buffered output to the client once; what it takes leaves the
// front of the buffer. ARCHIVE_OK or ARCHIVE_FATAL (the client's message).
int hand_to_client(struct archive_write *a, ProgramWriter &state) {
  const ssize_t written = a->client_writer(&a->archive, a->client_data, state.buffer.get(),
                                           state.used);
  if (written <= 0) return ARCHIVE_FATAL;
  const size_t taken = std::min(static_cast<size_t>(written), state.used);
  state.used -= taken;
  if (state.used > 0) std::memmove(state.buffer.get(), state.buffer.get() + taken, state.used);
  a->archive.position_compressed += static_cast<int64_t>(taken);
  return ARCHIVE_OK;
}

// Gives the child as many of the `length` bytes as it takes. Returns that
// count (> 0), 0 when its input is shut, or -1 on failure.
ssize_t child_write(struct archive_write *a, ProgramWriter &state, const unsigned char *bytes,
                    size_t length) {
  if (state.to_child < 0 || length == 0) return -1;
  for (;;) {
    const ssize_t written = __archive_write_to_child(state.to_child, bytes, length);
    if (written > 0) return written;
    if (written == 0) {
      close_descriptor(state.to_child);
      if (state.from_child >= 0) __archive_set_nonblocking(state.from_child, false);
      return 0;
    }
    if (errno != EAGAIN) return -1;
    if (state.from_child < 0) {
      // Only the input is left to service: wait on it alone.
      __archive_set_nonblocking(state.to_child, false);
      __archive_check_child(state.to_child, -1);
      continue;
    }
    // The child's input is full: make room by draining its output.
    // Invariant: the client took at least one byte after every read, so
    // the buffer always has room here.
    const ssize_t got = __archive_read_from_child(
        state.from_child, state.buffer.get() + state.used, state.capacity - state.used);
    if (got == 0 || (got < 0 && errno == EPIPE)) {
      close_descriptor(state.from_child);
      __archive_set_nonblocking(state.to_child, false);
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      __archive_check_child(state.to_child, state.from_child);
      continue;
    }
    if (got < 0) return -1;
    state.used += static_cast<size_t>(got);
    if (hand_to_client(a, state) != ARCHIVE_OK) return -1;
  }
}

int archive_compressor_program_write(struct archive_write *a, const void *buffer,
                                     size_t length) {
  if (a->client_writer == nullptr) return __archive_write_no_client_writer(a);
  auto &state = *static_cast<ProgramWriter *>(a->compressor.data);
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  size_t remaining = length;
  while (remaining > 0) {
    const ssize_t taken = child_write(a, state, bytes, remaining);
    if (taken <= 0) {
      archive_set_error(&a->archive, EIO, "Can't write to filter");
      return ARCHIVE_FATAL;
    }
    bytes += taken;
    remaining -= static_cast<size_t>(taken);
  }
  a->archive.position_uncompressed += static_cast<int64_t>(length);
  return ARCHIVE_OK;
}

// Ends the child's input and hands the rest of its output to the client.
int drain_child(struct archive_write *a, ProgramWriter &state) {
  close_descriptor(state.to_child);
  if (state.from_child >= 0) __archive_set_nonblocking(state.from_child, false);
  while (state.from_child >= 0) {
    const ssize_t got = __archive_read_from_child(
        state.from_child, state.buffer.get() + state.used, state.capacity - state.used);
    if (got == 0 || (got < 0 && errno == EPIPE)) break;
    if (got < 0) {
      archive_set_error(&a->archive, errno, "Read from filter failed unexpectedly.");
      return ARCHIVE_FATAL;
    }
    state.used += static_cast<size_t>(got);
    if (hand_to_client(a, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  while (state.used > 0) {
    if (hand_to_client(a, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int archive_compressor_program_finish(struct archive_write *a) {
  const auto config = __archive_write_take<ProgramConfig>(a->compressor.config);
  const auto state = __archive_write_take<ProgramWriter>(a->compressor.data);
  if (!state) return ARCHIVE_OK;

  int ret = a->client_writer == nullptr ? __archive_write_no_client_writer(a)
                                        : drain_child(a, *state);

  close_descriptor(state->from_child);
  close_descriptor(state->to_child);
  if (state->child > 0) {
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(state->child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A failure found before keeps its own message; the result is fatal
    // either way.
    if ((waited < 0 || status != 0) && ret == ARCHIVE_OK) {
      archive_set_error(&a->archive, EIO, "Filter exited with failure.");
      ret = ARCHIVE_FATAL;
    } else if (waited < 0 || status != 0) {
      ret = ARCHIVE_FATAL;
    }
  }
  return ret;
}

int archive_compressor_program_init(struct archive_write *a) {
  if (const int opened = __archive_write_call_opener(a); opened != 0) return opened;
  const auto *config = static_cast<const ProgramConfig *>(a->compressor.config);

  std::unique_ptr<ProgramWriter> state;
  try {
    state = std::make_unique<ProgramWriter>();
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return ARCHIVE_FATAL;
  }
  state->description = __archive_program_description(config->command.c_str());
  if (state->description == nullptr) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return ARCHIVE_FATAL;
  }
  a->archive.compression = ARCHIVE_COMPRESSION_PROGRAM;
  a->archive.compression_name = state->description;
  state->capacity = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block)
                                           : kUnblockedBufferSize;
  try {
    state->buffer = std::make_unique_for_overwrite<unsigned char[]>(state->capacity);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
  }

  state->child =
      __archive_create_child(config->command.c_str(), &state->to_child, &state->from_child);
  if (state->child == -1) {
    const int error = errno;
    archive_set_error(&a->archive, error, "%s", __archive_child_failure(config->command.c_str(), error).c_str());
    return ARCHIVE_FATAL;
  }
  a->compressor.data = state.release();
  a->compressor.write = archive_compressor_program_write;
  a->compressor.finish = archive_compressor_program_finish;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_compression_program(struct archive *_a, const char *command) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_write_set_compression_program");
  struct archive_write *a = as_write(_a);
  if (command == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No filter program given");
    return ARCHIVE_FATAL;
  }
  std::string copy;
  try {
    copy = command;
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Out of memory");
    return ARCHIVE_FATAL;
  }
  // The handle's compression code and name change only when the child
  // starts, at open.
  const int r = __archive_write_select_compressor<ProgramConfig>(
      a, archive_compressor_program_init, nullptr, archive_compressor_program_finish,
      _a->compression, _a->compression_name);
  if (r != ARCHIVE_OK) return r;
  static_cast<ProgramConfig *>(a->compressor.config)->command = std::move(copy);
  return ARCHIVE_OK;
}
