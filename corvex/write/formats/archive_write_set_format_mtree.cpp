// Writer for mtree specifications: "#mtree", then one text line per entry,
// the quoted pathname followed by keywords (type, mode, owner, time, size,
// digests ...). No file data is stored; the data only feeds the digests.
//
// With "use-set" the writer factors the keywords that files of one directory
// share into "/set" lines (and drops them again with "/unset"); with
// "indent" long lines are continued ("\" newline) at about 80 columns.
// The syntax is the one the mtree reader reads.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
// The digests use libcrypto's classic context API, which OpenSSL 3 marks
// deprecated but still provides; the library is loaded for the first entry
// that needs one.
#include "core/archive_optional_libs.h"
#include "core/archive_private.h"
#include "write/archive_write_private.h"

namespace {

// Keyword bits.
constexpr unsigned F_CKSUM = 1u << 0;
constexpr unsigned F_DEV = 1u << 1;
constexpr unsigned F_FLAGS = 1u << 2;
constexpr unsigned F_GID = 1u << 3;
constexpr unsigned F_GNAME = 1u << 4;
constexpr unsigned F_MD5 = 1u << 5;
constexpr unsigned F_MODE = 1u << 6;
constexpr unsigned F_NLINK = 1u << 7;
constexpr unsigned F_RMD160 = 1u << 8;
constexpr unsigned F_SHA1 = 1u << 9;
constexpr unsigned F_SHA256 = 1u << 10;
constexpr unsigned F_SHA384 = 1u << 11;
constexpr unsigned F_SHA512 = 1u << 12;
constexpr unsigned F_SIZE = 1u << 13;
constexpr unsigned F_SLINK = 1u << 14;
constexpr unsigned F_TIME = 1u << 15;
constexpr unsigned F_TYPE = 1u << 16;
constexpr unsigned F_UID = 1u << 17;
constexpr unsigned F_UNAME = 1u << 18;
// Bits 0 to 18, so a new keyword bit has to widen this mask too, or the "all" option would miss
// it.
constexpr unsigned F_ALL = (1u << 19) - 1;

// No digest is among the defaults, so the crypto library stays unloaded until an option turns on a
// digest other than cksum.
constexpr unsigned kDefaultKeys = F_DEV | F_FLAGS | F_GID | F_GNAME | F_SLINK | F_MODE |
                                  F_NLINK | F_SIZE | F_TIME | F_TYPE | F_UID | F_UNAME;
// Keywords a "/set" line may carry.
constexpr unsigned kSetKeys = F_FLAGS | F_GID | F_GNAME | F_MODE | F_TYPE | F_UID | F_UNAME;
// These are computed from the file data as it arrives, unlike the other keywords, which are read
// from the entry when it is finished.
constexpr unsigned kDigestKeys = F_CKSUM | F_MD5 | F_RMD160 | F_SHA1 | F_SHA256 | F_SHA384 |
                                 F_SHA512;

struct KeywordOption {
  std::string_view name;
  unsigned keys;
};
// Several names may map to one bit. The alias chosen does not affect the output: "md5" and
// "md5digest" both lead to "md5digest=" on the line.
constexpr KeywordOption kKeywordOptions[] = {
    {"all", F_ALL},          {"cksum", F_CKSUM},       {"device", F_DEV},
    {"flags", F_FLAGS},      {"gid", F_GID},           {"gname", F_GNAME},
    {"link", F_SLINK},       {"md5", F_MD5},           {"md5digest", F_MD5},
    {"mode", F_MODE},        {"nlink", F_NLINK},       {"ripemd160digest", F_RMD160},
    {"rmd160", F_RMD160},    {"rmd160digest", F_RMD160}, {"sha1", F_SHA1},
    {"sha1digest", F_SHA1},  {"sha256", F_SHA256},     {"sha256digest", F_SHA256},
    {"sha384", F_SHA384},    {"sha384digest", F_SHA384}, {"sha512", F_SHA512},
    {"sha512digest", F_SHA512}, {"size", F_SIZE},      {"time", F_TIME},
    {"type", F_TYPE},        {"uid", F_UID},           {"uname", F_UNAME},
};

// The table of POSIX cksum: CRC-32 with polynomial 0x04C11DB7, most
// significant bit first.
constexpr auto make_crctab() {
  struct Table {
    uint32_t v[256];
  } t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t.v[i] = c;
  }
  return t;
}
constexpr auto crctab = make_crctab();

