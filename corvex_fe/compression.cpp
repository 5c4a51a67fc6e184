// Compression choices shared by both programs (see compression.h).
#include "compression.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive.h"
#include "err.h"

namespace {

// One table row: a name that ends in `text` stands for `choice`, a CVFE_COMPRESS_ value.
struct Suffix {
  std::string_view text;
  int choice;
};

// Matching is case-sensitive: ".taz" means gzip but ".taZ" means compress. No entry is the tail of
// another, so at most one row fits a name and the row order carries no meaning.
constexpr Suffix kSuffixes[] = {
    {".tar.gz", CVFE_COMPRESS_GZIP},    {".tgz", CVFE_COMPRESS_GZIP},
    {".taz", CVFE_COMPRESS_GZIP},       {".tar.bz2", CVFE_COMPRESS_BZIP2},
    {".tbz", CVFE_COMPRESS_BZIP2},      {".tbz2", CVFE_COMPRESS_BZIP2},
    {".tz2", CVFE_COMPRESS_BZIP2},      {".tar.xz", CVFE_COMPRESS_XZ},
    {".txz", CVFE_COMPRESS_XZ},         {".tar.lzma", CVFE_COMPRESS_LZMA},
    {".tlzma", CVFE_COMPRESS_LZMA},     {".tar.zst", CVFE_COMPRESS_ZSTD},
    {".tzst", CVFE_COMPRESS_ZSTD},      {".tar.lz4", CVFE_COMPRESS_LZ4},
    {".tar.Z", CVFE_COMPRESS_COMPRESS}, {".taZ", CVFE_COMPRESS_COMPRESS},
    {".tar.lz", CVFE_COMPRESS_LZIP},    {".tlz", CVFE_COMPRESS_LZIP},
};

// Consulted only with any_stem, since these endings say nothing about the archive format inside.
constexpr Suffix kPlainSuffixes[] = {
    {".gz", CVFE_COMPRESS_GZIP},   {".bz2", CVFE_COMPRESS_BZIP2}, {".xz", CVFE_COMPRESS_XZ},
    {".lzma", CVFE_COMPRESS_LZMA}, {".zst", CVFE_COMPRESS_ZSTD},  {".lz4", CVFE_COMPRESS_LZ4},
    {".Z", CVFE_COMPRESS_COMPRESS}, {".lz", CVFE_COMPRESS_LZIP},
};

// N is deduced, so tables of different lengths share this code. The size test has to come first
// because it keeps the index of the preceding character in range. For "out/.tgz" it passes (8 >
// 4), but name[3] is '/', so nothing matches.
template <size_t N>
int lookup(std::string_view name, const Suffix (&table)[N]) {
  for (const Suffix &suffix : table) {
    // The suffix must follow something: ".tgz" alone is a hidden file's name.
    if (name.size() > suffix.text.size() && name.ends_with(suffix.text) &&
        name[name.size() - suffix.text.size() - 1] != '/')
      return suffix.choice;
  }
  return CVFE_COMPRESS_NONE;
}

}  // namespace

// CVFE_COMPRESS_NONE and values outside the enum share the default text, so the result is never
// null and can go straight into a %s.
const char *cvfe_compressor_option(int choice) {
  switch (choice) {
    case CVFE_COMPRESS_GZIP: return "--gzip";
    case CVFE_COMPRESS_BZIP2: return "--bzip2";
    case CVFE_COMPRESS_XZ: return "--xz";
    case CVFE_COMPRESS_LZMA: return "--lzma";
    case CVFE_COMPRESS_COMPRESS: return "--compress";
    case CVFE_COMPRESS_ZSTD: return "--zstd";
    case CVFE_COMPRESS_LZ4: return "--lz4";
    case CVFE_COMPRESS_LZIP: return "--lzip";
    default: return "no compression";
  }
}

int cvfe_compressor_for_name(const char *archive_name, bool any_stem) {
  if (archive_name == nullptr) return CVFE_COMPRESS_NONE;
  const std::string_view name(archive_name);
  const int choice = lookup(name, kSuffixes);
  // With any_stem "x.cpio.gz" goes on to the plain table and gives gzip; without it the answer is
  // CVFE_COMPRESS_NONE.
  if (choice != CVFE_COMPRESS_NONE || !any_stem) return choice;
  return lookup(name, kPlainSuffixes);
}

int cvfe_thread_count_argument(const char *text) {
  // The length cap keeps the count at 9999 or less, so the arithmetic below cannot overflow.
  // Leading zeros use up the cap: "0008" gives 8, "00008" gives -1.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return -1;
  int count = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    count = count * 10 + (*p - '0');
  }
  return count <= 1024 ? count : -1;
}

void cvfe_set_write_compressor(struct archive *a, int choice, int threads) {
  int r;
  bool threaded = false;
  switch (choice) {
    case CVFE_COMPRESS_NONE: r = archive_write_set_compression_none(a); break;
    case CVFE_COMPRESS_GZIP: r = archive_write_set_compression_gzip(a); threaded = true; break;
    case CVFE_COMPRESS_BZIP2: r = archive_write_set_compression_bzip2(a); break;
    case CVFE_COMPRESS_XZ: r = archive_write_set_compression_xz(a); threaded = true; break;
    case CVFE_COMPRESS_LZMA: r = archive_write_set_compression_lzma(a); break;
    case CVFE_COMPRESS_COMPRESS: r = archive_write_set_compression_compress(a); break;
    case CVFE_COMPRESS_ZSTD: r = archive_write_set_compression_zstd(a); threaded = true; break;
    case CVFE_COMPRESS_LZ4: r = archive_write_set_compression_lz4(a); break;
    // cvfe_errc does not return, so r is set on every path that reaches the check below.
    case CVFE_COMPRESS_LZIP:
      cvfe_errc(1, 0, "lzip compression is not supported for writing (--lzip reads only); "
                      "use --xz, --zstd or --use-compress-program=lzip");
    default:
      cvfe_errc(1, 0, "Unrecognized compression option %d", choice);
  }
  if (r != ARCHIVE_OK)
    cvfe_errc(1, 0, "Unsupported compression option %s", cvfe_compressor_option(choice));
  // Applies to every choice, uncompressed output included, so it has to stay above the early
  // return.
  archive_write_set_output_thread(a, threads != 1);
  if (!threaded) return;
  char text[32];
  // The option is meant for the compressor selected above, so that selection comes first. A
  // negative count becomes "threads=0".
  std::snprintf(text, sizeof text, "threads=%d", threads < 0 ? 0 : threads);
  if (archive_write_set_compressor_options(a, text) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
}

void cvfe_set_read_threads(struct archive *a, int threads) {
  if (archive_read_set_compression_threads(a, threads < 0 ? 0 : threads) != ARCHIVE_OK)
    cvfe_errc(1, 0, "%s", archive_error_string(a));
}
