/* Built against the installed headers and library: exercises the entry API
 * from C99. Round-trips names between their forms under a UTF-8 locale and
 * status records, prints mode texts, builds and parses ACL texts (through
 * the text writer and reader of the iteration API), iterates extended
 * attributes and feeds link groups through the hard-link resolver for each
 * kind of output format.
 *
 * Prints one line per check that fails and exits with the number of
 * failures (0: all passed; 77: the UTF-8 locale is missing). */
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "check.h"

/* NULL on either side counts as unequal, so a getter that returns NULL fails its check instead of
   reaching strcmp. Checks that expect NULL therefore compare with == directly. */
static int streq(const char *a, const char *b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}
static int wcseq(const wchar_t *a, const wchar_t *b) {
  return a != NULL && b != NULL && wcscmp(a, b) == 0;
}

/* One entry is reused throughout, so each set must replace what the previous one left, in both
   forms. The conversions depend on the locale main() has set: é is one wide character but the two
   bytes C3 A9, and € takes three bytes. */
static void names(void) {
  struct archive_entry *e = archive_entry_new();
  const char *utf8 = "r\xC3\xA9sum\xC3\xA9/\xE2\x82\xAC";
  const wchar_t *wide = L"r\u00e9sum\u00e9/\u20ac";

  archive_entry_copy_pathname(e, utf8);
  CHECK(wcseq(archive_entry_pathname_w(e), wide));
  archive_entry_copy_pathname_w(e, wide);
  CHECK(streq(archive_entry_pathname(e), utf8));
  CHECK(archive_entry_update_pathname_utf8(e, utf8) == 1);
  CHECK(streq(archive_entry_pathname(e), utf8));
  CHECK(wcseq(archive_entry_pathname_w(e), wide));
  /* Not UTF-8: reported, and the bytes are kept whole. */
  CHECK(archive_entry_update_pathname_utf8(e, "bad\xFF") == 0);
  CHECK(streq(archive_entry_pathname(e), "bad\xFF"));
  CHECK(archive_entry_pathname_w(e) == NULL);

  /* The user name goes in wide and is read as bytes, the group name the other way round. */
  archive_entry_copy_uname_w(e, L"j\u00f6rg");
  CHECK(streq(archive_entry_uname(e), "j\xC3\xB6rg"));
  archive_entry_copy_gname(e, "staff");
  CHECK(wcseq(archive_entry_gname_w(e), L"staff"));
  /* Both targets are set before either is read, so this also shows that setting the symlink leaves
     the hard link in place. */
  archive_entry_set_hardlink(e, "target");
  archive_entry_set_symlink(e, "link");
  CHECK(streq(archive_entry_hardlink(e), "target"));
  CHECK(streq(archive_entry_symlink(e), "link"));
  archive_entry_free(e);
}

static void stat_records(void) {
  struct stat st;
  struct archive_entry *e = archive_entry_new();
  const struct stat *out;
  CHECK(stat("/", &st) == 0);
  archive_entry_copy_stat(e, &st);
  CHECK(archive_entry_filetype(e) == AE_IFDIR);
  CHECK(archive_entry_ino64(e) == (int64_t)st.st_ino);
  CHECK(archive_entry_size_is_set(e));
  CHECK(archive_entry_mtime_is_set(e));
  out = archive_entry_stat(e);
  CHECK(out != NULL);
  /* Keeps a NULL result from being dereferenced by the field checks. */
  if (out != NULL) {
    CHECK(out->st_mode == st.st_mode);
    CHECK(out->st_ino == st.st_ino);
    CHECK(out->st_dev == st.st_dev);
    CHECK(out->st_uid == st.st_uid);
    CHECK(out->st_mtime == st.st_mtime);
    /* With the entry unchanged, a second call must return the same pointer: the record belongs to
       the entry, so nothing here frees it. */
    CHECK(archive_entry_stat(e) == out);
  }
  archive_entry_free(e);
}

