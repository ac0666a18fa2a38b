#include <stdio.h>
#include "parts.h"

int main(void) {
  long sum = 0, value;
  value = part1(100);
  printf("part 1: %ld\n", value);
  sum += value;
  value = part2(200);
  printf("part 2: %ld\n", value);
  sum += value;
  value = part3(300);
  printf("part 3: %ld\n", value);
  sum += value;
  value = part4(400);
  printf("part 4: %ld\n", value);
  sum += value;
  value = part5(500);
  printf("part 5: %ld\n", value);
  sum += value;
  value = part6(600);
  printf("part 6: %ld\n", value);
  sum += value;
  value = part7(700);
  printf("part 7: %ld\n", value);
  sum += value;
  value = part8(800);
  printf("part 8: %ld\n", value);
  sum += value;
  printf("sum: %ld\n", sum);
  return 0;
}
