// Loads of TERV.DLL in one process: a later load of the same DLL takes an
// unloaded one's hold over, but a second copy of the DLL (another path)
// loaded beside a live first one keeps its own hold, and the first one's
// owner stays alive.
#include <string.h>
#include <windows.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "TERV.h"

#include "user_names.h"

namespace {

using terv_test::program_dir;
using terv_test::table_name;
using terv_test::user_sid;

typedef void(TERV_CALL* AtmFn)(uint32_t, P_ATM_CUSTOMER);

// A query through the module at path; true when it served.
bool served_by(HMODULE m) {
    auto atm = reinterpret_cast<AtmFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, "ATM")));
    if (atm == nullptr) return false;
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "29058", 6);
    atm(ATM_QUERY, &c);
    return memcmp(c.first_name, "Oms", 4) == 0;
}

// The table as this process maps it: the last owner id handed out and the
// prefix of the names that carry the secret.
struct TableView {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, table_name().c_str());
    const unsigned char* view =
        h ? static_cast<const unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    ~TableView() {
        if (view) UnmapViewOfFile(view);
        if (h) CloseHandle(h);
    }
    uint64_t last_id() const {
        uint64_t next;
        memcpy(&next, view + 16, sizeof next);
        return next - 1;
    }
    bool owner_alive(uint64_t id) const {
        std::string name = table_name() + "-";
        for (int i = 4096 - 16; i < 4096; ++i) {
            name += "0123456789abcdef"[view[i] >> 4];
            name += "0123456789abcdef"[view[i] & 15];
        }
        name += "-owner-" + std::to_string(id);
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
        if (e != nullptr) CloseHandle(e);
        return e != nullptr;
    }
};

TEST(Loads, ALaterLoadTakesTheUnloadedOnesOwnerOver) {
    HMODULE first = LoadLibraryA("TERV");
    ASSERT_TRUE(served_by(first));
    TableView t;
    ASSERT_NE(t.view, nullptr);
    uint64_t first_id = t.last_id();
    ASSERT_TRUE(t.owner_alive(first_id));
    FreeLibrary(first);
    EXPECT_TRUE(t.owner_alive(first_id)) << "FreeLibrary runs nothing: the hold stays";
    HMODULE second = LoadLibraryA("TERV");
    ASSERT_TRUE(served_by(second));
    uint64_t second_id = t.last_id();
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(t.owner_alive(second_id));
    EXPECT_FALSE(t.owner_alive(first_id)) << "the unloaded load's claim is let go";
    FreeLibrary(second);
}

TEST(Loads, ASecondCopyBesideALiveOneKeepsItsOwnHold) {
    std::string dir = program_dir() + "second-copy";
    CreateDirectoryA(dir.c_str(), nullptr);
    std::string copy = dir + "\\TERV.DLL";
    ASSERT_TRUE(CopyFileA((program_dir() + "TERV.DLL").c_str(), copy.c_str(), FALSE));
    HMODULE first = LoadLibraryA((program_dir() + "TERV.DLL").c_str());
    ASSERT_TRUE(served_by(first));
    TableView t;
    ASSERT_NE(t.view, nullptr);
    uint64_t first_id = t.last_id();
    HMODULE second = LoadLibraryA(copy.c_str());
    ASSERT_NE(second, first);
    ASSERT_TRUE(served_by(second));
    uint64_t second_id = t.last_id();
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(t.owner_alive(first_id)) << "the live first copy's owner was let go";
    EXPECT_TRUE(t.owner_alive(second_id));
    EXPECT_TRUE(served_by(first));
    FreeLibrary(second);
    FreeLibrary(first);
    DeleteFileA(copy.c_str());
    RemoveDirectoryA(dir.c_str());
}

}  // namespace
