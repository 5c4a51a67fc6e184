// The member map of an uncompressed tar file: where each entry's records
// begin and end, and where the end marker starts. The in-place editing modes
// (-A, --delete) work from it with plain reads and writes of the file.
#ifndef TESSEL_MEMBERS_H
#define TESSEL_MEMBERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct archive;
struct tessel;

struct tar_member {
  std::string name;
  int64_t begin = 0;  // its first header record (extension headers included)
  int64_t end = 0;    // the first byte after its data and padding
};

struct tar_member_map {
  std::vector<tar_member> members;
  int64_t end_marker = 0;  // where the end marker begins (0 for an empty file)
};

struct TarReaderFinish {
  void operator()(struct archive *a) const;
};
using TarReader = std::unique_ptr<struct archive, TarReaderFinish>;

// A read handle for the editing modes: the tar formats, an empty archive, and
// every filter, so that a compressed archive is recognised (and refused by
// the caller). Fatal when memory is short.
TarReader new_tar_reader();

// Reads the tar file open on `fd` (named `name` in messages) from its start.
// Every failure is fatal: a compressed file, a format other than tar, damage
// before the end marker.
tar_member_map map_tar_members(int fd, const char *name);

// Writes the end marker at `offset`, pads the file with zeros to a whole
// 10240-byte record and cuts it there. Fatal on a write failure.
void finish_tar_file(int fd, const char *name, int64_t offset);

// Copies `length` bytes from `from_offset` of `from` to `to_offset` of `to`;
// copying within one file works when to_offset <= from_offset. Fatal on
// failure, `name` naming the file read in messages.
void copy_file_range_or_die(int from, int64_t from_offset, int to, int64_t to_offset,
                            int64_t length, const char *name);

#endif
