// A page that faults on every access, for checks that an argument is never
// touched; POSIX mmap or Windows VirtualAlloc.
#pragma once

#include <stddef.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace terv_test {

class GuardPage {
public:
    GuardPage() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size_ = info.dwPageSize;
        p_ = VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        p_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p_ == MAP_FAILED) p_ = nullptr;
#endif
    }
    ~GuardPage() {
        if (p_ == nullptr) return;
#if defined(_WIN32)
        VirtualFree(p_, 0, MEM_RELEASE);
#else
        munmap(p_, size_);
#endif
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;
    void* get() const { return p_; }  // null when it could not be had

private:
    void* p_;
    size_t size_;
};

}  // namespace terv_test
