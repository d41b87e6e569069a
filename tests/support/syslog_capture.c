/* Preloaded into a client under test: every syslog message is appended, one
 * line each, to the file named by TERV_TEST_SYSLOG instead of going to the
 * system log. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

void vsyslog(int priority, const char* format, va_list args) {
    const char* path = getenv("TERV_TEST_SYSLOG");
    FILE* f = path ? fopen(path, "ae") : NULL;
    if (f == NULL) return;
    fprintf(f, "<%d>", priority);
    vfprintf(f, format, args);
    fputc('\n', f);
    fclose(f);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    vsyslog(priority, format, args);
}
