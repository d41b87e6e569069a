// The fault matrix: for every row of the Linux layer's table of calls and
// every N from 1 to the number of that row's calls in a scenario, fail the
// N-th call once, and fail every call from the N-th on, with each error
// number that matters for that call, in every scenario, with and without a
// runtime directory. Each cell runs in a private /dev/shm and /run/user of
// its own, so cells run in parallel.
//
//   fault_matrix [--quick] FAULT_CLIENT TERV_STAT JOBS [ROW [FAULT_STAT]]
//
// ROW: only that row's cells ("" for all).
//
// --quick: for each row only its most telling error number, and EINTR.
//
// Scenarios (F: a faulted fault_client; G: an unfaulted one at the end):
//   fresh       F starts the table;
//   after_exit  a process stored 555 and ended; F must start afresh;
//   join        H holds the table and stored 111; F joins it;
//   pair        two faulted processes start at once;
//   fork        F forks once served; the child keeps nothing of its table;
//   stat_none, stat_free, stat_held  (with FAULT_STAT) F is terv-stat's
//               report: no table yet, one left by a process that ended, or
//               one held (run_stat_cell);
//   locked_dead, locked_alive  as join, with entry 0's lock left held: by
//               an owner id never handed out (F takes the lock over), or
//               by H's id (alive: F waits, naps and sleeps until this
//               program lets go of the lock after lock_hold_ms).
// Oracle, in every cell: every served process sees one table (the others'
// updates: a served F sees what was stored before it, the others see what
// it stored, and G, started while all are alive, sees the last value);
// a refused process keeps no descriptor or mapping of a table; no process
// waits past a bound or dies of a signal; terv-stat, run while all are
// alive, says the table can be had, names the table G maps, and never says
// "two tables".
// Prints one line per failed cell and a count of the cells, per row and
// scenario, in which a faulted process was refused.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../../src/core/shared_table.h"
#include "private_shm.h"
#include "system_calls.h"
#include "user_dirs.h"

namespace {

const char* client_path;
const char* stat_path;
const char* fault_stat_path;  // null: no scenarios of terv-stat's own
constexpr int line_bound_ms = 8000;  // far above any wait of the library (about 1 s)
constexpr const char* initial_checking = "7890.03";
constexpr const char* pin = "80617";

struct Proc {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffer;
};

Proc start(const std::vector<std::string>& args) {
    int to[2], from[2];
    Proc p;
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return p;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    p.in = to[1];
    p.out = from[0];
    return p;
}

// One line of p's output; "EOF" at its end, "HANG" past the bound.
std::string line_of(Proc& p) {
    for (;;) {
        size_t nl = p.buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = p.buffer.substr(0, nl);
            p.buffer.erase(0, nl + 1);
            return line;
        }
        struct pollfd pfd = {p.out, POLLIN, 0};
        int ready = poll(&pfd, 1, line_bound_ms);
        if (ready == 0) return "HANG";
        if (ready < 0) {
            if (errno == EINTR) continue;
            return "EOF";
        }
        char buf[512];
        ssize_t n = read(p.out, buf, sizeof buf);
        if (n <= 0) return "EOF";
        p.buffer.append(buf, static_cast<size_t>(n));
    }
}

void send(Proc& p, const char* text) {
    if (write(p.in, text, strlen(text)) < 0) {
        // a client that has gone is seen when its output ends
    }
}

// Closes p's input and waits for its end (within the bound): "" when it
// exited 0, else what went wrong. Its remaining output into *rest.
std::string finish(Proc& p, std::string* rest = nullptr) {
    close(p.in);
    std::string problem;
    for (;;) {
        std::string line = line_of(p);
        if (line == "EOF") break;
        if (line == "HANG") {
            problem = "hangs at the end";
            kill(p.pid, SIGKILL);
            break;
        }
        if (rest != nullptr) *rest += line + "\n";
    }
    close(p.out);
    int status = 0;
    waitpid(p.pid, &status, 0);
    if (!problem.empty()) return problem;
    if (WIFSIGNALED(status)) return "dies of signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exits " + std::to_string(WEXITSTATUS(status));
    return "";
}

