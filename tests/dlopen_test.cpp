// A client that loads the built library at run time and resolves ATM by name.
#include <dlfcn.h>

#include <gtest/gtest.h>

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
