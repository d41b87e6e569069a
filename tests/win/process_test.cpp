// TERV.DLL across real Windows processes under Wine: the driver (this test)
// and atm_client.exe, each loading the module by name.
#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "TERV.h"

namespace {

typedef void(TERV_CALL* AtmFn)(uint32_t, P_ATM_CUSTOMER);

const char* const initial_80617 = "Ilva|Perek|80617|7890.03|15384.42";
const char* const initial_29058 = "Oms|Tulve|29058|34.23|196.44";

std::string program_dir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// A started client with its standard output on a pipe.
struct Client {
    PROCESS_INFORMATION pi{};
    HANDLE out = nullptr;
    bool started = false;

    Client(const std::string& exe, const std::string& args) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE write_end;
        if (!CreatePipe(&out, &write_end, &sa, 0)) return;
        SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write_end;
        si.hStdError = write_end;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string line = "\"" + exe + "\" " + args;
        started = CreateProcessA(exe.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi) != 0;
        CloseHandle(write_end);
    }
    ~Client() {
        if (started) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (out != nullptr) CloseHandle(out);
    }
    // One line of output, without its end.
    std::string line() {
        std::string s;
        char c;
        DWORD n;
        while (ReadFile(out, &c, 1, &n, nullptr) && n == 1 && c != '\n')
            if (c != '\r') s += c;
        return s;
    }
    DWORD wait_exit() {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }
};

// Runs a client to its end: its output's first line, "exit N" if it failed.
std::string run(const std::string& exe, const std::string& args) {
    Client c(exe, args);
    if (!c.started) return "not started";
    std::string out = c.line();
    DWORD code = c.wait_exit();
    return code == 0 ? out : "exit " + std::to_string(code);
}

std::string client_exe() { return program_dir() + "atm_client.exe"; }

std::string record_text(const ATM_CUSTOMER& c) {
    char buf[128];
    snprintf(buf, sizeof buf, "%.20s|%.20s|%.6s|%.9s|%.9s", (const char*)c.first_name,
             (const char*)c.last_name, (const char*)c.pin_number,
             (const char*)c.checking_balance, (const char*)c.savings_balance);
    return buf;
}

template <size_t N>
void set_text(uint8_t (&field)[N], const char* text) {
    size_t n = strlen(text);
    memset(field, 0, N);
    memcpy(field, text, n < N - 1 ? n : N - 1);
}

// This process's own use of the module, loaded by name as a client does.
struct Module {
    HMODULE h = LoadLibraryA("TERV");
    AtmFn atm = h ? reinterpret_cast<AtmFn>(reinterpret_cast<void (*)()>(GetProcAddress(h, "ATM"))) : nullptr;

    std::string call(uint32_t action, const char* pin, const char* chk = nullptr,
                     const char* sav = nullptr) {
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        set_text(c.pin_number, pin);
        if (action == ATM_UPDATE) {
            atm(ATM_QUERY, &c);
            set_text(c.checking_balance, chk);
            set_text(c.savings_balance, sav);
        }
        atm(action, &c);
        return record_text(c);
    }
};

TEST(Module, OrdinalOneAndNameResolveToTheSameAddress) {
    Module m;
    ASSERT_NE(m.atm, nullptr);
    FARPROC by_ordinal = GetProcAddress(m.h, MAKEINTRESOURCEA(1));
    EXPECT_EQ(reinterpret_cast<void*>(by_ordinal), reinterpret_cast<void*>(m.atm));
    EXPECT_EQ(GetProcAddress(m.h, MAKEINTRESOURCEA(2)), nullptr);
}

TEST(Processes, SecondProcessSeesTheFirstsUpdate) {
    Module m;
    ASSERT_NE(m.atm, nullptr);
    EXPECT_EQ(m.call(ATM_UPDATE, "29058", "11.11", "22.22"), "Oms|Tulve|29058|11.11|22.22");
    EXPECT_EQ(run(client_exe(), "query 29058"), "Oms|Tulve|29058|11.11|22.22");
    // And the other way round.
    EXPECT_EQ(run(client_exe(), "update 29058 3.00 4.00"), "Oms|Tulve|29058|3.00|4.00");
    EXPECT_EQ(m.call(ATM_QUERY, "29058"), "Oms|Tulve|29058|3.00|4.00");
}

TEST(Processes, TableIsInitialAgainAfterTheLastProcessEnds) {
    EXPECT_EQ(run(client_exe(), "update 80617 1.00 2.00"), "Ilva|Perek|80617|1.00|2.00");
    EXPECT_EQ(run(client_exe(), "query 80617"), initial_80617);
}

#if defined(TERV_WIN32_CLIENT)
// A 32-bit client (the win32 build's) beside this 64-bit process.
TEST(Processes, ThirtyTwoAndSixtyFourBitProcessesShareOneTable) {
    Module m;
    ASSERT_NE(m.atm, nullptr);
    EXPECT_EQ(m.call(ATM_UPDATE, "80617", "64.64", "64.00"), "Ilva|Perek|80617|64.64|64.00");
    EXPECT_EQ(run(TERV_WIN32_CLIENT, "query 80617"), "Ilva|Perek|80617|64.64|64.00");
    EXPECT_EQ(run(TERV_WIN32_CLIENT, "update 80617 32.32 32.00"), "Ilva|Perek|80617|32.32|32.00");
    EXPECT_EQ(m.call(ATM_QUERY, "80617"), "Ilva|Perek|80617|32.32|32.00");
}
#endif

