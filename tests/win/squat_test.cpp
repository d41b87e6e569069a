// Squats of every name TERV.DLL uses, under Wine, each by an object of
// another kind, of another owner (the Administrators group, which Wine
// lets this process name) with an open, a null and an empty DACL, or of
// the user at a lower integrity level: the names anyone can know (the
// table, the set-up mutex) are refused and free again once the squat
// goes; the names that carry the table's secret (an owner's event, read
// here from the table as only the user can) make a dead writer's lock be
// taken over all the same, within the update's bound; owner events under
// names without the secret change nothing. And the labels the objects
// carry.
#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "user_names.h"

namespace {

using terv_test::Child;
using terv_test::ChildOptions;
using terv_test::program_args;
using terv_test::table_name;
using terv_test::user_sid;

const char* const initial_80617 = "Ilva|Perek|80617|7890.03|15384.42";
// atm_tool prints no record when none came back (the table was refused).
const char* const untouched_80617 = "";

// An atm_tool client: args split at spaces. Its errors go to its output,
// and its input stays open while it lives (a holder holds until it
// closes); it is killed at the end.
std::vector<std::string> tool(const std::string& args) { return program_args("atm_tool.exe", args); }

ChildOptions errors_out(bool stopped = false) {
    ChildOptions o;
    o.error_to_output = true;
    o.stopped = stopped;
    return o;
}

// A client's first line; "hung" when it has not ended within ms.
std::string result(Child& c, DWORD ms) {
    if (c.wait_for(ms / 1000.0) < 0) return "hung";
    return c.read_line();
}

// The bound within which a refused or served client must have ended: the
// set-up wait and an update's wait for a holder it cannot judge are about
// a second each.
constexpr DWORD bound_ms = 20000;

std::string run(const std::string& args) {
    Child c(tool(args), errors_out());
    return result(c, bound_ms);
}

enum class Kind { event, mutex, mapping };

// An object named name of kind with the descriptor sddl (null: the default).
HANDLE squat(Kind kind, const std::string& name, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl != nullptr &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    SECURITY_ATTRIBUTES* psa = sd != nullptr ? &sa : nullptr;
    SetLastError(ERROR_SUCCESS);
    HANDLE h = kind == Kind::event   ? CreateEventA(psa, TRUE, FALSE, name.c_str())
               : kind == Kind::mutex ? CreateMutexA(psa, FALSE, name.c_str())
                                     : CreateFileMappingA(INVALID_HANDLE_VALUE, psa, PAGE_READWRITE,
                                                          0, 4096, name.c_str());
    DWORD error = GetLastError();
    LocalFree(sd);
    if (h != nullptr && error == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);  // not a squat: the name was taken
        return nullptr;
    }
    return h;
}

// Whether this system gave h the owner the descriptor named: Wine might not.
bool owner_is(HANDLE h, const char* sid) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
        return false;
    char* text = nullptr;
    bool same = ConvertSidToStringSidA(owner, &text) && strcmp(text, sid) == 0;
    LocalFree(text);
    LocalFree(sd);
    return same;
}

struct Squat {
    const char* what;
    Kind kind;
    std::string sddl;  // "" for the default descriptor
    const char* owner;  // the SID the squat's owner must be, or null
};

// The squats of one name; "U" in a descriptor is the user's SID.
std::vector<Squat> squats(Kind right_kind) {
    Kind other = right_kind == Kind::mutex ? Kind::event : Kind::mutex;
    return {
        {"another kind of object", other, "", nullptr},
        {"another owner, all granted to everyone", right_kind, "O:BAD:(A;;GA;;;WD)", "S-1-5-32-544"},
        {"another owner, a null DACL", right_kind, "O:BAD:NO_ACCESS_CONTROL", "S-1-5-32-544"},
        {"another owner, an empty DACL", right_kind, "O:BAD:", "S-1-5-32-544"},
        {"the user at low integrity", right_kind, "O:UD:(A;;GA;;;WD)S:(ML;;NWNRNX;;;LW)", nullptr},
    };
}

std::string with_user(std::string sddl) {
    size_t at = sddl.find("O:U");
    if (at != std::string::npos) sddl.replace(at, 3, "O:" + user_sid());
    return sddl;
}

HANDLE make(const Squat& s, const std::string& name) {
    std::string sddl = with_user(s.sddl);
    return squat(s.kind, name, sddl.empty() ? nullptr : sddl.c_str());
}

