// The compression choices both programs share: the names of the compressors
// a user picks on the command line, the archive-name suffix table of
// -a/--auto-compress, and the set-up of a write or read handle from a choice
// and a thread count.
#ifndef CORVEX_FE_COMPRESSION_H
#define CORVEX_FE_COMPRESSION_H

struct archive;

// What a user can ask for. Values fit in a char.
enum cvfe_compressor {
  CVFE_COMPRESS_NONE = 0,
  CVFE_COMPRESS_GZIP,
  CVFE_COMPRESS_BZIP2,
  CVFE_COMPRESS_XZ,
  CVFE_COMPRESS_LZMA,
  CVFE_COMPRESS_COMPRESS,  // .Z
  CVFE_COMPRESS_ZSTD,
  CVFE_COMPRESS_LZ4,
  CVFE_COMPRESS_LZIP,  // read-only: refused on create
};

// The option that names `choice` in messages: "--gzip", "--zstd", ...
const char *cvfe_compressor_option(int choice);

// The compressor the suffix of `archive_name` names (.tar.gz, .tgz, .taz,
// .tar.bz2, .tbz, .tbz2, .tz2, .tar.xz, .txz, .tar.lzma, .tlzma, .tar.zst,
// .tzst, .tar.lz4, .tar.Z, .taZ, .tar.lz, .tlz), or CVFE_COMPRESS_NONE for
// any other name or a null one.
// With `any_stem`, a name that merely ends in a compressor's own suffix
// (.gz, .bz2, .xz, .lzma, .zst, .lz4, .Z, .lz) counts too, as for cpio
// archives, whose names have no fixed stem.
int cvfe_compressor_for_name(const char *archive_name, bool any_stem = false);

// Selects `choice` on the write handle `a` and, for the compressors that
// can use them, `threads` threads (0: one per processor the process may run on); unless
// `threads` is 1, a regular-file archive is written on a thread of its own
// (archive_write_set_output_thread). Ends the
// process with status 1 and a message naming the option when the choice
// cannot be written (lzip) or selected.
void cvfe_set_write_compressor(struct archive *a, int choice, int threads);

// The argument of --threads: a count from 0 to 1024 in decimal digits only,
// or -1.
int cvfe_thread_count_argument(const char *text);

// Lets the read handle `a` decode with `threads` threads (0: one per
// processor).
void cvfe_set_read_threads(struct archive *a, int threads);

#endif
