// The read core: the read handle, the client stage, the filter chain built by
// bidding, the choice of format by bidding, the header/data state machine,
// option routing, and the read-ahead machinery every module reads through.
//
// Ownership: the handle owns its entry, every stage of the chain (and each
// stage's copy buffer), and calls the registered modules' release functions
// at close/finish. A block handed out by read-ahead is either a pointer into
// the stage's current block (owned by the stage's read()) or into the stage's
// copy buffer; it stays valid until the next ahead, consume or skip on that
// stage.
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "read/archive_read_private.h"

namespace {

// A filter chain deeper than this is taken as a self-reproducing stream (a
// compressed file whose content is itself) rather than real nesting.
constexpr int kMaxFilterStages = 25;
// Upper bound for one request to the client's skip callback; client_skip_proxy splits anything
// larger. A request of 2^62 + 5 is put as 2^62 first and then, if that was honoured in full, as 5.
constexpr int64_t kMaxClientSkip = int64_t{1} << 62;

int archive_read_close_op(struct archive *);
int archive_read_finish_op(struct archive *);

// Shared by the handles that archive_read_new creates; the table holds no per-handle state, so it
// can be const.
const struct archive_vtable kReadVtable = {
    archive_read_close_op, archive_read_finish_op, nullptr, nullptr, nullptr, nullptr,
};

// Stages and copy buffers live in plain pointers of the C records; these are
// their only allocators and releasers.
struct archive_read_filter *new_stage() noexcept {
  try {
    // Value initialisation matters here: null callbacks, empty buffers and cleared at_eof and
    // fatal flags are the starting state that read-ahead and release_stage rely on, and a null
    // bidder marks the client stage.
    return std::make_unique<struct archive_read_filter>().release();  // zero-filled
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

char *new_copy_buffer(size_t size) noexcept {
  try {
    // The bytes are left uninitialised because copy_avail records how many of them hold data, and
    // nothing past that count is handed out.
    return std::make_unique_for_overwrite<char[]>(size).release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void release_copy_buffer(char *buffer) { std::unique_ptr<char[]> owner(buffer); }

// Runs the stage's close and releases the stage record.
int release_stage(struct archive_read_filter *stage) {
  // The owner frees the record on return, after close has run. The order matters: close still
  // needs the stage's fields, and the copy buffer goes only once close is done with the stage.
  std::unique_ptr<struct archive_read_filter> owner(stage);
  int r = ARCHIVE_OK;
  if (stage->close != nullptr) r = stage->close(stage);
  release_copy_buffer(stage->copy_buffer);
  return r;
}

// Releases the chain from the top down, so a decoder is closed while the stage it reads from still
// exists. A failing close does not stop the loop; the lowest code seen is returned, and an empty
// chain gives ARCHIVE_OK.
int close_chain(struct archive_read *a) {
  int result = ARCHIVE_OK;
  while (a->filter != nullptr) {
    // Read before release_stage, which frees the record that holds the link.
    struct archive_read_filter *below = a->filter->upstream;
    int r = release_stage(a->filter);
    if (r < result) result = r;
    a->filter = below;
  }
  return result;
}

// Forgets the current block only. Bytes already gathered in the copy buffer stay readable, which
// the end-of-stream path in read-ahead depends on; callers that reposition the stream must reset
// the copy fields themselves.
void drop_block(struct archive_read_filter *stage) {
  stage->block = nullptr;
  stage->block_next = nullptr;
  stage->block_size = 0;
  stage->block_avail = 0;
}

// ---- The client stage: proxies for the client's callbacks. ----

ssize_t client_read_proxy(struct archive_read_filter *stage, const void **block) {
  struct archive_read *a = stage->archive;
  *block = nullptr;
  // *block was set to null first, so a callback that reports bytes but forgets to store a pointer
  // is caught below instead of being read through.
  ssize_t bytes = a->client_reader(&a->archive, stage->data, block);
  if (bytes > 0 && *block == nullptr) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                      "The read callback returned a size without a block");
    return ARCHIVE_FATAL;
  }
  // Counts bytes when the client delivers them, not when a stage above consumes them, so this
  // position can run ahead of what has been decoded. Zero means end of input and negative results
  // pass through; read-ahead turns those into a dead stage.
  if (bytes >= 0) a->archive.position_compressed += bytes;
  return bytes;
}

// May skip less than requested, or nothing without a skip callback. That is not an error:
// __archive_read_filter_skip reads and discards whatever is left over.
int64_t client_skip_proxy(struct archive_read_filter *stage, int64_t request) {
  struct archive_read *a = stage->archive;
  if (a->client_skipper == nullptr) return 0;
  int64_t total = 0;
  while (request > 0) {
    int64_t ask = request < kMaxClientSkip ? request : kMaxClientSkip;
    int64_t got = a->client_skipper(&a->archive, stage->data, ask);
    // A negative result is handed up as it is, and the caller marks the stage fatal. Zero only
    // says the client cannot skip further now, so the partial total is kept.
    if (got < 0) return got;
    if (got == 0) break;
    if (got > ask) got = ask;  // never believe more than was asked
    a->archive.position_compressed += got;
    total += got;
    request -= got;
  }
  return total;
}

// Runs the client's close callback through the ordinary release of the chain. The data pointers
// are cleared afterwards because the client may have freed what they point to.
int client_close_proxy(struct archive_read_filter *stage) {
  struct archive_read *a = stage->archive;
  int r = ARCHIVE_OK;
  if (a->client_closer != nullptr) r = a->client_closer(&a->archive, stage->data);
  stage->data = nullptr;
  a->client_data = nullptr;
  return r;
}

// ---- Chain building and format choice. ----

int build_chain(struct archive_read *a) {
  // Each round lets the registered bidders inspect the output of the current top stage and puts
  // the winner on top of it. Data compressed twice gains two stages in two rounds, and the third
  // round, with no positive bid, ends the loop.
  for (int depth = 0;; ++depth) {
    struct archive_read_filter_bidder *winner = nullptr;
    int best = 0;
    for (auto &bidder : a->bidders) {
      if (bidder.bid == nullptr) continue;
      int bid = bidder.bid(&bidder, a->filter);
      // Strictly greater, starting from 0: a bid of 0 or less cannot win, and on equal bids the
      // bidder in the earlier slot keeps the place.
      if (bid > best) {
        best = bid;
        winner = &bidder;
      }
    }
    if (winner == nullptr) {
      // A stage that failed while the kinds looked at its output made every
      // bid 0; its failure, with its message, is the result, not a chain
      // that seems complete.
      if (a->filter->fatal) {
        close_chain(a);
        return ARCHIVE_FATAL;
      }
      // The top stage describes the whole input to the caller; with no decoder added this is the
      // client stage, so the name is "none".
      a->archive.compression_name = a->filter->name;
      a->archive.compression = a->filter->code;
      return ARCHIVE_OK;
    }
    // Tested only after a bidder has won, with depth equal to the decoders already added.
    // Twenty-five decoders are therefore accepted, and it is the bid for a twenty-sixth that
    // fails.
    if (depth >= kMaxFilterStages) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Input requires too many filters for decoding");
      return ARCHIVE_FATAL;
    }
    struct archive_read_filter *stage = new_stage();
    if (stage == nullptr) {
      archive_set_error(&a->archive, ENOMEM, "No memory");
      return ARCHIVE_FATAL;
    }
    // These links are set before init runs, so that init can already reach its bidder, the handle
    // and the stage below.
    stage->bidder = winner;
    stage->archive = a;
    stage->upstream = a->filter;
    int r = winner->init(stage);
    if (r != ARCHIVE_OK) {
      // The stage is not yet on the chain, so it has to be released here; a->filter still names
      // the stage below, which stays in place for a later close or reopen.
      release_stage(stage);
      return r;
    }
    a->filter = stage;
    ssize_t avail = 0;
    // Asking for one byte makes the decoder start work now, so that a broken stream fails at open.
    // Empty output gives avail 0 and is accepted; only a negative value is a failure.
    __archive_read_filter_ahead(stage, 1, &avail);
    if (avail < 0) {
      close_chain(a);
      return ARCHIVE_FATAL;
    }
  }
}

// Runs once per handle, at the first header, because archive_read_next_header2 calls it only while
// a->format is null. The bids look at the top stage's output, so the chain must be complete by
// then.
int choose_format(struct archive_read *a) {
  int best_bid = 0;
  struct archive_format_descriptor *best = nullptr;
  bool any = false;
  for (auto &slot : a->formats) {
    if (slot.bid == nullptr) continue;
    any = true;
    // A module finds its own slot, and with it its data, through a->format, so the pointer has to
    // name the bidder during its call. It is reset to null after the loop until a winner is known.
    a->format = &slot;
    int bid = slot.bid(a);
    if (bid == ARCHIVE_FATAL) {
      a->format = nullptr;
      return ARCHIVE_FATAL;
    }
    // The first bidder seeds the comparison even with a negative bid, and a later one must be
    // strictly higher to replace it. With bids 10, 30, 30 the second module wins.
    if (best == nullptr || bid > best_bid) {
      best = &slot;
      best_bid = bid;
    }
  }
  a->format = nullptr;
  if (!any)
    __archive_errx(1,
                   "No formats were registered; you must invoke at least one "
                   "archive_read_support_format_XXX function in order to successfully read an "
                   "archive.");
  // At least one format is registered here, but a winning bid must still be 1 or more to count as
  // recognition.
  if (best_bid < 1) {
    // A filter that failed while the formats looked at its output made every
    // bid fail: its own message is the cause. A damaged compressed stream
    // may also decode to garbage before its decoder notices (bzip2 checks
    // a block's CRC at the block's end): reading on a little shows that
    // cause rather than an unknown format.
    constexpr int64_t kLookForFilterFailure = int64_t{4} << 20;
    // The client stage has no bidder, so plain input is not read any further. The count returned
    // by the skip is ignored: what matters is whether reading up to 4 MiB (4 << 20 bytes) sets the
    // fatal flag tested next.
    if (!a->filter->fatal && a->filter->bidder != nullptr)
      __archive_read_filter_skip(a->filter, kLookForFilterFailure);
    if (a->filter->fatal) return ARCHIVE_FATAL;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized archive format");
    return ARCHIVE_FATAL;
  }
  a->format = best;
  return ARCHIVE_OK;
}

// The data skip behind archive_read_data_skip, with the format's own result
// kept: ARCHIVE_EOF here means the stream ended inside the entry.
int skip_entry_data(struct archive_read *a) {
  int r;
  // A module with its own skip can step over the body cheaply; otherwise the blocks are fetched
  // and dropped until something other than ARCHIVE_OK comes back.
  if (a->format->read_data_skip != nullptr) {
    r = a->format->read_data_skip(a);
  } else {
    const void *block;
    size_t size;
    int64_t offset;
    while ((r = archive_read_data_block(&a->archive, &block, &size, &offset)) == ARCHIVE_OK) {
    }
    // In the fallback loop ARCHIVE_EOF is just the normal end of the entry's data. Turning it into
    // ARCHIVE_OK leaves ARCHIVE_EOF from this function to mean a premature end reported by the
    // module's own skip.
    if (r == ARCHIVE_EOF) r = ARCHIVE_OK;
  }
  // Must come after the loop above, since archive_read_data_block accepts only the data state. It
  // is set on failure as well; archive_read_next_header2 replaces it with the fatal state where
  // needed.
  a->archive.state = ARCHIVE_STATE_HEADER;
  return r;
}

// ---- Options. ----

constexpr int kOptionBuffer = 64;

// Walks one option string on behalf of several modules. The position is
// shared: what one module's parse consumed (including items for other
// modules before its own) is not seen by the modules after it.
struct OptionCursor {
  const char *position;
  int last = 0;  // result of the most recent parse

