#include "units.h"

/* Unit 4: a small sum that the compiler cannot fold away entirely. */
long unit4(long x) {
  long total = 0;
  for (long k = 1; k <= x + 4; ++k) total += (k * 4) % 97;
  return total;
}
