// Version functions, the common accessors, the error model of every handle,
// and the option-string parser shared by the read and write sides.
#include <sched.h>
#include <unistd.h>
#include <cstdarg>
#include <cstring>

#include "archive.h"
#include "core/archive_private.h"

extern "C" {

// Reports version and handle fields, keeps each handle's last error, splits option strings and
// counts processors. In the error functions, error is either null or points into the handle's own
// error_string, so each change to that string is followed by setting the pointer again. The option
// parser keeps no state between calls: it hands back one option and the number of bytes used, and
// the caller moves its text on by that amount.
int archive_version_number(void) { return ARCHIVE_VERSION_NUMBER; }
int archive_version_stamp(void) { return archive_version_number(); }
const char *archive_version_string(void) { return ARCHIVE_VERSION_STRING; }
const char *archive_version(void) { return archive_version_string(); }
int archive_api_version(void) { return ARCHIVE_API_VERSION; }
int archive_api_feature(void) { return ARCHIVE_API_FEATURE; }

int archive_errno(struct archive *a) { return a->error_number; }

const char *archive_error_string(struct archive *a) {
  if (a->error != nullptr && *a->error != '\0') return a->error;
  return "(Empty error message)";
}

// archive_write_header raises this count before it dispatches, so a refused header is counted too.
int archive_file_count(struct archive *a) { return a->file_count; }
int archive_format(struct archive *a) { return a->format; }
const char *archive_format_name(struct archive *a) { return a->format_name; }
int archive_compression(struct archive *a) { return a->compression; }
const char *archive_compression_name(struct archive *a) { return a->compression_name; }
int64_t archive_position_compressed(struct archive *a) { return a->position_compressed; }
int64_t archive_position_uncompressed(struct archive *a) { return a->position_uncompressed; }

// Leaves error_number as it was, so archive_errno still gives the last code after a clear.
void archive_clear_error(struct archive *a) {
  archive_string_empty(&a->error_string);
  a->error = nullptr;
}

void archive_set_error(struct archive *a, int error_number, const char *format, ...) {
  a->error_number = error_number;
  // A null format records just the number; archive_error_string then falls back to its fixed text.
  if (format == nullptr) {
    a->error = nullptr;
    return;
  }
  // Format into a scratch string first: the arguments may point into the
  // current message (a caller re-reporting its own error).
  struct archive_string message;
  archive_string_init(&message);
  va_list ap;
  va_start(ap, format);
  __archive_string_vsprintf(&message, format, ap);
  va_end(ap);
  archive_string_empty(&a->error_string);
  __archive_string_concat(&a->error_string, &message);
  if (message.length == 0) {
    // Keep error_string readable as a C string even for an empty message.
    __archive_string_ensure(&a->error_string, 1);
    if (a->error_string.text != nullptr) a->error_string.text[0] = '\0';
  }
  __archive_string_free(&message);
  // Set last, because the steps above may move the storage.
  a->error = a->error_string.text;
}

void archive_copy_error(struct archive *dest, struct archive *src) {
  dest->error_number = src->error_number;
  __archive_string_copy(&dest->error_string, &src->error_string);
  if (src->error_string.length == 0) {
    __archive_string_ensure(&dest->error_string, 1);
    if (dest->error_string.text != nullptr) dest->error_string.text[0] = '\0';
  }
  // Points at dest's own copy, so the message outlives src.
  dest->error = dest->error_string.text;
}

}  // extern "C"

void __archive_free_error(struct archive *a) {
  __archive_string_free(&a->error_string);
  a->error = nullptr;
}

namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

enum class OptState { kStart, kKey, kKeyAfterModule, kValue };

}  // namespace

// Returns the bytes used when an option applies, 0 when none is left, -1 when malformed; key and
// value are complete only after a positive result. With module "zip", "iso:a=1,zip:level=9,b"
// skips the first option and returns 20 with "level" and "9"; the next call, on "b", returns 1
// with value "1".
int __archive_parse_options(const char *text, const char *module, int key_size, char *key,
                            int value_size, char *value) {
  // A key needs room for its NUL, a value for "1" and its NUL.
  if (key_size < 1 || value_size < 2) return -1;
  const char *p = text;
  OptState state = OptState::kStart;
  int key_length = 0;
  int value_length = 0;
  bool negated = false;
  bool applies = true;

  auto finish = [&]() {
    key[key_length] = '\0';
    value[value_length] = '\0';
    return static_cast<int>(p - text);
  };
  auto set_one = [&]() {
    // A negated option keeps value_length 0, so "!x" yields key "x" and an empty value.
    if (!negated) {
      value[0] = '1';
      value_length = 1;
    }
  };

  for (;;) {
    if (state == OptState::kStart) {
      key_length = value_length = 0;
      negated = false;
      applies = true;
      state = OptState::kKey;
      continue;
    }
    char c = *p;
    if (c == '\0') break;
    if (state == OptState::kValue) {
      if (c == ',') {
        if (value_length == 0) return -1;
        ++p;
        if (applies) return finish();
        state = OptState::kStart;
      } else if (c == ' ') {
        // Blanks are dropped even inside a word: "a=1 2" gives "12".
        ++p;
      } else {
        if (value_length >= value_size - 1) return -1;
        // Here ':', '=' and '!' are ordinary characters, so "a=b:c" gives "b:c".
        value[value_length++] = c;
        ++p;
      }
      continue;
    }
    // kKey or kKeyAfterModule
    if (is_key_char(c)) {
      if (key_length == 0 && !(c >= 'a' && c <= 'z')) return -1;
      if (key_length >= key_size - 1) return -1;
      key[key_length++] = c;
      ++p;
    } else if (c == '!') {
      if (key_length != 0) return -1;
      negated = true;
      ++p;
    } else if (c == ',') {
      if (key_length == 0) return -1;
      set_one();
      ++p;
      if (applies) return finish();
      state = OptState::kStart;
    } else if (c == ':') {
      // The '!' belongs after the module: "zip:!x" parses, "!zip:x" is refused.
      if (state == OptState::kKeyAfterModule || key_length == 0 || negated) return -1;
      key[key_length] = '\0';
      if (module == nullptr || std::strcmp(key, module) != 0) applies = false;
      // The key buffer held the module name and is now reused for the option name.
      key_length = 0;
      ++p;
      state = OptState::kKeyAfterModule;
    } else if (c == '=') {
      if (key_length == 0 || negated) return -1;
      ++p;
      state = OptState::kValue;
    } else if (c == ' ') {
      ++p;
    } else {
      return -1;
    }
  }
  // End of text.
  if (state == OptState::kKey || state == OptState::kKeyAfterModule) {
    // Empty text, blanks or a trailing comma end the list without error.
    if (key_length == 0) return 0;
    set_one();
    return applies ? finish() : 0;
  }
  if (state == OptState::kValue) {
    if (value_length == 0) return -1;
    return applies ? finish() : 0;
  }
  return 0;
}

int __archive_usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, which can be fewer than are online; if the call
  // fails, the online count is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, so the result is at least 1.
  return online > 0 ? static_cast<int>(online) : 1;
}