// Lines past this column are continued in the indented layout: a name
// field of 15 characters and a blank, then keywords up to 62 characters.
constexpr size_t kIndentNameLength = 15;
constexpr size_t kMaxLineLength = 80;
// 80 - 3 - 15 = 62. The 3 covers the blank after the name field and the " \" that ends a continued
// line: 15 + 1 + 62 + 2 = 80 columns.
constexpr size_t kKeywordSpan = kMaxLineLength - 3 - kIndentNameLength;
// The output is handed to the compressor in pieces above this size.
constexpr size_t kFlushThreshold = 32768;

// Which kind of entry the "type" of the last "/set" line covers. get_keys() compares it with the
// entry's own type to decide whether the line can leave its type out.
enum class SetClass { kNone, kDirectory, kFile };

struct EntryFree {
  void operator()(struct archive_entry *e) const noexcept { archive_entry_free(e); }
};

// State kept from one callback to the next, owned by format_data. The line under construction
// stays in `ebuf` because its digests are not known until the data has passed; "/set" lines go
// straight to `buf` and therefore come out before the entry they were made for.
struct mtree_writer {
  std::unique_ptr<struct archive_entry, EntryFree> entry;  // the entry being written
  std::string ebuf;  // the current line
  std::string buf;   // output not yet handed to the compressor
  // True until the "#mtree" signature has been queued by the first header. An archive without
  // entries therefore gets no signature.
  bool first = true;
  // Bytes of the declared size that the data callback will still accept. Set from the entry in the
  // header step and counted down there.
  int64_t entry_bytes_remaining = 0;

  // "/set" state.
  struct {
    bool use_set = false;
    // True once a first set of shared keywords has been worked out. From then on set_global()
    // waits for a change of directory and writes just the differences.
    bool processed = false;
    std::string parent;  // parent directory of the last /set, with its '/'
    SetClass type = SetClass::kNone;
    unsigned keys = 0;  // keywords in force
    // These values mean something only while the matching bit is in `keys`. After an "/unset" the
    // old flags may remain here, and the cleared bit keeps them from being compared.
    int64_t uid = 0, gid = 0;
    mode_t mode = 0;
    unsigned long fflags_set = 0, fflags_clear = 0;
  } set;

  // Digests of the current entry.
  unsigned compute_sum = 0;
  // Running CRC, and the number of bytes fed to it. The count is needed at the end because POSIX
  // cksum also runs the length through the CRC.
  uint32_t crc = 0;
  uint64_t crc_len = 0;
  MD5_CTX md5ctx;
  RIPEMD160_CTX rmd160ctx;
  SHA_CTX sha1ctx;
  SHA256_CTX sha256ctx;
  // libcrypto computes SHA-384 in a SHA-512 context, hence the shared type. They are separate
  // objects because both digests may be active at once.
  SHA512_CTX sha384ctx;
  SHA512_CTX sha512ctx;
  const archive_crypto_api *crypto = nullptr;  // loaded for the first entry with a digest

  unsigned keys = kDefaultKeys;
  bool dironly = false;
  bool indent = false;
};

mtree_writer *state_of(struct archive_write *a) {
  return static_cast<mtree_writer *>(a->format_data);
}

// Appends formatted text through a 128-byte buffer, so anything longer is cut to 127 characters.
// It is meant for short numeric keywords; paths and names of unbounded length go through
// mtree_quote() instead.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...) {
  char text[128];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
}

// Accepts printable ASCII except the characters with a meaning in the syntax. The blank is below
// 0x21 and so is refused, which lets mtree_indent() treat a blank in a finished line as a field
// separator.
bool mtree_safe_char(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && c != '#' && c != '=' && c != '\\';
}

