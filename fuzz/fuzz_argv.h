// Shared piece of the command-line fuzzers: the input split at NUL bytes
// into words after the program name, and an argv over them.
// Header-only: each fuzzer is its own program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_argv {

// Owns the words; `argv` points into them and ends in a null pointer, `end`
// is the slot of that null. Not copyable: the pointers would dangle.
class FuzzArgv {
 public:
  FuzzArgv(const char *program, const uint8_t *data, size_t size) : words_{program} {
    std::string word;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        words_.push_back(word);
        word.clear();
      } else {
        word.push_back(static_cast<char>(data[i]));
      }
    }
    if (!word.empty()) words_.push_back(word);
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  FuzzArgv(const FuzzArgv &) = delete;
  FuzzArgv &operator=(const FuzzArgv &) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return argv_.data(); }
  char **end() { return argv_.data() + words_.size(); }

  // Whether `p` points into one of the words (or at its terminating NUL).
  bool inside(const char *p) const {
    for (const std::string &w : words_)
      if (p >= w.data() && p <= w.data() + w.size()) return true;
    return false;
  }

 private:
  std::vector<std::string> words_;
  std::vector<char *> argv_;
};

}  // namespace fuzz_argv
