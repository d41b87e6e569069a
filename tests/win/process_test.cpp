// What only Windows has to show about TERV.DLL across processes (the cases
// of every platform are tests/shared_table_test.cpp): the export by ordinal,
// a 32-bit client beside a 64-bit one, and a table of another owner.
#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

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

}  // namespace
