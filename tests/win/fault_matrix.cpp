// The fault matrix of TERV.DLL under Wine: for every row of the system
// call table that can fail (src/win/system_calls.h), every error that
// matters for it, once (the n-th call) and from n on, for n from 1 until
// the row's calls run out (see counted), in five scenarios (the faulted
// process attaches first; it joins a table a clean process holds; two
// faulted processes start at once; it updates an entry whose lock a
// writer that died keeps, or one that a live writer keeps and lets go of
// after a while), each cell with a table of its own (the fault build's
// TERV_FAULT_CELL). The oracle of a cell:
//   - every process ends, within a bound, with exit code 0;
//   - a refused process leaves no handle and no mapped view behind;
//   - every served process, and a clean process that queries after them,
//     see one table: the same record, whose balances are a served
//     process's own (the last one's, where only one was served), or the
//     initial record when none was;
//   - the record is whole (both balances from one update);
//   - a dead writer's lock is taken over by a served update, a live
//     writer's never (an update that cannot tell may give up and store
//     nothing, and says so).
//   fault_matrix THREADS [K/PARTS] [--refusals] [--all-errors]
//       runs the cells (the K-th of PARTS shares of them, to keep each run
//       short) on THREADS threads; prints each failing cell, the count of
//       cells and of refusals (--refusals: each cell with a refusal;
//       --all-errors: every error in every scenario, see errors_of);
//       exit 1 if a cell failed.
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/win/system_calls.h"

#include "support/child_process.h"
#include "user_names.h"

namespace {

using terv_test::Child;
using terv_test::ChildOptions;
using terv_test::lines_of;
using terv_test::table_name;
using terv_test::user_sid;

const char* const initial_29058 = "Oms|Tulve|29058|34.23|196.44";
constexpr DWORD bound_ms = 15000;

// The changes a client's environment gets: the plan's variables this
// driver has itself are removed, and vars set.
std::vector<std::string> environment_with(const std::vector<std::string>& vars) {
    std::vector<std::string> changes;
    char* env = GetEnvironmentStringsA();
    for (const char* p = env; *p != '\0'; p += strlen(p) + 1)
        if (strncmp(p, "TERV_FAULT_", 11) == 0) changes.emplace_back(p, strcspn(p, "="));
    FreeEnvironmentStringsA(env);
    changes.insert(changes.end(), vars.begin(), vars.end());
    return changes;
}

// A fault_client (args split at spaces) with that environment, its errors
// on its output; killed at the end if it still runs (child_process.h).
struct Client : Child {
    Client(const std::string& args, const std::vector<std::string>& env)
        : Child(terv_test::program_args("fault_client.exe", args), options(env)) {}

    static ChildOptions options(const std::vector<std::string>& env) {
        ChildOptions o;
        o.environment = env;
        o.error_to_output = true;
        return o;
    }
    // The line it waits for before it looks again; none to a client that
    // has ended (it was killed, or failed).
    void say_go() {
        if (wait_for(0) < 0) send("\n");
    }
    // Closes its input; its exit code, or "hung" past the bound.
    std::string finish() {
        close_input();
        int code = wait_for(bound_ms / 1000.0);
        if (code < 0) return "hung";
        return code == 0 ? "" : "exit " + std::to_string(code);
    }
};

// Reads a line, bounded: a client that prints nothing within ms is killed
// (which closes its pipe and ends the read), and its line is "".
std::string line_within(Client& c, DWORD ms) {
    if (!c.started()) return "<not started: error " + std::to_string(c.start_error()) + ">";
    bool in_time = false;
    std::string got = c.read_line_within(ms / 1000.0, &in_time);
    if (!in_time) return got + "<nothing within the bound: killed>";
    if (got.empty() && c.wait_for(1) >= 0)
        return "<ended with exit code " + std::to_string(c.wait_for(0)) + ">";
    return got;
}

enum Scenario { first, join, pair, dead_lock, live_lock };
const char* const scenario_names[] = {"first", "join", "pair", "dead lock", "live lock"};

// A cell's table, held by its clean holder, with entry 1 (29058) locked
// by an owner id nobody claimed (a writer that died in the lock) or by one
// whose owner event this driver keeps, as the user (a live writer that
// lets go later).
struct LockedTable {
    HANDLE mapping = nullptr, owner = nullptr, wake = nullptr;
    unsigned char* view = nullptr;
    std::string prefix;  // Local\TERV-<SID>-<cell>-<secret>

