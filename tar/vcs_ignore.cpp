// The version-control ignore files of --exclude-vcs-ignores (see
// vcs_ignore.h).
#include "vcs_ignore.h"

#include <fnmatch.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "err.h"

namespace {

// Returns an empty string for a line of nothing but blanks, which the caller skips. The '\r' in
// the set lets files with CRLF line ends work.
std::string trimmed(const std::string &line) {
  size_t begin = line.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = line.find_last_not_of(" \t\r");
  return line.substr(begin, end - begin + 1);
}

}  // namespace

// regcomp allocates storage inside the regex_t that deleting the object does not release, hence
// the regfree. Only expressions that compiled are stored in a scope.
VcsIgnores::~VcsIgnores() {
  for (Scope &scope : scopes_)
    for (Pattern &p : scope.patterns)
      if (p.regex) regfree(p.regex.get());
}

void VcsIgnores::add_file(const std::string &dir_name, const std::string &path, char kind) {
  std::ifstream in(path);
  if (!in) return;
  Scope scope;
  // ignored() compares this with the part of a name before its last slash, so "a/b//" has to
  // become "a/b".
  scope.dir = dir_name;
  while (!scope.dir.empty() && scope.dir.size() > 1 && scope.dir.back() == '/') scope.dir.pop_back();
  scope.recursive = kind != 'c';
  bool regexps = kind == 'h';  // .hgignore starts with regular expressions
  std::string line;
  while (std::getline(in, line)) {
    if (kind == 'c') {
      // Words are taken as they come: '#' starts no comment here.
      std::istringstream words(line);
      for (std::string word; words >> word;) scope.patterns.push_back({word, nullptr});
      continue;
    }
    std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    bool regex = false;
    if (kind == 'h' && text.rfind("syntax:", 0) == 0) {
      const std::string syntax = trimmed(text.substr(7));
      // Any syntax other than "glob" selects regular expressions, for the lines that follow.
      regexps = syntax != "glob";
      continue;
    }
    if (kind == 'h') regex = regexps;
    if (kind == 'b' && text.rfind("RE:", 0) == 0) {
      text.erase(0, 3);
      regex = true;
    }
    if (!regex) {
      scope.patterns.push_back({text, nullptr});
      continue;
    }
    auto compiled = std::make_unique<regex_t>();
    if (regcomp(compiled.get(), text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      cvfe_warnc(0, "%s: invalid regular expression '%s' left out", path.c_str(), text.c_str());
      continue;
    }
    scope.patterns.push_back({std::string(), std::move(compiled)});
  }
  // A file without patterns adds no scope, which keeps the early return in ignored() effective.
  if (!scope.patterns.empty()) scopes_.push_back(std::move(scope));
}

void VcsIgnores::load(const std::string &dir_name, const char *access_path) {
  static constexpr struct {
    const char *file;
    char kind;
  } kFiles[] = {{".cvsignore", 'c'}, {".gitignore", 'g'}, {".bzrignore", 'b'}, {".hgignore", 'h'}};
  for (const auto &f : kFiles) add_file(dir_name, std::string(access_path) + "/" + f.file, f.kind);
}

bool VcsIgnores::ignored(const char *name) const {
  if (scopes_.empty()) return false;
  const char *slash = std::strrchr(name, '/');
  if (slash == nullptr) return false;  // a root operand is never ignored
  const char *base = slash + 1;
  // For "src/lib/x.o" this is 7, the length of "src/lib", and base is "x.o".
  const size_t parent_length = static_cast<size_t>(slash - name);
  for (const Scope &scope : scopes_) {
    const size_t length = scope.dir.size();
    if (parent_length < length || std::strncmp(name, scope.dir.c_str(), length) != 0) continue;
    // With scope "src", "src/lib/x.o" passes if the scope is recursive, since name[3] is '/';
    // "srcs/x.o" shares the prefix but has 's' there. A .cvsignore scope needs equal lengths.
    if (parent_length != length && (!scope.recursive || name[length] != '/')) continue;
    for (const Pattern &p : scope.patterns) {
      if (p.regex ? regexec(p.regex.get(), base, 0, nullptr, 0) == 0
                  : fnmatch(p.glob.c_str(), base, 0) == 0)
        return true;
    }
  }
  return false;
}