struct Cell {
    std::string scenario;
    bool runtime;
    std::string row;  // "" for the counting run
    unsigned long n;
    bool from;
    int err;
};

std::string fault_arg(const Cell& c) {
    return c.row + ":" + std::to_string(c.n) + (c.from ? ":from:" : ":once:") + std::to_string(c.err);
}

std::vector<std::string> client_args(const Cell& c, const char* value, bool faulted, bool counts,
                                     bool fork_after = false) {
    std::vector<std::string> a = {client_path};
    if (faulted && !c.row.empty()) a.insert(a.end(), {"--fault", fault_arg(c)});
    if (counts) a.push_back("--counts");
    if (fork_after) a.push_back("--fork");
    a.insert(a.end(), {pin, value});
    return a;
}

// What a faulted process said at its start.
struct Start {
    bool served = false;
    std::string first, path, stored;
};

// Reads a client's first lines: "" or a failure.
std::string read_start(Proc& p, Start* s, const char* who) {
    std::string line = line_of(p);
    if (line == "refused clean") return "";
    if (line.rfind("served ", 0) != 0 || line.rfind("served leak", 0) == 0)
        return std::string(who) + ": " + line;
    s->served = true;
    size_t space = line.find(' ', 7);
    s->first = line.substr(7, space - 7);
    s->path = space == std::string::npos ? "-" : line.substr(space + 1);
    line = line_of(p);
    if (line.rfind("stored ", 0) != 0) return std::string(who) + " after being served: " + line;
    s->stored = line.substr(7);
    return "";
}

std::string query(Proc& p) {
    send(p, "query\n");
    std::string line = line_of(p);
    return line.rfind("value ", 0) == 0 ? line.substr(6) : "(" + line + ")";
}

void add_counts(const std::string& text, std::map<std::string, unsigned long>* counts) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        char name[64];
        unsigned long n;
        if (sscanf(line.c_str(), "count %63s %lu", name, &n) == 2 && n > (*counts)[name])
            (*counts)[name] = n;
    }
}

// What a cell starts before its fault, without one: a process served with
// 111 that stays and holds the table (into *alive), or one served with 555
// that ends, as an earlier user leaves the table. "" or what went wrong.
std::string start_holder(const Cell& c, std::vector<Proc>* alive, std::string* path = nullptr) {
    alive->push_back(start(client_args(c, "111", false, false)));
    Start s;
    std::string e = read_start(alive->back(), &s, "the holder");
    if (e.empty() && !s.served) e = "the holder is refused";
    if (path != nullptr) *path = s.path;
    return e;
}

// How long the locked_alive scenario keeps entry 0's lock for its holder.
constexpr useconds_t lock_hold_ms = 30;

// Entry 0 of the table at path, mapped; null on failure.
terv::SharedTable* map_table(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<terv::SharedTable*>(p);
}
std::string run_earlier(const Cell& c) {
    Proc old = start(client_args(c, "555", false, false));
    Start s;
    std::string e = read_start(old, &s, "the earlier process");
    if (e.empty() && !s.served) e = "the earlier process is refused";
    if (e.empty()) e = finish(old);
    return e;
}

// Ends the processes a failed cell leaves running; what went wrong.
std::string end_all(std::vector<Proc>* alive, const std::string& what) {
    for (Proc& p : *alive) kill(p.pid, SIGKILL);
    for (Proc& p : *alive) waitpid(p.pid, nullptr, 0);
    return what;
}

