// The growable byte string and its conversions between wide text, UTF-8 and
// the locale's multibyte encoding.
#include "core/archive_string.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/archive_private.h"

// Maintains a growable byte string (text, length, capacity) and converts between it, wide text,
// UTF-8 and the locale's encoding. Appends go through grow_for and the function below, leaving
// room for a terminating NUL that `length` does not count. Conversions to bytes collect output in
// a stack buffer and append it in batches; conversions to wide text return a separate malloc'ed
// array. Running out of memory there ends the process, while text that cannot be converted gives
// null. Under an ASCII codeset the locale conversions use UTF-8 instead.
struct archive_string *__archive_string_ensure(struct archive_string *as, size_t size) {
  // A null text is allocated even for size 0, so a non-null result means there is a buffer to
  // write to.
  if (as->text != nullptr && size <= as->capacity) return as;
  size_t new_capacity;
  // Capacity starts at 32 and doubles until it reaches 8192, then grows by a quarter: 8192 becomes
  // 10240.
  if (as->capacity < 32) {
    new_capacity = 32;
  } else if (as->capacity < 8192) {
    new_capacity = as->capacity * 2;
  } else {
    new_capacity = as->capacity + as->capacity / 4;
    if (new_capacity < as->capacity) {  // wrapped around
      std::free(as->text);
      as->text = nullptr;
      as->length = 0;
      as->capacity = 0;
      return nullptr;
    }
  }
  // One step may be too small: with capacity 32 and size 100 the step gives 64, and this raises it
  // to 100.
  if (new_capacity < size) new_capacity = size;
  char *grown = static_cast<char *>(std::realloc(as->text, new_capacity));
  // A failed realloc leaves the old block allocated, so it is freed here; the string's former
  // content is lost along with the null result.
  if (grown == nullptr) {
    std::free(as->text);
    as->text = nullptr;
    as->length = 0;
    as->capacity = 0;
    return nullptr;
  }
  as->text = grown;
  as->capacity = new_capacity;
  return as;
}

namespace {

// Grows for `added` more bytes plus the NUL, or ends the process.
void grow_for(struct archive_string *as, size_t added) {
  size_t needed = as->length + added + 1;
  // A sum that wrapped below the length must not reach the ensure call, which would take it for a
  // small request that already fits.
  if (needed < as->length || __archive_string_ensure(as, needed) == nullptr)
    __archive_errx(1, "Out of memory");
}

}  // namespace

struct archive_string *__archive_string_append(struct archive_string *as, const char *p,
                                               size_t count) {
  grow_for(as, count);
  // The guard allows a null `p` with count 0. Such an append still allocates a buffer and writes
  // the NUL.
  if (count > 0) std::memmove(as->text + as->length, p, count);
  as->length += count;
  as->text[as->length] = '\0';
  return as;
}

struct archive_string *__archive_strncat(struct archive_string *as, const void *text,
                                         size_t limit) {
  const char *p = static_cast<const char *>(text);
  // The limit is tested before the byte is read, so `text` needs no NUL when it holds at least
  // `limit` bytes.
  size_t count = 0;
  while (count < limit && p[count] != '\0') ++count;
  return __archive_string_append(as, p, count);
}

struct archive_string *__archive_strappend_char(struct archive_string *as, char c) {
  return __archive_string_append(as, &c, 1);
}

struct archive_string *__archive_string_copy(struct archive_string *dest,
                                             const struct archive_string *src) {
  if (src->length == 0) {
    dest->length = 0;
    return dest;
  }
  if (__archive_string_ensure(dest, src->length + 1) == nullptr)
    __archive_errx(1, "Out of memory");
  std::memmove(dest->text, src->text, src->length);
  dest->length = src->length;
  dest->text[dest->length] = '\0';
  return dest;
}

struct archive_string *__archive_string_concat(struct archive_string *dest,
                                               const struct archive_string *src) {
  // Leaves `dest` untouched, so a text that was null stays null, unlike after an append of zero
  // bytes.
  if (src->length == 0) return dest;
  return __archive_string_append(dest, src->text, src->length);
}

// Releases the buffer but not the struct; the cleared fields let the string be filled again or
// freed twice.
struct archive_string *__archive_string_free(struct archive_string *as) {
  std::free(as->text);
  as->text = nullptr;
  as->length = 0;
  as->capacity = 0;
  return as;
}

