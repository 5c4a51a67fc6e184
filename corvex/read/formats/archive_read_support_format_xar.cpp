// Reader for xar archives.
//
// An archive is a 28-byte big-endian header, a zlib-compressed XML table of
// contents (TOC) and a heap. The TOC describes every member; the heap holds
// the TOC's own checksum, the members' extended-attribute values and their
// data, each possibly compressed (zlib, bzip2, lzma, xz) and guarded by
// checksums (SHA-1, MD5). Offsets in the TOC count from the heap base, the
// first byte after the compressed TOC.
//
// The first header request inflates the TOC straight into libxml2's input
// buffer and streams its nodes into the TOC machine (xar_toc.cpp), which
// keeps one record per member; members then come out in ascending TOC id,
// in one forward pass through the heap. Data passed over is seeked over where
// the source can seek; there, data that lies behind the current place is
// sought back to, while a stream refuses that member ("Cannot seek.").
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_optional_libs.h"
#include "read/archive_read_private.h"
#include "read/formats/xar_private.h"

namespace {

using namespace corvex_xar;

constexpr size_t kHeaderSize = 28;
constexpr uint32_t kMagic = 0x78617221;  // "xar!"
constexpr size_t kWorkBufferSize = 32768;
constexpr uint64_t kLzmaMemoryLimit = uint64_t{1} << 30;

// The TOC is streamed and never held whole, but inflating it costs time in
// proportion to its size, and a few kilobytes of zlib can claim gigabytes.
// A TOC past this bound is refused before any of it is inflated; real TOCs
// take about a kilobyte per member.
constexpr uint64_t kMaxTocSize = uint64_t{256} << 20;

struct EvpDeleter {
  // A context exists only once libcrypto is loaded.
  void operator()(EVP_MD_CTX *ctx) const { __archive_crypto_api()->MD_CTX_free(ctx); }
};

struct chksumwork {
  int alg = kSumNone;
  std::unique_ptr<EVP_MD_CTX, EvpDeleter> ctx;
};

struct xar_read_state {
  int64_t offset = 0;  // archive bytes consumed or skipped
  int64_t total = 0;   // member-data bytes delivered, all entries
  int64_t h_base = 0;  // heap base
  bool end_of_file = false;
  std::array<unsigned char, kWorkBufferSize> work{};

  uint64_t toc_remaining = 0;  // compressed TOC bytes not yet read
  uint64_t toc_produced = 0;   // XML bytes produced so far
  uint64_t toc_declared = 0;   // XML bytes the header announces
  // A failure inside the read callback (decoding, truncation, an oversized
  // TOC), whose message must survive libxml2's own report of the short read.
  int toc_read_status = ARCHIVE_OK;
  // The first line of libxml2's reports outside the reader (xml2_generic_error).
  char generic_line[512] = {};
  size_t generic_length = 0;
  bool generic_done = false;

  xar_toc toc;

  int rd_encoding = kEncodingStored;
  z_stream strm{};
  bool strm_valid = false;
  bz_stream bzstream{};
  bool bzstream_valid = false;
  lzma_stream lzstream = LZMA_STREAM_INIT;
  bool lzstream_valid = false;

  chksumwork a_sumwork, e_sumwork;

  bool entry_init = false;
  int64_t entry_total = 0;
  uint64_t entry_remaining = 0;
  uint64_t entry_size = 0;
  int entry_encoding = kEncodingStored;
  xar_digest entry_a_sum, entry_e_sum;
};

xar_read_state *state_of(struct archive_read *a) {
  return static_cast<xar_read_state *>(a->format->data);
}

uint64_t be(const unsigned char *p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// ---- Digests. ----

const EVP_MD *digest_of(const archive_crypto_api &c, int alg) {
  switch (alg) {
    case kSumSha1: return c.sha1();
    case kSumMd5: return c.md5();
    default: return nullptr;
  }
}

// Starts the two digests; libcrypto is loaded for the first one asked for.
// ARCHIVE_FATAL (message set) when it cannot be, or memory is short.
int checksum_init(struct archive_read *a, int a_alg, int e_alg) {
  xar_read_state *xar = state_of(a);
  for (auto [work, alg] : {std::pair{&xar->a_sumwork, a_alg}, std::pair{&xar->e_sumwork, e_alg}}) {
    work->alg = kSumNone;
    if (alg != kSumSha1 && alg != kSumMd5) continue;
    const archive_crypto_api *c = __archive_crypto_api();
    if (c == nullptr) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Cannot check xar checksums: %s",
                        __archive_crypto_api_error());
      return ARCHIVE_FATAL;
    }
    if (!work->ctx) work->ctx.reset(c->MD_CTX_new());
    if (!work->ctx) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate a digest");
      return ARCHIVE_FATAL;
    }
    if (c->DigestInit_ex(work->ctx.get(), digest_of(*c, alg), nullptr) == 1) work->alg = alg;
  }
  return ARCHIVE_OK;
}

