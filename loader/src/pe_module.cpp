// The PE form of a module (module.h): the DLL <NAME>.DLL, found by the search
// below and loaded with LoadLibraryExA. A DLL built without an entry point
// runs no code when it loads. Its export table is the export directory
// (pe_export_directory.cpp), read from the loaded image; each entry is
// resolved with GetProcAddress by name and by MAKEINTRESOURCEA(ordinal),
// and both must give the directory's own address.
//
// A DLL's file name carries no version. With major_version N the file's
// MajorImageVersion (the .def's VERSION N.x) must be N; a file of another
// version is passed over like one of another word size.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "load_error.h"
#include "module.h"
#include "module_name.h"
#include "pe_export_directory.h"
#include "terv_loader.h"

namespace terv_loader {

namespace {

constexpr size_t max_path = 32768;  // the longest path Windows names

// Builds the module handle from a checked directory, in one pass over its
// slots for the names' size and one to fill it in. One allocation holds the
// handle, its exports, their names and the module name.
int make_module(HMODULE handle, const char* path, const ExportDirectory& dir,
                const uint32_t* slot_names, size_t count, TERV_MODULE** out) {
    size_t module_length = 0;
    const char* module = directory_module_name(dir, &module_length);
    size_t name_bytes = module_length + 1;
    for (uint32_t slot = 0; slot < dir.function_count; ++slot) {
        DirectoryExport e = directory_slot(dir, slot_names, slot);
        if (e.rva != 0) name_bytes += strlen(e.name) + 1;
    }
    TERV_MODULE* m = allocate_module(count, name_bytes);
    if (m == nullptr)
        return fail(TERV_LOAD_NO_MEMORY, "out of memory loading module %.*s",
                    static_cast<int>(module_length), module);
    m->handle = handle;
    char* names = module_names(m);
    memcpy(names, module, module_length);
    names[module_length] = 0;
    m->name = names;
    names += module_length + 1;
    size_t i = 0;
    for (uint32_t slot = 0; slot < dir.function_count && i < count; ++slot) {
        DirectoryExport e = directory_slot(dir, slot_names, slot);
        if (e.rva == 0) continue;
        size_t length = strlen(e.name);
        memcpy(names, e.name, length + 1);
        Export& x = m->exports[i++];
        x.name = names;
        x.ordinal = e.ordinal;
        names += length + 1;
        FARPROC by_name = GetProcAddress(handle, x.name);
        FARPROC by_ordinal = GetProcAddress(handle, MAKEINTRESOURCEA(x.ordinal));
        FARPROC own = reinterpret_cast<FARPROC>(const_cast<unsigned char*>(dir.image) + e.rva);
        if (by_name != own || by_ordinal != own) {
            int status = fail(TERV_LOAD_BAD_EXPORT_TABLE,
                              "module %s: %s resolves %s @%u elsewhere than its export table says",
                              m->name, path, x.name, x.ordinal);
            free(m);
            return status;
        }
        x.entry = reinterpret_cast<TERV_ENTRY>(own);
    }
    *out = m;
    return TERV_LOAD_OK;
}

// Where a module file is looked for, in this order:
//   1. each absolute directory on PATH (a drive's "X:\..." or a share's
//      "\\..."), where the standard search would look last;
//   2. the directory this loader was loaded from;
//   3. the system's default directories (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS:
//      the application's directory and System32), never the current one.
// Steps 1 and 2 load by full path, and only where the file exists. A file
// that exists but does not load, or is another version, is passed over; its
// reason is reported when nothing loads.
class ModuleSearch {
public:
    ModuleSearch(const char* file, int major) : file_(file), major_(major) {}

