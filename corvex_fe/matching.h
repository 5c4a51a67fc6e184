// Inclusion and exclusion lists of path patterns (see pathmatch.h).
//
// A name is skipped when any exclusion matches it, or when there are
// inclusions and none matches it. The record also counts the inclusions that
// have not matched any name yet, so a program can report names it never found
// and stop reading early once every inclusion has been seen.
//
// Ownership: the program keeps a `struct cvfe_matching *`, null until the
// first pattern; the adding functions take its address and create the record
// on first use; cvfe_cleanup_exclusions() frees it and resets the pointer.
// Allocation failures are fatal (cvfe_errc, status 1).
#ifndef CORVEX_FE_MATCHING_H
#define CORVEX_FE_MATCHING_H

#include <string>
#include <vector>

struct cvfe_pattern {
  std::string pattern;  // as given, less one trailing '/'
  int matches = 0;      // names this inclusion has taken up
};

struct cvfe_matching {
  // Both lists are stored oldest first and walked newest first: the most
  // recently added pattern is the head of its list.
  std::vector<cvfe_pattern> exclusions;
  int exclusions_count = 0;
  std::vector<cvfe_pattern> inclusions;
  int inclusions_count = 0;
  int inclusions_unmatched_count = 0;
};

// Each returns 0 on success. The _from_file forms read the file through the
// line reader (failures there are fatal) and return -1 if any addition failed.
// Exclusion files are always read line by line, never null-separated.
int cvfe_exclude(struct cvfe_matching **matching, const char *pattern);
int cvfe_exclude_from_file(struct cvfe_matching **matching, const char *path);
int cvfe_include(struct cvfe_matching **matching, const char *pattern);
int cvfe_include_from_file(struct cvfe_matching **matching, const char *path,
                           int null_separated);

// 1 if `name` is to be skipped, else 0; a null record excludes nothing.
// A kept name takes up the most recently added inclusion that matches it and
// has not matched before (or, failing that, the oldest one that matches).
int cvfe_excluded(struct cvfe_matching *matching, const char *name);

// The number of inclusions that have matched nothing (0 for a null record).
int cvfe_unmatched_inclusions(struct cvfe_matching *matching);

// Warns "<pattern>: <message>" for each inclusion that matched nothing, newest
// first, and returns their number (0 for a null record).
int cvfe_unmatched_inclusions_warn(struct cvfe_matching *matching, const char *message);

// Frees both lists and the record; sets `*matching` to null.
void cvfe_cleanup_exclusions(struct cvfe_matching **matching);

#endif
