// A client of the library built from the layer's own sources, whose calls
// into the C library for the system go through a table that this program
// rewrites: every row counts its calls, and one row may fail.
//
//   fault_client [--fault ROW:N:once|from:ERRNO] [--fork] [--counts] PIN VALUE
//
// Queries PIN (the attach) and says "served CHECKING PATH" (PATH: the table
// file it maps) or "refused clean" / "refused leak WHAT" (a descriptor or
// mapping of a table left behind, or any other descriptor), or "served
// leak WHAT" (a descriptor kept beside the table's). Once served it stores VALUE as both
// balances and says "stored CHECKING". With --fork it then forks; the child
// says "child clean" or "child leak WHAT" (it must hold nothing of the
// parent's table), then, with --counts, its own counts (as below). Then it reads commands from standard input: "query" says
// "value CHECKING" or "value none"; at the end of input, with --counts,
// "count ROW CALLS" for each row, and it exits 0.
//
// --fault: the row's N-th call fails with ERRNO (once), or every call from
// the N-th on (from). A row that cannot fail is never faulted.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "TERV.h"
#include "call_faults.h"
#include "system_calls.h"

namespace {

using terv_test::print_counts;

bool is_table_path(const char* path) {
    const char* base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return strncmp(base, "TERV", 4) == 0;
}

// The descriptors open now, each as "N=TARGET".
std::vector<std::string> open_descriptors() {
    std::vector<std::string> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            char link[300], target[512];
            snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
            ssize_t n = readlink(link, target, sizeof target - 1);
            target[n > 0 ? n : 0] = 0;
            fds.push_back(std::string(e->d_name) + "=" + target);
        }
        closedir(d);
    }
    return fds;
}

// A descriptor or mapping of a table file this process still has; "" if none.
std::string table_leftover() {
    std::string found;
    for (const std::string& fd : open_descriptors()) {
        const std::string target = fd.substr(fd.find('=') + 1);
        if (is_table_path(target.c_str())) found += " fd " + fd;
    }
    if (FILE* maps = fopen("/proc/self/maps", "re")) {
        char line[600];
        while (fgets(line, sizeof line, maps) != nullptr) {
            const char* path = strchr(line, '/');
            if (path != nullptr && is_table_path(path)) {
                line[strcspn(line, "\n")] = 0;
                found += std::string(" map ") + path;
            }
        }
        fclose(maps);
    }
    return found;
}

// Descriptors opened since `before` that the layer should not have kept:
// all but the table's own (when served) and the system log's socket.
std::string new_descriptors(const std::vector<std::string>& before, bool served) {
    std::string found;
    for (const std::string& fd : open_descriptors()) {
        bool old = false;
        for (const std::string& b : before) old = old || b == fd;
        const std::string target = fd.substr(fd.find('=') + 1);
        if (old || target.rfind("socket:", 0) == 0 || (served && is_table_path(target.c_str())))
            continue;
        found += " fd " + fd;
    }
    return found;
}

// The table file this process maps, or "-".
std::string mapped_table() {
    std::string path = "-";
    if (FILE* maps = fopen("/proc/self/maps", "re")) {
        char line[600];
        while (fgets(line, sizeof line, maps) != nullptr) {
            char* p = strchr(line, '/');
            if (p != nullptr && is_table_path(p)) {
                p[strcspn(p, "\n")] = 0;
                path = p;
            }
        }
        fclose(maps);
    }
    return path;
}

void set_text(uint8_t* field, size_t size, const char* text) {
    memset(field, 0, size);
    snprintf(reinterpret_cast<char*>(field), size, "%s", text);
}

// ATM on PIN; the checking balance it gives back, or "" when nothing came back.
std::string call(uint32_t action, const char* pin, const char* value) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, sizeof c.pin_number, pin);
    if (value != nullptr) {
        set_text(c.checking_balance, sizeof c.checking_balance, value);
        set_text(c.savings_balance, sizeof c.savings_balance, value);
    }
    ATM(action, &c);
    return c.first_name[0] != 0 ? reinterpret_cast<const char*>(c.checking_balance) : "";
}


void say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool fork_after = false, counts = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--fork") == 0) fork_after = true;
        else if (strcmp(argv[i], "--counts") == 0) counts = true;
        else if (strcmp(argv[i], "--fault") == 0 && i + 1 < argc && terv_test::parse_fault(argv[i + 1])) ++i;
        else {
            fprintf(stderr, "fault_client: bad option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i != 2) {
        fprintf(stderr, "usage: fault_client [--fault ROW:N:once|from:ERRNO] [--fork] [--counts] PIN VALUE\n");
        return 2;
    }
    const char* pin = argv[i];
    const char* value = argv[i + 1];
    terv_test::install_faults();

    const std::vector<std::string> before = open_descriptors();
    std::string first = call(ATM_QUERY, pin, nullptr);
    bool served = !first.empty();
    std::string extra = new_descriptors(before, served);
    if (!served) {
        std::string left = table_leftover() + extra;
        say(left.empty() ? "refused clean" : "refused leak" + left);
    } else if (!extra.empty()) {
        say("served leak" + extra);
    } else {
        say("served " + first + " " + mapped_table());
        std::string back = call(ATM_UPDATE, pin, value);
        say("stored " + (back.empty() ? std::string("none") : back));
    }
    if (served && fork_after) {
        pid_t child = fork();
        if (child == 0) {
            std::string left = table_leftover();
            say(left.empty() ? "child clean" : "child leak" + left);
            if (counts) print_counts();  // its calls count too: the let-go's are its own
            _exit(0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            say("child lost");
    }
    char line[64];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (strncmp(line, "query", 5) != 0) continue;
        std::string now = call(ATM_QUERY, pin, nullptr);
        say("value " + (now.empty() ? std::string("none") : now));
    }
    if (counts) print_counts();
    return 0;
}