void checksum_update(xar_read_state *xar, const void *abuff, size_t asize, const void *ebuff,
                     size_t esize) {
  if (xar->a_sumwork.alg != kSumNone && asize > 0)
    __archive_crypto_api()->DigestUpdate(xar->a_sumwork.ctx.get(), abuff, asize);
  if (xar->e_sumwork.alg != kSumNone && esize > 0)
    __archive_crypto_api()->DigestUpdate(xar->e_sumwork.ctx.get(), ebuff, esize);
}

// Finishes one digest and compares it with the expected value.
bool digest_matches(chksumwork &work, const void *value, size_t length) {
  if (work.alg == kSumNone) return true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_length = 0;
  __archive_crypto_api()->DigestFinal_ex(work.ctx.get(), md, &md_length);
  work.alg = kSumNone;
  return length == md_length && std::memcmp(md, value, md_length) == 0;
}

int checksum_final(struct archive_read *a, const void *a_sum_val, size_t a_sum_len,
                   const void *e_sum_val, size_t e_sum_len) {
  xar_read_state *xar = state_of(a);
  if (!digest_matches(xar->a_sumwork, a_sum_val, a_sum_len) ||
      !digest_matches(xar->e_sumwork, e_sum_val, e_sum_len)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Sumcheck error");
    return ARCHIVE_FAILED;
  }
  return ARCHIVE_OK;
}

// A digest length of -1 (unreadable hex) never matches.
size_t digest_length(const xar_digest &d) {
  return d.length < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(d.length);
}

// ---- Decoders. ----

int decompression_init(struct archive_read *a, int encoding) {
  xar_read_state *xar = state_of(a);
  xar->rd_encoding = encoding;
  switch (encoding) {
    case kEncodingZlib: {
      int r = xar->strm_valid ? inflateReset(&xar->strm)
                              : inflateInit_(&xar->strm, ZLIB_VERSION, sizeof(z_stream));
      if (r != Z_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Couldn't initialize zlib stream.");
        return ARCHIVE_FATAL;
      }
      xar->strm_valid = true;
      xar->strm.total_in = 0;
      xar->strm.total_out = 0;
      break;
    }
    case kEncodingBzip2: {
      if (xar->bzstream_valid) {
        BZ2_bzDecompressEnd(&xar->bzstream);
        xar->bzstream_valid = false;
      }
      xar->bzstream = bz_stream{};
      int r = BZ2_bzDecompressInit(&xar->bzstream, 0, 0);
      if (r == BZ_MEM_ERROR) r = BZ2_bzDecompressInit(&xar->bzstream, 0, 1);
      if (r != BZ_OK) {
        int err = ARCHIVE_ERRNO_MISC;
        const char *detail = "??";
        switch (r) {
          case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
          case BZ_MEM_ERROR: err = ENOMEM; detail = "out of memory"; break;
          case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
          default: break;
        }
        archive_set_error(&a->archive, err, "Internal error initializing decompressor: %s",
                          detail);
        return ARCHIVE_FATAL;
      }
      xar->bzstream_valid = true;
      break;
    }
    case kEncodingLzma:
    case kEncodingXz: {
      if (xar->lzstream_valid) {
        lzma_end(&xar->lzstream);
        xar->lzstream_valid = false;
      }
      xar->lzstream = LZMA_STREAM_INIT;
      lzma_ret r = encoding == kEncodingXz
                       ? lzma_stream_decoder(&xar->lzstream, kLzmaMemoryLimit, LZMA_CONCATENATED)
                       : lzma_alone_decoder(&xar->lzstream, kLzmaMemoryLimit);
      if (r != LZMA_OK) {
        if (r == LZMA_MEM_ERROR)
          archive_set_error(&a->archive, ENOMEM,
                            "Internal error initializing compression library: "
                            "Cannot allocate memory");
        else if (r == LZMA_OPTIONS_ERROR)
          archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                            "Internal error initializing compression library: "
                            "Invalid or unsupported options");
        else
          archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                            "Internal error initializing lzma library");
        return ARCHIVE_FATAL;
      }
      xar->lzstream_valid = true;
      break;
    }
    default: break;
  }
  return ARCHIVE_OK;
}

