// The client behind archive_read_open_fd and archive_read_open_filename: one
// read(2) of the block size per block on tapes, pipes and devices; on regular
// files reads of about 1 MiB (or the whole file when smaller), skipping by
// lseek(2), and the seek callback on regular files and block devices. Private
// to those two openers.
//
// Contract: __archive_read_open_file_client takes ownership of the record
// whatever it returns; from a successful open the record lives until the read
// handle's close, when the close callback releases it (closing the descriptor
// only when the record opened it by name).
#ifndef CORVEX_READ_ARCHIVE_READ_FILE_CLIENT_H
#define CORVEX_READ_ARCHIVE_READ_FILE_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct archive;

struct read_file_client {
  int fd = -1;
  size_t block_size = 0;
  size_t read_size = 0;            // bytes asked of each read: block_size, more on regular files
  std::unique_ptr<char[]> buffer;  // read_size bytes; receives each read
  bool can_skip = false;           // regular file; cleared after a failed seek
  int64_t known_size = 0;          // size of a regular file when last examined
  mode_t file_type = 0;            // S_IFMT bits of the descriptor
  int64_t origin = 0;              // descriptor offset at open; seeks count from it
  // Name records (archive_read_open_filename) word their messages with the
  // name ("stdin" when empty), drain pipes at close and close what they
  // opened; descriptor records do neither.
  bool by_name = false;
  std::string name;
};

// Allocates the record's buffer, makes a regular file the handle's skip file
// and allows seeking on it, then opens the handle (archive_read_open2) on the
// record. `st` is the descriptor's fstat. Returns the open result, or
// ARCHIVE_FATAL with "No memory" (ENOMEM).
int __archive_read_open_file_client(struct archive *a, std::unique_ptr<read_file_client> client,
                                    const struct stat &st);

// The descriptor of a regular file the handle reads through this client, or
// -1 (another client, or not a regular file).
int __archive_read_file_client_fd(struct archive *a);

#endif