  // Calls handler(key, value-or-null) for each option addressed to `module`;
  // stops early on ARCHIVE_FATAL, which it returns.
  template <typename Handler>
  int feed(const char *module, Handler &&handler) {
    char key[kOptionBuffer];
    char value[kOptionBuffer];
    // A positive result is the number of characters the parse used up, and the next parse starts
    // after them. Zero ends the walk for this module and a negative value is left in `last` for
    // finish to judge.
    while ((last = __archive_parse_options(position, module, kOptionBuffer, key, kOptionBuffer,
                                           value)) > 0) {
      // An option without a value reaches the handler as a null pointer, not as an empty string.
      // Results other than ARCHIVE_FATAL are dropped, so one option a module declines does not
      // stop those after it.
      if (handler(key, value[0] == '\0' ? nullptr : value) == ARCHIVE_FATAL) return ARCHIVE_FATAL;
      position += last;
    }
    return ARCHIVE_OK;
  }

  // Called once all modules have been fed. Only the most recent parse decides the outcome, and
  // since `last` starts at 0 a cursor that was never fed reports success.
  int finish(struct archive_read *a) const {
    if (last != -1) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Illegal format options.");
    return ARCHIVE_WARN;
  }
};

int set_format_options(struct archive_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return ARCHIVE_OK;
  OptionCursor cursor{text};
  for (auto &slot : a->formats) {
    if (slot.options == nullptr || slot.name == nullptr) continue;
    // The slot is current only while its handler runs. Resetting a->format to null afterwards is
    // essential: archive_read_next_header2 takes a non-null format as already chosen and would
    // skip the bidding.
    int r = cursor.feed(slot.name, [&](const char *key, const char *value) {
      a->format = &slot;
      int handled = slot.options(a, key, value);
      a->format = nullptr;
      return handled;
    });
    if (r == ARCHIVE_FATAL) return r;
  }
  return cursor.finish(a);
}

// Routed by each stage's compression name, from the top of the chain down.
int set_filter_options(struct archive_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return ARCHIVE_OK;
  OptionCursor cursor{text};
  for (struct archive_read_filter *stage = a->filter; stage != nullptr; stage = stage->upstream) {
    struct archive_read_filter_bidder *bidder = stage->bidder;
    if (bidder == nullptr || bidder->options == nullptr || stage->name == nullptr) continue;
    int r = cursor.feed(stage->name, [&](const char *key, const char *value) {
      return bidder->options(bidder, key, value);
    });
    if (r == ARCHIVE_FATAL) return r;
  }
  return cursor.finish(a);
}

// ---- Close and finish. ----

int archive_read_close_op(struct archive *handle) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_close");
  struct archive_read *a = as_read(handle);
  archive_clear_error(handle);
  handle->state = ARCHIVE_STATE_CLOSED;
  int result = ARCHIVE_OK;
  if (a->cleanup_archive_extract != nullptr) {
    auto cleanup = a->cleanup_archive_extract;
    a->cleanup_archive_extract = nullptr;
    int r = cleanup(a);
    if (r < result) result = r;
  }
  // The chain goes before the bidders' data below, because stages keep a pointer to their bidder
  // and may still use it in their close.
  int r = close_chain(a);
  if (r < result) result = r;
  for (auto &bidder : a->bidders) {
    if (bidder.free == nullptr) continue;
    auto release = bidder.free;
    bidder.free = nullptr;  // a second close must not release the data again
    r = release(&bidder);
    bidder.data = nullptr;
    if (r < result) result = r;
  }
  return result;
}

// Closes the handle first if the caller has not, then releases the modules, the error text, the
// entry and the handle itself. The entry given out by archive_read_next_header dies here too, so a
// caller that wants it longer must clone it.
int archive_read_finish_op(struct archive *handle) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_finish");
  struct archive_read *a = as_read(handle);
  int result = ARCHIVE_OK;
  if (handle->state != ARCHIVE_STATE_CLOSED) result = archive_read_close_op(handle);
  for (auto &slot : a->formats) {
    if (slot.cleanup == nullptr) continue;
    // As in bidding, the cleanup finds its own data through a->format. Its result is not
    // collected; the code returned is that of the close alone.
    a->format = &slot;
    slot.cleanup(a);
  }
  a->format = nullptr;
  __archive_free_error(handle);
  archive_entry_free(a->entry);
  a->entry = nullptr;
  handle->magic = 0;
  // Takes over the allocation made in archive_read_new and frees it on return; `result` is a local
  // and so outlives the handle.
  std::unique_ptr<struct archive_read> owner(a);
  return result;
}