// One decoding step over `b` (`*used` bytes offered). With *buff null the
// output goes to the work buffer (or, for stored data, *buff points at the
// input itself); otherwise into *buff, *outbytes bytes of room. On return
// *used is what was taken and *outbytes what was produced.
int decompress(struct archive_read *a, const void **buff, size_t *outbytes, const void *b,
               size_t *used) {
  xar_read_state *xar = state_of(a);
  unsigned char *outbuff;
  size_t avail_out;
  if (*buff == nullptr) {
    outbuff = xar->work.data();
    avail_out = xar->work.size();
    *buff = outbuff;
  } else {
    outbuff = static_cast<unsigned char *>(const_cast<void *>(*buff));
    avail_out = *outbytes;
  }
  // Decoder interfaces count in 32 bits; a larger offer is simply cut.
  size_t avail_in = std::min<size_t>(*used, std::numeric_limits<unsigned>::max());
  avail_out = std::min<size_t>(avail_out, std::numeric_limits<unsigned>::max());
  const size_t offered = avail_in, room = avail_out;
  switch (xar->rd_encoding) {
    case kEncodingZlib: {
      xar->strm.next_in = static_cast<Bytef *>(const_cast<void *>(b));
      xar->strm.avail_in = static_cast<uInt>(avail_in);
      xar->strm.next_out = outbuff;
      xar->strm.avail_out = static_cast<uInt>(avail_out);
      int r = inflate(&xar->strm, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File decompression failed (%d)", r);
        return ARCHIVE_FATAL;
      }
      avail_in = xar->strm.avail_in;
      avail_out = xar->strm.avail_out;
      break;
    }
    case kEncodingBzip2: {
      if (!xar->bzstream_valid) break;  // the stream has ended: nothing more comes
      xar->bzstream.next_in = static_cast<char *>(const_cast<void *>(b));
      xar->bzstream.avail_in = static_cast<unsigned>(avail_in);
      xar->bzstream.next_out = reinterpret_cast<char *>(outbuff);
      xar->bzstream.avail_out = static_cast<unsigned>(avail_out);
      int r = BZ2_bzDecompress(&xar->bzstream);
      if (r == BZ_STREAM_END) {
        if (BZ2_bzDecompressEnd(&xar->bzstream) != BZ_OK) {
          archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
          return ARCHIVE_FATAL;
        }
        xar->bzstream_valid = false;
      } else if (r != BZ_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
        return ARCHIVE_FATAL;
      }
      avail_in = xar->bzstream.avail_in;
      avail_out = xar->bzstream.avail_out;
      break;
    }
    case kEncodingLzma:
    case kEncodingXz: {
      if (!xar->lzstream_valid) break;
      xar->lzstream.next_in = static_cast<const uint8_t *>(b);
      xar->lzstream.avail_in = avail_in;
      xar->lzstream.next_out = outbuff;
      xar->lzstream.avail_out = avail_out;
      lzma_ret r = lzma_code(&xar->lzstream, LZMA_RUN);
      if (r == LZMA_STREAM_END) {
        lzma_end(&xar->lzstream);
        xar->lzstream_valid = false;
      } else if (r != LZMA_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s decompression failed(%d)",
                          xar->rd_encoding == kEncodingXz ? "xz" : "lzma", static_cast<int>(r));
        return ARCHIVE_FATAL;
      }
      avail_in = xar->lzstream.avail_in;
      avail_out = xar->lzstream.avail_out;
      break;
    }
    default:
      if (outbuff == xar->work.data()) {
        *buff = b;  // stored data is handed out where it lies
        avail_out = 0;
        *outbytes = offered;
        *used = offered;
        return ARCHIVE_OK;
      }
      {
        size_t n = std::min(offered, room);
        std::memcpy(outbuff, b, n);
        avail_in = offered - n;
        avail_out = room - n;
      }
      break;
  }
  *used = offered - avail_in;
  *outbytes = room - avail_out;
  return ARCHIVE_OK;
}

