// pellin's read modes on any bytes, through pellin's own main: the list
// (-it, and -itv with its long format) and copy-in into an empty scratch
// directory, as given (no directories made) and with -dmu. The first byte
// picks the mode, the rest is the archive. See program_loop.h for the
// scratch directory and how the modes' exit returns here.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cpio.h"
#include "program_loop.h"

namespace {

const std::vector<std::string> kModes[] = {
    {"pellin", "-it", "--quiet", "-I", "%A"},
    {"pellin", "-itv", "--quiet", "-I", "%A"},
    {"pellin", "-itvn", "--quiet", "-I", "%A"},
    {"pellin", "-i", "--quiet", "-I", "%A"},
    {"pellin", "-idmu", "--quiet", "-I", "%A"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  program_loop::Harness::get().run(pellin_main, kModes[data[0] % std::size(kModes)], data + 1,
                                   size - 1);
  return 0;
}
