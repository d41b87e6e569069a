// Every row of the Linux layer's table of calls (system_calls.h) replaced
// by one that counts its calls and, for the one row named by a fault, fails
// the N-th call once or every call from the N-th on, as that call fails
// (system_calls.h says how). For the test programs of the fault matrix.
#pragma once

namespace terv_test {

// ROW:N:once|from:ERRNO; false when it does not parse or names no row.
bool parse_fault(const char* text);
// Puts the counting (and failing) rows in place; before the first call.
void install_faults();
// "count ROW CALLS" for each row, on standard output.
void print_counts();

}  // namespace terv_test
