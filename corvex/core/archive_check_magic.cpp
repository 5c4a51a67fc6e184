// The misuse guard at the top of every state-sensitive entry point, and the
// report of internal failures that have no error path. Both write with plain
// write(2) on descriptor 2, without buffering or allocation, so they still
// work when memory is exhausted.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/archive_private.h"

namespace {

void errmsg(const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t written = ::write(2, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

const char *state_name(unsigned int bit) {
  switch (bit) {
    case ARCHIVE_STATE_NEW: return "new";
    case ARCHIVE_STATE_HEADER: return "header";
    case ARCHIVE_STATE_DATA: return "data";
    case ARCHIVE_STATE_EOF: return "eof";
    case ARCHIVE_STATE_CLOSED: return "closed";
    case ARCHIVE_STATE_FATAL: return "fatal";
    default: return "??";
  }
}

// Prints the set bits lowest first, separated by "/".
void write_all_states(unsigned int states) {
  bool first = true;
  for (unsigned int bit = 1; bit != 0 && bit <= states; bit <<= 1) {
    if ((states & bit) == 0) continue;
    if (!first) errmsg("/");
    errmsg(state_name(bit));
    first = false;
  }
}

}  // namespace

void __archive_check_magic(struct archive *a, unsigned int magic, unsigned int states,
                           const char *function_name) {
  if (a == nullptr || a->magic != magic) {
    errmsg("INTERNAL ERROR: Function ");
    errmsg(function_name);
    errmsg(" invoked with invalid struct archive structure.\n");
    std::abort();
  }
  if (states == ARCHIVE_STATE_ANY || (a->state & states) != 0) return;
  errmsg("INTERNAL ERROR: Function '");
  errmsg(function_name);
  errmsg("' invoked with archive structure in state '");
  write_all_states(a->state);
  errmsg("', should be in state '");
  write_all_states(states);
  errmsg("'\n");
  std::abort();
}

void __archive_errx(int retvalue, const char *message) {
  static const char prefix[] = "Fatal Internal Error in corvex: ";
  ssize_t ignored = ::write(2, prefix, sizeof(prefix) - 1);
  ignored = ::write(2, message, std::strlen(message));
  ignored = ::write(2, "\n", 1);
  (void)ignored;
  std::exit(retvalue);
}
