/*
 * Turns command-line words into option codes, one per call of cvfe_getopt_next, which returns -1
 * when the options end and '?' after printing a diagnostic. The parser object carries the position
 * between calls, so a word of bundled short letters is handed out letter by letter. Long options,
 * whether written with "--" or through -W, share one matcher that accepts unambiguous prefixes. An
 * option's argument comes back through words.optarg, which is cleared at the start of each call.
 * cvfe_getopt_reset has to run before a parser starts on a new command line.
 */
#include "getopt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "err.h"

namespace {

// Parses `text` ("name" or "name=value") as a long option; `prefix` is how
// the messages show what came before the name ("--" or "-W ").
int parse_long_option(const cvfe_getopt *parser, cvfe_words words, const char *prefix,
                      const char *text) {
  const char *equals = std::strchr(text, '=');
  size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text);
  // "name=" leaves an empty but non-null argument, which counts as given in the checks below.
  if (equals != nullptr) *words.optarg = equals + 1;

  const cvfe_long_option *match = nullptr;
  const cvfe_long_option *second = nullptr;
  // A prefix of several spellings of one option ("--bzi" for --bzip and
  // --bzip2) is that option; it is ambiguous only between options that act
  // differently.
  bool distinct = false;
  // Rows with the same code and the same argument rules are spellings of one option.
  auto same_option = [](const cvfe_long_option &a, const cvfe_long_option &b) {
    return a.code == b.code && a.required_argument == b.required_argument &&
           a.optional_argument == b.optional_argument;
  };
  for (const cvfe_long_option &row : parser->long_options) {
    if (row.name[0] != text[0]) continue;
    if (std::strncmp(text, row.name, length) != 0) continue;
    if (match != nullptr && !same_option(row, *match)) distinct = true;
    second = match;
    match = &row;
    if (std::strlen(row.name) == length) {
      second = nullptr;  // an exact name always wins ("--list" beside "--link")
      break;
    }
  }
  // From here a non-null `second` means ambiguity. If the rows that fit are A, B and B2, the last
  // two being one option, the loop ends with second = B and match = B2; the rescan then puts A in
  // `second` so the message names two different options.
  if (!distinct) {
    second = nullptr;
  } else if (second != nullptr && same_option(*second, *match)) {
    // Name one spelling of each of two options that differ.
    for (const cvfe_long_option &row : parser->long_options)
      if (std::strncmp(text, row.name, length) == 0 && !same_option(row, *match)) second = &row;
  }
  if (match == nullptr) {
    cvfe_warnc(0, "Option %s%s is not supported", prefix, text);
    return '?';
  }
  if (second != nullptr) {
    cvfe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, text, match->name,
               second->name);
    return '?';
  }
  // A required argument may be the next word, even one that starts with '-'. An optional one is
  // seen only after '=', so the word following it stays on the command line.
  if (match->required_argument) {
    if (*words.optarg == nullptr) {
      if (!words.left()) {
        cvfe_warnc(0, "Option %s%s requires an argument", prefix, match->name);
        return '?';
      }
      *words.optarg = words.take();
    }
  } else if (*words.optarg != nullptr && !match->optional_argument) {
    cvfe_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
    return '?';
  }
  return match->code;
}

}  // namespace

void cvfe_getopt_reset(cvfe_getopt *parser) {
  parser->state = cvfe_getopt::State::next_word;
  parser->option_word = "";
  parser->options_ended = false;
}

const char *cvfe_getopt_short_option(const cvfe_getopt *parser, char letter) {
  // strchr would find the terminator for '\0', and ':' is only the mark after a letter that takes
  // an argument, so neither can be an option. The result points into short_options, which lets the
  // caller look for that mark in the next character.
  if (letter == ':' || letter == '\0') return nullptr;
  return std::strchr(parser->short_options, letter);
}

int cvfe_getopt_next(cvfe_getopt *parser, cvfe_words words) {
  using State = cvfe_getopt::State;
  *words.optarg = nullptr;
  for (;;) {
    if (parser->state == State::next_word) {
      // The first word without a leading '-' ends the options and is left in argv for the caller.
      if (parser->options_ended || !words.left() || (*words.argv)[0][0] != '-') return -1;
      if (std::strcmp((*words.argv)[0], "--") == 0) {
        words.take();
        // Remembered so that later calls also return -1, even when the next word starts with '-'.
        parser->options_ended = true;
        return -1;
      }
      parser->option_word = words.take();
      if (parser->option_word[1] == '-') {
        parser->option_word += 2;
        parser->state = State::long_option;
      } else {
        parser->option_word += 1;
        parser->state = State::short_word;
      }
    }

    if (parser->state == State::long_option) {
      parser->state = State::next_word;
      return parse_long_option(parser, words, "--", parser->option_word);
    }

    // Inside a word of short options.
    char letter = *parser->option_word;
    if (letter == '\0') {
      parser->state = State::next_word;
      continue;
    }
    ++parser->option_word;
    const char *entry = cvfe_getopt_short_option(parser, letter);
    if (entry == nullptr) {
      cvfe_warnc(0, "Option -%c is not supported", letter);
      return '?';
    }
    if (entry[1] != ':') return letter;  // the next call goes on in this word

    const char *argument;
    // The rest of the word is the argument if there is any: "-vfx" gives v, then f with "x".
    // Otherwise the next word is taken.
    if (*parser->option_word != '\0') {
      argument = parser->option_word;
    } else if (words.left()) {
      argument = words.take();
    } else {
      cvfe_warnc(0, "Option -%c requires an argument", letter);
      return '?';
    }
    // The argument used up the word, so the state moves on before either return below.
    parser->option_word = "";
    parser->state = State::next_word;
    if (letter == 'W') return parse_long_option(parser, words, "-W ", argument);
    *words.optarg = argument;
    return letter;
  }
}

int cvfe_decimal_argument(const char *text) {
  // Text without a leading number gives 0, and whatever follows the digits is ignored. Values
  // beyond int are clamped: "5000000000" gives INT_MAX.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
