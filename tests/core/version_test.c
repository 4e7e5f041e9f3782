/* The header's version macros and the library's q_version() describe the
 * same release, in the documented encoding major*10000 + minor*100 + patch.
 * (The build itself checks the macros against the project version.) */
#include <stdio.h>

#include "quarn.h"

int main(void) {
  const int v = q_version();
  if (v != QUARN_VERSION) {
    fprintf(stderr, "q_version() is %d, the header's QUARN_VERSION is %d\n", v, QUARN_VERSION);
    return 1;
  }
  /* Decoding gives back every part, so none of them overflowed its digits. */
  if (v / 10000 != QUARN_VERSION_MAJOR || v / 100 % 100 != QUARN_VERSION_MINOR ||
      v % 100 != QUARN_VERSION_PATCH) {
    fprintf(stderr, "q_version() %d does not decode to %d.%d.%d\n", v, QUARN_VERSION_MAJOR,
            QUARN_VERSION_MINOR, QUARN_VERSION_PATCH);
    return 1;
  }
  return 0;
}
