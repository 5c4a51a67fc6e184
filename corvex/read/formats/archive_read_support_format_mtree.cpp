// Reader for mtree specifications: text that describes a file hierarchy,
// one line per file ("name keyword=value ..."), with "/set" and "/unset"
// lines that give keywords for the lines after them. The whole text is read
// on the first header call; entries then come out in line order.
//
// A specification holds no file data. The data of a regular file, and the
// attributes its line does not give, come from the file of that path on
// disk (or the file a "contents" keyword names), relative to the current
// directory of the process. Because the text may come from anywhere, a file
// is opened only after lstat shows a regular file or a directory, with
// O_NONBLOCK and O_NOFOLLOW, and its descriptor is checked again with fstat:
// a specification cannot make the reader block on a FIFO, open a device
// (opening a tape may rewind it) or follow a symbolic link in the last path
// component.
//
// The syntax and keywords are those the mtree writer writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/archive_read_private.h"

namespace {

constexpr std::string_view kSignature = "#mtree";
// Bound of a logical line, its newline included. It keeps a line without
// newlines from growing the line buffer without end; it is large enough for
// the longest lines the writer produces (long quoted names with every
// digest).
constexpr size_t kMaxLineLength = 65536;
// Bound of a pathname built from relative lines: each directory line
// descends one level, so a hostile text could otherwise grow the current
// directory (and the copy made for every entry) without end.
constexpr size_t kMaxPathLength = 16384;
// Bound of the keywords "/set" keeps in force at once. The vocabulary has
// about thirty keys; the bound keeps the per-line copies of the globals
// small whatever the text holds.
constexpr size_t kMaxGlobals = 64;
constexpr size_t kDataBufferSize = 65536;

using Token = std::shared_ptr<const std::string>;
using Globals = std::shared_ptr<const std::vector<Token>>;

// One described file of the specification.
struct mtree_entry {
  std::string name;  // escapes decoded
  bool full = false;
  bool used = false;
  Globals globals;                // the "/set" keywords in force at its line
  std::vector<std::string> own;   // its own keywords, one per key, in order
};

struct ResolverFree {
  void operator()(struct archive_entry_linkresolver *r) const noexcept {
    archive_entry_linkresolver_free(r);
  }
};

struct mtree_read_state {
  std::string line;
  std::unique_ptr<char[]> buff;  // data buffer, allocated on first use
  int64_t offset = 0;
  int fd = -1;
  bool spec_read = false;
  std::vector<mtree_entry> entries;
  size_t next = 0;
  // Elements of each full name, in line order, for merging repeated lines.
  std::unordered_map<std::string, std::vector<size_t>> full_names;
  std::string current_dir;
  size_t overflow_depth = 0;  // directory levels entered past kMaxPathLength
  std::string contents_name;
  std::unique_ptr<struct archive_entry_linkresolver, ResolverFree> resolver;
  int64_t cur_size = 0;

