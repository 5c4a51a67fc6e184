// The common head of every handle, shared by the read handle, the write
// handle, the disk writer and the disk reader.
//
// Each kind's record begins with `struct archive archive;` so a pointer to the
// kind's record and a pointer to its head are interchangeable. The public
// entry points check the kind tag and the state with __archive_check_magic,
// which aborts the process on misuse; errors are reported by status codes
// with a message left in the head (archive_set_error).
#ifndef CORVEX_CORE_ARCHIVE_PRIVATE_H
#define CORVEX_CORE_ARCHIVE_PRIVATE_H

#include <cstdint>

#include "archive.h"
#include "archive_string.h"

#define ARCHIVE_READ_MAGIC (0x00deb0c5U)
#define ARCHIVE_WRITE_MAGIC (0xb0c5c0deU)
#define ARCHIVE_WRITE_DISK_MAGIC (0xc001b0c5U)
#define ARCHIVE_READ_DISK_MAGIC (0x0badb0c5U)

#define ARCHIVE_STATE_NEW 1U
#define ARCHIVE_STATE_HEADER 2U
#define ARCHIVE_STATE_DATA 4U
#define ARCHIVE_STATE_EOF 0x10U
#define ARCHIVE_STATE_CLOSED 0x20U
#define ARCHIVE_STATE_FATAL 0x8000U
#define ARCHIVE_STATE_ANY 0xFFFFU

// The per-kind operations through which the generic dispatchers
// (archive_read_close, archive_write_header, ...) reach a handle. Slots a
// kind does not fill are null; the dispatchers refuse a null slot with
// ARCHIVE_FATAL and an ARCHIVE_ERRNO_PROGRAMMER message.
struct archive_vtable {
  int (*archive_close)(struct archive *);
  int (*archive_finish)(struct archive *);
  int (*archive_write_header)(struct archive *, struct archive_entry *);
  int (*archive_write_finish_entry)(struct archive *);
  ssize_t (*archive_write_data)(struct archive *, const void *, size_t);
  ssize_t (*archive_write_data_block)(struct archive *, const void *, size_t, int64_t);
};

struct archive {
  unsigned int magic;  // kind tag; 0 just before the memory is released
  unsigned int state;  // exactly one ARCHIVE_STATE_* bit
  const struct archive_vtable *vtable;

  int format;
  const char *format_name;  // static text, never owned

  int compression;
  const char *compression_name;  // static, or owned by the filter that set it

  int64_t position_uncompressed;  // bytes on the archive-data side
  int64_t position_compressed;    // bytes exchanged with the client

  int file_count;  // header calls made on the handle

  int error_number;
  const char *error;  // points into error_string, or null
  struct archive_string error_string;
};

// Aborts the process with the "INTERNAL ERROR: Function ..." diagnostic when
// the handle's tag is not `magic` or its state shares no bit with `states`.
void __archive_check_magic(struct archive *, unsigned int magic, unsigned int states,
                           const char *function_name);

// Reports an internal failure with no error path and exits with `retvalue`.
[[noreturn]] void __archive_errx(int retvalue, const char *message);

// Extracts the next option that applies to `module` from an option string.
// Returns the characters consumed (> 0) with key and value filled, 0 when no
// further option applies, -1 when the string is malformed. `key_size` must be
// at least 1 and `value_size` at least 2 (every caller uses 64).
int __archive_parse_options(const char *text, const char *module, int key_size, char *key,
                            int value_size, char *value);

// Releases the handle's error buffer; used by each kind's finish.
void __archive_free_error(struct archive *);

// The processors this process may run on (its CPU affinity, which a
// container or taskset narrows), at least 1: what "one thread per core"
// means for every module.
int __archive_usable_processors();

#endif
