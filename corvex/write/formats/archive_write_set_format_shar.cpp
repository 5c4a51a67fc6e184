// Writer for shell archives: a Bourne shell script that recreates the entries
// when it is run. Two kinds:
//   shar       text files go through sed, every line prefixed with 'X';
//   shar dump  any file goes through uudecode; mode, owner and file flags are
//              restored after each entry.
// The script is collected in a work buffer and handed to the compressor in
// pieces of about 64 KiB. The text kind cannot carry a file with NUL bytes:
// its script removes the file and says so, and finishing that entry returns
// ARCHIVE_WARN with a message, so the writer's caller knows the archive
// lacks the data.
//
// The recipient runs the script, so nothing taken from an entry (names, link
// targets, user and group names, flag texts) may change what it does. Every
// such word is written bare only when it consists of characters the shell
// never treats specially; otherwise it is single-quoted (an apostrophe inside
// becomes '\''). Path operands that start with '-' get "./" in front so no
// command takes them for options; link targets, whose text must be kept as it
// is, follow "--" instead. File data sits in here-documents with a quoted end
// marker (no expansion), and no line of the encoded data can equal the
// marker: the text kind starts every data line with 'X', and no uuencoded
// line has the marker's length.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_private.h"
#include "core/archive_string.h"
#include "write/archive_write_private.h"

namespace {

// The work buffer is handed on once it holds this much ...
constexpr size_t kFlushSize = 65536;
// ... and the text kind's data loop hands it on a little earlier, so that the
// 'X' after a newline always fits.
constexpr size_t kSedFlushSize = 65533;
constexpr size_t kUuLineBytes = 45;  // input bytes per uuencoded line
constexpr const char kEndMarker[] = "SHAR_END";

struct EntryFree {
  void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};

struct SharState {
  bool dump = false;
  bool end_of_line = false;  // the next data byte starts a new line
  bool has_data = false;     // the current entry's data goes into the script
  bool binary = false;       // the text kind met a NUL byte in the current data
  bool wrote_header = false;
  bool has_last_dir = false;
  std::unique_ptr<struct archive_entry, EntryFree> entry;  // the current entry
  struct archive_string last_dir{};   // the directory made last, unquoted
  struct archive_string work{};       // script text not yet handed on
  struct archive_string quoted{};     // the current entry's name, as a shell word
  // Restoring commands of the directories, run at the end (dump kind).
  std::vector<std::string> deferred;
  unsigned char line[kUuLineBytes]{};
  size_t line_fill = 0;

  SharState() = default;
  SharState(const SharState &) = delete;
  SharState &operator=(const SharState &) = delete;
  ~SharState() {
    __archive_string_free(&last_dir);
    __archive_string_free(&work);
    __archive_string_free(&quoted);
  }
};

SharState *state_of(struct archive_write *a) { return static_cast<SharState *>(a->format_data); }

// Characters that never mean anything to the shell in an argument word.
bool is_plain_word_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("_./+%,:=@-", c) != nullptr && c != '\0';
}

// Appends `word` as one shell word that stands for exactly these bytes.
void append_shell_word(struct archive_string *out, std::string_view word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && is_plain_word_char(c);
  if (plain) {
    __archive_string_append(out, word.data(), word.size());
    return;
  }
  __archive_strappend_char(out, '\'');
  size_t start = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\'') continue;
    __archive_string_append(out, word.data() + start, i - start);
    archive_strcat(out, "'\\''");
    start = i + 1;
  }
  __archive_string_append(out, word.data() + start, word.size() - start);
  __archive_strappend_char(out, '\'');
}

// Appends a path operand: as a shell word, with "./" in front of a leading '-'.
void append_shell_path(struct archive_string *out, std::string_view path) {
  if (!path.empty() && path.front() == '-') {
    archive_strcat(out, "./");
  }
  append_shell_word(out, path);
}

// The name on the uuencode "begin" line, which no shell reads (the output is
// named on the command line, so uudecode ignores it): special characters get
// a backslash, a newline becomes \n, so the line stays one line.
void append_begin_line_name(struct archive_string *out, std::string_view name) {
  static constexpr char kSpecial[] = " \t'`\";&<>()|*?{}[]\\$!#^~";
  for (char c : name) {
    if (c == '\n') {
      archive_strcat(out, "\\n");
      continue;
    }
    if (std::strchr(kSpecial, c) != nullptr && c != '\0') __archive_strappend_char(out, '\\');
    __archive_strappend_char(out, c);
  }
}

