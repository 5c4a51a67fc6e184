// Any text is a time or -1: never a crash, overflow or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "getdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool zone_set = [] {
    // A zone with summer time exercises the local-rule paths.
    setenv("TZ", "America/New_York", 1);
    tzset();
    return true;
  }();
  (void)zone_set;
  const std::string text(reinterpret_cast<const char *>(data), size);
  // Two "now"s: an ordinary one and one past 2038.
  (void)get_date(1276097445, text.c_str());
  (void)get_date(4102444800 + 12345, text.c_str());
  return 0;
}
