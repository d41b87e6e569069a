// A client that loads the built library at run time and resolves ATM by name.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Descriptors of this process that refer to the table object; the last one
// found in *last.
int table_descriptors(int* last = nullptr) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* d = readdir(dir)) {
        char link[64 + sizeof d->d_name], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%s", d->d_name);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(TERV_TABLE_PATH_PREFIX, 0) == 0) {
            ++n;
            if (last != nullptr) *last = atoi(d->d_name);
        }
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

// A caller that closed the library's descriptor and opened another file
// under its number keeps that file at dlclose; the library lets go of the
// table all the same (its hold lived on in the mapping).
TEST(Dlopen, DlcloseLeavesAFileUnderItsDescriptorsNumberAlone) {
    void* lib = dlopen(TERV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto atm = reinterpret_cast<AtmFn>(dlsym(lib, "ATM"));
    ATM_CUSTOMER c = query("29058", atm);
    set_text(c.checking_balance, "1.11");
    atm(ATM_UPDATE, &c);
    int fd = -1;
    ASSERT_EQ(table_descriptors(&fd), 1);
    int other = open("/dev/shm/not-a-table", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
    struct stat want, st;
    ASSERT_EQ(fstat(fd, &want), 0);
    ASSERT_EQ(tool_query_1(), "Oms|Tulve|29058|1.11|196.44");  // still held
    ASSERT_EQ(dlclose(lib), 0);
    ASSERT_EQ(fstat(fd, &st), 0) << "dlclose closed the caller's file";
    EXPECT_EQ(st.st_ino, want.st_ino);
    close(fd);
    EXPECT_EQ(tool_query_1(), "Oms|Tulve|29058|34.23|196.44");  // let go: a fresh table
}
