// terv-stat: where the calling user's TERV table is, who holds it, and why
// it cannot be had when it cannot (table_report.h). Changes nothing, and
// prints no PIN and no balance.
// Exit status: 0 when the table can be had, 1 when it cannot (reason printed),
// 2 on a usage error or when the output cannot be written.
// On a terminal, a report line wider than 80 columns is wrapped at a space,
// its rest indented; into a pipe or a file every line stays whole, for
// scripts that look for one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "table_report.h"

namespace {

constexpr size_t columns = 80;

const char usage_line[] = "usage: terv-stat [--help | --version]\n";

void print_help() {
    (void)fputs(usage_line, stdout);
    (void)fputs("Tells where the calling user's TERV table is and which processes hold it,\n"
                "or why it cannot be had. Changes nothing.\n"
                "\n"
                "  --help     print this help and exit\n"
                "  --version  print the version and exit\n"
                "\n"
                "Exit status: 0 when the table can be had, 1 when it cannot (with the\n"
                "reason), 2 on a usage error or output that cannot be written.\n"
                "See terv-stat(1).\n",
                stdout);
}

// Writes one line (without its newline) to out, wrapped at spaces to the
// columns of a terminal; continuation lines are indented 4 beyond the line's
// own indent. A word wider than a line is written whole.
void put_wrapped(const char* line, size_t length, FILE* out) {
    size_t indent = strspn(line, " ");
    size_t lead = 0;  // columns of indent that the current piece starts with
    while (lead + length > columns) {
        size_t cut = columns - lead;
        while (cut > indent && line[cut] != ' ') --cut;
        if (cut <= indent) break;
        (void)fprintf(out, "%*s%.*s\n", static_cast<int>(lead), "", static_cast<int>(cut), line);
        while (cut < length && line[cut] == ' ') ++cut;
        line += cut;
        length -= cut;
        lead = indent + 4;
        indent = 0;
    }
    (void)fprintf(out, "%*s%.*s\n", static_cast<int>(lead), "", static_cast<int>(length), line);
}

// The report, wrapped for a terminal. False when it cannot be made.
bool report_to_terminal(bool* can_be_had) {
    char* text = nullptr;
    size_t size = 0;
    FILE* buffer = open_memstream(&text, &size);
    if (buffer == nullptr) return false;
    terv::Refusal why = {};
    *can_be_had = terv::report_table(buffer, &why);
    bool made = fclose(buffer) == 0;
    for (const char* line = text; made && *line != 0;) {
        const char* end = strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        put_wrapped(line, length, stdout);
        line += length + (end != nullptr ? 1 : 0);
    }
    free(text);
    return made;
}

// A line naming what is wrong, and the usage, on standard error.
void usage_error(const char* what, const char* argument) {
    (void)fprintf(stderr, "terv-stat: %s '%s'\n", what, argument);
    (void)fputs(usage_line, stderr);
}

// What the arguments ask for: the report, the help, the version, or a usage
// error (already said).
enum class Ask { report, help, version, bad };

Ask read_arguments(int argc, char** argv) {
    if (argc < 2) return Ask::report;
    const char* arg = argv[1];
    Ask ask = Ask::bad;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) ask = Ask::help;
    else if (strcmp(arg, "--version") == 0) ask = Ask::version;
    else if (arg[0] == '-') usage_error("unknown option", arg);
    else usage_error("unexpected argument", arg);
    if (ask != Ask::bad && argc > 2) {
        usage_error("unexpected argument", argv[2]);
        ask = Ask::bad;
    }
    return ask;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    Ask ask = read_arguments(argc, argv);
    if (ask == Ask::bad) return 2;
    if (ask == Ask::help) {
        print_help();
    } else if (ask == Ask::version) {
        (void)fputs("terv-stat (TERV) " TERV_VERSION "\n", stdout);
    } else {
        bool can_be_had = false;
        if (!isatty(STDOUT_FILENO) || !report_to_terminal(&can_be_had)) {
            terv::Refusal why = {};
            can_be_had = terv::report_table(stdout, &why);
        }
        status = can_be_had ? 0 : 1;
    }
    // Output that could not be written is a failure, not an empty answer.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        (void)fputs("terv-stat: cannot write the output\n", stderr);
        return 2;
    }
    return status;
}
