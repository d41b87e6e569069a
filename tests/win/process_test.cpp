// What only Windows has to show about TERV.DLL across processes (the cases
// of every platform are tests/shared_table_test.cpp): the export by ordinal,
// a 32-bit client beside a 64-bit one, a table of another owner, and the
// wake event that a writer's release sets for one asleep on its lock.
#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"
#include "support/table_view.h"

using namespace terv_test;

#include "user_names.h"

namespace {

using terv_test::program_dir;
using terv_test::table_name;
using terv_test::user_sid;

const std::string initial_80617 = "Ilva|Perek|80617|7890.03|15384.42";

std::string run(const std::string& exe, const std::string& a, const std::string& b,
                int* code = nullptr) {
    int status;
    std::string out = run_to_end({exe, a, b}, &status);
    if (code) *code = status;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Module, OrdinalOneAndNameResolveToTheSameAddress) {
    HMODULE h = LoadLibraryA("TERV");
    ASSERT_NE(h, nullptr);
    FARPROC by_name = GetProcAddress(h, "ATM");
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(by_name));
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(2)), nullptr);
    FreeLibrary(h);
}

#if defined(TERV_WIN32_CLIENT)
std::string record_text(const ATM_CUSTOMER& c) {
    return text(c.first_name, 20) + "|" + text(c.last_name, 20) + "|" + text(c.pin_number, 6) +
           "|" + text(c.checking_balance, 9) + "|" + text(c.savings_balance, 9);
}

std::string update(const char* pin, const char* chk, const char* sav) {
    ATM_CUSTOMER c = query(pin);
    set_text(c.checking_balance, chk);
    set_text(c.savings_balance, sav);
    ATM(ATM_UPDATE, &c);
    return record_text(c);
}

// A 32-bit client (the win32 build's) beside this 64-bit process.
TEST(Processes, ThirtyTwoAndSixtyFourBitProcessesShareOneTable) {
    EXPECT_EQ(update("80617", "64.64", "64.00"), "Ilva|Perek|80617|64.64|64.00");
    EXPECT_EQ(run(TERV_WIN32_CLIENT, "query", "80617"), "Ilva|Perek|80617|64.64|64.00");
    int code;
    std::string out = run_to_end({TERV_WIN32_CLIENT, "update", "80617", "32.32", "32.00"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "Ilva|Perek|80617|32.32|32.00\n");
    EXPECT_EQ(record_text(query("80617")), "Ilva|Perek|80617|32.32|32.00");
}
#endif

// A table's image, as a client that holds it sees it (its one page: the
// table and the secret at the page's end).
std::string table_image(const std::string& name) {
    Child holder({ATM_TOOL_PATH, "hold", "80617"});
    if (holder.read_line() != initial_80617 || holder.read_line() != "ready") return "";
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
    int code = 0;
    EXPECT_EQ(run(ATM_TOOL_PATH, "query", "80617", &code), "");
    EXPECT_EQ(code, 3);  // no customer: the table was not used
    CloseHandle(squat);
    EXPECT_EQ(run(ATM_TOOL_PATH, "query", "80617"), initial_80617);
}

// A writer that lets go of an entry's lock while another sleeps on it sets
// the entry's wake event, and the sleeper's wait ends signalled: without
// that it would get in only once its sleep timed out. The sleeper is the
// fault build's client, whose waits (WaitForSingleObject) the build
// traces: "<row> 0" signalled, "<row> 258" timed out. The holder is a
// writer stopped inside its lock, resumed once the sleeper's trace shows a
// timed-out wait. A release can fall between one wait and the next look
// at the lock (the sleeper then takes the lock without waiting again), so
// rounds go on until one wait ends signalled, or up to `rounds`; with the
// wake gone no wait ever does.
TEST(Wake, AWritersReleaseWakesAWriterAsleepOnItsLock) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");
    TableView view;
    ASSERT_NE(view.table(), nullptr);
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    const std::string trace = std::string(temp, n) + "terv-wake-" +
                              std::to_string(GetCurrentProcessId()) + ".log";
    const std::string timed_out = "WaitForSingleObject " + std::to_string(WAIT_TIMEOUT);
    const std::string signalled = "WaitForSingleObject " + std::to_string(WAIT_OBJECT_0);
    constexpr int rounds = 10;
    std::string seen;
    int woken = 0;
    Child writer({ATM_TOOL_PATH, "hammer", "29058"});
    ASSERT_EQ(writer.read_line(), "ready");
    for (int round = 0; round < rounds && woken == 0; ++round) {
        ChildOptions traced;
        traced.environment = {"TERV_FAULT_TRACE=WaitForSingleObject " + trace};
        Child sleeper({FAULT_CLIENT_PATH, "update-on-go", "29058", "7.00"}, traced);
        ASSERT_EQ(sleeper.read_line(), "ready");
        DeleteFileA(trace.c_str());  // what attaching waited for
        // The lock is held for a small part of each update: stop the writer
        // until the table shows it holding the lock of entry 1, letting it
        // run for about half a millisecond between tries (with less, on two
        // busy cores, it hardly runs at all and is stopped where it was).
        bool inside = false;
        const ULONGLONG until = GetTickCount64() + 10000;
        for (int tries = 0; !inside && GetTickCount64() < until; ++tries) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + tries % 97 * 10));
            writer.stop();
            inside = view.locked(1);
            if (!inside) writer.resume();
        }
        ASSERT_TRUE(inside) << "the writer was never stopped holding the lock";
        sleeper.send("\n");
        std::vector<std::string> lines;
        for (int looks = 0; looks < 10000; ++looks) {
            lines = lines_of(trace);
            if (std::find(lines.begin(), lines.end(), timed_out) != lines.end()) break;
            Sleep(1);
        }
        writer.resume();
        ASSERT_NE(std::find(lines.begin(), lines.end(), timed_out), lines.end())
            << "the sleeper never slept on the lock";
        EXPECT_EQ(sleeper.read_line(), "served Oms|Tulve|29058|7.00|7.00");
        lines = lines_of(trace);
        const auto count = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
        woken = static_cast<int>(count(signalled));
        seen += " " + std::to_string(count(timed_out)) + "/" + std::to_string(woken);
        EXPECT_EQ(static_cast<size_t>(count(timed_out) + woken), lines.size()) << "a wait failed";
    }
    DeleteFileA(trace.c_str());
    EXPECT_GT(woken, 0) << "no wait ended signalled in " << rounds
                        << " rounds (timed out/signalled:" << seen << ")";
    printf("waits timed out/signalled per round:%s\n", seen.c_str());
}

}  // namespace
