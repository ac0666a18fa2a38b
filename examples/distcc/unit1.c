#include "units.h"

/* Unit 1: a small sum that the compiler cannot fold away entirely. */
long unit1(long x) {
  long total = 0;
  for (long k = 1; k <= x + 1; ++k) total += (k * 1) % 97;
  return total;
}
