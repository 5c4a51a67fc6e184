// RPM read filter: skips the lead and the header sections of an RPM package
// and passes the payload on unchanged, so the chain builder can stack the
// payload's decompressor (and the cpio reader) on top of it.
//
// Package layout as read:
//   lead      96 bytes: ED AB EE DB, major version (3 or 4) at byte 4,
//             package type (0 binary, 1 source) big-endian at bytes 6-7.
//   sections  one or more: 8E AD E8 01, 4 unexamined bytes, the index entry
//             count and the data size (big-endian 32-bit each), then
//             16 x count bytes of index and `size` bytes of data, all skipped.
//   padding   zero bytes between and after the sections.
//   payload   everything from the first section head that does not carry the
//             section magic to the end of the input.
//
// Bounds: a section announcing more index entries or data than any real
// package header holds is refused before anything is skipped, and an input
// that ends before the payload begins is reported as truncated rather than
// read as an empty payload.
//
// Payload blocks are the upstream stage's own blocks, handed on without a copy.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "read/archive_read_private.h"
#include "read/filters/filter_support.h"

namespace {

constexpr int kRpmBidBits = 56;  // 32 bits of magic, major version, type (2 bytes)
constexpr uint64_t kLeadSize = 96;
constexpr size_t kSectionHeadSize = 16;
constexpr unsigned char kLeadMagic[4] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr unsigned char kSectionMagic[4] = {0x8E, 0xAD, 0xE8, 0x01};
// Far beyond what package tools write (their own limits are lower), small
// enough that a damaged count is named as such instead of skipping the input.
constexpr uint32_t kMaxIndexEntries = 0x00FFFFFF;
constexpr uint32_t kMaxDataSize = 0x10000000;  // 256 MiB

enum class Position { kLead, kSectionHead, kSectionBody, kPadding, kPayload };

struct RpmState {
  uint64_t total_in = 0;  // bytes taken from upstream before the payload
  unsigned char head[kSectionHeadSize] = {};
  size_t head_fill = 0;
  uint64_t section_left = 0;  // bytes of the current section still to skip
  bool first_section = true;
  Position position = Position::kLead;
};

uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

int format_error(struct archive_read_filter *self, const char *message) {
  archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
  return ARCHIVE_FATAL;
}

// A complete section head is in st.head. Returns ARCHIVE_OK with the section
// set up for skipping, 1 when the payload begins with these 16 bytes, or
// ARCHIVE_FATAL with a message.
int take_section_head(struct archive_read_filter *self, RpmState &st) {
  if (std::memcmp(st.head, kSectionMagic, sizeof kSectionMagic) != 0) {
    // Spelled as the program has always reported it.
    if (st.first_section) return format_error(self, "Unrecoginized rpm header");
    st.position = Position::kPayload;
    return 1;
  }
  const uint32_t count = be32(st.head + 8);
  const uint32_t size = be32(st.head + 12);
  if (count > kMaxIndexEntries || size > kMaxDataSize) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Damaged rpm header: %u index entries, %u bytes of data", count, size);
    return ARCHIVE_FATAL;
  }
  st.section_left = 16 * static_cast<uint64_t>(count) + size;
  st.first_section = false;
  st.position = Position::kSectionBody;
  return ARCHIVE_OK;
}