// Writes other bytes as a backslash and exactly three octal digits, so a digit that follows cannot
// be taken for part of the escape. A blank (0x20) becomes \040 and '#' (0x23) becomes \043; bytes
// above 0x7E, such as those of UTF-8 names, are escaped one by one.
void mtree_quote(std::string &out, const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (mtree_safe_char(*p)) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + ((*p >> 6) & 3)));
      out.push_back(static_cast<char>('0' + ((*p >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (*p & 7)));
    }
  }
}

void strappend_bin(std::string &out, const unsigned char *bin, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bin[i] >> 4]);
    out.push_back(kHex[bin[i] & 15]);
  }
}

// Lays the line in `ebuf` out into `buf`, continuing it where it would pass
// the right margin.
void mtree_indent(mtree_writer *m) {
  const std::string &e = m->ebuf;
  auto continuation = [m] { m->buf.append(" \\\n").append(kIndentNameLength + 1, ' '); };
  size_t s = 0, r = 0;
  bool have_break = false;
  size_t x = 0;
  bool name = true;
  while (r < e.size() && e[r] == ' ') ++r;
  while ((r = e.find(' ', r)) != std::string::npos) {
    if (name) {
      name = false;
      m->buf.append(e, s, r - s);
      // A name of up to 15 characters is padded to 16 columns: "./abc" gets 11 blanks. A longer
      // one keeps its line to itself, and the keywords start on the next line at the same column.
      if (r - s > kIndentNameLength)
        continuation();
      else
        m->buf.append(kIndentNameLength + 1 - (r - s), ' ');
      s = ++r;
      have_break = false;
      continue;
    }
    if (r - s <= kKeywordSpan) {
      x = r++;
      have_break = true;
    } else {
      // The piece ending at `r` is too long, so cut at the last blank that fitted. Without one, a
      // single keyword exceeds the span and is written whole, past the margin.
      if (!have_break) x = r;
      m->buf.append(e, s, x - s);
      continuation();
      // Scanning resumes just after the cut, not after `r`, so that the keyword that did not fit
      // is measured again as the start of the new line.
      s = r = x + 1;
      have_break = false;
    }
  }
  // The last keyword has no blank after it, so the loop never measures it. The check is made here,
  // and the length includes the closing newline.
  if (have_break && e.size() - s > kKeywordSpan) {
    m->buf.append(e, s, x - s);
    continuation();
    s = x + 1;
  }
  m->buf.append(e, s, std::string::npos);
  m->ebuf.clear();
}