int open_client(struct archive_read *a, void *client_data, archive_open_callback *opener,
                archive_read_callback *reader, archive_skip_callback *skipper,
                archive_close_callback *closer) {
  archive_clear_error(&a->archive);
  if (reader == nullptr) __archive_errx(1, "No reader function provided to archive_read_open");
  if (opener != nullptr) {
    int r = opener(&a->archive, client_data);
    if (r != ARCHIVE_OK) {
      // No client stage exists yet, so closing the chain could not reach the closer; it is called
      // directly here, and again for the same reason when the stage cannot be allocated. Once the
      // stage is attached, client_close_proxy does this.
      if (closer != nullptr) closer(&a->archive, client_data);
      return r;
    }
  }
  // A chain left over from an earlier failed open goes first.
  close_chain(a);
  // Stored only after the old chain is gone: closing that chain calls the closer recorded in the
  // handle and then nulls client_data, which would otherwise hit the new client.
  a->client_reader = reader;
  a->client_skipper = skipper;
  a->client_closer = closer;
  a->client_data = client_data;
  struct archive_read_filter *stage = new_stage();
  if (stage == nullptr) {
    if (closer != nullptr) closer(&a->archive, client_data);
    archive_set_error(&a->archive, ENOMEM, "No memory");
    return ARCHIVE_FATAL;
  }
  // The bidder stays null from the zero-filled allocation. choose_format uses this to tell the
  // client stage from a decoder.
  stage->archive = a;
  stage->data = client_data;
  stage->read = client_read_proxy;
  stage->skip = client_skip_proxy;
  stage->close = client_close_proxy;
  stage->name = "none";
  stage->code = ARCHIVE_COMPRESSION_NONE;
  a->filter = stage;
  int r = build_chain(a);
  // On failure the state remains as it was, which lets the caller open the same handle again with
  // other input.
  if (r == ARCHIVE_OK) a->archive.state = ARCHIVE_STATE_HEADER;
  return r;
}

}  // namespace

