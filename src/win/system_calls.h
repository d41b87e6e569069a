// Every KERNEL32 and ADVAPI32 function that src/win calls, in one table:
// one row per function, called as sys::Name(...). A row holds null, which
// calls the real function, or a replacement; the fault build of the DLL
// (tests/win/faults, TERV_FAULTS) makes each row's call fail when a test's
// plan says so (fault_plan.cpp), as the tests' fault matrix does. Nothing
// of this is on ATM's common path: a query, and an update that finds its
// entry free, call no platform function at all.
//
// Each row: the function, and what it returns when it fails (the last
// error is set as well); functions that cannot fail, or whose failure is
// not a result (GetLastError, the SRW lock, the clock), have no failure
// value and are never failed.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <stdint.h>

#define TERV_SYSTEM_CALLS(FAILS, NEVER_FAILS)                      \
    FAILS(AddAccessAllowedAce, FALSE)                              \
    FAILS(AddMandatoryAce, FALSE)                                  \
    FAILS(CloseHandle, FALSE)                                      \
    FAILS(ConvertSidToStringSidA, FALSE)                           \
    FAILS(CopySid, FALSE)                                          \
    FAILS(CreateEventA, nullptr)                                   \
    FAILS(CreateFileMappingA, nullptr)                             \
    FAILS(CreateMutexA, nullptr)                                   \
    FAILS(EqualSid, FALSE)                                         \
    FAILS(GetAce, FALSE)                                           \
    FAILS(GetModuleHandleExA, FALSE)                               \
    FAILS(GetSecurityInfo, error)                                  \
    FAILS(GetTokenInformation, FALSE)                              \
    FAILS(InitializeAcl, FALSE)                                    \
    FAILS(InitializeSecurityDescriptor, FALSE)                     \
    FAILS(IsValidSid, FALSE)                                       \
    FAILS(MapViewOfFile, nullptr)                                  \
    FAILS(OpenEventA, nullptr)                                     \
    FAILS(OpenProcessToken, FALSE)                                 \
    FAILS(ProcessIdToSessionId, FALSE)                             \
    FAILS(ReleaseMutex, FALSE)                                     \
    FAILS(SetEvent, FALSE)                                         \
    FAILS(SetSecurityDescriptorDacl, FALSE)                        \
    FAILS(SetSecurityDescriptorOwner, FALSE)                       \
    FAILS(SetSecurityDescriptorSacl, FALSE)                        \
    FAILS(SwitchToThread, FALSE) /* did not switch */              \
    FAILS(SystemFunction036, FALSE) /* RtlGenRandom */             \
    FAILS(UnmapViewOfFile, FALSE)                                  \
    FAILS(VirtualQuery, 0)                                         \
    FAILS(WaitForSingleObject, WAIT_FAILED)                        \
    NEVER_FAILS(AcquireSRWLockExclusive)                           \
    NEVER_FAILS(GetCurrentProcess)                                 \
    NEVER_FAILS(GetCurrentProcessId)                               \
    NEVER_FAILS(GetLastError)                                      \
    NEVER_FAILS(GetSidSubAuthority)                                \
    NEVER_FAILS(GetSidSubAuthorityCount)                           \
    NEVER_FAILS(GetTickCount64)                                    \
    NEVER_FAILS(LocalFree)                                         \
    NEVER_FAILS(OutputDebugStringA)                                \
    NEVER_FAILS(ReleaseSRWLockExclusive)                           \
    NEVER_FAILS(SetLastError)                                      \
    NEVER_FAILS(Sleep)

namespace terv {

// The rows' numbers, in the table's order.
enum class Row : unsigned {
#define TERV_ROW_NUMBER(name, ...) name,
    TERV_SYSTEM_CALLS(TERV_ROW_NUMBER, TERV_ROW_NUMBER)
#undef TERV_ROW_NUMBER
    count
};

// The table: null in a row calls the real function.
struct SystemCalls {
#define TERV_ROW_POINTER(name, ...) decltype(&::name) name;
    TERV_SYSTEM_CALLS(TERV_ROW_POINTER, TERV_ROW_POINTER)
#undef TERV_ROW_POINTER
};
// Constant-initialized (constinit where it is defined).
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern SystemCalls system_calls;

// The fault build: whether the plan fails this call of row r now, and
// with which last error (ERROR_ALREADY_EXISTS for a create: the call is
// made, and says it opened an object that existed).
#if TERV_FAULTS
bool fault_now(Row r, DWORD* error);
// The word the plan adds to the table's name ("" for none).
const char* fault_cell();
// Notes what a call of row r returned, where the plan traces that row
// (the last error is kept).
void fault_trace(Row r, uint64_t result);

// A call's result as a number: a handle or address, or a BOOL, DWORD or size.
template <typename T>
uint64_t result_word(T* result) {
    return reinterpret_cast<uintptr_t>(result);
}
template <typename T>
uint64_t result_word(T result) {
    return static_cast<uint64_t>(result);
}
#else
constexpr bool fault_now(Row, DWORD*) { return false; }
#endif

template <typename F>
inline F row_or_real(F row, F real) {
    return row != nullptr ? row : real;
}

// The call through one row: Parts names the row (its number, its real
// function, its replacement, its failure value); the wrapper takes the
// real function's own parameters, so that arguments convert at the call
// as they would in a direct call.
template <typename Parts, typename F>
struct Call;

#if defined(__i386__)
#define TERV_WINAPI_POINTER __stdcall*
#else
#define TERV_WINAPI_POINTER *
#endif

template <typename Parts, typename R, typename... P>
struct Call<Parts, R(TERV_WINAPI_POINTER)(P...)> {
    static R call(P... p) {
        auto fn = row_or_real(Parts::row(), Parts::real());
        if constexpr (Parts::can_fail) {
            DWORD error;
            if (fault_now(Parts::number, &error)) {
                if (error != ERROR_ALREADY_EXISTS) {
                    ::SetLastError(error);
                    return static_cast<R>(Parts::failed(error));
                }
                R result = fn(p...);
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return result;
            }
#if TERV_FAULTS
            R result = fn(p...);
            fault_trace(Parts::number, result_word(result));
            return result;
#endif
        }
        return fn(p...);
    }
};

namespace sys {

// NOLINTBEGIN(bugprone-macro-parentheses): a name declared, not an expression
#define TERV_ROW_PARTS(name, can, failure)                                    \
    struct name##_row {                                                       \
        static constexpr Row number = Row::name;                              \
        static constexpr bool can_fail = can;                                 \
        static auto real() { return &::name; }                                \
        static auto row() { return system_calls.name; }                       \
        static auto failed([[maybe_unused]] DWORD error) { return failure; }  \
    };                                                                        \
    inline constexpr auto name = &Call<name##_row, decltype(&::name)>::call;
#define TERV_ROW_CALL_FAILS(name, failure) TERV_ROW_PARTS(name, true, failure)
#define TERV_ROW_CALL(name) TERV_ROW_PARTS(name, false, 0)
TERV_SYSTEM_CALLS(TERV_ROW_CALL_FAILS, TERV_ROW_CALL)
// NOLINTEND(bugprone-macro-parentheses)
#undef TERV_ROW_CALL_FAILS
#undef TERV_ROW_CALL
#undef TERV_ROW_PARTS

}  // namespace sys

}  // namespace terv