ssize_t rpm_filter_read(struct archive_read_filter *self, const void **block) {
  auto &st = *static_cast<RpmState *>(self->data);
  *block = nullptr;
  for (;;) {
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(__archive_read_filter_ahead(self->upstream, 1, &avail));
    if (p == nullptr) {
      if (avail < 0) return ARCHIVE_FATAL;
      if (st.position == Position::kPayload) return 0;
      if (st.position == Position::kSectionHead && !st.first_section && st.head_fill > 0) {
        // A payload shorter than a section head: what there is of it.
        st.position = Position::kPayload;
        *block = st.head;
        return static_cast<ssize_t>(st.head_fill);
      }
      if (st.position == Position::kPadding) {
        return format_error(self, "Truncated rpm package: no payload after the headers");
      }
      return format_error(self, "Truncated rpm package");
    }
    const size_t have = static_cast<size_t>(avail);

    if (st.position == Position::kPayload) {
      __archive_read_filter_consume(self->upstream, avail);
      *block = p;
      return avail;
    }

    size_t used = 0;
    while (used < have && st.position != Position::kPayload &&
           st.position != Position::kSectionBody) {
      switch (st.position) {
        case Position::kLead: {
          const uint64_t want = kLeadSize - st.total_in;
          const size_t take = want < have - used ? static_cast<size_t>(want) : have - used;
          used += take;
          st.total_in += take;
          if (st.total_in == kLeadSize) {
            st.position = Position::kSectionHead;
            st.first_section = true;
            st.head_fill = 0;
          }
          break;
        }
        case Position::kSectionHead: {
          const size_t want = kSectionHeadSize - st.head_fill;
          const size_t take = want < have - used ? want : have - used;
          std::memcpy(st.head + st.head_fill, p + used, take);
          st.head_fill += take;
          used += take;
          st.total_in += take;
          if (st.head_fill < kSectionHeadSize) break;
          const int r = take_section_head(self, st);
          if (r == ARCHIVE_FATAL) return ARCHIVE_FATAL;
          if (r == 1) {
            __archive_read_filter_consume(self->upstream, static_cast<int64_t>(used));
            *block = st.head;
            return static_cast<ssize_t>(kSectionHeadSize);
          }
          // Of the section's length, the 16 head bytes are already taken.
          break;
        }
        case Position::kPadding:
          while (used < have && p[used] == 0) {
            ++used;
            ++st.total_in;
          }
          if (used < have) {
            st.position = Position::kSectionHead;
            st.head_fill = 0;
          }
          break;
        case Position::kSectionBody:
        case Position::kPayload:
          break;
      }
    }
    __archive_read_filter_consume(self->upstream, static_cast<int64_t>(used));

    if (st.position == Position::kSectionBody) {
      // Index and data are skipped in one request, a seek where the source
      // can seek.
      if (st.section_left > 0) {
        const int64_t want = static_cast<int64_t>(st.section_left);
        const int64_t skipped = __archive_read_filter_skip(self->upstream, want);
        if (skipped < 0) return ARCHIVE_FATAL;
        st.total_in += static_cast<uint64_t>(skipped);
        st.section_left -= static_cast<uint64_t>(skipped);
        if (skipped < want) return format_error(self, "Truncated rpm package");
      }
      st.position = Position::kPadding;
    }
  }
}

int rpm_bidder_init(struct archive_read_filter *self) {
  self->code = ARCHIVE_COMPRESSION_RPM;
  self->name = "rpm";
  self->read = rpm_filter_read;
  self->skip = nullptr;
  self->close = __archive_read_filter_close<RpmState>;
  try {
    self->data = std::make_unique<RpmState>().release();  // owned by the stage; see close
  } catch (const std::bad_alloc &) {
    archive_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for rpm");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int rpm_bidder_bid(struct archive_read_filter_bidder *, struct archive_read_filter *stage) {
  const auto *p =
      static_cast<const unsigned char *>(__archive_read_filter_ahead(stage, 8, nullptr));
  if (p == nullptr) return 0;
  if (std::memcmp(p, kLeadMagic, sizeof kLeadMagic) != 0) return 0;
  if (p[4] != 3 && p[4] != 4) return 0;  // major version
  if (p[6] != 0 || p[7] > 1) return 0;   // binary or source package
  return kRpmBidBits;
}

}  // namespace

extern "C" int archive_read_support_compression_rpm(struct archive *a) {
  __archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_rpm");
  int r = __archive_read_filter_register(a, rpm_bidder_bid, rpm_bidder_init);
  archive_clear_error(a);
  return r;
}
