// The export table a module carries as an ELF note (format: export_note.h),
// found in a loaded object's program headers and checked before use.
#pragma once

#include <link.h>
#include <stddef.h>
#include <stdint.h>

namespace terv_loader {

// The note's descriptor: NUL-terminated strings, module name first, then
// "NAME@ORDINAL" per export, then an empty string. It lies in the loaded
// image and is valid while the object stays loaded.
struct ExportNote {
    const char* data;
    size_t size;
};

struct ExportRecord {
    const char* name;  // points into the note, ends at '@'
    size_t name_length;
    unsigned ordinal;
};

// Looks for the export table among the notes at p (size bytes, the notes
// of one PT_NOTE segment). Notes are padded to the segment's alignment: 4
// bytes, or 8 for segments aligned so. Reads nothing outside p[0, size).
bool find_in_notes(const char* p, size_t size, size_t alignment, ExportNote* out);

// Whether [vaddr, vaddr + size) lies inside one readable PT_LOAD segment
// (p_vaddr .. p_vaddr + p_memsz) of the object's program headers: the only
// part of a loaded object that is mapped for reading.
bool in_readable_load(const struct dl_phdr_info* object, uint64_t vaddr, uint64_t size);

// Finds the export table note of the loaded object `map`, reading only the
// note segments that lie inside its readable PT_LOAD segments. False when it has
// none.
bool find_export_note(const struct link_map* map, ExportNote* out);

// Checks the whole table: a module name, then each export as
// NAME@ORDINAL with ordinal 1..65535, no name or ordinal twice, nothing after
// the closing empty string.
// On success *export_count is the number of exports; otherwise *problem says
// what is wrong.
bool check_export_note(const ExportNote& note, size_t* export_count, const char** problem);

// The module name of a checked note.
inline const char* note_module_name(const ExportNote& note) { return note.data; }

// Export `index` of a checked note.
ExportRecord note_export(const ExportNote& note, size_t index);

}  // namespace terv_loader
