// The object that holds the table: created for its owner only, and never
// used when it could have been read or changed by someone else.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/core/shared_table.h"
#include "support/child_process.h"
#include "support/records.h"

using namespace terv_test;

namespace {

std::string table_path() { return TERV_TABLE_PATH_PREFIX + std::to_string(geteuid()); }

// A query from this process leaves the record untouched, byte for byte.
void expect_refused() {
    ATM_CUSTOMER c = filled_with_pin(0x5A, std::string("29058\0", 6));
    Bytes before = bytes_of(c);
    ATM(ATM_QUERY, &c);
    EXPECT_EQ(bytes_of(c), before);
}

// A process that starts now gets a fresh table. (This one remembers its
// refusal for a while before it tries again.)
void expect_served_in_new_process() {
    Child client([] { return bytes_of(query("29058")) == bytes_of(initial_customer(1)) ? 0 : 1; });
    EXPECT_EQ(client.wait(), 0);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

TEST(TableObject, IsCreatedForItsOwnerOnlyAndFitsOnePage) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");
    struct stat st;
    ASSERT_EQ(lstat(table_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_LE(st.st_size, sysconf(_SC_PAGESIZE));
}

enum class Plant { other_owner, group_readable, others_writable, symlink, directory };

struct PlantCase {
    const char* name;
    Plant plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedObject : public ::testing::TestWithParam<PlantCase> {};

// What stands at the table's path is refused for as long as it stands there,
// and left as it is; once it is gone the table works again.
TEST_P(PlantedObject, IsRefusedAndLeftAlone) {
    const std::string path = table_path();
    const std::string decoy = path + ".decoy";
    switch (GetParam().plant) {
        case Plant::other_owner:
            if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
            write_file(path, "", 0600);
            ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
            break;
        case Plant::group_readable: write_file(path, "", 0640); break;
        case Plant::others_writable: write_file(path, "", 0602); break;
        case Plant::symlink:
            write_file(decoy, "", 0600);
            ASSERT_EQ(::symlink(decoy.c_str(), path.c_str()), 0);
            break;
        case Plant::directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
    }
    expect_refused();
    expect_refused();  // and again: a refusal is not remembered as a table

    struct stat st;
    if (GetParam().plant == Plant::symlink) {
        ASSERT_EQ(stat(decoy.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "the link's target was written";
        unlink(decoy.c_str());
    } else if (GetParam().plant != Plant::directory) {
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "the planted object was written";
    }
    ASSERT_EQ(GetParam().plant == Plant::directory ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
    expect_served_in_new_process();
}

INSTANTIATE_TEST_SUITE_P(
    Objects, PlantedObject,
    ::testing::Values(PlantCase{"owned_by_another_user", Plant::other_owner},
                      PlantCase{"group_readable", Plant::group_readable},
                      PlantCase{"others_writable", Plant::others_writable},
                      PlantCase{"symbolic_link", Plant::symlink},
                      PlantCase{"directory", Plant::directory}),
    [](const auto& info) { return std::string(info.param.name); });

// Our own object of the wrong size or content, with nobody holding it, is
// simply a table that nobody holds: it starts afresh.
TEST(TableObject, DamagedObjectNobodyHoldsIsRebuilt) {
    for (size_t size : {size_t{0}, size_t{100}, sizeof(terv::SharedTable), size_t{5000}}) {
        Child filler([&] {
            write_file(table_path(), std::string(size, '\x7f'), 0600);
            return 0;
        });
        ASSERT_EQ(filler.wait(), 0);
        Child client([] { return bytes_of(query("80617")) == bytes_of(initial_customer(0)) ? 0 : 1; });
        EXPECT_EQ(client.wait(), 0) << "object of " << size << " bytes";
    }
}

// A damaged header while others hold the table is refused; it is rebuilt
// once they are gone.
TEST(TableObject, DamagedHeaderIsRefusedWhileOthersHoldIt) {
    Child holder({ATM_TOOL_PATH, "hold", "29058"});
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|34.23|196.44");
    int fd = open(table_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
    close(fd);
    expect_refused();
    holder.kill_now();
    holder.wait();
    expect_served_in_new_process();
}

}  // namespace
