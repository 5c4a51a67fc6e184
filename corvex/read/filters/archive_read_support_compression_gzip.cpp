// gzip read filter: recognises a gzip member by its header, inflates the raw
// deflate data inside it and checks the member's trailer (CRC-32 and length).
// Members that follow one another decode as one continuous stream; bytes after
// the last member that do not start a gzip header are ignored.
//
// Where the build has ISA-L, its inflater decodes the deflate data and checks
// the trailer (several times faster than zlib's); otherwise zlib's inflate
// does, and the trailer is checked here. Both give the same results and the
// same messages for damaged data.
//
// The stage decodes straight into its own 64 KiB block and hands that block
// up; input is taken from the upstream stage's read-ahead pointer and consumed
// by what the decoder used, so no byte is copied on either side.
#include <zlib.h>

#ifdef CORVEX_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "read/filters/filter_support.h"

namespace {

constexpr int kGzipBits = 27;  // 16 bits of magic, 8 of method, 3 flag bits seen clear

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsReserved = 0xE0;

struct GzipState {
  z_stream stream{};
  std::unique_ptr<unsigned char[]> out_block;
  bool in_member = false;  // a decoder is active on a member's deflate data
  bool end_of_data = false;
  uLong member_crc = 0;        // CRC-32 of the member's output so far
  uint64_t member_length = 0;  // bytes of output of the member so far
#ifdef CORVEX_HAVE_ISAL
  std::unique_ptr<inflate_state> isal;  // the member's inflater
#endif
};

enum class Header { kFound, kNotGzip, kTruncated, kError };

struct HeaderScan {
  Header result;
  size_t length;  // header length when kFound
};

// Recognises a gzip member header at the stage's current position without
// consuming it. kTruncated: the bytes begin like a gzip header but the stream
// ends inside it. kError: a read-ahead failed (the message is on the handle).
HeaderScan peek_at_header(struct archive_read_filter *stage) {
  ssize_t avail = 0;
  auto fail = [&](ssize_t got) {
    return HeaderScan{got < 0 ? Header::kError : Header::kTruncated, 0};
  };

  auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 10, &avail));
  if (p == nullptr) {
    if (avail < 0) return HeaderScan{Header::kError, 0};
    // Fewer than 10 bytes left: a cut-off header only when the magic is there.
    if (avail >= 2) {
      auto *q = static_cast<const unsigned char *>(
          __archive_read_filter_ahead(stage, static_cast<size_t>(avail), nullptr));
      if (q != nullptr && q[0] == 0x1F && q[1] == 0x8B) return HeaderScan{Header::kTruncated, 0};
    }
    return HeaderScan{Header::kNotGzip, 0};
  }
  if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & kFlagsReserved) != 0)
    return HeaderScan{Header::kNotGzip, 0};
  const unsigned char flags = p[3];
  size_t length = 10;

  if (flags & kFlagExtra) {
    p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 12, &avail));
    if (p == nullptr) return fail(avail);
    length = 12 + (static_cast<size_t>(p[10]) | static_cast<size_t>(p[11]) << 8);
  }

  // Name and comment: NUL-terminated texts, skipped. The look-ahead grows only
  // when the bytes already seen run out.
  for (unsigned char text_flag : {kFlagName, kFlagComment}) {
    if (!(flags & text_flag)) continue;
    for (;;) {
      if (static_cast<ssize_t>(length) >= avail) {
        p = static_cast<const unsigned char *>(
            __archive_read_filter_ahead(stage, length + 1, &avail));
        if (p == nullptr) return fail(avail);
      }
      if (p[length++] == 0) break;
    }
  }

  if (flags & kFlagHeaderCrc) length += 2;  // present, not compared

  // The whole header (the extra field included) must be readable, so that the
  // caller can consume it in one step.
  p = static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, length, &avail));
  if (p == nullptr) return fail(avail);
  return HeaderScan{Header::kFound, length};
}

int gzip_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  return peek_at_header(stage).result == Header::kFound ? kGzipBits : 0;
}

void set_truncated(struct archive_read_filter *self) {
  __archive_read_filter_set_truncated(self, "gzip");
}

