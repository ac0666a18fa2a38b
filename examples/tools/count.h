#ifndef COUNT_H
#define COUNT_H
#include <stdio.h>

struct counts {
  long lines, words, chars;
};

/* Adds the lines, words and characters of the stream to the counts. */
void count_stream(FILE *in, struct counts *total);
#endif
