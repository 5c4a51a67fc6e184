// Small services of tessel shared by every mode: the escaping printer for
// names, the -w prompt, -C bookkeeping, path comparison and 64-bit number
// text.
#include <fnmatch.h>
#include <langinfo.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "tessel.h"
#include "text.h"

namespace {

// Where escaped text collects before it is written out. It is flushed once it
// holds more than kFlushAt bytes; no step adds more than the headroom left
// (one multibyte character of at most MB_LEN_MAX bytes, or one 4-byte escape).
class EscapedOutput {
 public:
  explicit EscapedOutput(FILE *stream) : stream_(stream) {}
  ~EscapedOutput() { flush(); }
  EscapedOutput(const EscapedOutput &) = delete;
  EscapedOutput &operator=(const EscapedOutput &) = delete;

  // Bytes that need no escaping, any number of them.
  void copy(const char *bytes, size_t count) {
    while (count > 0) {
      size_t room = kSize - 1 - used_;
      size_t piece = count < room ? count : room;
      std::memcpy(buffer_ + used_, bytes, piece);
      used_ += piece;
      bytes += piece;
      count -= piece;
      flush_if_full();
    }
  }

  // One byte, escaped unless it is printable and not a backslash.
  void expand(unsigned char c) {
    if (c != '\\' && std::isprint(c)) {
      buffer_[used_++] = static_cast<char>(c);
    } else {
      buffer_[used_++] = '\\';
      switch (c) {
        case '\a': buffer_[used_++] = 'a'; break;
        case '\b': buffer_[used_++] = 'b'; break;
        case '\f': buffer_[used_++] = 'f'; break;
        case '\n': buffer_[used_++] = 'n'; break;
        case '\r': buffer_[used_++] = 'r'; break;
        case '\t': buffer_[used_++] = 't'; break;
        case '\v': buffer_[used_++] = 'v'; break;
        case '\\': buffer_[used_++] = '\\'; break;
        default:
          std::snprintf(buffer_ + used_, 4, "%03o", c);
          used_ += 3;
          break;
      }
    }
    flush_if_full();
  }

 private:
  static constexpr size_t kSize = 256;
  static constexpr size_t kFlushAt = 236;
  static_assert(kFlushAt + MB_LEN_MAX < kSize, "one character must fit after the flush mark");

  void flush_if_full() {
    if (used_ > kFlushAt) flush();
  }
  void flush() {
    if (used_ == 0) return;
    std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
  }

