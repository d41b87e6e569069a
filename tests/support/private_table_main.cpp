// The main of every test binary that calls ATM: each test process, with all
// the processes it starts, gets a table of its own (see private_shm.h).
#include <gtest/gtest.h>

#include "private_shm.h"

int main(int argc, char** argv) {
    if (!enter_private_shm()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
