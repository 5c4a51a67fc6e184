/*
 * Hands out successive lines or NUL-terminated names from one growing buffer, cutting them in
 * place instead of copying them. cvfe_line_reader_next first scans the bytes already read; only
 * when they run out does it call make_room and read more, which may move or overwrite text it
 * returned earlier. At end of file the stream becomes null, and that tells the scan that only a
 * last unterminated piece can remain.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "err.h"

namespace {

constexpr size_t kInitialBufferLength = 8192;

// Standard input is only forgotten, not closed. The null left behind makes a second call do
// nothing, so cvfe_line_reader_free may follow an end of file.
void close_stream(struct cvfe_line_reader *reader) {
  if (reader->stream != nullptr && reader->stream != stdin) std::fclose(reader->stream);
  reader->stream = nullptr;
}

// Makes room for more input: first by moving the partial line to the front,
// and when the partial line already fills the buffer, by doubling it.
void make_room(struct cvfe_line_reader *reader) {
  if (reader->line_start > 0) {
    size_t partial = reader->data_end - reader->line_start;
    std::memmove(reader->buffer.data(), reader->buffer.data() + reader->line_start, partial);
    // The scan position moves with the data, so the partial line is not examined twice. With
    // line_start 8000 and data_end 8191, 191 bytes move to the front and both other positions
    // become 191.
    reader->scan_position -= reader->line_start;
    reader->data_end = partial;
    reader->line_start = 0;
  }
  // One byte stays free for the terminator of a last line without a line end.
  if (reader->data_end + 1 < reader->buffer.size()) return;
  size_t length = reader->buffer.size();
  if (length > std::numeric_limits<size_t>::max() / 2)
    cvfe_errc(1, ENOMEM, "Line too long in %s", reader->name.c_str());
  try {
    reader->buffer.resize(length * 2);
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Line too long in %s", reader->name.c_str());
  }
}

}  // namespace

struct cvfe_line_reader *cvfe_line_reader(const char *path, int null_separated) {
  std::unique_ptr<struct cvfe_line_reader> reader;
  try {
    reader = std::make_unique<struct cvfe_line_reader>();
    reader->name = path;
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Can't open %s", path);
  }
  reader->null_separated = null_separated;
  if (std::strcmp(path, "-") == 0) {
    reader->stream = stdin;
  } else {
    reader->stream = std::fopen(path, "r");
    if (reader->stream == nullptr) cvfe_errc(1, errno, "Couldn't open %s", path);
  }
  try {
    reader->buffer.resize(kInitialBufferLength);
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, ENOMEM, "Can't read %s", path);
  }
  return reader.release();
}

const char *cvfe_line_reader_next(struct cvfe_line_reader *reader) {
  char *buffer = reader->buffer.data();
  for (;;) {
    while (reader->scan_position < reader->data_end) {
      size_t here = reader->scan_position++;
      char c = buffer[here];
      if (reader->null_separated) {
        if (c == '\0') {
          const char *line = buffer + reader->line_start;
          reader->line_start = reader->scan_position;
          return line;
        }
      } else if (c == '\n' || c == '\r') {
        buffer[here] = '\0';
        size_t start = reader->line_start;
        reader->line_start = reader->scan_position;
        // An empty line falls through and the scan goes on. In "a\r\nb" the CR at offset 1 ends
        // "a"; the LF at offset 2 is then also the line start, so it yields nothing.
        if (here > start) return buffer + start;
      }
    }

    if (reader->stream == nullptr) {
      if (reader->line_start < reader->data_end) {
        buffer[reader->data_end] = '\0';
        const char *line = buffer + reader->line_start;
        reader->line_start = reader->scan_position = reader->data_end;
        return line;
      }
      return nullptr;
    }

    make_room(reader);
    // Growing the vector may have moved its storage, so the pointer taken earlier can no longer be
    // used.
    buffer = reader->buffer.data();
    size_t room = reader->buffer.size() - reader->data_end - 1;
    size_t got = std::fread(buffer + reader->data_end, 1, room, reader->stream);
    reader->data_end += got;
    if (got < room) {
      if (std::ferror(reader->stream)) cvfe_errc(1, errno, "Can't read %s", reader->name.c_str());
      // The loop still scans the bytes just read before it acts on the null stream.
      if (std::feof(reader->stream)) close_stream(reader);
    }
  }
}

void cvfe_line_reader_free(struct cvfe_line_reader *reader) {
  if (reader == nullptr) return;
  close_stream(reader);
  std::unique_ptr<struct cvfe_line_reader> owner(reader);
}
