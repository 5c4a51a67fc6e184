// tessel's read modes on any bytes, through tessel's own main: the listing
// (-t, and -tv with its long format), extraction into an empty scratch
// directory with the default flags, with -p (and sparse files), without
// owners and permissions (as a user who is not root extracts), and -xO.
// The first byte picks the mode, the rest is the archive. See
// program_loop.h for the scratch directory and how an early exit returns.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "program_loop.h"
#include "tessel.h"

namespace {

const std::vector<std::string> kModes[] = {
    {"tessel", "-tf", "%A"},
    {"tessel", "-tvf", "%A"},
    {"tessel", "-xf", "%A"},
    {"tessel", "-xpSf", "%A"},
    {"tessel", "-xkm", "--no-same-owner", "--no-same-permissions", "-f", "%A"},
    {"tessel", "-xOf", "%A"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  program_loop::Harness::get().run(tessel_main, kModes[data[0] % std::size(kModes)], data + 1,
                                   size - 1);
  return 0;
}
