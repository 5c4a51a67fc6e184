// Name rewriting of tessel: the -s rules and the per-entry editing done
// before an entry is extracted or written (rules, --strip-components and the
// removal of leading '/', drive letters and similar prefixes).
#include <regex.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive_entry.h"
#include "err.h"
#include "tessel.h"

namespace {

// One -s rule. The compiled pattern is released with the rule.
struct substitution_rule {
  regex_t pattern{};
  bool compiled = false;
  std::string replacement;
  bool global = false;   // g/G: the following rules go on with the rest of the name
  bool print = false;    // p/P: show each rewrite on standard error
  bool symlink = false;  // s/S: also rewrite link targets
  // A --transform rule: applied after the -s rules, each in turn to the
  // name the previous one left; `global` then means every match.
  bool sequential = false;

  substitution_rule() = default;
  substitution_rule(const substitution_rule &) = delete;
  substitution_rule &operator=(const substitution_rule &) = delete;
  ~substitution_rule() {
    if (compiled) regfree(&pattern);
  }
};

constexpr size_t kMaxGroups = 9;

// What is left of `name` after removing `elements` leading elements, or null
// when nothing is left. A '/' ends an element, so "a//b" counts two ends and a
// leading '/' ends an empty first element.
const char *strip_components(const char *name, int elements) {
  const char *p = name;
  while (elements > 0) {
    char c = *p++;
    if (c == '/') --elements;
    else if (c == '\0') return nullptr;
  }
  while (*p == '/') ++p;
  return *p != '\0' ? p : nullptr;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The name with the prefixes that would make it reach outside the current
// directory removed: "//./" and "//?/" (and "//?/UNC/") device prefixes, drive
// letters, leading slashes and "/.." steps. `slashes_only` tells whether
// nothing but '/' or '\' characters were dropped.
const char *drop_leading(const char *name, bool &slashes_only) {
  const char *p = name;
  slashes_only = true;
  if (is_slash(p[0]) && is_slash(p[1]) && (p[2] == '.' || p[2] == '?') && is_slash(p[3])) {
    if (p[2] == '?' && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
        (p[6] == 'C' || p[6] == 'c') && is_slash(p[7]))
      p += 8;
    else
      p += 4;
    slashes_only = false;
  }
  const char *before;
  do {
    before = p;
    if (is_ascii_letter(p[0]) && p[1] == ':') {
      p += 2;
      slashes_only = false;
    }
    while (is_slash(*p)) {
      if (p[1] == '.' && p[2] == '.' && is_slash(p[3])) {
        p += 3;  // the slash after ".." goes on the next round
        slashes_only = false;
      } else {
        ++p;
      }
    }
  } while (p != before);
  return p;
}

// Removes the leading prefixes of `name` (see drop_leading) and gives the
// one-time warning. Returns the edited name; "." when nothing is left.
std::string make_relative(struct tessel *t, const char *name) {
  bool slashes_only = true;
  const char *rest = drop_leading(name, slashes_only);
  if (rest != name && !t->warned_leading) {
    if (slashes_only)
      cvfe_warnc(0, "Removing leading '%c' from member names", name[0]);
    else
      cvfe_warnc(0, "Removing leading drive letter from member names");
    t->warned_leading = 1;
  }
  return *rest == '\0' ? std::string(".") : std::string(rest);
}

// With -P a name stays absolute, but "///a" is stored as "/a".
std::string collapse_leading_slashes(const char *name) {
  if (name[0] != '/') return name;
  const char *p = name;
  while (p[1] == '/') ++p;
  return p;
}

std::string edit_leading(struct tessel *t, const char *name) {
  return t->absolute_paths ? collapse_leading_slashes(name) : make_relative(t, name);
}

}  // namespace

// The rules, in command-line order. Owned by the option record from the first
// -s until cleanup_substitution.
struct substitution {
  std::vector<std::unique_ptr<substitution_rule>> rules;
};

void add_substitution(struct tessel *t, const char *rule_text) {
  try {
    if (t->substitution == nullptr) t->substitution = std::make_unique<substitution>().release();
    if (rule_text[0] == '\0') cvfe_errc(1, 0, "Empty replacement string");

    const char delimiter = rule_text[0];
    const char *pattern_start = rule_text + 1;
    const char *pattern_end = std::strchr(pattern_start, delimiter);
    if (pattern_end == nullptr) cvfe_errc(1, 0, "Invalid replacement string");

    auto rule = std::make_unique<substitution_rule>();
    std::string pattern(pattern_start, pattern_end);
    int r = regcomp(&rule->pattern, pattern.c_str(), 0);
    if (r != 0) {
      char message[80];
      regerror(r, &rule->pattern, message, sizeof message);
      cvfe_errc(1, 0, "Invalid regular expression: %s", message);
    }
    rule->compiled = true;

    const char *replacement_start = pattern_end + 1;
    const char *replacement_end = std::strchr(replacement_start, delimiter);
    if (replacement_end == nullptr) cvfe_errc(1, 0, "Invalid replacement string");
    rule->replacement.assign(replacement_start, replacement_end);

    for (const char *flag = replacement_end + 1; *flag != '\0'; ++flag) {
      switch (*flag) {
        case 'g':
        case 'G':
          rule->global = true;
          break;
        case 'p':
        case 'P':
          rule->print = true;
          break;
        case 's':
        case 'S':
          rule->symlink = true;
          break;
        default:
          cvfe_errc(1, 0, "Invalid replacement flag %c", *flag);
      }
    }
    t->substitution->rules.push_back(std::move(rule));
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, errno, "Out of memory");
  }
}

