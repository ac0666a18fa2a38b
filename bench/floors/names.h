/* Reads a list of file names, one a line, into memory, so that a floor
   program's loop over the names costs nothing but the calls it measures. */
#ifndef FLOOR_NAMES_H
#define FLOOR_NAMES_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct names {
  char **name;
  size_t count;
};

static void read_names(const char *path, struct names *list) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    exit(2);
  }
  char *text = malloc((size_t)st.st_size + 1);
  size_t have = 0;
  while (have < (size_t)st.st_size) {
    ssize_t got = read(fd, text + have, (size_t)st.st_size - have);
    if (got <= 0) {
      perror(path);
      exit(2);
    }
    have += (size_t)got;
  }
  close(fd);
  text[have] = '\0';
  size_t lines = 0;
  for (size_t i = 0; i < have; i++) lines += text[i] == '\n';
  list->name =
      realloc(list->name, (list->count + lines + 1) * sizeof *list->name);
  for (char *p = text, *end; *p; p = end + 1) {
    end = strchr(p, '\n');
    if (!end) end = p + strlen(p);
    if (end > p) list->name[list->count++] = p;
    if (!*end) break;
    *end = '\0';
  }
}

#endif
