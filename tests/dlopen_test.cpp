// A client that loads the built library at run time and resolves ATM by name.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/records.h"

using namespace terv_test;

TEST(Dlopen, ResolvesAtmByNameAndQueries) {
    void* lib = dlopen(TERV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto atm = reinterpret_cast<void (*)(uint32_t, P_ATM_CUSTOMER)>(dlsym(lib, "ATM"));
    ASSERT_NE(atm, nullptr) << dlerror();
    EXPECT_EQ(dlsym(lib, "sample_customers"), nullptr);
    EXPECT_EQ(bytes_of(query("80617", atm)), bytes_of(initial_customer(0)));
    EXPECT_EQ(bytes_of(query("29058", atm)), bytes_of(initial_customer(1)));
    EXPECT_EQ(dlclose(lib), 0);
}

namespace {

using AtmFn = void (*)(uint32_t, P_ATM_CUSTOMER);

std::string tool_query_1() {
    int code;
    std::string out = run_to_end({ATM_TOOL_PATH, "query", "29058"}, &code);
    return out.substr(0, out.find('\n'));
}

// Descriptors of this process that refer to the table object.
int table_descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* d = readdir(dir)) {
        char link[64 + sizeof d->d_name], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%s", d->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(TERV_TABLE_PATH_PREFIX, 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

// Unloading the library lets go of the table just as exiting does.
TEST(Dlopen, DlcloseLetsGoOfTheTable) {
    for (int round = 0; round < 2; ++round) {
        void* lib = dlopen(TERV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto atm = reinterpret_cast<AtmFn>(dlsym(lib, "ATM"));
        ASSERT_EQ(bytes_of(query("29058", atm)), bytes_of(initial_customer(1))) << "round " << round;
        EXPECT_EQ(table_descriptors(), 1);
        ATM_CUSTOMER c = query("29058", atm);
        set_text(c.checking_balance, "1.11");
        atm(ATM_UPDATE, &c);
        ASSERT_EQ(tool_query_1(), "Oms|Tulve|29058|1.11|196.44");
        ASSERT_EQ(dlclose(lib), 0);
        EXPECT_EQ(table_descriptors(), 0);
        EXPECT_EQ(tool_query_1(), "Oms|Tulve|29058|34.23|196.44");
    }
}

// A process that unloads the library while others keep the table leaves no
// lock behind that would hold the others up.
TEST(Dlopen, OthersGoOnAfterAProcessUnloads) {
    Child holder({ATM_TOOL_PATH, "hold", "29058"});
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|34.23|196.44");
    void* lib = dlopen(TERV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto atm = reinterpret_cast<AtmFn>(dlsym(lib, "ATM"));
    ATM_CUSTOMER c = query("29058", atm);
    set_text(c.savings_balance, "5.55");
    atm(ATM_UPDATE, &c);
    ASSERT_EQ(dlclose(lib), 0);

    int code;
    run_to_end({ATM_TOOL_PATH, "update", "29058", "6.66", "7.77"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tool_query_1(), "Oms|Tulve|29058|6.66|7.77");
}
