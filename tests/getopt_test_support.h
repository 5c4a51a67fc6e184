// Fixtures of the option-parser tests of both programs: a writable command
// line, one parsed option, and a run of a parser to its end.
#ifndef TESTS_GETOPT_TEST_SUPPORT_H
#define TESTS_GETOPT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// A writable copy of a command line, NULL-terminated, argv[0] included.
class Argv {
 public:
  Argv(std::initializer_list<const char *> words) { copy(words); }
  Argv(std::initializer_list<std::string> words) { copy(words); }
  int argc() const { return static_cast<int>(storage_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  template <typename Words>
  void copy(const Words &words) {
    for (const auto &w : words) storage_.emplace_back(w);
    for (std::string &s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }

  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

// One option as the parser returned it.
struct Got {
  int code;
  std::string arg;  // kNone when the argument is null
  bool operator==(const Got &) const = default;
};
inline void PrintTo(const Got &g, std::ostream *os) {
  if (g.code > ' ' && g.code < 127)
    *os << "'" << static_cast<char>(g.code) << "'";
  else
    *os << g.code;
  *os << "/" << g.arg;
}

inline const std::string kNone = "(none)";

struct GetoptResult {
  std::vector<Got> options;
  std::vector<std::string> operands;  // the words left after the options
  std::string messages;               // standard error, exactly
};

// Calls `next` until it returns -1 (at most 100 times), keeping each option
// with its argument as `optarg` holds it after the call, and what the parser
// printed. `argc` and `argv` are the cursor the parser moves; it must end
// where the command line `args` ends, unless `own_operand_list` (a parser
// that hands out a list of its own).
template <typename Next>
GetoptResult collect_options(Argv &args, const int &argc, char **const &argv,
                             const char *const &optarg, Next next, bool own_operand_list = false) {
  GetoptResult r;
  testing::internal::CaptureStderr();
  for (int guard = 0; guard < 100; ++guard) {
    int code = next();
    if (code == -1) break;
    r.options.push_back({code, optarg ? optarg : kNone});
  }
  r.messages = testing::internal::GetCapturedStderr();
  if (own_operand_list)
    EXPECT_EQ(argv[argc], nullptr) << "the operand list does not end with a null pointer";
  else
    EXPECT_EQ(argv + argc, args.argv() + args.argc()) << "argc and argv disagree";
  for (int i = 0; i < argc; ++i) r.operands.emplace_back(argv[i]);
  return r;
}

#endif