// ---- Registration. ----

int __archive_read_register_format(
    struct archive_read *a, void *data, const char *name, int (*bid)(struct archive_read *),
    int (*options)(struct archive_read *, const char *, const char *),
    int (*read_header)(struct archive_read *, struct archive_entry *),
    int (*read_data)(struct archive_read *, const void **, size_t *, int64_t *),
    int (*read_data_skip)(struct archive_read *), int (*cleanup)(struct archive_read *)) {
  __archive_check_magic(&a->archive, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "__archive_read_register_format");
  // Slots fill from the front, so the first empty one ends the registered list. The bid function
  // serves as the module's identity: registering the same one again changes nothing and gives
  // ARCHIVE_WARN.
  for (auto &slot : a->formats) {
    if (slot.bid == bid) return ARCHIVE_WARN;
    if (slot.bid == nullptr) {
      slot.data = data;
      slot.name = name;
      slot.bid = bid;
      slot.options = options;
      slot.read_header = read_header;
      slot.read_data = read_data;
      slot.read_data_skip = read_data_skip;
      slot.cleanup = cleanup;
      return ARCHIVE_OK;
    }
  }
  __archive_errx(1, "Not enough slots for format registration");
}

struct archive_read_filter_bidder *__archive_read_get_bidder(struct archive_read *a) {
  __archive_check_magic(&a->archive, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "__archive_read_get_bidder");
  for (auto &slot : a->bidders) {
    // A slot counts as taken only once its bid is set. The caller must fill that in before asking
    // for another slot, or it would get the same one again.
    if (slot.bid == nullptr) {
      slot = {};
      return &slot;
    }
  }
  __archive_errx(1, "Not enough slots for compression registration");
}

// ---- Read-ahead. ----

