// What the loader accepts as an export table: the descriptor of the note,
// a run of NUL-terminated strings.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "elf_export_note.h"

using namespace terv_loader;

namespace {

using namespace std::string_literals;

// Feeds hand-written descriptors to check_export_note, then reads one accepted table back. The
// parameterized test wraps the bytes of a case in an ExportNote, compares the verdict with valid
// and, for a rejected table, also requires a problem text. The last test runs the same check
// first, and only then reads the module name and the records by position.
struct NoteCase {
    const char* label;
    std::string bytes;
    bool valid;
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.label; }

class ExportNoteCheck : public ::testing::TestWithParam<NoteCase> {};

TEST_P(ExportNoteCheck, AcceptsOnlyWellFormedTables) {
    const std::string& bytes = GetParam().bytes;
    ExportNote note{bytes.data(), bytes.size()};
    size_t count = 99;
    const char* problem = nullptr;
    EXPECT_EQ(check_export_note(note, &count, &problem), GetParam().valid) << problem;
    if (!GetParam().valid) {
        EXPECT_NE(problem, nullptr);
    }
}

// The s suffix keeps the embedded NULs and leaves the literal's own final NUL out of size(), so
// the unterminated case really ends at the 1 of ATM@1. A digit from 0 to 7 written straight after
// \0 would be read as part of that escape. The labels become test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ExportNoteCheck,
    ::testing::Values(NoteCase{"one_export", "TERV\0ATM@1\0\0"s, true},
                      NoteCase{"highest_ordinal", "M\0A@65535\0B_2@2\0\0"s, true},
                      NoteCase{"no_exports", "M\0\0"s, true},
                      NoteCase{"empty", ""s, false},
                      NoteCase{"unterminated", "TERV\0ATM@1"s, false},
                      NoteCase{"no_closing_empty_string", "TERV\0ATM@1\0"s, false},
                      NoteCase{"bytes_after_the_end", "TERV\0ATM@1\0\0X\0"s, false},
                      NoteCase{"no_module_name", "\0ATM@1\0\0"s, false},
                      NoteCase{"module_name_with_slash", "a/b\0ATM@1\0\0"s, false},
                      NoteCase{"ordinal_zero", "M\0A@0\0\0"s, false},
                      NoteCase{"ordinal_too_big", "M\0A@65536\0\0"s, false},
                      NoteCase{"ordinal_not_a_number", "M\0A@1x\0\0"s, false},
                      NoteCase{"no_ordinal", "M\0A\0\0"s, false},
                      NoteCase{"no_name", "M\0@1\0\0"s, false},
                      NoteCase{"name_twice", "M\0A@1\0A@2\0\0"s, false},
                      NoteCase{"ordinal_twice", "M\0A@1\0B@1\0\0"s, false}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

TEST(ExportNote, ListsExportsInTableOrder) {
    const std::string bytes = "M\0SECOND@7\0FIRST@3\0\0"s;
    ExportNote note{bytes.data(), bytes.size()};
    size_t count = 0;
    const char* problem = nullptr;
    ASSERT_TRUE(check_export_note(note, &count, &problem));
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(note_module_name(note), "M");
    // Index 0 is SECOND@7 and index 1 is FIRST@3, so sorting by name or ordinal would show. Names
    // are compared by length because in the table an @, not a NUL, follows them.
    ExportRecord second = note_export(note, 0), first = note_export(note, 1);
    EXPECT_EQ(std::string(second.name, second.name_length), "SECOND");
    EXPECT_EQ(second.ordinal, 7u);
    EXPECT_EQ(std::string(first.name, first.name_length), "FIRST");
    EXPECT_EQ(first.ordinal, 3u);
}

}  // namespace
