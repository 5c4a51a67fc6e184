// Splits a file, or standard input, into lines or into NUL-terminated names.
//
// Used for name lists (-T), pattern files (-X) and pellin's list of names on
// standard input. All failures are fatal through cvfe_errc with status 1.
#ifndef CORVEX_FE_LINE_READER_H
#define CORVEX_FE_LINE_READER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Owned by the caller from cvfe_line_reader() until cvfe_line_reader_free().
// Invariant: line_start <= scan_position <= data_end < buffer.size(); one byte
// beyond the data is always free for the terminator of a last, unterminated line.
struct cvfe_line_reader {
  FILE *stream = nullptr;  // standard input for "-"; null once end of file was seen
  std::vector<char> buffer;  // its size is the buffer length: 8192, doubled on demand
  size_t data_end = 0;       // one past the last byte read
  size_t line_start = 0;     // start of the line being assembled
  size_t scan_position = 0;  // next byte to examine
  std::string name;          // the path given at creation, for messages
  int null_separated = 0;    // names end at NUL; otherwise lines end at LF or CR
};

// Opens `path` ("-" is standard input, which the reader never closes). Never
// returns null: failing to open or allocate is fatal.
struct cvfe_line_reader *cvfe_line_reader(const char *path, int null_separated);

// The next line or name, NUL-terminated, inside the reader's buffer and valid
// until the next call on the reader; null at the end of the input. In line
// mode empty lines are skipped (so CR LF, blank lines and stray CRs yield
// nothing); in null-separated mode two NULs in a row yield an empty name.
const char *cvfe_line_reader_next(struct cvfe_line_reader *reader);

// Releases the reader; closes the stream if the end was not reached yet
// (standard input stays open).
void cvfe_line_reader_free(struct cvfe_line_reader *reader);

#endif
