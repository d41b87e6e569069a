// Loading modules by name through the loader and resolving their entries,
// against the built TERV and the small modules in fixtures/.
#include <dlfcn.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/records.h"
#include "terv_loader.h"

using namespace terv_test;

namespace {

using AtmEntry = void(TERV_CALL*)(uint32_t, P_ATM_CUSTOMER);

// Drives the loader through its C interface and checks the results against the dynamic linker:
// dlsym for an entry's address, and file_loaded for whether a library is still in the process.
// That state belongs to the whole process, so a successful load has to be matched by a free, or a
// later check that the library is gone fails.
bool file_loaded(const char* file) {
    // RTLD_NOLOAD never loads the file; it gives a handle only if the library is already resident.
    // That handle counts as a reference, so it is closed again, or the probe itself would keep the
    // library loaded.
    void* h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

struct Spelling {
    const char* name;
    int major;
};

void PrintTo(const Spelling& s, std::ostream* os) { *os << s.name << " " << s.major; }

class LoadTerv : public ::testing::TestWithParam<Spelling> {};

TEST_P(LoadTerv, NameAndOrdinalOneReachTheSameAtm) {
    TERV_MODULE* m = nullptr;
    ASSERT_EQ(terv_load_module(GetParam().name, GetParam().major, &m), TERV_LOAD_OK)
        << terv_load_error();
    EXPECT_STREQ(terv_module_name(m), "TERV");
    TERV_ENTRY by_name = nullptr, by_ordinal = nullptr;
    ASSERT_EQ(terv_entry_by_name(m, "ATM", &by_name), TERV_LOAD_OK) << terv_load_error();
    ASSERT_EQ(terv_entry_by_ordinal(m, 1, &by_ordinal), TERV_LOAD_OK) << terv_load_error();
    EXPECT_EQ(by_name, by_ordinal);
    // The address is the module's own ATM, and calling it reaches the table.
    void* lib = dlopen("libterv.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(by_ordinal), dlsym(lib, "ATM"));
    // Drops only the reference taken by the RTLD_NOLOAD probe; m still holds the library, so
    // by_ordinal can be called below.
    dlclose(lib);
    EXPECT_EQ(bytes_of(query("29058", reinterpret_cast<AtmEntry>(by_ordinal))),
              bytes_of(initial_customer(1)));
    EXPECT_EQ(terv_free_module(m), TERV_LOAD_OK);
}

INSTANTIATE_TEST_SUITE_P(Names, LoadTerv,
                         ::testing::Values(Spelling{"TERV", 1}, Spelling{"terv", 1},
                                           Spelling{"Terv", 1},
                                           Spelling{"TERV", TERV_ANY_MAJOR}),
                         [](const auto& test_info) {
                             // TERV occurs with two versions, so the suffix keeps the test names
                             // apart: TERV_major_1 and TERV_dev_link. It counts on TERV_ANY_MAJOR
                             // being negative.
                             return std::string(test_info.param.name) +
                                    (test_info.param.major < 0 ? "_dev_link" : "_major_1");
                         });

TEST(Ordinals, ComeFromTheModulesTableNotItsOrder) {
    TERV_MODULE* m = nullptr;
    ASSERT_EQ(terv_load_module("SAMPLE", 1, &m), TERV_LOAD_OK) << terv_load_error();
    const struct {
        const char* name;
        unsigned ordinal;
    } exports[] = {{"SECOND", 7}, {"FIRST", 3}};
    ASSERT_EQ(terv_export_count(m), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const char* name = nullptr;
        unsigned ordinal = 0;
        ASSERT_EQ(terv_export_at(m, i, &name, &ordinal), TERV_LOAD_OK);
        EXPECT_STREQ(name, exports[i].name);
        EXPECT_EQ(ordinal, exports[i].ordinal);
        TERV_ENTRY by_name = nullptr, by_ordinal = nullptr;
        ASSERT_EQ(terv_entry_by_name(m, name, &by_name), TERV_LOAD_OK);
        ASSERT_EQ(terv_entry_by_ordinal(m, ordinal, &by_ordinal), TERV_LOAD_OK);
        EXPECT_EQ(by_name, by_ordinal);
        // The fixture's functions return their own ordinals, so two lookups that agree on the
        // wrong function still fail here.
        EXPECT_EQ(reinterpret_cast<int (*)()>(by_ordinal)(), static_cast<int>(ordinal));
    }
    TERV_ENTRY e = nullptr;
    // With two exports, 1 is a valid index, but no export carries ordinal 1.
    EXPECT_EQ(terv_entry_by_ordinal(m, 1, &e), TERV_LOAD_ORDINAL_NOT_FOUND);
    EXPECT_EQ(terv_free_module(m), TERV_LOAD_OK);
}

struct LoadFailure {
    const char* label;
    const char* name;
    int major;
    int status;
    const char* message_part;
    const char* file;  // must not stay loaded after the failure; may be null
};

void PrintTo(const LoadFailure& f, std::ostream* os) { *os << f.label; }

class LoadFails : public ::testing::TestWithParam<LoadFailure> {};

TEST_P(LoadFails, ReportsAndLeavesNothingLoaded) {
    const LoadFailure& f = GetParam();
    // The non-null start shows that the loader itself clears the pointer, even when it refuses the
    // arguments.
    TERV_MODULE* m = reinterpret_cast<TERV_MODULE*>(&m);  // anything but null
    EXPECT_EQ(terv_load_module(f.name, f.major, &m), f.status);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(std::string(terv_load_error()).find(f.message_part), std::string::npos)
        << terv_load_error();
    if (f.file) {
        EXPECT_FALSE(file_loaded(f.file));
    }
}

// NOSUCH with major 1 becomes libnosuch.so.1: the name in lower case, then the version. The cases
// that name a file have a library that is found but rejected over its table, so it has to be
// closed again. BORROWS lists strlen, which dlsym on a handle would also find in the library's
// dependencies, so a successful lookup alone does not prove that the module defines the export.
INSTANTIATE_TEST_SUITE_P(
    Modules, LoadFails,
    ::testing::Values(
        LoadFailure{"unknown_module", "NOSUCH", 1, TERV_LOAD_MODULE_NOT_FOUND,
                    "module NOSUCH not found: libnosuch.so.1", nullptr},
        LoadFailure{"unknown_version", "TERV", 9, TERV_LOAD_MODULE_NOT_FOUND, "libterv.so.9",
                    nullptr},
        LoadFailure{"path_not_name", "../terv", 1, TERV_LOAD_BAD_ARGUMENT,
                    "'../terv' is not a module name", nullptr},
        LoadFailure{"empty_name", "", 1, TERV_LOAD_BAD_ARGUMENT, "is not a module name", nullptr},
        LoadFailure{"null_name", nullptr, 1, TERV_LOAD_BAD_ARGUMENT, "is not a module name",
                    nullptr},
        LoadFailure{"negative_version", "TERV", -2, TERV_LOAD_BAD_ARGUMENT, "is not a version",
                    nullptr},
        LoadFailure{"no_export_table", "NONOTE", 1, TERV_LOAD_NO_EXPORT_TABLE,
                    "libnonote.so.1 carries no export table", "libnonote.so.1"},
        LoadFailure{"table_names_other_module", "MISMATCH", 1, TERV_LOAD_BAD_EXPORT_TABLE,
                    "is module OTHER", "libmismatch.so.1"},
        LoadFailure{"export_defined_only_by_dependency", "BORROWS", 1,
                    TERV_LOAD_BAD_EXPORT_TABLE, "lists strlen, which", "libborrows.so.1"}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

class TervLoaded : public ::testing::Test {
protected:
    // If this assertion fails, GoogleTest skips the test body but still runs TearDown with m_
    // null, which terv_free_module answers with TERV_LOAD_BAD_ARGUMENT.
    void SetUp() override { ASSERT_EQ(terv_load_module("TERV", 1, &m_), TERV_LOAD_OK); }
    void TearDown() override { terv_free_module(m_); }
    TERV_MODULE* m_ = nullptr;
};

TEST_F(TervLoaded, UnknownNamesAreReported) {
    // Names are exact; the table is not exported; libc's names are not TERV's.
    for (const char* name : {"atm", "ATM_", "sample_customers", "memcpy", ""}) {
        TERV_ENTRY e = nullptr;
        EXPECT_EQ(terv_entry_by_name(m_, name, &e), TERV_LOAD_NAME_NOT_FOUND) << name;
        EXPECT_EQ(e, nullptr);
        EXPECT_NE(std::string(terv_load_error()).find("module TERV exports no entry named"),
                  std::string::npos);
    }
}

TEST_F(TervLoaded, UnknownOrdinalsAreReported) {
    // Table ordinals run from 1 to 65535, so 0 and 65536 lie just outside the range, while 2 is
    // inside it but unused. The message must show 65536 in full, not cut to 16 bits.
    for (unsigned ordinal : {0u, 2u, 65536u}) {
        TERV_ENTRY e = nullptr;
        EXPECT_EQ(terv_entry_by_ordinal(m_, ordinal, &e), TERV_LOAD_ORDINAL_NOT_FOUND);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(std::string(terv_load_error()),
                  "module TERV exports no entry with ordinal " + std::to_string(ordinal));
    }
}

// Both spellings reach one library, and each load needs its own free: after the first free the
// second handle still resolves and calls ATM, and only the second free unloads it. A handle left
// open by an earlier test in this process would make the last check fail.
TEST(Free, UnloadsOnceEveryLoadIsFreed) {
    TERV_MODULE* first = nullptr;
    TERV_MODULE* second = nullptr;
    ASSERT_EQ(terv_load_module("TERV", 1, &first), TERV_LOAD_OK);
    ASSERT_EQ(terv_load_module("terv", 1, &second), TERV_LOAD_OK);
    ASSERT_EQ(terv_free_module(first), TERV_LOAD_OK);
    EXPECT_TRUE(file_loaded("libterv.so.1"));
    TERV_ENTRY atm = nullptr;
    ASSERT_EQ(terv_entry_by_ordinal(second, 1, &atm), TERV_LOAD_OK);
    EXPECT_EQ(text(query("80617", reinterpret_cast<AtmEntry>(atm)).last_name, 20), "Perek");
    ASSERT_EQ(terv_free_module(second), TERV_LOAD_OK);
    EXPECT_FALSE(file_loaded("libterv.so.1"));
}

TEST(NullArguments, AreReportedNotFollowed) {
    TERV_ENTRY e = nullptr;
    const char* name = nullptr;
    unsigned ordinal = 0;
    EXPECT_EQ(terv_load_module("TERV", 1, nullptr), TERV_LOAD_BAD_ARGUMENT);
    EXPECT_EQ(terv_entry_by_name(nullptr, "ATM", &e), TERV_LOAD_BAD_ARGUMENT);
    EXPECT_EQ(terv_entry_by_ordinal(nullptr, 1, &e), TERV_LOAD_BAD_ARGUMENT);
    EXPECT_EQ(terv_export_at(nullptr, 0, &name, &ordinal), TERV_LOAD_BAD_ARGUMENT);
    EXPECT_EQ(terv_free_module(nullptr), TERV_LOAD_BAD_ARGUMENT);
    // The count has no status to return, so a null module reads as having zero exports.
    EXPECT_EQ(terv_export_count(nullptr), 0u);
}

}  // namespace
