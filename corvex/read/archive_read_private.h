// Read side: the read handle and the module interfaces of the read pipeline.
//
// Bytes come from the client callbacks into the client stage; filter stages
// (decompressors, decoders) are stacked on top of it by bidding; one format
// module reads headers and data from the top stage. Modules never call the
// client directly: they look ahead, consume and skip through the read-ahead
// functions declared at the end of this header.
#ifndef CORVEX_READ_ARCHIVE_READ_PRIVATE_H
#define CORVEX_READ_ARCHIVE_READ_PRIVATE_H

#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"

struct archive_read;
struct archive_read_filter;

// A registered filter kind (decompressor or decoder). A slot is free when
// `bid` is null; __archive_read_get_bidder hands out a zero-filled free slot.
//
// bid():     inspects the stage's upcoming bytes with __archive_read_filter_ahead
//            without consuming; returns the number of bits it matched (> 0) or 0.
// init():    makes a new stage (whose `upstream` is already set) work: sets its
//            read, skip, close, data, name and code. Returns a status; on
//            failure the stage is released by the caller.
// options(): option handler, or null.
// free():    releases `data` at close, or null. Called once.
struct archive_read_filter_bidder {
  void *data;
  int (*bid)(struct archive_read_filter_bidder *, struct archive_read_filter *);
  int (*init)(struct archive_read_filter *);
  int (*options)(struct archive_read_filter_bidder *, const char *key, const char *value);
  int (*free)(struct archive_read_filter_bidder *);
};

// One stage of the read filter chain. Each stage pulls bytes from the stage
// below it (`upstream`) and hands out decoded bytes in blocks that it owns.
//
// read():  returns the size of the next block (> 0) in *block, 0 at the end of
//          the stream, or ARCHIVE_FATAL with a message on the handle. The block
//          stays valid until the next read() or close() on this stage.
// skip():  only the client stage has one: skips up to the request in the source
//          and returns how much it skipped (may be less), or a negative status.
// close(): releases the stage's private `data`; may be null.
//
// The copy_* and block_* fields belong to the read-ahead machinery; modules
// do not touch them.
struct archive_read_filter {
  struct archive_read_filter_bidder *bidder;  // null for the client stage
  struct archive_read_filter *upstream;       // null for the client stage
  struct archive_read *archive;
  ssize_t (*read)(struct archive_read_filter *, const void **block);
  int64_t (*skip)(struct archive_read_filter *, int64_t request);
  int (*close)(struct archive_read_filter *);
  void *data;
  const char *name;
  int code;

  // Assembles look-ahead that straddles blocks; owned, grows by doubling.
  char *copy_buffer;
  size_t copy_capacity;
  const char *copy_next;
  size_t copy_avail;

  // The last block returned by read().
  const char *block;
  size_t block_size;
  const char *block_next;
  size_t block_avail;

  char at_eof;  // read() has returned 0
  char fatal;   // read() or skip() failed; the stage is dead
};

// A registered format. A slot is free when `bid` is null. While any of these
// functions runs, the handle's `format` points at this descriptor, so a module
// finds its private state as `a->format->data`.
//
// bid():            inspects the top stage with read-ahead only; returns a bid
//                   (> 0 to be considered), 0 or -1 when the data is not in this
//                   format, or ARCHIVE_FATAL.
// options():        option handler (key, value or null), or null.
// read_header():    fills the (already cleared) entry from the next header.
//                   ARCHIVE_OK / WARN (entry usable), EOF (no more entries),
//                   RETRY, FAILED, FATAL.
// read_data():      the next data block of the entry, its size and its offset
//                   within the entry; ARCHIVE_EOF at the end of the data. The
//                   block belongs to the module (or the stage below) and stays
//                   valid until the next call on the handle.
// read_data_skip(): discards the rest of the entry's data, or null.
// cleanup():        releases `data` when the handle is finished, or null.
struct archive_format_descriptor {
  void *data;
  const char *name;
  int (*bid)(struct archive_read *);
  int (*options)(struct archive_read *, const char *key, const char *value);
  int (*read_header)(struct archive_read *, struct archive_entry *);
  int (*read_data)(struct archive_read *, const void **block, size_t *size, int64_t *offset);
  int (*read_data_skip)(struct archive_read *);
  int (*cleanup)(struct archive_read *);
};

struct archive_read_extract;  // extraction state, private to the extractor

struct archive_read {
  struct archive archive;

  struct archive_entry *entry;  // owned; handed out by archive_read_next_header

  // File that extraction must not overwrite.
  dev_t skip_file_dev;
  int64_t skip_file_ino;

