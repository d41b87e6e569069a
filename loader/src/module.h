// The loaded module as every object format hands it to the portable lookup
// (module_lookup.cpp), and the two calls each format implements: one file
// per format (elf_module.cpp with the ELF export note, pe_module.cpp with
// the PE export directory), chosen by the build.
#pragma once

#include <stddef.h>

#include "terv_loader.h"

namespace terv_loader {

struct Export {
    const char* name;  // NUL-terminated copy, in the module's allocation
    unsigned ordinal;
    TERV_ENTRY entry;  // already resolved and checked to be the module's own
};

}  // namespace terv_loader

struct TERV_MODULE {
    void* handle;      // the format's handle of the loaded file
    const char* name;  // as the module's own table spells it
    size_t export_count;
    terv_loader::Export* exports;
};

namespace terv_loader {

// One allocation for the handle, export_count exports and name_bytes of
// names behind them (module_names()); free() releases it. Null when out of
// memory.
TERV_MODULE* allocate_module(size_t export_count, size_t name_bytes);
inline char* module_names(TERV_MODULE* m) { return reinterpret_cast<char*>(m->exports + m->export_count); }

// Implemented once per object format.
// Finds and loads the module file for a checked name and version, reads and
// checks its export table, and resolves every export. On failure nothing
// stays loaded and the message is set (load_error.h).
int open_module(const char* module_name, int major_version, TERV_MODULE** module);
// Unloads the file behind handle (once every load of it is unloaded).
int close_module_file(void* handle);

}  // namespace terv_loader
