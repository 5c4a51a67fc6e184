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
  // While options are returned the cursor walks the command line; at the end
  // it is the operand list, whose words are command-line words or the -C/-T
  // markers, each marker followed by its argument.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    int code = tessel_getopt(&t);
    if (code == -1) break;
    if (t.argc < 0 || t.argv + t.argc != end) std::abort();
    // optarg must point into one of the words.
    if (t.optarg != nullptr && !args.inside(t.optarg)) std::abort();
  }
  if (t.argc < 0 || static_cast<size_t>(t.argc) > 2 * size + 2 || t.argv[t.argc] != nullptr) std::abort();
  for (int i = 0; i < t.argc; ++i) {
    if (t.argv[i] == tessel_chdir_word || t.argv[i] == tessel_files_word) {
      if (++i >= t.argc || !args.inside(t.argv[i])) std::abort();
    } else if (!args.inside(t.argv[i])) {
      std::abort();
    }
  }
  // After the end, the parser stays at the end.
  char **const operands = t.argv;
  if (tessel_getopt(&t) != -1 || t.argv != operands) std::abort();
  return 0;
}
