// Shared steps of the compressors (see archive_write_compressor_support.h).
#include "write/archive_write_compressor_support.h"

#include <algorithm>
#include <cstring>
#include <thread>

// Holds the steps compressors share: being installed on a handle, parsing their options, and
// passing output to the client writer. Compressed bytes collect in a CompressorBlock; send_full
// passes on a whole block in one client call, and __archive_write_client_last_block pads and sends
// the remainder at the end. Both paths add only what the client accepted to position_compressed.
void __archive_write_install_compressor(struct archive_write *a, void *config,
                                        int (*init)(struct archive_write *),
                                        int (*options)(struct archive_write *, const char *,
                                                       const char *),
                                        int (*finish)(struct archive_write *), int code,
                                        const char *name) {
  if (a->compressor.finish != nullptr) {
    a->compressor.finish(a);
    archive_clear_error(&a->archive);
  }
  // Resets the whole slot first, so no field of the previous compressor survives beside the new
  // callbacks.
  a->compressor = archive_write_compressor{};
  a->compressor.config = config;
  a->compressor.init = init;
  a->compressor.options = options;
  a->compressor.finish = finish;
  a->archive.compression = code;
  a->archive.compression_name = name;
}

int __archive_write_compression_level(const char *key, const char *value) {
  if (std::strcmp(key, "compression-level") != 0) return -1;
  // The tests run left to right, so value[1] is read only after value[0] proved to be a digit: "6"
  // gives 6, while "10" and "" give -1.
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return -1;
  return value[0] - '0';
}

int __archive_write_thread_count(const char *value) {
  if (value == nullptr || *value == '\0') return -1;
  int count = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    count = count * 10 + (*p - '0');
    // Checking after each digit keeps count at 10249 or less (1024 * 10 + 9), so a long string of
    // digits can't overflow it.
    if (count > 1024) return -1;
  }
  if (count == 0) count = __archive_usable_processors();
  return count;
}

int __archive_write_call_opener(struct archive_write *a) {
  if (a->client_opener == nullptr) return 0;
  return a->client_opener(&a->archive, a->client_data);
}

int __archive_write_no_client_writer(struct archive_write *a) {
  archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                    "No write callback is registered?  This is probably an internal programming "
                    "error.");
  return ARCHIVE_FATAL;
}

int __archive_write_client_all(struct archive_write *a, const unsigned char *p, size_t length) {
  while (length > 0) {
    const ssize_t written = a->client_writer(&a->archive, a->client_data, p, length);
    if (written <= 0) return ARCHIVE_FATAL;
    // Capped at what was offered, so a client that reports more can't make length wrap around or
    // push p past the end.
    const size_t taken = std::min(static_cast<size_t>(written), length);
    a->archive.position_compressed += static_cast<int64_t>(taken);
    p += taken;
    length -= taken;
  }
  return ARCHIVE_OK;
}

int __archive_write_client_last_block(struct archive_write *a, unsigned char *block,
                                      size_t capacity, size_t used) {
  if (used == 0) return ARCHIVE_OK;
  const size_t send = std::min(__archive_write_last_block_size(a, used), capacity);
  // Needs used to be no more than send, as the difference is unsigned. With 700 bytes used and a
  // send size of 1024, 324 zeros follow the data.
  std::memset(block + used, 0, send - used);
  return __archive_write_client_all(a, block, send);
}

int CompressorBlock::allocate(struct archive_write *a) {
  size_ = __archive_write_output_chunk(a);
  try {
    bytes_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

// Makes a single client call and reports through kept how many bytes remain at the front. If the
// client takes 4096 of 10240, the other 6144 move to offset 0 and new output must start behind
// them.
int CompressorBlock::send_full(struct archive_write *a, size_t *kept) {
  const ssize_t written = a->client_writer(&a->archive, a->client_data, bytes_.get(), size_);
  if (written <= 0) return ARCHIVE_FATAL;
  const size_t taken = std::min(static_cast<size_t>(written), size_);
  a->archive.position_compressed += static_cast<int64_t>(taken);
  *kept = size_ - taken;
  // The two ranges overlap when less than half was taken, which memmove allows and memcpy does
  // not.
  if (*kept > 0) std::memmove(bytes_.get(), bytes_.get() + taken, *kept);
  return ARCHIVE_OK;
}
