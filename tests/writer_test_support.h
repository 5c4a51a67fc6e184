// Helpers shared by the format-writer tests: an owning entry pointer, a
// client writer that collects the archive in a string, a scratch directory
// and whole-file I/O for the interoperability cases, and running a peer
// program.
#ifndef CORVEX_TESTS_WRITER_TEST_SUPPORT_H
#define CORVEX_TESTS_WRITER_TEST_SUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"

namespace writer_test {

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<struct archive_entry, EntryFree>;

// A client writer whose client data is a std::string: appends every block
// and takes it whole.
inline ssize_t append_to_string(struct archive *, void *data, const void *buffer,
                                size_t length) {
  static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
  return static_cast<ssize_t>(length);
}

// The directory `name`.<pid> in the system's temporary directory, made empty
// at the start and removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &name)
      : path_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string read_file_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the file at `path` hold `bytes`; its directory must exist.
inline void write_file_bytes(const std::filesystem::path &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a shell command printed on its standard output, and its wait status
// (-1 when it could not be started).
struct CommandResult {
  int status;
  std::string output;
};

inline CommandResult run_command(const std::string &command) {
  CommandResult result{-1, {}};
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) result.output.append(buf, n);
  result.status = pclose(p);
  return result;
}

}  // namespace writer_test

#endif