    LockedTable(const std::string& cell, bool live) {
        std::string table = "Local\\TERV-" + user_sid() + "-" + cell;
        mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, table.c_str());
        if (mapping == nullptr) return;
        view = static_cast<unsigned char*>(
            MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) return;
        prefix = table + "-";
        for (int i = 4096 - 16; i < 4096; ++i) {
            prefix += "0123456789abcdef"[view[i] >> 4];
            prefix += "0123456789abcdef"[view[i] & 15];
        }
        wake = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "-wake-1").c_str());
        uint64_t id = static_cast<uint64_t>(
            InterlockedExchangeAdd64(reinterpret_cast<LONG64*>(view + 16), 1));
        if (live) {
            std::string sddl = "O:" + user_sid() + "D:(A;;GA;;;" + user_sid() + ")";
            PSECURITY_DESCRIPTOR sd = nullptr;
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                 &sd, nullptr);
            SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
            owner = CreateEventA(&sa, TRUE, FALSE, (prefix + "-owner-" + std::to_string(id)).c_str());
            LocalFree(sd);
        }
        InterlockedCompareExchange64(lock_word(), static_cast<LONG64>(id | uint64_t{1} << 40), 0);
    }
    ~LockedTable() {
        if (owner) CloseHandle(owner);
        if (wake) CloseHandle(wake);
        if (view) UnmapViewOfFile(view);
        if (mapping) CloseHandle(mapping);
    }
    bool ready(bool live) const { return view != nullptr && wake != nullptr && (!live || owner); }
    LONG64* lock_word() const { return reinterpret_cast<LONG64*>(view + 64 + 192 + 128); }
    uint32_t repairs() const {
        uint32_t n;
        memcpy(&n, view + 64 + 192 + 140, sizeof n);
        return n;
    }
    // The live writer lets go, as an update's end does.
    void release() {
        InterlockedExchange64(lock_word(), 0);
        auto* sleeping = reinterpret_cast<LONG*>(view + 64 + 192 + 136);
        if (InterlockedExchange(sleeping, 0) != 0) SetEvent(wake);
    }
};

struct Line {  // a row, a mode, an error, a scenario: cells for n = 1, 2, ...
    unsigned row;
    bool from;
    DWORD error;
    Scenario scenario;
};

struct Tally {
    std::mutex m;
    unsigned cells = 0, refusals = 0, failures = 0;
    std::vector<std::string> refused_rows;
};

std::atomic<unsigned> next_cell{1};

const char* const row_names[] = {
#define TERV_ROW_NAME(name, ...) #name,
    TERV_SYSTEM_CALLS(TERV_ROW_NAME, TERV_ROW_NAME)
#undef TERV_ROW_NAME
};

std::string temp_dir() {
    char path[MAX_PATH];
    DWORD n = GetTempPathA(sizeof path, path);
    return std::string(path, n);
}

bool file_has_lines(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    GetFileSizeEx(f, &size);
    CloseHandle(f);
    return size.QuadPart > 0;
}

// Whether a printed record is whole and holds balance bal.
bool holds(const std::string& record, const std::string& bal) {
    return record == "Oms|Tulve|29058|" + bal + "|" + bal;
}

