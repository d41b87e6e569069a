/*
 * terv-exports [--major N] MODULE
 * Prints the exports of a module, one "NAME @ORDINAL" a line, in the order
 * of its export table. Without --major it loads the development link
 * lib<module>.so; with it, the runtime name lib<module>.so.N.
 * Exit status: 0 when the exports were printed (and after --help or
 * --version), 1 when the module cannot be loaded or the output cannot be
 * written, 2 on a usage error (named on standard error, with the usage).
 * On a terminal, the loader's message is wrapped at spaces to 80 columns.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "terv_loader.h"

#ifdef _WIN32
#include <io.h>
#define terv_isatty _isatty
#else
#include <unistd.h>
#define terv_isatty isatty
#endif

#define COLUMNS 80

static const char usage_line[] =
    "usage: terv-exports [--major N] MODULE\n"
    "       terv-exports --help | --version\n";

static void print_help(void) {
    (void)fputs(usage_line, stdout);
    (void)fputs("Prints the exports of MODULE, one NAME @ORDINAL a line, in the order of its\n"
                "export table. Module names are case-insensitive.\n"
                "\n"
                "  --major N  load the module built for interface version N (0 to 9999):\n"
                "             libMODULE.so.N; without it, the development link libMODULE.so\n"
                "  --help     print this help and exit\n"
                "  --version  print the version and exit\n"
                "\n"
                "Exit status: 0 when the exports were printed, 1 when the module cannot be\n"
                "loaded or the output cannot be written, 2 on a usage error.\n"
                "See terv-exports(1).\n",
                stdout);
}

/* A line naming what is wrong, and the usage, on standard error. */
static void usage_error(const char *what, const char *argument) {
    (void)fprintf(stderr, "terv-exports: %s%s%s%s\n", what, argument ? " '" : "",
                  argument ? argument : "", argument ? "'" : "");
    (void)fputs(usage_line, stderr);
}

enum ask { ASK_EXPORTS, ASK_HELP, ASK_VERSION, ASK_BAD };

/* Reads the arguments into *major and *module; a usage error is said. */
static enum ask read_arguments(int argc, char **argv, int *major, const char **module) {
    int i;
    int options_end = 0;
    *module = NULL;
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options_end || arg[0] != '-' || arg[1] == 0) {
            if (*module != NULL) {
                usage_error("unexpected argument", arg);
                return ASK_BAD;
            }
            *module = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_end = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            return ASK_HELP;
        } else if (strcmp(arg, "--version") == 0) {
            return ASK_VERSION;
        } else if (strcmp(arg, "--major") == 0 || strncmp(arg, "--major=", 8) == 0) {
            const char *value = arg[7] == '=' ? arg + 8 : i + 1 < argc ? argv[++i] : NULL;
            char *end;
            long n;
            if (value == NULL) {
                usage_error("--major needs a version number", NULL);
                return ASK_BAD;
            }
            n = strtol(value, &end, 10);
            if (value[0] < '0' || value[0] > '9' || *end != 0 || n > 9999) {
                usage_error("--major takes a number from 0 to 9999, not", value);
                return ASK_BAD;
            }
            *major = (int)n;
        } else {
            usage_error("unknown option", arg);
            return ASK_BAD;
        }
    }
    if (*module == NULL) {
        usage_error("no MODULE named", NULL);
        return ASK_BAD;
    }
    return ASK_EXPORTS;
}

/* "terv-exports: MESSAGE" on standard error; on a terminal wrapped at spaces,
 * its continuation lines indented by 4. A word wider than a line stays whole. */
static void say_error(const char *message) {
    const char *prefix = "terv-exports: ";
    size_t lead = strlen(prefix);
    size_t length = strlen(message);
    (void)fputs(prefix, stderr);
    while (terv_isatty(2) && lead + length > COLUMNS) {
        size_t cut = COLUMNS - lead;
        while (cut > 0 && message[cut] != ' ') --cut;
        if (cut == 0) break;
        (void)fprintf(stderr, "%.*s\n    ", (int)cut, message);
        while (message[cut] == ' ') ++cut;
        message += cut;
        length -= cut;
        lead = 4;
    }
    (void)fprintf(stderr, "%s\n", message);
}

static int print_exports(const char *name, int major) {
    TERV_MODULE *module;
    size_t i;
    if (terv_load_module(name, major, &module) != TERV_LOAD_OK) {
        say_error(terv_load_error());
        return 1;
    }
    for (i = 0; i < terv_export_count(module); ++i) {
        const char *export_name;
        unsigned ordinal;
        if (terv_export_at(module, i, &export_name, &ordinal) == TERV_LOAD_OK)
            (void)printf("%s @%u\n", export_name, ordinal);  /* errors are seen below */
    }
    (void)terv_free_module(module);
    return 0;
}

int main(int argc, char **argv) {
    int major = TERV_ANY_MAJOR;
    const char *module;
    int status = 0;
    switch (read_arguments(argc, argv, &major, &module)) {
    case ASK_BAD: return 2;
    case ASK_HELP: print_help(); break;
    case ASK_VERSION: (void)fputs("terv-exports (TERV) " TERV_VERSION "\n", stdout); break;
    case ASK_EXPORTS: status = print_exports(module, major); break;
    }
    /* Output that could not be written is a failure, not an empty answer. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        (void)fputs("terv-exports: cannot write the output\n", stderr);
        return 1;
    }
    return status;
}
