// Arbitrary command lines through cpio_getopt, and each -R argument through
// owner_parse. The input is split at NUL bytes into words after the program
// name. The parser only warns and returns '?', so it never ends the process;
// run with -close_fd_mask=2 to keep its warnings off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words{"pellin"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);

  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char **const end = argv.data() + words.size();

  cpio c{};
  c.argc = static_cast<int>(words.size());
  c.argv = argv.data();
  cpio_getopt_reset();
  // Each call consumes at least one letter or word, so the input bounds the
  // number of calls; the bound here only turns a parser loop into a crash.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    int code = cpio_getopt(&c);
    if (c.argc < 0 || c.argv + c.argc != end) std::abort();
    if (code == -1) break;
    if (c.argument != nullptr) {
      bool inside = false;
      for (const std::string &w : words)
        if (c.argument >= w.data() && c.argument <= w.data() + w.size()) inside = true;
      if (!inside) std::abort();
    }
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
