// Arbitrary command lines through tessel_getopt. The input is split at NUL
// bytes into words after the program name. The parser only warns and returns
// '?', so it never ends the process; run with -close_fd_mask=2 to keep its
// warnings off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_argv.h"
#include "tessel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_argv::FuzzArgv args("tessel", data, size);
  char **const end = args.end();

  tessel t{};
  t.argc = args.argc();
  t.argv = args.argv();
  tessel_getopt_reset();
  // Each call consumes at least one letter or word, so the input bounds the
  // number of calls; the bound here only turns a parser loop into a crash.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    int code = tessel_getopt(&t);
    if (t.argc < 0 || t.argv + t.argc != end) std::abort();
    if (code == -1) break;
    // optarg must point into one of the words.
    if (t.optarg != nullptr && !args.inside(t.optarg)) std::abort();
  }
  // After the end, the parser stays at the end.
  if (tessel_getopt(&t) != -1 || t.argv + t.argc != end) std::abort();
  return 0;
}
