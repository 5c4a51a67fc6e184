// External program filters on both sides: child creation, reading through a
// program (with and without a signature, and how it bids against the built-in
// filters), writing through a program, programs that fail, vanish, stop
// reading early or talk before they listen, and large streams both ways that
// would deadlock a filter driving the pipes the naive way.
//
// Every test checks that it leaves no descriptor open and no child behind,
// and runs with SIGPIPE at its default action, so a write to a child that has
// gone away would kill the test program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "compression_test_support.h"
#include "compressor_test_support.h"
#include "core/filter_fork.h"
#include "read/archive_read_private.h"
#include "write/archive_write_private.h"

using namespace std::literals;
using namespace compression_test;
using namespace compressor_test;

namespace {

constexpr size_t kLarge = 40u << 20;  // far more than any pipe holds

std::vector<std::string> open_descriptors() {
  std::vector<std::string> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.push_back(entry.path().filename().string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string peer_filter(const std::string &command, std::string_view input) {
  TempDir dir;
  write_file(dir.file("in"), input);
  const std::string cmd = command + " < '" + dir.file("in") + "' > '" + dir.file("out") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(dir.file("out"));
}

std::string sample(size_t size) { return mixed_sample(size, 4242, "record ", " through a pipe\n"); }

// Small programs the tests run. The library runs a program name without a
// shell or arguments, so anything with arguments becomes a script.
const struct {
  const char *name;
  const char *body;
} kScripts[] = {
    {"gzip-dc", "exec gzip -dc"},
    {"cat-then-fail", "cat; exit 3"},
    {"head-1000", "exec head -c 1000"},
    {"talk-first", "head -c 30000000 /dev/zero; exec cat >/dev/null"},
    {"die-by-term", "kill -TERM $$"},
    {"report-fd-100",
     "if [ -e /proc/$$/fd/100 ]; then echo leaked; else echo clean; fi; cat >/dev/null"},
};

class ProgramFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("gzip")) GTEST_SKIP() << "gzip is not installed";
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto &s : kScripts) {
      const std::string path = dir_.file(s.name);
      write_file(path, "#!/bin/sh\n"s + s.body + "\n");
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    descriptors_before_ = open_descriptors();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_EQ(open_descriptors(), descriptors_before_) << "a descriptor was left open";
    errno = 0;
    const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    EXPECT_EQ(left, -1) << "a child was left running or unreaped";
    EXPECT_EQ(errno, ECHILD);
    ::signal(SIGPIPE, SIG_DFL);
  }

  // A test script by name, or a program name as it is.
  std::string program(const std::string &name) const {
    for (const auto &s : kScripts)
      if (name == s.name) return dir_.file(name);
    return name;
  }

  TempDir dir_;
  std::vector<std::string> descriptors_before_;
};

// ---- Child creation ---------------------------------------------------------

