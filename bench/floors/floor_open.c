/* The floor of a no-op build that reads each file's time through an open
   file: open (read-only, non-blocking), fstat and close for every name of
   the lists given.  A name that does not exist costs the failed open. */
#include "names.h"

int main(int argc, char **argv) {
  struct names list = {0};
  for (int i = 1; i < argc; i++) read_names(argv[i], &list);
  size_t found = 0;
  struct stat st;
  for (size_t i = 0; i < list.count; i++) {
    int fd = open(list.name[i], O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    found += fstat(fd, &st) == 0;
    close(fd);
  }
  printf("%zu of %zu files\n", found, list.count);
  return 0;
}
