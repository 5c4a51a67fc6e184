/*
 * Formats the help page, decimal numbers and size column for printing. cvfe_entry_size_text copies
 * the number out of cvfe_i64toa's static buffer at once, so its own result survives later calls.
 */
#include "text.h"

#include <cstdio>
#include <cstring>

#include "archive_entry.h"
#include "err.h"

void cvfe_print_long_help(const char *program, std::span<const char *const> lines) {
  const char *prog = cvfe_progname;
  std::fflush(stderr);
  if (std::strcmp(prog, program) == 0)
    std::printf("%s: manipulate archive files\n", prog);
  else
    std::printf("%s(%s): manipulate archive files\n", prog, program);
  for (const char *line : lines) {
    for (const char *p = line; *p != '\0'; ++p) {
      // Looking at p[1] stays within the string, since at the last character it is the terminator;
      // a '%' without a 'p' prints as itself.
      if (p[0] == '%' && p[1] == 'p') {
        std::fputs(prog, stdout);
        ++p;
      } else {
        std::putchar(*p);
      }
    }
    std::putchar('\n');
  }
}

const char *cvfe_i64toa(int64_t value) {
  static char text[22];  // 20 digits, a sign, the terminator
  // Work on the magnitude as unsigned so INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char *p = text + sizeof text - 1;
  *p = '\0';
  // Digits are written backwards from the end of the buffer: -42 stores '2', '4', then '-'.
  // Testing after the first digit makes 0 come out as "0".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

void cvfe_entry_size_text(struct archive_entry *entry, char *text, size_t size) {
  mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK) {
    std::snprintf(text, size, "%lu,%lu", static_cast<unsigned long>(archive_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(archive_entry_rdevminor(entry)));
  } else {
    std::snprintf(text, size, "%s", cvfe_i64toa(archive_entry_size(entry)));
  }
}
