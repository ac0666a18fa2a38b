/*
 * Computes areas by plain multiplication, so each result is in the square of the unit passed in.
 */
#include "shapes.h"

double rectangle_area(struct rectangle r) { return r.width * r.height; }

double circle_area(double radius) { return 3.14159265358979 * radius * radius; }