const void *__archive_read_filter_ahead(struct archive_read_filter *stage, size_t min,
                                        ssize_t *avail) {
  // Returns a pointer to at least min contiguous bytes without consuming them; *avail may exceed
  // min. A null result with *avail of 0 or more means the stream ends after that many bytes, while
  // a negative *avail means failure. Each pass of the loop either answers, fetches a block or
  // moves bytes into the copy buffer.
  ssize_t ignored;
  if (avail == nullptr) avail = &ignored;
  if (min == 0) min = 1;
  for (;;) {
    // Failure is permanent: once the flag is set, bytes still buffered are withheld and later
    // calls fail in the same way.
    if (stage->fatal) {
      *avail = ARCHIVE_FATAL;
      return nullptr;
    }
    // Enough assembled in the copy buffer already.
    if (stage->copy_avail >= min && stage->copy_avail > 0) {
      *avail = static_cast<ssize_t>(stage->copy_avail);
      return stage->copy_next;
    }
    // The copied bytes are still in the current block: hand out the block.
    if (stage->block_size >= stage->block_avail + stage->copy_avail &&
        stage->block_avail + stage->copy_avail >= min) {
      // The unread copied bytes are the last ones taken from the block when the block has given
      // out at least that many. Say a 100-byte block has 98 left and 2 copied bytes are unread:
      // stepping back 2 offers all 100 without further copying. With 6 copied bytes unread, 104
      // exceeds 100, so some came from an earlier block and this branch is not taken.
      stage->block_next -= stage->copy_avail;
      stage->block_avail += stage->copy_avail;
      stage->copy_avail = 0;
      stage->copy_next = stage->copy_buffer;
      *avail = static_cast<ssize_t>(stage->block_avail);
      return stage->block_next;
    }
    // Make room after the buffered bytes for the whole request.
    if (stage->copy_next > stage->copy_buffer &&
        static_cast<size_t>(stage->copy_next - stage->copy_buffer) + min >
            stage->copy_capacity) {
      // Source and target may overlap, hence memmove. With capacity 16, copy_next at offset 12 and
      // min 6, 18 bytes would be needed, so the unread bytes move to the front.
      if (stage->copy_avail > 0) std::memmove(stage->copy_buffer, stage->copy_next, stage->copy_avail);
      stage->copy_next = stage->copy_buffer;
    }
    if (stage->block_avail == 0) {
      // Looked at only when the block is used up, so bytes read before the end was seen are still
      // delivered.
      if (stage->at_eof) {
        // What was gathered is all there is; report it on every call.
        *avail = static_cast<ssize_t>(stage->copy_avail);
        return nullptr;
      }
      const void *block = nullptr;
      // The stage may reuse its buffer here, which ends the life of the previous block. This point
      // is reached only with block_avail at 0, when any unread bytes have already been saved in
      // the copy buffer.
      ssize_t bytes = stage->read(stage, &block);
      if (bytes < 0) {
        drop_block(stage);
        stage->fatal = 1;
        *avail = ARCHIVE_FATAL;
        return nullptr;
      }
      if (bytes == 0) {
        // The gathered bytes survive the end of the stream: a request for 6 with 4 left returns
        // null and 4, and a following request for 4 succeeds.
        drop_block(stage);
        stage->at_eof = 1;
        *avail = static_cast<ssize_t>(stage->copy_avail);
        return nullptr;
      }
      stage->block = static_cast<const char *>(block);
      stage->block_next = stage->block;
      stage->block_size = static_cast<size_t>(bytes);
      stage->block_avail = stage->block_size;
      continue;
    }
    // Block bytes remain but do not satisfy the request contiguously:
    // assemble it in the copy buffer.
    if (stage->copy_capacity < min) {
      size_t capacity = stage->copy_capacity;
      if (capacity == 0) {
        capacity = min;
      } else {
        // Doubles until the request fits: from 6 with min 50 the steps are 12, 24, 48, 96. A
        // product that wraps is no larger than before, and capacity 0 then marks the overflow,
        // which is treated below as a failed allocation.
        while (capacity < min) {
          size_t doubled = capacity * 2;
          if (doubled <= capacity) {
            capacity = 0;
            break;
          }
          capacity = doubled;
        }
      }
      char *grown = capacity == 0 ? nullptr : new_copy_buffer(capacity);
      if (grown == nullptr) {
        archive_set_error(&stage->archive->archive, ENOMEM, "Unable to allocate copy buffer");
        stage->fatal = 1;
        *avail = ARCHIVE_FATAL;
        return nullptr;
      }
      // Only the unread bytes move over, and they must be copied before the old buffer they lie in
      // is released.
      if (stage->copy_avail > 0) std::memcpy(grown, stage->copy_next, stage->copy_avail);
      release_copy_buffer(stage->copy_buffer);
      stage->copy_buffer = grown;
      stage->copy_capacity = capacity;
      stage->copy_next = grown;
    }
    char *tail = const_cast<char *>(stage->copy_next) + stage->copy_avail;
    size_t room = stage->copy_capacity - static_cast<size_t>(tail - stage->copy_buffer);
    // Copies just enough to reach min, leaving the rest of the block to be handed out in place.
    // For min 6 with 4 bytes left in one block, 4 are copied, the next block is read and 2 more
    // follow.
    size_t wanted = min - stage->copy_avail;
    size_t take = room < wanted ? room : wanted;
    // The steps above guarantee that the buffer has space for the full request, and both the block
    // and the request have bytes outstanding, so take is at least 1 and the loop makes progress.
    if (take > stage->block_avail) take = stage->block_avail;
    std::memcpy(tail, stage->block_next, take);
    stage->copy_avail += take;
    stage->block_next += take;
    stage->block_avail -= take;
  }
}

const void *__archive_read_ahead(struct archive_read *a, size_t min, ssize_t *avail) {
  return __archive_read_filter_ahead(a->filter, min, avail);
}

// Releases bytes that a read-ahead has shown. Unread copied bytes precede the block in the stream,
// so while there are any the block is not touched directly; with 6 copied and n of 8, the call
// goes to the skip, which takes 6 from the copy and 2 from what follows.
int64_t __archive_read_filter_consume(struct archive_read_filter *stage, int64_t n) {
  if (n <= 0) return 0;
  size_t count = static_cast<uint64_t>(n) <= SIZE_MAX ? static_cast<size_t>(n) : SIZE_MAX;
  if (stage->copy_avail > 0) {
    if (count <= stage->copy_avail) {
      stage->copy_next += count;
      stage->copy_avail -= count;
      return n;
    }
  } else if (count <= stage->block_avail) {
    stage->block_next += count;
    stage->block_avail -= count;
    return n;
  }
  // More than the last read-ahead made available: advance through the
  // stream rather than past the end of a buffer.
  return __archive_read_filter_skip(stage, n);
}

// Also advances the position that headers and seeks are measured by. Code that reads from the top
// of the chain must consume through the handle-level functions, since the stage-level ones leave
// that position unchanged.
int64_t __archive_read_consume(struct archive_read *a, int64_t n) {
  int64_t consumed = __archive_read_filter_consume(a->filter, n);
  if (consumed > 0) a->archive.position_uncompressed += consumed;
  return consumed;
}

