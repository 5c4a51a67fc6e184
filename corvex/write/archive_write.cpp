// The write handle: settings, option routing, open, the header/data/entry
// sequence and close. The core only sequences the stages; the bytes are made
// by the format writer and blocked by the compressor (see
// archive_write_private.h for the two contracts).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

// Shared by every handle: format writers only ever read it.
constexpr unsigned char kZeroBlock[1024] = {};

int write_close(struct archive *);
int write_finish(struct archive *);
int write_header(struct archive *, struct archive_entry *);
int write_finish_entry(struct archive *);
ssize_t write_data(struct archive *, const void *, size_t);

constexpr struct archive_vtable kWriteVtable = {
    write_close, write_finish, write_header, write_finish_entry, write_data,
    nullptr,  // data blocks are for the disk writer only
};

// Status codes get lower as they get more severe, so the smaller one is the worse: ARCHIVE_WARN
// against ARCHIVE_OK gives ARCHIVE_WARN.
int worse(int r1, int r2) { return r1 < r2 ? r1 : r2; }

// One option string routed to one stage. `module` is the stage's name,
// matched against "module:" prefixes.
int apply_options(struct archive_write *a, const char *text, const char *module,
                  int (*options)(struct archive_write *, const char *, const char *),
                  const char *malformed_message) {
  char key[64];
  char value[64];
  int result = ARCHIVE_OK;
  for (;;) {
    // The parser returns the number of characters it used, 0 at the end of the text and a negative
    // value on malformed text. Options handed over before the malformed part stay applied.
    int used = __archive_parse_options(text, module, sizeof(key), key, sizeof(value), value);
    if (used < 0) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", malformed_message);
      return ARCHIVE_WARN;
    }
    if (used == 0) return result;
    text += used;
    // An empty value reaches the stage as null, so the stage tests the pointer and not for an
    // empty string.
    int r = options(a, key, value[0] == '\0' ? nullptr : value);
    // A fatal result ends the walk at once. Other failures are noted as ARCHIVE_WARN and the loop
    // goes on, so one unknown key does not stop the options after it.
    if (r == ARCHIVE_FATAL) return r;
    if (r < ARCHIVE_OK) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", key);
      result = ARCHIVE_WARN;
    }
  }
}

// Ends the open entry, if there is one, and makes the handle ready for the next header. With no
// entry open it returns ARCHIVE_OK, so a second call in a row does nothing.
int finish_entry_now(struct archive_write *a) {
  int r = ARCHIVE_OK;
  if (a->archive.state == ARCHIVE_STATE_DATA && a->format_finish_entry != nullptr)
    r = a->format_finish_entry(a);
  // The state changes even when the format's finish failed; otherwise the next header or the close
  // would finish the same entry twice.
  a->archive.state = ARCHIVE_STATE_HEADER;
  return r;
}

int write_finish_entry(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
  return finish_entry_now(as_write(_a));
}

int write_header(struct archive *_a, struct archive_entry *entry) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_header");
  struct archive_write *a = as_write(_a);
  archive_clear_error(_a);
  // The previous entry is finished here, so callers may go from one header to the next without
  // finishing entries themselves. A warning from it is kept in r1 and merged into the final
  // result; anything worse stops before the new header is written.
  int r1 = finish_entry_now(a);
  if (r1 < ARCHIVE_OK && r1 != ARCHIVE_WARN) return r1;

  // A zero device or inode switches this test off. On a match nothing has been written for the
  // entry and the state is back at header, so the caller can go on with the next entry.
  if (a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
      archive_entry_dev(entry) == a->skip_file_dev &&
      archive_entry_ino64(entry) == a->skip_file_ino) {
    archive_set_error(_a, 0, "Can't add archive to itself");
    return ARCHIVE_FAILED;
  }
  if (a->format_write_header == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER,
                      "No format has been selected for this archive");
    return ARCHIVE_FATAL;
  }
  // archive_write_open() enters the header state before it looks for a compressor, so a handle
  // whose open failed can pass the state check above and is caught here.
  if (a->compressor.write == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "The archive is not open for writing");
    return ARCHIVE_FATAL;
  }
  int r2 = a->format_write_header(a, entry);
  // Metadata is checked when the header came out with at most a warning; the check receives r2 and
  // its own result replaces it.
  if (r2 >= ARCHIVE_WARN) r2 = __archive_write_check_metadata(a, entry, r2);
  // Set whatever r2 is, so the next header or the close still calls the format's finish for this
  // entry.
  _a->state = ARCHIVE_STATE_DATA;
  return worse(r1, r2);
}

// Data written before a format was chosen: a programmer error.
int no_format_selected(struct archive *_a) {
  archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No format has been selected for this archive");
  return ARCHIVE_FATAL;
}

