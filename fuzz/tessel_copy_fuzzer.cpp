// tessel's copy of an archive's entries into a writer, through tessel's own
// main: -c with an @archive operand into every format it writes, and -r and
// -u, which read the archive to its end before appending a file, and
// --delete -f -, which copies the archive from standard input to standard
// output without a member. The first
// byte picks the mode, the rest is the archive. Created archives go to a
// file in the scratch directory, uncompressed: a member that claims
// gigabytes (a sparse map, a cut cpio member that the writer pads) then
// meets the harness's file size limit at once, where a compressor would
// spend seconds squeezing the zeros. See program_loop.h for the scratch
// directory and how an early exit returns here.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "program_loop.h"
#include "tessel.h"

namespace {

const std::vector<std::string> kModes[] = {
    {"tessel", "-cf", "out", "@%A"},
    {"tessel", "-cf", "out", "--format", "ustar", "@%A"},
    {"tessel", "-cf", "out", "--format", "cpio", "@%A"},
    {"tessel", "-cf", "out", "--format", "newc", "@%A"},
    {"tessel", "-cf", "out", "--format", "zip", "--options", "zip:compression=store", "@%A"},
    {"tessel", "-cf", "out", "--format", "ar", "@%A"},
    {"tessel", "-cf", "out", "--format", "argnu", "@%A"},
    {"tessel", "-cf", "out", "--format", "shar", "@%A"},
    {"tessel", "-cf", "out", "--format", "mtree", "@%A"},
    {"tessel", "-cf", "out", "--format", "pax", "@%A"},
    {"tessel", "-cf", "out", "--format", "shardump", "@%A"},
    {"tessel", "-rf", "%A", "new"},
    {"tessel", "-uf", "%A", "new"},
    {"tessel", "--delete", "-f", "-", "*a*"},
};
// The mode that reads the archive on standard input.
constexpr size_t kDeleteMode = 13;

// The file that -r and -u append, made in the scratch directory.
void make_new_file() {
  const int fd = ::open("new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "appended\n", 9);
    ::close(fd);
  }
}

// Standard input becomes the fuzz input, read from its start.
void archive_on_standard_input() {
  const int fd = ::open(program_loop::Harness::get().archive_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, 0);
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t mode = data[0] % std::size(kModes);
  program_loop::Harness::get().run(tessel_main, kModes[mode], data + 1, size - 1,
                                   mode == kDeleteMode ? archive_on_standard_input : make_new_file);
  return 0;
}