int decompression_cleanup(struct archive_read *a) {
  xar_read_state *xar = state_of(a);
  int r = ARCHIVE_OK;
  if (xar->strm_valid) {
    if (inflateEnd(&xar->strm) != Z_OK) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up zlib decompressor");
      r = ARCHIVE_FATAL;
    }
    xar->strm_valid = false;
  }
  if (xar->bzstream_valid) {
    if (BZ2_bzDecompressEnd(&xar->bzstream) != BZ_OK) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
      r = ARCHIVE_FATAL;
    }
    xar->bzstream_valid = false;
  }
  if (xar->lzstream_valid) {
    lzma_end(&xar->lzstream);
    xar->lzstream_valid = false;
  }
  return r;
}

int rd_contents_init(struct archive_read *a, int encoding, int a_sum_alg, int e_sum_alg) {
  int r = decompression_init(a, encoding);
  if (r != ARCHIVE_OK) return r;
  return checksum_init(a, a_sum_alg, e_sum_alg);
}

// Decodes from the stored bytes at the current position, at most `limit` of
// them, without consuming: *used receives the bytes taken, *size the bytes
// produced into *buff (see decompress).
int rd_contents(struct archive_read *a, const void **buff, size_t *size, size_t *used,
                uint64_t limit) {
  ssize_t bytes;
  const void *b = __archive_read_ahead(a, 1, &bytes);
  if (b == nullptr) {
    if (bytes < 0) return static_cast<int>(bytes);
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated archive file");
    return ARCHIVE_FATAL;
  }
  *used = static_cast<uint64_t>(bytes) > limit ? static_cast<size_t>(limit)
                                               : static_cast<size_t>(bytes);
  if (decompress(a, buff, size, b, used) != ARCHIVE_OK) return ARCHIVE_FATAL;
  checksum_update(state_of(a), b, *used, *buff, *size);
  return ARCHIVE_OK;
}

int move_reading_point(struct archive_read *a, uint64_t offset) {
  xar_read_state *xar = state_of(a);
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - xar->h_base)) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated archive file");
    return ARCHIVE_FATAL;
  }
  int64_t target = xar->h_base + static_cast<int64_t>(offset);
  if (target == xar->offset) return ARCHIVE_OK;
  if (target < xar->offset) {
    // Heap data behind the current place: reachable only on a source that
    // can seek (a file or memory, not a pipe or a decompressor).
    if (!__archive_read_seekable(a)) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Cannot seek.");
      return ARCHIVE_FAILED;
    }
    if (__archive_read_seek(a, target - xar->offset, SEEK_CUR) < 0) return ARCHIVE_FATAL;
    xar->offset = target;
    return ARCHIVE_OK;
  }
  int64_t skipped = __archive_read_skip_forward(a, target - xar->offset);
  if (skipped < 0) return static_cast<int>(skipped);
  xar->offset += skipped;
  return ARCHIVE_OK;
}

// ---- The XML pump. ----

int xml2_read_cb(void *context, char *buffer, int len) {
  auto *a = static_cast<struct archive_read *>(context);
  xar_read_state *xar = state_of(a);
  if (xar->toc_remaining == 0 || len <= 0) return 0;
  // One byte of room past the announced length shows a TOC that overruns it.
  uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(len),
                                     xar->toc_declared - xar->toc_produced + 1);
  const void *out = buffer;
  size_t produced = static_cast<size_t>(room), used = 0;
  int r = rd_contents(a, &out, &produced, &used, xar->toc_remaining);
  if (r != ARCHIVE_OK) {
    xar->toc_read_status = r;
    return -1;
  }
  __archive_read_consume(a, static_cast<int64_t>(used));
  xar->toc_remaining -= used;
  xar->offset += static_cast<int64_t>(used);
  xar->toc_produced += produced;
  if (xar->toc_produced > xar->toc_declared) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");
    xar->toc_read_status = ARCHIVE_FATAL;
    return -1;
  }
  return static_cast<int>(produced);
}

int xml2_close_cb(void *) { return 0; }