ssize_t write_data(struct archive *_a, const void *buffer, size_t size) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
  struct archive_write *a = as_write(_a);
  archive_clear_error(_a);
  if (a->format_write_data == nullptr) return no_format_selected(_a);
  return a->format_write_data(a, buffer, size);
}

// Shuts the stages down in the order the bytes flow: open entry, format, compressor, client. A
// failing stage does not stop the later ones, so their resources are still released, and the worst
// result is returned. Closing a closed handle gives ARCHIVE_OK.
int write_close(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_close");
  struct archive_write *a = as_write(_a);
  if (_a->state == ARCHIVE_STATE_CLOSED) return ARCHIVE_OK;
  int r = ARCHIVE_OK;
  if (_a->state == ARCHIVE_STATE_DATA && a->format_finish_entry != nullptr)
    r = worse(r, a->format_finish_entry(a));
  if (a->format_finish != nullptr) r = worse(r, a->format_finish(a));
  if (a->format_destroy != nullptr) r = worse(r, a->format_destroy(a));
  // The format's private data is gone after format_destroy, so its pointers are cleared before the
  // later stages run.
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = nullptr;
  a->format_write_data = nullptr;
  a->format_data_room = nullptr;
  a->format_data_taken = nullptr;
  a->format_finish_entry = nullptr;
  a->format_finish = nullptr;
  a->format_destroy = nullptr;
  a->format_data = nullptr;
  // This must follow format_finish, which may still send trailing bytes through the compressor,
  // and must come before the client closer, because finishing may flush the last block to the
  // client.
  if (a->compressor.finish != nullptr) r = worse(r, a->compressor.finish(a));
  a->compressor.init = nullptr;
  a->compressor.write = nullptr;
  a->compressor.write_from_fd = nullptr;
  a->compressor.finish = nullptr;
  // The closer was stored before the compressor started, so it runs here even after a failed open.
  if (a->client_closer != nullptr) r = worse(r, a->client_closer(_a, a->client_data));
  a->client_closer = nullptr;
  a->client_writer = nullptr;
  a->client_opener = nullptr;
  _a->state = ARCHIVE_STATE_CLOSED;
  return r;
}

// Closes the handle if needed, then frees it, so the handle is invalid afterwards whatever the
// result. The error text goes too, so a caller who wants the message of a failed close must close
// first, read it and then finish.
int write_finish(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_finish");
  int r = ARCHIVE_OK;
  if (_a->state != ARCHIVE_STATE_CLOSED) r = archive_write_close(_a);
  __archive_free_error(_a);
  _a->magic = 0;
  // Takes back the ownership that archive_write_new() released; the handle is deleted on return.
  std::unique_ptr<struct archive_write> owner(as_write(_a));
  return r;
}

// Its callers use the result without testing it, so a failed check is not reported to them through
// the return value.
struct archive_write *checked(struct archive *_a, unsigned int states, const char *name) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, states, name);
  return as_write(_a);
}

// Below this many bytes, moving data in the kernel saves less than the
// write it costs to empty the output chunk in front of it: small files are
// read into the chunk instead.
constexpr size_t kDirectMinimum = 256 * 1024;
// Also the most that one call moves through the copy path: a 3 MiB request reads at most 1 MiB.
constexpr size_t kCopyBufferSize = 1024 * 1024;

// archive_write_data_from_fd without the checks: in the kernel when the
// format, the compressor and the archive allow it, else through the bounce
// buffer and the format's write_data.
ssize_t data_from_fd(struct archive_write *a, int fd, int64_t offset, size_t length) {
  // The result is the number of bytes taken, which may be less than `length`; the caller advances
  // the offset by it and calls again. 0 means no progress, and negative values are errors.
  if (length == 0) return 0;
  if (length >= kDirectMinimum && a->format_data_room != nullptr &&
      a->compressor.write_from_fd != nullptr) {
    const uint64_t room = a->format_data_room(a);
    if (room == 0) return 0;
    // The minimum is taken in 64 bits, so a large room is not cut down first; the result is at
    // most `length` and fits size_t. With 1 MiB asked and 300000 bytes of room, n is 300000.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, room));
    const ssize_t moved = a->compressor.write_from_fd(a, fd, offset, n);
    // These bytes bypassed format_write_data, so the format must be told about them to keep its
    // count of the entry right.
    if (moved > 0) a->format_data_taken(a, static_cast<uint64_t>(moved));
    // ARCHIVE_RETRY means that the direct way is not possible here, and the same range goes
    // through the copy below. Any other result, 0 included, is final.
    if (moved != ARCHIVE_RETRY) return moved;
  }
  // Allocated on the first copy and kept for later calls. Failure throws std::bad_alloc, which
  // archive_write_data_from_fd() turns into an error.
  if (a->copy_buffer == nullptr) {
    a->copy_buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferSize);
    a->copy_buffer_size = kCopyBufferSize;
  }
  const size_t want = std::min(length, a->copy_buffer_size);
  ssize_t got;
  do {
    // pread leaves the descriptor's own position alone, so progress depends on `offset` alone. A
    // read interrupted by a signal is repeated.
    got = ::pread(fd, a->copy_buffer.get(), want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    archive_set_error(&a->archive, errno, "Read error");
    return ARCHIVE_FAILED;
  }
  if (got == 0) return 0;
  // The format may take fewer bytes than were read; its count is returned, and the rest is read
  // again at the caller's next offset.
  return a->format_write_data(a, a->copy_buffer.get(), static_cast<size_t>(got));
}

}  // namespace