std::string_view view_of(const char *text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Hands the whole work buffer to the compressor and empties it.
int flush_work(struct archive_write *a, SharState *shar) {
  if (shar->work.length == 0) return ARCHIVE_OK;
  if (__archive_write_output(a, shar->work.text, shar->work.length) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  archive_string_empty(&shar->work);
  return ARCHIVE_OK;
}

int flush_work_if_full(struct archive_write *a, SharState *shar) {
  return shar->work.length >= kFlushSize ? flush_work(a, shar) : ARCHIVE_OK;
}

// Remembers `dir` (one trailing '/' removed) as the directory made last.
void set_last_dir(SharState *shar, std::string_view dir) {
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  archive_strncpy(&shar->last_dir, dir.data(), dir.size());
  shar->has_last_dir = true;
}

// Makes the parent directory of `path` unless it is "." or was made already
// (it is the last directory made, or one of its ancestors).
void append_parent_mkdir(SharState *shar, std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  std::string_view parent = path.substr(0, slash);
  // An empty parent is the root ("/name"): nothing to make.
  if (parent.empty() || parent == ".") return;
  if (shar->has_last_dir) {
    std::string_view last(shar->last_dir.text, shar->last_dir.length);
    if (last.substr(0, parent.size()) == parent &&
        (last.size() == parent.size() || last[parent.size()] == '/'))
      return;
  }
  archive_strcat(&shar->work, "mkdir -p ");
  append_shell_path(&shar->work, parent);
  archive_strcat(&shar->work, " > /dev/null 2>&1\n");
  set_last_dir(shar, parent);
}

// Appends `command`, the quoted name and a newline.
void append_name_command(SharState *shar, const char *command, const char *tail = "\n") {
  archive_strcat(&shar->work, command);
  __archive_string_append(&shar->work, shar->quoted.text, shar->quoted.length);
  archive_strcat(&shar->work, tail);
}

int archive_write_shar_header(struct archive_write *a, struct archive_entry *entry) {
  SharState *shar = state_of(a);
  if (!shar->wrote_header) {
    archive_strcat(&shar->work, "#!/bin/sh\n");
    archive_strcat(&shar->work, "# This is a shell archive\n");
    shar->wrote_header = true;
  }

  shar->entry.reset(archive_entry_clone(entry));
  if (!shar->entry) {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate shar data");
    return ARCHIVE_FATAL;
  }
  const std::string_view name = view_of(archive_entry_pathname(entry));
  const char *hardlink = archive_entry_hardlink(entry);
  const char *symlink = archive_entry_symlink(entry);
  const mode_t type = archive_entry_filetype(entry);

  switch (type) {
    case AE_IFREG:
      break;
    case AE_IFDIR:
      archive_entry_set_size(entry, 0);
      if (name == "." || name == "./") return ARCHIVE_OK;
      break;
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
      archive_entry_set_size(entry, 0);
      break;
    default:
      archive_entry_set_size(entry, 0);
      if (hardlink == nullptr && symlink == nullptr) {
        // Nothing of this entry goes into the script, so nothing may follow
        // it either (the dump kind would restore modes of a missing file).
        shar->entry.reset();
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "shar format cannot archive this");
        return ARCHIVE_WARN;
      }
      break;
  }

  archive_string_empty(&shar->quoted);
  append_shell_path(&shar->quoted, name);
  append_name_command(shar, "echo x ");

  if (type != AE_IFDIR) append_parent_mkdir(shar, name);

  shar->has_data = false;
  if (hardlink != nullptr) {
    archive_strcat(&shar->work, "ln -f -- ");
    append_shell_word(&shar->work, hardlink);
    append_name_command(shar, " ");
  } else if (symlink != nullptr) {
    archive_strcat(&shar->work, "ln -fs -- ");
    append_shell_word(&shar->work, symlink);
    append_name_command(shar, " ");
  } else if (type == AE_IFREG && archive_entry_size(entry) == 0) {
    append_name_command(shar, "test -e ", " || :> ");
    append_name_command(shar, "");
  } else if (type == AE_IFREG && shar->dump) {
    // "-o /dev/stdout" is understood by the uudecode of every family;
    // "-p" is not.
    append_name_command(shar, "uudecode -o /dev/stdout > ", " << 'SHAR_END'\n");
    __archive_string_sprintf(&shar->work, "begin %o ",
                             static_cast<unsigned>(archive_entry_mode(entry) & 0777));
    append_begin_line_name(&shar->work, name);
    __archive_strappend_char(&shar->work, '\n');
    shar->has_data = true;
    shar->end_of_line = true;
    shar->line_fill = 0;
  } else if (type == AE_IFREG) {
    append_name_command(shar, "sed 's/^X//' > ", " << 'SHAR_END'\n");
    shar->has_data = true;
    shar->end_of_line = true;
    shar->binary = false;
  } else if (type == AE_IFDIR) {
    append_name_command(shar, "mkdir -p ", " > /dev/null 2>&1\n");
    set_last_dir(shar, name);
  } else if (type == AE_IFIFO) {
    append_name_command(shar, "mkfifo ");
  } else if (type == AE_IFCHR || type == AE_IFBLK) {
    append_name_command(shar, "mknod ", type == AE_IFCHR ? " c " : " b ");
    __archive_string_sprintf(&shar->work, "%ju %ju\n",
                             static_cast<uintmax_t>(archive_entry_rdevmajor(entry)),
                             static_cast<uintmax_t>(archive_entry_rdevminor(entry)));
  }
  return ARCHIVE_OK;
}

// Makes the work buffer able to take a full piece without growing.
void ensure_work_room(SharState *shar) {
  if (__archive_string_ensure(&shar->work, kFlushSize + 1) == nullptr)
    __archive_errx(1, "Out of memory");
}

ssize_t archive_write_shar_data_sed(struct archive_write *a, const void *buffer, size_t size) {
  SharState *shar = state_of(a);
  if (!shar->has_data || size == 0) return 0;
  ensure_work_room(shar);
  if (shar->work.length > kSedFlushSize && flush_work(a, shar) != ARCHIVE_OK)
    return ARCHIVE_FATAL;
  if (shar->end_of_line) {
    shar->work.text[shar->work.length++] = 'X';
    shar->end_of_line = false;
  }
  const char *src = static_cast<const char *>(buffer);
  const char *const end = src + size;
  if (std::memchr(src, '\0', size) != nullptr) shar->binary = true;
  while (src < end) {
    // The 'X' after a newline may have taken the piece past its size.
    if (shar->work.length >= kSedFlushSize && flush_work(a, shar) != ARCHIVE_OK)
      return ARCHIVE_FATAL;
    // Copy up to the next newline (included) or until the piece is full.
    size_t room = kSedFlushSize - shar->work.length;
    size_t want = static_cast<size_t>(end - src);
    if (want > room) want = room;
    const void *newline = std::memchr(src, '\n', want);
    size_t run = newline != nullptr
                     ? static_cast<size_t>(static_cast<const char *>(newline) - src) + 1
                     : want;
    std::memcpy(shar->work.text + shar->work.length, src, run);
    shar->work.length += run;
    src += run;
    if (newline != nullptr) {
      if (src == end)
        shar->end_of_line = true;
      else
        shar->work.text[shar->work.length++] = 'X';
    }
    if (shar->work.length >= kSedFlushSize) {
      shar->work.text[shar->work.length] = '\0';
      if (flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
  }
  shar->work.text[shar->work.length] = '\0';
  return static_cast<ssize_t>(size);
}

// A 6-bit value as a uuencode character; 0 is '`' rather than a blank, which
// transports would strip at the end of a line.
char uuencode_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 0x20); }

void uuencode_group(const unsigned char in[3], char out[4]) {
  unsigned t = (static_cast<unsigned>(in[0]) << 16) | (static_cast<unsigned>(in[1]) << 8) | in[2];
  out[0] = uuencode_char((t >> 18) & 077);
  out[1] = uuencode_char((t >> 12) & 077);
  out[2] = uuencode_char((t >> 6) & 077);
  out[3] = uuencode_char(t & 077);
}

// Appends one uuencoded line of `length` (1 to 45) bytes: at most 62 characters.
void uuencode_line(SharState *shar, const unsigned char *in, size_t length) {
  char text[2 + 4 * (kUuLineBytes / 3)];
  size_t used = 0;
  text[used++] = uuencode_char(static_cast<unsigned>(length));
  for (size_t i = 0; i < length; i += 3) {
    unsigned char group[3] = {in[i], 0, 0};
    if (i + 1 < length) group[1] = in[i + 1];
    if (i + 2 < length) group[2] = in[i + 2];
    uuencode_group(group, text + used);
    used += 4;
  }
  text[used++] = '\n';
  __archive_string_append(&shar->work, text, used);
}

ssize_t archive_write_shar_data_uuencode(struct archive_write *a, const void *buffer,
                                         size_t size) {
  SharState *shar = state_of(a);
  if (!shar->has_data) return 0;
  const unsigned char *src = static_cast<const unsigned char *>(buffer);
  size_t left = size;
  if (shar->line_fill > 0) {
    size_t take = kUuLineBytes - shar->line_fill;
    if (take > left) take = left;
    std::memcpy(shar->line + shar->line_fill, src, take);
    shar->line_fill += take;
    src += take;
    left -= take;
    if (shar->line_fill < kUuLineBytes) return static_cast<ssize_t>(size);
    uuencode_line(shar, shar->line, kUuLineBytes);
    shar->line_fill = 0;
    if (flush_work_if_full(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  while (left >= kUuLineBytes) {
    uuencode_line(shar, src, kUuLineBytes);
    src += kUuLineBytes;
    left -= kUuLineBytes;
    if (flush_work_if_full(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  std::memcpy(shar->line, src, left);
  shar->line_fill = left;
  return static_cast<ssize_t>(size);
}

// The dump kind's restoring commands for the saved entry, appended to `out`.
// The owner comes before the mode because changing the owner clears
// set-user-ID and set-group-ID bits; the flags come last since some forbid
// further changes. A symbolic link's mode is not restored (chmod would act on
// its target) and its owner is set on the link itself.
void append_restore_commands(SharState *shar, struct archive_string *out) {
  struct archive_entry *e = shar->entry.get();
  auto name_and_newline = [&] {
    __archive_string_append(out, shar->quoted.text, shar->quoted.length);
    __archive_strappend_char(out, '\n');
  };
  const bool is_symlink = archive_entry_symlink(e) != nullptr &&
                          archive_entry_hardlink(e) == nullptr;
  const char *uname = archive_entry_uname(e);
  const char *gname = archive_entry_gname(e);
  if (uname != nullptr && *uname == '\0') uname = nullptr;
  if (gname != nullptr && *gname == '\0') gname = nullptr;
  if (uname != nullptr || gname != nullptr) {
    archive_strcat(out, is_symlink ? "chown -h -- " : "chown -- ");
    if (uname != nullptr) append_shell_word(out, uname);
    // "user:" would also set the group, to the user's login group.
    if (gname != nullptr) {
      __archive_strappend_char(out, ':');
      append_shell_word(out, gname);
    }
    __archive_strappend_char(out, ' ');
    name_and_newline();
  }
  if (!is_symlink) {
    __archive_string_sprintf(out, "chmod %o ",
                             static_cast<unsigned>(archive_entry_mode(e) & 07777));
    name_and_newline();
  }
  const char *flags = archive_entry_fflags_text(e);
  if (flags != nullptr && *flags != '\0') {
    archive_strcat(out, is_symlink ? "chflags -h " : "chflags ");
    append_shell_word(out, flags);
    __archive_strappend_char(out, ' ');
    name_and_newline();
  }
}

// A directory's restoring commands wait for the end of the script: a mode
// without write permission or an immutable flag would keep its contents from
// being made. They run deepest first, in the reverse of the entry order.
void defer_restore_commands(SharState *shar) {
  struct archive_string text{};
  append_restore_commands(shar, &text);
  try {
    shar->deferred.emplace_back(text.text != nullptr ? text.text : "", text.length);
  } catch (const std::bad_alloc &) {
    __archive_string_free(&text);
    __archive_errx(1, "Out of memory");
  }
  __archive_string_free(&text);
}

int archive_write_shar_finish_entry(struct archive_write *a) {
  SharState *shar = state_of(a);
  if (!shar->entry) return ARCHIVE_OK;
  bool lost_binary = false;
  if (shar->dump) {
    if (shar->has_data) {
      if (shar->line_fill > 0) uuencode_line(shar, shar->line, shar->line_fill);
      shar->line_fill = 0;
      archive_strcat(&shar->work, "`\nend\n");
      archive_strcat(&shar->work, kEndMarker);
      __archive_strappend_char(&shar->work, '\n');
    }
    // The quoted name is stale for an entry whose header wrote nothing (".").
    archive_string_empty(&shar->quoted);
    append_shell_path(&shar->quoted, view_of(archive_entry_pathname(shar->entry.get())));
    if (archive_entry_filetype(shar->entry.get()) == AE_IFDIR)
      defer_restore_commands(shar);
    else
      append_restore_commands(shar, &shar->work);
  } else if (shar->has_data) {
    const bool newline_added = !shar->end_of_line;
    if (newline_added) __archive_strappend_char(&shar->work, '\n');
    archive_strcat(&shar->work, kEndMarker);
    __archive_strappend_char(&shar->work, '\n');
    if (shar->binary) {
      // A shell here-document cannot carry NUL bytes: rather than leave a
      // damaged copy, the script removes it and says why; the writer's
      // caller is told now, since the archive lacks the file's data.
      append_name_command(shar, "rm -f -- ");
      append_name_command(shar, "echo >&2 ",
                          "': binary data is not carried by a text shar archive; not restored'\n");
      lost_binary = true;
    } else if (newline_added) {
      // The here-document ends every line with a newline; data that does not
      // end with one loses the added newline again: a command substitution
      // drops trailing newlines, and the data's last byte is none.
      append_name_command(shar, "shar_text=$(cat -- ", ") && printf '%s' \"$shar_text\" > ");
      append_name_command(shar, "");
    }
  }
  shar->has_data = false;
  shar->entry.reset();
  if (flush_work_if_full(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
  if (lost_binary) {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                      "binary data is not carried by a text shar archive (shardump carries it); "
                      "the script does not restore this file");
    return ARCHIVE_WARN;
  }
  return ARCHIVE_OK;
}

int archive_write_shar_finish(struct archive_write *a) {
  SharState *shar = state_of(a);
  // A script is never padded, whatever the destination.
  archive_write_set_bytes_in_last_block(&a->archive, 1);
  if (!shar->wrote_header) return ARCHIVE_OK;
  for (auto it = shar->deferred.rbegin(); it != shar->deferred.rend(); ++it) {
    __archive_string_append(&shar->work, it->data(), it->size());
    if (flush_work_if_full(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
  archive_strcat(&shar->work, "exit\n");
  return flush_work(a, shar);
}

int archive_write_shar_destroy(struct archive_write *a) {
  std::unique_ptr<SharState> owner(state_of(a));
  a->format_data = nullptr;
  a->format_keeps = 0;
  return ARCHIVE_OK;
}

}  // namespace

extern "C" int archive_write_set_format_shar(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_shar");
  struct archive_write *a = as_write(_a);
  if (a->format_destroy != nullptr) a->format_destroy(a);
  a->format_destroy = nullptr;
  a->format_data = nullptr;
  std::unique_ptr<SharState> shar;
  try {
    shar = std::make_unique<SharState>();
  } catch (const std::bad_alloc &) {
    archive_set_error(_a, ENOMEM, "Can't allocate shar data");
    return ARCHIVE_FATAL;
  }
  a->format_data = shar.release();
  a->pad_uncompressed = 0;
  a->format_name = "shar";
  a->format_init = nullptr;
  a->format_options = nullptr;
  a->format_write_header = archive_write_shar_header;
  a->format_write_data = archive_write_shar_data_sed;
  a->format_finish_entry = archive_write_shar_finish_entry;
  a->format_finish = archive_write_shar_finish;
  a->format_destroy = archive_write_shar_destroy;
  _a->format = ARCHIVE_FORMAT_SHAR_BASE;
  _a->format_name = "shar";
  return ARCHIVE_OK;
}

extern "C" int archive_write_set_format_shar_dump(struct archive *_a) {
  __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY,
                        "archive_write_set_format_shar_dump");
  int r = archive_write_set_format_shar(_a);
  if (r != ARCHIVE_OK) return r;
  struct archive_write *a = as_write(_a);
  state_of(a)->dump = true;
  a->format_write_data = archive_write_shar_data_uuencode;
  a->format_keeps = ARCHIVE_WRITE_KEEPS_FFLAGS;  // its "chflags" lines
  _a->format = ARCHIVE_FORMAT_SHAR_DUMP;
  _a->format_name = "shar dump";
  return ARCHIVE_OK;
}