void xml2_error_hdr(void *arg, const char *msg, xmlParserSeverities severity,
                    xmlTextReaderLocatorPtr) {
  auto *a = static_cast<struct archive_read *>(arg);
  // A failure of the read callback has its own message already.
  if (state_of(a)->toc_read_status != ARCHIVE_OK) return;
  switch (severity) {
    case XML_PARSER_SEVERITY_VALIDITY_WARNING:
    case XML_PARSER_SEVERITY_VALIDITY_ERROR:
    case XML_PARSER_SEVERITY_WARNING:
    case XML_PARSER_SEVERITY_ERROR: {
      std::string_view text = msg != nullptr ? msg : "";
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      // The message formatter knows no precision; a copy gives the text its end.
      char copy[512];
      size_t n = std::min(text.size(), sizeof copy - 1);
      std::memcpy(copy, text.data(), n);
      copy[n] = '\0';
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", copy);
      break;
    }
    default: break;
  }
}

std::string_view as_view(const xmlChar *s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char *>(s));
}

// Collects the element's attributes in document order. 1 on success, -1
// when the attribute walk failed.
int xml2_xmlattr_setup(const archive_xml_api &x, xmlTextReaderPtr reader, xar_attr_list &list) {
  int r = x.TextReaderMoveToFirstAttribute(reader);
  while (r == 1) {
    list.emplace_back(as_view(x.TextReaderConstLocalName(reader)),
                      as_view(x.TextReaderConstValue(reader)));
    r = x.TextReaderMoveToNextAttribute(reader);
  }
  return r < 0 ? -1 : 1;
}

// Reports that libxml2 raises outside the reader's own error handler (while
// it detects the encoding, in its converters and input layer) come here
// instead of the process's standard error.
void xml2_generic_error(void *arg, const char *msg, ...) {
  auto *a = static_cast<struct archive_read *>(arg);
  xar_read_state *xar = state_of(a);
  if (xar->toc_read_status != ARCHIVE_OK || msg == nullptr || xar->generic_done) return;
  // libxml2 sends one report in pieces ("Entity: line 1: ", "parser error : ",
  // the text, a newline, then context lines): the first line is the report.
  size_t room = sizeof xar->generic_line - xar->generic_length;
  va_list ap;
  va_start(ap, msg);
  int n = std::vsnprintf(xar->generic_line + xar->generic_length, room, msg, ap);
  va_end(ap);
  if (n < 0) return;
  xar->generic_length += std::min(static_cast<size_t>(n), room - 1);
  char *newline = static_cast<char *>(std::memchr(xar->generic_line, '\n', xar->generic_length));
  if (newline == nullptr && xar->generic_length + 1 < sizeof xar->generic_line) return;
  if (newline != nullptr) *newline = '\0';
  xar->generic_done = true;
  if (archive_errno(&a->archive) == 0)
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s",
                      xar->generic_line);
}

// Sends libxml2's generic reports of this thread to xml2_generic_error for
// the life of the guard and then puts back whatever handler was installed.
class GenericErrorGuard {
 public:
  GenericErrorGuard(const archive_xml_api &x, struct archive_read *a)
      : x_(x), saved_(*x.GenericError()), saved_context_(*x.GenericErrorContext()) {
    x_.SetGenericErrorFunc(a, xml2_generic_error);
  }
  ~GenericErrorGuard() { x_.SetGenericErrorFunc(saved_context_, saved_); }
  GenericErrorGuard(const GenericErrorGuard &) = delete;
  GenericErrorGuard &operator=(const GenericErrorGuard &) = delete;

 private:
  const archive_xml_api &x_;
  xmlGenericErrorFunc saved_;
  void *saved_context_;
};

struct ReaderDeleter {
  // A reader exists only once libxml2 is loaded.
  void operator()(xmlTextReader *reader) const { __archive_xml_api()->FreeTextReader(reader); }
};