// Length of the parent directory of `path` including its last '/', 0 for a
// name without '/'.
size_t dir_len(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Tells whether `path` lies in a directory that calls for new "/set" values, and if so remembers
// it. The test is a prefix match: with "a/b/" remembered, "a/x" counts as unchanged, while "a/c/x"
// and "a/b/c/x" count as changed. A missed change costs only longer lines, since get_keys()
// compares each entry with the values in force.
bool parent_dir_changed(std::string &remembered, const char *path) {
  size_t l = dir_len(path);
  bool unchanged;
  if (l == 0)
    unchanged = remembered.empty();
  else
    unchanged = remembered.size() >= l && remembered.compare(0, l, path, l) == 0;
  if (unchanged) return false;
  remembered.assign(path, l);
  return true;
}

// append_keywords() writes a type outside this list as "file", so set_global() and get_keys()
// treat such entries like regular files.
bool is_known_type(mode_t type) {
  switch (type) {
    case AE_IFREG: case AE_IFDIR: case AE_IFLNK: case AE_IFSOCK:
    case AE_IFCHR: case AE_IFBLK: case AE_IFIFO:
      return true;
    default:
      return false;
  }
}

// Updates the shared keywords from the entry about to be written and queues the "/unset" and
// "/set" lines. The first suitable entry supplies all the values; later ones, on a change of
// directory, supply those that differ. The remembered values must match what was written, because
// get_keys() drops keywords from entry lines on the strength of them.
void set_global(mtree_writer *m, struct archive_entry *entry) {
  const mode_t type = archive_entry_filetype(entry);
  SetClass cls;
  if (m->dironly) {
    if (type != AE_IFDIR) return;
    cls = SetClass::kDirectory;
  } else {
    if (type != AE_IFREG && is_known_type(type)) return;
    cls = SetClass::kFile;
  }
  const char *path = archive_entry_pathname(entry);
  if (path == nullptr) path = "";
  // The call also stores the new parent, so it must run once per entry that gets this far. On the
  // first pass it is skipped and the next line stores the parent.
  if (m->set.processed && !parent_dir_changed(m->set.parent, path)) return;
  if (!m->set.processed) m->set.parent.assign(path, dir_len(path));

  unsigned keys = m->keys & kSetKeys;
  if (m->set.processed) {
    // The type class was announced by the first "/set" and stays in force, so it is not repeated.
    keys &= ~F_TYPE;
    // Number and name are handled as a pair, judged by the number: if the uid is unchanged,
    // neither uid nor uname is written again.
    if ((m->set.keys & (F_UID | F_UNAME)) && m->set.uid == archive_entry_uid(entry))
      keys &= ~(F_UID | F_UNAME);
    if ((m->set.keys & (F_GID | F_GNAME)) && m->set.gid == archive_entry_gid(entry))
      keys &= ~(F_GID | F_GNAME);
    if ((m->set.keys & F_MODE) && m->set.mode == (archive_entry_mode(entry) & 07777))
      keys &= ~F_MODE;
    if (m->set.keys & F_FLAGS) {
      unsigned long fset, fclear;
      archive_entry_fflags(entry, &fset, &fclear);
      if (fset == m->set.fflags_set && fclear == m->set.fflags_clear) keys &= ~F_FLAGS;
    }
  }

  std::string setstr, unsetstr;
  unsigned unset_keys = 0;
  if (keys & F_TYPE) {
    setstr += cls == SetClass::kDirectory ? " type=dir" : " type=file";
    m->set.type = cls;
  }
  // Handles keywords whose value may be absent. An absent value cannot be written as a "/set", and
  // leaving the old one in force would pass it on to this directory's files; it is therefore
  // withdrawn with "/unset". If nothing was in force, nothing is written.
  auto name_keyword = [&](unsigned key, const char *keyword, const char *value) {
    if (!(keys & key)) return;
    if (value != nullptr) {
      setstr.append(" ").append(keyword).append("=");
      mtree_quote(setstr, value);
    } else {
      if (m->set.keys & key) {
        unsetstr.append(" ").append(keyword);
        unset_keys |= key;
      }
      keys &= ~key;
    }
  };
  name_keyword(F_UNAME, "uname", archive_entry_uname(entry));
  if (keys & F_UID) {
    appendf(setstr, " uid=%jd", static_cast<intmax_t>(archive_entry_uid(entry)));
    m->set.uid = archive_entry_uid(entry);
  }
  name_keyword(F_GNAME, "gname", archive_entry_gname(entry));
  if (keys & F_GID) {
    appendf(setstr, " gid=%jd", static_cast<intmax_t>(archive_entry_gid(entry)));
    m->set.gid = archive_entry_gid(entry);
  }
  if (keys & F_MODE) {
    // The mask removes the file type bits: 0100644 gives "mode=644".
    appendf(setstr, " mode=%o", static_cast<unsigned>(archive_entry_mode(entry) & 07777));
    m->set.mode = archive_entry_mode(entry) & 07777;
  }
  const char *flags = archive_entry_fflags_text(entry);
  name_keyword(F_FLAGS, "flags", flags);
  if ((keys & F_FLAGS) && flags != nullptr)
    archive_entry_fflags(entry, &m->set.fflags_set, &m->set.fflags_clear);

  if (!unsetstr.empty()) m->buf.append("/unset").append(unsetstr).append("\n");
  if (!setstr.empty()) m->buf.append("/set").append(setstr).append("\n");
  // Keywords not mentioned this time remain in force from earlier lines, so the new bits are added
  // to the old ones and just the withdrawn ones are removed.
  m->set.keys = (m->set.keys | keys) & ~unset_keys;
  m->set.processed = true;
  // Directory lines carry their own keywords once dironly has set them.
  if (m->dironly) m->set.use_set = false;
}

// Returns the keywords this entry must write itself: the enabled ones minus those whose value in
// force already matches. With mode 644 in force, a 644 file omits its mode, while a 755 file
// writes "mode=755", which applies to its own line. If no "/set" was written, `set.keys` is 0 and
// nothing is dropped.
unsigned get_keys(const mtree_writer *m, struct archive_entry *entry) {
  unsigned keys = m->keys;
  if ((m->set.keys & (F_GID | F_GNAME)) && m->set.gid == archive_entry_gid(entry))
    keys &= ~(F_GID | F_GNAME);
  if ((m->set.keys & (F_UID | F_UNAME)) && m->set.uid == archive_entry_uid(entry))
    keys &= ~(F_UID | F_UNAME);
  if (m->set.keys & F_FLAGS) {
    unsigned long fset, fclear;
    archive_entry_fflags(entry, &fset, &fclear);
    if (fset == m->set.fflags_set && fclear == m->set.fflags_clear) keys &= ~F_FLAGS;
  }
  if ((m->set.keys & F_MODE) && m->set.mode == (archive_entry_mode(entry) & 07777))
    keys &= ~F_MODE;
  if (m->set.keys & F_TYPE) {
    const mode_t type = archive_entry_filetype(entry);
    if (m->set.type == SetClass::kDirectory && type == AE_IFDIR) keys &= ~F_TYPE;
    if (m->set.type == SetClass::kFile && (type == AE_IFREG || !is_known_type(type)))
      keys &= ~F_TYPE;
  }
  return keys;
}

// A null value switches an option off, any other value switches it on. Keyword options apply in
// the order received: "all" off and then "md5" on leaves md5 alone, while the reverse order leaves
// no keyword at all. An unknown key changes nothing and gives ARCHIVE_WARN.
int archive_write_mtree_options(struct archive_write *a, const char *key, const char *value) {
  mtree_writer *m = state_of(a);
  if (std::strcmp(key, "dironly") == 0) {
    m->dironly = value != nullptr;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "indent") == 0) {
    m->indent = value != nullptr;
    return ARCHIVE_OK;
  }
  if (std::strcmp(key, "use-set") == 0) {
    m->set.use_set = value != nullptr;
    return ARCHIVE_OK;
  }
  for (const KeywordOption &option : kKeywordOptions) {
    if (option.name != key) continue;
    if (value != nullptr)
      m->keys |= option.keys;
    else
      m->keys &= ~option.keys;
    return ARCHIVE_OK;
  }
  return ARCHIVE_WARN;
}

