#include "units.h"

/* Unit 6: a small sum that the compiler cannot fold away entirely. */
long unit6(long x) {
  long total = 0;
  for (long k = 1; k <= x + 6; ++k) total += (k * 6) % 97;
  return total;
}