/* Each expected text is eleven characters long. The last is a space here, the place where acls()
   expects '+'. A special bit shares the execute position: 04755 gives "rws", while 02644 has no
   group execute bit and so gives a capital S. */
static void mode_texts(void) {
  static const struct {
    unsigned mode;
    const char *text;
  } cases[] = {
      {AE_IFREG | 0644, "-rw-r--r-- "}, {AE_IFDIR | 01777, "drwxrwxrwt "},
      {AE_IFREG | 04755, "-rwsr-xr-x "}, {AE_IFREG | 02644, "-rw-r-Sr-- "},
      {AE_IFLNK | 0777, "lrwxrwxrwx "}, {AE_IFCHR | 0600, "crw------- "},
      {AE_IFBLK | 0660, "brw-rw---- "}, {AE_IFIFO | 0644, "prw-r--r-- "},
      {AE_IFSOCK | 0755, "srwxr-xr-x "},
  };
  size_t i;
  struct archive_entry *e = archive_entry_new();
  for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    archive_entry_set_mode(e, cases[i].mode);
    printf("%s\n", archive_entry_strmode(e));
    CHECK(streq(archive_entry_strmode(e), cases[i].text));
  }
  archive_entry_free(e);
}

static void acls(void) {
  struct archive_entry *e = archive_entry_new();
  int type, permset, tag, id, n = 0;
  const char *name;
  const wchar_t *text;

  archive_entry_set_mode(e, AE_IFREG | 0644);
  /* The owner's access entry is not stored in the list but replaces the owner bits of the mode:
     0644 becomes 0744 and the count stays 0. */
  archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7,
                              ARCHIVE_ENTRY_ACL_USER_OBJ, -1, NULL);
  CHECK(archive_entry_mode(e) == (AE_IFREG | 0744));
  CHECK(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) == 0);
  archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6,
                              ARCHIVE_ENTRY_ACL_USER, 1001, "operator");
  archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5,
                              ARCHIVE_ENTRY_ACL_GROUP, 50, "staff");
  /* One stored access entry plus the three derived from the mode (owner, group, other) make 4. The
     default entry is not counted under this type. */
  CHECK(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) == 4);
  CHECK(streq(archive_entry_strmode(e), "-rwxr--r--+"));

  /* The mode's three entries come first, 0744 giving rwx, r-- and r--, then the named user with 6
     as rw-. EXTRA_ID appends the numeric id. */
  text = archive_entry_acl_text_w(
      e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
  CHECK(wcseq(text, L"user::rwx,group::r--,other::r--,user:operator:rw-:1001"));
  /* The default list gets no entries from the mode, so its single group entry is the whole text. */
  text = archive_entry_acl_text_w(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
                                         ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT |
                                         ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
  CHECK(wcseq(text, L"default:group:staff:r-x:50"));

  /* The reset has to come before the loop: it rewinds the iteration and returns how many entries
     will follow, the three from the mode included. */
  CHECK(archive_entry_acl_reset(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) == 4);
  while (archive_entry_acl_next(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &type,
                                &permset, &tag, &id, &name) == ARCHIVE_OK) {
    ++n;
    if (tag == ARCHIVE_ENTRY_ACL_USER) {
      CHECK(permset == 6 && id == 1001 && streq(name, "operator"));
    }
  }
  CHECK(n == 4);
  archive_entry_acl_clear(e);
  CHECK(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) == 0);
  archive_entry_free(e);
}