int write_header_impl(struct archive_write *a, struct archive_entry *entry) {
  mtree_writer *m = state_of(a);
  // Keywords are written when the entry is finished, after its data, so a private copy is kept
  // until then. Replacing the pointer frees any earlier copy.
  m->entry.reset(archive_entry_clone(entry));
  if (!m->entry) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate mtree entry");
    return ARCHIVE_FATAL;
  }
  if (m->first) {
    m->first = false;
    m->buf.append("#mtree\n");
  }
  // This must come before the line is finished, so that append_keywords() sees the shared values
  // that will precede it in the output.
  if (m->set.use_set) set_global(m, entry);
  m->ebuf.clear();
  const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
  if (!m->dironly || is_dir) {
    const char *path = archive_entry_pathname(entry);
    mtree_quote(m->ebuf, path != nullptr ? path : "");
  }
  m->entry_bytes_remaining = archive_entry_size(entry);
  m->compute_sum = 0;
  // Other types carry no digests. compute_sum is already 0 here, which makes the data callback
  // skip all hashing for them.
  if (archive_entry_filetype(entry) != AE_IFREG) return ARCHIVE_OK;
  m->compute_sum = m->keys & kDigestKeys;
  // cksum is computed with the table above, so on its own it does not need the crypto library. Any
  // other digest does, and a failed load ends the header with ARCHIVE_FATAL rather than omitting
  // the digest.
  if ((m->compute_sum & (kDigestKeys & ~F_CKSUM)) != 0) {
    m->crypto = __archive_crypto_api();
    if (m->crypto == nullptr) {
      m->compute_sum = 0;
      archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Cannot compute digests: %s",
                        __archive_crypto_api_error());
      return ARCHIVE_FATAL;
    }
  }
  if (m->compute_sum & F_CKSUM) {
    m->crc = 0;
    m->crc_len = 0;
  }
  if (m->compute_sum & F_MD5) m->crypto->MD5Init(&m->md5ctx);
  if (m->compute_sum & F_RMD160) m->crypto->RIPEMD160Init(&m->rmd160ctx);
  if (m->compute_sum & F_SHA1) m->crypto->SHA1Init(&m->sha1ctx);
  if (m->compute_sum & F_SHA256) m->crypto->SHA256Init(&m->sha256ctx);
  if (m->compute_sum & F_SHA384) m->crypto->SHA384Init(&m->sha384ctx);
  if (m->compute_sum & F_SHA512) m->crypto->SHA512Init(&m->sha512ctx);
  return ARCHIVE_OK;
}