TEST(Squat, NamesAnyoneCanKnowAreRefusedAndFreeAgainAfterTheSquat) {
    struct Name {
        std::string name;
        Kind kind;
    };
    const Name names[] = {{table_name(), Kind::mapping}, {table_name() + "-attach", Kind::mutex}};
    for (const Name& n : names) {
        for (const Squat& s : squats(n.kind)) {
            SCOPED_TRACE(n.name + ": " + s.what);
            HANDLE h = make(s, n.name);
            ASSERT_NE(h, nullptr);
            if (s.owner != nullptr && !owner_is(h, s.owner)) {
                CloseHandle(h);
                ADD_FAILURE() << "this system did not give the squat the owner " << s.owner;
                continue;
            }
            EXPECT_EQ(run("query 80617"), untouched_80617);
            CloseHandle(h);
            EXPECT_EQ(run("query 80617"), initial_80617);
        }
    }
}

// The table a holder keeps, mapped here, and what this test does to it.
struct HeldTable {
    Child holder{tool("hold 80617"), errors_out()};
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;

    HeldTable() {
        // The holder prints the record it queried, then "ready".
        if (!holder.started() || holder.read_line().empty() || holder.read_line() != "ready") return;
        mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE,
                                   table_name().c_str());
        if (mapping != nullptr)
            view = static_cast<unsigned char*>(
                MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    }
    ~HeldTable() {
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
    }
    // Local\TERV-<SID>-<secret>, the secret read from the page's end.
    std::string secret_prefix() const {
        std::string s = table_name() + "-";
        for (int i = 4096 - 16; i < 4096; ++i) {
            static const char hex[] = "0123456789abcdef";
            s += hex[view[i] >> 4];
            s += hex[view[i] & 15];
        }
        return s;
    }
    // An owner id taken from the counter (next_owner, byte 16) that
    // nobody claims: the id of a writer that has died.
    uint64_t dead_id() {
        return static_cast<uint64_t>(
            InterlockedExchangeAdd64(reinterpret_cast<LONG64*>(view + 16), 1));
    }
    // Entry 1 (29058) locked by owner id, as if its writer died in the lock
    // (the lock word at byte 64 + 192 + 128: the id, thread tag 1).
    bool lock_entry_1(uint64_t id) {
        auto* owner = reinterpret_cast<LONG64*>(view + 64 + 192 + 128);
        return InterlockedCompareExchange64(owner, static_cast<LONG64>(id | uint64_t{1} << 40), 0) == 0;
    }
    uint32_t repairs_of_entry_1() const {
        uint32_t n;
        memcpy(&n, view + 64 + 192 + 140, sizeof n);
        return n;
    }
};

// (Wine opens the empty DACL's event all the same, for this user: the
// owner check refuses it. Where the user is denied an event, the probe
// cannot tell, and the fault matrix shows that case.)
TEST(Squat, ObjectsNotTheUsersUnderADeadOwnersNameDoNotKeepItsLock) {
    for (const Squat& s : squats(Kind::event)) {
        SCOPED_TRACE(s.what);
        HeldTable t;
        ASSERT_NE(t.view, nullptr);
        uint64_t id = t.dead_id();
        HANDLE h = make(s, t.secret_prefix() + "-owner-" + std::to_string(id));
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(t.lock_entry_1(id));
        uint32_t repairs = t.repairs_of_entry_1();
        std::string balances = std::to_string(id) + ".00";
        EXPECT_EQ(run("update 29058 " + balances + " " + balances),
                  "Oms|Tulve|29058|" + balances + "|" + balances);
        EXPECT_EQ(run("query 29058"), "Oms|Tulve|29058|" + balances + "|" + balances);
        EXPECT_EQ(t.repairs_of_entry_1(), repairs + 1);
        CloseHandle(h);
    }
}

// A process's record (the hold a later load of the DLL takes over) under
// the name of a client about to start, not the user's, and forged: it
// names this process's id and handles that are not the client's. The
// client does not use it, and is served.
TEST(Squat, ARecordNotTheUsersUnderAProcessesNameIsNotUsed) {
    for (const Squat& s : squats(Kind::mapping)) {
        SCOPED_TRACE(s.what);
        HeldTable t;
        ASSERT_NE(t.view, nullptr);
        Child client(tool("update 29058 7.00 8.00"), errors_out(true));
        ASSERT_TRUE(client.started());
        HANDLE h = make(s, t.secret_prefix() + "-process-" + std::to_string(client.pid()));
        ASSERT_NE(h, nullptr);
        if (s.kind == Kind::mapping) {
            auto* forged = static_cast<ULONG_PTR*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
            if (forged != nullptr) {  // the empty DACL lets nobody map it
                forged[0] = client.pid();
                for (int i = 1; i < 16; ++i) forged[i] = static_cast<ULONG_PTR>(4 * i);
                UnmapViewOfFile(forged);
            }
        }
        client.resume();
        EXPECT_EQ(result(client, bound_ms), "Oms|Tulve|29058|7.00|8.00");
        EXPECT_EQ(run("query 29058"), "Oms|Tulve|29058|7.00|8.00");
        CloseHandle(h);
    }
}

