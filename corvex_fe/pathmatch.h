// Shell-style matching of path patterns against path names.
//
// '*' matches any run of bytes ('/' included), '?' any one byte, '[...]' a
// bracket expression ('!' negates, ranges with '-', '\' escapes), '\' makes
// the next byte ordinary. A leading '^' anchors the pattern at the start of the
// name; a trailing '$' anchors it at the end. Leading "./", runs of '/' and
// a final "/" or "/." are not significant, so "dir" equals "dir/" and "./dir/.".
#ifndef CORVEX_FE_PATHMATCH_H
#define CORVEX_FE_PATHMATCH_H

// The pattern may match starting at the beginning of any path element.
#define PATHMATCH_NO_ANCHOR_START 1
// The pattern may match a leading run of whole path elements.
#define PATHMATCH_NO_ANCHOR_END 2

// 1 when `pattern` matches `name` under `flags`, else 0. A null or empty
// pattern matches exactly a null or empty name. Both texts are only read.
// Matching backtracks for each '*'; nothing is compiled or cached.
int cvfe_pathmatch(const char *pattern, const char *name, int flags);

#endif