// Keeps std::bad_alloc from the string appends out of the calling code by turning it into an
// ENOMEM error.
int archive_write_mtree_header(struct archive_write *a, struct archive_entry *entry) {
  try {
    return write_header_impl(a, entry);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate mtree buffer");
    return ARCHIVE_FATAL;
  }
}

// Feeds the data to the active digests and drops it. Returns the bytes accepted, limited to the
// declared size: for a size of 10, writes of 6 and 8 bytes return 6 and 4, and the excess is not
// hashed.
ssize_t archive_write_mtree_data(struct archive_write *a, const void *buffer, size_t size) {
  mtree_writer *m = state_of(a);
  // A negative size must become 0 before the unsigned comparison below, where it would turn into a
  // huge limit.
  if (m->entry_bytes_remaining < 0) m->entry_bytes_remaining = 0;
  if (size > static_cast<uint64_t>(m->entry_bytes_remaining))
    size = static_cast<size_t>(m->entry_bytes_remaining);
  m->entry_bytes_remaining -= static_cast<int64_t>(size);
  // The count is still kept and returned, but hashing is pointless here because
  // finish_entry_impl() discards the lines of non-directories.
  if (m->dironly) return static_cast<ssize_t>(size);
  const auto *p = static_cast<const unsigned char *>(buffer);
  if (m->compute_sum & F_CKSUM) {
    uint32_t crc = m->crc;
    // The top byte of the CRC combined with the next data byte selects the table entry. Both are
    // unsigned, so the index stays within 0 to 255.
    for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ crctab.v[(crc >> 24) ^ p[i]];
    m->crc = crc;
    m->crc_len += size;
  }
  if (m->compute_sum & F_MD5) m->crypto->MD5Update(&m->md5ctx, p, size);
  if (m->compute_sum & F_RMD160) m->crypto->RIPEMD160Update(&m->rmd160ctx, p, size);
  if (m->compute_sum & F_SHA1) m->crypto->SHA1Update(&m->sha1ctx, p, size);
  if (m->compute_sum & F_SHA256) m->crypto->SHA256Update(&m->sha256ctx, p, size);
  if (m->compute_sum & F_SHA384) m->crypto->SHA384Update(&m->sha384ctx, p, size);
  if (m->compute_sum & F_SHA512) m->crypto->SHA512Update(&m->sha512ctx, p, size);
  return static_cast<ssize_t>(size);
}