// A cell whose faulted process is terv-stat's report (fault_stat): with no
// table yet (stat_none), one left by a process that ended (stat_free), or
// one held (stat_held). Its
// verdict may be a refusal; one that says the table can be had names the
// table that a process without faults then maps, and never two tables; it
// leaves nothing held or locked: that process is served and sees the table
// as it was.
std::string run_stat_cell(const Cell& c, bool* refused, std::map<std::string, unsigned long>* counts) {
    std::vector<Proc> alive;
    auto fail = [&](const std::string& what) { return end_all(&alive, what); };
    std::string expect = initial_checking;
    if (c.scenario == "stat_held") {
        std::string e = start_holder(c, &alive);
        if (!e.empty()) return fail("before the fault: " + e);
        expect = "111";
    } else if (c.scenario == "stat_free") {
        std::string e = run_earlier(c);
        if (!e.empty()) return fail("before the fault: " + e);
    }
    std::vector<std::string> args = {fault_stat_path};
    if (!c.row.empty()) args.insert(args.end(), {"--fault", fault_arg(c)});
    if (c.row.empty()) args.push_back("--counts");
    Proc st = start(args);
    std::string report;
    std::string e = finish(st, &report);
    if (!e.empty()) return fail("the faulted terv-stat " + e + ":\n" + report);
    add_counts(report, counts);
    if (report.find("two tables") != std::string::npos)
        return fail("the faulted terv-stat says two tables:\n" + report);
    const bool can = report.find("verdict 0\n") != std::string::npos;
    if (!can && report.find("verdict 1\n") == std::string::npos)
        return fail("the faulted terv-stat gives no verdict:\n" + report);
    *refused = !can;
    alive.push_back(start(client_args(c, "999", false, false)));
    Start gs;
    e = read_start(alive.back(), &gs, "the unfaulted process after terv-stat");
    if (!e.empty()) return fail(e);
    if (!gs.served) return fail("the unfaulted process after terv-stat is refused");
    if (gs.first != expect) return fail("the unfaulted process sees " + gs.first + ", not " + expect);
    if (can && report.find("table: " + gs.path + "\n") == std::string::npos)
        return fail("the faulted terv-stat says the table can be had, not naming " + gs.path + ":\n" + report);
    for (Proc& p : alive) {
        e = finish(p);
        if (!e.empty()) return "a client " + e;
    }
    return "";
}

