#ifndef TESSEL_GETDATE_H
#define TESSEL_GETDATE_H

#include <ctime>

// Turns a free-form date expression ("2010-06-01", "June 17, 2001 12:30 pm",
// "3 days ago", "next monday", "12:00 +0530", ...) into seconds since the epoch.
//
// `now` is the instant that relative items and missing components are taken
// from; `text` is a NUL-terminated string that is only read. Local time follows
// the process's TZ setting. The result is the named instant, or -1 when the text
// does not parse or names an invalid or out-of-range time (a computed instant of
// exactly -1 comes back as 0). Pure: no file system, no allocation visible to
// the caller, any text of any length is safe.
time_t get_date(time_t now, const char *text);

#endif
