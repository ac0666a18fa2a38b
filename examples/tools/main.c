#include <stdio.h>
#include "count.h"

/* Prints the lines, words and characters of the named files together, or
   of the standard input when none is named. */
int main(int argc, char **argv) {
  struct counts total = {0, 0, 0};
  if (argc < 2) count_stream(stdin, &total);
  for (int i = 1; i < argc; i++) {
    FILE *in = fopen(argv[i], "r");
    if (!in) {
      perror(argv[i]);
      return 1;
    }
    count_stream(in, &total);
    fclose(in);
  }
  printf("%ld %ld %ld\n", total.lines, total.words, total.chars);
  return 0;
}