// Runs one cell in this (private) process: "" or what went wrong; *refused
// when a faulted process was refused; counts of the faulted processes' calls.
std::string run_cell(const Cell& c, bool* refused, std::map<std::string, unsigned long>* counts) {
    if (c.scenario.rfind("stat_", 0) == 0) return run_stat_cell(c, refused, counts);
    const bool counting = c.row.empty();
    std::vector<Proc> alive;
    std::string expect = initial_checking;  // what the table holds now
    auto fail = [&](const std::string& what) { return end_all(&alive, what); };
    std::vector<size_t> faulted;  // indexes into alive
    if (c.scenario == "after_exit") {
        std::string e = run_earlier(c);
        if (!e.empty()) return fail("before the fault: " + e);
    }
    const bool locked = c.scenario.rfind("locked_", 0) == 0;
    const bool joins = c.scenario == "join" || locked;
    terv::SharedTable* table = nullptr;  // locked: the held table, mapped here
    if (joins) {
        std::string path;
        std::string e = start_holder(c, &alive, &path);
        if (!e.empty()) return fail("before the fault: " + e);
        expect = "111";
        if (locked) {
            table = map_table(path);
            if (table == nullptr) return fail("cannot map " + path);
            // The holder was the first to attach: its id is the last handed out.
            const uint64_t next = __atomic_load_n(&table->header.next_owner, __ATOMIC_ACQUIRE);
            const uint64_t id = c.scenario == "locked_alive" ? next - 1 : next + 5;
            __atomic_store_n(&table->entries[0].owner, terv::lock_word(id, 1), __ATOMIC_RELEASE);
        }
    }
    const bool pair = c.scenario == "pair";
    const char* values[2] = {"301", "302"};
    for (int k = 0; k < (pair ? 2 : 1); ++k) {
        alive.push_back(start(client_args(c, pair ? values[k] : "222", true, counting, c.scenario == "fork")));
        faulted.push_back(alive.size() - 1);
    }
    if (table != nullptr && c.scenario == "locked_alive") {
        usleep(lock_hold_ms * 1000);
        __atomic_store_n(&table->entries[0].owner, uint64_t{0}, __ATOMIC_RELEASE);
    }
    std::vector<Start> starts(faulted.size());
    for (size_t k = 0; k < faulted.size(); ++k) {
        std::string e = read_start(alive[faulted[k]], &starts[k], "the faulted process");
        if (!e.empty()) return fail(e);
        const Start& s = starts[k];
        if (!s.served) {
            *refused = true;
            continue;
        }
        if (!pair && s.first != expect)
            return fail("the faulted process is served a table holding " + s.first + ", not " + expect);
        if (pair && s.first != initial_checking && s.first != values[1 - k])
            return fail("a faulted process of the pair is served " + s.first);
        if (s.stored != (pair ? values[k] : "222"))
            return fail("the faulted process's update gives back " + s.stored);
        if (c.scenario == "fork") {
            std::string line = line_of(alive[faulted[k]]);
            if (line != "child clean") return fail("the fork child: " + line);
        }
    }
    if (table != nullptr) {
        // A live holder's lock is waited for, never taken; a dead one's is
        // taken over by a served F (the cell runs in a process of its own).
        const uint32_t repairs = __atomic_load_n(&table->entries[0].repairs, __ATOMIC_ACQUIRE);
        const uint32_t want = c.scenario == "locked_dead" && starts[0].served ? 1 : 0;
        munmap(table, sizeof(terv::SharedTable));
        if (repairs != want)
            return fail("the lock was taken over " + std::to_string(repairs) + " times, not " +
                        std::to_string(want));
    }
    if (pair) {
        std::string a = starts[0].served ? query(alive[faulted[0]]) : "";
        std::string b = starts[1].served ? query(alive[faulted[1]]) : "";
        if (!a.empty() && !b.empty() && a != b) return fail("the pair sees two tables: " + a + " and " + b);
        if (!a.empty() || !b.empty()) expect = a.empty() ? b : a;
    } else if (starts[0].served) {
        expect = "222";
    }
    if (joins) {
        std::string h = query(alive[0]);
        if (h != expect) return fail("the holder sees " + h + ", not " + expect);
    }
    // While all are alive: a process without faults, then terv-stat.
    Proc g = start(client_args(c, "999", false, false));
    alive.push_back(g);
    Start gs;
    std::string e = read_start(alive.back(), &gs, "the unfaulted process after the fault");
    if (!e.empty()) return fail(e);
    if (!gs.served) return fail("the unfaulted process after the fault is refused");
    if (gs.first != expect) return fail("the unfaulted process sees " + gs.first + ", not " + expect);
    Proc st = start({stat_path});
    std::string report;
    e = finish(st, &report);
    // finish() closed its input; terv-stat reads none.
    if (!e.empty()) return fail("terv-stat " + e + ":\n" + report);
    if (report.find("two tables") != std::string::npos) return fail("terv-stat says two tables:\n" + report);
    if (report.find("table: " + gs.path + "\n") == std::string::npos)
        return fail("terv-stat does not name " + gs.path + ":\n" + report);
    for (size_t k = 0; k < alive.size(); ++k) {
        std::string rest;
        Proc p = alive[k];
        alive.erase(alive.begin() + static_cast<long>(k));
        --k;
        e = finish(p, &rest);
        if (!e.empty()) return fail("a client " + e);
        add_counts(rest, counts);
    }
    return "";
}

