// The portable half of the loader: the checks of the callers' arguments, the
// lookup of entries by name and by ordinal in the module's checked table, and
// freeing. What a module file is and how its table is read lives in one file
// per object format behind module.h.
#include <stdlib.h>
#include <string.h>

#include "load_error.h"
#include "module.h"
#include "module_name.h"
#include "terv_loader.h"

namespace terv_loader {

// Lays out one block as the struct, then the export array, then the name bytes, so that a single
// free() releases all of it. The exports and names are left uninitialised for make_module to fill.
// The names init and run need 9 name bytes, 5 + 4 with their NULs.
TERV_MODULE* allocate_module(size_t export_count, size_t name_bytes) {
    size_t bytes = sizeof(TERV_MODULE) + export_count * sizeof(Export) + name_bytes;
    TERV_MODULE* m = static_cast<TERV_MODULE*>(malloc(bytes));
    if (m == nullptr) return nullptr;
    m->handle = nullptr;
    m->name = "";
    m->export_count = export_count;
    m->exports = reinterpret_cast<Export*>(m + 1);
    return m;
}

}  // namespace terv_loader

using namespace terv_loader;

extern "C" {

// Clears *module before the other checks, so a caller that gave a place for the handle finds null
// there after a failure; open_module writes it only on success.
int terv_load_module(const char* module_name, int major_version, TERV_MODULE** module) {
    if (module == nullptr) return fail(TERV_LOAD_BAD_ARGUMENT, "no place for the module handle");
    *module = nullptr;
    // The null test must come first, as is_module_name and strlen both read the string.
    // is_module_name sets no limit on length, hence the separate test, on which the fixed file
    // name buffers in open_module rely.
    if (module_name == nullptr || !is_module_name(module_name) ||
        strlen(module_name) > max_module_name)
        return fail(TERV_LOAD_BAD_ARGUMENT,
                    "'%.80s' is not a module name (1 to %u letters, digits or '_')",
                    module_name ? module_name : "(null)", static_cast<unsigned>(max_module_name));
    // Version 0 is accepted, and TERV_ANY_MAJOR passes whatever its sign.
    if (major_version < 0 && major_version != TERV_ANY_MAJOR)
        return fail(TERV_LOAD_BAD_ARGUMENT, "module %s: %d is not a version", module_name,
                    major_version);
    return open_module(module_name, major_version, module);
}

// Matches case-sensitively and writes *entry only when a name is found.
int terv_entry_by_name(const TERV_MODULE* module, const char* name, TERV_ENTRY* entry) {
    if (module == nullptr || name == nullptr || entry == nullptr)
        return fail(TERV_LOAD_BAD_ARGUMENT, "entry by name: null argument");
    for (size_t i = 0; i < module->export_count; ++i) {
        if (strcmp(module->exports[i].name, name) == 0) {
            *entry = module->exports[i].entry;
            return TERV_LOAD_OK;
        }
    }
    return fail(TERV_LOAD_NAME_NOT_FOUND, "module %s exports no entry named '%.80s'", module->name,
                name);
}

// Scans because ordinals may have gaps: in a module with ordinals 5 and 7, ordinal 7 sits at index
// 1.
int terv_entry_by_ordinal(const TERV_MODULE* module, unsigned ordinal, TERV_ENTRY* entry) {
    if (module == nullptr || entry == nullptr)
        return fail(TERV_LOAD_BAD_ARGUMENT, "entry by ordinal: null argument");
    for (size_t i = 0; i < module->export_count; ++i) {
        if (module->exports[i].ordinal == ordinal) {
            *entry = module->exports[i].entry;
            return TERV_LOAD_OK;
        }
    }
    return fail(TERV_LOAD_ORDINAL_NOT_FOUND, "module %s exports no entry with ordinal %u",
                module->name, ordinal);
}

const char* terv_module_name(const TERV_MODULE* module) { return module ? module->name : ""; }

size_t terv_export_count(const TERV_MODULE* module) { return module ? module->export_count : 0; }

// The name handed out belongs to the module and is valid only until terv_free_module.
int terv_export_at(const TERV_MODULE* module, size_t index, const char** name, unsigned* ordinal) {
    if (module == nullptr || name == nullptr || ordinal == nullptr)
        return fail(TERV_LOAD_BAD_ARGUMENT, "export at: null argument");
    if (index >= module->export_count)
        return fail(TERV_LOAD_BAD_ARGUMENT, "module %s has %lu exports, none at index %lu",
                    module->name, static_cast<unsigned long>(module->export_count),
                    static_cast<unsigned long>(index));
    *name = module->exports[index].name;
    *ordinal = module->exports[index].ordinal;
    return TERV_LOAD_OK;
}

int terv_free_module(TERV_MODULE* module) {
    if (module == nullptr) return fail(TERV_LOAD_BAD_ARGUMENT, "free: no module");
    void* handle = module->handle;
    // The handle is copied out first because it lives in this block. The block is gone even when
    // unloading then fails, so the caller must not pass the module again.
    free(module);
    return close_module_file(handle);
}

// The text is kept per thread, overwritten by that thread's next failure and not cleared by a
// success.
const char* terv_load_error(void) { return last_error(); }

}  // extern "C"
