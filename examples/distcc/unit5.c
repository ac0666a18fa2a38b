#include "units.h"

/* Unit 5: a small sum that the compiler cannot fold away entirely. */
long unit5(long x) {
  long total = 0;
  for (long k = 1; k <= x + 5; ++k) total += (k * 5) % 97;
  return total;
}
