/* Shapes and their areas, in square millimetres. */
#ifndef SHAPES_H
#define SHAPES_H

#include "units.h"

struct rectangle {
  double width, height;
};

double rectangle_area(struct rectangle r);
double circle_area(double radius);

#endif
