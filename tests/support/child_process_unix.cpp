// Child processes on POSIX systems (child_process.h).
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace terv_test {

// wait() and wait_for() report death by signal as 128 plus the signal's number, so this ties the
// header's literal 9 to the platform's SIGKILL: 137.
static_assert(killed_exit_code == 128 + SIGKILL);

void Child::start(const std::function<void()>& in_child, bool error_to_output, bool stopped) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile, which
    // would otherwise hold a pipe open past its child's end. The copies dup2 makes on 0, 1 and 2
    // don't carry the flag, so they survive execve.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ < 0) abort();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (error_to_output) dup2(out[1], 2);
        if (stopped) raise(SIGSTOP);
        in_child();
        // Reached when in_child returns, as after a failed execve. _exit runs none of the exit
        // handlers copied from the parent.
        _exit(127);
    }
    // While the parent held out[1], reads would never see end of output; while it held in[0],
    // send() would not get EPIPE.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    int st = 0;
    // Waits until the stop has taken effect; a resume() sent before it would be lost and leave the
    // child stopped.
    while (stopped && waitpid(pid_, &st, WUNTRACED) < 0) {
        if (errno != EINTR) abort();
    }
}

Child::Child(const std::vector<std::string>& argv) : Child(argv, ChildOptions{}) {}

namespace {

bool same_name(const char* var, const std::string& change) {
    size_t n = change.find('=');
    if (n == std::string::npos) n = change.size();
    // For "PATH=/x" and for "PATH" n is 4, and var[4] must be '=', so "PATHS=1" does not match.
    return strncmp(var, change.c_str(), n) == 0 && var[n] == '=';
}

// This process's environment with the changes made, built before the fork
// (the child calls only what is safe after a fork of a threaded process).
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        bool changed = false;
        for (const std::string& c : changes) changed = changed || same_name(*p, c);
        if (!changed) env.emplace_back(*p);
    }
    for (const std::string& c : changes)
        if (c.find('=') != std::string::npos) env.push_back(c);
    return env;
}

// The pointers lead into the strings of texts, which must outlive them unchanged; execve needs the
// null at the end.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
    p.push_back(nullptr);
    return p;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    const std::vector<std::string> env = environment_with(options.environment);
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    start(
        [&] {
            // Returns only on failure. No search through PATH is made, so argv[0] must be a path
            // to the program.
            execve(args[0], args.data(), envp.data());
            perror(args[0]);
        },
        options.error_to_output, options.stopped);
}

Child::Child(const std::function<int()>& fn) {
    start([&] {
        int code = fn();
        // _exit does not flush stdio, so output that fn left buffered would be lost.
        fflush(stdout);
        _exit(code);
    });
}

Child::~Child() {
    // A negative status_ means not yet reaped. Once reaped, the pid may belong to another process
    // and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        kill_now();
        wait();
    }
    close_input();
    if (from_child_ >= 0) close(from_child_);
}

std::string Child::read_line() {
    std::string line;
    // Reading byte by byte leaves whatever follows the newline in the pipe for the next call.
    char c;
    while (read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string Child::read_line_within(double seconds, bool* in_time) {
    std::string line;
    // Fixed once for the whole line, so a child trickling out bytes cannot extend it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    *in_time = true;
    for (char c = 0; c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p = {from_child_, POLLIN, 0};
        // poll takes a negative timeout as endless, so a deadline already passed counts as not
        // ready without calling it.
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            *in_time = false;
            kill_now();
            break;
        }
        // poll also reports a closed pipe as ready; the read then gives 0 and the partial line
        // returns with *in_time still true.
        if (read(from_child_, &c, 1) != 1) break;
        if (c != '\n') line += c;
    }
    return line;
}

std::string Child::read_all() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = read(from_child_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

bool Child::send(const std::string& text) {
    // SIGPIPE is held back while this thread writes, so that a child that
    // ended first makes the write fail with EPIPE instead of ending this
    // process; the signal that write raised is taken before it is let go.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    bool written = true;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(to_child_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            const struct timespec now = {0, 0};
            // The zero timeout takes a pending SIGPIPE without blocking if there is none, as when
            // the process ignores that signal.
            while (sigtimedwait(&pipe_only, nullptr, &now) == -1 && errno == EINTR) {
            }
            written = false;
            break;
        }
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

void Child::close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
}

bool Child::started() const { return pid_ > 0; }

void Child::kill_now() { kill(pid_, SIGKILL); }

void Child::stop() {
    kill(pid_, SIGSTOP);
    int st = 0;
    while (waitpid(pid_, &st, WUNTRACED) < 0) {
        if (errno != EINTR) abort();
    }
    // The child ended before the stop and this waitpid reaped it, so its code is kept here: a
    // later waitpid in wait() would fail and abort.
    if (!WIFSTOPPED(st)) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Child::resume() { kill(pid_, SIGCONT); }

int Child::wait() {
    if (status_ < 0) {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0) {
            if (errno != EINTR) abort();  // not a child of this process: a fault of the test
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

int Child::wait_for(double seconds) {
    // Time is counted in sleeps of 5 ms, not by a clock: one second is about 200 rounds and may
    // last longer. With 0 seconds it checks once and returns without sleeping.
    for (double waited = 0; status_ < 0; waited += 0.005) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else if (waited >= seconds)
            return -1;
        else
            usleep(5000);
    }
    return status_;
}

}  // namespace terv_test
