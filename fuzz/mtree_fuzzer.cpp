// Feeds arbitrary bytes to the mtree reader and drains every entry's data.
// The reader looks files up relative to the working directory, so the
// fuzzer works in an empty directory of its own: runs stay repeatable and
// never read the tree they were started in.
#include <stdlib.h>
#include <unistd.h>

#include "fuzz_read_driver.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/mtree-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct archive *a = archive_read_new();
  archive_read_support_format_mtree(a);
  // A reader that fails without advancing must not hang us. Absolute names
  // may reach big files on the machine; their data proves nothing more after
  // the first blocks.
  fuzz_read::drain_entries(a, data, size, fuzz_read::EntryLimits{100000, 1 << 30, 1 << 20},
                           fuzz_read::read_every_entry);
  archive_read_finish(a);
  return 0;
}