// Appends the replacement of `rule` for the match `groups` in `rest` to
// `result`: false when it names a group the pattern lacks.
bool expand_replacement(const substitution_rule &rule, const char *rest, const regmatch_t *groups,
                        std::string &result) {
  const std::string &rep = rule.replacement;
  const char whole = rule.sequential ? '&' : '~';  // what stands for the whole match
  for (size_t i = 0; i < rep.size(); ++i) {
    char c = rep[i];
    if (c == whole) {
      result.append(rest + groups[0].rm_so, static_cast<size_t>(groups[0].rm_eo - groups[0].rm_so));
    } else if (c == '\\' && i + 1 < rep.size()) {
      char next = rep[i + 1];
      if (next == whole || next == '\\') {
        result += next;
        ++i;
      } else if (next >= '1' && next <= '9') {
        size_t group = static_cast<size_t>(next - '0');
        if (group > rule.pattern.re_nsub) return false;
        // A group that took no part in the match inserts nothing.
        if (groups[group].rm_so >= 0)
          result.append(rest + groups[group].rm_so,
                        static_cast<size_t>(groups[group].rm_eo - groups[group].rm_so));
        ++i;
      } else {
        result += c;  // both characters are copied: the next one on the next turn
      }
    } else {
      result += c;
    }
  }
  return true;
}

// Applies a --transform rule to `name`: true when it matched. -1 in
// `status` for a group the pattern lacks.
bool apply_sequential(const substitution_rule &rule, std::string &name, int &status) {
  std::string out;
  const char *rest = name.c_str();
  bool matched = false;
  int flags = 0;
  regmatch_t groups[kMaxGroups + 1];
  while (*rest != '\0' || !matched) {
    if (regexec(&rule.pattern, rest, kMaxGroups + 1, groups, flags) != 0) break;
    matched = true;
    out.append(rest, static_cast<size_t>(groups[0].rm_so));
    if (!expand_replacement(rule, rest, groups, out)) {
      status = -1;
      return false;
    }
    const regoff_t end = groups[0].rm_eo;
    if (end == groups[0].rm_so) {
      // An empty match: copy one byte and look again after it.
      if (rest[end] == '\0') {
        rest += end;
        break;
      }
      out += rest[end];
      rest += end + 1;
    } else {
      rest += end;
    }
    flags = REG_NOTBOL;
    if (!rule.global) break;
  }
  if (!matched) return false;
  out += rest;
  name = std::move(out);
  return true;
}

