// Feeds arbitrary bytes to the xar reader and drains every entry's data.
//
// The TOC is compressed, so mutations of whole archives rarely reach the XML
// machine with well-formed text. Each input is therefore read twice: once as
// an archive, once as the XML of a TOC (compressed here) followed by the same
// bytes as its heap.
#include <zlib.h>

#include <string>

#include "fuzz_read_driver.h"

namespace {

// From a seekable source (heap data behind the current place is sought
// back) and as a stream (where it cannot be).
void read_as_archive(const uint8_t *data, size_t size) {
  for (fuzz_read::Opening opening : {fuzz_read::Opening::kSeekable, fuzz_read::Opening::kStream}) {
    struct archive *a = archive_read_new();
    archive_read_support_format_xar(a);
    fuzz_read::drain_entries(a, data, size, fuzz_read::kDefaultLimits,
                             fuzz_read::read_every_entry, opening);
    archive_read_finish(a);
  }
}

void put_be(std::string &out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  read_as_archive(data, size);

  uLongf ztoc_size = compressBound(size);
  std::string archive;
  put_be(archive, 0x78617221, 4);
  put_be(archive, 28, 2);
  put_be(archive, 1, 2);
  std::string ztoc(ztoc_size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(ztoc.data()), &ztoc_size, data, size, 1) != Z_OK)
    return 0;
  ztoc.resize(ztoc_size);
  put_be(archive, ztoc_size, 8);
  put_be(archive, size, 8);
  put_be(archive, size > 0 ? data[0] % 3 : 0, 4);
  archive += ztoc;
  archive.append(reinterpret_cast<const char *>(data), size);
  read_as_archive(reinterpret_cast<const uint8_t *>(archive.data()), archive.size());
  return 0;
}