// Gives the padded length of the final output, `used` being the bytes at hand. With 10240-byte
// blocks and 25000 used, 20480 are whole blocks and 4520 remain. A last-block unit of 512 rounds
// these up to 4608, giving 25088; a unit of 0 or less fills the block, giving 30720.
size_t __archive_write_last_block_size(const struct archive_write *a, size_t used) {
  if (a->bytes_per_block <= 0) return used;
  const size_t per_block = static_cast<size_t>(a->bytes_per_block);
  const size_t whole = used / per_block * per_block;
  const size_t rest = used - whole;
  if (rest == 0) return used;
  size_t target = per_block;
  if (a->bytes_in_last_block > 0) {
    size_t unit = static_cast<size_t>(a->bytes_in_last_block);
    target = (rest + unit - 1) / unit * unit;
  }
  // Keeps the last block within a full one when the unit does not divide the block size: 7000
  // bytes left with a unit of 6000 round to 12000, cut to 10240.
  target = std::min(target, per_block);
  return whole + std::max(rest, target);
}

// Size of the pieces the output is gathered into, 0 when unblocked. For a regular file it is the
// block size rounded up to at least 1 MiB: 10240 gives 103 blocks, 1054720 bytes. Other outputs
// get exactly one block, since on a tape the write size sets the record size.
size_t __archive_write_output_chunk(const struct archive_write *a) {
  if (a->bytes_per_block <= 0) return 0;
  const size_t block = static_cast<size_t>(a->bytes_per_block);
  if (!a->client_is_regular_file) return block;
  constexpr size_t kRegularFileChunk = size_t{1} << 20;
  return std::max<size_t>(1, (kRegularFileChunk + block - 1) / block) * block;
}

int __archive_write_output(struct archive_write *a, const void *buffer, size_t length) {
  if (a->compressor.write == nullptr) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                      "The archive is not open for writing");
    return ARCHIVE_FATAL;
  }
  return a->compressor.write(a, buffer, length);
}

// Writes zeros in pieces of the shared zero block: 2500 bytes go out as 1024, 1024 and 452. The
// first failure stops it with the rest unwritten.
int __archive_write_nulls(struct archive_write *a, size_t length) {
  while (length > 0) {
    size_t piece = std::min(length, a->null_length);
    int r = __archive_write_output(a, a->nulls, piece);
    if (r < ARCHIVE_OK) return r;
    length -= piece;
  }
  return ARCHIVE_OK;
}

extern "C" {

struct archive *archive_write_new(void) {
  std::unique_ptr<struct archive_write> a;
  try {
    a = std::make_unique<struct archive_write>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  a->archive.magic = ARCHIVE_WRITE_MAGIC;
  a->archive.state = ARCHIVE_STATE_NEW;
  a->archive.vtable = &kWriteVtable;
  a->bytes_per_block = 10240;
  // A value of 0 or less pads the last block to full size, see __archive_write_last_block_size().
  a->bytes_in_last_block = -1;
  // 0 is a valid descriptor, so -1 stands for none.
  a->client_fd = -1;
  a->client_fd_start = -1;
  a->nulls = kZeroBlock;
  a->null_length = sizeof(kZeroBlock);
  // From here the caller owns the handle, until archive_write_finish() frees it.
  struct archive *handle = &a.release()->archive;
  archive_write_set_compression_none(handle);
  return handle;
}

ssize_t archive_write_data_from_fd(struct archive *_a, int fd, int64_t offset, size_t length) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_DATA,
                        "archive_write_data_from_fd");
  struct archive_write *a = as_write(_a);
  archive_clear_error(_a);
  if (a->format_write_data == nullptr) return no_format_selected(_a);
  if (offset < 0) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "Negative file offset");
    return ARCHIVE_FATAL;
  }
  // Exceptions must not cross the C interface, so a failed buffer allocation becomes a fatal
  // status here.
  try {
    return data_from_fd(a, fd, offset, length);
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate data copy buffer");
    return ARCHIVE_FATAL;
  }
}