int apply_substitution(struct tessel *t, const char *name, std::string &result,
                       int symlink_only) {
  result.clear();
  if (t->substitution == nullptr) return 0;
  try {
    const char *rest = name;
    bool matched = false;
    bool print = false;
    for (const auto &rule : t->substitution->rules) {
      if (symlink_only && !rule->symlink) continue;
      if (rule->sequential) continue;
      regmatch_t groups[kMaxGroups + 1];
      if (regexec(&rule->pattern, rest, kMaxGroups + 1, groups, 0) != 0) continue;

      matched = true;
      print = print || rule->print;
      result.append(rest, static_cast<size_t>(groups[0].rm_so));

      if (!expand_replacement(*rule, rest, groups, result)) {
        result.clear();
        return -1;
      }
      rest += groups[0].rm_eo;
      if (!rule->global) break;
    }
    if (matched)
      result += rest;
    else
      result = name;
    for (const auto &rule : t->substitution->rules) {
      if (!rule->sequential || (symlink_only && !rule->symlink)) continue;
      int status = 0;
      if (apply_sequential(*rule, result, status)) {
        matched = true;
        print = print || rule->print;
      }
      if (status < 0) {
        result.clear();
        return -1;
      }
    }
    if (!matched) {
      result.clear();
      return 0;
    }
    if (print) {
      safe_fprintf(stderr, "%s >> %s", name, result.c_str());
      std::fputc('\n', stderr);
    }
    return 1;
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, errno, "Out of memory");
  }
}

void add_transform_rule(struct tessel *t, const char *rule) {
  add_substitution(t, rule);
  t->substitution->rules.back()->sequential = true;
}

void cleanup_substitution(struct tessel *t) {
  std::unique_ptr<substitution> owned(t->substitution);
  t->substitution = nullptr;
}

int edit_pathname(struct tessel *t, struct archive_entry *entry) {
  try {
    std::string rewritten;

    // 1. The rules, on the name and (for rules with the s flag) on link targets.
    const char *original = archive_entry_pathname(entry);
    int r = apply_substitution(t, original != nullptr ? original : "", rewritten, 0);
    if (r == -1) {
      cvfe_warnc(0, "Invalid substitution, skipping entry");
      return 1;
    }
    if (r == 1) {
      if (rewritten.empty()) return -1;
      archive_entry_copy_pathname(entry, rewritten.c_str());
    }
    if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      r = apply_substitution(t, hardlink, rewritten, 1);
      if (r == -1) {
        cvfe_warnc(0, "Invalid substitution, skipping entry");
        return 1;
      }
      if (r == 1) archive_entry_copy_hardlink(entry, rewritten.c_str());
    }
    if (const char *symlink = archive_entry_symlink(entry); symlink != nullptr) {
      r = apply_substitution(t, symlink, rewritten, 1);
      if (r == -1) {
        cvfe_warnc(0, "Invalid substitution, skipping entry");
        return 1;
      }
      if (r == 1) archive_entry_copy_symlink(entry, rewritten.c_str());
    }

    // 2. --strip-components, on the name and a hard-link target.
    if (t->strip_count > 0) {
      const char *name = archive_entry_pathname(entry);
      const char *rest = strip_components(name, t->strip_count);
      if (rest == nullptr) return 1;
      if (rest != name) archive_entry_copy_pathname(entry, std::string(rest).c_str());
      if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        rest = strip_components(hardlink, t->strip_count);
        if (rest == nullptr) return 1;
        if (rest != hardlink) archive_entry_copy_hardlink(entry, std::string(rest).c_str());
      }
    }

    // 3. Leading '/' and the like. A hard-link target names a file this
    // archive puts on disk, so it is made relative in the same way; a
    // symbolic link's target is kept as written (the disk writer never
    // follows one on the way to a member).
    const char *name = archive_entry_pathname(entry);
    std::string edited = edit_leading(t, name != nullptr ? name : "");
    // A regular file whose name was nothing but slashes (an ar archive's
    // "//" string table) cannot stand for the extraction directory itself:
    // it has no place to go and is skipped.
    if (edited == "." && name != nullptr && std::strcmp(name, ".") != 0 &&
        archive_entry_filetype(entry) == AE_IFREG)
      return 1;
    if (name == nullptr || edited != name) archive_entry_copy_pathname(entry, edited.c_str());
    if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      edited = edit_leading(t, hardlink);
      if (edited != hardlink) archive_entry_copy_hardlink(entry, edited.c_str());
    }
    return 0;
  } catch (const std::bad_alloc &) {
    cvfe_errc(1, errno, "Out of memory");
  }
}
