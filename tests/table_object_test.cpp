// The object that holds the table: created for its owner only, and never
// used when it could have been read or changed by someone else.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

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
    [](const auto& test_info) { return std::string(test_info.param.name); });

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

// The table of the previous layout (version 2: one 64-bit seqlocked record
// per entry at offset 64 of a 256-byte entry, 32-bit owner ids), as a
// process of an older library would have left it.
std::string previous_layout_object() {
    std::string image(576, '\0');
    const uint32_t header[5] = {terv::table_magic, 2, 576, 2, 5};
    memcpy(&image[0], header, sizeof header);
    for (int i = 0; i < 2; ++i) {
        ATM_CUSTOMER c = initial_customer(i);
        memcpy(&image[64 + 256 * static_cast<size_t>(i) + 64], &c, sizeof c);
    }
    return image;
}

// An object of the previous layout is not a table of this version: refused
// while a process (of the older library) holds it, rebuilt once nobody does.
TEST(TableObject, PreviousLayoutIsRefusedWhileHeldAndRebuiltWhenFree) {
    write_file(table_path(), previous_layout_object(), 0600);
    Child holder([] {
        int fd = open(table_path().c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;  // byte 0: the holders' byte, held shared by every holder
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();  // until killed
    });
    ASSERT_EQ(holder.read_line(), "ready");
    expect_refused();
    Child other([] { return query("29058").first_name[0] == 0 ? 0 : 1; });
    EXPECT_EQ(other.wait(), 0) << "another process was served from the old layout";
    holder.kill_now();
    holder.wait();
    expect_served_in_new_process();
    uint32_t version = 0;
    int fd = open(table_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &version, sizeof version, 4), 4);
    close(fd);
    EXPECT_EQ(version, terv::table_layout_version);
}