int xml2_read_toc(struct archive_read *a) {
  xar_read_state *xar = state_of(a);
  const archive_xml_api *x = __archive_xml_api();
  if (x == nullptr) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Cannot read the xar table of contents: %s",
                      __archive_xml_api_error());
    return ARCHIVE_FATAL;
  }
  GenericErrorGuard quiet(*x, a);
  // No network, and no DTD or external entity is ever loaded (those are off
  // unless asked for): a TOC cannot make the library fetch or read anything.
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      x->ReaderForIO(xml2_read_cb, xml2_close_cb, a, nullptr, nullptr, XML_PARSE_NONET));
  if (!reader) {
    archive_set_error(&a->archive, ENOMEM, "Couldn't allocate memory for xml parser");
    return ARCHIVE_FATAL;
  }
  x->TextReaderSetErrorHandler(reader.get(), xml2_error_hdr, a);

  int r;
  bool too_large = false;
  while ((r = x->TextReaderRead(reader.get())) == 1) {
    int type = x->TextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      std::string name(as_view(x->TextReaderConstLocalName(reader.get())));
      bool empty = x->TextReaderIsEmptyElement(reader.get()) == 1;
      xar_attr_list attrs;
      if (xml2_xmlattr_setup(*x, reader.get(), attrs) < 0) {
        r = -1;
        break;
      }
      xar->toc.xml_start(name, attrs);
      if (empty) xar->toc.xml_end(name);
    } else if (type == XML_READER_TYPE_TEXT) {
      xar->toc.xml_data(as_view(x->TextReaderConstValue(reader.get())));
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      xar->toc.xml_end(as_view(x->TextReaderConstLocalName(reader.get())));
    }
    if (xar->toc.too_large()) {
      too_large = true;
      break;
    }
  }
  reader.reset();
  if (xar->toc_read_status != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (too_large) {
    archive_set_error(&a->archive, ENOMEM, "TOC describes more than %ju bytes of records",
                      static_cast<uintmax_t>(xar_toc::kMaxKeptBytes));
    return ARCHIVE_FATAL;
  }
  if (r != 0) {
    if (archive_errno(&a->archive) == 0)
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "XML Parsing error: damaged TOC");
    return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

// ---- Header and TOC. ----

int read_toc(struct archive_read *a) {
  xar_read_state *xar = state_of(a);
  ssize_t bytes;
  const auto *b = static_cast<const unsigned char *>(__archive_read_ahead(a, kHeaderSize, &bytes));
  if (b == nullptr && bytes < 0) return static_cast<int>(bytes);
  if (b == nullptr) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive header");
    return ARCHIVE_FATAL;
  }
  if (be(b, 4) != kMagic) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid header magic");
    return ARCHIVE_FATAL;
  }
  int version = static_cast<int>(be(b + 6, 2));
  if (version != 1) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported header version(%d)",
                      version);
    return ARCHIVE_FATAL;
  }
  xar->toc_remaining = be(b + 8, 8);
  xar->toc_declared = be(b + 16, 8);
  int alg = static_cast<int>(be(b + 24, 4));
  if (xar->toc_declared > kMaxTocSize) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                      "TOC uncompressed size %ju exceeds the limit of %ju bytes",
                      static_cast<uintmax_t>(xar->toc_declared),
                      static_cast<uintmax_t>(kMaxTocSize));
    return ARCHIVE_FATAL;
  }
  __archive_read_consume(a, kHeaderSize);
  xar->offset += kHeaderSize;
  xar->toc_produced = 0;

  int r = rd_contents_init(a, kEncodingZlib, alg, kSumNone);
  if (r != ARCHIVE_OK) return r;
  if ((r = xml2_read_toc(a)) != ARCHIVE_OK) return r;
  xar->h_base = xar->offset;
  if (xar->toc_produced != xar->toc_declared) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");
    return ARCHIVE_FATAL;
  }

  if (alg != kSumNone) {
    if ((r = move_reading_point(a, xar->toc.toc_checksum_offset())) != ARCHIVE_OK) return r;
    uint64_t size = xar->toc.toc_checksum_size();
    // A digest has at most 20 bytes: any other size fails the comparison
    // without being read, so the TOC cannot ask for a look-ahead of any size.
    if (size == 0 || size > sizeof(xar_digest{}.value)) {
      checksum_final(a, "", std::numeric_limits<size_t>::max(), nullptr, 0);
      return ARCHIVE_FATAL;
    }
    b = static_cast<const unsigned char *>(__archive_read_ahead(a, size, &bytes));
    if (b == nullptr && bytes < 0) return static_cast<int>(bytes);
    if (b == nullptr) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated archive file");
      return ARCHIVE_FATAL;
    }
    r = checksum_final(a, b, size, nullptr, 0);
    __archive_read_consume(a, static_cast<int64_t>(size));
    xar->offset += static_cast<int64_t>(size);
    if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
  }

  xar->toc.resolve_hardlinks();
  a->archive.format = ARCHIVE_FORMAT_XAR;
  a->archive.format_name = "xar";
  return ARCHIVE_OK;
}

