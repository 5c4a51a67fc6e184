// Child processes for the external program filters of the read and write
// sides. The library owns child creation: nothing else in it starts a process.
//
// A filter drives its child through two pipes from one thread: the library's
// ends are non-blocking while both are open, so on EAGAIN it services the
// other pipe, and when neither can move it waits in __archive_check_child.
#ifndef CORVEX_CORE_FILTER_FORK_H
#define CORVEX_CORE_FILTER_FORK_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Splits a command line into words as a user types it: words are separated
// by blanks (spaces and tabs); '...' quotes everything up to the next ',
// "..." everything up to the next " except that \" and \\ inside stand for
// " and \; quoted and unquoted parts next to each other make one word. True
// with at least one word; false with the reason in `error` for an empty
// command or an unmatched quote.
bool __archive_split_command(const char *command, std::vector<std::string> &words,
                             std::string &error);

// Starts `command` as a child process: split into words by
// __archive_split_command, the first word a program searched in PATH, the
// others its arguments, run directly, never through a shell. Its standard
// input is fed through `*to_child` and its standard output read through
// `*from_child`; standard error is shared with this process, and no other
// descriptor of this process reaches the child. SIGPIPE is at its default
// action in the child, so a program whose reader goes away dies of it.
//
// Returns the child's process id. The caller then owns both descriptors
// (non-blocking, close-on-exec) and must close them and reap the child with
// waitpid. Returns -1 with nothing left open and errno set when the command
// cannot be split (EINVAL), the pipes or the process cannot be made, or the
// program cannot be executed (exec's errno, e.g. ENOENT; the child is
// reaped). __archive_child_failure describes the failure for a message.
pid_t __archive_create_child(const char *command, int *to_child, int *from_child);

// The message for a failed __archive_create_child, from errno as it left it:
// "Can't launch external program `PROGRAM': REASON" (or the split error).
std::string __archive_child_failure(const char *command, int error);

// Blocks in poll, without timeout, until `to_child` (when not -1) is writable
// or `from_child` (when not -1) is readable, or either has hung up or failed.
// Returns at once when both are -1, and after a signal; callers loop.
void __archive_check_child(int to_child, int from_child);

// Sets (`on`) or clears O_NONBLOCK on `fd`. 0, or -1 with errno.
int __archive_set_nonblocking(int fd, bool on);

// write(2) to a child's input, retried on EINTR, that never raises SIGPIPE in
// this process: a child that has closed its input gives -1 with EPIPE. A
// SIGPIPE that was already pending before the call is left pending.
ssize_t __archive_write_to_child(int fd, const void *buffer, size_t length);

// read(2) from a child's output, retried on EINTR.
ssize_t __archive_read_from_child(int fd, void *buffer, size_t length);

// The text "Program: " followed by `command`, which both sides publish as the
// handle's compression name. The text lives until the process exits, so the
// name stays readable after the stage or compressor that set it is gone (for
// example when a program prints it after closing the handle). Null when it
// cannot be allocated.
const char *__archive_program_description(const char *command);

#endif