TEST_F(ProgramFilter, ChildGetsThePipesAndNoOtherDescriptor) {
  // A descriptor of this process without close-on-exec must not reach the
  // child: only its standard input, output and error do.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 100), 100);
  ::close(stray);

  int to_child = -1;
  int from_child = -1;
  const pid_t child =
      __archive_create_child(program("report-fd-100").c_str(), &to_child, &from_child);
  ASSERT_GT(child, 0);
  for (int fd : {to_child, from_child}) {
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  ::close(to_child);
  ASSERT_EQ(__archive_set_nonblocking(from_child, false), 0);
  std::string said;
  char buffer[64];
  ssize_t got;
  while ((got = __archive_read_from_child(from_child, buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<size_t>(got));
  ::close(from_child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said, "clean\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(100);
}

TEST_F(ProgramFilter, ProgramThatCannotStartIsRefusedWithItsName) {
  struct Case {
    const char *command;
    int want_errno;
    const char *want_message;
  } cases[] = {
      {"no-such-program-here", ENOENT,
       "Can't launch external program `no-such-program-here': No such file or directory"},
      {"no-such-program-here -d --fast", ENOENT,
       "Can't launch external program `no-such-program-here': No such file or directory"},
      {"'gzip -dc'", ENOENT,  // quoted: one word, which names no program
       "Can't launch external program `gzip -dc': No such file or directory"},
      {"/dev/null", EACCES, "Can't launch external program `/dev/null': Permission denied"},
      {"   ", EINVAL, "The filter command is empty"},
      {"gzip 'unclosed", EINVAL, "Unmatched ' in the filter command `gzip 'unclosed'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    int to_child = 7;
    int from_child = 7;
    errno = 0;
    EXPECT_EQ(__archive_create_child(c.command, &to_child, &from_child), -1);
    const int error = errno;
    EXPECT_EQ(error, c.want_errno);
    EXPECT_EQ(to_child, -1);
    EXPECT_EQ(from_child, -1);
    EXPECT_EQ(__archive_child_failure(c.command, error), c.want_message);
  }
  // The failed child was reaped: none is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProgramCommand, SplitsIntoWordsWithQuotes) {
  struct Case {
    const char *command;
    std::vector<std::string> words;
  } cases[] = {
      {"zstd", {"zstd"}},
      {"  xz   -T0\t-9 ", {"xz", "-T0", "-9"}},
      {"prog 'a b' \"c d\"", {"prog", "a b", "c d"}},
      {"prog 'it''s' x\"y z\"w", {"prog", "its", "xy zw"}},
      {"prog \"say \\\"hi\\\"\" 'no \\escape'", {"prog", "say \"hi\"", "no \\escape"}},
      {"prog '' \"\"", {"prog", "", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(__archive_split_command(c.command, words, error)) << error;
    EXPECT_EQ(words, c.words);
  }
  for (const char *bad : {"", " \t ", "a \"b", "a 'b\"c"}) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(__archive_split_command(bad, words, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}


TEST_F(ProgramFilter, WriteToAGoneChildGivesEpipeAndKeepsAPendingSigpipe) {
  int to_child = -1;
  int from_child = -1;
  const pid_t child = __archive_create_child("true", &to_child, &from_child);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(from_child);

  // Unblocked SIGPIPE at its default action: the process survives the write.
  EXPECT_EQ(__archive_write_to_child(to_child, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);

  // A SIGPIPE the caller had pending (blocked) is not swallowed.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous), 0);
  ASSERT_EQ(::raise(SIGPIPE), 0);
  EXPECT_EQ(__archive_write_to_child(to_child, "x", 1), -1);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
  const struct timespec no_wait = {0, 0};
  EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
  // And the one its own write raised was taken back: nothing else pending.
  EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &no_wait), -1);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  ::close(to_child);
}

// ---- Read side ----------------------------------------------------------------

struct Read {
  int open_status = ARCHIVE_FATAL;
  int drain_status = ARCHIVE_FATAL;  // ARCHIVE_OK when the end was reached
  std::string bytes;
  std::string error;  // after the drain (or the open)
  std::vector<std::string> chain;  // stage names, top first
  int compression = -1;
  std::string compression_name;
  int close_status = ARCHIVE_FATAL;
  std::string close_error;
};

// Opens `input` from memory with the filters `configure` registers and drains
// the top stage of the chain (up to `stop_after` bytes), then closes.
Read read_through(const std::function<void(struct archive *)> &configure, std::string_view input,
                  size_t stop_after = SIZE_MAX) {
  Read r;
  struct archive *a = archive_read_new();
  configure(a);
  r.open_status = archive_read_open_memory(a, input.data(), input.size());
  r.error = archive_error_string(a);
  if (r.open_status == ARCHIVE_OK) {
    for (auto *stage = as_read(a)->filter; stage != nullptr; stage = stage->upstream)
      r.chain.push_back(stage->name != nullptr ? stage->name : "(null)");
    r.compression = archive_compression(a);
    r.compression_name = archive_compression_name(a);
    for (;;) {
      ssize_t avail = 0;
      const void *p = __archive_read_ahead(as_read(a), 1, &avail);
      if (p == nullptr) {
        r.drain_status = avail < 0 ? ARCHIVE_FATAL : ARCHIVE_OK;
        break;
      }
      r.bytes.append(static_cast<const char *>(p), static_cast<size_t>(avail));
      __archive_read_consume(as_read(a), avail);
      if (r.bytes.size() >= stop_after) {
        r.drain_status = ARCHIVE_OK;
        break;
      }
    }
    r.error = archive_error_string(a);
  }
  r.close_status = archive_read_close(a);
  r.close_error = archive_error_string(a);
  archive_read_finish(a);
  return r;
}

TEST_F(ProgramFilter, ReadsThroughPrograms) {
  const std::string data = sample(3u << 20);
  const std::string gz = peer_filter("gzip -c", data);
  const std::string big = sample(kLarge);
  struct Case {
    const char *label;
    std::string command;
    std::string signature;  // empty: registered without one
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"gunzip, no signature", "gunzip", "", gz, data},
      {"gzip -dc script, signature", program("gzip-dc"), "\x1f\x8b"s, gz, data},
      {"cat, large stream both ways", "cat", "", big, big},
      {"cat, empty input", "cat", "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Read r = read_through(
        [&](struct archive *a) {
          const int status =
              c.signature.empty()
                  ? archive_read_support_compression_program(a, c.command.c_str())
                  : archive_read_support_compression_program_signature(
                        a, c.command.c_str(), c.signature.data(), c.signature.size());
          ASSERT_EQ(status, ARCHIVE_OK);
        },
        c.input);
    ASSERT_EQ(r.open_status, ARCHIVE_OK) << r.error;
    EXPECT_EQ(r.drain_status, ARCHIVE_OK) << r.error;
    EXPECT_TRUE(r.bytes == c.want) << r.bytes.size() << " bytes, want " << c.want.size();
    EXPECT_EQ(r.compression, ARCHIVE_COMPRESSION_PROGRAM);
    EXPECT_EQ(r.compression_name, "Program: " + c.command);
    EXPECT_EQ(r.chain, (std::vector<std::string>{"Program: " + c.command, "none"}));
    EXPECT_EQ(r.close_status, ARCHIVE_OK) << r.close_error;
  }
}

TEST_F(ProgramFilter, BidsAgainstTheBuiltInFilters) {
  const std::string data = sample(200000);
  const std::string gz = peer_filter("gzip -c", data);
  const std::string gzgz = peer_filter("gzip -c", gz);
  const std::string decoder = program("gzip-dc");
  const std::string described = "Program: " + decoder;
  struct Case {
    const char *label;
    std::string_view input;
    std::string signature;
    bool signature_form;
    std::vector<std::string> want_chain;
  } cases[] = {
      // 8 bits per signature byte against the gzip filter's 27: two bytes
      // lose to it, four win.
      {"2-byte signature loses to gzip", gz, gz.substr(0, 2), true, {"gzip", "none"}},
      {"4-byte signature wins over gzip", gz, gz.substr(0, 4), true, {described, "none"}},
      {"mismatching signature", gz, "BZh", true, {"gzip", "none"}},
      // No signature: the program takes the first stage whatever the data,
      // once; bidding goes on above it.
      {"no signature, doubly compressed", gzgz, "", false, {"gzip", described, "none"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Read r = read_through(
        [&](struct archive *a) {
          if (c.signature_form)
            ASSERT_EQ(archive_read_support_compression_program_signature(
                          a, decoder.c_str(), c.signature.data(), c.signature.size()),
                      ARCHIVE_OK);
          else
            ASSERT_EQ(archive_read_support_compression_program(a, decoder.c_str()), ARCHIVE_OK);
          ASSERT_EQ(archive_read_support_compression_gzip(a), ARCHIVE_OK);
        },
        c.input);
    ASSERT_EQ(r.open_status, ARCHIVE_OK) << r.error;
    EXPECT_EQ(r.chain, c.want_chain);
    EXPECT_EQ(r.drain_status, ARCHIVE_OK) << r.error;
    EXPECT_TRUE(r.bytes == data);
    EXPECT_EQ(r.close_status, ARCHIVE_OK) << r.close_error;
  }

  // Without a signature the data is not looked at: plain text goes through
  // the program too.
  const Read plain = read_through(
      [](struct archive *a) { archive_read_support_compression_program(a, "cat"); }, data);
  EXPECT_EQ(plain.chain, (std::vector<std::string>{"Program: cat", "none"}));
  EXPECT_TRUE(plain.bytes == data);
}

TEST_F(ProgramFilter, CommandArgumentsReachTheProgram) {
  // gzip with its arguments decodes; no shell runs, so ';' is only a word
  // handed to the program.
  const std::string data = sample(200000);
  const std::string packed = peer_filter("gzip -c", data);
  const Read r = read_through(
      [&](struct archive *a) { archive_read_support_compression_program(a, "gzip -d -c"); },
      packed);
  EXPECT_EQ(r.open_status, ARCHIVE_OK) << r.error;
  EXPECT_TRUE(r.bytes == data);
  const Read quoted = read_through(
      [&](struct archive *a) { archive_read_support_compression_program(a, "sh -c 'exit 7' ';'"); },
      packed);
  EXPECT_EQ(quoted.error, "Child process exited with status 7");
}

TEST_F(ProgramFilter, ReadFailuresAreErrors) {
  const std::string data = sample((10u << 20) + 123);
  struct Case {
    const char *label;
    std::string command;
    int want_open;   // at open the chain reads its first byte
    int want_drain;  // when the open succeeded
    std::string_view want_error;
    std::string_view want_bytes;  // at most these, delivered before the failure
    int want_close;
    std::string_view want_close_error;
  } cases[] = {
      // A failed open has already reaped the child and reported it; the
      // close after it has nothing left to say.
      {"not found", "no-such-program-here", ARCHIVE_FATAL, 0,
       "Can't launch external program `no-such-program-here': No such file or directory", "",
       ARCHIVE_OK, ""},
      {"exits 3 after all its output", program("cat-then-fail"), ARCHIVE_OK, ARCHIVE_FATAL,
       "Child process exited with status 3", data, ARCHIVE_WARN,
       "Child process exited with status 3"},
      {"killed by SIGTERM", program("die-by-term"), ARCHIVE_FATAL, 0,
       "Child process exited with signal 15", "", ARCHIVE_OK, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Read r = read_through(
        [&](struct archive *a) { archive_read_support_compression_program(a, c.command.c_str()); },
        data);
    EXPECT_EQ(r.open_status, c.want_open) << r.error;
    if (r.open_status == ARCHIVE_OK) {
      EXPECT_EQ(r.drain_status, c.want_drain);
    }
    EXPECT_EQ(r.error, c.want_error);
    // The block that meets the failed end is not handed out; what came
    // before it is the program's output as it was.
    EXPECT_LE(r.bytes.size(), c.want_bytes.size());
    EXPECT_TRUE(c.want_bytes.substr(0, r.bytes.size()) == r.bytes) << r.bytes.size() << " bytes";
    EXPECT_EQ(r.close_status, c.want_close);
    if (c.want_close != ARCHIVE_OK) {
      EXPECT_EQ(r.close_error, c.want_close_error);
    }
  }
}

TEST_F(ProgramFilter, ReadsFromProgramsThatDoNotFollowTheInput) {
  const std::string data = sample(10u << 20);
  // Stops reading its input after 1000 bytes: the rest cannot be written,
  // yet what it wrote is the stream and it ended well.
  const Read head = read_through(
      [&](struct archive *a) {
        archive_read_support_compression_program(a, program("head-1000").c_str());
      },
      data);
  EXPECT_EQ(head.drain_status, ARCHIVE_OK) << head.error;
  EXPECT_TRUE(head.bytes == data.substr(0, 1000));
  EXPECT_EQ(head.close_status, ARCHIVE_OK) << head.close_error;

  // Writes 30 MB before it reads anything.
  const Read talker = read_through(
      [&](struct archive *a) {
        archive_read_support_compression_program(a, program("talk-first").c_str());
      },
      data);
  EXPECT_EQ(talker.drain_status, ARCHIVE_OK) << talker.error;
  EXPECT_EQ(talker.bytes.size(), 30000000u);
  EXPECT_EQ(talker.bytes.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(talker.close_status, ARCHIVE_OK) << talker.close_error;
}

TEST_F(ProgramFilter, ClosingBeforeTheProgramEndsIsNotAnError) {
  // The program never ends by itself; closing after one block kills it with
  // SIGPIPE, which is how a reader that has what it needs stops it. Also with
  // SIGPIPE ignored here: the child gets the default action back.
  for (auto action : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(action == SIG_IGN ? "SIGPIPE ignored" : "SIGPIPE default");
    ::signal(SIGPIPE, action);
    const Read r = read_through(
        [](struct archive *a) { archive_read_support_compression_program(a, "yes"); }, "",
        65536);
    ASSERT_EQ(r.open_status, ARCHIVE_OK) << r.error;
    EXPECT_GE(r.bytes.size(), 65536u);
    EXPECT_EQ(r.bytes.substr(0, 4), "y\ny\n");
    EXPECT_EQ(r.close_status, ARCHIVE_OK) << r.close_error;
  }
}

ssize_t failing_source(struct archive *a, void *data, const void **block) {
  auto *calls = static_cast<int *>(data);
  static const char chunk[4096] = {'a'};
  if ((*calls)++ < 3) {
    *block = chunk;
    return sizeof chunk;
  }
  archive_set_error(a, EIO, "source broke");
  return ARCHIVE_FATAL;
}

TEST_F(ProgramFilter, UpstreamFailureEndsTheStream) {
  struct archive *a = archive_read_new();
  archive_read_support_compression_program(a, "cat");
  int calls = 0;
  int r = archive_read_open(a, &calls, nullptr, failing_source, nullptr);
  if (r == ARCHIVE_OK) {
    ssize_t avail = 0;
    while (__archive_read_ahead(as_read(a), 1, &avail) != nullptr)
      __archive_read_consume(as_read(a), avail);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
  }
  EXPECT_STREQ(archive_error_string(a), "source broke");
  archive_read_finish(a);
}

// ---- Write side ---------------------------------------------------------------

// The raw format of compressor_test_support.h asks for padding here, which
// the program compressor must not do.

struct Written {
  std::string name_before_open;
  std::string name_after_open;
  int code_after_open = -1;
  int open_status = ARCHIVE_FATAL;
  int write_status = ARCHIVE_FATAL;  // OK when every piece was taken
  std::string write_error;
  int close_status = ARCHIVE_FATAL;
  std::string close_error;
  std::string name_after_close;
  int64_t position_uncompressed = 0;
  int64_t position_compressed = 0;
  Sink sink;
};

Written write_through(const std::string &command, std::string_view data, int bytes_per_block,
                      size_t accept_at_most = SIZE_MAX, bool client_fails = false) {
  Written w;
  w.sink.accept_at_most = accept_at_most;
  w.sink.fail = client_fails;
  struct archive *a = archive_write_new();
  EXPECT_EQ(archive_write_set_compression_program(a, command.c_str()), ARCHIVE_OK);
  select_raw_format(a, true);
  archive_write_set_bytes_per_block(a, bytes_per_block);
  w.name_before_open = archive_compression_name(a);
  w.open_status = archive_write_open(a, &w.sink, nullptr, sink_write, nullptr);
  w.name_after_open = archive_compression_name(a);
  w.code_after_open = archive_compression(a);
  if (w.open_status == ARCHIVE_OK) {
    struct archive_entry *entry = archive_entry_new();
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    w.write_status = ARCHIVE_OK;
    constexpr size_t kPiece = 100000;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      const size_t n = std::min(kPiece, data.size() - at);
      const ssize_t got = archive_write_data(a, data.data() + at, n);
      if (got != static_cast<ssize_t>(n)) {
        w.write_status = static_cast<int>(got);
        w.write_error = archive_error_string(a);
        break;
      }
    }
  }
  w.close_status = archive_write_close(a);
  w.close_error = archive_error_string(a);
  w.name_after_close = archive_compression_name(a);
  w.position_uncompressed = archive_position_uncompressed(a);
  w.position_compressed = archive_position_compressed(a);
  archive_write_finish(a);
  return w;
}

TEST_F(ProgramFilter, WritesThroughPrograms) {
  const std::string data = sample(3u << 20);
  const std::string big = sample(kLarge);
  const std::string odd = sample(100001);
  struct Case {
    const char *label;
    std::string command;
    std::string_view input;
    int bytes_per_block;
    size_t accept_at_most;
    const char *peer;  // decodes the output back to the input; null: identity
  } cases[] = {
      {"gzip", "gzip", data, 10240, SIZE_MAX, "gzip -dc"},
      {"cat, large stream both ways", "cat", big, 10240, SIZE_MAX, nullptr},
      {"cat, client takes 100 bytes a call", "cat", data, 10240, 100, nullptr},
      {"cat, no blocking", "cat", data, 0, SIZE_MAX, nullptr},
      {"cat, odd block size", "cat", odd, 777, SIZE_MAX, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Written w = write_through(c.command, c.input, c.bytes_per_block, c.accept_at_most);
    EXPECT_EQ(w.name_before_open, "none");  // the name changes when the child starts
    EXPECT_EQ(w.name_after_open, "Program: " + c.command);
    EXPECT_EQ(w.code_after_open, ARCHIVE_COMPRESSION_PROGRAM);
    ASSERT_EQ(w.open_status, ARCHIVE_OK);
    EXPECT_EQ(w.write_status, ARCHIVE_OK) << w.write_error;
    EXPECT_EQ(w.close_status, ARCHIVE_OK) << w.close_error;
    EXPECT_EQ(w.name_after_close, "Program: " + c.command);
    const std::string decoded = c.peer != nullptr ? peer_filter(c.peer, w.sink.bytes) : w.sink.bytes;
    // Exactly the input: nothing padded on either side of the program.
    EXPECT_TRUE(decoded == c.input) << decoded.size() << " bytes, want " << c.input.size();
    EXPECT_EQ(w.position_uncompressed, static_cast<int64_t>(c.input.size()));
    EXPECT_EQ(w.position_compressed, static_cast<int64_t>(w.sink.bytes.size()));
    const size_t largest = c.bytes_per_block > 0 ? static_cast<size_t>(c.bytes_per_block) : 65536;
    for (size_t offer : w.sink.offers) ASSERT_LE(offer, largest);
  }
}

TEST_F(ProgramFilter, WriteFailuresAreErrors) {
  const std::string small = "a few bytes";
  const std::string data = sample(10u << 20);
  struct Case {
    const char *label;
    std::string command;
    std::string_view input;
    bool client_fails;
    int want_write;
    std::string_view want_write_error;
    int want_close;
    std::string_view want_close_error;
  } cases[] = {
      // Nothing is written to the programs that end at once (a write may or
      // may not meet them still running): their end shows at close.
      {"killed by SIGTERM", program("die-by-term"), "", false, ARCHIVE_OK, "", ARCHIVE_FATAL,
       "Filter exited with failure."},
      {"exits 3 after all its output", program("cat-then-fail"), small, false, ARCHIVE_OK, "",
       ARCHIVE_FATAL, "Filter exited with failure."},
      // Stops reading: the rest cannot be written (and this process lives).
      {"closes its input early", program("head-1000"), data, false, ARCHIVE_FATAL,
       "Can't write to filter", ARCHIVE_OK, ""},
      // The client's failure stops the stream; the program dies of the closed
      // pipe and the close stays fatal.
      {"client refuses", "cat", data, true, ARCHIVE_FATAL, "Can't write to filter",
       ARCHIVE_FATAL, "sink refuses"},
  };
  {
    // A program that cannot start fails the open, naming itself.
    const Written w = write_through("no-such-program-here --fast", "", 10240);
    EXPECT_EQ(w.open_status, ARCHIVE_FATAL);
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Written w = write_through(c.command, c.input, 10240, SIZE_MAX, c.client_fails);
    ASSERT_EQ(w.open_status, ARCHIVE_OK);
    EXPECT_EQ(w.write_status, c.want_write);
    EXPECT_EQ(w.write_error, c.want_write_error);
    EXPECT_EQ(w.close_status, c.want_close);
    if (c.want_close != ARCHIVE_OK) {
      EXPECT_EQ(w.close_error, c.want_close_error);
    }
  }
}

TEST_F(ProgramFilter, WritesToProgramsThatTalkFirst) {
  // 30 MB of output before it reads a byte: writing must drain it meanwhile.
  const Written w = write_through(program("talk-first"), sample(10u << 20), 10240);
  EXPECT_EQ(w.write_status, ARCHIVE_OK) << w.write_error;
  EXPECT_EQ(w.close_status, ARCHIVE_OK) << w.close_error;
  EXPECT_EQ(w.sink.bytes.size(), 30000000u);
  EXPECT_EQ(w.sink.bytes.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
