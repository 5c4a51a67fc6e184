// Member names from an archive through tessel's name handling: the -s rules,
// --strip-components, the leading '/' removal, the escaping printer and the
// long listing line. The input is split at the first NUL into the name and a
// link target; its first byte picks the strip count and -P. The rules are
// fixed (rule syntax errors end the process by design) and cover groups,
// "~", the global, print and symlink flags, and a group reference that the
// pattern lacks. Run with -close_fd_mask=3 to keep the output quiet.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "archive_entry.h"
#include "tessel.h"

namespace {

struct EntryDeleter {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};

tessel *record_with_rules() {
  static tessel t{};
  static bool ready = false;
  if (!ready) {
    std::setlocale(LC_ALL, "C.UTF-8");
    add_substitution(&t, "/\\(a*\\)\\(b\\)/<\\2\\1~>/g");
    add_substitution(&t, ",^/*,,gs");
    add_substitution(&t, "|x\\(y\\)|\\2|");  // group 2 does not exist: the entry is skipped
    add_substitution(&t, "/\\.\\.//pS");
    ready = true;
  }
  return &t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  tessel *t = record_with_rules();
  t->strip_count = data[0] & 3;
  t->absolute_paths = (data[0] & 4) != 0;
  t->warned_leading = 0;

  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string name = rest.substr(0, rest.find('\0'));
  std::string link = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string();
  link = link.substr(0, link.find('\0'));

  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  if (!link.empty()) {
    if (data[0] & 8)
      archive_entry_copy_hardlink(entry.get(), link.c_str());
    else
      archive_entry_copy_symlink(entry.get(), link.c_str());
  }
  archive_entry_set_mode(entry.get(), 0100644);

  FILE *sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) return 0;
  if (edit_pathname(t, entry.get()) == 0) list_item_verbose(t, sink, entry.get());
  safe_fprintf(sink, "%s", name.c_str());
  safe_fprintf(sink, "x %s: %s", name.c_str(), link.c_str());
  std::fclose(sink);
  return 0;
}