// One cell: "" when it holds, else what went wrong. *fired: whether the
// plan's fault was met; *refused: how many faulted processes were refused.
// With traced, a clean cell of l's scenario (no plan: its "faulted"
// processes fail nothing), whose faulted processes write every call they
// make to the trace, returned there as its lines ("<row> <result>").
std::string run_cell(const Line& l, unsigned long n, bool* fired, unsigned* refused,
                     std::vector<std::string>* traced = nullptr) {
    unsigned id = next_cell++;
    std::string cell = "TERV_FAULT_CELL=m" + std::to_string(GetCurrentProcessId()) + "c" +
                       std::to_string(id);
    std::string log = temp_dir() + "terv-fault-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(id) + ".log";
    DeleteFileA(log.c_str());
    std::string plan = std::string("TERV_FAULT_PLAN=") + row_names[l.row] + " " +
                       std::to_string(n) + (l.from ? " from " : " once ") + std::to_string(l.error);
    const std::vector<std::string> clean = environment_with({cell});
    const std::vector<std::string> faulted =
        environment_with(traced ? std::vector<std::string>{cell, "TERV_FAULT_TRACE=* " + log}
                                : std::vector<std::string>{cell, plan, "TERV_FAULT_LOG=" + log});
    std::string what;
    auto fail = [&](const std::string& w) {
        if (what.empty()) what = w;
    };

    std::vector<std::unique_ptr<Client>> writers;
    std::unique_ptr<Client> holder;
    std::unique_ptr<LockedTable> locked;
    const bool lock_scenario = l.scenario == dead_lock || l.scenario == live_lock;
    if (l.scenario == join || lock_scenario) {
        holder = std::make_unique<Client>("hold 80617", clean);
        std::string got = line_within(*holder, bound_ms);
        if (got != "ready")
            fail("the clean holder printed \"" + got + "\", exit code " +
                 std::to_string(holder->wait_for(0)));
    }
    if (lock_scenario && what.empty()) {
        locked = std::make_unique<LockedTable>(cell.substr(cell.find('=') + 1),
                                               l.scenario == live_lock);
        if (!locked->ready(l.scenario == live_lock)) fail("the cell's table cannot be locked");
    }
    unsigned count = l.scenario == pair ? 2 : 1;
    std::vector<std::string> bal;
    for (unsigned i = 0; i < count; ++i) {
        bal.push_back(std::to_string(id % 1000) + "." + std::to_string(i + 1) + "0");
        writers.push_back(std::make_unique<Client>("update 29058 " + bal[i], faulted));
    }
    std::vector<bool> served(count, false);
    if (l.scenario == live_lock && locked && what.empty()) {
        // The writer waits for the live one, which lets go after a while.
        if (writers[0]->wait_for(0.3) >= 0)
            fail("the writer ended while a live writer kept the lock");
        if (locked->repairs() != 0) fail("a live writer's lock was taken over");
        locked->release();
    }
    for (unsigned i = 0; i < count; ++i) {
        std::string got = line_within(*writers[i], bound_ms);
        if (got.rfind("served ", 0) == 0) {
            served[i] = true;
            if (!holds(got.substr(7), bal[i])) fail("served, but the record was " + got);
        } else if (got == "stored nothing") {
            // An update that gave up on an entry's lock it could not judge.
            if (!lock_scenario) fail("stored nothing, with no lock kept");
        } else if (got.rfind("refused ", 0) == 0) {
            ++*refused;
            if (got != "refused handles+0 mapped+0") fail("left behind: " + got);
        } else {
            fail("a faulted process printed \"" + got + "\"");
        }
    }
    // Each served writer, then a clean process, look again: one table.
    std::vector<std::string> seen;
    for (unsigned i = 0; i < count; ++i) {
        writers[i]->say_go();
        std::string again = line_within(*writers[i], bound_ms);
        if (served[i]) seen.push_back(again);
    }
    Client reader("query 29058", clean);
    std::string last = line_within(reader, bound_ms);
    seen.push_back(last);
    bool any_served = false;
    for (unsigned i = 0; i < count; ++i) any_served = any_served || served[i];
    for (const std::string& s : seen)
        if (s != last) fail("two tables: \"" + s + "\" and \"" + last + "\"");
    if (!any_served && last != initial_29058) fail("none served, yet the record is " + last);
    if (any_served) {
        bool ours = false;
        for (unsigned i = 0; i < count; ++i) ours = ours || (served[i] && holds(last, bal[i]));
        if (!ours) fail("the record " + last + " is no served process's");
    }
    if (locked) {
        uint32_t r = locked->repairs();
        if (l.scenario == live_lock && r != 0) fail("a live writer's lock was taken over");
        if (l.scenario == dead_lock && served[0] && r != 1)
            fail("served, but " + std::to_string(r) + " locks taken over");
    }
    for (auto& w : writers) {
        std::string end = w->finish();
        if (!end.empty()) fail("a faulted process: " + end);
    }
    std::string end = reader.finish();
    if (!end.empty()) fail("the clean reader: " + end);
    if (holder) {
        end = holder->finish();
        if (!end.empty()) fail("the clean holder: " + end);
    }
    *fired = file_has_lines(log);
    if (traced) *traced = lines_of(log);
    DeleteFileA(log.c_str());
    return what;
}