  ~mtree_read_state() {
    if (fd >= 0) ::close(fd);
  }
  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

mtree_read_state *state_of(struct archive_read *a) {
  return static_cast<mtree_read_state *>(a->format->data);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string_view key_of(std::string_view token) {
  size_t eq = token.find('=');
  return eq == std::string_view::npos ? token : token.substr(0, eq);
}

// Decimal with an optional '-', up to the first non-digit; a value past
// 2^63 - 1 is clamped there.
int64_t mtree_atol10(std::string_view s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v > (kMax - d) / 10) {
      v = kMax;
      break;
    }
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

int64_t mtree_atol_base(std::string_view s, unsigned base) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (d >= base) break;
    if (v > (kMax - static_cast<int64_t>(d)) / base) return kMax;
    v = v * base + d;
  }
  return v;
}

// Major and minor numbers: hexadecimal after "0x", octal after '0'.
int64_t mtree_atol(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return mtree_atol_base(s.substr(2), 16);
  if (!s.empty() && s[0] == '0') return mtree_atol_base(s, 8);
  return mtree_atol10(s);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::string parse_escapes(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\\' && i + 1 < src.size()) {
      char n = src[i + 1];
      if (n >= '0' && n <= '3' && i + 3 < src.size() && is_octal(src[i + 2]) &&
          is_octal(src[i + 3])) {
        out.push_back(static_cast<char>(((n - '0') << 6) | ((src[i + 2] - '0') << 3) |
                                        (src[i + 3] - '0')));
        i += 3;
        continue;
      }
      if (n == '0' && (i + 2 >= src.size() || !is_octal(src[i + 2]))) {
        out.push_back('\0');
        ++i;
        continue;
      }
      char decoded = 0;
      switch (n) {
        case 'a': decoded = '\a'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 's': decoded = ' '; break;
        case 't': decoded = '\t'; break;
        case 'v': decoded = '\v'; break;
        default: break;
      }
      if (decoded != 0) {
        out.push_back(decoded);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

int mtree_bid(struct archive_read *a) {
  const void *p = __archive_read_ahead(a, kSignature.size(), nullptr);
  if (p == nullptr) return -1;
  if (std::memcmp(p, kSignature.data(), kSignature.size()) == 0)
    return static_cast<int>(kSignature.size() * 8);
  return 0;
}

// Reads one logical line into m->line: 1 with a line (ending in a newline),
// 0 at the end of the input (a last line without newline is dropped),
// ARCHIVE_FATAL with a message.
int readline(struct archive_read *a, mtree_read_state *m) {
  std::string &line = m->line;
  line.clear();
  size_t segment = 0;
  bool comment = false;
  for (;;) {
    ssize_t avail;
    const char *p = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : 0;
    const void *nl = std::memchr(p, '\n', static_cast<size_t>(avail));
    size_t take = nl == nullptr ? static_cast<size_t>(avail)
                                : static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
    if (line.size() + take > kMaxLineLength) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
      return ARCHIVE_FATAL;
    }
    line.append(p, take);
    __archive_read_consume(a, static_cast<int64_t>(take));
    if (nl == nullptr) continue;
    if (!comment && line.find('#', segment) != std::string::npos) comment = true;
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > segment && line[i - 1] == '\\'; --i) ++backslashes;
    if (comment || backslashes % 2 == 0) return 1;
    // The backslash goes; the newline stays and separates like a blank.
    line.erase(line.size() - 2, 1);
    segment = line.size();
  }
}

int process_global_set(struct archive_read *a, std::string_view text, Globals &globals) {
  auto updated = std::make_shared<std::vector<Token>>(*globals);
  for (std::string_view token : tokens_of(text)) {
    std::string_view key = key_of(token);
    for (auto it = updated->begin(); it != updated->end(); ++it) {
      if (key_of(**it) == key) {
        updated->erase(it);
        break;
      }
    }
    if (updated->size() >= kMaxGlobals) {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Too many keywords in /set");
      return ARCHIVE_FATAL;
    }
    updated->push_back(std::make_shared<const std::string>(token));
  }
  globals = std::move(updated);
  return ARCHIVE_OK;
}

int process_global_unset(struct archive_read *a, std::string_view text, Globals &globals) {
  if (text.find('=') != std::string_view::npos) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "/unset shall not contain `='");
    return ARCHIVE_FATAL;
  }
  auto updated = std::make_shared<std::vector<Token>>(*globals);
  for (std::string_view token : tokens_of(text)) {
    if (token == "all") {
      updated->clear();
      continue;
    }
    for (auto it = updated->begin(); it != updated->end(); ++it) {
      if (key_of(**it) == token) {
        updated->erase(it);
        break;
      }
    }
  }
  globals = std::move(updated);
  return ARCHIVE_OK;
}

void process_add_entry(mtree_read_state *m, std::string_view text, const Globals &globals) {
  std::vector<std::string_view> tokens = tokens_of(text);
  mtree_entry e;
  e.name = parse_escapes(tokens[0]);
  e.full = e.name == "." || e.name.find('/') != std::string::npos;
  e.globals = globals;
  // Keep only the last keyword of each key, in the order they came.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 1; i < tokens.size(); ++i) last[key_of(tokens[i])] = i;
  for (size_t i = 1; i < tokens.size(); ++i)
    if (last[key_of(tokens[i])] == i) e.own.emplace_back(tokens[i]);
  if (e.full) m->full_names[e.name].push_back(m->entries.size());
  m->entries.push_back(std::move(e));
}

