// ACL text parser: texts come from archives (pax records, Solaris headers).
// Besides not crashing, whatever the parser accepted must be written back
// by the text writer in a form that the parser reads to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include "archive.h"
#include "archive_entry.h"
#include "core/archive_entry_private.h"
#include "core/archive_string.h"

namespace {

struct EntryFree {
  void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

std::wstring text_or_empty(archive_entry *e, int flags) {
  const wchar_t *t = archive_entry_acl_text_w(e, flags);
  return t ? std::wstring(t) : std::wstring();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int default_type =
      (data[0] & 1) ? ARCHIVE_ENTRY_ACL_TYPE_DEFAULT : ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
  struct archive_string bytes {};
  __archive_string_append(&bytes, reinterpret_cast<const char *>(data + 1), size - 1);
  wchar_t *wide = __archive_string_utf8_w(&bytes);
  __archive_string_free(&bytes);
  if (wide == nullptr) return 0;

  Entry first(archive_entry_new());
  __archive_entry_acl_parse_w(first.get(), wide, default_type);
  std::free(wide);

  const int kFlags[] = {
      ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID,
      ARCHIVE_ENTRY_ACL_TYPE_DEFAULT | ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID |
          ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT,
      ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
          ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID,
  };
  for (int flags : kFlags) {
    const std::wstring written = text_or_empty(first.get(), flags);
    if (written.empty()) continue;
    Entry second(archive_entry_new());
    if (__archive_entry_acl_parse_w(second.get(), written.c_str(),
                                    ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != ARCHIVE_OK)
      std::abort();
    if (text_or_empty(second.get(), flags) != written) std::abort();
  }
  // Plain styles must at least be readable again.
  const std::wstring plain = text_or_empty(first.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
  if (!plain.empty()) {
    Entry third(archive_entry_new());
    if (__archive_entry_acl_parse_w(third.get(), plain.c_str(),
                                    ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != ARCHIVE_OK)
      std::abort();
  }
  return 0;
}