static void xattrs(void) {
  struct archive_entry *e = archive_entry_new();
  const char *names_seen[3];
  const char *name;
  const void *value;
  size_t size;
  int n = 0;
  archive_entry_xattr_add_entry(e, "user.a", "1", 1);
  archive_entry_xattr_add_entry(e, "user.b", "22", 2);
  /* The value starts with a NUL byte, so its length has to come from the size argument. */
  archive_entry_xattr_add_entry(e, "user.c", "\0\1\2", 3);
  CHECK(archive_entry_xattr_reset(e) == 3);
  /* The bound on n protects names_seen should more than three come back. Only pointers are kept,
     so the entry must stay alive until they have been compared. */
  while (n < 3 && archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
    names_seen[n++] = name;
  CHECK(n == 3);
  if (n == 3) {
    /* Attributes come back in reverse order of adding. */
    CHECK(streq(names_seen[0], "user.c"));
    CHECK(streq(names_seen[1], "user.b"));
    CHECK(streq(names_seen[2], "user.a"));
  }
  /* Past the end the call must also clear its outputs, not leave the last attribute in them. */
  CHECK(archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_WARN);
  CHECK(name == NULL && value == NULL && size == 0);
  archive_entry_free(e);
}

/* Three names of one file (link count 3) through the resolver. */
static void link_group(int format, const char *expect) {
  struct archive_entry_linkresolver *r = archive_entry_linkresolver_new();
  const char *paths[3] = {"a", "b", "c"};
  char got[128] = "";
  int i;
  archive_entry_linkresolver_set_strategy(r, format);
  for (i = 0; i <= 3; ++i) {
    /* Both pointers start as NULL in each round, so a slot that linkify leaves empty prints as
       nothing. In the fourth round e stays NULL, which asks the resolver for anything it still
       holds. */
    struct archive_entry *e = NULL, *second = NULL;
    if (i < 3) {
      e = archive_entry_new();
      archive_entry_copy_pathname(e, paths[i]);
      archive_entry_set_mode(e, AE_IFREG | 0644);
      /* The shared device and inode numbers mark the three entries as one file, and the link count
         tells the resolver how many names to expect. */
      archive_entry_set_nlink(e, 3);
      archive_entry_set_ino64(e, 77);
      archive_entry_set_dev(e, 5);
      archive_entry_set_size(e, 10);
    }
    /* The call may take e away, swap it for an entry held earlier, or hand out another through
       second. Whatever the two pointers hold afterwards is freed at the end of the round; an entry
       held back stays with the resolver. */
    archive_entry_linkify(r, &e, &second);
    strcat(got, "[");
    if (e != NULL) {
      strcat(got, archive_entry_pathname(e));
      if (archive_entry_hardlink(e) != NULL) {
        strcat(got, ">");
        strcat(got, archive_entry_hardlink(e));
      }
    }
    if (second != NULL) {
      strcat(got, "+");
      strcat(got, archive_entry_pathname(second));
    }
    strcat(got, "]");
    archive_entry_free(e);
    archive_entry_free(second);
  }
  printf("format %#x: %s\n", (unsigned)format, got);
  if (strcmp(got, expect) != 0) {
    fprintf(stderr, "format %#x: got %s, want %s\n", (unsigned)format, got, expect);
    /* Counted by hand, so that the message can show both strings. */
    ++failures;
  }
  archive_entry_linkresolver_free(r);
}

int main(void) {
  /* Must run before names(), whose conversions between bytes and wide characters use this locale. */
  if (setlocale(LC_ALL, "C.UTF-8") == NULL) {
    fprintf(stderr, "C.UTF-8 locale not available\n");
    return 77;
  }
  names();
  stat_records();
  mode_texts();
  acls();
  xattrs();
  /* The last bracket is the flush call after the three names. */
  link_group(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, "[a][b>a][c>a][]");
  link_group(ARCHIVE_FORMAT_MTREE, "[a][b>a][c>a][]");
  link_group(ARCHIVE_FORMAT_CPIO_POSIX, "[a][b][c][]");
  /* This format holds each entry back until the next name arrives: "a" yields nothing, "b"
     releases "a" as a link, and "c" releases "b" together with "c" itself. Only the name of that
     second entry is printed, not any link target. */
  link_group(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "[][a>a][b>a+c][]");
  return failures;
}