// Returns the number of bytes passed over, less than n if the stream ends first, or a negative
// value on failure. Buffered bytes go first in stream order, then the stage's own skip, then plain
// reading: of 100 bytes, 10 may come from the copy, 30 from the block, 40 from the skip and 20
// from reads.
int64_t __archive_read_filter_skip(struct archive_read_filter *stage, int64_t n) {
  if (stage->fatal) return -1;
  if (n <= 0) return 0;
  int64_t total = 0;
  uint64_t remaining = static_cast<uint64_t>(n);
  size_t from_copy = remaining < stage->copy_avail ? static_cast<size_t>(remaining) : stage->copy_avail;
  stage->copy_next += from_copy;
  stage->copy_avail -= from_copy;
  total += static_cast<int64_t>(from_copy);
  remaining -= from_copy;
  size_t from_block =
      remaining < stage->block_avail ? static_cast<size_t>(remaining) : stage->block_avail;
  stage->block_next += from_block;
  stage->block_avail -= from_block;
  total += static_cast<int64_t>(from_block);
  remaining -= from_block;
  if (remaining == 0) return total;

  if (stage->skip != nullptr && !stage->at_eof) {
    // Both buffers are empty at this point, so the stage's own position and the reader's agree;
    // skipping earlier would jump over bytes not yet accounted for.
    int64_t skipped = stage->skip(stage, static_cast<int64_t>(remaining));
    if (skipped < 0) {
      drop_block(stage);
      stage->fatal = 1;
      return skipped;
    }
    // Keeps an over-reported count from wrapping the unsigned remainder.
    if (static_cast<uint64_t>(skipped) > remaining) skipped = static_cast<int64_t>(remaining);
    total += skipped;
    remaining -= static_cast<uint64_t>(skipped);
    // Leaves nothing of the old block on offer, so the next read-ahead has to ask the stage for a
    // fresh one.
    stage->block_next = stage->block;
    stage->block_avail = 0;
    stage->block_size = 0;
  }
  while (remaining > 0) {
    ssize_t avail = 0;
    if (__archive_read_filter_ahead(stage, 1, &avail) == nullptr) {
      if (avail < 0) return avail;
      // The end of the stream is reported only by the short count, without an error message;
      // __archive_read_skip turns that into a truncation error.
      return total;
    }
    uint64_t take = static_cast<uint64_t>(avail) < remaining ? static_cast<uint64_t>(avail) : remaining;
    // take does not exceed what read-ahead just offered, so consume is satisfied from a buffer and
    // does not call back into this function.
    __archive_read_filter_consume(stage, static_cast<int64_t>(take));
    total += static_cast<int64_t>(take);
    remaining -= take;
  }
  return total;
}

// For callers that can live with a short skip: the position advances by what was really passed
// over, and the caller compares the result with n.
int64_t __archive_read_skip_lenient(struct archive_read *a, int64_t n) {
  int64_t skipped = __archive_read_filter_skip(a->filter, n);
  if (skipped > 0) a->archive.position_uncompressed += skipped;
  return skipped;
}

bool __archive_read_seekable(struct archive_read *a) {
  // Requires the client stage to be the whole chain. With a decoder on top, an offset in the
  // decoded data says nothing about where to move the client. Before open there is no stage, so
  // the answer is false.
  return a->client_seeker != nullptr && a->filter != nullptr && a->filter->upstream == nullptr &&
         !a->filter->fatal;
}

namespace {

// Moves the client to `offset`/`whence` and empties the client stage's
// buffers; the stage is dead when the client fails.
int64_t client_seek(struct archive_read *a, int64_t offset, int whence) {
  struct archive_read_filter *stage = a->filter;
  int64_t now = a->client_seeker(&a->archive, stage->data, offset, whence);
  // The buffers are emptied before the result is examined: after a successful move they belong to
  // the old position, and after a failed one the client's position is not known.
  drop_block(stage);
  stage->copy_avail = 0;
  stage->copy_next = stage->copy_buffer;
  if (now < 0) {
    // A message set by the client's own callback is kept; the general one is used only when there
    // is none.
    if (archive_errno(&a->archive) == 0)
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Seek failed in the input");
    stage->fatal = 1;
    return ARCHIVE_FATAL;
  }
  // A reader that had reached the end may have moved back, so read-ahead must be allowed to call
  // the client again.
  stage->at_eof = 0;
  // With no decoder in the chain both positions count the same bytes.
  a->archive.position_uncompressed = now;
  a->archive.position_compressed = now;
  return now;
}

}  // namespace

int64_t __archive_read_seek(struct archive_read *a, int64_t offset, int whence) {
  struct archive_read_filter *stage = a->filter;
  if (!__archive_read_seekable(a)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Cannot seek in this input");
    return ARCHIVE_FATAL;
  }
  int64_t here = a->archive.position_uncompressed;
  if (whence == SEEK_CUR) {
    // Checked before adding, as signed overflow is undefined. Negative offsets pass this test and
    // are judged below: from position 100, -30 becomes 70 while -150 becomes -50 and is refused.
    if (offset > INT64_MAX - here) {
      archive_set_error(&a->archive, EINVAL, "Seek position out of range");
      return ARCHIVE_FATAL;
    }
    offset += here;
    whence = SEEK_SET;
  }
  if (whence == SEEK_SET && offset < 0) {
    archive_set_error(&a->archive, EINVAL, "Seek position out of range");
    return ARCHIVE_FATAL;
  }
  // A target inside the buffered bytes is reached by consuming, without calling the client. At
  // position 100 with 40 bytes buffered, 140 is still served here and 141 is not; moves backwards
  // and SEEK_END go to the client.
  if (whence == SEEK_SET && offset >= here &&
      static_cast<uint64_t>(offset - here) <= stage->copy_avail + stage->block_avail) {
    __archive_read_consume(a, offset - here);
    return offset;
  }
  return client_seek(a, offset, whence);
}

// Passes over n bytes by moving the client where that is possible, and by the ordinary skip
// otherwise. Unlike the lenient skip, it succeeds only for the full distance.
int64_t __archive_read_skip_forward(struct archive_read *a, int64_t n) {
  if (n <= 0 || !__archive_read_seekable(a)) return __archive_read_skip(a, n);
  struct archive_read_filter *stage = a->filter;
  if (static_cast<uint64_t>(n) <= stage->copy_avail + stage->block_avail)
    return __archive_read_skip(a, n);
  int64_t here = a->archive.position_uncompressed;
  if (n > INT64_MAX - here) {
    archive_set_error(&a->archive, EINVAL, "Seek position out of range");
    return ARCHIVE_FATAL;
  }
  int64_t target = here + n;
  // Calls the client directly instead of through client_seek, so that a refusal can be examined
  // first. With 20 bytes left and n of 50, the second call finds the end and the message says 50
  // needed, 20 available.
  if (a->client_seeker(&a->archive, stage->data, target, SEEK_SET) < 0) {
    // Past the end is the same short skip that reading would find; any
    // other refusal keeps the client's message.
    int64_t end = a->client_seeker(&a->archive, stage->data, 0, SEEK_END);
    if (end >= 0 && end < target)
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                        "Truncated input file (needed %jd bytes, only %jd available)",
                        static_cast<intmax_t>(n),
                        static_cast<intmax_t>(end > here ? end - here : 0));
    drop_block(stage);
    stage->copy_avail = 0;
    // The calls above may have left the client anywhere, so the stage cannot go on reading.
    stage->fatal = 1;
    return ARCHIVE_FATAL;
  }
  drop_block(stage);
  stage->copy_avail = 0;
  stage->copy_next = stage->copy_buffer;
  stage->at_eof = 0;
  a->archive.position_uncompressed = target;
  a->archive.position_compressed = target;
  return n;
}

