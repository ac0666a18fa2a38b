/* The floor of a real build: for every name of the list, start
   /usr/bin/touch on it with posix_spawn and wait for it, one at a time.
   With -p, start "touch" by name through posix_spawnp, which searches PATH
   as a make does for a command without a "/". */
#include <spawn.h>
#include <sys/wait.h>

#include "names.h"

extern char **environ;

int main(int argc, char **argv) {
  int search = argc == 3 && strcmp(argv[1], "-p") == 0;
  if (argc != 2 + search) {
    fprintf(stderr, "usage: floor_spawn [-p] LIST\n");
    return 2;
  }
  struct names list = {0};
  read_names(argv[1 + search], &list);
  for (size_t i = 0; i < list.count; i++) {
    char *args[] = {"touch", list.name[i], NULL};
    pid_t pid;
    int status;
    int failed =
        search ? posix_spawnp(&pid, "touch", NULL, NULL, args, environ)
               : posix_spawn(&pid, "/usr/bin/touch", NULL, NULL, args, environ);
    if (failed != 0 || waitpid(pid, &status, 0) != pid || status != 0) {
      fprintf(stderr, "floor_spawn: touch %s failed\n", list.name[i]);
      return 1;
    }
  }
  return 0;
}
