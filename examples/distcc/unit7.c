#include "units.h"

/* Unit 7: a small sum that the compiler cannot fold away entirely. */
long unit7(long x) {
  long total = 0;
  for (long k = 1; k <= x + 7; ++k) total += (k * 7) % 97;
  return total;
}