// The control of the test above: the user's own event under that name is
// a live owner's, and the update waits for it.
TEST(Squat, TheUsersOwnEventUnderAnOwnersNameKeepsItsLock) {
    HeldTable t;
    ASSERT_NE(t.view, nullptr);
    uint64_t id = t.dead_id();
    std::string sddl = with_user("O:UD:(A;;GA;;;U)");
    size_t at = sddl.find(";;;U)");
    sddl.replace(at, 5, ";;;" + user_sid() + ")");
    HANDLE h = squat(Kind::event, t.secret_prefix() + "-owner-" + std::to_string(id), sddl.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(t.lock_entry_1(id));
    {
        Child waiting(tool("update 29058 1.00 2.00"), errors_out());
        EXPECT_EQ(result(waiting, 3000), "hung");
    }
    CloseHandle(h);  // the owner ends: the lock is taken over
    EXPECT_EQ(run("update 29058 3.00 4.00"), "Oms|Tulve|29058|3.00|4.00");
}

// Owner events under the names an older build used, for the first 64 ids,
// by another owner: nothing the module names.
TEST(Squat, OwnerNamesWithoutTheSecretChangeNothing) {
    std::vector<HANDLE> held;
    for (int id = 1; id <= 64; ++id) {
        HANDLE h = squat(Kind::event, table_name() + "-owner-" + std::to_string(id),
                         "O:BAD:(A;;GA;;;WD)");
        ASSERT_NE(h, nullptr);
        held.push_back(h);
    }
    EXPECT_EQ(run("update 80617 5.00 6.00"), "Ilva|Perek|80617|5.00|6.00");
    for (HANDLE h : held) CloseHandle(h);
}

// The mandatory label of h: its level's RID and its policy, or 0, 0.
std::pair<DWORD, DWORD> label_of(HANDLE h) {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::pair<DWORD, DWORD> got{0, 0};
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        &sacl, &sd) != ERROR_SUCCESS)
        return got;
    void* ace = nullptr;
    if (sacl != nullptr && sacl->AceCount == 1 && GetAce(sacl, 0, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
        auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        PSID level = &label->SidStart;
        got = {*GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1u), label->Mask};
    }
    LocalFree(sd);
    return got;
}

// Every object a holder keeps is labelled medium, no read, write or
// execute up: the table, its owner event, its process record, the
// entries' wake events.
TEST(Label, EveryObjectOfTheTableIsMediumNoReadWriteOrExecuteUp) {
    HeldTable t;
    ASSERT_NE(t.view, nullptr);
    uint64_t holder_id;
    memcpy(&holder_id, t.view + 16, sizeof holder_id);
    holder_id -= 1;  // the last id handed out: the holder's
    const std::pair<DWORD, DWORD> medium{SECURITY_MANDATORY_MEDIUM_RID,
                                         SYSTEM_MANDATORY_LABEL_NO_WRITE_UP |
                                             SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                                             SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP};
    EXPECT_EQ(label_of(t.mapping), medium);
    HANDLE owner = OpenEventA(READ_CONTROL, FALSE,
                              (t.secret_prefix() + "-owner-" + std::to_string(holder_id)).c_str());
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(label_of(owner), medium);
    CloseHandle(owner);
    HANDLE record = OpenFileMappingA(
        READ_CONTROL, FALSE,
        (t.secret_prefix() + "-process-" + std::to_string(t.holder.pid())).c_str());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(label_of(record), medium);
    CloseHandle(record);
    for (int entry = 0; entry < 2; ++entry) {
        HANDLE wake = OpenEventA(READ_CONTROL, FALSE,
                                 (t.secret_prefix() + "-wake-" + std::to_string(entry)).c_str());
        ASSERT_NE(wake, nullptr) << "entry " << entry;
        EXPECT_EQ(label_of(wake), medium);
        CloseHandle(wake);
    }
}

}  // namespace
