// Diagnostics shared by both programs.
//
// Every message is one line on standard error: the program name, ": ", the
// formatted text and, when `code` is non-zero, ": " and the system's text for
// that error number. The caller's format never ends in a line end; the printer
// adds exactly one.
#ifndef CORVEX_FE_ERR_H
#define CORVEX_FE_ERR_H

// The name in front of every diagnostic. Each program's start-up points it at
// the last component of argv[0]; it is never owned (argv outlives every use).
extern const char *cvfe_progname;

// Points cvfe_progname at the last component of argv[0], or at `program`
// when the command line has no words.
void cvfe_set_progname(int argc, char **argv, const char *program);

// Prints one diagnostic line and returns.
void cvfe_warnc(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Prints one diagnostic line, then ends the process with cvfe_exit(`status`).
[[noreturn]] void cvfe_errc(int status, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Ends the process with exit(`status`): every way a program mode ends early
// goes through here. A harness that runs the programs' modes inside its own
// process (the fuzz targets) sets cvfe_exit_hook, which is then called
// instead and must not return: it throws, and the modes' owners release
// what they hold on the way back to the harness. Null in the programs.
[[noreturn]] void cvfe_exit(int status);
extern void (*cvfe_exit_hook)(int status);

#endif
