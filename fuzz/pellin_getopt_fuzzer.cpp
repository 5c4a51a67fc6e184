// Arbitrary command lines through cpio_getopt, and each -R argument through
// owner_parse. The input is split at NUL bytes into words after the program
// name. The parser only warns and returns '?', so it never ends the process;
// run with -close_fd_mask=2 to keep its warnings off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpio.h"
#include "fuzz_argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_argv::FuzzArgv args("pellin", data, size);
  char **const end = args.end();

  cpio c{};
  c.argc = args.argc();
  c.argv = args.argv();
  cpio_getopt_reset();
  // Each call consumes at least one letter or word, so the input bounds the
  // number of calls; the bound here only turns a parser loop into a crash.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    int code = cpio_getopt(&c);
    if (c.argc < 0 || c.argv + c.argc != end) std::abort();
    if (code == -1) break;
    if (c.argument != nullptr && !args.inside(c.argument)) std::abort();
    if (code == 'R' && c.argument != nullptr) {
      int uid = 0, gid = 0;
      const char *message = owner_parse(c.argument, &uid, &gid);
      if (message != nullptr && std::strlen(message) > 127) std::abort();
      if (message == nullptr && (uid < -1 || gid < -1)) std::abort();
    }
  }
  if (cpio_getopt(&c) != -1 || c.argv + c.argc != end) std::abort();
  return 0;
}