// Appends the keywords after the quoted path already in `ebuf`, each with a leading blank, which
// is also where mtree_indent() may break the line.
void append_keywords(mtree_writer *m, struct archive_entry *entry) {
  std::string &out = m->ebuf;
  const unsigned keys = get_keys(m, entry);
  const mode_t type = archive_entry_filetype(entry);
  // A link count of 1 is left out, and directories never get one.
  if ((keys & F_NLINK) && archive_entry_nlink(entry) != 1 && type != AE_IFDIR)
    appendf(out, " nlink=%u", archive_entry_nlink(entry));
  auto quoted = [&](unsigned key, const char *keyword, const char *value) {
    if (!(keys & key) || value == nullptr) return;
    out.append(" ").append(keyword).append("=");
    mtree_quote(out, value);
  };
  quoted(F_GNAME, "gname", archive_entry_gname(entry));
  quoted(F_UNAME, "uname", archive_entry_uname(entry));
  quoted(F_FLAGS, "flags", archive_entry_fflags_text(entry));
  // The nanoseconds follow the point as a plain integer, not as a decimal fraction: 5 seconds and
  // 7 nanoseconds give "time=5.7".
  if (keys & F_TIME)
    appendf(out, " time=%jd.%jd", static_cast<intmax_t>(archive_entry_mtime(entry)),
            static_cast<intmax_t>(archive_entry_mtime_nsec(entry)));
  if (keys & F_MODE)
    appendf(out, " mode=%o", static_cast<unsigned>(archive_entry_mode(entry) & 07777));
  if (keys & F_GID) appendf(out, " gid=%jd", static_cast<intmax_t>(archive_entry_gid(entry)));
  if (keys & F_UID) appendf(out, " uid=%jd", static_cast<intmax_t>(archive_entry_uid(entry)));
  auto device = [&] {
    if (keys & F_DEV)
      appendf(out, " device=native,%d,%d", static_cast<int>(archive_entry_rdevmajor(entry)),
              static_cast<int>(archive_entry_rdevminor(entry)));
  };
  switch (type) {
    case AE_IFLNK:
      if (keys & F_TYPE) out.append(" type=link");
      quoted(F_SLINK, "link", archive_entry_symlink(entry));
      break;
    case AE_IFSOCK:
      if (keys & F_TYPE) out.append(" type=socket");
      break;
    case AE_IFCHR:
      if (keys & F_TYPE) out.append(" type=char");
      device();
      break;
    case AE_IFBLK:
      if (keys & F_TYPE) out.append(" type=block");
      device();
      break;
    case AE_IFDIR:
      if (keys & F_TYPE) out.append(" type=dir");
      break;
    case AE_IFIFO:
      if (keys & F_TYPE) out.append(" type=fifo");
      break;
    // Regular files and unrecognized types end up here, and only they get a size.
    default:
      if (keys & F_TYPE) out.append(" type=file");
      if (keys & F_SIZE)
        appendf(out, " size=%jd", static_cast<intmax_t>(archive_entry_size(entry)));
      break;
  }
}

void append_digests(mtree_writer *m) {
  std::string &out = m->ebuf;
  if (m->compute_sum & F_CKSUM) {
    uint32_t crc = m->crc;
    // POSIX cksum appends the length, lowest byte first and without leading zero bytes, then
    // inverts the result. A length of 1000 (0x3E8) feeds 0xE8 and then 0x03. An empty file feeds
    // nothing, so the CRC stays 0 and is printed as 4294967295.
    for (uint64_t len = m->crc_len; len != 0; len >>= 8)
      crc = (crc << 8) ^ crctab.v[(crc >> 24) ^ (len & 0xff)];
    crc = ~crc;
    appendf(out, " cksum=%ju", static_cast<uintmax_t>(crc));
  }
  // Sized for the longest digest and reused for each; the length passed to strappend_bin() selects
  // the bytes that belong to the current one.
  unsigned char digest[SHA512_DIGEST_LENGTH];
  if (m->compute_sum & F_MD5) {
    m->crypto->MD5Final(digest, &m->md5ctx);
    out.append(" md5digest=");
    strappend_bin(out, digest, MD5_DIGEST_LENGTH);
  }
  if (m->compute_sum & F_RMD160) {
    m->crypto->RIPEMD160Final(digest, &m->rmd160ctx);
    out.append(" rmd160digest=");
    strappend_bin(out, digest, RIPEMD160_DIGEST_LENGTH);
  }
  if (m->compute_sum & F_SHA1) {
    m->crypto->SHA1Final(digest, &m->sha1ctx);
    out.append(" sha1digest=");
    strappend_bin(out, digest, SHA_DIGEST_LENGTH);
  }
  if (m->compute_sum & F_SHA256) {
    m->crypto->SHA256Final(digest, &m->sha256ctx);
    out.append(" sha256digest=");
    strappend_bin(out, digest, SHA256_DIGEST_LENGTH);
  }
  if (m->compute_sum & F_SHA384) {
    m->crypto->SHA384Final(digest, &m->sha384ctx);
    out.append(" sha384digest=");
    strappend_bin(out, digest, SHA384_DIGEST_LENGTH);
  }
  if (m->compute_sum & F_SHA512) {
    m->crypto->SHA512Final(digest, &m->sha512ctx);
    out.append(" sha512digest=");
    strappend_bin(out, digest, SHA512_DIGEST_LENGTH);
  }
  // The contexts are finalized now, so no bit may remain set that would lead to another update or
  // final call on them.
  m->compute_sum = 0;
}

