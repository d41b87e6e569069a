/*
 * Locates the export table a module carries in an ELF note and checks that it is well formed.
 * find_export_note lets dl_iterate_phdr visit the loaded objects until search_object meets the one
 * the link map describes, whose PT_NOTE segments then go through find_in_notes. The resulting note
 * points into the scanned memory, so it is usable only while that memory stays mapped.
 * check_export_note must accept a note before note_export walks it, since the walk relies on the
 * terminated strings the check establishes.
 */
#include "elf_export_note.h"

#include <string.h>

#include "export_note.h"
#include "module_name.h"

namespace terv_loader {

namespace {

constexpr char note_owner[] = TERV_EXPORT_NOTE_OWNER;
constexpr unsigned max_ordinal = 65535;

// The mask works only for a power of two: align_up(5, 4) is 8 & ~3 = 8.
size_t align_up(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }
size_t at_most(size_t n, size_t limit) { return n < limit ? n : limit; }

}  // namespace

bool in_readable_load(const struct dl_phdr_info* object, uint64_t vaddr, uint64_t size) {
    for (size_t i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = object->dlpi_phdr[i];
        const uint64_t start = ph.p_vaddr, length = ph.p_memsz;
        // Compares by subtraction because vaddr + size, both taken from the file, could wrap round
        // and seem to fit. The whole range must lie in one segment: with start 0x1000 and length
        // 0x200, vaddr 0x1100 leaves room for 0x100 bytes.
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) != 0 && vaddr >= start &&
            vaddr - start <= length && size <= length - (vaddr - start))
            return true;
    }
    return false;
}

namespace {

struct Search {
    const struct link_map* map;
    ExportNote note;
    bool found;
};

// Returning 0 makes dl_iterate_phdr go on to the next object.
int search_object(struct dl_phdr_info* info, size_t, void* data) {
    Search* s = static_cast<Search*>(data);
    if (info->dlpi_addr != s->map->l_addr || strcmp(info->dlpi_name, s->map->l_name) != 0)
        return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !s->found; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        // A note segment that lies outside the object's readable image is
        // not read: a malformed or hostile file says where it is.
        if (ph.p_type != PT_NOTE ||
            !in_readable_load(info, ph.p_vaddr, ph.p_filesz))
            continue;
        // The program headers give the segment's place as an integer address.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        s->found = find_in_notes(p, ph.p_filesz, ph.p_align == 8 ? 8 : 4, &s->note);
    }
    return 1;  // this was the object; stop
}

// One "NAME@ORDINAL" string; false when it is not one.
bool parse_export(const char* s, ExportRecord* out) {
    const char* at = strrchr(s, '@');
    if (at == nullptr || !is_identifier(s, static_cast<size_t>(at - s))) return false;
    const char* digits = at + 1;
    unsigned long ordinal = 0;
    size_t n = 0;
    for (; digits[n] != 0; ++n) {
        // Stopping at a sixth digit keeps ordinal at 99999 or less, so it cannot overflow; 65536
        // passes here and fails the range check below.
        if (digits[n] < '0' || digits[n] > '9' || n == 5) return false;
        ordinal = ordinal * 10 + static_cast<unsigned>(digits[n] - '0');
    }
    if (n == 0 || ordinal < 1 || ordinal > max_ordinal) return false;
    *out = ExportRecord{s, static_cast<size_t>(at - s), static_cast<unsigned>(ordinal)};
    return true;
}

bool same_name(const ExportRecord& a, const ExportRecord& b) {
    return a.name_length == b.name_length && memcmp(a.name, b.name, a.name_length) == 0;
}

}  // namespace

bool find_in_notes(const char* p, size_t size, size_t alignment, ExportNote* out) {
    const size_t header = sizeof(ElfW(Nhdr));
    size_t at = 0;
    // Cannot wrap: both spans are clipped to what is left, so at never passes size.
    while (size - at >= header) {
        ElfW(Nhdr) h;
        memcpy(&h, p + at, header);
        size_t left = size - at - header;
        if (h.n_namesz > left) return false;
        // The last note may lack its padding, hence the clipping.
        size_t name_span = at_most(align_up(h.n_namesz, alignment), left);
        left -= name_span;
        if (h.n_descsz > left) return false;
        size_t desc_span = at_most(align_up(h.n_descsz, alignment), left);
        const char* name = p + at + header;
        // The owner's size counts its closing NUL, so n_namesz must too.
        if (h.n_type == TERV_EXPORT_NOTE_TYPE && h.n_namesz == sizeof note_owner &&
            memcmp(name, note_owner, sizeof note_owner) == 0) {
            *out = ExportNote{name + name_span, h.n_descsz};
            return true;
        }
        at += header + name_span + desc_span;
    }
    return false;
}

bool find_export_note(const struct link_map* map, ExportNote* out) {
    Search s{map, {}, false};
    dl_iterate_phdr(search_object, &s);
    if (s.found) *out = s.note;
    return s.found;
}

bool check_export_note(const ExportNote& note, size_t* export_count, const char** problem) {
    // This final NUL is what stops every later strlen and strrchr inside the note.
    if (note.size == 0 || note.data[note.size - 1] != 0) {
        *problem = "its strings are not terminated";
        return false;
    }
    const char* module = note.data;
    if (!is_module_name(module)) {
        *problem = "it names no module";
        return false;
    }
    size_t count = 0;
    const char* end = note.data + note.size;
    const char* s = module + strlen(module) + 1;
    for (; s < end && *s != 0; s += strlen(s) + 1, ++count) {
        ExportRecord e;
        if (!parse_export(s, &e)) {
            *problem = "an export is not NAME@ORDINAL with ordinal 1..65535";
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            ExportRecord earlier = note_export(note, i);
            if (same_name(earlier, e) || earlier.ordinal == e.ordinal) {
                *problem = "it lists a name or an ordinal twice";
                return false;
            }
        }
    }
    // For "M\0A@1\0\0", 7 bytes, s stops at offset 6 and s + 1 is the end. Without the closing
    // empty string s is already at end; with bytes after it, s stops short. Both are refused.
    if (s + 1 != end) {
        *problem = "it does not end with one empty string";
        return false;
    }
    *export_count = count;
    return true;
}

// index must be below the count check_export_note gave. The name points into the note and ends at
// '@', not at a NUL.
ExportRecord note_export(const ExportNote& note, size_t index) {
    const char* s = note.data + strlen(note.data) + 1;
    for (size_t i = 0; i < index; ++i) s += strlen(s) + 1;
    ExportRecord e{};
    parse_export(s, &e);
    return e;
}

}  // namespace terv_loader