int read_mtree(struct archive_read *a, mtree_read_state *m) {
  m->resolver.reset(archive_entry_linkresolver_new());
  if (!m->resolver) return ARCHIVE_FATAL;
  archive_entry_linkresolver_set_strategy(m->resolver.get(), ARCHIVE_FORMAT_MTREE);
  a->archive.format = ARCHIVE_FORMAT_MTREE;
  a->archive.format_name = "mtree";
  Globals globals = std::make_shared<const std::vector<Token>>();
  for (uintmax_t count = 1;; ++count) {
    int r = readline(a, m);
    if (r == 0) return ARCHIVE_OK;
    if (r < 0) return r;
    std::string_view p(m->line);
    while (!p.empty() && (p[0] == ' ' || p[0] == '\t')) p.remove_prefix(1);
    if (p.empty() || p[0] == '#' || p[0] == '\r' || p[0] == '\n') continue;
    if (p[0] != '/') {
      process_add_entry(m, p, globals);
      continue;
    }
    if (p.size() > 4 && p.substr(0, 4) == "/set" && (p[4] == ' ' || p[4] == '\t')) {
      r = process_global_set(a, p.substr(5), globals);
    } else if (p.size() > 6 && p.substr(0, 6) == "/unset" && (p[6] == ' ' || p[6] == '\t')) {
      r = process_global_unset(a, p.substr(7), globals);
    } else {
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Can't parse line %ju", count);
      return ARCHIVE_FATAL;
    }
    if (r != ARCHIVE_OK) return r;
  }
}

// Keywords that decide what is taken from the file on disk.
constexpr unsigned kGotType = 1u << 0, kGotDevice = 1u << 1, kGotGid = 1u << 2,
                   kGotUid = 1u << 3, kGotTime = 1u << 4, kGotNlink = 1u << 5,
                   kGotMode = 1u << 6, kOptional = 1u << 7;

struct Parsed {
  unsigned seen = 0;
  mode_t type = AE_IFREG;
};

