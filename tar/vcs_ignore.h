// --exclude-vcs-ignores: the patterns of the version-control ignore files
// found while a tree is walked. Each directory's .gitignore, .bzrignore and
// .hgignore apply to everything below it, its .cvsignore to its own entries
// only; every pattern is matched against the last element of a name.
//   .cvsignore  shell patterns separated by blanks
//   .gitignore  one shell pattern per line; '#' starts a comment line
//   .bzrignore  as .gitignore; "RE:" makes the rest a regular expression
//   .hgignore   regular expressions per line, '#' comments; "syntax: glob"
//               and "syntax: regexp" switch between patterns and expressions
// Regular expressions are POSIX extended ones and match anywhere in the name.
#ifndef TESSEL_VCS_IGNORE_H
#define TESSEL_VCS_IGNORE_H

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

class VcsIgnores {
 public:
  VcsIgnores() = default;
  VcsIgnores(const VcsIgnores &) = delete;
  VcsIgnores &operator=(const VcsIgnores &) = delete;
  ~VcsIgnores();

  // Reads the ignore files of the directory stored as `dir_name`, opened
  // through `access_path`. Files that are missing or unreadable add nothing;
  // a regular expression that does not compile is left out with a warning.
  void load(const std::string &dir_name, const char *access_path);
  // True when a pattern in force for `name` matches its last element.
  bool ignored(const char *name) const;

 private:
  struct Pattern {
    std::string glob;  // empty for a regular expression
    std::unique_ptr<regex_t> regex;
  };
  struct Scope {
    std::string dir;
    bool recursive = false;
    std::vector<Pattern> patterns;
  };
  void add_file(const std::string &dir_name, const std::string &path, char kind);
  std::vector<Scope> scopes_;
};

#endif
