#include <malloc.h>

#include "command_line.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (answer bodies, job commands and their output)
  // are mapped for themselves and given back to the system when freed. By
  // default glibc raises this threshold after the first such block is freed,
  // and later ones then stay resident in the thread's arena: a 1 MiB job left
  // the agent 3 MiB larger for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return agent::run_command_line(argc, argv);
}
