// Texts both programs print the same way: the long help page, decimal
// numbers, and the size column of a long listing.
#ifndef CORVEX_FE_TEXT_H
#define CORVEX_FE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <span>

struct archive_entry;

// Prints the long help on standard output: the title line
// "<name>: manipulate archive files", where <name> is cvfe_progname followed by
// "(<program>)" when the program runs under another name, then each of
// `lines` with every "%p" replaced by cvfe_progname. Standard error is
// flushed first so the page follows any earlier diagnostics.
void cvfe_print_long_help(const char *program, std::span<const char *const> lines);

// Decimal text of `value` in a static buffer valid until the next call: the
// digits of |value|, "0" for 0, with a leading '-' for negative values.
const char *cvfe_i64toa(int64_t value);

// The size column of a long listing in `text` (`size` bytes, cut to fit):
// "major,minor" for character and block devices, else the size in decimal.
void cvfe_entry_size_text(struct archive_entry *entry, char *text, size_t size);

#endif
