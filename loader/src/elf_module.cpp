// The ELF form of a module (module.h): the shared object lib<name>.so[.N],
// found by the search below and loaded with dlopen; its export table is the
// ELF note that elf_export_note.cpp reads; each entry is resolved with dlsym
// and must be defined by the module itself.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "elf_export_note.h"
#include "load_error.h"
#include "module.h"
#include "module_name.h"
#include "terv_loader.h"

namespace terv_loader {

namespace {

// The naming rule of terv_loader.h: lib<name in lower case>.so[.<major>].
void file_name_for(const char* module, int major, char* out, size_t size) {
    char lower[max_module_name + 1];
    size_t n = 0;
    for (; module[n] != 0; ++n)
        lower[n] = (module[n] >= 'A' && module[n] <= 'Z') ? static_cast<char>(module[n] - 'A' + 'a')
                                                          : module[n];
    lower[n] = 0;
    // out has room for the longest module name and any major version.
    if (major == TERV_ANY_MAJOR)
        (void)snprintf(out, size, "lib%s.so", lower);
    else
        (void)snprintf(out, size, "lib%s.so.%d", lower, major);
}

// Resolves one export and makes sure the module itself defines it, not a
// library the module depends on.
bool resolve_own(void* handle, const struct link_map* map, const char* name, TERV_ENTRY* out) {
    void* address = dlsym(handle, name);
    Dl_info info;
    void* owner = nullptr;
    if (address == nullptr || dladdr1(address, &info, &owner, RTLD_DL_LINKMAP) == 0 ||
        owner != map)
        return false;
    *out = reinterpret_cast<TERV_ENTRY>(address);
    return true;
}

// Builds the module handle from a checked export table. One allocation
// holds the handle, its exports and their names.
int make_module(void* handle, const struct link_map* map, const ExportNote& note, size_t count,
                TERV_MODULE** out) {
    size_t name_bytes = 0;
    for (size_t i = 0; i < count; ++i) name_bytes += note_export(note, i).name_length + 1;
    TERV_MODULE* m = allocate_module(count, name_bytes);
    if (m == nullptr) return fail(TERV_LOAD_NO_MEMORY, "out of memory loading module %s", note.data);
    m->handle = handle;
    m->name = note_module_name(note);
    char* names = module_names(m);
    for (size_t i = 0; i < count; ++i) {
        ExportRecord e = note_export(note, i);
        memcpy(names, e.name, e.name_length);
        names[e.name_length] = 0;
        m->exports[i].name = names;
        m->exports[i].ordinal = e.ordinal;
        names += e.name_length + 1;
        if (!resolve_own(handle, map, m->exports[i].name, &m->exports[i].entry)) {
            int status = fail(TERV_LOAD_BAD_EXPORT_TABLE,
                              "module %s: its export table lists %s, which %s does not define",
                              m->name, m->exports[i].name, map->l_name);
            free(m);
            return status;
        }
    }
    *out = m;
    return TERV_LOAD_OK;
}

// Where a module file is looked for, in this order:
//   1. each absolute directory on LD_LIBRARY_PATH (not for set-user-ID
//      programs, as for the system's own search);
//   2. the directory this loader library was loaded from;
//   3. the system's search by file name alone (ld.so.cache, the system
//      directories).
// Steps 1 and 2 load by absolute path, and only where the file exists, so
// neither the current directory nor the RUNPATH of whatever calls dlopen (a
// sanitizer's interceptor, say) plays any part. A file that exists but does
// not load (another word size, say) is passed over like the system's search
// does; its reason is reported when nothing loads.
class ModuleSearch {
public:
    explicit ModuleSearch(const char* file) : file_(file) {}

    void* open() {
        const char* path = secure_getenv("LD_LIBRARY_PATH");
        while (path != nullptr && *path != 0) {
            const char* end = strchrnul(path, ':');
            if (*path == '/') {
                void* h = try_dir(path, static_cast<size_t>(end - path));
                if (h != nullptr) return h;
            }
            path = *end == ':' ? end + 1 : end;
        }
        char own[PATH_MAX];
        size_t own_length = own_directory(own, sizeof own);
        if (own_length > 0) {
            void* h = try_dir(own, own_length);
            if (h != nullptr) return h;
        }
        void* h = dlopen(file_, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr && first_error_[0] == 0) remember(dlerror());
        return h;
    }

    const char* error() const { return first_error_; }

private:
    void* try_dir(const char* dir, size_t length) {
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(length), dir, file_);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path || access(path, F_OK) != 0)
            return nullptr;
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr && first_error_[0] == 0) remember(dlerror());
        return h;
    }

    // The directory of the file this code was loaded from; 0 when that is
    // not known as an absolute path.
    static size_t own_directory(char* out, size_t size) {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&terv_load_module), &info) == 0 ||
            info.dli_fname == nullptr || info.dli_fname[0] != '/')
            return 0;
        const char* slash = strrchr(info.dli_fname, '/');
        size_t length = static_cast<size_t>(slash - info.dli_fname);
        if (length == 0) length = 1;  // the root directory
        if (length >= size) return 0;
        memcpy(out, info.dli_fname, length);
        out[length] = 0;
        return length;
    }

    void remember(const char* message) {
        (void)snprintf(first_error_, sizeof first_error_, "%s", message ? message : "");  // cut short
    }

    const char* file_;
    char first_error_[256] = "";
};

}  // namespace

int open_module(const char* module_name, int major_version, TERV_MODULE** module) {
    char file[max_module_name + 32];
    file_name_for(module_name, major_version, file, sizeof file);
    ModuleSearch search(file);
    void* handle = search.open();
    if (handle == nullptr)
        return fail(TERV_LOAD_MODULE_NOT_FOUND, "module %s not found: %s", module_name,
                    search.error());

    struct link_map* map = nullptr;
    ExportNote note;
    size_t count = 0;
    const char* problem = "";
    int status = TERV_LOAD_OK;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !find_export_note(map, &note))
        status = fail(TERV_LOAD_NO_EXPORT_TABLE, "module %s: %s carries no export table",
                      module_name, map ? map->l_name : file);
    else if (!check_export_note(note, &count, &problem))
        status = fail(TERV_LOAD_BAD_EXPORT_TABLE, "module %s: the export table of %s is bad: %s",
                      module_name, map->l_name, problem);
    else if (strcasecmp(note_module_name(note), module_name) != 0)
        status = fail(TERV_LOAD_BAD_EXPORT_TABLE, "module %s: %s is module %s", module_name,
                      map->l_name, note_module_name(note));
    else
        status = make_module(handle, map, note, count, module);
    if (status != TERV_LOAD_OK) dlclose(handle);
    return status;
}

int close_module_file(void* handle) {
    if (dlclose(handle) != 0) return fail(TERV_LOAD_FREE_FAILED, "free: %s", dlerror());
    return TERV_LOAD_OK;
}

}  // namespace terv_loader
