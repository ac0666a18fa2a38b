/*
 * Prints a one-line greeting to the standard output for a null-terminated name.
 */
#include <stdio.h>
#include "greet.h"

void greet(const char *who) { printf("Hello, %s!\n", who); }
