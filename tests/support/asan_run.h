/* Builds generated C text with AddressSanitizer beside a driver the test
 * writes, and runs it, for the C test programs that check the generated code
 * reads and writes nothing outside buffers of exactly the right size. Uses
 * check.h's counters. */
#ifndef QUARN_TEST_ASAN_RUN_H
#define QUARN_TEST_ASAN_RUN_H

#include <stdio.h>
#include <stdlib.h>

#include "support/check.h"

static inline int asan_run_command(const char* command) {
  return system(command) == 0 ? 0 : -1;
}

/* Whether the local compiler can build and run an AddressSanitizer program;
 * `dir` is a scratch directory. */
static inline int asan_available(const char* dir) {
  char path[512];
  char command[1536];
  snprintf(path, sizeof path, "%s/probe.c", dir);
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs("int main(void) { return 0; }\n", f);
  fclose(f);
  snprintf(command, sizeof command,
           "cc -fsanitize=address -o %s/probe %s >/dev/null 2>&1 && "
           "ASAN_OPTIONS=detect_leaks=0 %s/probe >/dev/null 2>&1",
           dir, path, dir);
  return asan_run_command(command) == 0;
}

/* Writes `code` to DIR/caseN.c and returns the file, open for the driver
 * (a main that calls exec); null, with a failure counted, when it cannot. */
static inline FILE* asan_case_open(const char* dir, size_t number, const char* code) {
  char path[512];
  snprintf(path, sizeof path, "%s/case%zu.c", dir, number);
  FILE* f = fopen(path, "w");
  if (f == NULL) {
    FAIL("cannot write %s", path);
    return NULL;
  }
  fputs(code, f);
  return f;
}

/* Closes the file from asan_case_open, builds it with AddressSanitizer and
 * runs it; a build failure, a sanitizer report or a non-zero exit is a
 * failure named by `label`, with the output kept in DIR/caseN.out. */
static inline void asan_case_run(FILE* f, const char* dir, size_t number, const char* label) {
  char command[1536];
  fclose(f);
  snprintf(command, sizeof command,
           "cc -fsanitize=address -O1 -g -o %s/case%zu %s/case%zu.c -lm && "
           "ASAN_OPTIONS=detect_leaks=0 %s/case%zu >%s/case%zu.out 2>&1",
           dir, number, dir, number, dir, number, dir, number);
  if (asan_run_command(command) != 0)
    FAIL("%s: the generated code fails under AddressSanitizer (see %s/case%zu.out)", label, dir,
         number);
}

/* Removes the scratch directory unless something failed (then its files
 * show what). */
static inline void asan_cleanup(const char* dir) {
  if (failures != 0) return;
  char command[600];
  snprintf(command, sizeof command, "rm -rf %s", dir);
  asan_run_command(command);
}

#endif