// The header's owner counter, mapped: set near the last id a table hands out.
uint64_t* mapped_owner_counter(terv::SharedTable** table) {
    int fd = open(table_path().c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    *table = static_cast<terv::SharedTable*>(p);
    return &(*table)->header.next_owner;
}

std::string tool_update(const char* pin, const char* checking, const char* savings) {
    int code;
    std::string out = run_to_end({ATM_TOOL_PATH, "update", pin, checking, savings}, &code);
    return std::to_string(code) + " " + out.substr(0, out.find('\n'));
}

// Owner ids near the last one still work, with their alive bytes at offsets
// far beyond the object's end; past it, a process is refused rather than
// given an id again. A lock word holding an id never handed out is nobody's.
TEST(OwnerIds, NearTheirLimit) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process holds the table
    terv::SharedTable* t = nullptr;
    uint64_t* counter = mapped_owner_counter(&t);
    ASSERT_NE(counter, nullptr);
    __atomic_store_n(counter, terv::max_owner_id - 1, __ATOMIC_RELAXED);

    EXPECT_EQ(tool_update("29058", "1.1", "1.1"), "0 Oms|Tulve|29058|1.1|1.1");  // id max - 1
    // A holder with the very last id keeps its lock and its alive byte.
    Child last({ATM_TOOL_PATH, "hold", "29058", "2.2", "2.2"});
    ASSERT_EQ(last.read_line(), "Oms|Tulve|29058|2.2|2.2");
    ASSERT_EQ(last.read_line(), "ready");
    EXPECT_EQ(tool_update("29058", "3.3", "3.3"), "3 ");  // no id left: refused, record untouched
    // Refused when it joins, before it takes an id: the counter stays past
    // the last id and never wraps.
    EXPECT_EQ(__atomic_load_n(counter, __ATOMIC_RELAXED), terv::max_owner_id + 1) << "the counter moved";
    EXPECT_EQ(text(query("29058").savings_balance, 9), "2.2");

    // A lock word with an id the counter never handed out, whatever its
    // thread's tag, is taken over at once by the next writer (id 0: the
    // counter has handed out every other by now).
    __atomic_store_n(&t->entries[0].owner, terv::lock_word(0, 7), __ATOMIC_RELAXED);
    ATM_CUSTOMER c = query("80617");
    set_text(c.checking_balance, "4.4");
    set_text(c.savings_balance, "4.4");
    ATM(ATM_UPDATE, &c);
    EXPECT_EQ(text(c.savings_balance, 9), "4.4");
    EXPECT_EQ(__atomic_load_n(&t->entries[0].repairs, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(__atomic_load_n(&t->entries[0].owner, __ATOMIC_RELAXED), 0u);
    last.close_input();
    EXPECT_EQ(last.wait(), 0);
    munmap(t, sizeof *t);
}

// terv-stat gives each entry's repair count in words: "1 repair", "2 repairs".
TEST(TervStat, CountsRepairsInWords) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // this process holds the table
    terv::SharedTable* t = nullptr;
    ASSERT_NE(mapped_owner_counter(&t), nullptr);
    const struct {
        uint32_t repairs[2];
        const char* lines;
    } cases[] = {
        {{0, 1}, "  entry 0: 0 repairs\n  entry 1: 1 repair\n"},
        {{2, 1000}, "  entry 0: 2 repairs\n  entry 1: 1000 repairs\n"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) __atomic_store_n(&t->entries[i].repairs, c.repairs[i], __ATOMIC_RELAXED);
        int code = -1;
        std::string report = run_to_end({TERV_STAT_PATH}, &code);
        EXPECT_EQ(code, 0) << report;
        EXPECT_NE(report.find(c.lines), std::string::npos) << report;
    }
    munmap(t, sizeof *t);
}

// The table object mapped for writing, as a buggy front end of the user could
// map it; null on failure. Unmap with munmap(t, sizeof *t).
terv::SharedTable* map_table_for_writing() {
    int fd = open(table_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<terv::SharedTable*>(p);
}

// Writes `fill` over `count` bytes of a record field of entry e, in the names
// or in both slots (the record's bytes 40-63 lie in the slots).
void scribble(terv::SharedEntry& e, size_t offset, size_t count, uint8_t fill) {
    for (size_t i = offset; i < offset + count; ++i) {
        if (i < terv::changing_offset) {
            reinterpret_cast<uint8_t*>(e.names)[i] = fill;
            continue;
        }
        for (auto& slot : e.slots) reinterpret_cast<uint8_t*>(slot)[i - terv::changing_offset] = fill;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Damage {
    const char* name;
    std::function<void(terv::SharedTable*)> apply;
    const char* fault;  // what the library and terv-stat say after the path
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class HeldTableThatDisagreesWithItself : public ::testing::TestWithParam<Damage> {};

// A held table whose words disagree with themselves is not joined: a new
// process is refused and says why, terv-stat gives the same reason and exits
// 1, and the table is rebuilt once nobody holds it.
TEST_P(HeldTableThatDisagreesWithItself, IsRefusedByLibraryAndTervStatAlike) {
    Child holder({ATM_TOOL_PATH, "hold", "29058"});
    ASSERT_EQ(holder.read_line(), "Oms|Tulve|29058|34.23|196.44");
    terv::SharedTable* t = map_table_for_writing();
    ASSERT_NE(t, nullptr);
    GetParam().apply(t);
    munmap(t, sizeof *t);

    const std::string log = "/dev/shm/terv-syslog";
    const std::string reason = table_path() + " " + GetParam().fault + "; not used";
    Child client([&] {
        setenv("LD_PRELOAD", SYSLOG_CAPTURE_PATH, 1);
        setenv("TERV_TEST_SYSLOG", log.c_str(), 1);
        execl(ATM_TOOL_PATH, ATM_TOOL_PATH, "query", "29058", static_cast<char*>(nullptr));
        return 127;
    });
    client.close_input();
    EXPECT_EQ(client.read_all(), "") << "a process joined the table";
    EXPECT_EQ(client.wait(), 3);
    EXPECT_EQ(slurp(log), "<12>TERV: " + reason + "\n");
    int code = 0;
    std::string report = run_to_end({TERV_STAT_PATH}, &code);
    EXPECT_EQ(code, 1) << report;
    EXPECT_NE(report.find("no table can be had: " + reason + "\n"), std::string::npos) << report;

    holder.kill_now();
    holder.wait();
    expect_served_in_new_process();
}

INSTANTIATE_TEST_SUITE_P(
    Damages, HeldTableThatDisagreesWithItself,
    ::testing::Values(
        Damage{"pin_mask_zeroed", [](terv::SharedTable* table) { table->entries[1].pin_mask = 0; },
               "holds an entry whose PIN or PIN mask is not what it was filled with"},
        Damage{"pin_mask_too_short", [](terv::SharedTable* table) { table->entries[0].pin_mask = 0xFF; },
               "holds an entry whose PIN or PIN mask is not what it was filled with"},
        Damage{"slot_with_another_pin", [](terv::SharedTable* table) { table->entries[1].slots[1][0] ^= 1; },
               "holds an entry whose balances name another PIN"},
        Damage{"balance_without_nul",
               [](terv::SharedTable* table) {
                   scribble(table->entries[0], offsetof(ATM_CUSTOMER, savings_balance), 9, '9');
               },
               "holds an entry with a balance that does not end (no NUL)"},
        Damage{"name_without_nul",
               [](terv::SharedTable* table) {
                   scribble(table->entries[1], offsetof(ATM_CUSTOMER, last_name), 20, 'A');
               },
               "holds an entry whose names are not those it was filled with"},
        Damage{"owner_counter_zero", [](terv::SharedTable* table) { table->header.next_owner = 0; },
               "has no owner id left"},
        Damage{"owner_counter_garbage",
               [](terv::SharedTable* table) { table->header.next_owner = 0xA5A5A5A5A5A5A5A5u; },
               "has no owner id left"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Whether every field of c holds its NUL.
bool every_field_ends(const ATM_CUSTOMER& c) {
    return memchr(c.first_name, 0, sizeof c.first_name) && memchr(c.last_name, 0, sizeof c.last_name) &&
           memchr(c.pin_number, 0, sizeof c.pin_number) &&
           memchr(c.checking_balance, 0, sizeof c.checking_balance) &&
           memchr(c.savings_balance, 0, sizeof c.savings_balance);
}

// Words written over while this process is attached (a buggy front end of
// the same user may do so at any time): a PIN mask zeroed opens no account
// to a wrong PIN, and no field reaches the caller without its NUL.
TEST(ScribbledTable, ZeroedPinMaskOpensNothing) {
    ASSERT_EQ(text(query("29058").last_name, 20), "Tulve");  // attached
    terv::SharedTable* t = map_table_for_writing();
    ASSERT_NE(t, nullptr);
    for (auto& e : t->entries) e.pin_mask = 0;
    for (const char* wrong : {"11111", "2", ""}) {
        ATM_CUSTOMER c = filled_with_pin(0x5A, std::string(wrong) + '\0');
        Bytes before = bytes_of(c);
        ATM(ATM_QUERY, &c);
        EXPECT_EQ(bytes_of(c), before) << "PIN \"" << wrong << "\" opened an account";
        c = make_customer("", "", wrong, "1.00", "2.00");
        ATM(ATM_UPDATE, &c);
        EXPECT_EQ(c.first_name[0], 0) << "PIN \"" << wrong << "\" updated an account";
    }
    EXPECT_EQ(bytes_of(query("29058")), bytes_of(initial_customer(1)));
    EXPECT_EQ(bytes_of(query("80617")), bytes_of(initial_customer(0)));
    munmap(t, sizeof *t);
}

TEST(ScribbledTable, FieldsWithoutNulAreHandedOutWithIt) {
    ASSERT_EQ(text(query("80617").last_name, 20), "Perek");  // attached
    terv::SharedTable* t = map_table_for_writing();
    ASSERT_NE(t, nullptr);
    // Every byte of the record but the PIN's text and NUL, in the names and
    // both slots.
    scribble(t->entries[0], 0, offsetof(ATM_CUSTOMER, pin_number), 'A');
    scribble(t->entries[0], offsetof(ATM_CUSTOMER, checking_balance), 18, '9');
    // A query takes the names from what the table was filled with; the
    // balances as they stand, each cut to fit with its NUL.
    ATM_CUSTOMER c = query("80617");
    EXPECT_TRUE(every_field_ends(c)) << "query: " << text(c.first_name, 20) << "|" << text(c.checking_balance, 9);
    EXPECT_EQ(text(c.first_name, 20), "Ilva");
    EXPECT_EQ(text(c.savings_balance, 9), std::string(8, '9'));
    // An update hands back the names as the table holds them, each with its NUL.
    c = make_customer("", "", "80617", "1.00", "2.00");
    ATM(ATM_UPDATE, &c);
    EXPECT_TRUE(every_field_ends(c)) << "update: " << text(c.last_name, 20);
    EXPECT_EQ(text(c.first_name, 20), std::string(19, 'A'));
    EXPECT_EQ(text(c.checking_balance, 9), "1.00");
    munmap(t, sizeof *t);
}

}  // namespace
