// Option strings through the library's option parser, the way the read and
// write sides use it: parse, advance by the result, repeat. The first byte
// picks the module name and the key and value buffer sizes, so short buffers
// get exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/archive_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const char *const kModules[] = {"gzip", "tar", "iso9660", "a", "zip-x", ""};
  const uint8_t selector = data[0];
  const char *module = kModules[selector % (sizeof kModules / sizeof kModules[0])];
  const int key_size = 1 + (selector >> 4 & 0x7) * 9;    // 1 .. 64
  // A key without a value stores "1", so the value buffer needs two bytes.
  const int value_size = 2 + (selector >> 1 & 0x7) * 9;  // 2 .. 65
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));  // the parser reads C strings

  // Exactly sized buffers so that an overrun is caught by the sanitizer.
  std::vector<char> key(static_cast<size_t>(key_size));
  std::vector<char> value(static_cast<size_t>(value_size));
  const char *p = text.c_str();
  const char *const end = p + text.size();
  for (;;) {
    int used = __archive_parse_options(p, module, key_size, key.data(), value_size, value.data());
    if (used <= 0) break;
    if (used > end - p) std::abort();
    if (std::strlen(key.data()) >= static_cast<size_t>(key_size)) std::abort();
    if (std::strlen(value.data()) >= static_cast<size_t>(value_size)) std::abort();
    p += used;
  }
  return 0;
}
