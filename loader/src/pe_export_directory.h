// The export table of a loaded PE image (a DLL): its export directory, read
// from the image in memory and checked before use. Ordinals are native to
// the format: export i of the address table has ordinal Base + i, and the
// name table maps names to those indices.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace terv_loader {

// The directory of one image, as found by find_export_directory.
struct ExportDirectory {
    const unsigned char* image;  // the image base (the HMODULE)
    uint32_t image_size;         // SizeOfImage: every RVA must lie below it
    uint32_t rva, size;          // the directory's place; an entry RVA inside
                                 // it is a forward to another DLL
    uint32_t ordinal_base, function_count, name_count;
    uint32_t functions, names, name_ordinals;  // RVAs of the three tables
    uint32_t module_name;                      // RVA of "NAME.DLL"
};

struct DirectoryExport {
    const char* name;  // NUL-terminated, in the image
    unsigned ordinal;
    uint32_t rva;      // the entry's place in the image
};

enum class DirectoryFound { yes, none, bad };

// Reads the headers of the image at `image` (as loaded by the system) and
// the place and size of its export directory. none: it has none; bad: a
// header or a table lies outside the image (*problem says which).
DirectoryFound find_export_directory(const void* image, ExportDirectory* out,
                                     const char** problem);

// The name of each slot of the address table, in one pass over the name
// table: result[slot] is the RVA of the slot's first name, or 0. One
// allocation (free() releases it); null when out of memory. Reading a table
// so costs its slots plus its names, never their product.
uint32_t* index_slot_names(const ExportDirectory& dir);

// Checks the whole table: a module name NAME or NAME.DLL (any case), and
// for each used slot of the address table a name, an ordinal 1..65535 and
// an entry in the image itself, not forwarded. On success *count is the
// number of exports; otherwise *problem says what is wrong.
bool check_export_directory(const ExportDirectory& dir, const uint32_t* slot_names, size_t* count,
                            const char** problem);

// The module name of a checked directory, without its extension: *length
// characters at the result.
const char* directory_module_name(const ExportDirectory& dir, size_t* length);

// Slot `slot` (0 .. function_count - 1) of a checked directory; rva 0 for an
// unused slot.
DirectoryExport directory_slot(const ExportDirectory& dir, const uint32_t* slot_names,
                               uint32_t slot);

}  // namespace terv_loader