void warn(struct archive_read *a, int *status, int error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void warn(struct archive_read *a, int *status, int error, const char *format, ...) {
  char message[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  archive_set_error(&a->archive, error, "%s", message);
  if (*status > ARCHIVE_WARN) *status = ARCHIVE_WARN;
}

void parse_keyword(struct archive_read *a, mtree_read_state *m, struct archive_entry *entry,
                   std::string_view token, Parsed &parsed, int *status) {
  size_t eq = token.find('=');
  if (eq == std::string_view::npos) {
    if (token == "optional") {
      parsed.seen |= kOptional;
    } else if (token != "ignore") {
      std::string t(token);
      warn(a, status, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", t.c_str(),
           static_cast<int>(static_cast<unsigned char>(token[0])));
    }
    return;
  }
  std::string_view key = token.substr(0, eq);
  std::string_view val = token.substr(eq + 1);
  const std::string value(val);
  static const std::unordered_set<std::string_view> kIgnored = {
      "cksum",  "md5",        "md5digest", "rmd160",    "rmd160digest",
      "sha1",   "sha1digest", "sha256",    "sha256digest", "sha384",
      "sha384digest", "sha512", "sha512digest", "tags"};
  if (key == "type") {
    // Given, even with a value this reader does not know.
    parsed.seen |= kGotType;
    struct TypeName {
      std::string_view name;
      mode_t type;
    };
    static constexpr TypeName kTypes[] = {{"block", AE_IFBLK}, {"char", AE_IFCHR},
                                          {"dir", AE_IFDIR},   {"fifo", AE_IFIFO},
                                          {"file", AE_IFREG},  {"link", AE_IFLNK}};
    for (const TypeName &t : kTypes) {
      if (t.name != val) continue;
      parsed.type = t.type;
      archive_entry_set_filetype(entry, t.type);
      return;
    }
    warn(a, status, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"", value.c_str());
  } else if (key == "mode") {
    if (!val.empty() && val[0] >= '0' && val[0] <= '9') {
      parsed.seen |= kGotMode;
      archive_entry_set_perm(entry, static_cast<mode_t>(mtree_atol_base(val, 8)));
    } else {
      warn(a, status, ARCHIVE_ERRNO_FILE_FORMAT, "Symbolic mode \"%s\" unsupported",
           value.c_str());
    }
  } else if (key == "uid") {
    parsed.seen |= kGotUid;
    archive_entry_set_uid(entry, static_cast<uid_t>(mtree_atol10(val)));
  } else if (key == "gid") {
    parsed.seen |= kGotGid;
    archive_entry_set_gid(entry, static_cast<gid_t>(mtree_atol10(val)));
  } else if (key == "uname") {
    parsed.seen |= kGotUid;
    archive_entry_copy_uname(entry, value.c_str());
  } else if (key == "gname") {
    parsed.seen |= kGotGid;
    archive_entry_copy_gname(entry, value.c_str());
  } else if (key == "nlink") {
    parsed.seen |= kGotNlink;
    archive_entry_set_nlink(entry, static_cast<unsigned>(mtree_atol10(val)));
  } else if (key == "size") {
    archive_entry_set_size(entry, mtree_atol10(val));
  } else if (key == "time") {
    parsed.seen |= kGotTime;
    size_t dot = val.find('.');
    int64_t seconds = mtree_atol10(val);
    long nanoseconds = 0;
    if (dot != std::string_view::npos) {
      int64_t ns = mtree_atol10(val.substr(dot + 1));
      // The count after the point is an integer of nanoseconds; one that
      // cannot be a part of a second is clamped rather than handed on.
      nanoseconds = static_cast<long>(ns < 0 ? 0 : ns > 999999999 ? 999999999 : ns);
    }
    archive_entry_set_mtime(entry, static_cast<time_t>(seconds), nanoseconds);
  } else if (key == "link") {
    archive_entry_copy_symlink(entry, value.c_str());
  } else if (key == "flags") {
    archive_entry_copy_fflags_text(entry, value.c_str());
  } else if (key == "device") {
    size_t first = val.find(',');
    if (first == std::string_view::npos) {
      parsed.seen |= kGotDevice;
      archive_entry_set_dev(entry, static_cast<dev_t>(mtree_atol10(val)));
      return;
    }
    size_t second = val.find(',', first + 1);
    if (second == std::string_view::npos) {
      warn(a, status, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed device attribute");
      return;
    }
    parsed.seen |= kGotDevice;
    archive_entry_set_rdevmajor(
        entry, static_cast<dev_t>(mtree_atol(val.substr(first + 1, second - first - 1))));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(mtree_atol(val.substr(second + 1))));
  } else if (key == "content" || key == "contents") {
    m->contents_name = parse_escapes(val);
  } else if (key == "optional") {
    parsed.seen |= kOptional;
  } else if (key == "ignore" || kIgnored.count(key) != 0) {
    // Accepted; digests are not checked.
  } else {
    std::string k(key);
    warn(a, status, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", k.c_str(),
         value.c_str());
  }
}

// Applies one element's keywords: the globals its own keywords do not
// replace, then its own.
void parse_line(struct archive_read *a, mtree_read_state *m, struct archive_entry *entry,
                mtree_entry &e, Parsed &parsed, int *status) {
  e.used = true;
  std::unordered_set<std::string_view> own_keys;
  for (const std::string &t : e.own) own_keys.insert(key_of(t));
  for (const Token &t : *e.globals)
    if (own_keys.count(key_of(*t)) == 0) parse_keyword(a, m, entry, *t, parsed, status);
  for (const std::string &t : e.own) parse_keyword(a, m, entry, t, parsed, status);
}

bool same_type(mode_t st_mode, mode_t type) {
  switch (st_mode & S_IFMT) {
    case S_IFREG: return type == AE_IFREG;
    case S_IFLNK: return type == AE_IFLNK;
    case S_IFSOCK: return type == AE_IFSOCK;
    case S_IFCHR: return type == AE_IFCHR;
    case S_IFBLK: return type == AE_IFBLK;
    case S_IFDIR: return type == AE_IFDIR;
    case S_IFIFO: return type == AE_IFIFO;
    default: return false;
  }
}

// Builds the entry of element `index`. Sets *skip when the element is to be
// passed over silently ("optional" and nothing usable on disk).
int parse_file(struct archive_read *a, mtree_read_state *m, struct archive_entry *entry,
               size_t index, bool *skip) {
  *skip = false;
  int status = ARCHIVE_OK;
  Parsed parsed;
  m->contents_name.clear();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, 0);
  mtree_entry &e = m->entries[index];
  parse_line(a, m, entry, e, parsed, &status);

  std::string pathname;
  if (e.full) {
    pathname = e.name;
    const std::vector<size_t> &same = m->full_names[e.name];
    for (size_t other : same) {
      if (other <= index || m->entries[other].used) continue;
      parse_line(a, m, entry, m->entries[other], parsed, &status);
    }
  }
  if (!(parsed.seen & kGotType)) {
    warn(a, &status, ARCHIVE_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
    archive_entry_set_filetype(entry, 0);
  }
  const mode_t type = archive_entry_filetype(entry);
  if (!e.full) {
    size_t cut = m->current_dir.size();
    if (m->overflow_depth > 0 ||
        m->current_dir.size() + 1 + e.name.size() > kMaxPathLength) {
      if (type == AE_IFDIR) ++m->overflow_depth;
      archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                        "Pathname too long in mtree specification");
      return ARCHIVE_FAILED;
    }
    if (!m->current_dir.empty()) m->current_dir.push_back('/');
    m->current_dir += e.name;
    pathname = m->current_dir;
    if (type != AE_IFDIR) m->current_dir.resize(cut);
  }
  archive_entry_copy_pathname(entry, pathname.c_str());

  const bool use_contents = !m->contents_name.empty();
  const std::string &disk_path = use_contents ? m->contents_name : pathname;
  struct stat st;
  bool have_status = false;
  if (parsed.type == AE_IFREG || parsed.type == AE_IFDIR) {
    // Look before opening: only a regular file or a directory is opened.
    if (::lstat(disk_path.c_str(), &st) == 0) {
      have_status = true;
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        m->fd = ::open(disk_path.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (m->fd < 0) {
          warn(a, &status, errno, "Can't open %s", disk_path.c_str());
        } else if (::fstat(m->fd, &st) != 0) {
          warn(a, &status, errno, "Could not fstat %s", disk_path.c_str());
          m->close_fd();
          have_status = false;
        } else if (!S_ISREG(st.st_mode)) {
          // Directories have no data to hand out; the status is all.
          m->close_fd();
        }
      }
    } else if (errno != ENOENT || use_contents) {
      warn(a, &status, errno, "Can't open %s", disk_path.c_str());
    }
  } else if (::lstat(disk_path.c_str(), &st) == 0) {
    have_status = true;
  }

  if (have_status && !same_type(st.st_mode, type)) {
    m->close_fd();
    if (parsed.seen & kOptional) {
      *skip = true;
      return ARCHIVE_OK;
    }
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "mtree specification has different type for %s", pathname.c_str());
    if (type == AE_IFREG) archive_entry_set_size(entry, 0);
    m->cur_size = 0;
    m->offset = 0;
    return ARCHIVE_WARN;
  }
  if (have_status) {
    if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !(parsed.seen & kGotDevice))
      archive_entry_set_rdev(entry, st.st_rdev);
    if (!(parsed.seen & kGotGid)) archive_entry_set_gid(entry, st.st_gid);
    if (!(parsed.seen & kGotUid)) archive_entry_set_uid(entry, st.st_uid);
    if (!(parsed.seen & kGotTime))
      archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!(parsed.seen & kGotNlink))
      archive_entry_set_nlink(entry, static_cast<unsigned>(st.st_nlink));
    if (!(parsed.seen & kGotMode)) archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_ino64(entry, static_cast<int64_t>(st.st_ino));
    archive_entry_set_dev(entry, st.st_dev);
    struct archive_entry *linked = entry, *second = nullptr;
    archive_entry_linkify(m->resolver.get(), &linked, &second);
  } else if (parsed.seen & kOptional) {
    *skip = true;
    return ARCHIVE_OK;
  }
  // Without a file to read, a regular file has no data: a size taken from
  // the text would come out as that many zero bytes.
  if (type == AE_IFREG && m->fd < 0) archive_entry_set_size(entry, 0);
  m->cur_size = archive_entry_size(entry);
  m->offset = 0;
  return status;
}

