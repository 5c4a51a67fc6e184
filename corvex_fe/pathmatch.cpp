#include "pathmatch.h"

#include <cstring>

namespace {

// Skips a run of '/', "./" and a final "." so that "a//b", "a/./b" and "a/."
// compare like "a/b" and "a".
const char *pm_slashskip(const char *s) {
  while (*s == '/' || (s[0] == '.' && (s[1] == '/' || s[1] == '\0'))) ++s;
  return s;
}

// Matches byte `c` against the bracket expression between `start` (just after
// '[') and `end` (the closing ']'). Bytes compare as signed 8-bit values, so a
// range never spans the boundary between ASCII and high bytes.
bool pm_list(const char *start, const char *end, char c) {
  bool match = true;
  bool nomatch = false;
  if (*start == '!') {
    match = false;
    nomatch = true;
    ++start;
  }
  const signed char sc = static_cast<signed char>(c);
  bool have_range_start = false;
  signed char range_start = 0;
  for (const char *p = start; p < end; ++p) {
    bool next_has_start = false;
    signed char next_start = 0;
    if (*p == '-' && have_range_start && p + 1 < end) {
      ++p;
      if (*p == '\\' && p + 1 < end) ++p;
      signed char range_end = static_cast<signed char>(*p);
      if (range_start <= sc && sc <= range_end) return match;
    } else {
      if (*p == '\\' && p + 1 < end) ++p;
      if (*p == c) return match;
      next_has_start = true;
      next_start = static_cast<signed char>(*p);
    }
    have_range_start = next_has_start;
    range_start = next_start;
  }
  return nomatch;
}

// The closing ']' of the bracket expression that opens at `p`, or null when
// there is none (then the '[' is an ordinary byte). A '\' skips the next byte
// unless that byte ends the pattern.
const char *bracket_end(const char *p) {
  const char *q = p + 1;
  while (*q != '\0' && *q != ']') {
    if (*q == '\\' && q[1] != '\0') ++q;
    ++q;
  }
  return *q == ']' ? q : nullptr;
}

bool pm(const char *p, const char *s, int flags) {
  if (s[0] == '.' && s[1] == '/') s = pm_slashskip(s + 1);
  if (p[0] == '.' && p[1] == '/') p = pm_slashskip(p + 1);

  for (;;) {
    switch (*p) {
      case '\0':
        if (*s == '/') {
          if (flags & PATHMATCH_NO_ANCHOR_END) return true;
          s = pm_slashskip(s);
        }
        return *s == '\0';
      case '?':
        if (*s == '\0') return false;
        break;
      case '*': {
        while (*p == '*') ++p;
        if (*p == '\0') return true;
        for (; *s != '\0'; ++s)
          if (cvfe_pathmatch(p, s, flags)) return true;
        return false;
      }
      case '[': {
        const char *end = bracket_end(p);
        if (end != nullptr) {
          if (*s == '\0' || !pm_list(p + 1, end, *s)) return false;
          p = end;
        } else if (*s != '[') {
          return false;
        }
        break;
      }
      case '\\':
        if (p[1] == '\0') {
          if (*s != '\\') return false;
        } else {
          ++p;
          if (*p != *s) return false;
        }
        break;
      case '/':
        if (*s != '/' && *s != '\0') return false;
        p = pm_slashskip(p);
        s = pm_slashskip(s);
        if (*p == '\0' && (flags & PATHMATCH_NO_ANCHOR_END)) return true;
        continue;  // both already stand on the next byte to compare
      case '$':
        if (p[1] == '\0' && (flags & PATHMATCH_NO_ANCHOR_END)) return *pm_slashskip(s) == '\0';
        if (*s != '$') return false;
        break;
      default:
        if (*p != *s) return false;
        break;
    }
    ++p;
    ++s;
  }
}

}  // namespace

int cvfe_pathmatch(const char *p, const char *s, int flags) {
  if (p == nullptr || *p == '\0') return s == nullptr || *s == '\0';
  if (s == nullptr) s = "";
  if (*p == '^') {
    ++p;
    flags &= ~PATHMATCH_NO_ANCHOR_START;
  }
  if (*p == '/' && *s != '/') return 0;

  if (*p == '*' || *p == '/') {
    while (*p == '/') ++p;
    while (*s == '/') ++s;
    return pm(p, s, flags);
  }

  if (flags & PATHMATCH_NO_ANCHOR_START) {
    if (*s == '/') ++s;
    for (;;) {
      if (pm(p, s, flags)) return 1;
      s = std::strchr(s, '/');
      if (s == nullptr) return 0;
      ++s;
    }
  }
  return pm(p, s, flags);
}