// Starts the next member. Returns ARCHIVE_OK inside a member, ARCHIVE_EOF when
// no member follows, ARCHIVE_FATAL with a message.
int consume_header(struct archive_read_filter *self, GzipState &state) {
  const HeaderScan scan = peek_at_header(self->upstream);
  switch (scan.result) {
    case Header::kFound: break;
    case Header::kNotGzip: return ARCHIVE_EOF;
    case Header::kTruncated: set_truncated(self); return ARCHIVE_FATAL;
    case Header::kError: return ARCHIVE_FATAL;
  }
  __archive_read_filter_consume(self->upstream, static_cast<int64_t>(scan.length));
#ifdef CORVEX_HAVE_ISAL
  if (!state.isal) {
    try {
      state.isal = std::make_unique<inflate_state>();
    } catch (const std::bad_alloc &) {
      archive_set_error(&self->archive->archive, ENOMEM,
                        "Can't allocate data for gzip decompression");
      return ARCHIVE_FATAL;
    }
  }
  isal_inflate_init(state.isal.get());
  state.isal->crc_flag = ISAL_GZIP_NO_HDR_VER;  // raw deflate, then the trailer checked
  state.in_member = true;
  return ARCHIVE_OK;
#endif

  // A member may start in the middle of an output block: keep the output
  // position across the fresh stream record.
  Bytef *const next_out = state.stream.next_out;
  const uInt avail_out = state.stream.avail_out;
  state.stream = z_stream{};
  const int ret = inflateInit2(&state.stream, -15);  // raw deflate, no wrapper
  state.stream.next_out = next_out;
  state.stream.avail_out = avail_out;
  struct archive *a = &self->archive->archive;
  switch (ret) {
    case Z_OK:
      state.in_member = true;
      state.member_crc = crc32(0L, Z_NULL, 0);
      state.member_length = 0;
      return ARCHIVE_OK;
    case Z_VERSION_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: invalid library version");
      break;
    case Z_MEM_ERROR:
      archive_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
      break;
    case Z_STREAM_ERROR:
      archive_set_error(a, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library: invalid setup parameter");
      break;
    default:
      archive_set_error(a, ARCHIVE_ERRNO_MISC,
                        "Internal error initializing compression library:  Zlib error %d", ret);
      break;
  }
  return ARCHIVE_FATAL;
}

// "gzip CRC-32 mismatch (stored 0123abcd, computed ...)". The handle's
// formatter has no field widths, so the text is made here.
void set_crc_mismatch(struct archive *a, uint32_t stored, uint32_t computed) {
  char text[80];
  std::snprintf(text, sizeof text, "gzip CRC-32 mismatch (stored %08x, computed %08x)",
                static_cast<unsigned>(stored), static_cast<unsigned>(computed));
  archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s", text);
}

// Ends the member's decoder and checks the 8-byte trailer: CRC-32 of the
// member's output, then its length modulo 2^32, both little-endian.
int consume_trailer(struct archive_read_filter *self, GzipState &state) {
  struct archive *a = &self->archive->archive;
  state.in_member = false;
#ifndef CORVEX_HAVE_ISAL
  if (inflateEnd(&state.stream) != Z_OK) {
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up gzip decompressor");
    return ARCHIVE_FATAL;
  }
#endif
  ssize_t avail = 0;
  auto *p = static_cast<const unsigned char *>(
      __archive_read_filter_ahead(self->upstream, 8, &avail));
  if (p == nullptr) {
    if (avail >= 0) set_truncated(self);
    return ARCHIVE_FATAL;
  }
  auto le32 = [](const unsigned char *b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  };
  const uint32_t stored_crc = le32(p);
  const uint32_t stored_length = le32(p + 4);
  __archive_read_filter_consume(self->upstream, 8);
  if (stored_crc != static_cast<uint32_t>(state.member_crc)) {
    set_crc_mismatch(a, stored_crc, static_cast<uint32_t>(state.member_crc));
    return ARCHIVE_FATAL;
  }
  if (stored_length != static_cast<uint32_t>(state.member_length)) {
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                      "gzip length mismatch (stored %u, decoded %u modulo 2^32)",
                      static_cast<unsigned>(stored_length),
                      static_cast<unsigned>(static_cast<uint32_t>(state.member_length)));
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

#ifdef CORVEX_HAVE_ISAL
// One step of ISA-L's inflater over the upstream's available input, output
// going to the state's stream window. ARCHIVE_OK, or ARCHIVE_FATAL with a
// message. The member ends (in_member false) once its trailer has been read
// and found right.
int isal_step(struct archive_read_filter *self, GzipState &state) {
  struct archive *a = &self->archive->archive;
  unsigned offered = 0;
  const void *in = __archive_read_filter_input(self, "gzip", &offered);
  if (in == nullptr) return ARCHIVE_FATAL;
  inflate_state &inflater = *state.isal;
  inflater.next_in = static_cast<uint8_t *>(const_cast<void *>(in));
  inflater.avail_in = offered;
  inflater.next_out = state.stream.next_out;
  inflater.avail_out = state.stream.avail_out;
  const int ret = isal_inflate(&inflater);
  const size_t used = offered - inflater.avail_in;
  if (ret == ISAL_INCORRECT_CHECKSUM) {
    // Name the field that is wrong when the trailer is in this input, as
    // the zlib path does.
    if (used >= 8) {
      const auto *trailer = static_cast<const unsigned char *>(in) + used - 8;
      auto le32 = [](const unsigned char *b) {
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
      };
      if (le32(trailer) != inflater.crc) {
        set_crc_mismatch(a, le32(trailer), inflater.crc);
      } else {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                          "gzip length mismatch (stored %u, decoded %u modulo 2^32)",
                          static_cast<unsigned>(le32(trailer + 4)),
                          static_cast<unsigned>(inflater.total_out));
      }
    } else {
      archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "gzip CRC-32 or length mismatch");
    }
    return ARCHIVE_FATAL;
  }
  __archive_read_filter_consume(self->upstream, static_cast<int64_t>(used));
  state.stream.next_out = inflater.next_out;
  state.stream.avail_out = inflater.avail_out;
  if (ret < 0) {
    archive_set_error(a, ARCHIVE_ERRNO_MISC, "gzip decompression failed");
    return ARCHIVE_FATAL;
  }
  if (inflater.block_state == ISAL_BLOCK_FINISH) state.in_member = false;
  return ARCHIVE_OK;
}
#endif

