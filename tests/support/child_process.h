// Child processes for tests: started by fork and exec (or fork alone), with
// pipes to their standard input and output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace terv_test {

class Child {
public:
    // Runs argv[0] with the given arguments.
    explicit Child(const std::vector<std::string>& argv);
    // Runs fn in a forked copy of this process; its return value is the exit code.
    explicit Child(const std::function<int()>& fn);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of the child's output without its newline; empty at end of output.
    std::string read_line();
    // Everything the child writes until it closes its output.
    std::string read_all();
    void close_input();
    void kill_now();  // SIGKILL
    // Waits for the child; its exit code, or 128 + signal number.
    int wait();
    // The same, waiting at most `seconds`; -1 (child still running) after that.
    int wait_for(double seconds);
    pid_t pid() const { return pid_; }

private:
    void start(const std::function<void()>& in_child);
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int status_ = -1;
};

// Runs argv to its end; its output, and its exit code in *code.
std::string run_to_end(const std::vector<std::string>& argv, int* code);

}  // namespace terv_test
