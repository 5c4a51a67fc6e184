// Write side: the write handle and the module interfaces of the write pipeline.
//
// One format writer turns entries and data into archive bytes and hands every
// byte to the compressor's write(); the compressor transforms the stream and
// hands the client fixed-size blocks (the last one by the last-block rule).
#ifndef CORVEX_WRITE_ARCHIVE_WRITE_PRIVATE_H
#define CORVEX_WRITE_ARCHIVE_WRITE_PRIVATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_async_output.h"

struct archive_write;

// Compressor operations. Selection (archive_write_set_compression_NAME, state
// new) stores the configuration in `config` (owned by the compressor), sets
// `init`, `options` and possibly `finish`, and the handle's compression code
// and name.
//
// init(a):             called by open before the format's init. Calls the client
//                      opener first (a non-zero result is returned as is), then
//                      allocates its state in `data` and its output buffer of
//                      bytes_per_block, sets `write` and `finish`. OK or FATAL.
// options(a, k, v):    OK when known and acceptable, WARN when not, FATAL stops.
// write(a, buf, len):  takes all `len` bytes or fails (FATAL); adds len to
//                      position_uncompressed and client-accepted bytes to
//                      position_compressed.
// write_from_fd(a, fd, offset, len) (may be null): moves up to `len` bytes
//                      of `fd`'s file, from `offset`, into the archive file
//                      (client_fd) in the kernel, after the bytes written
//                      before; counts them as write does. Returns the bytes
//                      moved (> 0), 0 when `fd` has none at `offset`,
//                      ARCHIVE_RETRY when the kernel cannot move them (the
//                      caller copies them through write instead) or
//                      ARCHIVE_FATAL when the archive could not be written.
// finish(a):           called once by close; flushes (last-block rule), releases
//                      state and configuration. Must cope with no init.
struct archive_write_compressor {
  void *data;
  void *config;
  int (*init)(struct archive_write *);
  int (*options)(struct archive_write *, const char *key, const char *value);
  int (*write)(struct archive_write *, const void *buffer, size_t length);
  ssize_t (*write_from_fd)(struct archive_write *, int fd, int64_t offset, size_t length);
  int (*finish)(struct archive_write *);
};

struct archive_write {
  struct archive archive;

  // File that must not be archived into itself (both 0 = none).
  dev_t skip_file_dev;
  int64_t skip_file_ino;

  // 1024 zero bytes for format writers that pad.
  const unsigned char *nulls;
  size_t null_length;

  archive_open_callback *client_opener;
  archive_write_callback *client_writer;
  archive_close_callback *client_closer;
  void *client_data;

  int bytes_per_block;      // default 10240; 0 = no blocking ("none" only)
  int bytes_in_last_block;  // default -1 (not set)

  // Set by the descriptor clients when they open: the archive is a regular
  // file, so it is written in large chunks whatever the block size
  // (__archive_write_output_chunk), and `client_fd` (else -1) may receive
  // file data moved in the kernel (compressor.write_from_fd).
  bool client_is_regular_file;
  int client_fd;
  // Offset in client_fd's file at which the archive starts (it may be
  // appended to a file); -1 when unknown.
  int64_t client_fd_start;
  // archive_write_set_output_thread: a regular-file archive opened by the
  // descriptor clients is written by `async_output`'s thread (made at open,
  // finished by the client's close).
  bool output_thread_wanted;
  std::unique_ptr<AsyncOutput> async_output;

  // Bounce buffer of archive_write_data_from_fd when data cannot be moved
  // in the kernel; allocated on first use.
  std::unique_ptr<unsigned char[]> copy_buffer;
  size_t copy_buffer_size;

  // Set by ustar, pax, odc and newc: compressors pad the uncompressed stream
  // to a whole block before ending.
  int pad_uncompressed;
  int pad_uncompressed_byte;

  struct archive_write_compressor compressor;

