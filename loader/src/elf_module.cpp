// The ELF form of a module (module.h): the shared object lib<name>.so.N (or,
// for any major, lib<name>.so), found by the search below and loaded with
// dlopen by its absolute path; its export table is the
// ELF note that elf_export_note.cpp reads; each entry is resolved with dlsym
// and must be defined by the module itself.
#include <dirent.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "elf_export_note.h"
#include "ld_cache.h"
#include "load_error.h"
#include "module.h"
#include "module_name.h"
#include "terv_loader.h"

namespace terv_loader {

namespace {

// The naming rule of terv_loader.h: lib<name in lower case>.so.<major>; for
// any major, the development link lib<name>.so, or else the runtime name
// lib<name>.so.<N> with the highest N.
class FileName {
public:
    FileName(const char* module, int major) : major_(major) {
        char lower[max_module_name + 1];
        size_t n = 0;
        for (; module[n] != 0; ++n)
            lower[n] = (module[n] >= 'A' && module[n] <= 'Z')
                           ? static_cast<char>(module[n] - 'A' + 'a')
                           : module[n];
        lower[n] = 0;
        // stem_ has room for the longest module name.
        (void)snprintf(stem_, sizeof stem_, "lib%s.so", lower);
        stem_length_ = strlen(stem_);
    }

    bool any_major() const { return major_ == TERV_ANY_MAJOR; }
    const char* stem() const { return stem_; }  // the development link
    int major() const { return major_; }

    // N of the runtime name stem.N; -1 when `name` is not one.
    long major_of(const char* name) const {
        if (strncmp(name, stem_, stem_length_) != 0 || name[stem_length_] != '.') return -1;
        const char* digits = name + stem_length_ + 1;
        long n = 0;
        size_t i = 0;
        for (; digits[i] != 0; ++i) {
            if (digits[i] < '0' || digits[i] > '9' || i == 9) return -1;
            n = n * 10 + (digits[i] - '0');
        }
        return i == 0 ? -1 : n;
    }

    // The runtime name of major n.
    void runtime_name(long n, char* out, size_t size) const {
        (void)snprintf(out, size, "%s.%ld", stem_, n);  // out has room for any long
    }

private:
    int major_;
    char stem_[max_module_name + 8];
    size_t stem_length_;
};

constexpr size_t max_file_name = max_module_name + 32;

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
//   3. the system's libraries: the entries of its cache (ld.so.cache) for
//      that file name, then the directory the C library was loaded from (the
//      system's own, for a cache that is out of date).
// Every file is loaded by its absolute path, and only where it exists: the
// loader never asks the dynamic linker to search for a bare file name, which
// would take the relative and empty entries of LD_LIBRARY_PATH (the current
// directory) and the RUNPATH of whatever calls dlopen (a sanitizer's
// interceptor, say). A file that exists but does not load (another word
// size, say) is passed over like the system's search does; its reason is
// reported when nothing loads.
class ModuleSearch {
public:
    explicit ModuleSearch(const FileName& file) : file_(file) {}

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
        char dir[PATH_MAX];
        size_t length = directory_of(reinterpret_cast<void*>(&terv_load_module), dir, sizeof dir);
        void* h = length > 0 ? try_dir(dir, length) : nullptr;
        if (h == nullptr) h = try_cache();
        if (h == nullptr &&
            (length = directory_of(reinterpret_cast<void*>(&gnu_get_libc_version), dir,
                                   sizeof dir)) > 0)
            h = try_dir(dir, length);
        return h;
    }

    const char* error() {
        if (first_error_[0] == 0) {
            char name[2 * max_file_name];
            if (file_.any_major())
                (void)snprintf(name, sizeof name, "%s or %s.N", file_.stem(), file_.stem());
            else
                file_.runtime_name(file_.major(), name, sizeof name);
            (void)snprintf(first_error_, sizeof first_error_,
                           "%s: not on the search path, beside the loader or in the system's "
                           "libraries", name);
        }
        return first_error_;
    }

private:
    // The file in dir[0, length): for any major, the development link or
    // else the highest runtime name that loads.
    void* try_dir(const char* dir, size_t length) {
        char name[max_file_name];
        if (!file_.any_major()) {
            file_.runtime_name(file_.major(), name, sizeof name);
            return try_file(dir, length, name);
        }
        void* h = try_file(dir, length, file_.stem());
        if (h != nullptr) return h;
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%.*s", static_cast<int>(length), dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
        DIR* d = opendir(path);
        if (d == nullptr) return nullptr;
        for (long upper = LONG_MAX; h == nullptr;) {
            long best = -1;
            rewinddir(d);
            for (struct dirent* e; (e = readdir(d)) != nullptr;) {
                long m = file_.major_of(e->d_name);
                if (m > best && m < upper) best = m;
            }
            if (best < 0) break;
            file_.runtime_name(best, name, sizeof name);
            h = try_file(dir, length, name);
            upper = best;
        }
        closedir(d);
        return h;
    }

    void* try_file(const char* dir, size_t length, const char* name) {
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(length), dir, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
        return try_path(path);
    }

    void* try_path(const char* path) {
        if (access(path, F_OK) != 0) return nullptr;
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr && first_error_[0] == 0) remember(dlerror());
        return h;
    }

    // The cache's entries of the wanted name, in its order; for any major
    // the development link, else the highest runtime name that loads.
    struct CacheLookup {
        ModuleSearch* search;
        const char* name;  // the name to load; null: find the highest major
        long upper, best;
        void* handle;
    };

    static bool load_named(const char* name, const char* path, void* context) {
        CacheLookup* c = static_cast<CacheLookup*>(context);
        if (strcmp(name, c->name) == 0) c->handle = c->search->try_path(path);
        return c->handle != nullptr;
    }

    static bool find_highest(const char* name, const char*, void* context) {
        CacheLookup* c = static_cast<CacheLookup*>(context);
        long m = c->search->file_.major_of(name);
        if (m > c->best && m < c->upper) c->best = m;
        return false;
    }

    void* try_cache() {
        SystemCache cache;
        char name[max_file_name];
        CacheLookup c{this, name, LONG_MAX, -1, nullptr};
        if (!file_.any_major()) {
            file_.runtime_name(file_.major(), name, sizeof name);
            cache.visit(load_named, &c);
            return c.handle;
        }
        c.name = file_.stem();
        if (cache.visit(load_named, &c)) return c.handle;
        while (c.handle == nullptr) {
            c.best = -1;
            cache.visit(find_highest, &c);
            if (c.best < 0) break;
            file_.runtime_name(c.best, name, sizeof name);
            c.name = name;
            cache.visit(load_named, &c);
            c.upper = c.best;
        }
        return c.handle;
    }

    // The directory of the file that holds `address`; 0 when that is not
    // known as an absolute path.
    static size_t directory_of(void* address, char* out, size_t size) {
        Dl_info info;
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/')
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

    const FileName& file_;
    char first_error_[512] = "";
};

}  // namespace

int open_module(const char* module_name, int major_version, TERV_MODULE** module) {
    FileName file(module_name, major_version);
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
                      module_name, map ? map->l_name : file.stem());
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
