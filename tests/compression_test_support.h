// Helpers shared by the compression read and write tests: peer programs, a
// scratch directory, whole-file I/O, sample data and raw deflate data.
#ifndef CORVEX_TESTS_COMPRESSION_TEST_SUPPORT_H
#define CORVEX_TESTS_COMPRESSION_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace compression_test {

inline bool have_program(const char *name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A fresh directory under /tmp, removed with everything in it at the end of
// the scope.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/compression_test_XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `size` bytes of mixed content from `seed`: text lines (compressible), each
// `before` + its offset + `after`, between runs of 64 noise bytes.
inline std::string mixed_sample(size_t size, uint32_t seed, std::string_view before,
                                std::string_view after) {
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    seed = seed * 1103515245 + 12345;
    if ((seed >> 16) % 3 == 0) {
      const std::string offset = std::to_string(data.size());
      data.append(before).append(offset).append(after);
    } else {
      for (int i = 0; i < 64; ++i) {
        seed = seed * 1103515245 + 12345;
        data.push_back(static_cast<char>(seed >> 24));
      }
    }
  }
  data.resize(size);
  return data;
}

// `data` as raw deflate data (no zlib or gzip wrapper), level 6.
inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace compression_test

#endif
