// The small formatter behind every message and text header. It knows only
// %% %c %d %u %o %x %X %s, each with at most one length letter (l or j);
// anything else after "%" is copied as text and consumes no argument.
#include <cstdarg>
#include <cstdint>

#include "core/archive_private.h"
#include "core/archive_string.h"

namespace {

void append_uint(struct archive_string *as, uintmax_t value, unsigned base) {
  static const char digits[] = "0123456789abcdef";
  char buffer[sizeof(uintmax_t) * 3 + 1];
  int n = 0;
  do {
    buffer[n++] = digits[value % base];
    value /= base;
  } while (value != 0);
  while (n > 0) __archive_strappend_char(as, buffer[--n]);
}

void append_int(struct archive_string *as, intmax_t value) {
  uintmax_t magnitude;
  if (value < 0) {
    __archive_strappend_char(as, '-');
    magnitude = static_cast<uintmax_t>(-(value + 1)) + 1;  // safe for INTMAX_MIN
  } else {
    magnitude = static_cast<uintmax_t>(value);
  }
  append_uint(as, magnitude, 10);
}

}  // namespace

void __archive_string_sprintf(struct archive_string *as, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __archive_string_vsprintf(as, fmt, ap);
  va_end(ap);
}

void __archive_string_vsprintf(struct archive_string *as, const char *fmt, va_list ap) {
  if (__archive_string_ensure(as, 64) == nullptr) __archive_errx(1, "Out of memory");
  if (fmt == nullptr) {
    __archive_string_append(as, "", 0);
    return;
  }
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      __archive_strappend_char(as, *p);
      continue;
    }
    const char *percent = p;
    ++p;
    char length = 0;
    if (*p == 'j' || *p == 'l') length = *p++;
    switch (*p) {
      case '%':
        if (length != 0) goto unknown;
        __archive_strappend_char(as, '%');
        break;
      case 'c':
        if (length != 0) goto unknown;
        __archive_strappend_char(as, static_cast<char>(va_arg(ap, int)));
        break;
      case 'd': {
        intmax_t v;
        if (length == 'j') v = va_arg(ap, intmax_t);
        else if (length == 'l') v = va_arg(ap, long);
        else v = va_arg(ap, int);
        append_int(as, v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uintmax_t v;
        if (length == 'j') v = va_arg(ap, uintmax_t);
        else if (length == 'l') v = va_arg(ap, unsigned long);
        else v = va_arg(ap, unsigned int);
        unsigned base = (*p == 'u') ? 10 : (*p == 'o') ? 8 : 16;
        append_uint(as, v, base);
        break;
      }
      case 's': {
        if (length != 0) goto unknown;
        const char *s = va_arg(ap, const char *);
        archive_strcat(as, s == nullptr ? "(null)" : s);
        break;
      }
      default:
      unknown:
        // Copy the "%" alone and resume with the character after it.
        __archive_strappend_char(as, '%');
        p = percent;
        break;
    }
  }
  // Leave the content NUL-terminated even when nothing was appended.
  __archive_string_append(as, "", 0);
}
