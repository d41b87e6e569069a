// Fuzz target: the loader's search for a module's export table in the
// program headers of a module loaded from a file. Each input rewrites one
// program header of a built module (the loader tests' SAMPLE) as a PT_NOTE
// with a place and size of the input's choosing, writes the image to a file,
// loads it and runs the loader's reading on it: it must read nothing outside
// the object's mapped image, and accept only a well-formed table.
//
// Input: byte 0: bit 0 rewrites the PT_GNU_EH_FRAME header rather than the
// PT_NOTE one (the module's own notes then stay where they are); bits 1-2
// say what the address is taken from (0: bytes 1-8 as it stands; 1 and 2:
// the end or the start of the PT_LOAD segment picked by bits 3-7, 3: the
// original notes, each plus bytes 1-2 as a signed offset); bytes 9-10 the
// size (bit 7 of byte 11: that much below the largest size), bytes 12-13
// what the memory size differs by, byte 14 the alignment; the rest is
// written over the module's original notes.
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "elf_export_note.h"
#include "loader/note_segment_image.h"
#include "module_name.h"

using namespace terv_loader;
using terv_test::NoteHeader;
using terv_test::NoteSegmentImage;

namespace {

std::string work_dir, module_path;
const NoteSegmentImage* image = nullptr;

[[noreturn]] void breach(const char* what) {
    fprintf(stderr, "note_segment_fuzz: %s\n", what);
    abort();
}

void remove_work_dir() {
    unlink(module_path.c_str());
    unlink((module_path + ".new").c_str());
    rmdir(work_dir.c_str());
}

uint64_t bytes_at(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

NoteHeader header_from(const uint8_t* d) {
    const auto& loads = image->loads();
    const ElfW(Phdr)& load = loads[(d[0] >> 3) % loads.size()];
    ElfW(Addr) vaddr = 0;
    auto offset = static_cast<int16_t>(bytes_at(d + 1, 2));
    switch ((d[0] >> 1) & 3) {
    case 0: vaddr = static_cast<ElfW(Addr)>(bytes_at(d + 1, 8)); break;
    case 1: vaddr = load.p_vaddr + load.p_memsz + static_cast<ElfW(Addr)>(offset); break;
    case 2: vaddr = load.p_vaddr + static_cast<ElfW(Addr)>(offset); break;
    default: vaddr = image->note().p_vaddr + static_cast<ElfW(Addr)>(offset); break;
    }
    auto size = static_cast<terv_test::SegmentSize>(bytes_at(d + 9, 2));
    if (d[11] & 0x80) size = ~terv_test::SegmentSize{0} - size;
    auto memsz = static_cast<terv_test::SegmentSize>(size ^ bytes_at(d + 12, 2));
    return NoteHeader{(d[0] & 1) != 0, vaddr, size, memsz, d[14]};
}

// The span of the object's mapped image: from its lowest PT_LOAD to the end
// of its highest, as the dynamic linker maps them.
struct Span {
    const char* low;
    const char* high;
};

int find_span(struct dl_phdr_info* info, size_t, void* data) {
    auto* want = static_cast<std::pair<const struct link_map*, Span>*>(data);
    if (info->dlpi_addr != want->first->l_addr || strcmp(info->dlpi_name, want->first->l_name) != 0)
        return 0;
    ElfW(Addr) low = ~ElfW(Addr){0}, high = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr < low) low = ph.p_vaddr;
        if (ph.p_vaddr + ph.p_memsz > high) high = ph.p_vaddr + ph.p_memsz;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    want->second = Span{reinterpret_cast<const char*>(info->dlpi_addr + low),
                        reinterpret_cast<const char*>(info->dlpi_addr + high)};
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NoteSegmentImage seed(TERV_NOTE_FIXTURE);
    if (seed.empty() || seed.loads().empty()) breach("cannot read the module " TERV_NOTE_FIXTURE);
    image = &seed;
    char dir[] = "/tmp/terv-note-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) breach("cannot make a directory for the modules");
    work_dir = dir;
    module_path = work_dir + "/libsample.so.1";
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 15) return 0;
    NoteHeader h = header_from(data);
    std::string notes(reinterpret_cast<const char*>(data) + 15, size - 15);
    void* handle = terv_test::load_image(image->with(h, notes), module_path);
    if (handle == nullptr) return 0;  // the dynamic linker refused the file
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) breach("no link map for a loaded module");
    ExportNote note{};
    if (find_export_note(map, &note)) {
        std::pair<const struct link_map*, Span> want{map, {}};
        dl_iterate_phdr(find_span, &want);
        if (note.data < want.second.low || note.data > want.second.high ||
            note.size > static_cast<size_t>(want.second.high - note.data))
            breach("the found table lies outside the module's image");
        size_t count = 0;
        const char* problem = nullptr;
        if (check_export_note(note, &count, &problem)) {
            if (!is_module_name(note_module_name(note))) breach("accepted a table naming no module");
        } else if (problem == nullptr) {
            breach("a refused table without a reason");
        }
    }
    dlclose(handle);
    return 0;
}
