/*
 * Converts by dividing by a double constant, so fractions survive: 25 gives 2.5.
 */
#include "units.h"

double centimetres(double millimetres) { return millimetres / MM_PER_CM; }