  FILE *stream_;
  char buffer_[kSize];
  size_t used_ = 0;
};

// True when every ASCII byte is a whole character of the current locale
// whatever precedes it: single-byte locales and UTF-8. (Stateful encodings
// can give bytes below 0x80 another meaning after a shift sequence.)
bool ascii_compatible_locale() {
  if (MB_CUR_MAX == 1) return true;
  const char *codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

void safe_fprintf(FILE *stream, const char *format, ...) {
  char small[256];
  va_list ap;
  const char *text = small;
  size_t length;
  std::string large;
  if (std::strcmp(format, "%s") == 0) {
    // Most calls print one name: it needs no formatting pass.
    va_start(ap, format);
    text = va_arg(ap, const char *);
    va_end(ap);
    if (text == nullptr) text = "(null)";
    length = std::strlen(text);
  } else {
    va_start(ap, format);
    int formatted = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (formatted < 0) return;  // the format itself is unusable: print nothing
    length = static_cast<size_t>(formatted);
  }
  if (text == small && length >= sizeof small) {
    try {
      large.resize(length);
      va_start(ap, format);
      std::vsnprintf(large.data(), length + 1, format, ap);
      va_end(ap);
      text = large.data();
    } catch (const std::bad_alloc &) {
      length = sizeof small - 1;  // print what the first attempt kept
    }
  }

  EscapedOutput out(stream);
  std::mbstate_t state{};
  bool converting = true;
  const bool ascii_is_single_bytes = ascii_compatible_locale();
  while (length > 0) {
    size_t n = 1;
    bool keep = false;
    unsigned char first = static_cast<unsigned char>(*text);
    if (converting && ascii_is_single_bytes && first < 0x80) {
      // The common case, decided without a conversion call: in these locales
      // an ASCII byte is a character of its own, and the printable ones are
      // exactly 0x20 to 0x7e. A whole run of them is copied at once.
      auto plain = [](unsigned char c) { return c != '\\' && c >= 0x20 && c < 0x7f; };
      if (plain(first)) {
        size_t run = 1;
        while (run < length && plain(static_cast<unsigned char>(text[run]))) ++run;
        n = run;
        keep = true;
      }
    } else if (converting) {
      wchar_t wc;
      n = std::mbrtowc(&wc, text, length, &state);
      if (n == 0) {
        n = 1;  // an embedded NUL (from "%c"): shown as an escape
      } else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        // Bytes that are not a character of this locale: from here on every
        // byte is shown singly.
        converting = false;
        n = 1;
      } else {
        keep = wc != L'\\' && std::iswprint(static_cast<wint_t>(wc));
      }
    }
    if (keep) {
      out.copy(text, n);
    } else {
      for (size_t i = 0; i < n; ++i) out.expand(static_cast<unsigned char>(text[i]));
    }
    text += n;
    length -= n;
  }
}

int yes(const char *format, ...) {
  // The question usually holds an archive member's name, so it is printed
  // through the escaping printer like every other name.
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int length = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string question;
  if (length > 0) {
    try {
      question.resize(static_cast<size_t>(length));
      std::vsnprintf(question.data(), question.size() + 1, format, again);
    } catch (const std::bad_alloc &) {
      cvfe_errc(1, ENOMEM, "Out of memory");
    }
  }
  va_end(again);
  safe_fprintf(stderr, "%s", question.c_str());
  std::fprintf(stderr, " (y/N)? ");
  std::fflush(stderr);

  // The answer comes from descriptor 2, the same terminal the question went to.
  char answer[32];
  ssize_t got;
  do {
    got = ::read(2, answer, sizeof answer - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  for (ssize_t i = 0; i < got; ++i) {
    unsigned char c = static_cast<unsigned char>(answer[i]);
    if (std::isspace(c)) continue;
    return c == 'y' || c == 'Y';
  }
  return 0;
}

void set_chdir(struct tessel *t, const char *dir) {
  try {
    if (dir[0] == '/' || !t->pending_dir) {
      t->pending_dir = dir;
      return;
    }
    std::string &pending = *t->pending_dir;
    if (!pending.empty() && pending.back() == '/') pending.pop_back();
    pending += '/';
    pending += dir;
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, errno, "No memory");
  }
}

void do_chdir(struct tessel *t) {
  if (!t->pending_dir) return;
  if (::chdir(t->pending_dir->c_str()) != 0)
    cvfe_errc(1, 0, "could not chdir to '%s'", t->pending_dir->c_str());
  t->pending_dir.reset();
}

int pathcmp(const char *a, const char *b) {
  if (a[0] == '.' && a[1] == '/' && a[2] != '\0') a += 2;
  if (b[0] == '.' && b[1] == '/' && b[2] != '\0') b += 2;
  while (*a == *b) {
    if (*a == '\0') return 0;
    ++a;
    ++b;
  }
  // "dir/" names the same thing as "dir".
  if (a[0] == '/' && a[1] == '\0' && b[0] == '\0') return 0;
  if (a[0] == '\0' && b[0] == '/' && b[1] == '\0') return 0;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// `text` as a pattern that matches only itself (--no-wildcards).
std::string literal_pattern(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const bool anchor = (p == text && *p == '^') || (p[1] == '\0' && *p == '$');
    if (anchor || std::strchr("*?[]\\", *p) != nullptr) out += '\\';
    out += *p;
  }
  return out;
}

void checkpoint_reached(struct tessel *t, int64_t bytes, const char *verb) {
  const int64_t records = bytes / 10240;
  while (t->checkpoint > 0 && records >= t->checkpoint_next) {
    if (t->checkpoint_action == 'd') {
      // Dots go with the listing, unless standard output carries data.
      FILE *out = t->archive_name == nullptr || t->to_stdout ? stderr : stdout;
      std::fputc('.', out);
      std::fflush(out);
    } else {
      std::fprintf(stderr, "%s: %s checkpoint %s\n", cvfe_progname, verb,
                   tar_i64toa(t->checkpoint_next));
    }
    t->checkpoint_next += t->checkpoint;
  }
}

const char *tar_i64toa(int64_t value) { return cvfe_i64toa(value); }

void filter_xattrs(const struct tessel *t, struct archive_entry *entry) {
  if (t->xattrs_include.empty() && t->xattrs_exclude.empty()) return;
  if (archive_entry_xattr_reset(entry) == 0) return;
  const auto matches = [](const std::vector<std::string> &patterns, const char *name) {
    for (const std::string &p : patterns)
      if (fnmatch(p.c_str(), name, 0) == 0) return true;
    return false;
  };
  std::vector<std::pair<std::string, std::string>> kept;
  bool dropped = false;
  const char *name;
  const void *value;
  size_t size;
  while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
    const bool keep = (t->xattrs_include.empty() || matches(t->xattrs_include, name)) &&
                      !matches(t->xattrs_exclude, name);
    if (!keep) {
      dropped = true;
      continue;
    }
    kept.emplace_back(name, std::string(static_cast<const char *>(value), size));
  }
  if (!dropped) return;
  archive_entry_xattr_clear(entry);
  for (const auto &[key, bytes] : kept)
    archive_entry_xattr_add_entry(entry, key.c_str(), bytes.data(), bytes.size());
}