ssize_t gzip_filter_read(struct archive_read_filter *self, const void **block) {
  auto &state = *static_cast<GzipState *>(self->data);
  struct archive *a = &self->archive->archive;
  state.stream.next_out = state.out_block.get();
  state.stream.avail_out = kFilterOutBlockSize;

  while (state.stream.avail_out > 0 && !state.end_of_data) {
    if (!state.in_member) {
      const int r = consume_header(self, state);
      if (r == ARCHIVE_EOF) {
        state.end_of_data = true;
        break;
      }
      if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
#ifdef CORVEX_HAVE_ISAL
    if (isal_step(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
    continue;
#endif

    uInt offered = 0;
    const void *in = __archive_read_filter_input(self, "gzip", &offered);
    if (in == nullptr) return ARCHIVE_FATAL;
    state.stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    state.stream.avail_in = offered;
    unsigned char *out_before = state.stream.next_out;

    const int ret = inflate(&state.stream, Z_NO_FLUSH);

    const uInt produced = static_cast<uInt>(state.stream.next_out - out_before);
    state.member_crc = crc32(state.member_crc, out_before, produced);
    state.member_length += produced;
    switch (ret) {
      case Z_OK:
        __archive_read_filter_consume(self->upstream, offered - state.stream.avail_in);
        break;
      case Z_STREAM_END:
        __archive_read_filter_consume(self->upstream, offered - state.stream.avail_in);
        if (consume_trailer(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
        break;
      default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "gzip decompression failed");
        return ARCHIVE_FATAL;
    }
  }

  return __archive_read_filter_produced(state, block);
}

int gzip_filter_close(struct archive_read_filter *self) {
  std::unique_ptr<GzipState> state(static_cast<GzipState *>(self->data));
  self->data = nullptr;
  int ret = ARCHIVE_OK;
#ifdef CORVEX_HAVE_ISAL
  const bool zlib_active = false;
#else
  const bool zlib_active = true;
#endif
  if (zlib_active && state && state->in_member && inflateEnd(&state->stream) != Z_OK) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC,
                      "Failed to clean up gzip compressor");
    ret = ARCHIVE_FATAL;
  }
  return ret;
}

int gzip_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_GZIP;
  self->name = "gzip";
  std::unique_ptr<GzipState> state = __archive_read_filter_new_state<GzipState>(self, "gzip");
  if (!state) return ARCHIVE_FATAL;
  __archive_read_filter_install(self, state.release(), gzip_filter_read, gzip_filter_close);
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_compression_gzip(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_gzip");
  return __archive_read_filter_register(a, gzip_bidder_bid, gzip_bidder_init);
}
