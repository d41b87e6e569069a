#include "bounded_update.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace teller {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tick = std::chrono::milliseconds(100);

// Step 1, in the child. Only async-signal-safe calls and ATM.
[[noreturn]] void update_in_child(const AtmLink& atm, ATM_CUSTOMER* record, pid_t parent,
                                  int out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the teller went before the death signal was set
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    atm.update(record);
    const char* p = reinterpret_cast<const char*>(record);
    size_t left = sizeof *record;
    while (left > 0) {
        ssize_t n = write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    explicit_bzero(record, sizeof *record);
    _exit(0);
}

// Reads the child's record; true once all of it has come. *ended is set
// at the end of the pipe.
bool read_record(int in, ATM_CUSTOMER* record, size_t* got, bool* ended) {
    char* p = reinterpret_cast<char*>(record);
    ssize_t n = read(in, p + *got, sizeof *record - *got);
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) {
        *ended = true;
        return false;
    }
    *got += static_cast<size_t>(n);
    return *got == sizeof *record;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool same_balances(const ATM_CUSTOMER& a, const ATM_CUSTOMER& b) {
    return field_text(a.checking_balance, sizeof a.checking_balance) ==
               field_text(b.checking_balance, sizeof b.checking_balance) &&
           field_text(a.savings_balance, sizeof a.savings_balance) ==
               field_text(b.savings_balance, sizeof b.savings_balance);
}

// Step 4, after the child is reaped.
UpdateEnd judge_after_kill(const AtmLink& atm, ATM_CUSTOMER* record, const ATM_CUSTOMER& meant,
                           const ATM_CUSTOMER& before) {
    ATM_CUSTOMER now;
    memcpy(&now, record, sizeof now);
    memcpy(now.pin_number, meant.pin_number, sizeof now.pin_number);
    UpdateEnd end = UpdateEnd::in_doubt;
    if (!atm.query(&now)) end = UpdateEnd::in_doubt;  // the table cannot be read now
    else if (same_balances(now, meant)) end = UpdateEnd::done;
    else if (same_balances(now, before)) end = UpdateEnd::not_done;
    memcpy(record, &now, sizeof now);
    explicit_bzero(&now, sizeof now);
    return end;
}

}  // namespace

UpdateEnd bounded_update(const AtmLink& atm, ATM_CUSTOMER* record, const ATM_CUSTOMER& before,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& keep_waiting, bool* given_up) {
    *given_up = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return UpdateEnd::cannot_run;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return UpdateEnd::cannot_run;
    }
    if (pid == 0) {
        close(fds[0]);
        update_in_child(atm, record, parent, fds[1]);
    }
    close(fds[1]);
    ATM_CUSTOMER meant, answer;
    memcpy(&meant, record, sizeof meant);
    memset(&answer, 0, sizeof answer);
    size_t got = 0;
    bool ended = false, complete = false;
    for (;;) {
        auto now = Clock::now();
        auto wait = deadline - now < tick ? deadline - now : Clock::duration(tick);
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = ms > 0 ? poll(&p, 1, ms) : 0;
        if (ready > 0) {
            complete = read_record(fds[0], &answer, &got, &ended);
            if (complete || ended) break;
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (Clock::now() >= deadline) break;
        if (keep_waiting && !keep_waiting()) {
            *given_up = true;
            break;
        }
    }
    close(fds[0]);
    UpdateEnd end;
    if (complete) {
        reap(pid);
        memcpy(record, &answer, sizeof answer);
        end = record->first_name[0] != 0 ? UpdateEnd::done : UpdateEnd::no_match;
    } else {
        kill(pid, SIGKILL);
        reap(pid);
        end = judge_after_kill(atm, record, meant, before);
    }
    explicit_bzero(&meant, sizeof meant);
    explicit_bzero(&answer, sizeof answer);
    return end;
}

}  // namespace teller
