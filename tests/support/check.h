/* Counting checks for the C test programs: a failed CHECK prints where it
 * failed and the program goes on; check_report() prints the totals and gives
 * the exit status. One test program is one translation unit, so the
 * counters are file-scope statics. */
#ifndef QUARN_TEST_CHECK_H
#define QUARN_TEST_CHECK_H

#include <stdio.h>

static int checks = 0;
static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* Records a failure found outside a CHECK, with a message of its own. */
#define FAIL(...)                 \
  do {                            \
    ++checks;                     \
    ++failures;                   \
    fprintf(stderr, __VA_ARGS__); \
    fputc('\n', stderr);          \
  } while (0)

static inline int check_report(void) {
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}

#endif
