// Internal entry functions that other library modules use beyond the public
// archive_entry.h. The entry's own layout stays private to the entry module.
#ifndef CORVEX_CORE_ARCHIVE_ENTRY_PRIVATE_H
#define CORVEX_CORE_ARCHIVE_ENTRY_PRIVATE_H

#include <cstddef>
#include <cwchar>
#include <span>
#include <string>

#include "archive_entry.h"

// Adds the ACL entries of a text in the form archive_entry_acl_text_w writes
// (every style: with or without trailing ids, with or without the "default:"
// prefix) and in the short forms readers meet ("u:name:rwx", "mask:rwx").
// Entries without a "default" prefix get `default_type`
// (ARCHIVE_ENTRY_ACL_TYPE_ACCESS or _DEFAULT). The text is only read.
// Returns ARCHIVE_OK, or ARCHIVE_WARN at the first malformed entry; the
// entries before it stay added. A null text is ARCHIVE_OK.
int __archive_entry_acl_parse_w(struct archive_entry *, const wchar_t *text, int default_type);

// Makes `dest` hold what archive_entry_clone(src) would hand back (the
// status record and generated ACL text are not carried), reusing the text
// buffers `dest` already owns: for a module that keeps one private copy of
// each entry in turn. `src` is only read; `dest` == `src` changes nothing.
// Running out of memory ends the process, as in the setters.
void __archive_entry_copy_into(struct archive_entry *dest, struct archive_entry *src);

// Makes `dest`'s hard-link target a copy of `src`'s pathname in every form
// it holds (no conversion, nothing lost) and marks the target present.
void __archive_entry_copy_hardlink_from_pathname(struct archive_entry *dest,
                                                 struct archive_entry *src);

// File-flag names. A row names a flag with its "no" form ("nodump"); `set`
// and `clear` are the bits that the name without "no" sets and clears. The
// system's own table is empty; these functions take a table so that the
// conversion rules can be exercised with one.
struct archive_fflag_name {
  const char *name;
  const wchar_t *wname;
  unsigned long set;
  unsigned long clear;
};

// Parses a text of flag names separated by blanks, tabs and commas into the
// two masks (both replaced). Returns a pointer into `text` at the first
// token that names no row, or null when every token was known.
const char *__archive_fflags_from_text(std::span<const archive_fflag_name> table,
                                       const char *text, unsigned long *set,
                                       unsigned long *clear);
const wchar_t *__archive_fflags_from_text_w(std::span<const archive_fflag_name> table,
                                            const wchar_t *text, unsigned long *set,
                                            unsigned long *clear);
// Writes the names of the rows whose bits appear in the masks, separated by
// commas, into `out`. Returns false (and leaves `out` empty) when no row
// matches.
bool __archive_fflags_to_text(std::span<const archive_fflag_name> table, unsigned long set,
                              unsigned long clear, std::string *out);

// The resolver's current number of hash buckets (1024 at creation, doubled
// whenever the records exceed twice the buckets).
unsigned __archive_entry_linkresolver_bucket_count(const struct archive_entry_linkresolver *);

#endif
