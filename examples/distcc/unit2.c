#include "units.h"

/* Unit 2: a small sum that the compiler cannot fold away entirely. */
long unit2(long x) {
  long total = 0;
  for (long k = 1; k <= x + 2; ++k) total += (k * 2) % 97;
  return total;
}
