// terv-stat: where the calling user's TERV table is, who holds it, and why
// it cannot be had when it cannot (table_report.h). Changes nothing, and
// prints no PIN and no balance.
// Exit status: 0 when the table can be had, 1 when it cannot (reason printed),
// 2 on a usage error or when the output cannot be written.
#include <stdio.h>
#include <string.h>

#include "table_report.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
        (void)fprintf(help ? stdout : stderr,
                      "usage: terv-stat\n"
                      "Where the calling user's TERV table is and who holds it, or why it cannot be\n"
                      "had. Changes nothing. Exit status: 0 when the table can be had, 1 when it\n"
                      "cannot (with the reason), 2 on a usage error or output that cannot be written.\n");
        if (!help) return 2;
    } else {
        terv::Refusal why = {};
        int status = terv::report_table(stdout, &why) ? 0 : 1;
        // Output that could not be written is a failure, not an empty answer.
        if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        (void)fputs("terv-stat: cannot write the output\n", stderr);
        return 2;
    }
    return 0;
}
