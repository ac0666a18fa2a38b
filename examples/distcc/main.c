/*
 * Calls the eight unit functions in turn with 100, 200 and so on up to 800, prints each result and
 * then the sum. One variable holds every result, so each must be added before the next call.
 */
#include <stdio.h>
#include "units.h"

int main(void) {
  long sum = 0, value;
  /* Adds up k % 97 for k from 1 to 101: 4656 up to k = 97, then 1 + 2 + 3 + 4, giving 4666. */
  value = unit1(100);
  printf("unit 1: %ld\n", value);
  sum += value;
  value = unit2(200);
  printf("unit 2: %ld\n", value);
  sum += value;
  value = unit3(300);
  printf("unit 3: %ld\n", value);
  sum += value;
  value = unit4(400);
  printf("unit 4: %ld\n", value);
  sum += value;
  value = unit5(500);
  printf("unit 5: %ld\n", value);
  sum += value;
  value = unit6(600);
  printf("unit 6: %ld\n", value);
  sum += value;
  value = unit7(700);
  printf("unit 7: %ld\n", value);
  sum += value;
  value = unit8(800);
  printf("unit 8: %ld\n", value);
  sum += value;
  printf("sum: %ld\n", sum);
  return 0;
}
