// Child processes on Windows (child_process.h). A child's standard input
// and output are pipes; only the child's ends are inheritable, and only
// while CreateProcess runs (the tests start children from one thread).
// stop() suspends the child's first thread, which is the only one that
// runs the tests' clients: SuspendThread only asks for the suspension, and
// GetThreadContext returns once the thread is really held.
#include "child_process.h"

#include <stdlib.h>
#include <windows.h>

namespace terv_test {

namespace {

HANDLE h(void* p) { return static_cast<HANDLE>(p); }

// A command line that hands each argument to the child as it is (the
// tests' arguments hold no quotes).
std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        line += a.find(' ') == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
    }
    return line;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, &sa, 0)) abort();
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) abort();
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = command_line(argv);
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(argv[0].c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &si, &pi)) {
        process_ = pi.hProcess;
        thread_ = pi.hThread;
    } else {
        status_ = 127;  // as a failed exec on POSIX
    }
    CloseHandle(in_read);
    CloseHandle(out_write);
    to_child_ = in_write;
    from_child_ = out_read;
}

Child::~Child() {
    if (process_ != nullptr) {
        if (status_ < 0) {
            kill_now();
            wait();
        }
        CloseHandle(h(process_));
        CloseHandle(h(thread_));
    }
    close_input();
    if (from_child_ != nullptr) CloseHandle(h(from_child_));
}

bool Child::started() const { return process_ != nullptr; }

std::string Child::read_line() {
    std::string line;
    char c;
    DWORD n;
    while (ReadFile(h(from_child_), &c, 1, &n, nullptr) && n == 1 && c != '\n')
        if (c != '\r') line += c;
    return line;
}

std::string Child::read_all() {
    std::string all;
    char buf[256];
    DWORD n;
    while (ReadFile(h(from_child_), buf, sizeof buf, &n, nullptr) && n > 0)
        for (DWORD i = 0; i < n; ++i)
            if (buf[i] != '\r') all += buf[i];
    return all;
}

void Child::send(const std::string& text) {
    DWORD n;
    for (size_t done = 0; done < text.size(); done += n) {
        if (!WriteFile(h(to_child_), text.data() + done, static_cast<DWORD>(text.size() - done),
                       &n, nullptr) ||
            n == 0)
            abort();
    }
}

void Child::close_input() {
    if (to_child_ != nullptr) CloseHandle(h(to_child_));
    to_child_ = nullptr;
}

void Child::kill_now() {
    if (process_ != nullptr) TerminateProcess(h(process_), killed_exit_code);
}

void Child::stop() {
    if (thread_ == nullptr) return;
    if (SuspendThread(h(thread_)) == static_cast<DWORD>(-1)) abort();
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(h(thread_), &context);
}

void Child::resume() {
    if (thread_ != nullptr) ResumeThread(h(thread_));
}

int Child::wait() { return wait_for(-1); }

int Child::wait_for(double seconds) {
    if (status_ >= 0 || process_ == nullptr) return status_;
    DWORD ms = seconds < 0 ? INFINITE : static_cast<DWORD>(seconds * 1000);
    if (WaitForSingleObject(h(process_), ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(h(process_), &code);
    status_ = static_cast<int>(code);
    return status_;
}

std::string run_to_end(const std::vector<std::string>& argv, int* code) {
    Child child(argv);
    child.close_input();
    std::string out = child.read_all();
    *code = child.wait();
    return out;
}

}  // namespace terv_test