    HMODULE open() {
        HMODULE h = try_path_list();
        if (h != nullptr) return h;
        char own[MAX_PATH];
        size_t own_length = own_directory(own, sizeof own);
        if (own_length > 0 && (h = try_dir(own, own_length)) != nullptr) return h;
        h = LoadLibraryExA(file_, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (h == nullptr) remember(file_, GetLastError());
        return h != nullptr ? checked(h, file_) : nullptr;
    }

    const char* error() const { return first_error_; }
    const char* loaded_path() const { return path_; }

private:
    HMODULE try_path_list() {
        char* list = static_cast<char*>(malloc(max_path));
        if (list == nullptr) return nullptr;
        DWORD n = GetEnvironmentVariableA("PATH", list, max_path);
        HMODULE h = nullptr;
        for (char* dir = list; n > 0 && n < max_path && h == nullptr && *dir != 0;) {
            char* end = strchr(dir, ';');
            size_t length = end ? static_cast<size_t>(end - dir) : strlen(dir);
            bool absolute = (length >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                            (length >= 2 && dir[0] == '\\' && dir[1] == '\\');
            if (absolute) h = try_dir(dir, length);
            dir = end ? end + 1 : dir + length;
        }
        free(list);
        return h;
    }

    HMODULE try_dir(const char* dir, size_t length) {
        char* path = static_cast<char*>(malloc(max_path));
        if (path == nullptr) return nullptr;
        HMODULE h = nullptr;
        int n = snprintf(path, max_path, "%.*s\\%s", static_cast<int>(length), dir, file_);
        if (n > 0 && static_cast<size_t>(n) < max_path &&
            GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
            // Its own imports are looked for beside it first.
            h = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (h == nullptr) remember(path, GetLastError());
            else h = checked(h, path);
        }
        free(path);
        return h;
    }

    // The loaded file, or null (and unloaded) when it is another version.
    HMODULE checked(HMODULE h, const char* where) {
        const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(h);
        const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            reinterpret_cast<const char*>(h) + dos->e_lfanew);
        unsigned version = nt->OptionalHeader.MajorImageVersion;
        if (major_ != TERV_ANY_MAJOR && version != static_cast<unsigned>(major_)) {
            if (first_error_[0] == 0)
                (void)snprintf(first_error_, sizeof first_error_, "%s is version %u, not %d",
                               where, version, major_);
            FreeLibrary(h);
            return nullptr;
        }
        (void)snprintf(path_, sizeof path_, "%s", where);  // a long path is cut short
        return h;
    }

    // The directory of the file this code was loaded from; 0 when unknown.
    static size_t own_directory(char* out, size_t size) {
        HMODULE self = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>(&terv_load_module), &self))
            return 0;
        DWORD n = GetModuleFileNameA(self, out, static_cast<DWORD>(size));
        if (n == 0 || n >= size) return 0;
        char* slash = strrchr(out, '\\');
        if (slash == nullptr) return 0;
        *slash = 0;
        return static_cast<size_t>(slash - out);
    }

    void remember(const char* where, DWORD error) {
        if (first_error_[0] == 0)
            (void)snprintf(first_error_, sizeof first_error_, "%s: Windows error %lu", where,
                           static_cast<unsigned long>(error));  // cut short
    }

    const char* file_;
    int major_;
    char first_error_[256] = "";
    char path_[MAX_PATH] = "";
};

int check_and_make(HMODULE handle, const char* module_name, const char* path,
                   TERV_MODULE** module) {
    ExportDirectory dir;
    const char* problem = "";
    size_t count = 0;
    switch (find_export_directory(handle, &dir, &problem)) {
    case DirectoryFound::none:
        return fail(TERV_LOAD_NO_EXPORT_TABLE, "module %s: %s carries no export table",
                    module_name, path);
    case DirectoryFound::bad:
        return fail(TERV_LOAD_BAD_EXPORT_TABLE, "module %s: the export table of %s is bad: %s",
                    module_name, path, problem);
    case DirectoryFound::yes:
        break;
    }
    uint32_t* slot_names = index_slot_names(dir);
    if (slot_names == nullptr)
        return fail(TERV_LOAD_NO_MEMORY, "out of memory loading module %s", module_name);
    int status = TERV_LOAD_OK;
    if (!check_export_directory(dir, slot_names, &count, &problem)) {
        status = fail(TERV_LOAD_BAD_EXPORT_TABLE, "module %s: the export table of %s is bad: %s",
                      module_name, path, problem);
    } else {
        size_t length = 0;
        const char* own = directory_module_name(dir, &length);
        if (length != strlen(module_name) || _strnicmp(own, module_name, length) != 0)
            status = fail(TERV_LOAD_BAD_EXPORT_TABLE, "module %s: %s is module %.*s", module_name,
                          path, static_cast<int>(length), own);
        else
            status = make_module(handle, path, dir, slot_names, count, module);
    }
    free(slot_names);
    return status;
}

}  // namespace

int open_module(const char* module_name, int major_version, TERV_MODULE** module) {
    char file[max_module_name + 8];
    (void)snprintf(file, sizeof file, "%s.DLL", module_name);
    ModuleSearch search(file, major_version);
    HMODULE handle = search.open();
    if (handle == nullptr)
        return fail(TERV_LOAD_MODULE_NOT_FOUND, "module %s not found: %s", module_name,
                    search.error());
    int status = check_and_make(handle, module_name, search.loaded_path(), module);
    if (status != TERV_LOAD_OK) FreeLibrary(handle);
    return status;
}

int close_module_file(void* handle) {
    if (!FreeLibrary(static_cast<HMODULE>(handle)))
        return fail(TERV_LOAD_FREE_FAILED, "free: Windows error %lu",
                    static_cast<unsigned long>(GetLastError()));
    return TERV_LOAD_OK;
}

}  // namespace terv_loader
