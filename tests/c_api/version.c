/* Built against the installed headers and library with pkg-config: prints
 * the library version and exercises a handle's error model from C. */
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  printf("%s %d\n", archive_version_string(), archive_version_number());
  struct archive *a = archive_read_new();
  if (a == NULL) return 2;
  if (strcmp(archive_error_string(a), "(Empty error message)") != 0) return 3;
  archive_set_error(a, ARCHIVE_ERRNO_MISC, "code %d", 7);
  if (strcmp(archive_error_string(a), "code 7") != 0) return 4;
  archive_read_finish(a);
  return 0;
}
