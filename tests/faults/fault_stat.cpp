// terv-stat's report with the layer's table of calls faulted (call_faults.h):
//
//   fault_stat [--fault ROW:N:once|from:ERRNO] [--counts]
//
// Writes the report, then "verdict 0" (the table can be had) or "verdict 1",
// then, with --counts, the calls of each row; exits 0.
#include <stdio.h>
#include <string.h>

#include "call_faults.h"
#include "table_report.h"

int main(int argc, char** argv) {
    bool counts = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--counts") == 0) counts = true;
        else if (strcmp(argv[i], "--fault") == 0 && i + 1 < argc && terv_test::parse_fault(argv[i + 1])) ++i;
        else {
            fprintf(stderr, "usage: fault_stat [--fault ROW:N:once|from:ERRNO] [--counts]\n");
            return 2;
        }
    }
    terv_test::install_faults();
    terv::Refusal why = {};
    bool can = terv::report_table(stdout, &why);
    printf("verdict %d\n", can ? 0 : 1);
    if (counts) terv_test::print_counts();
    fflush(stdout);
    return 0;
}
