// The option-word engine shared by both programs' command-line parsers.
//
// It reads "-x -v -f a", bundles of short letters ("-xvf a", "-C5120"),
// long options with unique abbreviations ("--form=pax", "--file a") and, when
// the letters include "W:", -W NAME[=VALUE] as a spelling of --NAME[=VALUE].
// "--" ends the options; so does the first word that does not start with '-'
// (a program that takes options after operands moves past it and calls again).
// Each program keeps its own entry point (tessel_getopt, cpio_getopt) for what
// only it accepts, such as skipping the program name, and hands every other
// step to cvfe_getopt_next.
//
// Ownership: the option tables are the program's and outlive the parser. The
// cursor points at the program's own record, so the record always shows the
// words left; every word and every argument handed out is one of those words
// or a part of one, never a copy. Nothing ends the process: errors print
// their warning (cvfe_warnc) and return '?'.
#ifndef CORVEX_FE_GETOPT_H
#define CORVEX_FE_GETOPT_H

#include <span>

struct cvfe_long_option {
  const char *name;
  bool required_argument;
  int code;  // what the parser returns for this name
  // Takes "--NAME=VALUE" or a bare "--NAME" (optarg null then); never the
  // next word. Only for names without a required argument.
  bool optional_argument = false;
};

// Where a parser reads: *argc words left at *argv (the array ends with a null
// pointer), and where the argument of the option just returned goes (null for
// an option without one).
struct cvfe_words {
  int *argc;
  char ***argv;
  const char **optarg;

  bool left() const { return *argc > 0 && (*argv)[0] != nullptr; }
  // The next word; the cursor moves past it. Only when left().
  const char *take() {
    --*argc;
    return *(*argv)++;
  }
};

// One program's option tables and its position within a command line, kept
// across calls.
struct cvfe_getopt {
  // The option letters; a ':' after a letter means it takes an argument.
  const char *short_options;
  // Table order matters: it decides which two names an ambiguity names.
  std::span<const cvfe_long_option> long_options;

  enum class State { next_word, short_word, long_option };
  State state = State::next_word;
  const char *option_word = "";  // the rest of the word being parsed
  bool options_ended = false;    // "--" was consumed: every later word is an operand
};

// Starts a new command line whose next word is the first one after the
// program name.
void cvfe_getopt_reset(struct cvfe_getopt *parser);

// The next option: its letter or long-option code, '?' after an error (its
// warning, if any, already printed), or -1 at the end of the options (and on
// every later call). Sets *words.optarg and moves the cursor past what it
// consumed.
int cvfe_getopt_next(struct cvfe_getopt *parser, struct cvfe_words words);

// The option-string entry of `letter` (entry[1] == ':' when it takes an
// argument), or null when it is no option letter.
const char *cvfe_getopt_short_option(const struct cvfe_getopt *parser, char letter);

// Decimal argument as atoi reads it (leading blanks, sign, digits, the rest
// ignored, 0 when there are no digits), but clamped to the int range instead
// of overflowing.
int cvfe_decimal_argument(const char *text);

#endif