// A null result means some value above 0x1FFFFF was replaced by '?'; the whole text has been
// appended all the same.
struct archive_string *__archive_strappend_w_utf8(struct archive_string *as,
                                                  const wchar_t *w) {
  char buffer[256] = {};
  size_t used = 0;
  bool ok = true;
  auto flush = [&]() {
    __archive_string_append(as, buffer, used);
    used = 0;
  };
  while (*w != L'\0') {
    uint32_t c = static_cast<uint32_t>(*w++);
    // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
    // Looking at `*w` stays inside the text, since at worst it is the NUL.
    if (c >= 0xD800 && c <= 0xDBFF && static_cast<uint32_t>(*w) >= 0xDC00 &&
        static_cast<uint32_t>(*w) <= 0xDFFF) {
      uint32_t low = static_cast<uint32_t>(*w++);
      c = (c - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    }
    if (c <= 0x7F) {
      buffer[used++] = static_cast<char>(c);
    } else if (c <= 0x7FF) {
      // The lead byte takes the high bits and the next byte the low six: 0xE9 becomes 0xC3 0xA9.
      buffer[used++] = static_cast<char>(0xC0 | ((c >> 6) & 0x1F));
      buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
      buffer[used++] = static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
      buffer[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x1FFFFF) {
      buffer[used++] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      buffer[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buffer[used++] = '?';
      ok = false;
    }
    // A character adds at most 4 bytes to at most 239 already there, so 243 is the most the
    // 256-byte buffer holds.
    if (used >= 240) flush();
  }
  flush();
  return ok ? as : nullptr;
}

namespace {

// One code point of UTF-8 at `p` (before `end`): its value and length, or 0
// when the bytes there are no valid, shortest UTF-8 form of a scalar value.
size_t utf8_decode_one(const unsigned char *p, const unsigned char *end, uint32_t *out) {
  const unsigned lead = *p;
  size_t trailing;
  uint32_t c;
  uint32_t least;  // smallest value of this length: anything below is overlong
  if (lead <= 0x7F) {
    *out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3, c = lead & 0x07, least = 0x10000;
  } else {
    // 0x80 to 0xBF are trailing bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
    // above 0xF4 would pass U+10FFFF.
    return 0;
  }
  // Rejects a cut-off sequence before its bytes are read: with 2 trailing bytes needed and 2 bytes
  // left in all, 2 <= 2 fails.
  if (static_cast<size_t>(end - p) <= trailing) return 0;
  for (size_t i = 1; i <= trailing; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // The bytes E0 80 AF pass the checks above but decode to 0x2F, below the 0x800 that three bytes
  // require.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return trailing + 1;
}

// Decodes `length` bytes of UTF-8 into a malloc'ed wide text; null when they
// are not valid UTF-8. A NUL ends the text early.
wchar_t *utf8_to_wide(const char *text, size_t length) {
  // Each code point uses at least one byte, so `length` + 1 wide characters hold the text and its
  // terminator.
  wchar_t *out = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (out == nullptr) __archive_errx(1, "Out of memory");
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + length;
  wchar_t *dest = out;
  while (p != nullptr && p < end && *p != 0) {
    uint32_t c;
    const size_t n = utf8_decode_one(p, end, &c);
    if (n == 0) {
      std::free(out);
      return nullptr;
    }
    p += n;
    *dest++ = static_cast<wchar_t>(c);
  }
  *dest = L'\0';
  return out;
}

}  // namespace

// Judges by the codeset of the locale now in force, so the answer can change after a setlocale
// call.
bool __archive_locale_is_c(void) {
  const char *codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "US-ASCII") == 0 ||
          std::strcmp(codeset, "ASCII") == 0);
}

// Unlike utf8_to_wide, this checks all `length` bytes: a NUL counts as a valid character. An empty
// text is valid.
bool __archive_utf8_valid(const char *text, size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + length;
  while (p < end) {
    uint32_t c;
    const size_t n = utf8_decode_one(p, end, &c);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

struct archive_string *__archive_strappend_w_mbs(struct archive_string *as,
                                                 const wchar_t *w) {
  if (__archive_locale_is_c()) {
    // Code points UTF-8 cannot carry (surrogates, beyond U+10FFFF) have no
    // form here either.
    for (const wchar_t *p = w; *p != L'\0'; ++p) {
      const auto c = static_cast<uint32_t>(*p);
      // Checking everything first means a refusal leaves `as` unchanged. Surrogates are refused
      // even in pairs, so the joining step of the UTF-8 conversion is not reached from here.
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return nullptr;
    }
    return __archive_strappend_w_utf8(as, w);
  }
  char buffer[256];
  size_t used = 0;
  std::mbstate_t state{};
  const size_t max_char = MB_CUR_MAX;
  while (*w != L'\0') {
    // wcrtomb may write up to MB_CUR_MAX bytes, so room for them is made before the call.
    if (sizeof(buffer) - used <= max_char) {
      __archive_string_append(as, buffer, used);
      used = 0;
    }
    size_t n = std::wcrtomb(buffer + used, *w++, &state);
    // Batches appended earlier remain in `as`; only what is still in the buffer is dropped.
    if (n == static_cast<size_t>(-1)) return nullptr;
    used += n;
  }
  __archive_string_append(as, buffer, used);
  return as;
}

// An empty string gives an empty array here, whereas the locale counterpart below returns null for
// it.
wchar_t *__archive_string_utf8_w(struct archive_string *as) {
  return utf8_to_wide(as->text, as->length);
}

wchar_t *__archive_string_mbs_w(struct archive_string *as) {
  if (as->length == 0) return nullptr;
  if (__archive_locale_is_c()) return utf8_to_wide(as->text, as->length);
  wchar_t *out = static_cast<wchar_t *>(std::malloc((as->length + 1) * sizeof(wchar_t)));
  if (out == nullptr) __archive_errx(1, "Out of memory");
  std::mbstate_t state{};
  const char *source = as->text;
  // The limit counts wide characters. On reaching it mbsrtowcs writes no terminator, so one is set
  // below: 3 ASCII bytes convert to 3 characters and out[3] ends them.
  const size_t converted = std::mbsrtowcs(out, &source, as->length, &state);
  if (converted == static_cast<size_t>(-1) || converted == 0) {
    std::free(out);
    return nullptr;
  }
  out[converted] = L'\0';
  return out;
}