// ---- The module operations. ----

int xar_bid(struct archive_read *a) {
  const auto *b = static_cast<const unsigned char *>(__archive_read_ahead(a, kHeaderSize, nullptr));
  if (b == nullptr) return -1;
  if (be(b, 4) == kMagic && be(b + 4, 2) == kHeaderSize && be(b + 6, 2) == 1 &&
      be(b + 24, 4) <= kSumMd5)
    return 96;
  return 0;
}

void fill_entry(struct archive_entry *entry, const xar_toc_file &file) {
  archive_entry_set_atime(entry, file.atime, 0);
  archive_entry_set_ctime(entry, file.ctime, 0);
  archive_entry_set_mtime(entry, file.mtime, 0);
  archive_entry_set_gid(entry, static_cast<gid_t>(file.gid));
  if (!file.gname.empty()) archive_entry_update_gname_utf8(entry, file.gname.c_str());
  archive_entry_set_uid(entry, static_cast<uid_t>(file.uid));
  if (!file.uname.empty()) archive_entry_update_uname_utf8(entry, file.uname.c_str());
  archive_entry_set_mode(entry, file.mode);
  archive_entry_update_pathname_utf8(entry, file.pathname.c_str());
  if (!file.symlink.empty()) archive_entry_update_symlink_utf8(entry, file.symlink.c_str());
  const bool is_dir = (file.mode & 0170000) == 0040000;
  archive_entry_set_nlink(entry, is_dir ? file.subdirs + 2 : file.nlink);
  archive_entry_set_size(entry, static_cast<int64_t>(
                                    std::min<uint64_t>(file.size, std::numeric_limits<int64_t>::max())));
  if (!file.hardlink.empty()) archive_entry_update_hardlink_utf8(entry, file.hardlink.c_str());
  archive_entry_set_ino64(entry, file.ino64);
  if (file.has & kHasDev) archive_entry_set_dev(entry, static_cast<dev_t>(file.dev));
  // The <device> numbers of a character or block special file name the
  // device it stands for, so they are the entry's rdev: stored as the
  // containing device, an extracted node would get the numbers 0,0.
  if (file.has & kHasDevMajor) {
    archive_entry_set_devmajor(entry, static_cast<dev_t>(file.devmajor));
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(file.devmajor));
  }
  if (file.has & kHasDevMinor) {
    archive_entry_set_devminor(entry, static_cast<dev_t>(file.devminor));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(file.devminor));
  }
  if (!file.fflags_text.empty()) archive_entry_copy_fflags_text(entry, file.fflags_text.c_str());
}

int read_xattrs(struct archive_read *a, struct archive_entry *entry, const xar_toc_file &file) {
  for (const auto &xattr : file.xattrs) {
    int r = move_reading_point(a, xattr->offset);
    if (r != ARCHIVE_OK) return r;
    r = rd_contents_init(a, xattr->encoding, xattr->a_sum.alg, xattr->e_sum.alg);
    if (r != ARCHIVE_OK) return r;
    const void *d = nullptr;
    size_t outbytes = 0, used = 0;
    r = rd_contents(a, &d, &outbytes, &used, xattr->length);
    if (r != ARCHIVE_OK) return r;
    if (outbytes != xattr->size) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
      return ARCHIVE_FATAL;
    }
    r = checksum_final(a, xattr->a_sum.value, digest_length(xattr->a_sum), xattr->e_sum.value,
                       digest_length(xattr->e_sum));
    if (r != ARCHIVE_OK) return r;
    archive_entry_xattr_add_entry(entry, xattr->name.c_str(), d, outbytes);
  }
  return ARCHIVE_OK;
}

int xar_read_header_inner(struct archive_read *a, struct archive_entry *entry) {
  xar_read_state *xar = state_of(a);
  if (xar->end_of_file) return ARCHIVE_EOF;
  if (xar->offset == 0) {
    int r = read_toc(a);
    if (r != ARCHIVE_OK) return r;
  }
  std::unique_ptr<xar_toc_file> file;
  for (;;) {
    file = xar->toc.heap_get_entry();
    if (!file) {
      xar->end_of_file = true;
      return ARCHIVE_EOF;
    }
    // A directory named only by name and type is an implied parent.
    if ((file->mode & 0170000) != 0040000 || file->has != (kHasName | kHasType)) break;
  }
  fill_entry(entry, *file);
  xar->entry_init = true;
  xar->entry_total = 0;
  xar->entry_remaining = file->length;
  xar->entry_size = file->size;
  xar->entry_encoding = file->encoding;
  xar->entry_a_sum = file->a_sum;
  xar->entry_e_sum = file->e_sum;
  int r = read_xattrs(a, entry, *file);
  if (r == ARCHIVE_OK && xar->entry_remaining != 0) r = move_reading_point(a, file->offset);
  return r;
}