int64_t __archive_read_skip(struct archive_read *a, int64_t n) {
  int64_t skipped = __archive_read_skip_lenient(a, n);
  // The strict form of the skip: only the exact count is success, and a short one becomes
  // ARCHIVE_FATAL, although the position has already advanced by the bytes passed over.
  if (skipped == n) return skipped;
  // A stage that failed left its own message (a damaged compressed stream,
  // say); only a stream that simply ended is a truncated file.
  if (skipped < 0 || a->filter->fatal) return ARCHIVE_FATAL;
  archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                    "Truncated input file (needed %jd bytes, only %jd available)",
                    static_cast<intmax_t>(n), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
  return ARCHIVE_FATAL;
}

// ---- The public doors. ----

extern "C" {

struct archive *archive_read_new(void) {
  try {
    auto a = std::make_unique<struct archive_read>();  // zero-filled
    a->archive.magic = ARCHIVE_READ_MAGIC;
    a->archive.state = ARCHIVE_STATE_NEW;
    a->archive.vtable = &kReadVtable;
    // -1 stands for no known size, which keeps archive_read_data from adding zeros at the end.
    a->data_entry_size = -1;
    a->entry = archive_entry_new();
    if (a->entry == nullptr) return nullptr;
    // The caller sees only the embedded base record; as_read leads back to the whole. If the entry
    // cannot be allocated, the unique_ptr frees the handle before the null return.
    return &a.release()->archive;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int archive_read_open2(struct archive *handle, void *client_data, archive_open_callback *opener,
                       archive_read_callback *reader, archive_skip_callback *skipper,
                       archive_close_callback *closer) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_open");
  return open_client(as_read(handle), client_data, opener, reader, skipper, closer);
}

int archive_read_set_seek_callback(struct archive *handle, archive_seek_callback *seeker) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_set_seek_callback");
  // Kept in the handle, not in the chain, so it has to be set before open but survives an open
  // that fails.
  as_read(handle)->client_seeker = seeker;
  return ARCHIVE_OK;
}

int archive_read_open(struct archive *handle, void *client_data, archive_open_callback *opener,
                      archive_read_callback *reader, archive_close_callback *closer) {
  return archive_read_open2(handle, client_data, opener, reader, nullptr, closer);
}

int archive_read_next_header2(struct archive *handle, struct archive_entry *entry) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_read_next_header");
  struct archive_read *a = as_read(handle);
  // Counts calls, so the one that finds the end of the archive is included.
  ++handle->file_count;
  archive_entry_clear(entry);
  archive_clear_error(handle);
  if (a->format == nullptr && choose_format(a) != ARCHIVE_OK) {
    handle->state = ARCHIVE_STATE_FATAL;
    return ARCHIVE_FATAL;
  }
  // Still in the data state means the caller did not skip the previous body, which lies between
  // here and the next header. After archive_read_data_skip the state is already the header one,
  // and this step falls away.
  if (handle->state == ARCHIVE_STATE_DATA) {
    int r = skip_entry_data(a);
    if (r == ARCHIVE_EOF) {
      archive_set_error(handle, EIO, "Premature end-of-file.");
      handle->state = ARCHIVE_STATE_FATAL;
      return ARCHIVE_FATAL;
    }
    if (r == ARCHIVE_FATAL) {
      // The stream is unusable past this point: nothing can follow.
      handle->state = ARCHIVE_STATE_FATAL;
      return r;
    }
    // The skip has already set the header state, so after such a result the caller can call again
    // and go on to the next header.
    if (r != ARCHIVE_OK) return r;
  }
  // Taken after the skip, so it marks where this header begins and not where the previous body was
  // left.
  a->header_position = handle->position_uncompressed;
  a->data_raw_length = -1;
  int r = a->format->read_header(a, entry);
  // Only ARCHIVE_OK and ARCHIVE_WARN open the entry's data for reading. After any result not
  // listed the state is unchanged, which permits another call.
  switch (r) {
    case ARCHIVE_EOF: handle->state = ARCHIVE_STATE_EOF; break;
    case ARCHIVE_OK:
    case ARCHIVE_WARN: handle->state = ARCHIVE_STATE_DATA; break;
    case ARCHIVE_FATAL: handle->state = ARCHIVE_STATE_FATAL; break;
    default: break;  // RETRY, FAILED: the caller may go on
  }
  // archive_read_data keeps its place in these fields between calls; a leftover data_remaining
  // would deliver bytes of the previous entry.
  a->data_output_offset = 0;
  a->data_remaining = 0;
  a->data_entry_size = -1;
  // Only a regular file with a known, positive size can have a trailing hole to fill; for other
  // entries the data ends with the last block.
  if ((r == ARCHIVE_OK || r == ARCHIVE_WARN) && archive_entry_filetype(entry) == AE_IFREG &&
      archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
    a->data_entry_size = archive_entry_size(entry);
  return r;
}

int archive_read_next_header(struct archive *handle, struct archive_entry **entry) {
  struct archive_read *a = as_read(handle);
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_read_next_header");
  // The entry belongs to the handle and is cleared and refilled by the next call, so callers must
  // not free it and must clone it to keep it.
  int r = archive_read_next_header2(handle, a->entry);
  *entry = a->entry;
  return r;
}

int64_t archive_read_header_position(struct archive *handle) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_header_position");
  return as_read(handle)->header_position;
}

