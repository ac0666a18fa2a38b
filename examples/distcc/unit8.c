#include "units.h"

/* Unit 8: a small sum that the compiler cannot fold away entirely. */
long unit8(long x) {
  long total = 0;
  for (long k = 1; k <= x + 8; ++k) total += (k * 8) % 97;
  return total;
}
