// Runs a command with a table of its own: private_shm_run PROGRAM [ARGS...]
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <unistd.h>

#include "private_shm.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: private_shm_run PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!enter_private_shm()) return 1;
    execvp(argv[1], argv + 1);
    fprintf(stderr, "private_shm_run: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
