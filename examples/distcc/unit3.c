#include "units.h"

/* Unit 3: a small sum that the compiler cannot fold away entirely. */
long unit3(long x) {
  long total = 0;
  for (long k = 1; k <= x + 3; ++k) total += (k * 3) % 97;
  return total;
}
