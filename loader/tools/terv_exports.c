/*
 * terv-exports [--major N] MODULE
 * Prints the exports of a module, one "NAME @ORDINAL" a line, in the order
 * of its export table. Without --major it loads the development link
 * lib<module>.so; with it, the runtime name lib<module>.so.N.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "terv_loader.h"

static int usage(void) {
    (void)fputs("usage: terv-exports [--major N] MODULE\n", stderr);
    return 2;
}

int main(int argc, char **argv) {
    int major = TERV_ANY_MAJOR;
    TERV_MODULE *module;
    size_t i;
    if (argc == 4 && strcmp(argv[1], "--major") == 0) {
        char *end;
        long n = strtol(argv[2], &end, 10);
        if (*argv[2] == 0 || *end != 0 || n < 0 || n > 9999) return usage();
        major = (int)n;
        argv += 2;
    } else if (argc != 2 || argv[1][0] == '-') {
        return usage();
    }
    if (terv_load_module(argv[1], major, &module) != TERV_LOAD_OK) {
        (void)fprintf(stderr, "terv-exports: %s\n", terv_load_error());
        return 1;
    }
    for (i = 0; i < terv_export_count(module); ++i) {
        const char *name;
        unsigned ordinal;
        if (terv_export_at(module, i, &name, &ordinal) == TERV_LOAD_OK)
            (void)printf("%s @%u\n", name, ordinal);  /* errors are seen below */
    }
    (void)terv_free_module(module);
    /* Output that could not be written is a failure, not an empty answer. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        (void)fputs("terv-exports: cannot write the output\n", stderr);
        return 1;
    }
    return 0;
}
