// The loader reads a module's notes only where the module's own readable
// PT_LOAD segments put them: modules whose note header points elsewhere,
// loaded from files, are refused without a crash.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "elf_export_note.h"
#include "loader/note_segment_image.h"
#include "support/sanitizers.h"

using namespace terv_loader;
using terv_test::NoteHeader;
using terv_test::NoteSegmentImage;

namespace {

// The type and flags describe the segment; vaddr and size are the span asked about.
struct SpanCase {
    const char* label;
    ElfW(Word) type, flags;
    ElfW(Addr) vaddr;
    terv_test::SegmentSize size;
    bool inside;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.label; }

class ReadableLoad : public ::testing::TestWithParam<SpanCase> {};

// One segment at 0x1000 of 0x100 bytes (0x80 of them in the file).
TEST_P(ReadableLoad, CoversOnlyWhatIsMappedForReading) {
    const SpanCase& c = GetParam();
    ElfW(Phdr) ph{};
    ph.p_type = c.type;
    ph.p_flags = c.flags;
    ph.p_vaddr = 0x1000;
    ph.p_filesz = 0x80;
    ph.p_memsz = 0x100;
    struct dl_phdr_info object {};
    object.dlpi_phdr = &ph;
    object.dlpi_phnum = 1;
    EXPECT_EQ(in_readable_load(&object, c.vaddr, c.size), c.inside);
}

// The largest size and the highest address for the word size of the build, so the sums below wrap
// in 32-bit and 64-bit builds alike.
constexpr terv_test::SegmentSize all = ~terv_test::SegmentSize{0};
constexpr ElfW(Addr) top = ~ElfW(Addr){0};
// Far beyond any module's image, for either word size.
constexpr ElfW(Addr) far_away = static_cast<ElfW(Addr)>(sizeof(void*) == 8 ? 0x7ff000000000u : 0xf0000000u);

// The end is exclusive: 0x10f0 + 0x10 = 0x1100 is inside, though past the file's bytes, and 0x1001
// + 0x100 = 0x1101 is not. In size_wraps the sum comes round to 0x1007 and in address_wraps to
// 0xf, both below the segment's end, so comparing the plain sum with that end would accept them.
INSTANTIATE_TEST_SUITE_P(
    Spans, ReadableLoad,
    ::testing::Values(SpanCase{"whole", PT_LOAD, PF_R, 0x1000, 0x100, true},
                      SpanCase{"in_zero_fill", PT_LOAD, PF_R, 0x10f0, 0x10, true},
                      SpanCase{"empty_at_end", PT_LOAD, PF_R, 0x1100, 0, true},
                      SpanCase{"one_past_end", PT_LOAD, PF_R, 0x1001, 0x100, false},
                      SpanCase{"before", PT_LOAD, PF_R, 0xff0, 0x20, false},
                      SpanCase{"size_wraps", PT_LOAD, PF_R, 0x1010, all - 0x8, false},
                      SpanCase{"address_wraps", PT_LOAD, PF_R, top - 0x10, 0x20, false},
                      SpanCase{"not_readable", PT_LOAD, PF_X, 0x1000, 0x10, false},
                      SpanCase{"not_a_load", PT_NOTE, PF_R, 0x1000, 0x10, false}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

// The header is made by a function because its addresses are known only once the fixture module
// has been read.
struct HostileCase {
    const char* label;
    bool on_eh_frame;
    // The header, from the module's own note header and PT_LOAD segments.
    NoteHeader (*header)(const NoteSegmentImage&, bool on_eh_frame);
    bool found;  // the export table is still found (in the untouched note)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

NoteHeader at(const NoteSegmentImage&, bool eh, ElfW(Addr) vaddr, terv_test::SegmentSize size) {
    return NoteHeader{eh, vaddr, size, size, 4};
}
// Uses the size in memory, so zero fill past the file's bytes counts as part of the segment.
ElfW(Addr) end_of(const ElfW(Phdr)& load) { return load.p_vaddr + load.p_memsz; }

// Each test gets a new directory, so tests running at the same time do not replace each other's
// module file.
class HostileNoteHeader : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp puts the real name over the X's.
        char dir_template[] = "/tmp/terv-note-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
    }
    void TearDown() override {
        // The file goes first, as rmdir removes only an empty directory.
        unlink((dir_ + "/libhostile.so.1").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(HostileNoteHeader, IsReadOnlyInsideTheImage) {
    NoteSegmentImage image(TERV_NOTE_FIXTURE);
    ASSERT_FALSE(image.empty()) << TERV_NOTE_FIXTURE;
    const HostileCase& c = GetParam();
    if (std::string(c.label) != "in_place")
        SKIP_UNDER_TSAN("its runtime reads every loaded object's note segments itself, at dlopen");
    NoteHeader h = c.header(image, c.on_eh_frame);
    // Empty note bytes leave the module's notes as they were, so the rewritten program header is
    // the only difference from the built module.
    void* handle = terv_test::load_image(image.with(h, ""), dir_ + "/libhostile.so.1");
    // The dynamic linker has to accept the file, or the loader's own check would never be reached.
    ASSERT_NE(handle, nullptr) << dlerror();
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
    ExportNote note{};
    EXPECT_EQ(find_export_note(map, &note), c.found);
    if (c.found) {
        size_t count = 0;
        const char* problem = "";
        EXPECT_TRUE(check_export_note(note, &count, &problem)) << problem;
        // The note's data begins with the module's name, ended by a NUL.
        EXPECT_STREQ(note.data, "SAMPLE");
    }
    dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileNoteHeader,
    ::testing::Values(
        HostileCase{"in_place", false,
                    [](const NoteSegmentImage& i, bool eh) {
                        // The same address and size as before: this shows that a rewritten header
                        // alone does not cause a refusal, so the other cases fail for where they
                        // point.
                        return at(i, eh, i.note().p_vaddr, i.note().p_filesz);
                    },
                    true},
        HostileCase{"far_outside", false,
                    [](const NoteSegmentImage& i, bool eh) {
                        return at(i, eh, far_away, 0x1000);
                    },
                    false},
        HostileCase{"across_the_end_of_the_last_load", false,
                    [](const NoteSegmentImage& i, bool eh) {
                        // The first 0x10 bytes lie inside the segment and the rest runs past it,
                        // so a check of the start address alone would let this through.
                        return at(i, eh, end_of(i.loads().back()) - 0x10, 0x20000);
                    },
                    false},
        HostileCase{"size_wraps_around", false,
                    [](const NoteSegmentImage& i, bool eh) {
                        // The start is the real note and only the size is wrong: the sum wraps to
                        // 0x101 below the start, so an end computed that way looks lower than the
                        // segment's end.
                        return at(i, eh, i.note().p_vaddr, all - 0x100);
                    },
                    false},
        HostileCase{"before_the_image", false,
                    [](const NoteSegmentImage& i, bool eh) { return at(i, eh, top - 0xfff, 0x2000); },
                    false},
        // Another note segment that points outside: passed over, and the
        // module's own note is found all the same.
        HostileCase{"second_note_far_outside", true,
                    [](const NoteSegmentImage& i, bool eh) {
                        // Here `eh` is true, so the PT_GNU_EH_FRAME header becomes the stray note
                        // and the module's PT_NOTE header keeps its values.
                        return at(i, eh, far_away, 0x1000);
                    },
                    true}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

}  // namespace
