/*
 * Runs each update in a forked worker process, so that one that overruns its deadline can be
 * killed without ending the teller. The record travels over a socket pair and comes back as the
 * answer, and the worker is kept for the next request. When no whole answer comes, the worker is
 * killed and reaped first, and only then are the stored balances read to decide what happened.
 */
#include "bounded_update.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace teller {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single poll, so keep_waiting is asked about every 100 ms while nothing arrives.
constexpr auto tick = std::chrono::milliseconds(100);

// Reads or writes all of a record; false at the end of the socket or on an
// error. MSG_NOSIGNAL: a peer gone is an error, never a SIGPIPE.
bool send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receive_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Step 2, in the worker: one update per request until the teller goes.
[[noreturn]] void serve_updates(const AtmLink& atm, pid_t teller, int fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != teller) _exit(1);  // the teller went before the death signal was set
    // fork copies the signal mask, so signals the teller had blocked would stay blocked here too.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ATM_CUSTOMER record;
    while (receive_all(fd, &record, sizeof record)) {
        // The result is not lost: the record sent back carries it, with an empty first name for no
        // match.
        atm.update(&record);
        bool sent = send_all(fd, &record, sizeof record);
        explicit_bzero(&record, sizeof record);
        if (!sent) break;
    }
    explicit_bzero(&record, sizeof record);
    // _exit skips the exit handlers and stdio buffers copied from the teller by fork.
    _exit(0);
}

bool same_balances(const ATM_CUSTOMER& a, const ATM_CUSTOMER& b) {
    return field_text(a.checking_balance, sizeof a.checking_balance) ==
               field_text(b.checking_balance, sizeof b.checking_balance) &&
           field_text(a.savings_balance, sizeof a.savings_balance) ==
               field_text(b.savings_balance, sizeof b.savings_balance);
}

// Waits for the worker's answer until the deadline or keep_waiting says no.
enum class Answer { came, ended, late, given_up };

Answer await_answer(int fd, ATM_CUSTOMER* answer, Clock::time_point deadline,
                    const std::function<bool()>& keep_waiting) {
    size_t got = 0;
    char* p = reinterpret_cast<char*>(answer);
    for (;;) {
        auto left = deadline - Clock::now();
        auto wait = left < tick ? left : Clock::duration(tick);
        // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout that spins.
        // With 250 ms left and no data the polls last about 100, 100 and 50 ms; at zero or below,
        // poll is skipped and the answer is late.
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = ms > 0 ? poll(&pfd, 1, ms) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            // The stream may deliver the record in pieces, so got carries over between rounds.
            // MSG_DONTWAIT keeps this call from blocking past the deadline.
            ssize_t n = recv(fd, p + got, sizeof *answer - got, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return Answer::ended;
            got += static_cast<size_t>(n);
            if (got == sizeof *answer) return Answer::came;
            continue;
        }
        if (Clock::now() >= deadline) return Answer::late;
        if (keep_waiting && !keep_waiting()) return Answer::given_up;
    }
}

}  // namespace

bool UpdateWorker::start() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Taken before the fork, so the worker can tell by getppid whether its parent has already
    // gone.
    const pid_t teller = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        serve_updates(atm_, teller, fds[1]);
    }
    // With the teller's copy of this end left open, a dead worker would never show as end of
    // stream.
    close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
    return true;
}

void UpdateWorker::stop() {
    if (pid_ < 0) return;
    close(fd_);
    kill(pid_, SIGKILL);
    // Once reaped, the worker can change nothing more, which judge_after_stop relies on.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = fd_ = -1;
}

// Sends the request, to a new worker when there is none or the last one
// has died since (then nothing reached it).
bool UpdateWorker::send(const ATM_CUSTOMER& record) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (pid_ < 0 && !start()) return false;
        // A failed send means the record did not arrive whole, and the worker updates only on a
        // whole one, so the second attempt cannot apply it twice.
        if (send_all(fd_, &record, sizeof record)) return true;
        stop();
    }
    return false;
}

// Step 4, after the worker is reaped.
UpdateEnd UpdateWorker::judge_after_stop(ATM_CUSTOMER* record, const ATM_CUSTOMER& meant,
                                         const ATM_CUSTOMER& before) {
    ATM_CUSTOMER now;
    memset(&now, 0, sizeof now);
    memcpy(now.pin_number, meant.pin_number, sizeof now.pin_number);
    UpdateEnd end = UpdateEnd::unreadable;
    if (atm_.query(&now)) {
        // With 100 before and 150 meant, a stored 150 is done, 100 is not_done and 120 is
        // in_doubt. If meant equals before, the first test wins and the result is done.
        end = same_balances(now, meant)    ? UpdateEnd::done
              : same_balances(now, before) ? UpdateEnd::not_done
                                           : UpdateEnd::in_doubt;
        memcpy(record, &now, sizeof now);
    }
    explicit_bzero(&now, sizeof now);
    return end;
}

UpdateEnd UpdateWorker::update(ATM_CUSTOMER* record, const ATM_CUSTOMER& before,
                               std::chrono::steady_clock::time_point deadline,
                               const std::function<bool()>& keep_waiting, bool* given_up) {
    *given_up = false;
    if (!send(*record)) return UpdateEnd::cannot_run;
    ATM_CUSTOMER answer;
    memset(&answer, 0, sizeof answer);
    Answer a = await_answer(fd_, &answer, deadline, keep_waiting);
    UpdateEnd end;
    if (a == Answer::came) {
        memcpy(record, &answer, sizeof answer);
        end = record->first_name[0] != 0 ? UpdateEnd::done : UpdateEnd::no_match;
    } else {
        *given_up = a == Answer::given_up;
        ATM_CUSTOMER meant;
        memcpy(&meant, record, sizeof meant);
        // Needed even when the worker ended by itself, to reap it. Closing the socket also
        // discards a late answer, which the next update would otherwise take for its own.
        stop();
        end = judge_after_stop(record, meant, before);
        explicit_bzero(&meant, sizeof meant);
    }
    explicit_bzero(&answer, sizeof answer);
    return end;
}

}  // namespace teller