// Accepted before open only. 0 is allowed and means unblocked output without padding.
int archive_write_set_bytes_per_block(struct archive *_a, int bytes_per_block) {
  struct archive_write *a =
      checked(_a, ARCHIVE_STATE_NEW, "archive_write_set_bytes_per_block");
  if (bytes_per_block < 0) {
    // A negative size would become an enormous buffer request at open.
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "Invalid block size %d", bytes_per_block);
    return ARCHIVE_FATAL;
  }
  a->bytes_per_block = bytes_per_block;
  return ARCHIVE_OK;
}

int archive_write_get_bytes_per_block(struct archive *_a) {
  return checked(_a, ARCHIVE_STATE_ANY, "archive_write_get_bytes_per_block")->bytes_per_block;
}

int archive_write_set_bytes_in_last_block(struct archive *_a, int bytes) {
  checked(_a, ARCHIVE_STATE_ANY, "archive_write_set_bytes_in_last_block")->bytes_in_last_block =
      bytes;
  return ARCHIVE_OK;
}

int archive_write_get_bytes_in_last_block(struct archive *_a) {
  return checked(_a, ARCHIVE_STATE_ANY, "archive_write_get_bytes_in_last_block")
      ->bytes_in_last_block;
}

// Allowed in any state, so the output file's identity can be given after it has been opened.
// write_header() compares each later entry with it.
int archive_write_set_skip_file(struct archive *_a, dev_t dev, int64_t ino) {
  struct archive_write *a = checked(_a, ARCHIVE_STATE_ANY, "archive_write_set_skip_file");
  a->skip_file_dev = dev;
  a->skip_file_ino = ino;
  return ARCHIVE_OK;
}

int archive_write_set_output_thread(struct archive *_a, int enable) {
  checked(_a, ARCHIVE_STATE_NEW, "archive_write_set_output_thread")->output_thread_wanted =
      enable != 0;
  return ARCHIVE_OK;
}

int archive_write_set_format_options(struct archive *_a, const char *text) {
  struct archive_write *a = checked(_a, ARCHIVE_STATE_NEW, "archive_write_set_format_options");
  archive_clear_error(_a);
  if (text == nullptr || *text == '\0') return ARCHIVE_OK;
  // A format without options ignores the text silently, unlike a compressor without options, which
  // warns.
  if (a->format_options == nullptr) return ARCHIVE_OK;
  return apply_options(a, text, a->format_name, a->format_options, "Malformed options string.");
}

int archive_write_set_compressor_options(struct archive *_a, const char *text) {
  struct archive_write *a =
      checked(_a, ARCHIVE_STATE_NEW, "archive_write_set_compressor_options");
  archive_clear_error(_a);
  if (text == nullptr || *text == '\0') return ARCHIVE_OK;
  if (a->compressor.options == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", text);
    return ARCHIVE_WARN;
  }
  return apply_options(a, text, _a->compression_name, a->compressor.options,
                       "Illegal format options.");
}

// Both stages see the whole string, and an option usually belongs to one of them, so a warning
// counts when both warn: a format that warns and a compressor that accepts give ARCHIVE_OK.
// Anything worse than a warning is returned at once.
int archive_write_set_options(struct archive *_a, const char *text) {
  int r1 = archive_write_set_format_options(_a, text);
  if (r1 < ARCHIVE_WARN) return r1;
  int r2 = archive_write_set_compressor_options(_a, text);
  if (r2 < ARCHIVE_WARN) return r2;
  return (r1 == ARCHIVE_WARN && r2 == ARCHIVE_WARN) ? ARCHIVE_WARN : ARCHIVE_OK;
}

int archive_write_open(struct archive *_a, void *client_data, archive_open_callback *opener,
                       archive_write_callback *writer, archive_close_callback *closer) {
  struct archive_write *a = checked(_a, ARCHIVE_STATE_NEW, "archive_write_open");
  archive_clear_error(_a);
  // Set before anything can fail, so a handle cannot be opened twice; after a failed open the
  // caller still has to finish it.
  _a->state = ARCHIVE_STATE_HEADER;
  a->client_data = client_data;
  a->client_writer = writer;
  a->client_opener = opener;
  a->client_closer = closer;
  if (a->compressor.init == nullptr) {
    archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No compressor has been selected");
    return ARCHIVE_FATAL;
  }
  // The callbacks are already stored because the compressor may need them while starting. The
  // format starts second, so that it can already write output through the compressor.
  int r = a->compressor.init(a);
  if (r == ARCHIVE_OK && a->format_init != nullptr) r = a->format_init(a);
  return r;
}

}  // extern "C"
