// Child processes for tests, with pipes to their standard input and output:
// one interface over both platforms (child_process_unix.cpp: fork and exec,
// signals; child_process_win.cpp: CreateProcess, TerminateProcess,
// SuspendThread), so that one list of process cases runs on either. On
// Windows every child is in a job that kills its processes when this
// process ends, however it ends (a test's timeout included), so that no
// child outlives its test holding the table; children may be started from
// several threads at once.
#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <functional>
#endif
#include <string>
#include <vector>

namespace terv_test {

// The exit code of a child that kill_now() ended, on every platform.
constexpr int killed_exit_code = 128 + 9;

// How a child starts, beyond its arguments.
struct ChildOptions {
    // Changes to the environment it gets (this process's otherwise):
    // "NAME=VALUE" sets NAME, "NAME" removes it.
    std::vector<std::string> environment;
    // Its standard error on its output pipe (else this process's).
    bool error_to_output = false;
    // Started stopped, before it runs any of its code: resume() lets it go.
    bool stopped = false;
};

class Child {
public:
    // Runs argv[0] with the given arguments; its standard error is this
    // process's.
    explicit Child(const std::vector<std::string>& argv);
    Child(const std::vector<std::string>& argv, const ChildOptions& options);
#ifndef _WIN32
    // Runs fn in a forked copy of this process; its return value is the exit code.
    explicit Child(const std::function<int()>& fn);
    pid_t pid() const { return pid_; }
#else
    unsigned long pid() const { return pid_; }
    // Why it was not started (GetLastError), when started() is false.
    unsigned long start_error() const { return start_error_; }
#endif
    ~Child();  // kills a child still running, and waits for it
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child was started at all.
    bool started() const;
    // One line of the child's output without its line end; empty at end of output.
    std::string read_line();
    // The same, waiting at most `seconds` for the whole line; past that the
    // child is ended (kill_now), *in_time is false and the part read so far
    // is returned.
    std::string read_line_within(double seconds, bool* in_time);
    // Everything the child writes until it closes its output.
    std::string read_all();
    // Writes text to the child's standard input; false, with nothing more
    // written, once the child no longer reads it (it has ended, or closed
    // its input), which is no failure of this process.
    bool send(const std::string& text);
    void close_input();
    // Ends the child at once, wherever it is (exit code killed_exit_code).
    void kill_now();
    // Stops the child where it is, and returns once it no longer runs;
    // resume() lets it go on. A stopped child is still alive.
    void stop();
    void resume();
    // Waits for the child; its exit code (killed_exit_code when killed).
    int wait();
    // The same, waiting at most `seconds`; -1 (child still running) after that.
    int wait_for(double seconds);

private:
#ifdef _WIN32
    void* process_ = nullptr;  // HANDLEs
    void* thread_ = nullptr;
    void* to_child_ = nullptr;
    void* from_child_ = nullptr;
    unsigned long pid_ = 0;
    unsigned long start_error_ = 0;
#else
    void start(const std::function<void()>& in_child, bool error_to_output = false,
               bool stopped = false);
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
#endif
    int status_ = -1;
};

// Runs argv to its end; its output, and its exit code in *code.
inline std::string run_to_end(const std::vector<std::string>& argv, int* code) {
    Child child(argv);
    child.close_input();
    std::string out = child.read_all();
    *code = child.wait();
    return out;
}

}  // namespace terv_test