std::string table_name();

// The count of locks of entry 1 (29058) taken over from a dead writer, read
// from the table this process holds (the entry's `repairs` word, at byte
// 64 + 192 + 140 of the table).
uint32_t repairs_of_entry_1() {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, table_name().c_str());
    if (h == nullptr) return 0;
    const auto* view = static_cast<const unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    uint32_t n = 0;
    if (view != nullptr) {
        memcpy(&n, view + 64 + 192 + 140, sizeof n);
        UnmapViewOfFile(view);
    }
    CloseHandle(h);
    return n;
}

// A writer killed (TerminateProcess) at many instants of its update loop,
// until some kills landed inside the entry's lock (the table counts the
// locks taken over): the entry is whole after each kill (both balances from
// one update), and this process's next update goes on.
TEST(Processes, KilledWriterLeavesTheEntryWholeAndTheNextWriterGoesOn) {
    Module m;
    ASSERT_NE(m.atm, nullptr);
    m.call(ATM_QUERY, "29058");  // holds the table across the kills
    int round = 0;
    for (; round < 12 || (repairs_of_entry_1() == 0 && round < 200); ++round) {
        Client writer(client_exe(), "hammer 29058");
        ASSERT_TRUE(writer.started);
        ASSERT_EQ(writer.line(), "ready");
        Sleep(static_cast<DWORD>(1 + round % 4 * 5));
        ASSERT_TRUE(TerminateProcess(writer.pi.hProcess, 9));
        writer.wait_exit();
        std::string seen = m.call(ATM_QUERY, "29058");
        size_t sav = seen.rfind('|'), chk = seen.rfind('|', sav - 1);
        EXPECT_EQ(seen.substr(chk + 1, sav - chk - 1), seen.substr(sav + 1)) << "round " << round;
        std::string mine = "r" + std::to_string(round);
        EXPECT_EQ(m.call(ATM_UPDATE, "29058", mine.c_str(), mine.c_str()),
                  "Oms|Tulve|29058|" + mine + "|" + mine);
    }
    EXPECT_GT(repairs_of_entry_1(), 0u) << "no kill landed inside the lock in " << round << " rounds";
    printf("%d rounds, %u locks taken over\n", round, repairs_of_entry_1());
}

std::string table_name() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    alignas(8) unsigned char buf[256];
    DWORD len;
    BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    char* sid = nullptr;
    if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return "";
    std::string name = std::string("Local\\TERV-") + sid;
    LocalFree(sid);
    return name;
}

// What a client sees when the table cannot be had: its record untouched.
const char* const untouched_80617 = "||80617||";

TEST(Refusal, ObjectOfAnotherKindUnderTheTableNameIsNotUsed) {
    std::string name = table_name();
    ASSERT_FALSE(name.empty());
    HANDLE squat = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(squat, nullptr);
    EXPECT_EQ(run(client_exe(), "query 80617"), untouched_80617);
    CloseHandle(squat);
    EXPECT_EQ(run(client_exe(), "query 80617"), initial_80617);
}

// A table's image, as a client that holds it sees it (its one page: the
// table and the secret at the page's end).
std::string table_image(const std::string& name) {
    Client holder(client_exe(), "hold 80617");
    if (!holder.started || holder.line() != "ready") return "";
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (m == nullptr) return "";
    const void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    std::string image = view ? std::string(static_cast<const char*>(view), 4096) : "";
    if (view) UnmapViewOfFile(view);
    CloseHandle(m);
    return image;
}

// A good table under the name whose owner is not the user: created here
// with another owner (the Administrators group) where the system lets this
// process name one, and filled with a real table's image; refused by the
// module all the same.
TEST(Refusal, TableOwnedBySomeoneElseIsNotUsed) {
    std::string name = table_name();
    ASSERT_FALSE(name.empty());
    std::string image = table_image(name);
    ASSERT_EQ(image.size(), 4096u);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    HANDLE squat = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, name.c_str());
    LocalFree(sd);
    ASSERT_NE(squat, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_TRUE(GetSecurityInfo(squat, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &got) == ERROR_SUCCESS);
    char* owner_text = nullptr;
    ConvertSidToStringSidA(owner, &owner_text);
    std::string owner_sid = owner_text ? owner_text : "";
    LocalFree(owner_text);
    LocalFree(got);
    if (owner_sid != "S-1-5-32-544") {
        CloseHandle(squat);
        // Wine runs every process as the one user: no second user's object
        // can be shown here either.
        GTEST_SKIP() << "this system made the object's owner " << owner_sid
                     << ", not the Administrators group: no object of another owner can be "
                        "shown here";
    }
    void* view = MapViewOfFile(squat, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    memcpy(view, image.data(), image.size());
    UnmapViewOfFile(view);
    EXPECT_EQ(run(client_exe(), "query 80617"), untouched_80617);
    CloseHandle(squat);
    EXPECT_EQ(run(client_exe(), "query 80617"), initial_80617);
}

}  // namespace