// Goes on in the first process of a new pid namespace with its own /proc
// (true), where terv-stat's walk over the processes meets the cell's alone,
// and the namespace's end kills whatever the cell leaves running; the
// caller, once it has ended, returns false. Where the kernel refuses, goes
// on here (true).
bool in_pid_namespace() {
    if (unshare(CLONE_NEWPID) != 0) return true;
    pid_t first = fork();
    if (first < 0) return true;
    if (first == 0) {
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            // terv-stat walks the outer processes: slower, as true
        }
        return true;
    }
    int status = 0;
    waitpid(first, &status, 0);
    return false;
}

// Runs the cell in a child of its own, in a private namespace: one line.
pid_t start_cell(const Cell& c, int* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        bool refused = false;
        std::map<std::string, unsigned long> counts;
        if (!enter_private_shm() || (c.runtime && !terv_test::make_runtime_dir(geteuid())))
            result = "FAIL cannot make the cell's places";
        else if (!in_pid_namespace())
            _exit(0);  // the cell ran in the namespace's first process, which wrote the result
        else {
            std::string e = run_cell(c, &refused, &counts);
            result = e.empty() ? (refused ? "ok refused" : "ok served") : "FAIL " + e;
        }
        for (const auto& [name, n] : counts) result += "\ncount " + name + " " + std::to_string(n);
        result += "\n";
        if (write(fds[1], result.data(), result.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

// Runs cells, jobs at a time; the result text of each, in order.
std::vector<std::string> run_cells(const std::vector<Cell>& cells, unsigned jobs) {
    std::vector<std::string> results(cells.size());
    std::map<pid_t, std::pair<size_t, int>> running;
    size_t next = 0;
    while (next < cells.size() || !running.empty()) {
        while (next < cells.size() && running.size() < jobs) {
            int fd = -1;
            pid_t pid = start_cell(cells[next], &fd);
            if (pid < 0) {
                results[next++] = "FAIL cannot start the cell";
                continue;
            }
            running[pid] = {next++, fd};
        }
        // Read the first finished one (each writes only at its end).
        std::vector<struct pollfd> fds;
        for (const auto& [pid, r] : running) fds.push_back({r.second, POLLIN, 0});
        poll(fds.data(), fds.size(), -1);
        for (auto it = running.begin(); it != running.end();) {
            struct pollfd one = {it->second.second, POLLIN, 0};
            if (poll(&one, 1, 0) <= 0) {
                ++it;
                continue;
            }
            results[it->second.first] = read_all(it->second.second);
            int status = 0;
            waitpid(it->first, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                results[it->second.first] += "FAIL the cell's process ends badly\n";
            it = running.erase(it);
        }
    }
    return results;
}

// The error numbers that matter for each row (what the call can return
// that a caller could meet; EACCES from a lock is "held by another"), the
// most telling first. quick: that one, and EINTR where the call can return it.
std::vector<int> errors_of(const std::string& row, bool quick) {
    static const std::map<std::string, std::vector<int>> table = {
        {"open", {EMFILE, EINTR, ENOMEM, EACCES, ENFILE, ENOSPC, EIO}},
        {"openat", {EMFILE, EINTR, ENOMEM, EACCES, ENFILE, ENOSPC, EIO}},
        {"close", {EIO, EINTR, ENOSPC}},
        {"fcntl_lock", {ENOLCK, EINTR, ENOMEM, EACCES, EIO}},
        {"fcntl_int", {EMFILE, EINTR, ENOMEM}},
        {"fstat", {ENOMEM, EACCES, EIO}},
        {"fstatat", {ENOMEM, EACCES, EIO}},
        // (EACCES from faccessat is the kernel's own "you may not make a name
        // there", as an open would hear it: a fault of that kind cannot be
        // told from the answer, so it is left out.)
        {"faccessat", {ENOMEM, EIO}},
        {"fchmod", {EIO, EACCES}},
        {"statvfs", {EINTR, ENOMEM, EACCES, EIO}},
        {"ftruncate", {EINTR, EACCES, EIO}},
        {"posix_fallocate", {EINTR, ENOSPC, EIO}},
        {"getrlimit", {ENOMEM}},
        {"mmap", {ENOMEM, EACCES, ENFILE}},
        {"munmap", {ENOMEM}},
        {"nanosleep", {EINTR}},
        {"clock_gettime", {EINTR}},
        {"futex_wait", {EINTR}},
        {"futex_wake", {EINTR}},
        {"pthread_atfork", {ENOMEM}},
        {"cxa_atexit", {ENOMEM}},
    };
    auto it = table.find(row);
    std::vector<int> all = it == table.end() ? std::vector<int>{EIO} : it->second;
    if (!quick) return all;
    std::vector<int> few = {all[0]};
    for (int err : all)
        if (err == EINTR && err != all[0]) few.push_back(err);
    return few;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (quick) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: fault_matrix [--quick] FAULT_CLIENT TERV_STAT JOBS [ROW [FAULT_STAT]]\n");
        return 2;
    }
    fault_stat_path = argc > 5 ? argv[5] : nullptr;
    client_path = argv[1];
    stat_path = argv[2];
    unsigned jobs = static_cast<unsigned>(atoi(argv[3]));
    if (jobs == 0) jobs = 1;
    const std::string filter = argc > 4 ? argv[4] : "";
    signal(SIGPIPE, SIG_IGN);
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);

    std::vector<std::string> scenarios = {"fresh",  "after_exit",  "join",        "pair",
                                          "fork",   "locked_dead", "locked_alive"};
    if (fault_stat_path != nullptr)
        scenarios.insert(scenarios.end(), {"stat_none", "stat_free", "stat_held"});
    std::vector<Cell> counting;
    for (const std::string& s : scenarios)
        for (bool runtime : {false, true}) counting.push_back({s, runtime, "", 0, false, 0});
    std::vector<std::string> counted = run_cells(counting, jobs);
    int failures = 0;
    std::vector<Cell> cells;
    for (size_t i = 0; i < counting.size(); ++i) {
        const Cell& base = counting[i];
        if (counted[i].rfind("ok served", 0) != 0) {
            printf("FAIL %s%s without faults: %s", base.scenario.c_str(),
                   base.runtime ? " (runtime directory)" : "", counted[i].c_str());
            ++failures;
            continue;
        }
        std::map<std::string, unsigned long> counts;
        add_counts(counted[i], &counts);
        for (unsigned r = 0; r < static_cast<unsigned>(terv::Call::count); ++r) {
            const auto& info = terv::system_call_info[r];
            if (info.failure == terv::Failure::never) continue;
            if (!filter.empty() && filter != info.name) continue;
            for (unsigned long n = 1; n <= counts[info.name]; ++n)
                for (bool from : {false, true})
                    for (int err : errors_of(info.name, quick))
                        cells.push_back({base.scenario, base.runtime, info.name, n, from, err});
        }
    }
    std::vector<std::string> results = run_cells(cells, jobs);
    std::map<std::string, unsigned> refusals;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        std::string where = c.scenario + (c.runtime ? "+runtime" : "") + " " + fault_arg(c) + " (" +
                            strerrorname_np(c.err) + ")";
        if (results[i].rfind("ok ", 0) != 0) {
            printf("FAIL %s: %s", where.c_str(), results[i].c_str());
            ++failures;
        } else if (results[i].rfind("ok refused", 0) == 0) {
            ++refusals[c.row + (c.from ? " from N " : " once ") + strerrorname_np(c.err) + " in " +
                       c.scenario + (c.runtime ? "+runtime" : "")];
        }
    }
    for (const auto& [what, n] : refusals) printf("refused: %s: %u cells\n", what.c_str(), n);
    std::map<std::string, unsigned> per_row;
    for (const Cell& c : cells) ++per_row[c.row];
    for (const auto& [row, n] : per_row) printf("row %s: %u cells\n", row.c_str(), n);
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("%zu cells (%zu scenarios), %d failed, %.1f s with %u jobs\n", cells.size(),
           counting.size(), failures, seconds, jobs);
    return failures == 0 ? 0 : 1;
}