// The rows an update calls while it waits for an entry's lock (the owner's
// probe, its owner check, the nap, the wait and the wake): the lock scenarios run
// these alone, as the rest is the attach that the other scenarios cover,
// and for the first calls only (lock_calls), which reach each of them: a
// lock that cannot be judged is looked at a thousand times.
bool on_the_lock_path(unsigned row) {
    static const char* const rows[] = {"OpenEventA", "GetSecurityInfo", "EqualSid", "GetAce",
                                       "IsValidSid", "CloseHandle", "WaitForSingleObject",
                                       "SetEvent", "SwitchToThread"};
    for (const char* r : rows)
        if (strcmp(row_names[row], r) == 0) return true;
    return false;
}
constexpr unsigned long lock_calls = 12;

// The scenarios whose clean run takes the same path every time: the
// faulted process alone, or joining a table its holder has set up. A cell
// of theirs whose fault is due at a row's n-th call runs as their clean
// run does up to that call, so it meets its fault if and only if the clean
// run makes n calls of the row or more: their lines run the cells up to
// that count, and not the one after, where the fault never comes (the
// clean run again, which runs once, as a cell of its own). The other
// scenarios' paths depend on timing (two processes racing, a wait), and
// their lines run until a cell meets no fault. A counted cell that meets
// no fault, or two clean runs that count apart, fail the matrix: the path
// was not the same.
bool counted(Scenario s) { return s == first || s == join; }

// The errors a row's calls fail with in scenario s. The layer tells
// errors apart only by ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND and
// ERROR_INVALID_HANDLE (an object that existed, a name that is free, a name
// of another kind); every other error takes the path ERROR_ACCESS_DENIED
// takes. So ERROR_NOT_ENOUGH_MEMORY runs in the first scenario only, and
// in all of them with --all-errors; ERROR_ALREADY_EXISTS (for the creates)
// in those where a create's object may or may not exist.
bool all_errors = false;

std::vector<DWORD> errors_of(unsigned row, Scenario s) {
    std::string name = row_names[row];
    std::vector<DWORD> e = {ERROR_ACCESS_DENIED};
    if (all_errors || s == first) e.push_back(ERROR_NOT_ENOUGH_MEMORY);
    if (name.rfind("Create", 0) == 0 && (all_errors || s <= pair)) e.push_back(ERROR_ALREADY_EXISTS);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 8;
    unsigned part = 1, parts = 1;
    bool list_refusals = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--refusals") == 0)
            list_refusals = true;
        else if (strcmp(argv[i], "--all-errors") == 0)
            all_errors = true;
        else if (sscanf(argv[i], "%u/%u", &part, &parts) != 2 || part == 0 || part > parts)
            return 2;
    }
    std::vector<Line> all, lines;
#define TERV_LINES_OF(name, ...)                                                           \
    for (Scenario s : {first, join, pair, dead_lock, live_lock})                           \
        for (DWORD e : errors_of(static_cast<unsigned>(terv::Row::name), s))               \
            for (bool from : {false, true})                                                \
                if (s < dead_lock || on_the_lock_path(static_cast<unsigned>(terv::Row::name))) \
                    all.push_back(Line{static_cast<unsigned>(terv::Row::name), from, e, s});
