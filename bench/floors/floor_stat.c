/* The floor of a no-op build that pays one status call per file:
   one stat() for every name of the lists given. */
#include "names.h"

int main(int argc, char **argv) {
  struct names list = {0};
  for (int i = 1; i < argc; i++) read_names(argv[i], &list);
  size_t found = 0;
  struct stat st;
  for (size_t i = 0; i < list.count; i++) found += stat(list.name[i], &st) == 0;
  printf("%zu of %zu files\n", found, list.count);
  return 0;
}
