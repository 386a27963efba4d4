// interleave RUNS 'COMMAND ARG...' ...: runs each command line (split at
// blanks, no quoting) RUNS times, one after another in turn (10 rounds of
// warm-up first), with standard output and error to /dev/null, and prints
// for each the median wall time from spawn to exit, the mean CPU time (user +
// system) and both against the first command. For start-up figures taken
// side by side in one run; run it in a PID namespace of its own.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int runs = atoi(argv[1]), n = argc - 2;
  if (runs < 1) return 2;
  char*** commands = calloc(n, sizeof *commands);
  for (int i = 0; i < n; ++i) {
    commands[i] = calloc(strlen(argv[2 + i]) / 2 + 2, sizeof **commands);
    int k = 0;
    for (char* word = strtok(argv[2 + i], " "); word; word = strtok(NULL, " ")) {
      commands[i][k++] = word;
    }
  }
  double* wall = calloc((size_t)n * runs, sizeof *wall);
  double* cpu = calloc(n, sizeof *cpu);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int round = -10; round < runs; ++round) {
    for (int i = 0; i < n; ++i) {
      pid_t pid;
      double start = now();
      if (posix_spawn(&pid, commands[i][0], &actions, NULL, commands[i], environ) != 0) {
        fprintf(stderr, "cannot start %s\n", commands[i][0]);
        return 1;
      }
      int status;
      struct rusage usage;
      wait4(pid, &status, 0, &usage);
      double took = now() - start;
      if (round < 0) continue;
      wall[i * runs + round] = took;
      cpu[i] += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec * 1e-6;
    }
  }
  double firstWall = 0, firstCpu = 0;
  for (int i = 0; i < n; ++i) {
    qsort(wall + (size_t)i * runs, runs, sizeof *wall, compare);
    double median = runs % 2 ? wall[i * runs + runs / 2]
                             : (wall[i * runs + runs / 2 - 1] + wall[i * runs + runs / 2]) / 2;
    double meanCpu = cpu[i] / runs;
    if (i == 0) firstWall = median, firstCpu = meanCpu;
    printf("%s\twall %.3f ms (%.2fx)\tcpu %.3f ms (%.2fx)\n", commands[i][0], median * 1e3,
           median / firstWall, meanCpu * 1e3, meanCpu / firstCpu);
  }
  return 0;
}
