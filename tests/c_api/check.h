/* The check the C API programs share: CHECK(cond) prints the file, line and
 * condition of a check that fails and counts it in `failures`, which each
 * program returns from main as its exit status. */
#ifndef CORVEX_TESTS_C_API_CHECK_H
#define CORVEX_TESTS_C_API_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                \
      ++failures;                                                    \
    }                                                                \
  } while (0)

#endif