#define TERV_NO_LINES(name)
    TERV_SYSTEM_CALLS(TERV_LINES_OF, TERV_NO_LINES)
    // The longest lines first, so that the others fill the threads beside
    // them: the lock scenarios' (their cells wait, for a live writer or for
    // a holder that cannot be judged, one after another), then the pairs';
    // the counted scenarios' last, by when their clean runs have counted.
    // Lines alike in length (one scenario, one mode) side by side, so that
    // the parts get a share of each.
    const auto rank = [](const Line& l) { return l.scenario >= dead_lock ? 0 : l.scenario == pair ? 1 : 2; };
    std::stable_sort(all.begin(), all.end(), [&](const Line& a, const Line& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (a.scenario != b.scenario) return a.scenario > b.scenario;
        return a.from < b.from;
    });
    for (size_t i = 0; i < all.size(); ++i)
        if (i % parts == part - 1) lines.push_back(all[i]);
    Tally tally;
    // Two clean runs of each scenario whose calls are counted (see
    // counted): the counts must agree, as the path is the same every time.
    constexpr unsigned rows = static_cast<unsigned>(terv::Row::count);
    unsigned long runs[2][2][rows] = {}, calls[2][rows] = {};
    std::vector<std::thread> clean_runs;
    for (Scenario s : {first, join})
        for (unsigned run = 0; run < 2; ++run)
            clean_runs.emplace_back([&, s, run] {
                bool fired = false;
                unsigned refused = 0;
                std::vector<std::string> trace;
                std::string what = run_cell(Line{0, false, 0, s}, 0, &fired, &refused, &trace);
                std::lock_guard<std::mutex> g(tally.m);
                for (const std::string& t : trace)
                    for (unsigned r = 0; r < rows; ++r)
                        if (t.compare(0, t.find(' '), row_names[r]) == 0) ++runs[run][s][r];
                ++tally.cells;
                if (!what.empty() || refused != 0) {
                    ++tally.failures;
                    printf("FAIL the clean run, %s: %s\n", scenario_names[s],
                           what.empty() ? "refused" : what.c_str());
                    fflush(stdout);
                }
            });
    std::once_flag counted_all;
    const auto wait_for_counts = [&] {
        std::call_once(counted_all, [&] {
            for (auto& t : clean_runs) t.join();
            std::lock_guard<std::mutex> g(tally.m);
            for (Scenario s : {first, join})
                for (unsigned r = 0; r < rows; ++r) {
                    calls[s][r] = std::max(runs[0][s][r], runs[1][s][r]);
                    if (runs[0][s][r] == runs[1][s][r]) continue;
                    ++tally.failures;
                    printf("FAIL the clean runs, %s, made %lu and %lu calls of %s\n",
                           scenario_names[s], runs[0][s][r], runs[1][s][r], row_names[r]);
                    fflush(stdout);
                }
        });
    };
    std::atomic<size_t> next_line{0};
    auto work = [&] {
        for (size_t i; (i = next_line++) < lines.size();) {
            const Line& l = lines[i];
            unsigned long last = l.scenario >= dead_lock ? lock_calls : 64;
            if (counted(l.scenario)) {
                wait_for_counts();
                last = std::min(last, calls[l.scenario][l.row]);
            }
            for (unsigned long n = 1; n <= last; ++n) {
                bool fired = false;
                unsigned refused = 0;
                std::string what = run_cell(l, n, &fired, &refused);
                std::lock_guard<std::mutex> g(tally.m);
                ++tally.cells;
                tally.refusals += refused;
                if (refused != 0) {
                    std::string r = row_names[l.row] + std::string(l.from ? " from " : " once ") +
                                    std::to_string(n) + " error " + std::to_string(l.error) + " " +
                                    scenario_names[l.scenario];
                    tally.refused_rows.push_back(r);
                }
                if (!what.empty()) {
                    ++tally.failures;
                    printf("FAIL %s call %lu %s, error %lu, %s: %s\n", row_names[l.row], n,
                           l.from ? "on" : "once", static_cast<unsigned long>(l.error),
                           scenario_names[l.scenario], what.c_str());
                    fflush(stdout);
                }
                if (!fired && counted(l.scenario)) {
                    ++tally.failures;
                    printf("FAIL %s call %lu %s, error %lu, %s: the clean run made %lu calls, this "
                           "cell met no fault\n",
                           row_names[l.row], n, l.from ? "on" : "once",
                           static_cast<unsigned long>(l.error), scenario_names[l.scenario],
                           calls[l.scenario][l.row]);
                    fflush(stdout);
                }
                if (!fired) break;  // the row's calls ran out before n
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    wait_for_counts();
    if (list_refusals)
        for (const std::string& r : tally.refused_rows) printf("refused: %s\n", r.c_str());
    printf("%u cells, %u refused processes, %u failing cells\n", tally.cells, tally.refusals,
           tally.failures);
    return tally.failures == 0 ? 0 : 1;
}
