// tessel's usage text, --help and --version. The help lists every option on
// one row of its own (see kHelpOptions).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "archive.h"
#include "err.h"
#include "tessel.h"
#include "text.h"

namespace {

// Leaves stdout unflushed, because version() flushes right after calling it. long_help() reaches
// this text through version() too, so --version and the last line of --help cannot drift apart.
void print_version_text() { std::printf("tessel %s - %s\n", TESSEL_VERSION, archive_version_string()); }

// The lines are not printed here: long_help() hands the whole array to cvfe_print_long_help
// together with the name "tessel". The %p marks are part of that text and must not reach a printf
// format, where %p would ask for a pointer argument. There is no null pointer at the end; the
// length is known only from the array's type.
constexpr const char *kHelpIntro[] = {
    "Usage: %p MODE [OPTION...] [NAME...]",
    "Options and names may come in any order (not after \"--\", nor with POSIXLY_CORRECT set);",
    "-C and -T act where they stand among the names. The old form \"%p cvf x.tar dir\" works too.",
};

// One line of --help. Rows are kept in alphabetical order of their first
// spelling (letters before their long names), one row per source line, so
// that options added in separate changes merge without touching each other.
struct HelpRow {
  // Printed as it stands, with any argument name at its end ("-T, -I, --files-from FILE"). Its
  // strlen decides the padding, so the column lines up only while each byte takes one screen
  // column, as ASCII does.
  const char *spelling;
  // Goes out through %s, so a percent sign needs no doubling. It is not wrapped: a long text
  // simply makes a long line.
  const char *text;
};

// The same ordering holds here: --delete has no letter, so it follows -d under its long name. The
// rows are only text to print; nothing in this file checks them against the options that are
// accepted.
constexpr HelpRow kHelpModes[] = {
    {"-A, --catenate, --concatenate", "Append the members of other tar archives to the archive"},
    {"-c, --create", "Create a new archive"},
    {"-d, --diff, --compare", "Report how the files on disk differ from the archive's members"},
    {"--delete", "Delete the named members from an uncompressed archive (-f -: stdin to stdout)"},
    {"-r, --append", "Append files to the end of an archive"},
    {"-t, --list", "List the archive's members (-tv: long listing)"},
    {"-u, --update", "Append files newer than their copy in the archive"},
    {"-x, --extract", "Extract members to disk (or to standard output with -O)"},
};

// Only the first spelling places a row. -l, --check-links therefore stands under l and not beside
// --checkpoint, and --no-recursion is found in the -n row, ahead of --newer-ctime. Where both
// cases of a letter have a row, the capital comes first (-B before -b, -N before -n). An option
// with several spellings keeps them all in one row.
constexpr HelpRow kHelpOptions[] = {
    {"-a, --auto-compress", "Creating: choose the compressor from the archive name's suffix"},
    {"--acls", "Store POSIX ACLs (the default); extracting: restore them"},
    {"-B, --read-full-blocks", "Accepted and ignored"},
    {"-b, --blocking-factor, --block-size N", "Read and write records of N 512-byte blocks (1..8192, default 20)"},
    {"-C, --cd, --directory DIR", "Change to DIR for the names that follow"},
    {"--checkpoint[=N]", "Report progress every N records of 10240 bytes (default 10)"},
    {"--checkpoint-action=ACTION", "At each checkpoint: echo (a message, the default) or dot"},
    {"--chroot", "Change the root directory to the extraction directory first"},
    {"--clamp-mtime", "With --mtime, only change times later than DATE"},
    {"--exclude PATTERN", "Skip files and members whose names match PATTERN"},
    {"--exclude-caches", "Leave out the contents of directories with a CACHEDIR.TAG, keeping the tag"},
    {"--exclude-caches-all", "Leave out directories with a CACHEDIR.TAG entirely"},
    {"--exclude-caches-under", "Leave out everything under directories with a CACHEDIR.TAG"},
    {"--exclude-vcs", "Leave out version-control directories and files (.git, CVS, ...)"},
    {"--exclude-vcs-ignores", "Leave out what .gitignore, .cvsignore, .bzrignore and .hgignore files name"},
    {"-f, --file ARCHIVE", "The archive to read or write; - is standard input or output"},
    {"--format NAME", "Format of a new archive: ustar, pax, cpio, newc, zip, ar, shar, mtree, ..."},
    {"--group NAME[:GID]", "Creating: store this group for every member"},
    {"-H", "Follow symbolic links named as operands"},
    {"-h, -L, --dereference", "Follow every symbolic link"},
    {"--help", "Print this help and the version"},
    {"--include PATTERN", "Handle only files and members whose names match PATTERN"},
    {"-J, --xz", "Compress a new archive with xz"},
    {"-j, -y, --bzip2, --bzip, --bunzip2", "Compress a new archive with bzip2"},
    {"-k, --keep-old-files", "Do not overwrite existing files"},
    {"--keep-newer-files", "Do not overwrite files newer than the archive's member"},
    {"-l, --check-links", "Report files of which only some links were archived"},
    {"--lz4", "Compress a new archive with lz4"},
    {"--lzip", "Read lzip-compressed archives (writing lzip is not supported)"},
    {"--lzma", "Compress a new archive with lzma"},
    {"-m, --touch, --modification-time", "Do not restore modification times"},
    {"--mtime DATE", "Creating: store DATE (or @SECONDS, or a file's mtime) as every mtime"},
    {"-N, --newer, --after-date DATE", "Only files and members changed after DATE (or a ./FILE's mtime)"},
    {"-n, --no-recursion, --norecurse", "Do not walk into named directories"},
    {"--newer-ctime DATE", "Only files and members changed after DATE"},
    {"--newer-mtime DATE", "Only files and members modified after DATE"},
    {"--newer-mtime-than FILE", "Only files and members modified after FILE was"},
    {"--newer-than, --newer-ctime-than FILE", "Only files and members changed after FILE was"},
    {"--no-acls", "Neither store nor restore ACLs"},
    {"--no-fflags", "Neither store nor restore file flags"},
    {"--no-same-owner", "Do not restore owners (default for ordinary users)"},
    {"--no-same-permissions", "Do not restore permissions, ACLs, attributes and flags"},
    {"--no-selinux", "Creating: leave out the SELinux context (the default)"},
    {"--no-wildcards", "Later patterns match names literally"},
    {"--no-xattrs", "Neither store nor restore extended attributes"},
    {"--nodump", "Leave out files marked with the no-dump flag"},
    {"--null", "Names in -T files end with a NUL byte"},
    {"--numeric-owner", "Use numeric user and group ids, ignoring names; creating: store no names"},
    {"-O, --to-stdout", "Extract data to standard output"},
    {"-o", "Extracting: do not restore owners; creating: write ustar"},
    {"--one-file-system", "Do not walk into other file systems"},
    {"--one-top-level[=DIR]", "Extract into DIR (default: the archive's name without its suffix)"},
    {"--options OPTIONS", "Settings for the library's format and filter modules"},
    {"--overwrite", "Overwrite existing files (the default)"},
    {"--owner NAME[:UID]", "Creating: store this owner for every member"},
    {"-P, --absolute-names, --absolute-paths, --insecure", "Keep leading '/' and '..' in names"},
    {"-p, --same-permissions, --preserve-permissions", "Restore permissions, ACLs, attributes and flags"},
    {"--pax-option delete=PATTERN", "Leave out the pax header records whose keyword matches"},
    {"--posix", "Write a pax archive (--format pax)"},
    {"-q, --fast-read", "Stop reading once every pattern has matched"},
    {"-S, --sparse", "Creating: store only the data of files with holes; extracting: make holes"},
    {"-s /REGEXP/REPLACEMENT/FLAGS", "Rewrite member names"},
    {"--same-owner", "Restore owners (default for root)"},
    {"--selinux", "Creating: store the SELinux context too"},
    {"--skip-old-files", "Leave existing files alone, silently"},
    {"--sort ORDER", "Order of each directory's members: none, name or inode"},
    {"--strip-components N", "Remove N leading elements from names when extracting"},
    {"-T, -I, --files-from FILE", "Read names (or patterns) from FILE"},
    {"--threads N", "Threads for compression, reading ahead and extracting (0: one per core)"},
    {"--totals", "Print the bytes written or read at the end"},
    {"--transform, --xform EXPR", "Rewrite member names by sed-like s/REGEXP/REPLACEMENT/FLAGS rules"},
    {"-U, --unlink, --unlink-first", "Remove an existing file before extracting over it"},
    {"--use-compress-program 'CMD [ARGS]'", "Filter the archive through CMD, run without a shell"},
    {"-v, --verbose", "Name each member as it is handled"},
    {"--version", "Print the version"},
    {"-W, --verify", "After creating, compare the archive with the disk"},
    {"-w, --interactive, --confirmation", "Ask before each member"},
    {"--wildcards", "Later patterns use the wildcards * ? [...] (the default)"},
    {"-X, --exclude-from FILE", "Read exclusion patterns from FILE"},
    {"--xattrs", "Store extended attributes (the default); extracting: restore them"},
    {"--xattrs-exclude GLOB", "Store or restore no extended attribute whose name matches GLOB"},
    {"--xattrs-include GLOB", "Store or restore only extended attributes matching an include"},
    {"-Z, --compress, --uncompress", "Compress a new archive with compress (.Z)"},
    {"-z, --gzip, --gunzip", "Compress a new archive with gzip"},
    {"--zstd", "Compress a new archive with zstd"},
};

// Taking a span lets one function print both tables, although their lengths differ: the count
// comes from the array type, so a new row needs no other change and no end mark. An empty span
// would print the title alone. Nothing is flushed here.
void print_help_rows(const char *title, std::span<const HelpRow> rows) {
  std::printf("%s\n", title);
  for (const HelpRow &row : rows) {
    // The cast matters because the * in the format below takes an int, while strlen gives a
    // size_t.
    const int width = static_cast<int>(std::strlen(row.spelling));
    // An empty string printed with width N gives N spaces. "-c, --create" has 12 characters, so 18
    // spaces follow and the text starts after 2 + 12 + 18 + 2 = 34 characters. "-b,
    // --blocking-factor, --block-size N" has 37, so it gets no padding and its text starts after
    // 41, still two spaces clear. Without the test for 30 the width would be -7, which printf
    // takes as left-justified in 7 columns, adding 7 stray spaces.
    std::printf("  %s%*s  %s\n", row.spelling, width < 30 ? 30 - width : 0, "", row.text);
  }
}

}  // namespace

// The short reminder that ends the run with a failure status; it does not return, so a caller
// needs no code for what comes after. Unlike long_help(), it names the program by cvfe_progname,
// so the examples show that name.
void usage(void) {
  const char *p = cvfe_progname;
  // stdout may still hold buffered text. Flushing it first keeps that text ahead of the message
  // when both streams go to the same place.
  std::fflush(stdout);
  // All of this goes to stderr, so standard output, which may be carrying an archive or extracted
  // data, gets none of it.
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
  std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
  std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

// Does not return. long_help() relies on that to end the run as well, so a version() that returned
// would let --help carry on into its caller.
void version(void) {
  print_version_text();
  // exit() would flush stdout too, but only after the atexit handlers have run; here the text is
  // out before them.
  std::fflush(stdout);
  // Status 0, as the text was asked for, against the 1 of usage().
  std::exit(0);
}

// Everything goes to stdout in the order of the calls: introduction, modes, options, version. The
// last call exits with status 0, so anything to be added to the help must come before it.
void long_help(void) {
  cvfe_print_long_help("tessel", kHelpIntro);
  // Both tables go through the same function and so share one text column.
  print_help_rows("Modes:", kHelpModes);
  print_help_rows("Options:", kHelpOptions);
  version();
}