int read_header_impl(struct archive_read *a, struct archive_entry *entry) {
  mtree_read_state *m = state_of(a);
  m->close_fd();
  if (!m->spec_read) {
    m->spec_read = true;
    int r = read_mtree(a, m);
    if (r != ARCHIVE_OK) {
      m->entries.clear();
      return r;
    }
    m->line = std::string();
  }
  a->archive.format = ARCHIVE_FORMAT_MTREE;
  a->archive.format_name = "mtree";
  while (m->next < m->entries.size()) {
    size_t index = m->next++;
    mtree_entry &e = m->entries[index];
    if (!e.full && e.name == "..") {
      e.used = true;
      if (m->overflow_depth > 0) {
        --m->overflow_depth;
        continue;
      }
      size_t slash = m->current_dir.rfind('/');
      m->current_dir.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (e.used) continue;
    bool skip = false;
    int r = parse_file(a, m, entry, index, &skip);
    if (!skip) return r;
    archive_entry_clear(entry);
  }
  return ARCHIVE_EOF;
}

int read_header(struct archive_read *a, struct archive_entry *entry) {
  try {
    return read_header_impl(a, entry);
  } catch (const std::bad_alloc &) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
    return ARCHIVE_FATAL;
  }
}

int read_data(struct archive_read *a, const void **buff, size_t *size, int64_t *offset) {
  mtree_read_state *m = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = m->offset;
  if (m->fd < 0) return ARCHIVE_EOF;
  if (!m->buff) {
    try {
      m->buff = std::make_unique_for_overwrite<char[]>(kDataBufferSize);
    } catch (const std::bad_alloc &) {
      archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
      return ARCHIVE_FATAL;
    }
  }
  int64_t remaining = m->cur_size - m->offset;
  if (remaining <= 0) return ARCHIVE_EOF;
  size_t want = remaining < static_cast<int64_t>(kDataBufferSize)
                    ? static_cast<size_t>(remaining)
                    : kDataBufferSize;
  ssize_t got;
  do {
    got = ::read(m->fd, m->buff.get(), want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    archive_set_error(&a->archive, errno, "Can't read");
    return ARCHIVE_WARN;
  }
  if (got == 0) return ARCHIVE_EOF;
  *buff = m->buff.get();
  *size = static_cast<size_t>(got);
  *offset = m->offset;
  m->offset += got;
  return ARCHIVE_OK;
}

int skip(struct archive_read *a) {
  state_of(a)->close_fd();
  return ARCHIVE_OK;
}

int cleanup(struct archive_read *a) {
  std::unique_ptr<mtree_read_state> owned(state_of(a));
  a->format->data = nullptr;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_read_support_format_mtree(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_format_mtree");
  std::unique_ptr<mtree_read_state> m;
  try {
    m = std::make_unique<mtree_read_state>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate mtree data");
    return ARCHIVE_FATAL;
  }
  int r = __archive_read_register_format(as_read(_a), m.get(), "mtree", mtree_bid, nullptr,
                                         read_header, read_data, skip, cleanup);
  if (r == ARCHIVE_OK) m.release();
  return ARCHIVE_OK;
}