  // State of archive_read_data.
  const char *data_block;
  int64_t data_offset;         // entry offset of data_block's next byte
  int64_t data_output_offset;  // entry offset of the next byte handed out
  size_t data_remaining;       // bytes left in data_block
  // Size the header gave the current entry when it is a regular file, else
  // -1. archive_read_data and archive_read_data_into_fd extend a hole after
  // the last data block up to it, so a sparse file comes out whole.
  int64_t data_entry_size;
  // Set by a format's read_header when the entry's data are the next this
  // many bytes of the top stage, stored as they are (not sparse, not encoded):
  // then archive_read_data_extent.cpp may hand them to the caller as a file
  // extent. -1 (the core's reset before each header) otherwise.
  int64_t data_raw_length;

  archive_read_callback *client_reader;
  archive_skip_callback *client_skipper;
  archive_close_callback *client_closer;
  archive_seek_callback *client_seeker;  // null: the source is read as a stream
  void *client_data;

  struct archive_read_filter_bidder bidders[16];
  int filter_threads;  // archive_read_set_compression_threads; 0 here means 1
  struct archive_read_filter *filter;  // top stage of the chain

  int64_t header_position;

  struct archive_format_descriptor formats[9];
  struct archive_format_descriptor *format;  // active format, null until chosen

  struct archive_read_extract *extract;  // owned
  int (*cleanup_archive_extract)(struct archive_read *);
};

inline struct archive_read *as_read(struct archive *a) {
  return reinterpret_cast<struct archive_read *>(a);
}

// Registration, called by the archive_read_support_* functions (state new).
// Returns ARCHIVE_WARN when a format with this `bid` is already registered
// (the caller releases its `data`).
int __archive_read_register_format(
    struct archive_read *, void *data, const char *name, int (*bid)(struct archive_read *),
    int (*options)(struct archive_read *, const char *, const char *),
    int (*read_header)(struct archive_read *, struct archive_entry *),
    int (*read_data)(struct archive_read *, const void **, size_t *, int64_t *),
    int (*read_data_skip)(struct archive_read *), int (*cleanup)(struct archive_read *));
struct archive_read_filter_bidder *__archive_read_get_bidder(struct archive_read *);

// The read-ahead contract.
//
// *_ahead(min, &avail): a pointer to at least `min` (>= 1) contiguous bytes at
//   the current position, not consumed. `avail` (may be null) receives how many
//   bytes are readable at the pointer (possibly more than min). When the stream
//   ends first: null and avail = bytes remaining (0 at the very end). On error:
//   null and avail = ARCHIVE_FATAL (message on the handle). The bytes stay
//   valid until the next ahead, consume or skip on the same stage.
// *_consume(n): advances by n <= the avail of the last successful ahead.
//   __archive_read_consume also adds n to position_uncompressed.
// *_skip(n): advances by up to n bytes using buffered bytes, the stage's skip
//   (a seek, on the client stage) and finally reading; returns the count
//   skipped (less only at the end of the stream) or a negative status.
// __archive_read_skip: a short skip is an error ("Truncated input file ...",
//   ARCHIVE_FATAL).
const void *__archive_read_ahead(struct archive_read *, size_t min, ssize_t *avail);
const void *__archive_read_filter_ahead(struct archive_read_filter *, size_t min,
                                        ssize_t *avail);
int64_t __archive_read_consume(struct archive_read *, int64_t n);
int64_t __archive_read_filter_consume(struct archive_read_filter *, int64_t n);
int64_t __archive_read_skip(struct archive_read *, int64_t n);
int64_t __archive_read_skip_lenient(struct archive_read *, int64_t n);
int64_t __archive_read_filter_skip(struct archive_read_filter *, int64_t n);


// Random access, for formats that want to read the source out of order (the
// zip central directory at the end, ISO9660 extents, the xar heap).
//
// __archive_read_seekable: true when a client seek callback is set and the
//   format sits directly on the client stage. Seeking never goes through a
//   decompressor: a compressed archive is always read as a stream, and the
//   format must then work as it would on a pipe.
// __archive_read_seek(offset, whence): only the active format may call it,
//   and only when __archive_read_seekable said yes. Moves the read-ahead to
//   `offset` of the source (SEEK_SET, SEEK_CUR from the next unconsumed byte,
//   SEEK_END) and returns the new position, or ARCHIVE_FATAL with a message
//   (the stage is then dead). A forward move inside the bytes already
//   buffered is a consume; any other move drops the buffered block and the
//   copy buffer, so every pointer handed out by an earlier *_ahead is invalid
//   after a seek, even one that did not move. position_uncompressed and
//   position_compressed become the new position.
bool __archive_read_seekable(struct archive_read *);
int64_t __archive_read_seek(struct archive_read *, int64_t offset, int whence);
// __archive_read_skip_forward(n): what __archive_read_skip does (n bytes, a
//   short skip is ARCHIVE_FATAL with a message), by a seek when the source is
//   seekable, so that bytes passed over are never read. For formats that
//   jump over data they do not need (file data while listing).
int64_t __archive_read_skip_forward(struct archive_read *, int64_t n);

#endif
