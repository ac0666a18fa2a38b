/*
 * Counts a stream in one pass, adding to the caller's totals so that several streams can be
 * summed.
 */
#include <ctype.h>
#include "count.h"

void count_stream(FILE *in, struct counts *total) {
  /* An int, so that EOF stays distinct from every byte value. */
  int c, in_word = 0;
  while ((c = getc(in)) != EOF) {
    total->chars++;
    if (c == '\n') total->lines++;
    if (isspace(c)) {
      in_word = 0;
    } else if (!in_word) {
      /* A word counts at its first character, so one cut off by the end of the stream is still
         counted. */
      in_word = 1;
      total->words++;
    }
  }
}
