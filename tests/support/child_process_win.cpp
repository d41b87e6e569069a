// Child processes on Windows (child_process.h). A child's standard input
// and output are pipes. The child inherits its own pipe ends (and this
// process's standard error, unless it writes errors to its output) and
// nothing else: they are the only handles listed for it
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that a child another thread
// starts meanwhile does not get them and keep a pipe open. It starts
// suspended, is put in the job of this process's children (killed when the
// job's last handle, this process's, closes), and then runs.
// stop() suspends the child's first thread, which is the only one that
// runs the tests' clients: SuspendThread only asks for the suspension, and
// GetThreadContext returns once the thread is really held.
#include "child_process.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <thread>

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

HANDLE children_job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j != nullptr)
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

bool same_name(const char* var, const std::string& change) {
    size_t n = change.find('=');
    if (n == std::string::npos) n = change.size();
    return _strnicmp(var, change.c_str(), n) == 0 && var[n] == '=';
}

// This process's environment block with the changes made (empty: no change).
std::string environment_block(const std::vector<std::string>& changes) {
    if (changes.empty()) return "";
    std::string block;
    char* env = GetEnvironmentStringsA();
    for (const char* p = env; *p != '\0'; p += strlen(p) + 1) {
        bool changed = false;
        for (const std::string& c : changes) changed = changed || same_name(p, c);
        if (!changed) block.append(p, strlen(p) + 1);
    }
    FreeEnvironmentStringsA(env);
    for (const std::string& c : changes)
        if (c.find('=') != std::string::npos) block.append(c.c_str(), c.size() + 1);
    block += '\0';
    return block;
}

// An inheritable copy of this process's standard error, or null.
HANDLE inheritable_error() {
    HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (e == nullptr || e == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) : Child(argv, ChildOptions{}) {}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, nullptr, 0)) abort();
    if (!CreatePipe(&out_read, &out_write, nullptr, 0)) abort();
    SetHandleInformation(in_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    HANDLE error = options.error_to_output ? out_write : inheritable_error();
    HANDLE inherited[3] = {in_read, out_write, error};
    const DWORD listed_count = error != nullptr && error != out_write ? 3 : 2;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_space(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_space.data());
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  listed_count * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_read;
    si.StartupInfo.hStdOutput = out_write;
    si.StartupInfo.hStdError = error;
    si.lpAttributeList = listed ? list : nullptr;
    const std::string env = environment_block(options.environment);
    PROCESS_INFORMATION pi{};
    // A start that fails for want of the system's resources (many starts
    // at once) is tried again: it says nothing of the program.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) Sleep(50);
        std::string line = command_line(argv);
        std::string block = env;
        started = CreateProcessA(argv[0].c_str(), &line[0], nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                 block.empty() ? nullptr : &block[0], nullptr, &si.StartupInfo,
                                 &pi) != 0;
        if (!started) start_error_ = GetLastError();
    }
    if (listed) DeleteProcThreadAttributeList(list);
    if (started) {
        process_ = pi.hProcess;
        thread_ = pi.hThread;
        pid_ = pi.dwProcessId;
        AssignProcessToJobObject(children_job(), pi.hProcess);
        if (!options.stopped) ResumeThread(pi.hThread);
    } else {
        status_ = 127;  // as a failed exec on POSIX
    }
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (error != nullptr && error != out_write) CloseHandle(error);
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

// The read blocks in a thread of its own; past the deadline the child is
// ended, which closes its end of the pipe and so ends the read.
std::string Child::read_line_within(double seconds, bool* in_time) {
    std::string line;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) abort();
    std::thread reader([&] {
        line = read_line();
        SetEvent(done);
    });
    *in_time = WaitForSingleObject(done, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0;
    if (!*in_time) kill_now();
    reader.join();
    CloseHandle(done);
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

bool Child::send(const std::string& text) {
    DWORD n;
    for (size_t done = 0; done < text.size(); done += n) {
        if (!WriteFile(h(to_child_), text.data() + done, static_cast<DWORD>(text.size() - done),
                       &n, nullptr)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return false;
            abort();
        }
        if (n == 0) abort();
    }
    return true;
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

}  // namespace terv_test
