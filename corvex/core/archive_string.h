// The library's one growable byte string.
//
// Representation: `text` is owned storage (null until the first growth),
// `length` bytes of content, `capacity` bytes of storage. Every storing
// operation writes a NUL after the content, so the content can be read as
// a C string; emptying (archive_string_empty) only sets length to 0 and keeps
// the storage. A zero-filled record is a valid empty string. Copying the
// record by value is not allowed (two owners).
//
// Growth failure in a storing operation ends the process with
// "Out of memory" through __archive_errx; only __archive_string_ensure
// reports failure to its caller (null).
#ifndef CORVEX_CORE_ARCHIVE_STRING_H
#define CORVEX_CORE_ARCHIVE_STRING_H

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <cwchar>

struct archive_string {
  char *text;
  size_t length;
  size_t capacity;
};

struct archive_string *__archive_string_ensure(struct archive_string *, size_t);
struct archive_string *__archive_string_append(struct archive_string *, const char *,
                                               size_t);
struct archive_string *__archive_strncat(struct archive_string *, const void *, size_t);
struct archive_string *__archive_strappend_char(struct archive_string *, char);
struct archive_string *__archive_string_copy(struct archive_string *dest,
                                             const struct archive_string *src);
struct archive_string *__archive_string_concat(struct archive_string *dest,
                                               const struct archive_string *src);
struct archive_string *__archive_string_free(struct archive_string *);
// Names in the C/POSIX locale. That locale's character set is plain ASCII,
// which cannot hold the names users have; as other tools do, its "multibyte"
// text is taken as UTF-8 instead: the conversions below between wide text and
// the locale's form use UTF-8 there, and the bytes pass through unchanged.
// Every other locale converts with its own character set.
//
// True when the current locale's character set is ASCII (C and POSIX).
bool __archive_locale_is_c(void);
// True when the bytes are valid UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool __archive_utf8_valid(const char *, size_t);
// Appends the UTF-8 form; null (with "?" for each unencodable point) when some
// code point has no UTF-8 form.
struct archive_string *__archive_strappend_w_utf8(struct archive_string *,
                                                  const wchar_t *);
// Appends the current locale's multibyte form (UTF-8 in the C locale); null
// at the first character the locale cannot encode.
struct archive_string *__archive_strappend_w_mbs(struct archive_string *,
                                                 const wchar_t *);
// Decodes the content as UTF-8 into a newly malloc'ed wide text owned by the
// caller (release with free), or null when the content is not valid UTF-8.
wchar_t *__archive_string_utf8_w(struct archive_string *);
// Decodes the content as the current locale's multibyte text (UTF-8 in the C
// locale) into a newly malloc'ed wide text owned by the caller, or null when
// it is empty or not valid in that locale.
wchar_t *__archive_string_mbs_w(struct archive_string *);
// The message formatter: %% %c %d %u %o %x %X %s with an optional l or j.
void __archive_string_sprintf(struct archive_string *, const char *, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void __archive_string_vsprintf(struct archive_string *, const char *, va_list);

// Compositions used throughout the library.
inline void archive_string_init(struct archive_string *s) {
  s->text = nullptr;
  s->length = 0;
  s->capacity = 0;
}
inline void archive_string_empty(struct archive_string *s) { s->length = 0; }
inline size_t archive_strlen(const struct archive_string *s) { return s->length; }
inline struct archive_string *archive_strcat(struct archive_string *s, const char *t) {
  return __archive_string_append(s, t, std::strlen(t));
}
inline struct archive_string *archive_strcpy(struct archive_string *s, const char *t) {
  archive_string_empty(s);
  return archive_strcat(s, t);
}
inline struct archive_string *archive_strncpy(struct archive_string *s, const void *t,
                                              size_t limit) {
  archive_string_empty(s);
  return __archive_strncat(s, t, limit);
}

#endif
