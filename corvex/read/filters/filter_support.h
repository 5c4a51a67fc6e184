// Plumbing shared by the read filters: registering a bidder, allocating a
// decoder stage's state with its output block, installing the stage's
// operations, and borrowing input from the stage below. Each filter keeps
// its own decoding loop and its own messages; only the steps that are the
// same in every filter live here.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "read/archive_read_private.h"

// The size of the block each decoding stage decodes into and hands up.
constexpr size_t kFilterOutBlockSize = 65536;

// Takes a free bidder slot on `a` and fills it in. `data` belongs to the slot
// from here on (released by `free`, which may be null when there is nothing
// to release). Returns ARCHIVE_OK; a handle with no free slot ends the process.
int __archive_read_filter_register(
    struct archive *a,
    int (*bid)(struct archive_read_filter_bidder *, struct archive_read_filter *),
    int (*init)(struct archive_read_filter *),
    int (*free)(struct archive_read_filter_bidder *) = nullptr, void *data = nullptr);

// Makes a stage's state, `State`, whose member `out_block` (a unique_ptr to
// an array) gets kFilterOutBlockSize uninitialised bytes. On allocation
// failure returns null with ENOMEM and "Can't allocate data for <kind>
// decompression" on the handle.
template <typename State>
std::unique_ptr<State> __archive_read_filter_new_state(struct archive_read_filter *self,
                                                        const char *kind) {
  using Byte = typename decltype(std::declval<State &>().out_block)::element_type;
  try {
    auto state = std::make_unique<State>();
    state->out_block = std::make_unique_for_overwrite<Byte[]>(kFilterOutBlockSize);
    return state;
  } catch (const std::bad_alloc &) {
    archive_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for %s decompression",
                      kind);
    return nullptr;
  }
}

// Sets the operations of a decoding stage: it reads with `read`, has no skip,
// and `close` releases `data`, which the stage owns from here on.
void __archive_read_filter_install(struct archive_read_filter *self, void *data,
                                   ssize_t (*read)(struct archive_read_filter *, const void **),
                                   int (*close)(struct archive_read_filter *));

// The close operation of a stage whose state is a `State` with nothing to
// end but its own destructor: releases the state.
template <typename State>
int __archive_read_filter_close(struct archive_read_filter *self) {
  std::unique_ptr<State> state(static_cast<State *>(self->data));
  self->data = nullptr;
  return ARCHIVE_OK;
}

// Points `stream`'s input window (next_in/avail_in) at everything the stage
// below `self` has ahead, left in place until the caller consumes what the
// decoder used. Returns how many bytes that is, 0 at the end of the input,
// or -1 at a failure, with the upstream's message.
template <typename Stream>
ssize_t __archive_read_filter_offer(struct archive_read_filter *self, Stream &stream) {
  ssize_t avail = 0;
  const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
  if (in == nullptr && avail < 0) return -1;
  const size_t offered = in != nullptr ? static_cast<size_t>(avail) : 0;
  stream.next_in = static_cast<decltype(stream.next_in)>(in);
  stream.avail_in = offered;
  return static_cast<ssize_t>(offered);
}

// The read result of a stage whose `stream` decoded into the whole of
// `state.out_block`: the bytes it produced, with *block at them (null when
// there are none).
template <typename State>
ssize_t __archive_read_filter_produced(State &state, const void **block) {
  const size_t produced = kFilterOutBlockSize - state.stream.avail_out;
  *block = produced > 0 ? state.out_block.get() : nullptr;
  return static_cast<ssize_t>(produced);
}

// Sets "Truncated <kind> input" (a file-format error) on the handle.
void __archive_read_filter_set_truncated(struct archive_read_filter *self, const char *kind);

// Borrows the next input bytes of the stage below `self` for a decoder whose
// input count is `unsigned` wide: at least one byte, at most UINT_MAX, left
// in place until the caller consumes what the decoder used. Returns null at
// a failure, with the upstream's message, or "Truncated <kind> input" when
// the stream ended where the decoder wants more.
const void *__archive_read_filter_input(struct archive_read_filter *self, const char *kind,
                                        unsigned *offered);

// The number of threads the handle lets one decoder use (at least 1).
int __archive_read_filter_threads(struct archive_read_filter *self);

// Peeks past any skippable frames (magic 0x184D2A50..5F, then a 32-bit
// little-endian length) at the stage's position, without consuming, and
// returns the 32-bit little-endian magic of the first frame that is not
// skippable; 0 when the bytes end or the skippable frames run past `limit`
// bytes of look-ahead. zstd and lz4 share the skippable frame.
uint32_t __archive_read_filter_frame_magic(struct archive_read_filter *stage, size_t limit);

// True when every byte left in the stage is zero (block padding after a
// compressed stream); false at the first other byte. Consumes nothing that
// is not zero. At a failure of the stage below returns false.
bool __archive_read_filter_only_zeros_left(struct archive_read_filter *stage);
