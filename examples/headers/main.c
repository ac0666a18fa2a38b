/*
 * Prints a rectangle's area, a circle's area and the rectangle's width in centimetres: 1600000,
 * 314.2 and 80.0.
 */
#include <stdio.h>

#include "shapes.h"

int main(void) {
  struct rectangle door = {800, 2000};
  printf("door: %.0f mm2\n", rectangle_area(door));
  printf("coin: %.1f mm2\n", circle_area(10));
  printf("width: %.1f cm\n", centimetres(door.width));
  return 0;
}
