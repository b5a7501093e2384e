// SPDX-License-Identifier: MIT
/* Paired runs for the timing scripts: runs a set of commands round after
 * round, each once per round, so that changing machine load hits all of
 * them alike, and prints one line per run:
 *
 *   ROUND NAME NANOSECONDS PEAK-KIB
 *
 * (the wall time from fork to the end of wait4, and ru_maxrss from wait4).
 * Even rounds run the commands in the order given, odd rounds in reverse,
 * so that no command always follows the same one. Before every timed run
 * the PREPARE program (no arguments; "-" for none) is run untimed, e.g. to
 * empty a destination directory.
 *
 *   paired_launcher ROUNDS PREPARE COMMAND-FILE...
 *
 * Each COMMAND-FILE holds NUL-terminated strings: the command's name, the
 * program, its arguments (files, because 50,000 names do not fit on one
 * command line twice). Exit status 1 when a command fails or does not end
 * with status 0. Build it statically (cc -static -O2): a child's peak also
 * counts the memory of the process it was forked from, so the launcher must
 * stay small. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_COMMANDS = 8 };

/* Reads the NUL-separated strings of name into a null-ended vector. */
static char** read_command(const char* name) {
  FILE* file = fopen(name, "rb");
  if (!file) return NULL;
  size_t size = 0, capacity = 4096;
  char* text = malloc(capacity);
  for (size_t n; text && (n = fread(text + size, 1, capacity - size, file)) > 0;) {
    size += n;
    if (size == capacity) text = realloc(text, capacity *= 2);
  }
  fclose(file);
  if (!text || size == 0 || text[size - 1] != '\0') return NULL;
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += text[i] == '\0';
  char** vector = malloc((count + 1) * sizeof *vector);
  if (!vector) return NULL;
  size_t k = 0;
  for (size_t i = 0; i < size; i += strlen(text + i) + 1) vector[k++] = text + i;
  vector[k] = NULL;
  return count >= 2 ? vector : NULL;
}

/* Runs argv[0] with argv; returns the wait status or -1. */
static int run(char** argv, long* nanoseconds, long* peak) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  clock_gettime(CLOCK_MONOTONIC, &end);
  *nanoseconds = (end.tv_sec - start.tv_sec) * 1000000000L + end.tv_nsec - start.tv_nsec;
  *peak = usage.ru_maxrss;
  return status;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: paired_launcher ROUNDS PREPARE COMMAND-FILE...\n", stderr);
    return 2;
  }
  int rounds = atoi(argv[1]);
  char* prepare[] = {argv[2], NULL};
  int count = argc - 3;
  if (rounds < 1 || count > MAX_COMMANDS) return 2;
  char** commands[MAX_COMMANDS];
  for (int c = 0; c < count; ++c) {
    commands[c] = read_command(argv[3 + c]);
    if (!commands[c]) {
      fprintf(stderr, "paired_launcher: cannot read %s\n", argv[3 + c]);
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < count; ++i) {
      int c = r % 2 == 0 ? i : count - 1 - i;
      long ns, kib;
      if (strcmp(prepare[0], "-") != 0 && run(prepare, &ns, &kib) != 0) {
        fprintf(stderr, "paired_launcher: %s failed\n", prepare[0]);
        return 1;
      }
      int status = run(commands[c] + 1, &ns, &kib);
      if (status != 0) {
        fprintf(stderr, "paired_launcher: %s ended with wait status %d\n", commands[c][0], status);
        return 1;
      }
      printf("%d %s %ld %ld\n", r, commands[c][0], ns, kib);
    }
  }
  return 0;
}