int xar_read_header(struct archive_read *a, struct archive_entry *entry) {
  try {
    return xar_read_header_inner(a, entry);
  } catch (const std::bad_alloc &) {
    // The TOC is read whole at the first header; a table too large for
    // memory ends the archive, not the process.
    archive_set_error(&a->archive, ENOMEM, "Out of memory");
    return ARCHIVE_FATAL;
  }
}

int xar_read_data(struct archive_read *a, const void **buff, size_t *size, int64_t *offset) {
  xar_read_state *xar = state_of(a);
  auto stop = [&](int r) {
    *buff = nullptr;
    *size = 0;
    *offset = xar->total;
    return r;
  };
  if (xar->end_of_file) return stop(ARCHIVE_EOF);
  if (xar->entry_remaining == 0) {
    // A member without stored bytes that claims a decoded size would
    // otherwise end cleanly, and readers pad a short file up to its size.
    if (xar->entry_init && xar->entry_size != 0) {
      xar->entry_init = false;
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
      return stop(ARCHIVE_FATAL);
    }
    return stop(ARCHIVE_EOF);
  }
  if (xar->entry_init) {
    int r = rd_contents_init(a, xar->entry_encoding, xar->entry_a_sum.alg, xar->entry_e_sum.alg);
    if (r != ARCHIVE_OK) {
      xar->entry_remaining = 0;
      return r;
    }
    xar->entry_init = false;
  }
  *buff = nullptr;
  size_t used = 0;
  int r = rd_contents(a, buff, size, &used, xar->entry_remaining);
  if (r != ARCHIVE_OK) return stop(r);
  if (used == 0 && *size == 0) {
    // The compressed stream has ended (or cannot go on) before its stored
    // length: no further call would make progress.
    xar->entry_remaining = 0;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "Compressed data ends before its stored length");
    return stop(ARCHIVE_FATAL);
  }
  *offset = xar->entry_total;
  xar->entry_total += static_cast<int64_t>(*size);
  xar->total += static_cast<int64_t>(*size);
  xar->offset += static_cast<int64_t>(used);
  xar->entry_remaining -= used;
  __archive_read_consume(a, static_cast<int64_t>(used));

  if (xar->entry_remaining == 0) {
    if (static_cast<uint64_t>(xar->entry_total) != xar->entry_size) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
      return stop(ARCHIVE_FATAL);
    }
    r = checksum_final(a, xar->entry_a_sum.value, digest_length(xar->entry_a_sum),
                       xar->entry_e_sum.value, digest_length(xar->entry_e_sum));
    if (r != ARCHIVE_OK) return stop(r);
  }
  return ARCHIVE_OK;
}

int xar_read_data_skip(struct archive_read *a) {
  xar_read_state *xar = state_of(a);
  if (xar->end_of_file) return ARCHIVE_EOF;
  if (xar->entry_remaining > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated archive file");
    return ARCHIVE_FATAL;
  }
  int64_t skipped = __archive_read_skip_forward(a, static_cast<int64_t>(xar->entry_remaining));
  if (skipped < 0) return ARCHIVE_FATAL;
  xar->offset += skipped;
  xar->entry_remaining = 0;
  return ARCHIVE_OK;
}

int xar_cleanup(struct archive_read *a) {
  int r = decompression_cleanup(a);
  std::unique_ptr<xar_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return r;
}

}  // namespace

extern "C" int archive_read_support_format_xar(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_xar");
  struct archive_read *a = as_read(_a);
  std::unique_ptr<xar_read_state> xar;
  try {
    // The digest contexts are made when a checksum is first checked.
    xar = std::make_unique<xar_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate xar data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(a, xar.get(), "xar", xar_bid, nullptr, xar_read_header,
                                         xar_read_data, xar_read_data_skip, xar_cleanup);
  if (r == ARCHIVE_OK) xar.release();
  return r;
}