int archive_read_data_block(struct archive *handle, const void **block, size_t *size,
                            int64_t *offset) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_block");
  struct archive_read *a = as_read(handle);
  if (a->format->read_data == nullptr) {
    archive_set_error(handle, ARCHIVE_ERRNO_PROGRAMMER,
                      "Internal error: No format_read_data_block function registered");
    return ARCHIVE_FATAL;
  }
  // The state check ensures a format has been chosen, because the data state is entered only after
  // a header was read. The block stays the module's property.
  return a->format->read_data(a, block, size, offset);
}

// Presents the entry's blocks as one continuous byte stream, with gaps between them as zeros.
// Unused block bytes are kept for the next call, and fewer than size bytes are returned only at
// the end. With size 10, a block of 3 bytes at offset 4 and an entry size of 12, the buffer gets 4
// zeros, the 3 bytes and 3 zeros of the trailing hole; 2 zeros remain for the next call.
ssize_t archive_read_data(struct archive *handle, void *buffer, size_t size) {
  struct archive_read *a = as_read(handle);
  char *out = static_cast<char *>(buffer);
  size_t wanted = size;
  size_t total = 0;
  while (wanted > 0) {
    if (a->data_remaining == 0) {
      const void *block = nullptr;
      size_t block_size = 0;
      int64_t block_offset = 0;
      int r = archive_read_data_block(handle, &block, &block_size, &block_offset);
      if (r == ARCHIVE_EOF) {
        // A hole after the last block still belongs to the file.
        if (a->data_entry_size > a->data_output_offset) {
          uint64_t hole = static_cast<uint64_t>(a->data_entry_size - a->data_output_offset);
          size_t fill = hole < wanted ? static_cast<size_t>(hole) : wanted;
          std::memset(out, 0, fill);
          a->data_output_offset += static_cast<int64_t>(fill);
          total += fill;
        }
        return static_cast<ssize_t>(total);
      }
      if (r < ARCHIVE_OK) return r;
      a->data_block = static_cast<const char *>(block);
      a->data_remaining = block_size;
      a->data_offset = block_offset;
    }
    // Output already delivered cannot be taken back, so a block that starts before the output
    // position is refused.
    if (a->data_offset < a->data_output_offset) {
      archive_set_error(handle, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Encountered out-of-order sparse blocks");
      return ARCHIVE_RETRY;
    }
    if (a->data_output_offset < a->data_offset) {
      uint64_t gap = static_cast<uint64_t>(a->data_offset - a->data_output_offset);
      // A gap wider than the buffer is filled in part; data_output_offset remembers how far, and
      // the next call carries on without fetching a new block.
      size_t fill = gap < wanted ? static_cast<size_t>(gap) : wanted;
      std::memset(out, 0, fill);
      out += fill;
      wanted -= fill;
      total += fill;
      a->data_output_offset += static_cast<int64_t>(fill);
    }
    if (wanted > 0) {
      size_t take = wanted < a->data_remaining ? wanted : a->data_remaining;
      // An empty block may come with a null pointer.
      if (take > 0) std::memcpy(out, a->data_block, take);
      out += take;
      wanted -= take;
      total += take;
      a->data_block += take;
      a->data_remaining -= take;
      // Both offsets move together, so the gap and order tests stay false until a new block is
      // fetched.
      a->data_offset += static_cast<int64_t>(take);
      a->data_output_offset += static_cast<int64_t>(take);
    }
  }
  return static_cast<ssize_t>(total);
}

int archive_read_data_skip(struct archive *handle) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_skip");
  int r = skip_entry_data(as_read(handle));
  // A stream that ends inside the entry is not reported here, whereas the implicit skip in
  // archive_read_next_header2 treats it as fatal.
  return r == ARCHIVE_EOF ? ARCHIVE_OK : r;
}

int archive_read_data_into_buffer(struct archive *handle, void *buffer, ssize_t size) {
  if (size < 0) size = 0;
  ssize_t r = archive_read_data(handle, buffer, static_cast<size_t>(size));
  // The byte count is not passed on: an entry shorter than the buffer also gives ARCHIVE_OK, and
  // the rest of the buffer is left as it was.
  return r < 0 ? static_cast<int>(r) : ARCHIVE_OK;
}

void archive_read_extract_set_skip_file(struct archive *handle, dev_t dev, int64_t ino) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_read_extract_set_skip_file");
  as_read(handle)->skip_file_dev = dev;
  as_read(handle)->skip_file_ino = ino;
}

int archive_read_set_format_options(struct archive *handle, const char *text) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_set_format_options");
  return set_format_options(as_read(handle), text);
}

int archive_read_set_filter_options(struct archive *handle, const char *text) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_set_filter_options");
  return set_filter_options(as_read(handle), text);
}

int archive_read_set_options(struct archive *handle, const char *text) {
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_options");
  archive_clear_error(handle);
  // The same complete string goes to both groups, each picking out the options addressed to its
  // modules. Any result but ARCHIVE_OK from the formats, a warning included, ends the call before
  // the filters see it.
  int r = set_format_options(as_read(handle), text);
  if (r != ARCHIVE_OK) return r;
  return set_filter_options(as_read(handle), text);
}

int archive_read_support_compression_none(struct archive *handle) {
  // The client stage passes bytes through unchanged; nothing to register.
  __archive_check_magic(handle, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_none");
  return ARCHIVE_OK;
}

}  // extern "C"