  // Format-writer operations. Selection calls the current writer's destroy,
  // then sets these, the pad flag and the handle's format code and name.
  //   init (may be null):  called by open after the compressor's init.
  //   options (may be null): as for compressors.
  //   write_header:  writes the entry's header through compressor.write; may
  //                  change the entry (e.g. set its size to 0); status.
  //   write_data:    returns bytes consumed (fewer when the declared size is
  //                  reached) or a negative status.
  //   data_room (may be null): how many more bytes of the current entry's data
//                  the format stores exactly as given, with nothing between
//                  them; set only by formats whose data may be written
//                  around write_data (archive_write_data_from_fd).
//   data_taken:    with data_room: `n` (at most the room) such bytes were
//                  written to the archive directly.
//   finish_entry:  padding and whatever must follow the entry's data.
  //   finish (may be null): trailer / end blocks.
  //   destroy:       releases format_data.
  void *format_data;
  const char *format_name;  // module name used to route options
  int (*format_init)(struct archive_write *);
  int (*format_options)(struct archive_write *, const char *key, const char *value);
  int (*format_write_header)(struct archive_write *, struct archive_entry *);
  ssize_t (*format_write_data)(struct archive_write *, const void *buffer, size_t size);
  uint64_t (*format_data_room)(struct archive_write *);
  void (*format_data_taken)(struct archive_write *, uint64_t n);
  int (*format_finish_entry)(struct archive_write *);
  int (*format_finish)(struct archive_write *);
  int (*format_destroy)(struct archive_write *);

  // What the selected format can store beyond names, status and data
  // (ARCHIVE_WRITE_KEEPS_* bits). The format's selection sets it and its
  // destroy clears it; 0 for formats that store none of it.
  unsigned format_keeps;
  // The warning that the format drops some of it was given for this archive.
  bool metadata_loss_warned;
};

enum : unsigned {
  ARCHIVE_WRITE_KEEPS_XATTRS = 1U << 0,
  ARCHIVE_WRITE_KEEPS_ACLS = 1U << 1,
  ARCHIVE_WRITE_KEEPS_FFLAGS = 1U << 2,
  ARCHIVE_WRITE_KEEPS_SPARSE = 1U << 3,
};

// Called by the write core after the format wrote `entry`'s header with
// status `r`: for a format that cannot store holes the entry's sparse map is
// cleared (the caller then writes the whole data); for one that cannot store
// extended attributes, ACLs or file flags the entry carries, the first such
// entry of the archive gets one warning naming what is left out. Returns
// `r`, or ARCHIVE_WARN with that warning when `r` was ARCHIVE_OK.
int __archive_write_check_metadata(struct archive_write *, struct archive_entry *, int r);

inline struct archive_write *as_write(struct archive *a) {
  return reinterpret_cast<struct archive_write *>(a);
}

// The last-block rule: how many bytes to send for a final chunk holding
// `used` bytes (the caller pads with zeros from `used` up to the result). A
// chunk may hold several blocks; only its last, partial block is padded: to
// a whole block, or to a multiple of bytes_in_last_block when that is set.
size_t __archive_write_last_block_size(const struct archive_write *, size_t used);

// How many bytes the compressors gather before they hand them to the client:
// one block, or for a regular-file archive the smallest whole number of
// blocks that reaches 1 MiB (the block size only shapes the records of tapes,
// pipes and devices). With no blocking (bytes_per_block 0), 0.
size_t __archive_write_output_chunk(const struct archive_write *);

// Hands `length` bytes of format output to the compressor. Refuses with
// ARCHIVE_FATAL and a message when the archive is not open for writing (no
// compressor write, e.g. after a failed open); otherwise the compressor's
// write result.
int __archive_write_output(struct archive_write *, const void *buffer, size_t length);

// Writes `length` zero bytes through __archive_write_output, in pieces of at
// most the handle's zero block. Status as above.
int __archive_write_nulls(struct archive_write *, size_t length);

// Formats a ustar header for `entry` into the 512-byte `h`. `tartype` is the
// type flag to use, or -1 to derive it from the entry; `strict` refuses what
// ustar cannot hold exactly instead of approximating. Shared by the ustar and
// pax writers. Returns a status with a message on the handle.
int __archive_write_format_header_ustar(struct archive_write *, char h[512],
                                        struct archive_entry *, int tartype, int strict);

#endif
