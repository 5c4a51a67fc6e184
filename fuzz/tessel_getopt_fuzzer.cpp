// Arbitrary command lines through tessel_getopt. The input is split at NUL
// bytes into words after the program name. The parser only warns and returns
// '?', so it never ends the process; run with -close_fd_mask=2 to keep its
// warnings off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words{"tessel"};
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

  tessel t{};
  t.argc = static_cast<int>(words.size());
  t.argv = argv.data();
  tessel_getopt_reset();
  // Each call consumes at least one letter or word, so the input bounds the
  // number of calls; the bound here only turns a parser loop into a crash.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    int code = tessel_getopt(&t);
    if (t.argc < 0 || t.argv + t.argc != end) std::abort();
    if (code == -1) break;
    if (t.optarg != nullptr) {
      // optarg must point into one of the words.
      bool inside = false;
      for (const std::string &w : words)
        if (t.optarg >= w.data() && t.optarg <= w.data() + w.size()) inside = true;
      if (!inside) std::abort();
    }
  }
  // After the end, the parser stays at the end.
  if (tessel_getopt(&t) != -1 || t.argv + t.argc != end) std::abort();
  return 0;
}
