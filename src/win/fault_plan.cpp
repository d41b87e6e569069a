// The fault build's plan (TERV_FAULTS, built as tests/win's faulty
// TERV.DLL, never shipped): which call of which row of system_calls.h
// fails, read once from the environment of the process:
//   TERV_FAULT_PLAN  "<row> <n> once|from <error>": the row's n-th call
//                    fails (once), or every call from the n-th on (from),
//                    with the last error <error> (decimal);
//                    ERROR_ALREADY_EXISTS (183) makes the call and then
//                    says the object existed;
//   TERV_FAULT_CELL  a word added to the table's name, so that the cells
//                    of a fault matrix each have a table of their own;
//   TERV_FAULT_LOG   a file that gets a line "<row> <k>" for each call
//                    failed, so that the matrix knows when a row's calls
//                    have run out;
//   TERV_FAULT_TRACE "<row> <file>": the file gets a line "<row> <result>"
//                    (decimal) for each call of the row that the plan did
//                    not fail, so that a test sees how calls ended (a
//                    wait signalled or timed out); "* <file>": of every
//                    row that can fail, so that a matrix counts the calls
//                    a clean process makes.
// The plan's own calls go straight to KERNEL32, never through the table.
#include "system_calls.h"

#include <string.h>

namespace terv {

namespace {

const char* const row_names[] = {
#define TERV_ROW_NAME(name, ...) #name,
    TERV_SYSTEM_CALLS(TERV_ROW_NAME, TERV_ROW_NAME)
#undef TERV_ROW_NAME
};

struct Plan {
    unsigned row;  // Row::count: none
    unsigned long n;
    bool from;
    DWORD error;
    char cell[64];
    char log[MAX_PATH];
    unsigned traced;  // Row::count: none; every_row: all
    char trace[MAX_PATH];
};

constexpr unsigned every_row = ~0u;

constinit Plan plan = {static_cast<unsigned>(Row::count), 0, false, 0, {}, {},
                       static_cast<unsigned>(Row::count), {}};
constinit LONG plan_state = 0;  // 0 unread, 1 being read, 2 read
constinit LONG calls[static_cast<unsigned>(Row::count)] = {};

unsigned long number(const char** p) {
    unsigned long v = 0;
    while (**p == ' ') ++*p;
    while (**p >= '0' && **p <= '9') v = v * 10 + static_cast<unsigned long>(*(*p)++ - '0');
    return v;
}

// The row whose name text starts with, up to a space (Row::count: none);
// *rest: that space, or text when there is none.
unsigned row_named(const char* text, const char** rest) {
    // The DLL has no C runtime: memchr and strlen are freestanding.cpp's.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search, no copy
    const char* end = static_cast<const char*>(memchr(text, ' ', strlen(text)));
    unsigned row = static_cast<unsigned>(Row::count);
    for (unsigned r = 0; end != nullptr && r < static_cast<unsigned>(Row::count); ++r) {
        size_t len = strlen(row_names[r]);
        if (static_cast<size_t>(end - text) == len && memcmp(text, row_names[r], len) == 0)
            row = r;
    }
    *rest = end != nullptr ? end : text;
    return row;
}

void read_trace() {
    char text[sizeof plan.trace + 64];
    DWORD got = GetEnvironmentVariableA("TERV_FAULT_TRACE", text, sizeof text);
    if (got == 0 || got >= sizeof text) return;
    const char* p = text + 1;
    unsigned row = text[0] == '*' && text[1] == ' ' ? every_row : row_named(text, &p);
    while (*p == ' ') ++p;
    size_t len = strlen(p);
    if (row == static_cast<unsigned>(Row::count) || len == 0 || len >= sizeof plan.trace) return;
    memcpy(plan.trace, p, len + 1);
    plan.traced = row;
}

void read_plan() {
    char text[128];
    DWORD got = GetEnvironmentVariableA("TERV_FAULT_PLAN", text, sizeof text);
    if (got > 0 && got < sizeof text) {
        const char* p = text;
        plan.row = row_named(text, &p);
        plan.n = number(&p);
        while (*p == ' ') ++p;
        plan.from = p[0] == 'f' && p[1] == 'r' && p[2] == 'o' && p[3] == 'm';
        while (*p != '\0' && *p != ' ') ++p;
        plan.error = static_cast<DWORD>(number(&p));
    }
    got = GetEnvironmentVariableA("TERV_FAULT_CELL", plan.cell, sizeof plan.cell);
    if (got >= sizeof plan.cell) plan.cell[0] = '\0';
    got = GetEnvironmentVariableA("TERV_FAULT_LOG", plan.log, sizeof plan.log);
    if (got >= sizeof plan.log) plan.log[0] = '\0';
    read_trace();
}

void plan_once() {
    if (InterlockedCompareExchange(&plan_state, 0, 0) == 2) return;
    if (InterlockedCompareExchange(&plan_state, 1, 0) == 0) {
        read_plan();
        InterlockedExchange(&plan_state, 2);
        return;
    }
    while (InterlockedCompareExchange(&plan_state, 0, 0) != 2) ::Sleep(0);
}

// Appends "<row> <v>" to the file at path, if any; keeps the last error.
void append_line(const char* path, unsigned r, uint64_t v) {
    if (path[0] == '\0') return;
    DWORD error = ::GetLastError();
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        char line[96];
        size_t n = strlen(row_names[r]);
        memcpy(line, row_names[r], n);
        line[n++] = ' ';
        char digits[24];
        int d = 0;
        do digits[d++] = static_cast<char>('0' + v % 10), v /= 10; while (v != 0);
        while (d > 0) line[n++] = digits[--d];
        line[n++] = '\n';
        DWORD written;
        WriteFile(f, line, static_cast<DWORD>(n), &written, nullptr);
        ::CloseHandle(f);
    }
    ::SetLastError(error);
}

}  // namespace

bool fault_now(Row r, DWORD* error) {
    plan_once();
    const unsigned i = static_cast<unsigned>(r);
    if (i != plan.row) return false;
    LONG k = InterlockedIncrement(&calls[i]);
    const unsigned long kth = static_cast<unsigned long>(k);
    if (plan.from ? kth < plan.n : kth != plan.n) return false;
    append_line(plan.log, i, static_cast<uint64_t>(k));
    *error = plan.error;
    return true;
}

void fault_trace(Row r, uint64_t result) {
    plan_once();
    const unsigned i = static_cast<unsigned>(r);
    if (plan.traced == every_row || i == plan.traced) append_line(plan.trace, i, result);
}

const char* fault_cell() {
    plan_once();
    return plan.cell;
}

}  // namespace terv
