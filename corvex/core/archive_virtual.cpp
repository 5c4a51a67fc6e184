// The generic dispatchers: each forwards to the slot of the handle's
// operations table. They check nothing themselves; the operation they reach
// checks kind and state under its own public name. A slot that the handle's
// kind does not fill is refused with ARCHIVE_FATAL rather than followed.
#include "archive.h"
#include "core/archive_private.h"

namespace {

int refuse(struct archive *a, const char *operation) {
  archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "%s is not supported by this kind of handle",
                    operation);
  return ARCHIVE_FATAL;
}

}  // namespace

extern "C" {

int archive_read_close(struct archive *a) {
  if (a->vtable == nullptr || a->vtable->archive_close == nullptr)
    return refuse(a, "archive_read_close");
  return a->vtable->archive_close(a);
}

int archive_write_close(struct archive *a) {
  if (a->vtable == nullptr || a->vtable->archive_close == nullptr)
    return refuse(a, "archive_write_close");
  return a->vtable->archive_close(a);
}

int archive_read_finish(struct archive *a) {
  if (a == nullptr) return ARCHIVE_OK;
  if (a->vtable == nullptr || a->vtable->archive_finish == nullptr)
    return refuse(a, "archive_read_finish");
  return a->vtable->archive_finish(a);
}

int archive_write_finish(struct archive *a) {
  if (a == nullptr) return ARCHIVE_OK;
  if (a->vtable == nullptr || a->vtable->archive_finish == nullptr)
    return refuse(a, "archive_write_finish");
  return a->vtable->archive_finish(a);
}

int archive_write_header(struct archive *a, struct archive_entry *entry) {
  ++a->file_count;
  if (a->vtable == nullptr || a->vtable->archive_write_header == nullptr)
    return refuse(a, "archive_write_header");
  return a->vtable->archive_write_header(a, entry);
}

int archive_write_finish_entry(struct archive *a) {
  if (a->vtable == nullptr || a->vtable->archive_write_finish_entry == nullptr)
    return refuse(a, "archive_write_finish_entry");
  return a->vtable->archive_write_finish_entry(a);
}

ssize_t archive_write_data(struct archive *a, const void *buffer, size_t size) {
  if (a->vtable == nullptr || a->vtable->archive_write_data == nullptr)
    return refuse(a, "archive_write_data");
  return a->vtable->archive_write_data(a, buffer, size);
}

ssize_t archive_write_data_block(struct archive *a, const void *buffer, size_t size,
                                 int64_t offset) {
  if (a->vtable == nullptr || a->vtable->archive_write_data_block == nullptr)
    return refuse(a, "archive_write_data_block");
  return a->vtable->archive_write_data_block(a, buffer, size, offset);
}

}  // extern "C"