int finish_entry_impl(struct archive_write *a) {
  mtree_writer *m = state_of(a);
  if (!m->entry) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                      "Finished entry without being open first.");
    return ARCHIVE_FATAL;
  }
  // Taking the entry out of the state frees it on every return path, and makes a second finish
  // without a new header fail with the error above.
  std::unique_ptr<struct archive_entry, EntryFree> entry = std::move(m->entry);
  if (m->dironly && archive_entry_filetype(entry.get()) != AE_IFDIR) {
    m->ebuf.clear();
    m->compute_sum = 0;
    return ARCHIVE_OK;
  }
  append_keywords(m, entry.get());
  if (archive_entry_filetype(entry.get()) == AE_IFREG) append_digests(m);
  m->ebuf.push_back('\n');
  if (m->indent) {
    mtree_indent(m);
  } else {
    m->buf += m->ebuf;
    m->ebuf.clear();
  }
  // Small entries are collected to save calls to the output. A line is never divided between two
  // calls, because the size is checked after a whole line has been added.
  if (m->buf.size() > kFlushThreshold) {
    int r = __archive_write_output(a, m->buf.data(), m->buf.size());
    m->buf.clear();
    if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  return ARCHIVE_OK;
}

int archive_write_mtree_finish_entry(struct archive_write *a) {
  try {
    return finish_entry_impl(a);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate mtree buffer");
    return ARCHIVE_FATAL;
  }
}

// Writes what is left below the flush threshold. `buf` is empty if there were no entries or the
// last one triggered a flush.
int archive_write_mtree_finish(struct archive_write *a) {
  mtree_writer *m = state_of(a);
  // A text file: no padding after the last line.
  archive_write_set_bytes_in_last_block(&a->archive, 1);
  if (m->buf.empty()) return ARCHIVE_OK;
  int r = __archive_write_output(a, m->buf.data(), m->buf.size());
  m->buf.clear();
  return r;
}

int archive_write_mtree_destroy(struct archive_write *a) {
  // Takes ownership back from the raw pointer, so the state, and any entry still open in it, is
  // freed on return.
  std::unique_ptr<mtree_writer> owned(state_of(a));
  a->format_data = nullptr;
  a->format_keeps = 0;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_mtree(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_mtree");
  struct archive_write *a = as_write(_a);
  // A format chosen earlier must release its own state before format_data is overwritten. Both
  // pointers are then cleared, so that a failed allocation below leaves nothing pointing at freed
  // state.
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  a->format_data = nullptr;
  std::unique_ptr<mtree_writer> m;
  try {
    m = std::make_unique<mtree_writer>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate mtree data");
    return ARCHIVE_FATAL;
  }
  // From here on the archive owns the state through the raw pointer, and
  // archive_write_mtree_destroy() frees it.
  a->format_data = m.release();
  a->pad_uncompressed = 0;
  a->format_name = "mtree";
  a->format_init = nullptr;
  a->format_options = archive_write_mtree_options;
  a->format_write_header = archive_write_mtree_header;
  a->format_write_data = archive_write_mtree_data;
  a->format_finish_entry = archive_write_mtree_finish_entry;
  a->format_finish = archive_write_mtree_finish;
  a->format_destroy = archive_write_mtree_destroy;
  a->format_keeps = ARCHIVE_WRITE_KEEPS_FFLAGS;  // the "flags" keyword
  _a->format = ARCHIVE_FORMAT_MTREE;
  _a->format_name = "mtree";
  return ARCHIVE_OK;
}
