#include "err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char *cvfe_progname = "tessel";

namespace {

// Builds the whole line first and writes it with one call, so a diagnostic
// never interleaves with another writer's output on a shared standard error.
void print_diagnostic(int code, const char *format, va_list ap) {
  std::string line = cvfe_progname != nullptr ? cvfe_progname : "";
  line += ": ";
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= static_cast<int>(sizeof small)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    big.resize(static_cast<size_t>(n));
    line += big;
  } else if (n > 0) {
    line += small;
  }
  if (code != 0) {
    line += ": ";
    line += std::strerror(code);
  }
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Out of memory while building the line: the message is lost, but a
// diagnostic printer must never end the program on its own.
void print_or_drop(int code, const char *format, va_list ap) {
  try {
    print_diagnostic(code, format, ap);
  } catch (...) {
  }
}

}  // namespace

void cvfe_set_progname(int argc, char **argv, const char *program) {
  if (argc > 0 && argv[0] != nullptr) {
    const char *slash = std::strrchr(argv[0], '/');
    cvfe_progname = slash != nullptr ? slash + 1 : argv[0];
  } else {
    cvfe_progname = program;
  }
}

void cvfe_warnc(int code, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  print_or_drop(code, format, ap);
  va_end(ap);
}

void cvfe_errc(int status, int code, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  print_or_drop(code, format, ap);
  va_end(ap);
  cvfe_exit(status);
}

void (*cvfe_exit_hook)(int status) = nullptr;

void cvfe_exit(int status) {
  if (cvfe_exit_hook != nullptr) cvfe_exit_hook(status);
  std::exit(status);
}
